// Signed values and descriptors: the signed bytes against an independent builder in Python, what
// a signature is bound to (owner, subkey, every stored byte of an encrypted value, the seq and
// data of a plain one), the descriptor check's outcomes in their order, the combined check's
// three texts, and network results as API results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/tests/crypto_test_support.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using crypto_test::run;

// Shares the typed-key form with BRS0 keys but carries another tag. The tests put it on otherwise
// good keys and signatures, so the kind is the only thing that differs.
const CryptoKind kOtherKind{"ZZZ0"};

struct Signer {
  KeyPair pair;
  PublicKey pub() const { return keypair_public_key(pair); }
};

// Fixture whose helpers build good values, descriptors and record keys with node.brs0. A test then
// spoils one part at a time, so a refusal can be traced to that part.
class SignedValueChecks : public ::testing::Test {
 protected:
  // Each call makes a new key pair, so the owner, writer and stranger of a test are three
  // different keys.
  Signer make_signer() { return Signer{node.brs0->generate_keypair()}; }

  // Only for input that create accepts, since the result is used at once. The oversize case calls
  // create directly for that reason.
  EncryptedValueData value_data(std::optional<ValueSeqNum> seq, Bytes data, const PublicKey& writer,
                                std::optional<Bytes> nonce = std::nullopt) {
    auto v = EncryptedValueData::create(seq, data, writer, std::move(nonce));
    EXPECT_TRUE(v.has_value());
    return *v;
  }

  // Signs with the writer's key over a payload that also covers owner and subkey. Those two are
  // not stored in the result, so the checking side has to supply the same pair again. The writer
  // passed here must be the one inside data for the value to verify.
  SignedValueData sign_value(EncryptedValueData data, const Signer& writer, const PublicKey& owner, ValueSubkey subkey) {
    // Built before data is moved into the result below.
    const Bytes payload = value_signature_payload(data, owner, subkey);
    auto sig = node.brs0->sign(writer.pub(), keypair_secret_key(writer.pair), payload);
    EXPECT_TRUE(sig.has_value());
    return SignedValueData{std::move(data), *sig};
  }

  // Keeps two outcomes apart: a signature that does not match is a plain false, while an error
  // from the check fails the test here. An EXPECT_FALSE on this helper therefore cannot pass
  // quietly because of an error.
  bool valid(const SignedValueData& v, const PublicKey& owner, ValueSubkey subkey) {
    auto r = run(validate_signed_value_data(v, owner, subkey, node.brs0));
    EXPECT_TRUE(r.has_value());
    return r && *r;
  }

  // The signature covers the encoded schema only. The owner is tied in by being the key that has
  // to verify it, and the record key ties both together.
  SignedValueDescriptor descriptor(const Signer& owner, const DHTSchema& schema) {
    SignedValueDescriptor d{owner.pub(), encode_dht_schema(schema), {}};
    // Signed over d.schema_data itself, so the bytes signed are exactly the bytes carried.
    d.signature = *node.brs0->sign(owner.pub(), keypair_secret_key(owner.pair), d.schema_data);
    return d;
  }

  // Derives the expected key by hand: a hash over the kind bytes, the owner's key bytes and the
  // schema bytes, in that order. Any change of owner key or schema gives another record key. The
  // kind comes from the constant, not from d.owner.kind.
  OpaqueRecordKey record_key_of(const SignedValueDescriptor& d) {
    Bytes input(CRYPTO_KIND_BRS0.bytes.begin(), CRYPTO_KIND_BRS0.bytes.end());
    input.insert(input.end(), d.owner.value.bytes.begin(), d.owner.value.bytes.end());
    input.insert(input.end(), d.schema_data.begin(), d.schema_data.end());
    return OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(node.brs0->generate_hash(input).value.view())};
  }

  APIResult<void> check_descriptor(const SignedValueDescriptor& d, const OpaqueRecordKey& key) {
    return run(validate_signed_value_descriptor(d, node.brs0, key));
  }

  crypto_test::CryptoNode node;
};

