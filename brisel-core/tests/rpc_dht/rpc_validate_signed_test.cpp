// Inbound DHT answers (and a TransactBegin question) held to the record: every descriptor that
// travels must be signed by its owner and bound to the record key, every value signed by its
// writer for the owner and subkey, and a transaction command's answer must fit the schema. Each
// forged case is refused with its text; the genuine ones pass.
#include <gtest/gtest.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/rpc_processor/rpc_validate.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

// One crypto system is built on the first call and shared from then on: the records are signed
// with it and the validator is handed the same one, so a refusal can't come from a mismatch
// between two instances.
std::shared_ptr<Brs0CryptoSystem> rv_brs0() {
  static auto system = std::make_shared<Brs0CryptoSystem>();
  return system;
}

// A genuine record as its owner would publish it: a fresh keypair, a descriptor signed by that
// owner, and the key derived from both. Two instances share the schema but not the owner, so their
// keys differ and each one's descriptor is valid for itself and foreign to the other.
struct RvRecord {
  KeyPair owner = rv_brs0()->generate_keypair();
  SignedValueDescriptor descriptor;
  OpaqueRecordKey key;
  RvRecord() {
    descriptor.owner = keypair_public_key(owner);
    // The schema allows two subkeys, 0 and 1. The cases count on this: a full list of sequence
    // numbers has two entries, and subkey 2 is the first one out of range.
    descriptor.schema_data = encode_dht_schema(DHTSchemaDFLT{2});
    // The signature covers the schema bytes alone. The owner is bound in through the public key
    // that verifies it, and the record key is not signed at all, so the tie to the key has to be
    // checked separately.
    descriptor.signature = *rv_brs0()->sign(keypair_public_key(owner), keypair_secret_key(owner), descriptor.schema_data);
    // The key is the hash of the four characters, then the owner's public key, then the schema
    // bytes. The order matters: the validator must arrive at the same digest, or every genuine
    // case would fail the key match.
    Bytes input{'B', 'R', 'S', '0'};
    input.insert(input.end(), descriptor.owner.value.bytes.begin(), descriptor.owner.value.bytes.end());
    input.insert(input.end(), descriptor.schema_data.begin(), descriptor.schema_data.end());
    // The descriptor's signature is not part of the hashed input, so a descriptor with a damaged
    // signature still matches this key.
    key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(rv_brs0()->generate_hash(input).value.view())};
  }
  // Builds a value written and signed by the owner. The subkey goes into the signed payload but
  // not into the returned data, so a value made for subkey 1 looks whole until it is checked
  // against subkey 0, where its signature fails.
  SignedValueData value(ValueSubkey subkey, ValueSeqNum seq, bool spoil = false) const {
    auto evd = *EncryptedValueData::create(seq, Bytes{'v'}, keypair_public_key(owner), std::nullopt);
    auto sig = *rv_brs0()->sign(keypair_public_key(owner), keypair_secret_key(owner),
                                value_signature_payload(evd, descriptor.owner, subkey));
    // Flipping one bit after signing keeps the signature's length and leaves the data alone, so
    // the case reaches the signature check and fails there.
    if (spoil) sig.value.bytes[3] ^= 0x40;
    return SignedValueData{std::move(evd), std::move(sig)};
  }
  // A copy whose owner and schema are intact, so it still matches the record key; only the
  // signature check can tell it from the genuine one. The next test also uses it as the same
  // descriptor under a different signature.
  SignedValueDescriptor spoiled_descriptor() const {
    auto d = descriptor;
    d.signature.value.bytes[5] ^= 0x01;
    return d;
  }
};

// Wraps an answer detail in an operation with a fixed id and empty sender info, neither of which
// the cases vary.
RPCOperation rv_answer(RPCAnswerDetail detail) {
  return RPCOperation{1, SenderPeerInfo{}, RPCOperationKind{RPCAnswer{std::move(detail)}}};
}

