// The listeners' slots for streams in protocol detection: one source holds at most its share, and
// a full house makes room for a source holding fewer (one with no connection first) by stopping
// the oldest detection of the source holding the most.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/accept_slots.hpp"

namespace brisel {
namespace {

Address source(std::uint8_t n) { return Address::ipv4({192, 0, 2, n}); }

TEST(AcceptSlots, ASourceGetsItsShareAndAFullHouseMakesRoomForTheLighterSource) {
  struct Step {
    std::uint8_t source;
    bool connected;
    bool admitted;
    // The step whose slot this one takes over (its detection is stopped), or -1.
    int stops = -1;
    // Instead of a take: drop the slot of this step.
    int drop = -1;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one source holds at most its share", {{1, false, true}, {1, false, true}, {1, false, false}, {2, false, true}}},
      {"a full house gives the oldest slot of the heaviest source to a new one",
       {{1, false, true}, {2, false, true}, {1, false, true}, {3, false, true}, {4, false, true, 0}, {5, false, true, 1}}},
      {"at equal slots the source already connected gives way",
       {{1, true, true}, {2, false, true}, {3, false, true}, {4, false, true}, {5, false, true, 0}}},
      {"a connected newcomer still beats a source holding more",
       {{1, false, true}, {1, false, true}, {2, false, true}, {3, false, true}, {4, true, true, 0}}},
      {"a newcomer no lighter than the heaviest is refused",
       {{1, false, true}, {2, false, true}, {3, false, true}, {4, false, true}, {1, false, false}, {2, true, false}}},
      {"a slot given back makes room without stopping anyone",
       {{1, false, true}, {1, false, true}, {2, false, true}, {2, false, true}, {0, false, false, -1, 1}, {3, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slots = std::make_shared<AcceptSlots>(4, 2);
    std::vector<std::optional<AcceptSlots::Slot>> held(c.steps.size());
    std::size_t stopped = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      if (step.drop >= 0) {
        held[step.drop].reset();
        continue;
      }
      auto taken = slots->try_take(source(step.source), step.connected);
      ASSERT_EQ(taken.has_value(), step.admitted);
      if (taken) held[i].emplace(std::move(*taken));
      if (step.stops >= 0) {
        ASSERT_TRUE(held[step.stops].has_value());
        EXPECT_TRUE(held[step.stops]->token().stop_requested());
        ++stopped;
      }
      // Nobody else was stopped, and the house never holds more than its size.
      std::size_t fired = 0;
      for (const auto& h : held) fired += h && h->token().stop_requested() ? 1 : 0;
      EXPECT_EQ(fired, stopped);
      EXPECT_LE(slots->in_progress(), 4u);
      EXPECT_LE(slots->in_progress_from(source(step.source)), 2u);
    }
    EXPECT_EQ(slots->displaced(), stopped);
    // A slot taken over is already given back: dropping it later changes nothing.
    const std::size_t before = slots->in_progress();
    std::size_t live = 0;
    for (auto& h : held) {
      if (h && h->token().stop_requested()) h.reset();
      else if (h) ++live;
    }
    EXPECT_EQ(slots->in_progress(), before);
    EXPECT_EQ(slots->in_progress(), live);
    held.clear();
    EXPECT_EQ(slots->in_progress(), 0u);
  }
}

}  // namespace
}  // namespace brisel
