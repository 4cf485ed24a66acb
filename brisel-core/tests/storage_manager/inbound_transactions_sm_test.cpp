// The storage manager's side of other nodes' transactions, over its real remote store: a begin
// that both sends and wants the descriptor, a forged descriptor, and every Set that fails the
// writer's signature or the schema (bad signature, wrong writer, oversize, out of range) is refused
// before anything is staged, so the commit that follows writes nothing; a checked value is
// committed and stored; the per-node cap counts by the asking node.
#include <gtest/gtest.h>

#include "brisel-core/tests/storage_manager/txn_node_fixture.hpp"

namespace brisel {
namespace {

using namespace txn_test;

TEST(InboundTransactValues, BeginRefusesADescriptorSentAndWantedAndAForgedOne) {
  ItmNode node;
  ItmRecord r(3);
  auto both = node.begin(r, true, true, itm_member(0x40));
  ASSERT_FALSE(both.is_value());
  EXPECT_EQ(both.kind(), NetworkResultKind::InvalidMessage);
  EXPECT_EQ(both.text(), "can't provide descriptor and want descriptor");

  ItmRecord other(3);
  ItmRecord forged = r;
  forged.descriptor = other.descriptor;  // another record's descriptor under r's key
  auto f = node.begin(forged, true, false, itm_member(0x40));
  ASSERT_FALSE(f.is_value());
  EXPECT_EQ(f.kind(), NetworkResultKind::InvalidMessage);

  auto need = node.begin(r, false, false, itm_member(0x40));
  ASSERT_TRUE(need.is_value());
  EXPECT_TRUE(std::holds_alternative<InboundTransactBeginResult::NeedDescriptor>(need.get().value));
  auto opened = node.begin(r, true, false, itm_member(0x40));
  ASSERT_TRUE(opened.is_value());
  const auto& o = std::get<InboundTransactBeginResult::Opened>(opened.get().value);
  EXPECT_EQ(o.seqs, std::vector<std::optional<ValueSeqNum>>(3));
  EXPECT_FALSE(node.holds(r));  // a begin stores nothing
}

TEST(InboundTransactValues, UncheckedValuesAreNeverStaged) {
  ItmNode node;
  // 64 subkeys share the record's data limit: 16,384 bytes each.
  ItmRecord r(64);
  const KeyPair stranger = itm_brs0().generate_keypair();
  struct Case {
    const char* what;
    ValueSubkey subkey;
    std::shared_ptr<const SignedValueData> value;
  };
  const std::vector<Case> cases{
      {"bad signature", 0, r.value(0, 1, Bytes{1, 2, 3}, nullptr, true)},
      {"signed for another subkey", 0, r.value(1, 1, Bytes{1, 2, 3})},
      {"wrong writer", 0, r.value(0, 1, Bytes{1, 2, 3}, &stranger)},
      {"16,385 bytes", 0, r.value(0, 1, Bytes(16385, 7))},
      {"subkey out of range", 64, r.value(64, 1, Bytes{1, 2, 3})},
  };
  for (const auto& c : cases) {
    const auto id = node.open(r, itm_member(0x40));
    ASSERT_NE(id, 0u) << c.what;
    EXPECT_EQ(node.command(r, id, TransactCommandKind::Set, c.subkey, c.value), "not valid") << c.what;
    // The transaction is gone: nothing of it can end or commit.
    EXPECT_EQ(node.command(r, id, TransactCommandKind::End), "not valid") << c.what;
    EXPECT_EQ(node.command(r, id, TransactCommandKind::Commit), "not valid") << c.what;
  }
  EXPECT_FALSE(node.holds(r));

  // Missing arguments are the question's fault.
  const auto id = node.open(r, itm_member(0x40));
  EXPECT_EQ(node.command(r, id, TransactCommandKind::Set, std::nullopt, r.value(0, 1, Bytes{1})), "missing subkey");
  EXPECT_EQ(node.command(r, id, TransactCommandKind::Set, 0, nullptr), "missing value");
  EXPECT_EQ(node.command(r, 999, TransactCommandKind::Get, 0), "not valid");
  EXPECT_EQ(node.command(r, 0, TransactCommandKind::End), "not valid");  // never handed out

  // A checked value goes through begin, set, end and commit and is stored.
  EXPECT_EQ(node.command(r, id, TransactCommandKind::Set, 1, r.value(1, 4, Bytes{9, 9})), "done");
  EXPECT_EQ(node.command(r, id, TransactCommandKind::End), "done");
  EXPECT_EQ(node.command(r, id, TransactCommandKind::Commit), "done");
  ASSERT_TRUE(node.holds(r));
  auto remote = node.manager->remote_record_store();
  auto read = itm_run(remote->get_subkey(r.key, 1, false));
  ASSERT_TRUE(read.has_value() && read->has_value() && (*read)->value);
  EXPECT_EQ((**(*read)->value).value_data.seq(), 4u);
  EXPECT_EQ((**(*read)->value).value_data.data(), (Bytes{9, 9}));
}

TEST(InboundTransactValues, PerNodeCapCountsTheAskingNode) {
  InboundTransactionCaps caps;
  caps.max_transactions_per_sender = 2;
  ItmNode node(caps);
  std::vector<ItmRecord> records(4);
  auto opened = [](const NetworkResult<InboundTransactBeginResult>& b) {
    return b.is_value() && std::holds_alternative<InboundTransactBeginResult::Opened>(b.get().value);
  };
  EXPECT_TRUE(opened(node.begin(records[0], true, false, itm_member(0x40), itm_node(1))));
  EXPECT_TRUE(opened(node.begin(records[1], true, false, itm_member(0x41), itm_node(1))));
  auto third = node.begin(records[2], true, false, itm_member(0x42), itm_node(1));
  ASSERT_TRUE(third.is_value());
  EXPECT_TRUE(std::holds_alternative<InboundTransactBeginResult::NotOpened>(third.get().value));
  EXPECT_TRUE(opened(node.begin(records[2], true, false, itm_member(0x42), itm_node(2))));
}

}  // namespace
}  // namespace brisel
