#include "src/secure_store/extension_records.hpp"

#include <gtest/gtest.h>

#include "src/conversations/record_nonces.hpp"
#include "src/records/auxiliary.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::secure_store {
namespace {

using testing::StoreFixture;
using testing::table_contents;

ExtensionWrite write_of(std::string id, std::size_t size, std::uint8_t fill = 7) {
  SecretBytes data(size);
  for (std::size_t i = 0; i < size; ++i) data.data()[i] = fill;
  return ExtensionWrite{std::move(id), std::move(data)};
}

StoreResult<void> commit_one(SecureStore& store, std::string scope, std::vector<ExtensionWrite> writes,
                             std::vector<std::string> removals = {}) {
  ExtensionUpdate u{std::move(scope), std::move(writes), std::move(removals)};
  return commit_extension_updates(store, std::span<const ExtensionUpdate>(&u, 1));
}

TEST(SecureStoreExtension, WriteReadListRemove) {
  StoreFixture f;
  // Before the first write: nothing, and no table is created.
  auto nothing = read_extension_record(f.store, "m7-groups-v1", "index");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  EXPECT_TRUE(list_extension_records(f.store, "m7-groups-v1")->empty());
  EXPECT_FALSE(*extension_table_exists(f.store.db));

  std::vector<ExtensionWrite> writes;
  writes.push_back(write_of("index", 1048576));
  writes.push_back(write_of("g1", 3, 1));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(writes)));
  auto big = read_extension_record(f.store, "m7-groups-v1", "index");
  ASSERT_TRUE(big && big->has_value());
  EXPECT_EQ((*big)->size(), 1048576u);
  // The same identifier in another scope is another record.
  EXPECT_FALSE(read_extension_record(f.store, "m7-attachments-v1", "index")->has_value());
  auto listed = list_extension_records(f.store, "m7-groups-v1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);

  std::vector<ExtensionWrite> replace;
  replace.push_back(write_of("g2", 1));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(replace), {"index", "absent"}));
  EXPECT_FALSE(read_extension_record(f.store, "m7-groups-v1", "index")->has_value());
  EXPECT_EQ(list_extension_records(f.store, "m7-groups-v1")->size(), 2u);

  // The read's statement is kept on the connection: the table dropped under it still reads as
  // nothing, and the table made again reads its new rows.
  ASSERT_TRUE(read_extension_record(f.store, "m7-groups-v1", "g2")->has_value());
  ASSERT_TRUE(f.store.db.exec("DROP TABLE m7_auxiliary"));
  auto dropped = read_extension_record(f.store, "m7-groups-v1", "g2");
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_FALSE(dropped->has_value());
  std::vector<ExtensionWrite> again;
  again.push_back(write_of("g2", 5, 9));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(again)));
  auto made_again = read_extension_record(f.store, "m7-groups-v1", "g2");
  ASSERT_TRUE(made_again && made_again->has_value());
  EXPECT_EQ((*made_again)->size(), 5u);
}

// A read's lookup tags are kept with the connection, under the key they were derived with: the
// connection's key replaced, the same record is looked up by the new key's tags (and not found),
// and with the old key back it is found again.
TEST(SecureStoreExtension, KeptLookupTagsFollowTheStoreKey) {
  StoreFixture f;
  std::vector<ExtensionWrite> writes;
  writes.push_back(write_of("index", 8));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(writes)));
  ASSERT_TRUE(read_extension_record(f.store, "m7-groups-v1", "index")->has_value());
  ASSERT_TRUE(read_extension_record(f.store, "m7-groups-v1", "index")->has_value());
  SecretBytes original(f.store.key.view());
  SecretBytes other(f.store.key.size());
  for (std::size_t i = 0; i < other.size(); ++i) other.data()[i] = static_cast<std::uint8_t>(0x5a ^ i);
  f.store.key = std::move(other);
  auto under_other = read_extension_record(f.store, "m7-groups-v1", "index");
  ASSERT_TRUE(under_other) << under_other.error();
  EXPECT_FALSE(under_other->has_value());
  f.store.key = std::move(original);
  auto again = read_extension_record(f.store, "m7-groups-v1", "index");
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->size(), 8u);
}