std::string hex_of(ByteView v) { return crypto_test::to_hex(v); }

// The Python builder packs each layout from the parts given on its command line.
TEST_F(SignedValueChecks, PayloadsMatchAnIndependentBuilder) {
  const Signer writer = make_signer();
  const Signer owner = make_signer();
  // Same key bytes as the owner under another kind. The plain layout leaves the kind out for BRS0
  // and writes it for others, so both forms need a case.
  const PublicKey other_kind_owner{kOtherKind, owner.pub().value};
  const Bytes nonce(24, 0x42);
  struct Case {
    std::string layout;
    EncryptedValueData value;
    PublicKey owner;
    ValueSubkey subkey;
  };
  // The plain cases cover small numbers with data, then empty data with a subkey near the top of
  // 32 bits. The second one must come out as ZZZ0, the owner's key bytes, fe ff ff ff for the
  // subkey, 00 00 00 00 for the seq, and nothing after that.
  const std::vector<Case> cases = {
      {"plain", value_data(7, crypto_test::to_bytes("hello"), writer.pub()), owner.pub(), 3},
      {"plain", value_data(0, Bytes{}, writer.pub()), other_kind_owner, 0xfffffffe},
      {"encrypted", value_data(9, Bytes(100, 0x11), writer.pub(), nonce), owner.pub(), 5},
      {"encrypted", value_data(1, Bytes(3, 0x22), writer.pub(), nonce), other_kind_owner, 1},
  };
  // Takes six arguments per case and prints one hex line for each. Integers are packed as 32-bit
  // little endian: the first case ends in 03 00 00 00, 07 00 00 00 and then the bytes of hello.
  // The encrypted layout does not use the seq argument, because there the blob is the whole stored
  // message.
  const std::string script =
      "import struct, sys\n"
      "args = sys.argv[1:]\n"
      "for i in range(0, len(args), 6):\n"
      "    layout, kind, owner, subkey, seq, blob = args[i:i+6]\n"
      "    kind, owner, blob = kind.encode(), bytes.fromhex(owner), bytes.fromhex(blob)\n"
      "    subkey, seq = int(subkey), int(seq)\n"
      "    if layout == 'plain':\n"
      "        out = (b'' if kind == b'BRS0' else kind) + owner + struct.pack('<II', subkey, seq) + blob\n"
      "    else:\n"
      "        out = struct.pack('<I', len(blob)) + blob + kind + struct.pack('<I', len(owner)) + owner + "
      "struct.pack('<I', subkey)\n"
      "    print(out.hex())\n";
  // The process id keeps test processes running at the same time from overwriting each other's
  // script.
  const fs::path py = fs::temp_directory_path() / ("signed_value_payload_" + std::to_string(::getpid()) + ".py");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(py) << script;
  std::string cmd = "/usr/bin/python3 '" + py.string() + "'";
  for (const auto& c : cases) {
    // The plain layout signs the bare data, the encrypted one everything message_bytes returns, so
    // each case hands the script a different blob.
    const Bytes blob = c.layout == "plain" ? c.value.data() : c.value.message_bytes();
    // An empty blob is written as a quoted empty string so that the shell still passes a sixth
    // argument. Without it the script's groups of six would shift for every case that follows.
    cmd += " " + c.layout + " " + c.owner.kind.to_string() + " " + hex_of(c.owner.value.view()) + " " +
           std::to_string(c.subkey) + " " + std::to_string(c.value.seq()) + " " + (blob.empty() ? "''" : hex_of(blob));
  }
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  // fgets would cut a line longer than this into two entries and upset the count below; the hex
  // lines of these cases are far shorter.
  char buf[70000];
  while (std::fgets(buf, sizeof buf, pipe)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  // A missing interpreter or a Python exception shows up here as a nonzero status.
  EXPECT_EQ(::pclose(pipe), 0);
  fs::remove(py);
  // Fatal on a mismatch, since the loop below indexes lines by case number.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Bytes built = c.layout == "plain" ? value_signature_payload_plain(c.value, c.owner, c.subkey)
                                            : value_signature_payload_encrypted(c.value, c.owner, c.subkey);
    EXPECT_EQ(hex_of(built), lines[i]) << "case " << i;
    // The nonce picks the layout.
    EXPECT_EQ(value_signature_payload(c.value, c.owner, c.subkey), built);
  }
}

