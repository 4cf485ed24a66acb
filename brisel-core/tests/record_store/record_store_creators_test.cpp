// The remote store under peers that make records of their own: what a full store gives up is
// chosen by who made what (address block first, node id within it), so one host minting node ids
// cannot push out other creators' records. Over real table files, through a restart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brisel-core/tests/record_store/record_store_fixture.hpp"

namespace brisel {
namespace {

using namespace rs_test;

OpaqueRecordKey cr_key(std::uint16_t i) {
  Bytes b(32, 0x11);
  b[0] = static_cast<std::uint8_t>(i >> 8);
  b[1] = static_cast<std::uint8_t>(i);
  OpaqueRecordKey k;
  k.kind = CRYPTO_KIND_BRS0;
  k.value = BareOpaqueRecordKey(std::move(b));
  return k;
}

NodeId cr_node(std::uint16_t i) {
  Bytes b(32, 0x22);
  b[0] = static_cast<std::uint8_t>(i >> 8);
  b[1] = static_cast<std::uint8_t>(i);
  return NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(b))};
}

RemoteRecord cr_record(std::optional<RecordCreator> creator) {
  auto r = make_record<RemoteRecordDetail>(1000, descriptor(2), RemoteRecordDetail{std::move(creator)});
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

RecordStoreLimits cr_limits(std::uint64_t max_records) {
  RecordStoreLimits l = small_limits();
  l.max_records = max_records;
  return l;
}

RemoteRecordStore cr_open_store(StoreTables& tables, const RecordStoreLimits& limits) {
  auto r = test::run(RemoteRecordStore::open("remote", limits, *tables.record_table, *tables.subkey_table, "node-rs",
                                             std::make_shared<RecordStoreRecordLockTable>("node-rs")));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

const RemoteRecord* cr_held(const RemoteRecordStore& store, std::uint16_t i) {
  return store.with_inner([&](auto& index, auto&, auto&) { return index.peek_record(RecordTableKey{cr_key(i)}); });
}

// One record made in the store by `creator`, run to its end.
bool cr_create(RemoteRecordStore& store, std::uint16_t key, std::optional<RecordCreator> creator) {
  const OpaqueRecordKey k = cr_key(key);
  RemoteRecord record = cr_record(std::move(creator));
  auto made = test::run(store.new_record(k, std::move(record)));
  return made.has_value();
}

bool cr_readable(RemoteRecordStore& store, std::uint16_t key) {
  const OpaqueRecordKey k = cr_key(key);
  auto read = test::run(store.get_subkey(k, 0, false));
  return read && *read && (*read)->value;
}

// The attack: one address, a fresh node id per record, far more records than the store holds.
TEST(RemoteStoreCreators, OneHostWithFreshNodeIdsCannotPushOutOtherCreatorsRecords) {
  StoreTables tables;
  auto store = cr_open_store(tables, cr_limits(128));
  const std::string attacker = "203.0.113.5";
  // The honest owner's mailbox.
  ASSERT_TRUE(cr_create(store, 1, RecordCreator{cr_node(1), "198.51.100.1"}));
  const OpaqueRecordKey mailbox = cr_key(1);
  SharedSignedValueData v = value(1, 40);
  ASSERT_TRUE(test::run(store.set_subkey(mailbox, 0, v, InboundWatchUpdateMode::NoUpdate, std::nullopt, false)));
  ASSERT_TRUE(cr_readable(store, 1));
  // Ten other honest creators, one record each.
  for (std::uint16_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(cr_create(store, 100 + i, RecordCreator{cr_node(100 + i), fmt::format("198.51.100.{}", 10 + i)}));
  }
  for (std::uint16_t i = 0; i < 400; ++i) EXPECT_TRUE(cr_create(store, 1000 + i, RecordCreator{cr_node(1000 + i), attacker})) << i;
  EXPECT_TRUE(test::run(store.flush()).has_value());
  ASSERT_NE(cr_held(store, 1), nullptr);
  for (std::uint16_t i = 0; i < 10; ++i) EXPECT_NE(cr_held(store, 100 + i), nullptr) << i;
  const std::size_t total = store.with_inner([](auto& index, auto&, auto&) { return index.record_count(); });
  EXPECT_EQ(total, 128u);
  // The attacker's newest records took the place of its own older ones.
  EXPECT_NE(cr_held(store, 1399), nullptr);
  EXPECT_EQ(cr_held(store, 1000), nullptr);

  // The creator is in the rows: after a restart the owner's record still wins.
  tables.reopen();
  auto again = cr_open_store(tables, cr_limits(128));
  ASSERT_NE(cr_held(again, 1), nullptr);
  ASSERT_TRUE(cr_held(again, 1)->detail.creator.has_value());
  EXPECT_EQ(cr_held(again, 1)->detail.creator->prefix, "198.51.100.1");
  for (std::uint16_t i = 0; i < 200; ++i) EXPECT_TRUE(cr_create(again, 2000 + i, RecordCreator{cr_node(2000 + i), attacker}));
  EXPECT_TRUE(cr_readable(again, 1));
  for (std::uint16_t i = 0; i < 10; ++i) EXPECT_NE(cr_held(again, 100 + i), nullptr) << i;
}

// Which record a full store gives up for a new one, table by table: records are listed least
// recently used first, each as (creator block, node).
TEST(RemoteStoreCreators, AFullStoreGivesUpTheHeaviestCreatorsRecordFirst) {
  struct Held {
    std::string block;  // empty: a row from before creators were kept
    std::uint16_t node = 0;
  };
  struct Case {
    std::string name;
    std::vector<Held> records;
    Held incoming;
    std::size_t expected_victim;  // position in `records`
  };
  auto repeat = [](std::vector<Held> v, std::size_t n, Held h) {
    for (std::size_t i = 0; i < n; ++i) v.push_back(h);
    return v;
  };
  const std::vector<Case> cases = {
      {"the heaviest block's oldest",
       {{"a", 1}, {"b", 2}, {"b", 3}, {"c", 4}, {"b", 5}, {"d", 6}, {"e", 7}, {"f", 8}},
       {"x", 9},
       1},
      {"a block past its share makes room from its own records",
       {{"a", 1}, {"a", 2}, {"a", 3}, {"x", 4}, {"x", 5}, {"b", 6}, {"c", 7}, {"d", 8}},
       {"x", 9},
       3},
      {"lighter blocks never give up a record to a heavier one",
       {{"a", 1}, {"x", 2}, {"x", 3}, {"x", 4}, {"b", 5}, {"c", 6}, {"d", 7}, {"e", 8}},
       {"x", 9},
       1},
      {"a node past its share takes the place of its own record",
       repeat({{"a", 1}, {"x", 20}, {"x", 20}}, 13, {"b", 0}),
       {"x", 20},
       1},
      {"rows without a creator are blocks of their own",
       {{"", 0}, {"a", 1}, {"a", 2}, {"", 0}, {"b", 3}, {"c", 4}, {"d", 5}, {"e", 6}},
       {"x", 9},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTables tables;
    auto index = tables.open_index(cr_limits(c.records.size()));
    ASSERT_TRUE(index);
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const Held& h = c.records[i];
      std::optional<RecordCreator> creator;
      // Distinct nodes unless the case names one twice (node 0: a node per record).
      if (!h.block.empty()) creator = RecordCreator{cr_node(h.node ? h.node : 500 + i), h.block};
      auto record = cr_record(creator);
      ASSERT_TRUE(index->create_new_record(RecordTableKey{cr_key(i)}, std::move(record)));
    }
    ASSERT_TRUE(index->create_new_record(RecordTableKey{cr_key(999)},
                                         cr_record(RecordCreator{cr_node(c.incoming.node), c.incoming.block})));
    EXPECT_EQ(index->record_count(), c.records.size());
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(index->peek_record(RecordTableKey{cr_key(i)}) == nullptr, i == c.expected_victim) << i;
    }
  }
}

// Rows written before creators were kept ("{}") load as records without a creator; rows that
// carry an earlier version's read mark load as if they had none.
TEST(RemoteStoreCreators, RowsWithoutCreatorLoadAndCanBeRewritten) {
  auto with = cr_record(RecordCreator{cr_node(3), "2001:db8:1:ff:ffff:ffff:ffff:ffff"});
  const SecretString text = write_record_document(with);
  auto back = read_remote_record_document(text.view());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->detail, with.detail);
  EXPECT_NE(std::string(text.view()).find(R"("detail":{"creator":{"node_id":")"), std::string::npos);
  EXPECT_EQ(std::string(text.view()).find(R"("read")"), std::string::npos);
  {
    std::string marked(text.view());
    // The creator, then the detail, then the record close the text.
    ASSERT_TRUE(marked.ends_with("}}}"));
    marked.insert(marked.size() - 2, R"(,"read":true)");
    auto old = read_remote_record_document(marked);
    ASSERT_TRUE(old.has_value()) << old.error().message << ": " << marked;
    EXPECT_EQ(old->detail, with.detail);
  }
  auto legacy = read_remote_record_document(
      std::string(text.view()).substr(0, std::string(text.view()).find(R"("detail":)")) + R"("detail":{}})");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message;
  EXPECT_EQ(legacy->detail, RemoteRecordDetail{});
  // Such a record is written as before.
  const SecretString plain = write_record_document(*legacy);
  EXPECT_NE(std::string(plain.view()).find(R"("detail":{}})"), std::string::npos);
  auto long_block = std::string(text.view());
  const auto at = long_block.find("2001:db8");
  long_block.replace(at, 0, std::string(80, 'f'));
  EXPECT_FALSE(read_remote_record_document(long_block).has_value());
}

}  // namespace
}  // namespace brisel