// Nonces read together give what one read each gives, in the order asked: absent rows, a tag
// asked for twice, more than one statement's worth, a row rewritten since, a dropped table.
TEST(SecureStoreExtension, NoncesReadTogetherMatchOneReadEach) {
  StoreFixture f;
  std::vector<std::string> ids{"b", "absent", "a", "b"};
  for (int i = 0; i < 20; ++i) ids.push_back("n" + std::to_string(i % 12));
  const auto one_each = [&] {
    RecordNonceReader reader(f.store, "m7-groups-v1");
    brisel::Bytes out;
    for (const auto& id : ids) EXPECT_TRUE(reader.append(out, id));
    return out;
  };
  const auto together = [&] {
    RecordNonceReader reader(f.store, "m7-groups-v1");
    brisel::Bytes out;
    auto r = reader.append_each(out, ids);
    EXPECT_TRUE(r) << r.error();
    return out;
  };
  // No table yet: a zero length for each.
  EXPECT_EQ(together(), brisel::Bytes(2 * ids.size(), 0));

  std::vector<ExtensionWrite> writes;
  writes.push_back(write_of("a", 4));
  writes.push_back(write_of("b", 6));
  for (int i = 0; i < 10; ++i) writes.push_back(write_of("n" + std::to_string(i), 3));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(writes)));
  // The same identifiers in another scope are other rows.
  std::vector<ExtensionWrite> other;
  other.push_back(write_of("absent", 2));
  ASSERT_TRUE(commit_one(f.store, "m7-other-v1", std::move(other)));
  const auto first = together();
  EXPECT_EQ(first, one_each());
  EXPECT_GT(first.size(), 2 * ids.size() + 12 * 10);

  std::vector<ExtensionWrite> rewrite;
  rewrite.push_back(write_of("n11", 6));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(rewrite)));
  const auto second = together();
  EXPECT_EQ(second, one_each());
  EXPECT_NE(second, first);

  ASSERT_TRUE(f.store.db.exec("DROP TABLE m7_auxiliary"));
  EXPECT_EQ(together(), brisel::Bytes(2 * ids.size(), 0));
}

TEST(SecureStoreExtension, BatchRefusalsLeaveTheTableAsItWas) {
  StoreFixture f;
  std::vector<ExtensionWrite> first;
  first.push_back(write_of("kept", 10));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(first)));
  const auto before = table_contents(f.store.db);
  struct Case {
    const char* name;
    std::vector<std::string> write_ids;
    std::size_t size;
    std::vector<std::string> removals;
    std::string error;
  };
  std::vector<std::string> many(8193, "");
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "r" + std::to_string(i);
  const Case cases[] = {
      {"8193 changes", {}, 1, many, "The extension batch exceeds its record limit."},
      {"oversized", {"big"}, 1048577, {}, "The extension batch contains an oversized or duplicate record."},
      {"written twice", {"a", "a"}, 1, {}, "The extension batch contains an oversized or duplicate record."},
      {"written and removed", {"a"}, 1, {"a"}, "The extension batch reuses a record identifier."},
      {"removed twice", {}, 1, {"a", "a"}, "The extension batch reuses a record identifier."},
      {"empty identifier", {""}, 1, {}, "The extension record identifier is empty or invalid."},
  };
  for (const auto& c : cases) {
    std::vector<ExtensionWrite> writes;
    for (const auto& id : c.write_ids) writes.push_back(write_of(id, c.size));
    auto r = commit_one(f.store, "m7-groups-v1", std::move(writes), c.removals);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(table_contents(f.store.db), before) << c.name;
  }
  EXPECT_EQ(commit_one(f.store, "", {}, {"a"}).error(), "The extension scope identifier is empty or invalid.");
  EXPECT_EQ(commit_extension_updates(f.store, {}).error(), "The protected extension update count is unsupported.");
  std::vector<ExtensionUpdate> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(ExtensionUpdate{"s", {}, {"x"}});
  EXPECT_EQ(commit_extension_updates(f.store, seventeen).error(),
            "The protected extension update count is unsupported.");

  // A batch of 8,192 changes is accepted; the whole table then holds 8,193 rows: refused, rolled back.
  std::vector<ExtensionWrite> full;
  for (int i = 0; i < 8192; ++i) full.push_back(write_of("w" + std::to_string(i), 1));
  auto quota = commit_one(f.store, "m7-groups-v1", std::move(full));
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error(), "Protected extension storage is full; existing data was preserved.");
  EXPECT_EQ(table_contents(f.store.db), before);
  std::vector<ExtensionWrite> fits;
  for (int i = 0; i < 8191; ++i) fits.push_back(write_of("w" + std::to_string(i), 1));
  EXPECT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(fits)));
}