TEST_F(SignedValueChecks, ASignatureIsBoundToOwnerSubkeyAndTheSignedBytes) {
  const Signer writer = make_signer();
  const Signer owner = make_signer();
  const Signer stranger = make_signer();
  const Bytes nonce(24, 0x42);
  // Both originals are signed for seq 5 and subkey 3; the entries below depart from these.
  const auto plain = sign_value(value_data(5, crypto_test::to_bytes("payload"), writer.pub()), writer, owner.pub(), 3);
  const auto sealed =
      sign_value(value_data(5, crypto_test::to_bytes("ciphertext"), writer.pub(), nonce), writer, owner.pub(), 3);
  ASSERT_TRUE(valid(plain, owner.pub(), 3));
  ASSERT_TRUE(valid(sealed, owner.pub(), 3));

  // Rebuilds the value from the given parts but keeps the old signature, as if the stored bytes
  // had been altered after signing.
  auto with_data = [&](const SignedValueData& v, std::optional<ValueSeqNum> seq, Bytes data, const PublicKey& w,
                       std::optional<Bytes> n) { return SignedValueData{value_data(seq, std::move(data), w, std::move(n)), v.signature}; };
  struct Tamper {
    std::string what;
    SignedValueData value;
    PublicKey owner;
    ValueSubkey subkey;
  };
  const Bytes other_nonce(24, 0x43);
  // The plain layout does not contain the writer, so "plain writer" is refused only because the
  // stranger's key does not verify the signature. "owner kind" leaves the key bytes alone, yet the
  // plain payload then gains the four bytes ZZZ0 in front.
  const std::vector<Tamper> tampered = {
      {"plain subkey 3 -> 4", plain, owner.pub(), 4},
      {"encrypted subkey 3 -> 4", sealed, owner.pub(), 4},
      {"plain seq", with_data(plain, 6, crypto_test::to_bytes("payload"), writer.pub(), std::nullopt), owner.pub(), 3},
      {"plain data", with_data(plain, 5, crypto_test::to_bytes("payloaD"), writer.pub(), std::nullopt), owner.pub(), 3},
      {"encrypted seq", with_data(sealed, 6, crypto_test::to_bytes("ciphertext"), writer.pub(), nonce), owner.pub(), 3},
      {"encrypted nonce", with_data(sealed, 5, crypto_test::to_bytes("ciphertext"), writer.pub(), other_nonce),
       owner.pub(), 3},
      {"encrypted writer", with_data(sealed, 5, crypto_test::to_bytes("ciphertext"), stranger.pub(), nonce),
       owner.pub(), 3},
      {"plain writer", with_data(plain, 5, crypto_test::to_bytes("payload"), stranger.pub(), std::nullopt), owner.pub(),
       3},
      {"plain owner", plain, stranger.pub(), 3},
      {"encrypted owner", sealed, stranger.pub(), 3},
      {"owner kind", plain, PublicKey{kOtherKind, owner.pub().value}, 3},
      // A nonce that was not there when signing changes the layout.
      {"nonce added", with_data(plain, 5, crypto_test::to_bytes("payload"), writer.pub(), nonce), owner.pub(), 3},
  };
  for (const auto& t : tampered) EXPECT_FALSE(valid(t.value, t.owner, t.subkey)) << t.what;

  // Kept: the signature names owner and subkey, not the record, so it verifies in another record
  // of the same owner (another schema) at the same subkey.
  const auto d1 = descriptor(owner, DHTSchemaDFLT{2});
  // Five subkeys, 0 to 4, so subkey 3 exists in this record too.
  const auto d2 = descriptor(owner, DHTSchemaDFLT{5});
  ASSERT_NE(record_key_of(d1), record_key_of(d2));
  EXPECT_EQ(run(validate_value_with_descriptor(*node.crypto, record_key_of(d2), d2, plain, 3)).kind(),
            NetworkResultKind::Value);

  // Another kind of writer or signature is a plain "no", without a signature computation.
  SignedValueData other_writer{value_data(5, crypto_test::to_bytes("payload"), PublicKey{kOtherKind, writer.pub().value}),
                               plain.signature};
  EXPECT_FALSE(valid(other_writer, owner.pub(), 3));
  SignedValueData other_sig = plain;
  other_sig.signature.kind = kOtherKind;
  EXPECT_FALSE(valid(other_sig, owner.pub(), 3));
}

