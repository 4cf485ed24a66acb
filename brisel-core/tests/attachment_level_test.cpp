/*
 * Pins how the health of a routing table turns into an attachment level. One test feeds the
 * grading function with hand-made inputs; the others run the calculator, which looks up a table,
 * reads four figures from it, grades them and keeps both the inputs and the resulting state for
 * later queries. A scripted table stands in for the real one and is lent by reference, so it has
 * to outlive the calculator that uses it. The last calculator test covers lifetime, where the
 * owner lets go of the table during a calculation. Text forms of the states are checked
 * separately.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

#include "brisel-core/src/attachment_manager/attachment_level_calculator.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

struct ScriptedRoutingTable : RoutingTableHealthSource {
  std::array<std::uint64_t, kBucketEntryStateCount> counts{};
  std::uint64_t estimate = 0;
  std::vector<TimestampDuration> latencies;
  std::uint64_t excess = 0;
  // Mutable because the latency query is const; it keeps the time passed in, so a test can tell
  // which clock the calculator used.
  mutable Timestamp asked_at = 0;

  std::array<std::uint64_t, kBucketEntryStateCount> entry_state_counts() const override { return counts; }
  std::uint64_t estimated_network_size() const override { return estimate; }
  std::vector<TimestampDuration> reliable_entry_p75_latencies(Timestamp now) const override {
    asked_at = now;
    return latencies;
  }
  std::uint64_t excess_kickable_count() const override { return excess; }
};

// A lookup that lends `rt` without owning it.
AttachmentLevelCalculator::RoutingTableLookup lend(const ScriptedRoutingTable& rt) {
  // The aliasing constructor with an empty owner gives a non-null pointer that has no reference
  // count and deletes nothing. The table can therefore live on the test's stack, but it must stay
  // alive as long as the lookup may be called.
  return [&rt] { return std::shared_ptr<const RoutingTableHealthSource>(std::shared_ptr<void>{}, &rt); };
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(AttachmentLevel, GradesFromInputs) {
  // A median of nullopt means that no latency is known, which costs no grade.
  struct Case {
    std::uint64_t live, responsive, estimate;
    std::optional<TimestampDuration> median;
    AttachmentState expected;
  };
  using S = AttachmentState;
  // The score is 5 x responsive / target, rounded down, less the latency cost, with 1 for Weak up
  // to 5 for Full. With 4 responsive and a target of 10 it is 20 / 10 = 2, Fair; 300 ms costs two
  // grades, yet a table with live entries stays at Weak. With 20 responsive and the target capped
  // at 32 it is 100 / 32 = 3, Good.
  const std::vector<Case> cases = {
      {0, 0, 100, std::nullopt, S::Attaching},
      {3, 0, 100, std::nullopt, S::AttachedWeak},
      {2, 1, 0, std::nullopt, S::AttachedFull},
      {2, 1, 3, std::nullopt, S::AttachedFull},
      {10, 4, 20, std::nullopt, S::AttachedFair},
      {10, 4, 20, 300'000, S::AttachedWeak},
      {40, 20, 1000, std::nullopt, S::AttachedGood},
      {40, 32, 1000, 120'000, S::AttachedStrong},
      // Latency boundaries: exactly 100 ms costs one grade, 250 ms two, 500 ms three.
      {40, 32, 1000, 99'999, S::AttachedFull},
      {40, 32, 1000, 100'000, S::AttachedStrong},
      {40, 32, 1000, 249'999, S::AttachedStrong},
      {40, 32, 1000, 250'000, S::AttachedGood},
      {40, 32, 1000, 499'999, S::AttachedGood},
      {40, 32, 1000, 500'000, S::AttachedFair},
      // The target caps at 32: 26 responsive give a score of 4.
      {40, 26, 64, std::nullopt, S::AttachedStrong},
      // 5 x count overflowing 64 bits saturates and still scores 5.
      {kMax, kMax, 1000, std::nullopt, S::AttachedFull},
  };
  for (const auto& c : cases) {
    AttachmentLevelInputs in;
    in.live_count = c.live;
    in.responsive_count = c.responsive;
    in.estimated_network_size = c.estimate;
    in.median_latency = c.median;
    EXPECT_EQ(attachment_level_for(in), c.expected)
        << "live=" << c.live << " responsive=" << c.responsive << " estimate=" << c.estimate;
  }
}

TEST(AttachmentLevel, CalculatorSumsStatesAndTakesUpperMedian) {
  ScriptedRoutingTable rt;
  // The counts differ from one another so that a wrong sum shows: responsive is 4 + 2 = 6, live
  // adds the 3 initial entries to make 9, and the punished and dead ones are left out.
  auto set = [&](BucketEntryState s, std::uint64_t n) { rt.counts[static_cast<std::size_t>(s)] = n; };
  set(BucketEntryState::Punished, 7);
  set(BucketEntryState::Dead, 5);
  set(BucketEntryState::Initial, 3);
  set(BucketEntryState::Unreliable, 2);
  set(BucketEntryState::Reliable, 4);
  rt.estimate = 20;
  // Two values have no middle one, so the upper is taken: 30'000, not the mean of 20'000. They are
  // listed in descending order, so picking index 1 without sorting would give 10'000 and fail.
  rt.latencies = {30'000, 10'000};
  rt.excess = 9;
  // The fixed clock lets the test check that its value reaches the latency query unchanged.
  AttachmentLevelCalculator calc(lend(rt), [] { return Timestamp{1234}; });
  EXPECT_EQ(calc.last_state(), AttachmentState::Detached);
  const auto state = calc.calculate_level();
  const auto in = calc.last_inputs();
  EXPECT_EQ(in.reliable_count, 4u);
  EXPECT_EQ(in.responsive_count, 6u);
  EXPECT_EQ(in.live_count, 9u);
  EXPECT_EQ(in.estimated_network_size, 20u);
  EXPECT_EQ(in.median_latency, TimestampDuration{30'000});
  EXPECT_EQ(in.excess_kickable, 9u);
  EXPECT_EQ(rt.asked_at, 1234u);
  EXPECT_EQ(state, AttachmentState::AttachedGood);  // target 10, score 30 / 10 = 3
  EXPECT_EQ(calc.last_state(), state);
}

TEST(AttachmentLevel, EmptyTableAttachingAndMissingTableIsFatal) {
  ScriptedRoutingTable rt;
  AttachmentLevelCalculator calc(lend(rt));
  EXPECT_EQ(calc.calculate_level(), AttachmentState::Attaching);
  EXPECT_EQ(calc.last_inputs(), AttachmentLevelInputs{});
  // A lookup that yields null differs from an empty table: the empty one grades as Attaching,
  // while the null one panics.
  AttachmentLevelCalculator missing([] { return std::shared_ptr<const RoutingTableHealthSource>{}; });
  EXPECT_THROW(missing.calculate_level(), Panic);
}

// The components are released at shutdown while a state query may be grading: the calculator must
// hold the routing table until its last read, not a bare pointer to it.
TEST(AttachmentLevel, CalculatorHoldsTheTableWhileTheRegistryReleasesIt) {
  // Lives outside the table so that the counts can still be read after the table is destroyed; -1
  // means not destroyed yet.
  struct Record {
    int calls = 0;
    int calls_when_destroyed = -1;
  } record;
  struct ReleasedTable : RoutingTableHealthSource {
    Record* record;
    std::function<void()> on_first_read;
    explicit ReleasedTable(Record* r) : record(r) {}
    ~ReleasedTable() override { record->calls_when_destroyed = record->calls; }
    std::array<std::uint64_t, kBucketEntryStateCount> entry_state_counts() const override {
      ++record->calls;
      // The callback is moved out and cleared before it runs, so it fires once, and it runs from a
      // temporary rather than from a member of the object it may destroy. A calculator with just a
      // bare pointer would lose the table here, recording 1 call at destruction instead of 4.
      if (on_first_read) std::exchange(const_cast<ReleasedTable*>(this)->on_first_read, nullptr)();
      return {};
    }
    std::uint64_t estimated_network_size() const override { return ++record->calls, 0; }
    std::vector<TimestampDuration> reliable_entry_p75_latencies(Timestamp) const override {
      return ++record->calls, std::vector<TimestampDuration>{};
    }
    std::uint64_t excess_kickable_count() const override { return ++record->calls, 0; }
  };
  auto owner = std::make_shared<ReleasedTable>(&record);
  owner->on_first_read = [&owner] { owner.reset(); };  // the registry lets go mid-calculation
  // Returning owner makes a second shared reference, which is what keeps the table alive once the
  // callback resets the first.
  AttachmentLevelCalculator calc([&owner]() -> std::shared_ptr<const RoutingTableHealthSource> { return owner; });
  EXPECT_EQ(calc.calculate_level(), AttachmentState::Attaching);
  // Proves that the release really happened during the calculation; without it the count below
  // would say nothing about lifetime.
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(record.calls_when_destroyed, 4);  // freed only after the last of its four reads
}

TEST(AttachmentState, TextForms) {
  const std::vector<std::pair<AttachmentState, std::pair<std::string_view, std::string_view>>> cases = {
      {AttachmentState::Detached, {"detached", "Detached"}},
      {AttachmentState::Attaching, {"attaching", "Attaching"}},
      {AttachmentState::AttachedWeak, {"attached_weak", "AttachedWeak"}},
      {AttachmentState::AttachedFull, {"attached_full", "AttachedFull"}},
      {AttachmentState::Detaching, {"detaching", "Detaching"}},
  };
  for (const auto& [state, forms] : cases) {
    EXPECT_EQ(attachment_state_text(state), forms.first);
    EXPECT_EQ(attachment_state_name(state), forms.second);
  }
  EXPECT_FALSE(is_attached(AttachmentState::Detached));
  // Attaching counts as attached although no level has been reached yet.
  EXPECT_TRUE(is_attached(AttachmentState::Attaching));
  EXPECT_FALSE(is_attached(AttachmentState::Detaching));
}

}  // namespace
}  // namespace brisel
