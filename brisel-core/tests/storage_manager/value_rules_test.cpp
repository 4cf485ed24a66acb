// The rules the value operations share, case by case: the next sequence number of a write, the
// advanced numbers of a write-ahead inspection, the offline subkeys of a record, the node list a
// fanout leaves, when a set without consensus is queued again, the fanout results' printable
// forms, the decryption of a stored value, and the value a write builds over the stored one.
#include <gtest/gtest.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/storage_manager/value_operations.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/tests/crypto_test_support.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

using SeqOpt = std::optional<ValueSeqNum>;

ValueSubkeyRangeSet vr_set(std::initializer_list<ValueSubkey> subkeys) {
  ValueSubkeyRangeSet s;
  for (auto k : subkeys) s.insert(k);
  return s;
}
ValueSubkeyRangeSet vr_range(ValueSubkey first, ValueSubkey last) {
  ValueSubkeyRangeSet s;
  s.insert_range(first, last);
  return s;
}
// The first byte tells the ids apart and the other 31 share one fill, so a loop counter is enough
// to make distinct nodes.
NodeId vr_node(std::uint8_t first, std::uint8_t fill = 0) {
  Bytes b(32, fill);
  b[0] = first;
  return NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(b))};
}
OpaqueRecordKey vr_key() { return OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0))}; }

// Walks both functions over the same current numbers. With nothing stored both give 0, and a
// current 7 gives 8. They part at 4294967294, the highest number in use and one below the 32-bit
// maximum: next_value_seq fails there, because a write needs a new number, while advanced_seq
// stays where it is.
TEST(ValueRules, NextSequenceNumberAndTheAdvancedInspection) {
  struct Case {
    SeqOpt current;
    std::optional<ValueSeqNum> next;  // none: "max seq reached"
    SeqOpt advanced;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0},
      {0, 1, 1},
      {7, 8, 8},
      {4294967293u, 4294967294u, 4294967294u},
      {4294967294u, std::nullopt, 4294967294u},
  };
  for (const auto& c : cases) {
    const std::string what = c.current ? std::to_string(*c.current) : "none";
    auto next = next_value_seq(c.current);
    if (c.next) {
      // A fatal check, since the next line dereferences the result and must not run on an error.
      ASSERT_TRUE(next.has_value()) << what;
      EXPECT_EQ(*next, *c.next) << what;
    } else {
      ASSERT_FALSE(next.has_value()) << what;
      EXPECT_EQ(next.error(), BriselAPIError::generic("max seq reached"));
    }
    EXPECT_EQ(advanced_seq(c.current), c.advanced) << what;
  }
}

