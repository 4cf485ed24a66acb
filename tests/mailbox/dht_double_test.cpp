// The in-memory DHT the mailbox jobs run on behaves as the storing nodes do where the jobs depend
// on it: the per-subkey size cap of the record's schema, closing a record the node holds but no
// longer has open, and the faults a test scripts into single operations.
#include <gtest/gtest.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "tests/mailbox/mailbox_test_support.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using brisel::BriselAPIError;
using brisel::testing::DhtFault;
using brisel::testing::DhtHold;
using Op = DhtFault::Operation;
using testing::TwoNodes;

// Joins the test framework's fixture with the two connected nodes. A acts as the owner of the
// records and B as the member, each through its own routing context.
class MailboxDhtDouble : public ::testing::Test, public TwoNodes {
 protected:
  void SetUp() override {
    // Both sides derive the pair's records on their own, with the pair seen from their end and the
    // flag telling owner from member. Tests use the owner's keys on A and the member's keys on B
    // for the same records.
    owner.emplace(run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value());
    member.emplace(run(derive_pairwise_records(*b_api, pair_of(b, a), false, b_context->checks)).value());
    a_rc.emplace(*a_api->routing_context());
    b_rc.emplace(*b_api->routing_context());
  }
  // Creates the record on A under the owner's writer and with the encryption key already contained
  // in the derived key, so that the derived key also opens the created record. The key must
  // therefore carry an encryption key. The record stays open on A afterwards.
  void create(const brisel::RecordKey& key, const brisel::DHTSchema& schema) {
    const brisel::SharedSecret secret{key.kind, *key.encryption_key};
    ASSERT_TRUE(run(a_rc->create_dht_record_with_encryption_key(key.kind, schema, owner->writer, secret)));
  }
  // Returns the result unchecked, so that a test can expect a refusal too. The bytes are all alike
  // because only their number matters, and the writer is named with each write.
  brisel::APIResult<std::optional<brisel::ValueData>> write(const brisel::RoutingContext& rc,
                                                             const brisel::RecordKey& key, std::uint32_t subkey,
                                                             std::size_t size, const brisel::KeyPair& writer) {
    return run(rc.set_dht_value(key, subkey, Bytes(size, 0x11), brisel::SetDHTValueOptions{writer, std::nullopt}));
  }

  // Optional because they can only be filled in SetUp, once the nodes exist.
  std::optional<PairwiseRecords> owner;
  std::optional<PairwiseRecords> member;
  std::optional<brisel::RoutingContext> a_rc;
  std::optional<brisel::RoutingContext> b_rc;
};

TEST_F(MailboxDhtDouble, EverySubkeyIsCappedByTheSchemasSize) {
  create(owner->mailbox_key, owner->mailbox_schema);
  create(owner->key_package_key, owner->key_package_schema);
  // B opens without a writer; its writes below name the member's key pair themselves.
  ASSERT_TRUE(run(b_rc->open_dht_record(member->mailbox_key, std::nullopt)));
  ASSERT_TRUE(run(b_rc->open_dht_record(member->key_package_key, std::nullopt)));
  // The pointers refer to members of the fixture, which outlives the test body.
  struct Case {
    const brisel::RoutingContext* rc;
    const brisel::RecordKey* key;
    std::uint32_t subkey;
    const brisel::KeyPair* writer;
    std::size_t limit;
  };
  // Both records and both writers are covered. In the mailbox, packet slots 0 to 63 come before
  // the index and the acknowledgement slots after it; in the key-package record, subkey 31 is a
  // package of A and the claim slots of B follow.
  const Case cases[] = {
      {&*a_rc, &owner->mailbox_key, 0, &owner->local_keypair, max_mailbox_value_bytes},
      {&*a_rc, &owner->mailbox_key, kMailboxIndexSubkey, &owner->local_keypair, max_mailbox_value_bytes},
      {&*b_rc, &member->mailbox_key, *ack_slot_subkey(63), &member->local_keypair, max_mailbox_value_bytes},
      {&*a_rc, &owner->key_package_key, 31, &owner->local_keypair, max_key_package_value_bytes},
      {&*b_rc, &member->key_package_key, *claim_slot_subkey(0), &member->local_keypair, max_key_package_value_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subkey);
    // The limit is inclusive: a value of exactly that many bytes is stored, and one byte more is
    // refused.
    EXPECT_TRUE(write(*c.rc, *c.key, c.subkey, c.limit, *c.writer));
    auto refused = write(*c.rc, *c.key, c.subkey, c.limit + 1, *c.writer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), BriselAPIError::Kind::InvalidArgument);
    EXPECT_EQ(refused.error().context(), "value too big");
    // The stored value is the accepted one.
    EXPECT_EQ(run(c.rc->get_dht_value(*c.key, c.subkey, true)).value()->data.size(), c.limit);
  }
}

