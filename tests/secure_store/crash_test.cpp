// Crash safety for real: a child process commits conversation events (message, MLS marker,
// ledger, provider state and an admitted packet) in a loop and is killed with SIGKILL at random
// moments. Each reopening must pass the integrity and key checks and hold every commit the child
// reported, each one whole.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "tests/secure_store/delivery_support.hpp"

namespace zantle::secure_store {
namespace {

using testing::key_of;
using testing::make_packet;
using testing::uuid_n;

const std::string kConversation = uuid_n(100);

[[noreturn]] void child_loop(const std::filesystem::path& db, int report_fd, std::int64_t start) {
  auto store = open_secure_state_database_with_key(db, key_of(9));
  if (!store) ::_exit(2);
  const Bytes provider(4096, 0x42);
  const Bytes state(kConversation.begin(), kConversation.end());
  for (std::int64_t i = start + 1;; ++i) {
    const auto id = static_cast<unsigned>(i);
    const OutgoingDeliveryRequest out{"ZZZ0-peer-" + std::to_string(i),
                                      make_packet({.message = id, .conversation = 100, .payload = 64}), 1500};
    auto r = accept_conversation_event(*store, kConversation, uuid_n(id),
                                       LocalMessage{uuid_n(id), MessageDirection::Outgoing, 1000, std::string(200, 'm')},
                                       state, ByteView(provider), out, std::nullopt, std::nullopt);
    if (!r || r->already_processed) ::_exit(3);
    if (::write(report_fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(5);
  }
}

std::uint32_t crash_seed() {
  if (const char* text = std::getenv("ZANTLE_CRASH_SEED")) return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  return std::random_device{}();
}

TEST(SecureStoreCrash, KilledWritersLoseNoReportedEventAndTearNone) {
  testing::ScratchFolder dir;
  const auto db = dir / "secure-state.db";
  const std::uint32_t seed = crash_seed();
  SCOPED_TRACE("ZANTLE_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::int64_t committed = 0;
  int rounds_with_commits = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 8 && std::chrono::steady_clock::now() < deadline; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_loop(db, fds[1], committed);
    }
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    ::poll(&ready, 1, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
    std::int64_t reported = 0, n = 0;
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) reported = n;
    ::close(fds[0]);
    if (reported > committed) ++rounds_with_commits;

    // Reopening runs the integrity check and the key check.
    auto store = open_secure_state_database_with_key(db, key_of(9));
    ASSERT_TRUE(store) << store.error();
    auto count = [&](std::string_view table) {
      return *query_store_count(store->db, "SELECT COUNT(*) FROM " + std::string(table), {});
    };
    const std::int64_t events = count("processed_events");
    EXPECT_GE(events, std::max(reported, committed)) << "a reported commit was lost";
    EXPECT_LE(events, std::max(reported, committed) + 1) << "more than one unreported commit";
    // Whole commits only: every part of each event is there, and nothing of a torn one.
    EXPECT_EQ(count("messages"), events);
    EXPECT_EQ(count("delivery_outbox"), events);
    EXPECT_EQ(count("delivery_send_rate"), events);
    EXPECT_EQ(count("mls_provider_state"), events > 0 ? 1 : 0);
    if (events > 0) {
      EXPECT_TRUE(*is_event_processed(*store, kConversation, uuid_n(static_cast<unsigned>(events))));
      EXPECT_EQ(load_local_messages(*store, kConversation)->size(), static_cast<std::size_t>(events));
    }
    committed = events;
  }
  EXPECT_GT(rounds_with_commits, 0);
}

}  // namespace
}  // namespace zantle::secure_store
