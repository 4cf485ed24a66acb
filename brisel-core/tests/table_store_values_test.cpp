// Table values: the stored form of keys and values with and without the device key, the read
// limit, key listing, JSON values and every error text.
#include <sodium.h>

#include <blake3/blake3.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"

namespace brisel {
namespace {

using test::b;
using test::bv;
using test::run;

// The fill byte selects the key: 7 is the usual one below, while 8 and 9 stand for another
// device's key.
SharedSecret device_key_of(std::uint8_t fill) {
  SharedSecret s;
  s.kind = CRYPTO_KIND_BRS0;
  s.value = BareSharedSecret(Bytes(32, fill));
  return s;
}

// Each TEST_P runs twice, with the parameter deciding whether the table gets a device key. Tables
// made by one test share kv, so rows written through one can be read through another that has a
// different key.
class TableValuesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto opened = KeyValueDatabase::open((dir.path() / "t").string(), 2);
    ASSERT_TRUE(opened.has_value());
    kv = *opened;
  }
  bool encrypted() const { return GetParam(); }
  // The config callback captures this and reads max_mb when called, so the table must not outlive
  // the fixture.
  TableDB table(std::optional<SharedSecret> key, std::uint32_t cols = 2) {
    auto ctx = std::make_shared<TableStoreContext>();
    ctx->log_key = "node-1";
    ctx->config = [this]() {
      TableStoreConfig c;
      c.max_value_size_mb = max_mb;
      return c;
    };
    // The copy has to be taken before key is moved from below; the table receives the same key in
    // both places.
    std::optional<SharedSecret> k2 = key;
    return TableDB("tbl", test::table_cryptosystem(), ctx, kv, std::move(key), std::move(k2), cols);
  }
  TableDB table() { return table(encrypted() ? std::optional(device_key_of(7)) : std::nullopt); }
  // Puts raw stored bytes under a key as the table would address it.
  void put_raw(const TableDB& t, std::uint32_t col, ByteView key, ByteView stored) {
    // Writing straight to the engine skips the table's size check and the encoding of the value,
    // while the key is still encoded so that a load finds the row.
    DBTransaction tx;
    tx.put(col, t.stored_key(key), stored);
    ASSERT_TRUE(kv->write(std::move(tx)).has_value());
  }
  // Declared before kv and so destroyed after it: the fixture gives up its database handle before
  // the folder object ends.
  test::ScratchDir dir;
  std::shared_ptr<KeyValueDatabase> kv;
  // A test may change this after making its table, and the new limit applies to later calls.
  std::uint32_t max_mb = 64;
};

TEST_P(TableValuesTest, StoreLoadDeleteRoundTrip) {
  auto t = table();
  // The pairs cover an empty key, a key with a zero byte, a long repetitive value and an empty
  // value. The last must load as an engaged, empty optional, since nullopt means that the row is
  // absent.
  for (const auto& [key, value] : std::vector<std::pair<Bytes, Bytes>>{
           {b("k"), b("v")}, {{}, {}}, {Bytes{0, 0x24, 0xFF}, Bytes(5000, 0xAB)}, {b("x"), {}}}) {
    ASSERT_TRUE(run(t.store(1, key, value)).has_value());
    auto loaded = run(t.load(1, key));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, std::optional<Bytes>(value));
  }
  EXPECT_EQ(*run(t.load(0, bv("k"))), std::nullopt);  // other column
  EXPECT_EQ(*run(t.load(1, bv("never"))), std::nullopt);
  // Delete returns the value it removed, so nullopt here is a success that found nothing.
  EXPECT_EQ(*run(t.delete_(1, bv("never"))), std::nullopt);
  EXPECT_EQ(*run(t.delete_(1, bv("k"))), std::optional<Bytes>(b("v")));
  EXPECT_EQ(*run(t.load(1, bv("k"))), std::nullopt);
}

