// Crash safety for real: a child process commits transactions in a loop and is killed with
// SIGKILL after a seeded number of them. After each kill the table must hold every transaction
// the child saw committed, and no torn one.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/testing/crash_writer.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"

namespace brisel {
namespace {

using test::b;
using test::bv;

std::optional<TableDB> open_table(const std::string& path) {
  auto kv = KeyValueDatabase::open(path, 2);
  if (!kv) return std::nullopt;
  auto ctx = std::make_shared<TableStoreContext>();
  ctx->config = [] { return TableStoreConfig{}; };
  SharedSecret key;
  key.value = BareSharedSecret(Bytes(32, 0x5A));
  std::optional<SharedSecret> k1 = key, k2 = key;
  return TableDB("crash", test::table_cryptosystem(), ctx, *kv, std::move(k1), std::move(k2), 2);
}

std::uint64_t read_counter(const TableDB& t, std::uint32_t col) {
  auto v = t.load_now(col, bv("counter"));
  if (!v || !*v) return 0;
  return std::stoull(std::string((*v)->begin(), (*v)->end()));
}

// Child: commit transactions forever, reporting each committed number on the pipe.
[[noreturn]] void child_loop(const std::string& path, int report_fd, std::uint64_t start) {
  auto t = open_table(path);
  if (!t) ::_exit(2);
  for (std::uint64_t i = start + 1;; ++i) {
    auto tx = t->transact();
    const std::string v = std::to_string(i);
    // Several rows, two columns and a large value: a torn commit would show.
    if (!tx.store_now(0, bv("counter"), b(v)) || !tx.store_now(1, bv("counter"), b(v)) ||
        !tx.store_now(0, b("row-" + v), Bytes(3000 + i % 1000, static_cast<std::uint8_t>(i))) ||
        !tx.delete_now(0, b("row-" + std::to_string(i - 1))))
      ::_exit(3);
    if (!tx.commit_now()) ::_exit(4);
    if (::write(report_fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(5);
  }
}

TEST(TableStoreCrash, KilledWritersLoseNothingTheyReportedAndTearNothing) {
  test::ScratchDir dir;
  const std::string path = (dir.path() / "crash").string();
  const std::uint32_t seed = testing::crash_seed();
  SCOPED_TRACE("ZANTLE_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uint64_t expected_at_least = 0;
  int rounds_with_commits = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 12 && std::chrono::steady_clock::now() < deadline; ++round) {
    std::uint64_t start = 0;
    {
      auto t = open_table(path);
      ASSERT_TRUE(t.has_value());
      start = read_counter(*t, 0);
    }
    // Killed after a seeded number of reported commits (at least one: a round without commits
    // proves nothing), while the next one is under way.
    const auto kill = testing::run_crash_round([&](int fd) { child_loop(path, fd, start); }, 1 + rng() % 100,
                                               std::chrono::seconds(10));
    ASSERT_TRUE(kill.error.empty()) << kill.error;
    ASSERT_TRUE(kill.killed) << "child ended on its own with " << kill.exit_code;
    const std::uint64_t reported = kill.last();
    if (reported > 0) {
      expected_at_least = reported;
      ++rounds_with_commits;
    }

    auto t = open_table(path);
    ASSERT_TRUE(t.has_value());
    const std::uint64_t c0 = read_counter(*t, 0);
    const std::uint64_t c1 = read_counter(*t, 1);
    EXPECT_GE(c0, expected_at_least) << "a reported commit was lost";
    EXPECT_LE(c0, std::max(reported, start) + 1) << "more than one unreported commit";
    EXPECT_EQ(c0, c1) << "torn commit across columns";
    if (c0 > 0) {
      auto row = t->load_now(0, b("row-" + std::to_string(c0)));
      ASSERT_TRUE(row.has_value());
      ASSERT_TRUE(row->has_value()) << "torn commit: counter without its row";
      EXPECT_EQ((*row)->size(), 3000 + c0 % 1000);
      EXPECT_EQ(*t->load_now(0, b("row-" + std::to_string(c0 - 1))), std::nullopt);
    }
    auto keys = t->get_keys_now(0);
    ASSERT_TRUE(keys.has_value());
    EXPECT_LE(keys->size(), 2u);  // the counter and the one current row
    expected_at_least = c0;
  }
  EXPECT_GT(rounds_with_commits, 0);
}

}  // namespace
}  // namespace brisel