TEST(SecureStoreExtension, RowsThatDoNotBelongAreRefusedAndKept) {
  StoreFixture f;
  std::vector<ExtensionWrite> writes;
  writes.push_back(write_of("a", 4));
  writes.push_back(write_of("b", 4));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(writes)));
  auto ta = extension_record_tags(f.store.key, "m7-groups-v1", "a");
  auto tb = extension_record_tags(f.store.key, "m7-groups-v1", "b");
  // Row b's payload copied over row a: sealed under b's tags, it fails to open at a.
  ASSERT_TRUE(execute_store_statement(
      f.store.db,
      "UPDATE m7_auxiliary SET (nonce, ciphertext) = (SELECT nonce, ciphertext FROM m7_auxiliary WHERE record_tag = "
      "?2) WHERE record_tag = ?1",
      {ByteView(ta->record_tag), ByteView(tb->record_tag)}));
  EXPECT_EQ(read_extension_record(f.store, "m7-groups-v1", "a").error(), "A secure-state record failed authentication.");
  EXPECT_EQ(list_extension_records(f.store, "m7-groups-v1").error(), "A secure-state record failed authentication.");

  // Payloads sealed correctly under a's tags but naming other things.
  auto seal_at_a = [&](std::string_view json) {
    auto sealed = seal_secure_state_record(f.store.key, {kind::kAuxiliary, ta->scope_tag, ByteView(ta->record_tag)},
                                           text_bytes(json));
    ASSERT_TRUE(execute_store_statement(f.store.db,
                                        "UPDATE m7_auxiliary SET nonce = ?1, ciphertext = ?2 WHERE record_tag = ?3",
                                        {ByteView(sealed->nonce), ByteView(sealed->ciphertext), ByteView(ta->record_tag)}));
  };
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"version":1,"scope":"m7-other","id":"a","data_base64":"AAAA"})",
       "A protected extension record belongs to another context."},
      {R"({"version":2,"scope":"m7-groups-v1","id":"a","data_base64":"AAAA"})",
       "A protected extension record belongs to another context."},
      {R"({"version":1,"scope":"m7-groups-v1","id":"a","data_base64":"AAA="})",
       "A protected extension record has invalid data."},
      {R"({"version":1,"scope":"m7-groups-v1","id":"a","data_base64":"AA+/"})",
       "A protected extension record has invalid data."},
      {R"({"version":1,"scope":"m7-groups-v1"})", "A protected extension record is malformed; it was preserved."},
  };
  for (const auto& c : cases) {
    seal_at_a(c.json);
    EXPECT_EQ(read_extension_record(f.store, "m7-groups-v1", "a").error(), c.error) << c.json;
  }
  // Listing with no expected identifier: a payload naming b at a's tags has an invalid binding.
  seal_at_a(R"({"version":1,"scope":"m7-groups-v1","id":"b","data_base64":"AAAA"})");
  EXPECT_EQ(list_extension_records(f.store, "m7-groups-v1").error(),
            "A protected extension record has an invalid binding.");
  EXPECT_EQ(f.count("m7_auxiliary"), 2);
}