TEST(ValueRules, OfflineSubkeysOfARecord) {
  using Locks = RecordLockPurposeState<RecordLockPurpose, SubkeyLockPurpose>;
  // A row gives the three sources of offline subkeys, namely locks, a pending write and a
  // transaction, then the requested range that bounds the answer. An empty logged text means that
  // the log is not examined, not that it must be silent.
  struct Case {
    std::string what;
    std::optional<Locks> locks;
    std::optional<OfflineSubkeyWrite> pending;
    bool in_transaction;
    ValueSubkeyRangeSet requested;
    ValueSubkeyRangeSet expected;
    std::string logged;
  };
  OfflineSubkeyWrite pending5{Sequencing::PreferUnordered, vr_set({5}), {}};
  // Subkey 1 waits to be written while 2 and 40 are being sent. Together they are {1, 2, 40}, and
  // the request for 0 to 9 cuts that to {1, 2}.
  OfflineSubkeyWrite in_flight{Sequencing::PreferUnordered, vr_set({1}), vr_set({2, 40})};
  // Write purposes make a subkey count as offline and read purposes do not: Set on 3 with a
  // pending write on 5 gives {3, 5}, Get on 3 gives nothing. A transaction purpose with no
  // transaction in flight is logged, yet TransactSet still counts and TransactGet still does not.
  // A TransactBegin lock on the whole record, or a transaction in flight, yields the full request,
  // whereas a Watch lock yields nothing.
  const std::vector<Case> cases = {
      {"a Set lock and a pending write", Locks{std::nullopt, {{3, SubkeyLockPurpose::Set}}}, pending5, false,
       vr_range(0, 9), vr_set({3, 5}), ""},
      {"Get locks are not ahead", Locks{std::nullopt, {{3, SubkeyLockPurpose::Get}}}, std::nullopt, false, vr_range(0, 9),
       {}, ""},
      {"TransactGet without a transaction", Locks{std::nullopt, {{4, SubkeyLockPurpose::TransactGet}}}, std::nullopt,
       false, vr_range(0, 9), {}, "subkey lock purpose TransactGet on BRS0:key/4 without an in-flight transaction"},
      {"TransactSet without a transaction", Locks{std::nullopt, {{4, SubkeyLockPurpose::TransactSet}}}, std::nullopt,
       false, vr_range(0, 9), vr_set({4}), "subkey lock purpose TransactSet on BRS0:key/4 without an in-flight transaction"},
      {"whole record watched", Locks{RecordLockPurpose::Watch, {}}, std::nullopt, false, vr_range(0, 9), {}, ""},
      {"whole record in a transaction step", Locks{RecordLockPurpose::TransactBegin, {}}, std::nullopt, false,
       vr_range(0, 4), vr_range(0, 4), "whole-record lock purpose TransactBegin on BRS0:key without an in-flight transaction"},
      {"an in-flight transaction", std::nullopt, std::nullopt, true, vr_range(0, 4), vr_range(0, 4), ""},
      {"pending and in flight, cut to the request", std::nullopt, in_flight, false, vr_range(0, 9), vr_set({1, 2}), ""},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that a line logged by an earlier row cannot satisfy a later one.
    testing::LogCapture logs;
    // Points into the row itself, which outlives the call; null stands for no pending write.
    const OfflineSubkeyWrite* pending = c.pending ? &*c.pending : nullptr;
    EXPECT_EQ(offline_subkeys_of(c.locks, pending, c.in_transaction, c.requested, "BRS0:key", "lk"), c.expected) << c.what;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains("stor", c.logged)) << c.what;
    }
  }
}

// Merges a fanout's nodes into a record's node list twice, first as a read at time 1000 and then
// as a set at time 2000, with room for ten nodes.
TEST(ValueRules, NodeListKeepsTheNewestAndNearestWithinTheWidth) {
  std::map<NodeId, PerNodeRecordDetail> nodes;
  // An old entry that a read leaves its last set time, and one far older that must go.
  nodes[vr_node(0x01)] = PerNodeRecordDetail{500, 500, vr_set({1})};
  nodes[vr_node(0xf0)] = PerNodeRecordDetail{0, 100, {}};
  ValueFanoutResult result;
  result.kind = ValueFanoutKind::Consensus;
  // Only value_nodes is filled and consensus_nodes stays empty, so the entries that appear in the
  // list must come from the value nodes.
  for (std::uint8_t i = 1; i <= 14; ++i) result.value_nodes.push_back(vr_node(i));
  // The 14 value nodes include 0x01, which is already listed, so with 0xf0 the merged list has 15
  // entries and five must go: 0xf0, and 0x0b to 0x0e from those just seen.
  update_record_nodes(nodes, vr_key(), vr_set({2}), result, false, 10, 1000);
  // Fatal on a wrong size. The lookups with square brackets further down would insert a default
  // entry for an absent node, so presence is checked before them.
  ASSERT_EQ(nodes.size(), 10u);
  // All 14 were seen now: the ten nearest to the all-zero key stay (ids 1 to 10).
  for (std::uint8_t i = 1; i <= 10; ++i) EXPECT_TRUE(nodes.contains(vr_node(i))) << int(i);
  EXPECT_FALSE(nodes.contains(vr_node(0xf0)));
  EXPECT_EQ(nodes[vr_node(0x01)].last_set, 500u);  // a read keeps a node's last set
  // The subkeys are merged rather than replaced: {1} from before and {2} from this read.
  EXPECT_EQ(nodes[vr_node(0x01)].subkeys, vr_set({1, 2}));
  EXPECT_EQ(nodes[vr_node(0x02)].last_set, 1000u);  // first seen by a read
  // A set marks every value node as set now.
  ValueFanoutResult one{ValueFanoutKind::Consensus, {vr_node(0x01)}, {vr_node(0x01)}};
  // The same node that kept 500 through the read moves to 2000 here; the flag for a set is what
  // differs.
  update_record_nodes(nodes, vr_key(), vr_set({2}), one, true, 10, 2000);
  EXPECT_EQ(nodes[vr_node(0x01)].last_set, 2000u);
}