TEST(RpcValidateSigned, ForgedDescriptorsAndValuesAreRefusedWithTheirTextGenuineOnesPass) {
  Runtime runtime(1);
  // Both records are const and generated anew on each run, so the cases can't rely on particular
  // key bytes.
  const RvRecord r;
  const RvRecord other;
  // Accepts any of the per-question contexts and wraps it in the shared, immutable form that the
  // case table stores.
  auto ctx = [](auto c) { return std::make_shared<const QuestionContext>(QuestionContext{std::move(c)}); };
  // Nothing is held here, so an answer with a value must bring its own descriptor; with have_get
  // the held one is enough to check the value. The last field is the subkey asked for, which is
  // why a value signed for subkey 1 is refused.
  const auto want_get = ctx(ValidateGetValueContext{r.key, std::nullopt, 0});
  const auto have_get = ctx(ValidateGetValueContext{r.key, r.descriptor, 0});
  const auto set_ctx = ctx(ValidateSetValueContext{r.key, r.descriptor, 1});
  // The case using this context answers with no value, so the refusal can only come from the
  // forged descriptor held in the context itself.
  const auto forged_set_ctx = ctx(ValidateSetValueContext{r.key, r.spoiled_descriptor(), 1});
  const auto inspect_ctx = ctx(ValidateInspectValueContext{r.key, std::nullopt, {}});
  const auto begin_ctx = ctx(ValidateTransactBeginContext{r.key, std::nullopt});
  // The descriptor held for a transaction is always the genuine one of r. It supplies the schema
  // the answer is measured against, and the owner under which a returned value is verified. The
  // final null means no value was sent with the command.
  auto command_ctx = [&](DHTTransactCommand command, std::optional<ValueSubkey> subkey) {
    return ctx(ValidateTransactCommandContext{r.key, std::make_shared<const SignedValueDescriptor>(r.descriptor), command, subkey, nullptr});
  };
  // Value and descriptor are independently optional, so the table can leave out either one and
  // show which rule then applies.
  auto get_a = [](std::optional<SignedValueData> v, std::optional<SignedValueDescriptor> d) {
    return rv_answer(RPCAnswerDetail{RPCOperationGetValueA{true, std::move(v), {}, std::move(d)}});
  };
  auto command_a = [](std::optional<ValueSeqNumList> seqs, std::optional<ValueSubkey> subkey,
                      std::shared_ptr<const SignedValueData> value) {
    return rv_answer(RPCAnswerDetail{RPCOperationTransactCommandA{true, 0, std::move(seqs), subkey, std::move(value)}});
  };
  // One row of the table: an operation, the question it is checked against, and the text expected
  // in the refusal.
  struct Case {
    std::string what;
    RPCOperation operation;
    // Null for the TransactBegin question, which is checked by its own contents since it answers
    // nothing.
    std::shared_ptr<const QuestionContext> context;
    std::string refusal;  // empty: passes
  };
  // Most forged rows differ from a passing one in a single respect, so the text identifies the
  // rule that fired. Where another record's value travels with that record's descriptor, the two
  // agree with each other, and only the match against r's key exposes them.
  const std::vector<Case> cases = {
      {"get: value and descriptor", get_a(r.value(0, 1), r.descriptor), want_get, ""},
      {"get: value against the held descriptor", get_a(r.value(0, 1), std::nullopt), have_get, ""},
      {"get: a value signed for another subkey", get_a(r.value(1, 1), r.descriptor), want_get,
       "signed value data did not validate"},
      {"get: a spoiled value signature", get_a(r.value(0, 1, true), std::nullopt), have_get,
       "signed value data did not validate"},
      {"get: a spoiled descriptor signature", get_a(std::nullopt, r.spoiled_descriptor()), want_get,
       "failed to validate signature of signed value descriptor"},
      {"get: another record's descriptor", get_a(std::nullopt, other.descriptor), want_get,
       "failed to validate record key match"},
      {"get: another record's value under it", get_a(other.value(0, 1), other.descriptor), want_get,
       "failed to validate record key match"},
      {"get: a value without any descriptor", get_a(r.value(0, 1), std::nullopt), want_get,
       "no last descriptor, requires a descriptor"},
      {"set: the returned value", rv_answer(RPCAnswerDetail{RPCOperationSetValueA{true, false, r.value(1, 4), {}}}), set_ctx,
       ""},
      {"set: a returned value with a spoiled signature",
       rv_answer(RPCAnswerDetail{RPCOperationSetValueA{true, false, r.value(1, 4, true), {}}}), set_ctx,
       "signed value data did not validate"},
      {"set: a question context whose descriptor is forged",
       rv_answer(RPCAnswerDetail{RPCOperationSetValueA{true, false, std::nullopt, {}}}), forged_set_ctx,
       "failed to validate signature of signed value descriptor"},
      {"inspect: another record's descriptor",
       rv_answer(RPCAnswerDetail{RPCOperationInspectValueA{true, {1, 2}, {}, other.descriptor}}), inspect_ctx,
       "failed to validate record key match"},
      {"inspect: the record's descriptor", rv_answer(RPCAnswerDetail{RPCOperationInspectValueA{true, {1, 2}, {}, r.descriptor}}),
       inspect_ctx, ""},
      {"begin: a spoiled descriptor",
       rv_answer(RPCAnswerDetail{RPCOperationTransactBeginA{true, false, r.spoiled_descriptor(), 7, 0, {}, {}}}), begin_ctx,
       "failed to validate signature of signed value descriptor"},
      {"begin question: another record's descriptor",
       rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}},
                                              RPCQuestionDetail{RPCOperationTransactBeginQ{r.key, other.descriptor, false}}},
                                  SenderPeerInfo{}),
       nullptr, "failed to validate record key match"},
      {"command: seqs of every subkey", command_a(ValueSeqNumList{1, std::nullopt}, std::nullopt, nullptr),
       command_ctx(DHTTransactCommand::Get, std::nullopt), ""},
      {"command: seqs of the wrong length", command_a(ValueSeqNumList{1}, std::nullopt, nullptr),
       command_ctx(DHTTransactCommand::Get, std::nullopt), "seqs list mismatch"},
      {"command: a subkey beyond the schema", command_a(std::nullopt, 2, nullptr), command_ctx(DHTTransactCommand::Get, 2),
       "subkey out of range"},
      {"command: a forged value", command_a(std::nullopt, 1, std::make_shared<const SignedValueData>(r.value(1, 1, true))),
       command_ctx(DHTTransactCommand::Get, 1), "signed value data did not validate"},
      {"command: a genuine value", command_a(std::nullopt, 1, std::make_shared<const SignedValueData>(r.value(1, 1))),
       command_ctx(DHTTransactCommand::Get, 1), ""},
  };
  for (const auto& c : cases) {
    // The validator is asynchronous, so the runtime drives it to its end before the result is
    // read. It gets a raw context pointer, which stays valid because the table owns the context
    // throughout the loop.
    auto got = runtime.block_on(validate_rpc_operation_signed(c.operation, c.context.get(), rv_brs0()));
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << (got ? "" : got.error().to_string());
      continue;
    }
    // An assertion rather than an expectation, because the lines below read the error, which
    // doesn't exist if the case wrongly passed. Such a case therefore ends the test and leaves
    // later rows unchecked.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind(), RPCError::Kind::Protocol) << c.what;
    // Searching for the text as a part of the message spares the table from spelling out a record
    // key that changes with every run.
    EXPECT_NE(got.error().message().find(c.refusal), std::string::npos) << c.what << ": " << got.error().to_string();
  }
}

