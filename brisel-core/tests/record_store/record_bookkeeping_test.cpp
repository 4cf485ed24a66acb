// A store's Record: creation from its schema, one subkey's bookkeeping with its range and data
// limit, rebuilding and listing; table keys in bytes and order; schema constructors and clipping.
#include <map>

#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"

#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/tests/record_store/record_store_test_support.hpp"

namespace brisel {
namespace {

using namespace rs_test;

// A new record gets one slot per schema subkey at once. kNoValueSeq marks a slot without a value,
// so the lists have full length while stored_subkeys is still empty.
TEST(RecordStoreRecord, NewRecordFromSchema) {
  auto r = new_record(3);
  EXPECT_EQ(r.subkey_count, 3u);
  EXPECT_EQ(r.subkey_seqs, (std::vector<ValueSeqNum>{kNoValueSeq, kNoValueSeq, kNoValueSeq}));
  EXPECT_EQ(r.subkey_sizes, (std::vector<std::uint16_t>{0, 0, 0}));
  EXPECT_TRUE(r.stored_subkeys.empty());
  EXPECT_EQ(r.record_data_size, 0u);
  // Work on a copy, so the shared descriptor keeps its schema. Schema bytes that don't decode make
  // the creation fail, as no subkey count can be had from them.
  auto bad = std::make_shared<SignedValueDescriptor>(*descriptor(1));
  bad->schema_data = Bytes{1, 2};
  EXPECT_FALSE(make_record<RemoteRecordDetail>(1, bad, {}).has_value());
}

// The result is true when the subkey had no value before and false when one was replaced. The
// limit applies to the sum of the stored sizes, with the old size of a replaced subkey taken off
// first.
TEST(RecordStoreRecord, SubkeyWritesKeepRangeAndLimit) {
  auto r = new_record(3);
  auto big = value(4, 64);
  auto small = value(5, 0);
  const std::uint64_t sb = value_stored_size(*big), ss = value_stored_size(*small);
  ASSERT_GT(sb, ss);
  const std::uint64_t limit = sb + ss;
  EXPECT_EQ(*record_set_subkey(r, 0, *big, limit), true);
  // The total stays at sb. If the old size were not subtracted, it would be 2 * sb and the next
  // write would not fit.
  EXPECT_EQ(*record_set_subkey(r, 0, *big, limit), false);  // a second write replaces
  EXPECT_EQ(*record_set_subkey(r, 2, *small, limit), true);  // exactly at the limit
  EXPECT_EQ(r.record_data_size, limit);
  const auto before = r;
  // The total is already at the limit, so even the smallest value is too much. The comparison with
  // the copy checks that a refused write leaves no half-updated field.
  auto over = record_set_subkey(r, 1, *value(6, 0), limit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), BriselAPIError::internal(fmt::format("record exceeds maximum data size: {} > {}", limit + ss, limit)));
  EXPECT_TRUE(records_equal(r, before));
  // Subkey 3 is the first one past a three-subkey record. The generous limit rules out the size
  // check as the cause of the error.
  auto range = record_set_subkey(r, 3, *small, 1000000);
  EXPECT_EQ(range.error(), BriselAPIError::invalid_argument("subkey out of range", "subkey", "3"));
  // The total goes from sb + ss to sb + ss - sb + ss, which is 2 * ss.
  EXPECT_EQ(*record_set_subkey(r, 0, *small, limit), false);  // replacing lowers the total by the difference
  EXPECT_EQ(r.record_data_size, 2 * ss);
  EXPECT_EQ(r.subkey_seqs, (std::vector<ValueSeqNum>{5, kNoValueSeq, 5}));
  EXPECT_EQ(r.subkey_sizes, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(ss), 0, static_cast<std::uint16_t>(ss)}));
}

TEST(RecordStoreRecord, OversizedValueIsRefusedNotNarrowed) {
  auto r = new_record(1);
  // A value message longer than 16 bits can count would be recorded as a small size. The data
  // is capped at 32 KiB, the nonce is not: a whole message made long by its nonce.
  EXPECT_LE(value(1, 32768)->value_data.message_bytes().size(), 0xffffu);
  // Data and nonce together are 72768 bytes, above the 65535 that a 16-bit size can hold. Cut to
  // 16 bits, that sum would read as 7232 and the record's total would be far too low.
  auto evd = EncryptedValueData::create(1, Bytes(32768, 0x5a), public_key(1), Bytes(40000, 0));
  ASSERT_TRUE(evd.has_value());
  ASSERT_GT(evd->message_bytes().size(), 0xffffu);
  {
    SignedValueData v{*evd, signature(1)};
    // The largest possible limit leaves the width of the size field as the only reason to refuse.
    EXPECT_FALSE(record_set_subkey(r, 0, v, ~std::uint64_t{0}).has_value());
    EXPECT_EQ(r.record_data_size, 0u);
  }
}