// A threshold of three decides, and just for Timeout and Exhausted. Three nodes are enough (3>=3),
// two are not (2<3) and the subkey is queued. Consensus and Incomplete are not queued even with
// zero consensus nodes, because the count is not consulted for them.
TEST(ValueRules, SetWithoutConsensusIsQueuedOnlyWhenTooFewTookIt) {
  struct Case {
    ValueFanoutKind kind;
    std::size_t consensus;
    bool queued;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {ValueFanoutKind::Consensus, 0, false, ""},
      {ValueFanoutKind::Incomplete, 0, false, ""},
      {ValueFanoutKind::Timeout, 3, false, "timeout with sufficient consensus (3>=3): set_value BRS0:k:4"},
      {ValueFanoutKind::Timeout, 2, true, "timeout with insufficient consensus (2<3), adding offline subkey: BRS0:k:4"},
      {ValueFanoutKind::Exhausted, 4, false, "exhausted with sufficient consensus (4>=3): set_value BRS0:k:4"},
      {ValueFanoutKind::Exhausted, 0, true, "exhausted with insufficient consensus (0<3), adding offline subkey: BRS0:k:4"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    ValueFanoutResult r;
    r.kind = c.kind;
    // The ids are filler; the number of entries is what gets compared with the threshold and
    // printed in the log line.
    for (std::size_t i = 0; i < c.consensus; ++i) r.consensus_nodes.push_back(vr_node(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(set_result_needs_offline_write(r, 3, "BRS0:k", 4, "lk"), c.queued) << c.logged;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains("stor", c.logged)) << c.logged;
    }
  }
}

// The short form is the kind's initial and the number of consensus nodes, as in "C:3"; the long
// form adds the node keys in brackets, which stay even when there are none.
TEST(ValueRules, FanoutResultForms) {
  ValueFanoutResult c3{ValueFanoutKind::Consensus, {vr_node(1), vr_node(2), vr_node(3)}, {}};
  EXPECT_EQ(fanout_result_short(c3), "C:3");
  EXPECT_EQ(fanout_result_long(c3), "C:3[" + typed_key_display(vr_node(1)) + "," + typed_key_display(vr_node(2)) + "," +
                                        typed_key_display(vr_node(3)) + "]");
  EXPECT_EQ(fanout_result_long(ValueFanoutResult{ValueFanoutKind::Exhausted, {}, {}}), "E:0[]");
  // One more than fits on a line. The first 32 results share a line and the 33rd starts a new one
  // with its own four-space indent. Each result keeps its trailing comma, and the newline
  // separates lines instead of ending the last.
  std::vector<ValueFanoutResult> many(33, ValueFanoutResult{ValueFanoutKind::Timeout, {}, {}});
  std::string line;
  for (int i = 0; i < 32; ++i) line += "T:0,";
  EXPECT_EQ(fanout_result_text(many), "    " + line + "\n    T:0,");
  EXPECT_EQ(fanout_result_text({ValueFanoutResult{ValueFanoutKind::Incomplete, {}, {}}}), "    I:0,");
}

// Covers the four combinations of a key with or without an encryption key and a value with or
// without a nonce. Both present decrypts, neither present returns the data as stored, and either
// one alone is an error naming the absent half.
TEST(ValueRules, StoredValuesDecryptOnlyUnderTheirOwnKey) {
  Runtime runtime(1);
  auto system = std::make_shared<Brs0CryptoSystem>();
  const KeyPair writer = system->generate_keypair();
  const SharedSecret secret = system->random_shared_secret();
  const Nonce nonce = system->random_nonce();
  const Bytes plain{'h', 'e', 'l', 'l', 'o'};
  auto cipher = system->crypt_no_auth_unaligned(plain, nonce, secret);
  ASSERT_TRUE(cipher.has_value());
  // The nonce is stored beside the ciphertext, so a reader needs only the shared secret from the
  // record key to recover the plain data.
  auto sealed = *EncryptedValueData::create(3, *cipher, keypair_public_key(writer), nonce.bytes);
  auto open = *EncryptedValueData::create(3, plain, keypair_public_key(writer), std::nullopt);
  // Both keys name the same record and differ only in carrying the secret, so any difference in
  // outcome comes from the encryption key.
  RecordKey with_key{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 9)), secret.value};
  RecordKey bare{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 9)), std::nullopt};
  auto run = [&](const RecordKey& k, const EncryptedValueData& v) { return runtime.block_on(decrypt_value_data(system, k, v)); };
  auto got = run(with_key, sealed);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, plain);
  EXPECT_EQ(got->seq, SeqOpt(3));
  EXPECT_EQ(run(bare, sealed).error(), BriselAPIError::generic("cannot decrypt value data: missing encryption key"));
  EXPECT_EQ(run(with_key, open).error(), BriselAPIError::generic("cannot decrypt value data: missing nonce"));
  EXPECT_EQ(run(bare, open)->data, plain);
}