// Stored keys must be the same on each call, or a lookup would miss its row. Stored values have no
// such need and differ each time under a device key.
TEST_P(TableValuesTest, StoredForms) {
  auto t = table();
  ASSERT_TRUE(t.store_now(0, bv("key"), bv("same value")).has_value());
  ASSERT_TRUE(t.store_now(0, bv("key"), bv("same value")).has_value());
  auto rows = kv->entries(0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);  // same key, same stored key: replaced
  const Bytes compressed_key = compress_prepend_size(bv("key"));
  // Encryption adds only the 24-byte nonce in front; the stream cipher keeps the length of its
  // input.
  const std::size_t overhead = encrypted() ? 24 : 0;
  EXPECT_EQ((*rows)[0].first.size(), compressed_key.size() + overhead);
  EXPECT_EQ(t.stored_key(bv("key")), t.stored_key(bv("key")));
  if (encrypted()) {
    EXPECT_NE(t.stored_value(bv("same value")), t.stored_value(bv("same value")));  // fresh nonce
    // Under another device key the same plain key has a different address, so that table wouldn't
    // find this row.
    EXPECT_NE(table(device_key_of(8)).stored_key(bv("key")), t.stored_key(bv("key")));
  } else {
    EXPECT_EQ((*rows)[0].first, compressed_key);
  }
  // Empty inputs compress to a form that starts with four zero bytes.
  const Bytes empty = compress_prepend_size({});
  ASSERT_GE(empty.size(), 4u);
  // These bytes are the prepended uncompressed size, which is zero for empty input.
  EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 4), Bytes(4, 0));
}

// The encrypted stored key, rebuilt from the primitives alone: nonce = the first 24 bytes of
// BLAKE3(compressed key || secret), then the XChaCha20 keystream over the compressed key.
TEST(EncryptedValuesStoredForm, KeyIsByteExact) {
  // sodium_init returns 1 when the library was already initialised and -1 on failure, so any value
  // from 0 up is fine.
  ASSERT_GE(sodium_init(), 0);
  test::ScratchDir dir;
  auto kv = KeyValueDatabase::open((dir.path() / "t").string(), 1);
  ASSERT_TRUE(kv.has_value());
  auto ctx = std::make_shared<TableStoreContext>();
  ctx->config = [] { return TableStoreConfig{}; };
  const SharedSecret key = device_key_of(7);
  TableDB t("tbl", test::table_cryptosystem(), ctx, *kv, key, key, 1);
  for (const std::string& plain : std::vector<std::string>{"", "key", std::string(300, 'a')}) {
    const Bytes compressed = compress_prepend_size(bv(plain));
    Bytes hash_input = compressed;
    // The order matters: hashing the secret before the compressed key would give another nonce,
    // and existing rows could no longer be found.
    hash_input.insert(hash_input.end(), key.value.bytes.begin(), key.value.bytes.end());
    const auto digest = blake3::hash(hash_input);
    Bytes expected(digest.begin(), digest.begin() + 24);
    // Growing the buffer keeps the nonce in front and must come before the pointers are taken, as
    // a reallocation would leave them dangling.
    expected.resize(24 + compressed.size());
    // The nonce is read from the first 24 bytes and the output starts right behind them, so the
    // two don't overlap.
    crypto_stream_xchacha20_xor(expected.data() + 24, compressed.data(), compressed.size(), expected.data(),
                                key.value.bytes.data());
    EXPECT_EQ(t.stored_key(bv(plain)), expected) << plain.size();
    // A value gets a random nonce but the same keystream for that nonce.
    const Bytes stored = t.stored_value(bv(plain));
    ASSERT_EQ(stored.size(), 24 + compressed.size());
    Bytes opened(compressed.size());
    // XOR with the same keystream undoes itself, so the call that encrypts also decrypts, given
    // the nonce stored in front.
    crypto_stream_xchacha20_xor(opened.data(), stored.data() + 24, opened.size(), stored.data(), key.value.bytes.data());
    EXPECT_EQ(opened, compressed);
  }
}

TEST_P(TableValuesTest, ColumnCheckComesFirst) {
  auto t = table();
  for (auto err : {run(t.load(2, bv("k"))).error(), run(t.delete_(2, bv("k"))).error(),
                   run(t.get_keys(2)).error()}) {
    EXPECT_EQ(err.kind(), BriselAPIError::Kind::Generic);
    EXPECT_EQ(err.message(), "Column exceeds opened column count 2 >= 2");
  }
  EXPECT_EQ(run(t.store(5, bv("k"), bv("v"))).error().message(), "Column exceeds opened column count 5 >= 2");
  // The refused calls left no row behind in the last valid column, and the store that follows
  // shows the table still works.
  EXPECT_EQ(kv->keys(1)->size(), 0u);
  EXPECT_TRUE(run(t.store(1, bv("k"), bv("v"))).has_value());
}

