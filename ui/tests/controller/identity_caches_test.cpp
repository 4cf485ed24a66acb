// The per-identity bookkeeping of the controller: emptied (claim watches kept and due at once) with the
// count of what went; a cell held elsewhere is a broken invariant (a panic).
#include <gtest/gtest.h>

#include "brisel-tools/src/panic.hpp"
#include "ui/controller/identity_caches.hpp"

namespace zantle::ui {
namespace {

// Fills the controller's messaging tables with one or two entries each, resets them, and checks
// both the returned count and what is left. The reset borrows the messaging cell itself, so no
// other borrow may be alive when it is called. The first test therefore fills the tables in an
// inner scope, and the second keeps a borrow on purpose.
TEST(IdentityCaches, EmptiesEveryTableAndMakesClaimWatchesDue) {
  ControllerState state;
  {
    auto r = state.messaging.borrow_mut();
    r->mailbox_sends.emplace(1, PendingMailboxSend{});
    r->mailbox_polls.emplace(2, DeliveryContext{});
    r->ack_lookups.emplace(3, DeliveryContext{});
    r->key_package_publications.emplace(4, PendingKeyPackagePublication{});
    r->key_package_lookups.emplace(5, 1);
    r->claim_lookups.emplace(6, PendingClaimLookup{});
    r->peer_roster_lookups.emplace(7, PeerRosterLookup{});
    r->message_references.emplace(8, "ZZZ0-message");
    r->key_package_publication_times.emplace("ZZZ0-scope", 99);
    // Two entries in one table, so the total shows that entries are counted and not tables.
    r->step_queued_times.emplace("keys:ZZZ0-scope", 99);
    r->step_queued_times.emplace("send:ZZZ0-scope", 99);
    r->claim_watch[1] = ClaimWatch{"ZZZ0-scope", "ZZZ0-device", 12345};
    r->dispatch_owner.emplace("ZZZ0-identity", "ZZZ0-device");
    r->session_check_at = std::chrono::steady_clock::now();
  }
  // Nine tables with one entry each and two queued step times make 11. The claim watch, the
  // dispatch owner and the session check time are not part of the count.
  EXPECT_EQ(reset_identity_caches(state), 11u);
  auto r = state.messaging.borrow();
  EXPECT_TRUE(r->mailbox_sends.empty() && r->mailbox_polls.empty() && r->ack_lookups.empty());
  EXPECT_TRUE(r->key_package_publications.empty() && r->key_package_lookups.empty() && r->claim_lookups.empty());
  EXPECT_TRUE(r->peer_roster_lookups.empty() && r->message_references.empty());
  EXPECT_TRUE(r->key_package_publication_times.empty() && r->step_queued_times.empty());
  ASSERT_EQ(r->claim_watch.size(), 1u);
  // The watch was set to 12345 and comes back as 0, while its scope is untouched: only the due
  // time is rewritten.
  EXPECT_EQ(r->claim_watch.at(1).next_check, 0u);
  EXPECT_EQ(r->claim_watch.at(1).scope, "ZZZ0-scope");
  EXPECT_FALSE(r->dispatch_owner);
  EXPECT_FALSE(r->session_check_at);
}

TEST(IdentityCaches, ACellHeldElsewherePanics) {
  ControllerState state;
  // A shared borrow is enough to cause the panic. It has to stay alive across the call, so it is
  // kept in a named variable.
  auto held = state.messaging.borrow();
  EXPECT_THROW(reset_identity_caches(state), brisel::Panic);
}

}  // namespace
}  // namespace zantle::ui