// The value a write builds over the subkey's stored value, on an encrypted DFLT(2) record: the
// sequence number, the stored value itself for an unchanged rewrite (so the same bytes go out again,
// never a fresh nonce of the same number), the size bound before anything is encrypted, the schema
// check (of the stored value too when it goes out again), and a signature that verifies over the
// payload for owner and subkey.
TEST(ValueRules, TheValueAWriteBuildsOverTheStoredOne) {
  crypto_test::CryptoNode node;
  Runtime runtime(1);
  auto system = node.brs0;
  const KeyPair owner = system->generate_keypair();
  const KeyPair other = system->generate_keypair();
  const RecordKey key{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 4)), system->random_shared_secret().value};
  // Two subkeys, 0 and 1, both writable by the owner; subkey 2 is therefore the first one outside
  // the schema.
  const DHTSchema schema = DHTSchemaDFLT{2};
  // The descriptor's signature is left empty. The rows that succeed show that building a value
  // does not depend on it.
  const SignedValueDescriptor descriptor{keypair_public_key(owner), encode_dht_schema(schema), Signature{}};
  // A stored value of any number, as a node would hold it.
  auto stored = [&](ValueSeqNum seq, const Bytes& plain) {
    const Nonce nonce = system->random_nonce();
    auto evd = *EncryptedValueData::create(seq, *system->crypt_no_auth_unaligned(plain, nonce, SharedSecret{key.kind, *key.encryption_key}),
                                           keypair_public_key(owner), nonce.bytes);
    auto sig = *system->sign(keypair_public_key(owner), keypair_secret_key(owner), value_signature_payload(evd, descriptor.owner, 0));
    return std::make_shared<const SignedValueData>(SignedValueData{std::move(evd), std::move(sig)});
  };
  const Bytes a{'a'}, b{'b'};
  struct Case {
    std::string what;
    std::shared_ptr<const SignedValueData> current;
    Bytes plain;
    // Signs the new value and is also compared with the stored value's writer: equal data from
    // someone else is not an unchanged rewrite.
    KeyPair writer;
    ValueSubkey subkey;
    std::optional<ValueSeqNum> seq;  // none: refused with `error`
    bool same_value;                 // the stored value handed back as it is
    std::string error;
  };
  const auto at_zero = stored(0, a);
  const auto at_one = stored(1, b);
  const auto at_top = stored(4294967294u, a);
  // Built from the opaque part of the key, so the expected refusal text holds no encryption key.
  const std::string key_text = typed_key_display(key.opaque_record_key());
  // Writing b over a at 0 gives 1, while writing b over b at 1 stays at 1 and returns the stored
  // value. That is why unchanged data passes at 4294967294, where new data has no number left. The
  // size limit lies between 32768 and 32769 bytes; those rows use subkey 1, which the schema
  // allows, so size alone decides. The last row shows that unchanged data does not bypass the
  // schema check.
  const std::vector<Case> cases = {
      {"first write", nullptr, a, owner, 0, 0, false, ""},
      {"other data", at_zero, b, owner, 0, 1, false, ""},
      {"unchanged rewrite", at_one, b, owner, 0, 1, true, ""},
      {"unchanged at the highest number", at_top, a, owner, 0, 4294967294u, true, ""},
      {"new data at the highest number", at_top, b, owner, 0, std::nullopt, false, "Generic: max seq reached"},
      {"32768 bytes", nullptr, Bytes(32768, 1), owner, 1, 0, false, ""},
      {"32769 bytes", nullptr, Bytes(32769, 1), owner, 1, std::nullopt, false, "Generic: invalid size"},
      {"the same data by another writer", at_zero, a, other, 0, std::nullopt, false,
       "Generic: failed schema validation: " + key_text + ":0"},
      {"a subkey the schema lacks", nullptr, a, owner, 2, std::nullopt, false,
       "Generic: failed schema validation: " + key_text + ":2"},
      {"an unchanged rewrite the schema refuses", at_zero, a, owner, 2, std::nullopt, false,
       "Generic: failed schema validation: " + key_text + ":2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto next = runtime.block_on(make_next_signed_value(*node.crypto, system, key, c.subkey, c.plain, c.writer, c.current,
                                                        descriptor, schema, "test"));
    // A refused row ends here, since the checks below read a value that does not exist.
    if (!c.seq) {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(next->seq, *c.seq);
    EXPECT_EQ(next->value->value_data.seq(), *c.seq);
    // Compares shared pointers, not contents: a re-encrypted copy of the same data would fail a
    // row that expects the stored value. In the first write the current pointer is null, so the
    // new value differs from it.
    EXPECT_EQ(next->value == c.current, c.same_value);
    // Skipped for a value handed back, as nothing was encrypted for it in this call.
    if (!c.same_value) {
      ASSERT_TRUE(next->value->value_data.nonce().has_value());
      EXPECT_NE(next->value->value_data.data(), c.plain) << "stored in the clear";
    }
    // Decrypting with the record key must return the input for new and reused values alike, which
    // ties the stored nonce to the ciphertext beside it.
    auto plain = runtime.block_on(decrypt_value_data(system, key, next->value->value_data));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->data, c.plain);
    EXPECT_EQ(plain->writer, keypair_public_key(c.writer));
    // The payload is rebuilt from the returned value with the record owner and the row's subkey,
    // so a signature made over another subkey or owner would fail here.
    auto verified = system->verify(keypair_public_key(c.writer),
                                   value_signature_payload(next->value->value_data, descriptor.owner, c.subkey),
                                   next->value->signature);
    // The outer result says that verification could run, the inner one whether the signature
    // matches; both are needed.
    ASSERT_TRUE(verified.has_value());
    EXPECT_TRUE(*verified);
  }
}

}  // namespace
}  // namespace brisel