TEST(RecordStoreRecord, ReplaceInfosAndSeqListing) {
  auto r = new_record(5);
  // Infos are matched to subkeys by position, and the list may be shorter than the record: subkeys
  // 3 and 4 end up without a value. The total is rebuilt as 10 + 0 + 20.
  record_replace_subkey_infos(r, {{7, 10}, {std::nullopt, 0}, {9, 20}});
  EXPECT_EQ(r.record_data_size, 30u);
  EXPECT_EQ(r.subkey_seqs, (std::vector<ValueSeqNum>{7, kNoValueSeq, 9, kNoValueSeq, kNoValueSeq}));
  ValueSubkeyRangeSet s;
  s.insert_range(0, 2);
  // The internal marker kNoValueSeq is turned back into an empty optional, so callers don't see it
  // as a number.
  EXPECT_EQ(*record_subkey_seqs_for(r, s), (std::vector<std::optional<ValueSeqNum>>{7, std::nullopt, 9}));
  // One subkey outside the record fails the whole listing, even though 0 to 2 are valid.
  s.insert(9);
  EXPECT_EQ(record_subkey_seqs_for(r, s).error(), BriselAPIError::invalid_argument("subkey out of range", "subkey", "9"));
  ValueSubkeyRangeSet stored;
  stored.insert(0);
  stored.insert(2);
  // The stored set is derived from the infos as well: 0 and 2 have sequence numbers and 1 does
  // not.
  EXPECT_EQ(r.stored_subkeys, stored);
}

TEST(RecordStoreRecord, TableKeyBytesAndOrder) {
  OpaqueRecordKey k;
  k.kind = CRYPTO_KIND_BRS0;
  Bytes kb(32);
  for (int i = 0; i < 32; ++i) kb[i] = static_cast<std::uint8_t>(i);
  k.value = BareOpaqueRecordKey(kb);
  // The layout is the four kind characters followed by the raw key bytes, 36 bytes here. A subkey
  // key appends the subkey as four bytes, lowest first, so 1 becomes 1, 0, 0, 0.
  Bytes want = {'B', 'R', 'S', '0'};
  want.insert(want.end(), kb.begin(), kb.end());
  EXPECT_EQ(RecordTableKey{k}.bytes(), want);
  want.insert(want.end(), {1, 0, 0, 0});
  EXPECT_EQ((SubkeyTableKey{k, 1}.bytes()), want);
  EXPECT_EQ(*decode_record_table_key(RecordTableKey{k}.bytes()), RecordTableKey{k});
  // Three bytes are too short even for the four-byte kind.
  EXPECT_EQ(decode_record_table_key(Bytes{1, 2, 3}).error(), BriselAPIError::generic("invalid cryptotyped format"));
  EXPECT_TRUE(decode_record_table_key(Bytes{'Z', 'Z', 'Z', '0'}).has_value());  // empty key bytes

  std::map<SubkeyTableKey, int> m;
  // Each mapped number is the place its key should take. The kind is compared first, then the key
  // bytes, then the subkey: ZZZ0 comes last, and the 31-byte key comes first although its subkey 5
  // is above 2.
  m[{record_key(1, CryptoKind("ZZZ0")), 0}] = 4;
  m[{record_key(9), 10}] = 3;
  m[{record_key(9), 2}] = 2;
  m[{record_key(9, CRYPTO_KIND_BRS0, 31), 5}] = 1;  // a prefix sorts first
  std::vector<int> order;
  for (auto& [key, v] : m) order.push_back(v);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// A local record in a transaction keeps its operation signer's secret in its row (the secret is
// set into the written text in place, never through the JSON writer).
TEST(RecordStoreRecord, MembershipRowKeepsTheSignerSecret) {
  auto r = new_record<LocalRecordDetail>(2);
  // The first three bytes encode as "-_8A" in base64url, where standard base64 would give "+/8A".
  // A writer using the wrong alphabet would therefore fail the search below.
  const Bytes secret{0xfb, 0xff, 0x00, 0x3e, 0x3f, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0,
                     0xc0, 0xd0, 0xe0, 0xf0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  r.detail.transaction_membership = TransactionMembership{
      {record_key(1), record_key(2)},
      make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0)), BareSecretKey(secret))};
  const SecretString written = write_record_document(r);
  // The view points into written, which has to outlive it.
  const std::string_view row = written.view();
  EXPECT_NE(row.find("\"BRS0:" + encode_base64url(Bytes(32, 0)) + ":" + encode_base64url(secret) + "\"}}}"),
            std::string::npos)
      << row;
  auto back = read_local_record_document(row);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Reading the row back must restore the whole record, secret included, so the text set in place
  // has to be valid for the reader too.
  EXPECT_TRUE(records_equal(*back, r));
  r.detail.transaction_membership.reset();
  // A missing membership is written as an explicit null; the field is not left out.
  EXPECT_NE(write_record_document(r).view().find("\"transaction_membership\":null"), std::string::npos);
}

