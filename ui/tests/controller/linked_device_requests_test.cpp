// Requests for linked devices: the bound, the registration checks and the context of a result.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ui/controller/linked_device_requests.hpp"

namespace zantle::ui {
namespace {

using namespace std::chrono_literals;
using Tracker = LinkedDeviceRequests<std::string>;
using Clock = Tracker::Clock;

// Drives the request tracker with made-up times, so age limits are tested without waiting. A
// request is registered under an owner, a roster revision and a time, and is later taken out by
// result kind and ID. The taken request is then checked against the current revision, the time and
// the latest roster check to decide whether its result may still apply. The fixture sets the owner
// first and supplies a request counter that the tracker advances.
struct TrackerFixture {
  Tracker tracker;
  std::uint64_t counter = 0;
  // Kept away from the clock's epoch because add() reads an epoch time as "none given" and puts t0
  // in its place.
  Clock::time_point t0 = Clock::time_point{} + 1000s;

  TrackerFixture() { tracker.reset_linked_device_owner({"ZZZ0:identity", "device-a"}); }

  brisel::Result<std::uint64_t, std::string> add(LinkedOperation op, std::optional<std::uint64_t> revision = 7,
                                                 Clock::time_point at = {}) {
    // The slot 3 and label m1 are fixed so that a test can recognise them in the request it takes
    // back.
    return tracker.register_request(std::string("target-b"), op, 3, "m1", counter, revision,
                                    at == Clock::time_point{} ? t0 : at);
  }
};

TEST(LinkedDeviceRequestsTest, RegistrationChecksRunInOrderAndTheQueueIsBounded) {
  TrackerFixture f;
  // The target's own error comes before a request ID is spent.
  EXPECT_EQ(f.tracker.register_request(brisel::Err(std::string("The contact has no device.")),
                                       LinkedOperation::MailboxSend, 0, "", f.counter, 7, f.t0)
                .error(),
            "The contact has no device.");
  EXPECT_EQ(f.counter, 0u);
  EXPECT_EQ(f.add(LinkedOperation::MailboxSend, std::nullopt).error(), "The local roster is unavailable.");
  // Both refusals above left no request behind, so the loop fills the whole capacity and the next
  // registration is the first one too many.
  for (std::size_t i = f.tracker.size(); i < Tracker::kCapacity; ++i) {
    ASSERT_TRUE(f.add(LinkedOperation::MailboxPoll).has_value());
  }
  EXPECT_EQ(f.add(LinkedOperation::MailboxPoll).error(), "The bounded linked-device request queue is full.");  // the 129th
  // A fresh tracker, so that the full queue above cannot be the reason for this refusal.
  Tracker other;
  std::uint64_t full = UINT64_MAX;
  EXPECT_EQ(other.register_request(std::string("t"), LinkedOperation::MailboxSend, 0, "", full, 7, f.t0).error(),
            "The message request counter is exhausted.");
  // The counter stays at its maximum. Wrapping round to 0 would hand out IDs that earlier requests
  // had already used.
  EXPECT_EQ(full, UINT64_MAX);
}

TEST(LinkedDeviceRequestsTest, OnlyTrackedKindsAndKnownIdsAreTaken) {
  TrackerFixture f;
  auto id = f.add(LinkedOperation::MailboxSend);
  ASSERT_TRUE(id);
  EXPECT_FALSE(f.tracker.take(0, *id));       // a status text
  EXPECT_FALSE(f.tracker.take(7, *id));       // a snapshot refresh
  EXPECT_FALSE(f.tracker.take(8, *id + 1));   // a contact's send
  auto taken = f.tracker.take(8, *id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->label, "m1");
  EXPECT_EQ(taken->slot, 3);
  EXPECT_FALSE(f.tracker.take(8, *id));  // taken once
}

TEST(LinkedDeviceRequestsTest, AnotherOwnerEmptiesTheTracker) {
  TrackerFixture f;
  auto id = f.add(LinkedOperation::OwnRosterLookup);
  // Naming the same owner again keeps the request. Below, a changed identity with the same device
  // ID is already enough to empty the tracker.
  f.tracker.reset_linked_device_owner({"ZZZ0:identity", "device-a"});
  EXPECT_EQ(f.tracker.size(), 1u);
  f.tracker.reset_linked_device_owner({"ZZZ0:replaced", "device-a"});
  EXPECT_EQ(f.tracker.size(), 0u);
  EXPECT_FALSE(f.tracker.take(5, *id));  // passes to the ordinary handler
}

TEST(LinkedDeviceRequestsTest, AResultAppliesOnlyWithinItsContext) {
  TrackerFixture f;
  const std::string expired(kLinkedContextExpired);
  // Registered at t0 under revision 7, so ages count from t0: 149 s still applies and 150 s does
  // not. A different or absent revision expires it even at age zero.
  auto roster = f.tracker.take(5, *f.add(LinkedOperation::OwnRosterLookup));
  ASSERT_TRUE(roster);
  // An own-roster lookup needs no earlier roster check.
  EXPECT_EQ(f.tracker.context_fault(*roster, 7, f.t0 + 149s), std::nullopt);
  EXPECT_EQ(f.tracker.context_fault(*roster, 7, f.t0 + 150s), expired);
  EXPECT_EQ(f.tracker.context_fault(*roster, 8, f.t0), expired);
  EXPECT_EQ(f.tracker.context_fault(*roster, std::nullopt, f.t0), expired);

  auto send = f.tracker.take(8, *f.add(LinkedOperation::MailboxSend));
  ASSERT_TRUE(send);
  EXPECT_EQ(f.tracker.context_fault(*send, 7, f.t0), expired);  // no roster check yet
  f.tracker.record_roster_check(7, f.t0);
  // The check was recorded after the send had been taken and still serves it. Its own limit is
  // shorter than the request's: 59 s passes, 60 s does not.
  EXPECT_EQ(f.tracker.context_fault(*send, 7, f.t0 + 59s), std::nullopt);
  EXPECT_EQ(f.tracker.context_fault(*send, 7, f.t0 + 60s), expired);
  // This check is fresh but belongs to revision 6, and it replaces the one for 7. Being recent is
  // not enough; the revision must match too.
  f.tracker.record_roster_check(6, f.t0);
  EXPECT_EQ(f.tracker.context_fault(*send, 7, f.t0), expired);
  // Puts a valid check back first, so that forgetting it is the only possible cause of the last
  // fault.
  f.tracker.record_roster_check(7, f.t0);
  f.tracker.forget_roster_check();  // the latest roster no longer lists this device
  EXPECT_EQ(f.tracker.context_fault(*send, 7, f.t0), expired);
}

}  // namespace
}  // namespace zantle::ui