TEST_P(TableValuesTest, ReadLimitAndRefusalAtWrite) {
  max_mb = 1;
  auto t = table();
  // One megabyte means 1024 * 1024 = 1,048,576 bytes here, and a value of exactly that size is
  // still accepted.
  const Bytes at_limit(1'048'576, 'a');
  ASSERT_TRUE(t.store_now(0, bv("big"), at_limit).has_value());
  EXPECT_EQ(*t.load_now(0, bv("big")), std::optional<Bytes>(at_limit));
  // One byte more could never be read back, so it is refused when written.
  const Bytes over(1'048'577, 'a');
  auto refused = t.store_now(0, bv("over"), over);
  ASSERT_FALSE(refused.has_value());
  // The number is the plain length, not the compressed one: a run of one letter is refused
  // although it would compress to far less.
  EXPECT_EQ(refused.error().message(), "failed to store: value exceeds maximum size: 1048577 > 1048576");
  // A transaction refuses the value when it is staged, not at commit.
  EXPECT_FALSE(t.transact().store_now(0, bv("over"), over).has_value());
  EXPECT_EQ(*t.load_now(0, bv("over")), std::nullopt);
  // A value that got there anyway (an older writer) fails on reading, before allocating.
  put_raw(t, 0, bv("planted"), t.stored_value(over));
  auto read = t.load_now(0, bv("planted"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), BriselAPIError::Kind::Generic);
  EXPECT_EQ(read.error().message(), "Generic: decompression exceeded maximum size: 1048577 > 1048576");
}

// A limit of 0 MB allows 0 bytes, so only empty data passes. Both rows are written under the
// default limit, before it is lowered.
TEST_P(TableValuesTest, ZeroLimitStillReadsEmptyValues) {
  auto t = table();
  ASSERT_TRUE(t.store_now(0, {}, {}).has_value());
  ASSERT_TRUE(t.store_now(0, bv("k"), bv("v")).has_value());
  max_mb = 0;
  EXPECT_EQ(*t.load_now(0, {}), std::optional<Bytes>(Bytes{}));
  EXPECT_FALSE(t.load_now(0, bv("k")).has_value());
  // Keys are decoded under the same limit as values, and one key that can't be decoded fails the
  // whole listing.
  EXPECT_FALSE(t.get_keys_now(0).has_value());  // "k" cannot be listed
}

TEST_P(TableValuesTest, GetKeysListsDecodedKeys) {
  auto t = table();
  EXPECT_TRUE(t.get_keys_now(1)->empty());
  for (std::string_view k : {"a", "b", ""}) ASSERT_TRUE(t.store_now(1, bv(k), bv("v")).has_value());
  auto keys = t.get_keys_now(1);
  ASSERT_TRUE(keys.has_value());
  // Sorting is needed because rows are held under their encoded keys, whose order need not follow
  // the plain ones.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<Bytes>{{}, b("a"), b("b")}));
}