TEST(RecordStoreSchema, ConstructorsAndArgumentErrors) {
  // The accepted range is 1 to 1024, both included. The errors name the argument and carry the
  // refused value as text.
  EXPECT_EQ(new_dht_schema_dflt(0).error(),
            BriselAPIError::invalid_argument("must have at least one subkey", "o_cnt", "0"));
  EXPECT_TRUE(new_dht_schema_dflt(1).has_value());
  EXPECT_TRUE(new_dht_schema_dflt(1024).has_value());
  EXPECT_EQ(new_dht_schema_dflt(1025).error(), BriselAPIError::invalid_argument("too many subkeys", "o_cnt", "1025"));
  std::vector<DHTSchemaSMPLMember> members{{BareMemberId(Bytes(32, 1)), 32}, {BareMemberId(Bytes(32, 2)), 32}};
  auto smpl = new_dht_schema_smpl(1, members);
  ASSERT_TRUE(smpl.has_value());
  // The count is 1 plus 32 for each of the two members, 65 in all.
  EXPECT_EQ(dht_schema_subkey_count(*smpl), 65u);
  EXPECT_EQ(api_error_missing_argument("c", "a"), BriselAPIError::missing_argument("c", "a"));
  // The largest unsigned 64-bit value must be printed in full; going through a signed type would
  // give -1.
  EXPECT_EQ(api_error_invalid_argument_u64("c", "a", 18446744073709551615ull).value(), "18446744073709551615");
}

ValueSubkeyRangeSet record_bookkeeping_set_of(std::initializer_list<std::pair<ValueSubkey, ValueSubkey>> ranges) {
  ValueSubkeyRangeSet s;
  for (auto [a, b] : ranges) s.insert_range(a, b);
  return s;
}

TEST(RecordStoreSchema, TruncateSubkeys) {
  const DHTSchema s25{DHTSchemaDFLT{25}};
  const auto req = record_bookkeeping_set_of({{0, 9}, {20, 29}});
  struct Case { std::optional<std::uint64_t> max; ValueSubkeyRangeSet want; };
  // Clipping to the schema comes first, so {20, 29} becomes {20, 24}. The maximum then counts
  // subkeys from the lowest up: with 12, the first range uses ten and leaves two, 20 and 21. With
  // 10 nothing is left for the second range, and it disappears.
  const Case cases[] = {
      {std::nullopt, record_bookkeeping_set_of({{0, 9}, {20, 24}})},
      {12, record_bookkeeping_set_of({{0, 9}, {20, 21}})},
      {10, record_bookkeeping_set_of({{0, 9}})},
      {0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_subkeys(s25, req, c.max), c.want);
  // A request wholly past the schema gives an empty set, not an error.
  EXPECT_EQ(truncate_subkeys(s25, record_bookkeeping_set_of({{30, 40}}), std::nullopt), ValueSubkeyRangeSet{});
  // The request spans 2^32 subkeys, a count that does not fit in 32 bits. The schema cuts it to
  // 1024 subkeys, which is exactly the maximum, so nothing more is removed.
  EXPECT_EQ(truncate_subkeys(DHTSchema{DHTSchemaDFLT{1024}}, record_bookkeeping_set_of({{0, 0xffffffffu}}), 1024), record_bookkeeping_set_of({{0, 1023}}));
}

}  // namespace
}  // namespace brisel
