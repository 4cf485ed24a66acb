// Crash safety for real: a child process commits conversation events (message, MLS marker,
// ledger, provider state and an admitted packet) in a loop and is killed with SIGKILL after a
// seeded number of them. Each reopening must pass the integrity and key checks and hold every
// commit the child reported, each one whole.
#include <unistd.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "brisel-core/testing/crash_writer.hpp"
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

TEST(SecureStoreCrash, KilledWritersLoseNoReportedEventAndTearNone) {
  testing::ScratchFolder dir;
  const auto db = dir / "secure-state.db";
  const std::uint32_t seed = brisel::testing::crash_seed();
  SCOPED_TRACE("ZANTLE_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::int64_t committed = 0;
  int rounds_with_commits = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 8 && std::chrono::steady_clock::now() < deadline; ++round) {
    // Killed after a seeded number of reported commits, while the next one is under way.
    const auto kill = brisel::testing::run_crash_round([&](int fd) { child_loop(db, fd, committed); },
                                                       1 + rng() % 60, std::chrono::seconds(10));
    ASSERT_TRUE(kill.error.empty()) << kill.error;
    ASSERT_TRUE(kill.killed) << "child ended on its own with " << kill.exit_code;
    const auto reported = static_cast<std::int64_t>(kill.last());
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