TEST_F(SignedValueChecks, ValuesUpToTheSizeLimitSignAndValidate) {
  const Signer writer = make_signer();
  const Signer owner = make_signer();
  // The limit is inclusive and counts the data alone: the sealed value below carries a 24-byte
  // nonce on top of a full-size data block and is still accepted.
  const auto big = sign_value(value_data(1, Bytes(kMaxValueDataSize, 0x33), writer.pub()), writer, owner.pub(), 0);
  EXPECT_TRUE(valid(big, owner.pub(), 0));
  const auto big_sealed =
      sign_value(value_data(1, Bytes(kMaxValueDataSize, 0x33), writer.pub(), Bytes(24, 1)), writer, owner.pub(), 0);
  EXPECT_TRUE(valid(big_sealed, owner.pub(), 0));
  // One byte more is refused when the value is created, so there is never an oversize value to
  // sign.
  auto over = EncryptedValueData::create(1, Bytes(kMaxValueDataSize + 1, 0x33), writer.pub(), std::nullopt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), BriselAPIError::generic("invalid size").to_string());
}

TEST_F(SignedValueChecks, DescriptorCheckOutcomesInTheirOrder) {
  const Signer owner = make_signer();
  const Signer stranger = make_signer();
  const auto good = descriptor(owner, DHTSchemaDFLT{2});
  const OpaqueRecordKey key = record_key_of(good);
  EXPECT_TRUE(check_descriptor(good, key).has_value());

  auto parse_error = [](std::string message, std::string value) {
    return BriselAPIError::parse_error(std::move(message), std::move(value)).to_string();
  };
  // Folds success and error into one string, so each step can compare the exact error text,
  // including the key or signature it names.
  auto outcome = [&](const SignedValueDescriptor& d, const OpaqueRecordKey& k) {
    auto r = check_descriptor(d, k);
    return r ? std::string("ok") : r.error().to_string();
  };

  SignedValueDescriptor other_owner_kind = good;
  other_owner_kind.owner.kind = kOtherKind;
  other_owner_kind.signature.kind = kOtherKind;  // the owner is checked first
  EXPECT_EQ(outcome(other_owner_kind, key),
            parse_error("wrong kind of owner for signed value descriptor", typed_key_display(other_owner_kind.owner)));

  SignedValueDescriptor other_sig_kind = good;
  other_sig_kind.signature.kind = kOtherKind;
  EXPECT_EQ(outcome(other_sig_kind, key), parse_error("wrong kind of signature for signed value descriptor",
                                                      typed_key_display(other_sig_kind.signature)));

  // Signed over the right schema by another key: refused before the schema is decoded.
  SignedValueDescriptor forged = good;
  // The schema bytes and the owner stay as they were; only the signing key differs.
  forged.signature = *node.brs0->sign(stranger.pub(), keypair_secret_key(stranger.pair), good.schema_data);
  EXPECT_EQ(outcome(forged, key), parse_error("failed to validate signature of signed value descriptor",
                                              typed_key_display(forged.signature)));

  // Correctly signed bytes that are no schema: the decoder's own error.
  SignedValueDescriptor garbage{owner.pub(), crypto_test::to_bytes("NOPE\x01\x02"), {}};
  garbage.signature = *node.brs0->sign(owner.pub(), keypair_secret_key(owner.pair), garbage.schema_data);
  // The expected text is taken from the decoder itself, so this step pins that its error is passed
  // through unchanged and not what it says.
  const auto decoded = decode_dht_schema(garbage.schema_data);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(outcome(garbage, key), decoded.error().to_string());

  // A genuine descriptor of another schema presented under this key.
  const auto other_schema = descriptor(owner, DHTSchemaDFLT{3});
  // The error names the key computed from the descriptor, not the one presented. Here that is the
  // key of the three-subkey schema; in the next check, with the roles swapped, it is the good
  // descriptor's own key.
  EXPECT_EQ(outcome(other_schema, key),
            parse_error("failed to validate record key match", typed_key_display(record_key_of(other_schema))));
  // And the good one under another record's key, or under a key of another kind.
  EXPECT_EQ(outcome(good, record_key_of(other_schema)),
            parse_error("failed to validate record key match", typed_key_display(key)));
  // Pins only that another kind is refused, not with which text.
  EXPECT_NE(outcome(good, OpaqueRecordKey{kOtherKind, key.value}), "ok");
}