// What a hostile answerer probes: the held descriptor in the three kinds that compare with it,
// a Set's sequence number floor, the subkey a Get or Set asked for, a value without a subkey; and
// the order of the rules, which decides the text of an answer that breaks two of them.
TEST(RpcValidateSigned, AnswersAreHeldToTheQuestionRuleByRuleInOrder) {
  Runtime runtime(1);
  const RvRecord r;
  const RvRecord other;
  auto ctx = [](auto c) { return std::make_shared<const QuestionContext>(QuestionContext{std::move(c)}); };
  // The three held contexts store the genuine descriptor, so an answer carrying the other record's
  // descriptor breaks both the key match and the comparison.
  auto held_get = ctx(ValidateGetValueContext{r.key, r.descriptor, 0});
  auto held_inspect = ctx(ValidateInspectValueContext{r.key, r.descriptor, {}});
  auto held_begin = ctx(ValidateTransactBeginContext{r.key, r.descriptor});
  // Held with another signature: the comparison leaves signatures out.
  auto held_resigned_get = ctx(ValidateGetValueContext{r.key, r.spoiled_descriptor(), 0});
  // The held copy's own signature is broken, yet these rows pass: the answer brings a valid
  // descriptor, and owner and schema agree. This differs from the Set context in the test above,
  // where a spoiled held descriptor is itself refused.
  auto held_resigned_inspect = ctx(ValidateInspectValueContext{r.key, r.spoiled_descriptor(), {}});
  auto held_resigned_begin = ctx(ValidateTransactBeginContext{r.key, r.spoiled_descriptor()});
  // Another record's descriptor held: the record's own, valid, is not it.
  auto held_other_get = ctx(ValidateGetValueContext{r.key, other.descriptor, 0});
  // Here the answer's descriptor is properly signed and matches the record key, so the earlier
  // checks let it through and the comparison with the held one is what refuses it.
  auto held_other_inspect = ctx(ValidateInspectValueContext{r.key, other.descriptor, {}});
  auto held_other_begin = ctx(ValidateTransactBeginContext{r.key, other.descriptor});
  // No value is included, which leaves the descriptor rules as the only ones that can decide the
  // Get rows.
  auto get_a = [](std::optional<SignedValueDescriptor> d) {
    return rv_answer(RPCAnswerDetail{RPCOperationGetValueA{true, std::nullopt, {}, std::move(d)}});
  };
  auto inspect_a = [](std::optional<SignedValueDescriptor> d) {
    return rv_answer(RPCAnswerDetail{RPCOperationInspectValueA{true, {1}, {}, std::move(d)}});
  };
  auto begin_a = [](std::optional<SignedValueDescriptor> d) {
    return rv_answer(RPCAnswerDetail{RPCOperationTransactBeginA{true, false, std::move(d), 7, 0, {}, {}}});
  };
  // Sequence number 5 at subkey 1 sets the floor for the Set rows: a returned value at 4 is
  // refused, and one at 5 passes because equal is allowed.
  auto sent_value = std::make_shared<const SignedValueData>(r.value(1, 5));
  // The sent value is null unless a row passes one. The subkey rows for Set leave it out, so no
  // floor applies and the subkey rule alone decides them.
  auto command_ctx = [&](DHTTransactCommand command, std::optional<ValueSubkey> subkey,
                         std::shared_ptr<const SignedValueData> value = nullptr) {
    return ctx(ValidateTransactCommandContext{r.key, std::make_shared<const SignedValueDescriptor>(r.descriptor), command,
                                              subkey, std::move(value)});
  };
  auto command_a = [](std::optional<ValueSeqNumList> seqs, std::optional<ValueSubkey> subkey,
                      std::shared_ptr<const SignedValueData> value) {
    return rv_answer(RPCAnswerDetail{RPCOperationTransactCommandA{true, 0, std::move(seqs), subkey, std::move(value)}});
  };
  // These values are properly signed for the subkey given, so a refusal comes from the sequence or
  // subkey rules and not from the signature.
  auto value_at = [&](ValueSubkey subkey, ValueSeqNum seq) { return std::make_shared<const SignedValueData>(r.value(subkey, seq)); };
  struct Case {
    std::string what;
    RPCOperation operation;
    std::shared_ptr<const QuestionContext> context;
    std::string refusal;  // empty: passes
  };
  // The mismatched subkey rows return subkey 0, which the two-subkey schema allows; a larger
  // number would run into the range rule instead. Rows that break two rules pin the order of the
  // checks through their text, so reordering the validator's checks makes them fail even though
  // the answers would still be refused.
  const std::vector<Case> cases = {
      {"get: the held descriptor under another signature", get_a(r.descriptor), held_resigned_get, ""},
      {"inspect: the held descriptor under another signature", inspect_a(r.descriptor), held_resigned_inspect, ""},
      {"begin: the held descriptor under another signature", begin_a(r.descriptor), held_resigned_begin, ""},
      {"get: a valid descriptor that is not the held one", get_a(r.descriptor), held_other_get,
       "GetValue descriptor does not match last descriptor"},
      {"inspect: a valid descriptor that is not the held one", inspect_a(r.descriptor), held_other_inspect,
       "InspectValue descriptor does not match last descriptor"},
      {"begin: a valid descriptor that is not the held one", begin_a(r.descriptor), held_other_begin,
       "TransactBegin descriptor does not match last descriptor"},
      // Another record's descriptor is both unlike the held one and not of the record: the record
      // check comes first.
      {"get: another record's descriptor against the held one", get_a(other.descriptor), held_get,
       "failed to validate record key match"},
      {"inspect: another record's descriptor against the held one", inspect_a(other.descriptor), held_inspect,
       "failed to validate record key match"},
      {"begin: another record's descriptor against the held one", begin_a(other.descriptor), held_begin,
       "failed to validate record key match"},
      {"set: a returned value below the one sent", command_a(std::nullopt, 1, value_at(1, 4)),
       command_ctx(DHTTransactCommand::Set, 1, sent_value), "value returned did not have equal or greater sequence number"},
      {"set: a returned value at the one sent", command_a(std::nullopt, 1, value_at(1, 5)),
       command_ctx(DHTTransactCommand::Set, 1, sent_value), ""},
      {"set: no subkey returned", command_a(std::nullopt, std::nullopt, nullptr), command_ctx(DHTTransactCommand::Set, 1),
       "subkey must be specified"},
      {"set: another subkey returned", command_a(std::nullopt, 0, nullptr), command_ctx(DHTTransactCommand::Set, 1),
       "subkey returned did not match requested subkey for set"},
      {"get: another subkey returned", command_a(std::nullopt, 0, nullptr), command_ctx(DHTTransactCommand::Get, 1),
       "subkey returned did not match requested subkey for get"},
      {"get: a subkey where none was asked", command_a(std::nullopt, 0, nullptr),
       command_ctx(DHTTransactCommand::Get, std::nullopt), "subkey returned did not match requested subkey for get"},
      {"get: a value without a subkey", command_a(std::nullopt, std::nullopt, value_at(1, 1)),
       command_ctx(DHTTransactCommand::Get, std::nullopt), "value specified without subkey"},
      // Seqs of the wrong length and a value without a subkey: the seqs rule comes first.
      {"get: wrong seqs and a value without a subkey", command_a(ValueSeqNumList{1}, std::nullopt, value_at(1, 1)),
       command_ctx(DHTTransactCommand::Get, std::nullopt), "seqs list mismatch"},
  };
  for (const auto& c : cases) {
    auto got = runtime.block_on(validate_rpc_operation_signed(c.operation, c.context.get(), rv_brs0()));
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << (got ? "" : got.error().to_string());
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    // Each broken rule must surface as a protocol error, so that a failure of some other kind
    // isn't taken for the intended refusal.
    EXPECT_EQ(got.error().kind(), RPCError::Kind::Protocol) << c.what;
    // A descriptor check's refusal is its error's display text, which names the record.
    EXPECT_NE(got.error().message().find(c.refusal), std::string::npos) << c.what << ": " << got.error().to_string();
  }
}

}  // namespace
}  // namespace brisel