TEST_F(MailboxDhtDouble, ClosingAHeldRecordThatIsNoLongerOpenSucceeds) {
  create(owner->mailbox_key, owner->mailbox_schema);
  // The first call closes the record that creation left open. The second finds it held but closed,
  // and still succeeds.
  EXPECT_TRUE(run(a_rc->close_dht_record(owner->mailbox_key)));
  EXPECT_TRUE(run(a_rc->close_dht_record(owner->mailbox_key)));
  // B never opened it: its record store does not hold the record.
  auto unknown = run(b_rc->close_dht_record(member->mailbox_key));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), BriselAPIError::Kind::KeyNotFound);
  // Opening brings the record into B's store, so from here on B's repeated close succeeds as A's
  // did.
  ASSERT_TRUE(run(b_rc->open_dht_record(member->mailbox_key, std::nullopt)));
  EXPECT_TRUE(run(b_rc->close_dht_record(member->mailbox_key)));
  EXPECT_TRUE(run(b_rc->close_dht_record(member->mailbox_key)));
}

TEST_F(MailboxDhtDouble, ScriptedFaultsFireOnTheirOperationAndSubkeyOnly) {
  create(owner->mailbox_key, owner->mailbox_schema);
  const auto writer = brisel::keypair_public_key(owner->local_keypair);
  auto& dht = *a_node.dht;
  // A value answered for one subkey, twice; other subkeys read the table.
  dht.script(DhtFault{Op::Get, 5, brisel::ValueData{3, Bytes{9}, writer}, 2});
  // Subkey 4 is read while the fault for 5 is waiting, and must not use up one of its two firings.
  EXPECT_FALSE(run(a_rc->get_dht_value(owner->mailbox_key, 4, true)).value().has_value());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(a_rc->get_dht_value(owner->mailbox_key, 5, true)).value()->data, Bytes{9});
  // The third read finds the fault spent and sees the table, where subkey 5 was never written.
  EXPECT_FALSE(run(a_rc->get_dht_value(owner->mailbox_key, 5, true)).value().has_value());
  // A newer value answers a write, which leaves the table unchanged.
  dht.script(DhtFault{Op::Set, {}, brisel::ValueData{8, Bytes{7}, writer}, 1});
  // The fault names no subkey, so it fires on this write to subkey 2.
  auto newer = write(*a_rc, owner->mailbox_key, 2, 10, owner->local_keypair);
  ASSERT_TRUE(newer);
  // A write that meets a newer value is no error: the call succeeds and hands that value back, so
  // a caller has to look inside the result.
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->seq, 8u);
  EXPECT_FALSE(run(a_rc->get_dht_value(owner->mailbox_key, 2, true)).value().has_value());
  // An error on open and close.
  dht.script(DhtFault{Op::Open, {}, BriselAPIError::generic("ZZZ0 open"), 1});
  EXPECT_EQ(run(a_rc->open_dht_record(owner->mailbox_key, std::nullopt)).error(), BriselAPIError::generic("ZZZ0 open"));
  dht.script(DhtFault{Op::Close, {}, BriselAPIError::generic("ZZZ0 close"), 1});
  EXPECT_EQ(run(a_rc->close_dht_record(owner->mailbox_key)).error(), BriselAPIError::generic("ZZZ0 close"));
  // Every scripted firing has been used up, the two reads included.
  EXPECT_EQ(dht.pending_faults(), 0u);
}

TEST_F(MailboxDhtDouble, AHeldOperationRunsOnceReleasedAndEndsWhenCancelled) {
  create(owner->mailbox_key, owner->mailbox_schema);
  ASSERT_TRUE(write(*a_rc, owner->mailbox_key, 1, 3, owner->local_keypair));
  // Shared between the test and the scripted fault, so that the test can watch and release the
  // operation from outside.
  auto hold = std::make_shared<DhtHold>();
  a_node.dht->script(DhtFault{Op::Get, 1, hold, 1});
  // The read runs as a task of its own, because awaiting it directly would block on the hold
  // before release could be called. The coroutine uses its captures through the lambda object,
  // which has to live until the run ends.
  auto released = [&]() -> boost::asio::awaitable<std::size_t> {
    auto read = brisel::spawn(a_rc->get_dht_value(owner->mailbox_key, 1, true));
    co_await hold->reached();
    hold->release();
    auto value = co_await read.join();
    co_return value.value()->data.size();
  };
  // The three bytes written above: once released, the read goes on to the real table.
  EXPECT_EQ(run(released()), 3u);

  auto never = std::make_shared<DhtHold>();
  a_node.dht->script(DhtFault{Op::Get, 1, never, 1});
  // This hold is never released; the helper gives the read up as soon as it is held, and so there
  // is no value.
  auto dropped = run(testing::run_until_held(never, a_rc->get_dht_value(owner->mailbox_key, 1, true)));
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(never->was_reached());
  // A fault counts as fired once its operation is held, even if that operation never finishes.
  EXPECT_EQ(a_node.dht->pending_faults(), 0u);
}

}  // namespace
}  // namespace zantle::mailbox
