// The limited-size counter: staged sign-and-magnitude totals against a 128-bit model, the commit
// limits and their events, and the try-lock.
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "brisel-core/src/storage_manager/record_store/limited_size.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"

namespace brisel {
namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type. A signed
// 128-bit value holds sums and differences of two 64-bit totals exactly.
__extension__ typedef __int128 Wide;

// The guard returned by modify() is moved out of its result by the callers. While it lives, the
// counter is locked, which is why the tests below open each one in its own scope or end it before
// reading the counter.
LimitedSize counter(std::optional<std::uint64_t> limit, std::uint64_t initial = 0) {
  auto c = LimitedSize::create("node-ls", "total_storage_space", limit, initial);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(LimitedSize, CommitsWithinLimitsAndRefusesOutside) {
  test::LogCapture logs;
  auto c = counter(1000);
  {
    auto g = std::move(*c.modify());
    ASSERT_TRUE(g.add(1000).has_value());
    // The limit is inclusive: a total of exactly 1000 commits under a limit of 1000. Commit is
    // called on an rvalue because it ends the guard.
    EXPECT_EQ(*std::move(g).commit(), 1000u);
  }
  {
    auto g = std::move(*c.modify());
    // Staging past the limit succeeds; just the commit refuses it. within_limit() lets a caller
    // find out beforehand.
    ASSERT_TRUE(g.add(1).has_value());
    EXPECT_FALSE(g.within_limit());
    auto r = std::move(g).commit();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "OverLimit(1001>1000)");
  }
  // The refused commit has released the lock and kept the earlier total.
  EXPECT_EQ(*c.get(), 1000u);
  EXPECT_EQ(logs.count("Commit over limit failed, rolled back LimitedSize(total_storage_space): 1001 > 1000",
                       LogLevel::Debug), 1u);
  auto d = counter(std::nullopt, 10);
  {
    auto g = std::move(*d.modify());
    // The staged total is held as a magnitude and a sign: 10 - 15 returns 5, and positive()
    // turning false is what tells it from +5.
    EXPECT_EQ(*g.sub(15), 5u);
    EXPECT_FALSE(g.positive());
    auto r = std::move(g).commit();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "BelowZero(-5)");
  }
  EXPECT_EQ(logs.count("Commit under zero failed, rolled back LimitedSize(total_storage_space): -5 < 0"), 1u);
  EXPECT_EQ(*d.get(), 10u);
  // The initial value follows the same inclusive limit as a commit.
  EXPECT_TRUE(LimitedSize::create("k", "x", 5, 5).has_value());
  EXPECT_EQ(LimitedSize::create("k", "x", 5, 6).error().to_string(), "OverLimit(6>5)");
  for (auto& l : logs.lines()) EXPECT_EQ(l.log_key, "node-ls");
}

TEST(LimitedSize, SignedStagingTable) {
  struct Case { std::uint64_t start; std::vector<std::int64_t> ops; std::uint64_t magnitude; bool positive; };
  // Zero has to count as positive whichever way it is reached. For {-15, +5} from 10, the total
  // goes to -5 and then to 0, and the sign must flip back. With {-5, +4} from 0 it stays negative
  // at magnitude 1.
  const Case cases[] = {
      {10, {-15, +15}, 10, true}, {10, {-15, +5}, 0, true}, {10, {-10}, 0, true},
      {0, {-5, +5}, 0, true},     {0, {-5, +4}, 1, false},  {0, {-5, -5}, 10, false},
  };
  for (const auto& c : cases) {
    auto ctr = counter(std::nullopt, c.start);
    auto g = std::move(*ctr.modify());
    for (auto op : c.ops) {
      if (op >= 0) ASSERT_TRUE(g.add(static_cast<std::uint64_t>(op)).has_value());
      else ASSERT_TRUE(g.sub(static_cast<std::uint64_t>(-op)).has_value());
    }
    EXPECT_EQ(g.staged(), c.magnitude);
    EXPECT_EQ(g.positive(), c.positive);
    // Without an upper limit, being below zero is the one thing that can put a total outside its
    // limits.
    EXPECT_EQ(g.within_limit(), c.positive);
  }
}

