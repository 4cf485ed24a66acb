// Crash safety of subkey writes: a writer process (this test program, run again with a filter)
// commits subkey writes in a loop and reports each one that returned success; it is killed with
// SIGKILL after a seeded number of them. Every reported write must read back after a restart.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "brisel-core/testing/crash_writer.hpp"
#include "brisel-core/tests/record_store/record_store_fixture.hpp"

namespace brisel {
namespace {

using namespace rs_test;
using boost::asio::awaitable;

constexpr ValueSubkey kSubkeys = 8;

RemoteRecordStore open_at(StoreTables& tables) {
  return *test::run(RemoteRecordStore::open("remote", small_limits(), *tables.record_table, *tables.subkey_table,
                                            "node-rs", std::make_shared<RecordStoreRecordLockTable>("node-rs")));
}

// The writer: runs only when the parent test starts it.
TEST(RecordStoreCrashChild, WriterLoop) {
  const char* dir = std::getenv("ZANTLE_RS_CRASH_DIR");
  const char* fd_text = std::getenv("ZANTLE_RS_CRASH_FD");
  const char* start_text = std::getenv("ZANTLE_RS_CRASH_START");
  if (!dir || !fd_text || !start_text) GTEST_SKIP() << "started by RecordStoreCrash only";
  const int fd = std::atoi(fd_text);
  StoreTables tables("remote", dir);
  auto store = open_at(tables);
  test::run([&]() -> awaitable<void> {
    for (std::uint64_t i = std::strtoull(start_text, nullptr, 10) + 1;; ++i) {
      auto r = co_await store.set_subkey(record_key(1), static_cast<ValueSubkey>(i % kSubkeys),
                                         value(static_cast<ValueSeqNum>(i), 200 + i % 3000),
                                         InboundWatchUpdateMode::NoUpdate, std::nullopt, false);
      if (!r) ::_exit(3);
      if (::write(fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(5);
    }
  }());
}

TEST(RecordStoreCrash, KilledWriterLosesNoReportedWrite) {
  if (std::getenv("ZANTLE_RS_CRASH_DIR")) GTEST_SKIP();
  StoreTables tables;
  {
    auto store = open_at(tables);
    test::run([&]() -> awaitable<void> {
      EXPECT_TRUE((co_await store.new_record(record_key(1), new_record(kSubkeys))).has_value());
      EXPECT_TRUE((co_await store.flush()).has_value());
    }());
  }
  const std::uint32_t seed = testing::crash_seed();
  SCOPED_TRACE("ZANTLE_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::uint64_t> acked(kSubkeys, 0);
  std::uint64_t last = 0;
  int rounds_with_writes = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 6 && std::chrono::steady_clock::now() < deadline; ++round) {
    const std::string env_dir = "ZANTLE_RS_CRASH_DIR=" + tables.folder().string();
    const std::string env_start = "ZANTLE_RS_CRASH_START=" + std::to_string(last);
    // The writer is this program again, started fresh: the parent's runtime threads do not
    // survive a fork. It is killed after a seeded number of reported writes.
    const auto kill = testing::run_crash_round(
        [&](int fd) {
          const std::string env_fd = "ZANTLE_RS_CRASH_FD=" + std::to_string(fd);
          ::putenv(const_cast<char*>(env_dir.c_str()));
          ::putenv(const_cast<char*>(env_fd.c_str()));
          ::putenv(const_cast<char*>(env_start.c_str()));
          ::execl("/proc/self/exe", "record_store_crash_writer", "--gtest_filter=RecordStoreCrashChild.WriterLoop",
                  static_cast<char*>(nullptr));
          ::_exit(7);
        },
        1 + rng() % 60, std::chrono::seconds(20));
    ASSERT_TRUE(kill.error.empty()) << kill.error;
    ASSERT_TRUE(kill.killed) << "writer ended on its own with " << kill.exit_code;
    for (const std::uint64_t n : kill.reports) {
      acked[n % kSubkeys] = n;
      last = std::max(last, n);
    }
    const bool any = !kill.reports.empty();
    rounds_with_writes += any;
    // Unreported writes may have landed too: numbers only grow.
    last += 1;

    StoreTables reopened("remote", tables.folder());
    auto store = open_at(reopened);
    test::run([&]() -> awaitable<void> {
      for (ValueSubkey s = 0; s < kSubkeys; ++s) {
        auto r = co_await store.get_subkey(record_key(1), s, false);
        EXPECT_TRUE(r.has_value() && r->has_value());
        if (!r || !*r) co_return;
        const std::uint64_t seq = (*r)->value ? (**(*r)->value).value_data.seq() : 0;
        EXPECT_GE(seq, acked[s]) << "a reported write of subkey " << s << " was lost";
        last = std::max(last, seq);
      }
    }());
  }
  EXPECT_GT(rounds_with_writes, 0);
}

}  // namespace
}  // namespace brisel