// Runs the checks in sequence: the cryptosystem for the key's kind, the descriptor against the
// key, then the value's signature. Each case below passes the earlier stages and fails at the
// next.
TEST_F(SignedValueChecks, CombinedCheckReportsOnlyItsThreeTexts) {
  const Signer owner = make_signer();
  const Signer writer = make_signer();
  const auto d = descriptor(owner, DHTSchemaDFLT{2});
  const OpaqueRecordKey key = record_key_of(d);
  // Signed for subkey 1, which is what makes the last case, asking for subkey 0, fail on the value
  // alone.
  const auto value = sign_value(value_data(1, crypto_test::to_bytes("v"), writer.pub()), writer, owner.pub(), 1);
  auto text = [&](const OpaqueRecordKey& k, const SignedValueDescriptor& desc, ValueSubkey subkey) {
    auto r = run(validate_value_with_descriptor(*node.crypto, k, desc, value, subkey));
    return r.is_value() ? std::string("valid") : std::string(r.text());
  };
  EXPECT_EQ(text(key, d, 1), "valid");
  EXPECT_EQ(text(OpaqueRecordKey{kOtherKind, key.value}, d, 1), "unsupported cryptosystem");
  SignedValueDescriptor garbage{owner.pub(), crypto_test::to_bytes("NOPE"), {}};
  garbage.signature = *node.brs0->sign(owner.pub(), keypair_secret_key(owner.pair), garbage.schema_data);
  // The descriptor check by itself returns the decoder's error for such bytes; the combined check
  // folds it into the same text as a key mismatch.
  EXPECT_EQ(text(key, garbage, 1), "invalid descriptor signature or record-key binding");
  EXPECT_EQ(text(key, descriptor(owner, DHTSchemaDFLT{4}), 1), "invalid descriptor signature or record-key binding");
  EXPECT_EQ(text(key, d, 0), "invalid signed value data signature");
}

// BRS0 that counts its verifications.
class CountingBrs0 final : public Brs0CryptoSystem {
 public:
  // Counts before delegating, so refused signatures count as well as accepted ones. A result taken
  // from memory never gets here, which is what lets the test tell the two apart.
  APIResult<bool> verify(const PublicKey& key, ByteView data, const Signature& signature) const override {
    ++verifications;
    return Brs0CryptoSystem::verify(key, data, signature);
  }
  // Mutable because verify is const.
  mutable std::atomic<int> verifications{0};
};