// The quota figures a connection keeps must always equal what a scan of the table counts: after
// commits, refused and failed commits, direct row changes, changes by another connection and a
// table created again.
TEST(SecureStoreExtension, KeptQuotaFiguresMatchTheTable) {
  StoreFixture f;
  auto expect_exact = [&](const char* step) {
    auto kept = tracked_extension_storage_usage(f.store.db);
    auto real = extension_storage_usage(f.store.db);
    ASSERT_TRUE(kept && real) << step;
    EXPECT_EQ(*kept, *real) << step;
  };
  std::vector<ExtensionWrite> first;
  first.push_back(write_of("a", 10));
  first.push_back(write_of("b", 2000));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(first)));
  expect_exact("after a commit");
  const auto committed = *extension_storage_usage(f.store.db);
  EXPECT_EQ(committed.first, 2);

  // Refused on the quota after every row was written: rolled back, figures included.
  std::vector<ExtensionWrite> full;
  for (int i = 0; i < 8191; ++i) full.push_back(write_of("w" + std::to_string(i), 1));
  ASSERT_EQ(commit_one(f.store, "m7-groups-v1", std::move(full)).error(),
            "Protected extension storage is full; existing data was preserved.");
  expect_exact("after a refused commit");
  EXPECT_EQ(*tracked_extension_storage_usage(f.store.db), committed);

  // A write failing after a removal, a replacement and an insert of the same batch.
  ASSERT_TRUE(f.store.db.exec("CREATE TEMP TRIGGER zzz0_fail BEFORE INSERT ON m7_auxiliary WHEN (SELECT COUNT(*) "
                              "FROM m7_auxiliary) >= 2 BEGIN SELECT RAISE(ABORT, 'ZZZ0'); END"));
  std::vector<ExtensionWrite> failing;
  failing.push_back(write_of("b", 5000));
  failing.push_back(write_of("c", 30));
  failing.push_back(write_of("d", 40));
  EXPECT_FALSE(commit_one(f.store, "m7-groups-v1", std::move(failing), {"a"}));
  expect_exact("after a failed commit");
  EXPECT_EQ(*tracked_extension_storage_usage(f.store.db), committed);
  ASSERT_TRUE(f.store.db.exec("DROP TRIGGER zzz0_fail"));

  // A row changed directly on this connection.
  ASSERT_TRUE(f.store.db.exec(
      "UPDATE m7_auxiliary SET ciphertext = zeroblob(777) WHERE rowid = (SELECT MIN(rowid) FROM m7_auxiliary)"));
  expect_exact("after a direct change");

  // The table dropped and created again on this connection: its triggers went with it.
  ASSERT_TRUE(f.store.db.exec("DROP TABLE m7_auxiliary"));
  std::vector<ExtensionWrite> again;
  again.push_back(write_of("e", 3));
  ASSERT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(again)));
  expect_exact("after the table was created again");
  EXPECT_EQ(tracked_extension_storage_usage(f.store.db)->first, 1);

  // Another connection fills the table to its last free row: this connection's next commit of two
  // rows is refused, one row fits.
  {
    auto other = open_secure_state_database_with_key(f.dir / "secure-state.db", testing::key_of(3));
    ASSERT_TRUE(other) << other.error();
    std::vector<ExtensionWrite> fill;
    for (int i = 0; i < 8190; ++i) fill.push_back(write_of("o" + std::to_string(i), 1));
    ASSERT_TRUE(commit_one(*other, "m7-groups-v1", std::move(fill)));
  }
  expect_exact("after another connection's commit");
  std::vector<ExtensionWrite> two;
  two.push_back(write_of("f", 1));
  two.push_back(write_of("g", 1));
  EXPECT_EQ(commit_one(f.store, "m7-groups-v1", std::move(two)).error(),
            "Protected extension storage is full; existing data was preserved.");
  std::vector<ExtensionWrite> one;
  one.push_back(write_of("f", 1));
  EXPECT_TRUE(commit_one(f.store, "m7-groups-v1", std::move(one)));
  expect_exact("at the row limit");
  EXPECT_EQ(tracked_extension_storage_usage(f.store.db)->first, kMaxExtensionRows);
}

TEST(SecureStoreExtension, CancellingAPacketThatIsNotQueuedChangesNothing) {
  StoreFixture f;
  const auto before = table_contents(f.store.db);
  EXPECT_TRUE(cancel_extension_delivery(f.store, "peer", "conv", "msg"));
  EXPECT_EQ(table_contents(f.store.db), before);
  EXPECT_EQ(cancel_extension_delivery(f.store, "", "conv", "msg").error(),
            "The peer device identifier is empty or invalid.");
}

}  // namespace
}  // namespace zantle::secure_store
