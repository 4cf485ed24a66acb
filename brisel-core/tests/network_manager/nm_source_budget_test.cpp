// Budgets per source prefix: what one host or one small network may spend, and how it comes back.
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/types/source_budget.hpp"

namespace brisel {
namespace {

constexpr Timestamp kBudgetT0 = 5'000'000;

Address budget_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Address::ipv4({a, b, c, d}); }
Address budget_v6(std::initializer_list<std::uint8_t> head) {
  std::array<std::uint8_t, 16> o{};
  std::copy(head.begin(), head.end(), o.begin());
  return Address::ipv6(o);
}
Address mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Address::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

TEST(SourceBudget, PrefixesShareOneBudget) {
  struct Case {
    const char* name;
    Address first, second;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"same IPv4 /24", budget_v4(203, 0, 113, 1), budget_v4(203, 0, 113, 250), true},
      {"next IPv4 /24", budget_v4(203, 0, 113, 1), budget_v4(203, 0, 114, 1), false},
      {"IPv4-mapped counts as IPv4", mapped(203, 0, 113, 9), budget_v4(203, 0, 113, 1), true},
      {"same IPv6 /56", budget_v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 0x00}), budget_v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 0xff, 9}), true},
      {"next IPv6 /56", budget_v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3}), budget_v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 4}), false},
  };
  for (const auto& c : cases) {
    SourceBudget budget(2, 1, 16);
    EXPECT_TRUE(budget.try_spend(c.first, kBudgetT0)) << c.name;
    EXPECT_TRUE(budget.try_spend(c.first, kBudgetT0)) << c.name;
    EXPECT_FALSE(budget.try_spend(c.first, kBudgetT0)) << c.name;
    EXPECT_EQ(budget.has_budget(c.second, kBudgetT0), !c.shared) << c.name;
  }
}

TEST(SourceBudget, SpentBudgetComesBackAtItsRateUpToTheBurst) {
  SourceBudget budget(3, 2, 16);  // 3 at once, 2 a second
  const Address a = budget_v4(198, 51, 100, 7);
  for (int i = 0; i < 3; ++i) budget.charge(a, kBudgetT0);
  EXPECT_FALSE(budget.has_budget(a, kBudgetT0));
  budget.charge(a, kBudgetT0);  // spending past nothing stays at nothing
  EXPECT_FALSE(budget.has_budget(a, kBudgetT0 + 499'999));
  EXPECT_TRUE(budget.has_budget(a, kBudgetT0 + 500'000));  // half a second: one unit
  EXPECT_TRUE(budget.try_spend(a, kBudgetT0 + 500'000));
  EXPECT_FALSE(budget.has_budget(a, kBudgetT0 + 500'000));
  // An hour later: the burst, not more.
  const Timestamp later = kBudgetT0 + 3'600'000'000ull;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.try_spend(a, later)) << i;
  EXPECT_FALSE(budget.try_spend(a, later));
}

TEST(SourceBudget, TheTableIsBounded) {
  SourceBudget budget(1, 0, 4);
  for (std::uint8_t i = 0; i < 100; ++i) budget.charge(budget_v4(10, i, 0, 1), kBudgetT0);
  EXPECT_EQ(budget.size(), 4u);
  // The most recent prefixes keep their spent budgets.
  EXPECT_FALSE(budget.has_budget(budget_v4(10, 99, 0, 1), kBudgetT0));
}

// A sender that cycles through more prefixes than the table holds must not find a full budget in
// each new one: while every prefix of the table is still spending, the others share one budget; a
// prefix of the table that has regained all of it makes room for a newcomer again.
TEST(SourceBudget, CyclingThroughMorePrefixesThanTheTableHoldsBuysNoBudget) {
  SourceBudget budget(2, 1, 4);  // 2 at once, 1 a second
  for (std::uint8_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(budget.try_spend(budget_v4(10, i, 0, 1), kBudgetT0));
    ASSERT_TRUE(budget.try_spend(budget_v4(10, i, 0, 1), kBudgetT0));
  }
  int spent = 0;
  for (std::uint8_t i = 4; i < 200; ++i) spent += budget.try_spend(budget_v4(10, i, 0, 1), kBudgetT0) ? 1 : 0;
  EXPECT_EQ(spent, 2);  // the shared budget's burst, not 2 for each of 196 prefixes
  EXPECT_EQ(budget.size(), 4u);
  // Two seconds on the oldest prefix has its whole budget back: a newcomer takes its place.
  EXPECT_TRUE(budget.try_spend(budget_v4(10, 250, 0, 1), kBudgetT0 + 2'000'000));
  EXPECT_TRUE(budget.try_spend(budget_v4(10, 250, 0, 1), kBudgetT0 + 2'000'000));
  EXPECT_FALSE(budget.try_spend(budget_v4(10, 250, 0, 1), kBudgetT0 + 2'000'000));
}

// With a wider prefix for the overflow, prefixes beyond a table full of spending ones spend their
// wider prefix's budget, each its own: a flood that fills the table and cycles through more of its
// own prefixes leaves another network's newcomer a whole budget; past a full table of wider
// prefixes, one shared budget, so cycling through more wider prefixes buys none either.
TEST(SourceBudget, PrefixesBeyondAFullTableShareTheBudgetOfTheirWiderPrefixBeforeOne) {
  SourceBudget budget(2, 1, 4, 32, 64, WiderPrefixOverflow{24, 48, 2});  // per address; then per /24, 2 of them
  for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(budget.try_spend(budget_v4(10, 0, 0, i), kBudgetT0));
  int spent = 0;
  for (std::uint8_t i = 4; i < 200; ++i) spent += budget.try_spend(budget_v4(10, 0, 0, i), kBudgetT0) ? 1 : 0;
  EXPECT_EQ(spent, 2);  // the flood's own /24's burst
  EXPECT_EQ(budget.size(), 4u);
  // Another /24, an address of its own beyond the full table: its network's whole budget.
  EXPECT_TRUE(budget.try_spend(budget_v4(10, 0, 1, 1), kBudgetT0));
  EXPECT_TRUE(budget.try_spend(budget_v4(10, 0, 1, 2), kBudgetT0));
  EXPECT_FALSE(budget.try_spend(budget_v4(10, 0, 1, 3), kBudgetT0));
  EXPECT_EQ(budget.wider_size(), 2u);
  // Both tables full of spending prefixes: every other one shares one budget.
  spent = 0;
  for (std::uint8_t i = 2; i < 200; ++i) spent += budget.try_spend(budget_v4(10, 0, i, 1), kBudgetT0) ? 1 : 0;
  EXPECT_EQ(spent, 2);
  EXPECT_EQ(budget.wider_size(), 2u);
  // IPv6: per /64, then per /48.
  SourceBudget v6(1, 0, 1, 32, 64, WiderPrefixOverflow{24, 48, 4});
  ASSERT_TRUE(v6.try_spend(budget_v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 1}), kBudgetT0));
  ASSERT_TRUE(v6.try_spend(budget_v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2}), kBudgetT0));   // same /48
  EXPECT_FALSE(v6.try_spend(budget_v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0xff, 3}), kBudgetT0));  // same /48 again
  EXPECT_TRUE(v6.try_spend(budget_v6({0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 1}), kBudgetT0));   // the next /48
}

}  // namespace
}  // namespace brisel
