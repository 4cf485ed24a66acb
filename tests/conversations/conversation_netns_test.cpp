// The mailbox round trip between two instances over the real DHT: the same scenario as over the
// in-memory DHT, on two nodes of a network of twelve whole nodes in namespaces the test makes
// (root only; skipped visibly otherwise). The negotiation frames, a text, a reply and its edit
// cross the nodes' safety-routed routing contexts; acknowledgements turn "queued" into
// "delivered".
#include <gtest/gtest.h>

#include "tests/conversations/mailbox_pair.hpp"
#include "tests/mailbox/mailbox_netns_support.hpp"

namespace zantle::conversation_testing {
namespace {

class ConversationNetns : public MailboxPairOver<mailbox::testing::NetnsMailboxNodes> {
 protected:
  void SetUp() override {
    if (auto reason = mailbox::testing::NetnsMailboxNodes::unavailable_reason()) GTEST_SKIP() << *reason;
    ASSERT_EQ(nodes.bring_up(), "");
    MailboxPairOver::SetUp();
  }
  void TearDown() override { EXPECT_TRUE(nodes.stop()) << "a namespace was left"; }
};

TEST_F(ConversationNetns, EventsCrossBothWaysAndAcksTurnQueuedIntoDelivered) {
  negotiate_over_mailbox();
  if (HasFailure()) return;
  events_cross_both_ways();
}

}  // namespace
}  // namespace zantle::conversation_testing