TEST_P(TableValuesTest, JsonValues) {
  auto t = table();
  ASSERT_TRUE(run(t.store_json(0, bv("j"), std::map<std::string, std::string>{{"a", "b"}})).has_value());
  auto raw = t.load_now(0, bv("j"));
  // The first star unwraps the result and the second the optional. JSON is stored as compact text,
  // so it can be read as plain bytes too.
  EXPECT_EQ(**raw, b(R"({"a":"b"})"));
  auto back = run(t.load_json<std::map<std::string, std::string>>(0, bv("j")));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((**back).at("a"), "b");
  // Whitespace after the document is accepted; any other trailing text, like the "x" below, makes
  // the load fail.
  ASSERT_TRUE(t.store_now(0, bv("ws"), bv("{\"a\":\"c\"} \r\n\t")).has_value());
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(t.load_json_now<Map>(0, bv("ws"))->value().at("a"), "c");
  ASSERT_TRUE(t.store_now(0, bv("junk"), bv("{\"a\":\"c\"} x")).has_value());
  auto bad = t.load_json_now<Map>(0, bv("junk"));
  ASSERT_FALSE(bad.has_value());
  // A parse failure is Internal, unlike the Generic errors for columns and sizes. A missing key
  // isn't parsed at all and gives nullopt.
  EXPECT_EQ(bad.error().kind(), BriselAPIError::Kind::Internal);
  EXPECT_EQ(*t.load_json_now<Map>(0, bv("none")), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDeviceKey, TableValuesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Encrypted" : "Plain"; });

// TEST_F supplies no parameter, so tests here must pass a key to table(key); the overload without
// arguments calls GetParam, which aborts without one.
class EncryptedValuesTest : public TableValuesTest {};

TEST_F(EncryptedValuesTest, ShortStoredValuesFailWithTheirTexts) {
  test::LogCapture logs;
  auto t = table(device_key_of(7));
  // 24 bytes are a nonce with nothing behind it: decryption yields empty data, and the failure
  // comes from the missing size prefix. With 23 bytes even the nonce is incomplete, so decryption
  // itself fails.
  put_raw(t, 0, bv("k24"), Bytes(24, 1));
  put_raw(t, 0, bv("k23"), Bytes(23, 1));
  auto r24 = t.load_now(0, bv("k24"));
  ASSERT_FALSE(r24.has_value());
  EXPECT_EQ(r24.error().message().rfind("Generic: failed to get uncompressed size: ", 0), 0u) << r24.error().message();
  auto r23 = t.load_now(0, bv("k23"));
  ASSERT_FALSE(r23.has_value());
  EXPECT_EQ(r23.error(), BriselAPIError::generic("data too short for nonce"));
  EXPECT_EQ(logs.count("maybe_decrypt: data too short for nonce: 23 < 24", LogLevel::Error), 1u);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.target, "tstore");
}

TEST_F(EncryptedValuesTest, DeleteThatRemovedTheRowSucceedsEvenIfTheOldValueIsUnreadable) {
  test::LogCapture logs;
  auto t = table(device_key_of(7));
  put_raw(t, 0, bv("k"), Bytes(23, 1));
  auto r = t.delete_now(0, bv("k"));
  ASSERT_TRUE(r.has_value());
  // The row is gone but its old value can't be returned, so the result looks like that of an
  // absent key; only the warning tells them apart.
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(kv->keys(0)->size(), 0u);
  EXPECT_EQ(logs.count("removed a value that could not be decoded", LogLevel::Warn), 1u);
}

// The cipher carries no authentication tag, so a wrong key gives garbage instead of a decryption
// error, and the failure shows up only at decompression.
TEST_F(EncryptedValuesTest, KeysUnderAnotherDeviceKeyFailToList) {
  auto writer = table(device_key_of(7));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer.store_now(0, b(fmt::format("key-{}", i)), bv("v")).has_value());
  test::LogCapture logs;
  auto reader = table(device_key_of(9));
  auto r = reader.get_keys_now(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BriselAPIError::Kind::Generic);
  EXPECT_EQ(r.error().message().rfind("idx=0 decompress failed (raw_len=", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("first_bytes=["), std::string::npos);
  EXPECT_NE(r.error().message().find("): Generic: "), std::string::npos);
  // Listing stops at the first bad row, so five unreadable keys give one warning and no partial
  // list.
  EXPECT_EQ(logs.count("TableDB::get_keys(tbl) col=0 idx=0 decompress failed", LogLevel::Warn), 1u);
  // Reading with no key at all fails the same way, and a short key fails decryption.
  put_raw(writer, 1, bv("x"), bv("v"));
  DBTransaction tx;
  // A stored key of 3 bytes is shorter than the 24-byte nonce. The check below leaves the row
  // index open, since it depends on where the engine sorts this key beside the valid one.
  tx.put(1, Bytes(3, 0), bv("v"));
  ASSERT_TRUE(kv->write(std::move(tx)).has_value());
  auto short_key = writer.get_keys_now(1);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_NE(short_key.error().message().find("maybe_decrypt failed (raw_len=3): data too short for nonce"),
            std::string::npos);
}

}  // namespace
}  // namespace brisel