// A value reaches a node in many answers and is checked where each is decoded and again where it
// is used: its signature is verified once; what did not verify, or differs in any byte, is
// verified again.
TEST_F(SignedValueChecks, ASignatureThatVerifiedIsNotVerifiedAgain) {
  // Only the validators get this instance for checking. The helpers sign through node.brs0, so
  // making the values adds nothing to the count.
  const auto counting = std::make_shared<CountingBrs0>();
  const Signer owner = make_signer();
  const Signer writer = make_signer();
  const auto d = descriptor(owner, DHTSchemaDFLT{2});
  const OpaqueRecordKey key = record_key_of(d);
  const auto value = sign_value(value_data(3, counting->random_bytes(40), writer.pub()), writer, owner.pub(), 1);
  auto value_ok = [&](const SignedValueData& v, const PublicKey& o, ValueSubkey subkey) {
    auto r = run(validate_signed_value_data(v, o, subkey, counting));
    EXPECT_TRUE(r.has_value());
    return r && *r;
  };

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(value_ok(value, owner.pub(), 1));
    EXPECT_TRUE(run(validate_signed_value_descriptor(d, counting, key)).has_value());
  }
  // Six checks but two verifications: one for the value and one for the descriptor, both in the
  // first pass.
  EXPECT_EQ(counting->verifications.load(), 2);

  // The same signature for another subkey, another owner, or over one changed byte: verified each
  // time, and refused each time.
  SignedValueData changed = value;
  // Flips one bit of the first data byte and keeps seq, writer and signature, so a memory keyed on
  // the signature alone would wrongly accept it.
  changed.value_data = value_data(3, [&] {
    Bytes b = value.value_data.data();
    b[0] ^= 1;
    return b;
  }(), writer.pub());
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(value_ok(value, owner.pub(), 0));
    EXPECT_FALSE(value_ok(value, writer.pub(), 1));
    EXPECT_FALSE(value_ok(changed, owner.pub(), 1));
  }
  // Three refused checks, run twice, add six: a refusal is not remembered.
  EXPECT_EQ(counting->verifications.load(), 2 + 6);
  SignedValueDescriptor forged = d;
  // Here the signature changes and the schema stays, so the earlier success for this schema must
  // not be reused.
  forged.signature.value.bytes[5] ^= 1;
  EXPECT_FALSE(run(validate_signed_value_descriptor(forged, counting, key)).has_value());
  EXPECT_FALSE(run(validate_signed_value_descriptor(forged, counting, key)).has_value());
  EXPECT_EQ(counting->verifications.load(), 2 + 6 + 2);
  // The remembered value still passes without another verification.
  EXPECT_TRUE(value_ok(value, owner.pub(), 1));
  EXPECT_EQ(counting->verifications.load(), 2 + 6 + 2);
}

TEST(SignedValueNetworkResults, BecomeApiResults) {
  // Reads the error directly, so it is only for results that convert to one; the two successes at
  // the end are checked without it.
  auto err = [](NetworkResult<int> r) { return network_result_to_api_result(std::move(r)).error().to_string(); };
  EXPECT_EQ(err(NetworkResult<int>::timeout()), BriselAPIError::timeout().to_string());
  EXPECT_EQ(err(NetworkResult<int>::service_unavailable("busy")), BriselAPIError::invalid_target("busy").to_string());
  EXPECT_EQ(err(NetworkResult<int>::no_connection(IoError::other("gone"))),
            BriselAPIError::no_connection("gone").to_string());
  // Comes out as no_connection too, so the prefix in the text is all that separates it from a lost
  // connection.
  EXPECT_EQ(err(NetworkResult<int>::already_exists(IoError::other("twice"))),
            BriselAPIError::no_connection("Already exists: twice").to_string());
  EXPECT_EQ(err(NetworkResult<int>::invalid_message("bad")),
            BriselAPIError::parse_error("Invalid message", "bad").to_string());
  // Success carries its value through, and the void form, which has none, still converts to a
  // success.
  EXPECT_EQ(network_result_to_api_result(NetworkResult<int>::value(7)).value(), 7);
  EXPECT_TRUE(network_result_to_api_result(NetworkResult<void>::value()).has_value());
}

}  // namespace
}  // namespace brisel