TEST(LimitedSize, OverflowLeavesTheStagedTotalAndTheLockIsOnlyTried) {
  test::LogCapture logs;
  // The start is two below 2^64, so adding 1 would still fit and adding 2 is the smallest
  // overflow.
  auto c = counter(std::nullopt, ~std::uint64_t{0} - 1);
  {
    auto g = std::move(*c.modify());
    auto r = g.add(2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Overflow(current=18446744073709551614,added=2)");
    EXPECT_EQ(g.staged(), ~std::uint64_t{0} - 1);
    // With the guard open, both calls return an error at once instead of waiting, so this thread
    // doesn't deadlock on its own lock.
    EXPECT_EQ(c.get().error().to_string(),
              "ConcurrentAccess(Concurrent attempt to access LimitedSize(total_storage_space))");
    EXPECT_EQ(c.modify().error().to_string(),
              "ConcurrentAccess(Concurrent attempt to modify LimitedSize(total_storage_space))");
  }  // dropped open
  // Destroying an open guard discards the staged total and logs the stored value followed by the
  // dropped one. They are equal here because the overflowing add changed nothing.
  EXPECT_EQ(logs.count("Drop of uncommitted LimitedSize(total_storage_space): 18446744073709551614 (drop "
                       "18446744073709551614)", LogLevel::Trace), 1u);
  {
    auto g = std::move(*c.modify());
    // From 2^64 - 2 this gives -1. The next subtraction would need magnitude 2^64, one more than
    // 64 bits hold, so the staged total stays at -1, as the rollback message below confirms.
    g.sub(~std::uint64_t{0});
    g.sub(~std::uint64_t{0});  // negative beyond the magnitude range is refused
    std::move(g).rollback();
  }
  EXPECT_EQ(logs.count("Drop of uncommitted"), 1u);  // none after rollback
  EXPECT_EQ(logs.count("Rollback LimitedSize(total_storage_space): 18446744073709551614 (drop -1)"), 1u);
  // Reading works again, so rollback has released the lock.
  EXPECT_TRUE(c.get().has_value());
}

// The holder's own thread may try the lock (its debug form and reads are refused, not undefined),
// and a guard opened on one thread may end on another, as a coroutine's guard does.
TEST(LimitedSize, TheHoldingThreadMayTryAndAnotherThreadMayEndTheGuard) {
  auto c = counter(100, 7);
  auto g = std::move(*c.modify());
  EXPECT_FALSE(c.get().has_value());
  // The debug text shows a placeholder in place of the value while the lock is held.
  EXPECT_NE(c.debug_string().find("<locked>"), std::string::npos) << c.debug_string();
  ASSERT_TRUE(g.add(3).has_value());
  // The lambda is mutable because committing changes the captured guard. The join makes sure the
  // commit is over before the counter is read below.
  std::thread([g = std::move(g)]() mutable { EXPECT_EQ(*std::move(g).commit(), 10u); }).join();
  EXPECT_EQ(*c.get(), 10u);
  EXPECT_NE(c.debug_string().find("value: 10"), std::string::npos) << c.debug_string();
}

// Random staging runs against exact 128-bit arithmetic.
TEST(LimitedSize, RandomStagingMatchesWideArithmetic) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(3);
  const std::uint64_t edge[] = {0, 1, 1000, ~std::uint64_t{0} / 2, ~std::uint64_t{0} - 1, ~std::uint64_t{0}};
  for (int run = 0; run < 400; ++run) {
    const std::uint64_t limit = edge[rng() % 6];
    // The start is capped by the limit, since create() refuses an initial value above it.
    const std::uint64_t start = rng() % 2 ? 0 : std::min(limit, edge[rng() % 6]);
    auto c = counter(limit, start);
    auto g = std::move(*c.modify());
    Wide model = start;
    for (int i = 0; i < 8; ++i) {
      // About a third of the amounts come from the edge list so that runs reach both ends of the
      // range; small amounts alone would hardly ever overflow.
      const std::uint64_t a = rng() % 3 == 0 ? edge[rng() % 6] : rng() % 5000;
      const bool add = rng() % 2;
      const Wide next = add ? model + a : model - a;
      const Wide max = static_cast<Wide>(~std::uint64_t{0});
      auto r = add ? g.add(a) : g.sub(a);
      // The staged range is symmetric, from -(2^64 - 1) to 2^64 - 1. On a refused step the model
      // is left alone, just as the counter must leave its staged total, so later steps still
      // compare.
      if (next > max || next < -max) {
        ASSERT_FALSE(r.has_value());
      } else {
        ASSERT_TRUE(r.has_value());
        model = next;
      }
      ASSERT_EQ(g.positive(), model >= 0);
      ASSERT_EQ(static_cast<Wide>(g.staged()), model >= 0 ? model : -model);
    }
    auto r = std::move(g).commit();
    // The sign and the limit matter at the commit alone: a run may pass through negative or
    // excessive totals and still commit if it ends within 0 to limit.
    const bool ok = model >= 0 && model <= static_cast<Wide>(limit);
    ASSERT_EQ(r.has_value(), ok);
    ASSERT_EQ(static_cast<Wide>(*c.get()), ok ? model : static_cast<Wide>(start));
  }
}

}  // namespace
}  // namespace brisel
