// Signed operations: the signature binds the operation to one recipient; other kinds and bad key
// or signature lengths give errors, never a crash.
#include "brisel-core/tests/crypto_test_support.hpp"
#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"

namespace brisel::rpc_test {
namespace {

using crypto_test::run;

// Signs one operation with a sender's key pair and checks it as one of two recipients, alice or
// bob. sign_for makes a signed operation for a recipient and verify checks it with that
// recipient's public key. The members initialize in the order they are declared, so the crypto
// system stands before the guard and the key pairs made from it. Tests reach the errors by
// altering a copy of a good signed operation or by writing the message fields directly.
class SignedOperations : public CoderFixture {
 protected:
  std::shared_ptr<Brs0CryptoSystem> system = std::make_shared<Brs0CryptoSystem>();
  CryptoGuard guard{system};
  KeyPair sender = system->generate_keypair();
  KeyPair alice = system->generate_keypair();
  KeyPair bob = system->generate_keypair();
  RPCOperation op = rpc_operation_new_statement(RPCStatement{{*RPCOperationAppMessage::create(Bytes{1, 2, 3})}}, {});

  SignedOperation sign_for(const KeyPair& recipient) {
    auto s = run(sign_operation(op, OperationSigning{sender, keypair_public_key(recipient)}, guard));
    EXPECT_TRUE(s) << s.error();
    return *s;
  }
  RPCResult<void> verify(const SignedOperation& s, const KeyPair& recipient) {
    return run(verify_signed_operation(s, keypair_public_key(recipient), guard));
  }
};

TEST_F(SignedOperations, VerifiesOnlyWithItsRecipientsKey) {
  const SignedOperation for_alice = sign_for(alice);
  const SignedOperation for_bob = sign_for(bob);
  // Sender and operation are the same in both; the recipient is what differs.
  EXPECT_NE(for_alice.signer->second, for_bob.signer->second);
  EXPECT_TRUE(verify(for_alice, alice));
  // Checking as bob puts his key in front of the operation data, so the bytes are not those signed
  // for alice.
  EXPECT_EQ(outcome(verify(for_alice, bob)), "Protocol:failed to validate signer signature");
  EXPECT_TRUE(verify(for_bob, bob));

  // Through bytes and back, then the operation itself.
  auto bytes = signed_operation_to_bytes(for_alice);
  ASSERT_TRUE(bytes);
  auto back = signed_operation_from_bytes(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, for_alice);
  EXPECT_TRUE(verify(*back, alice));
  // The signed form keeps the operation as encoded bytes, so getting the operation back takes a
  // second decoding.
  auto decoded = decode_operation_from_bytes(back->operation_data, context);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, op);
}

TEST_F(SignedOperations, SignedBytesBeginWithTheRecipient) {
  const SignedOperation s = sign_for(alice);
  const Bytes signed_bytes = signed_operation_signed_bytes(keypair_public_key(alice), s.operation_data);
  // The 36 extra bytes are 4 for the crypto kind and 32 for the recipient's public key, placed
  // before the operation data.
  EXPECT_EQ(signed_bytes.size(), s.operation_data.size() + 36);
  EXPECT_EQ(std::string(signed_bytes.begin(), signed_bytes.begin() + 4), "BRS0");
}

TEST_F(SignedOperations, UnsignedAndForeignKinds) {
  auto unsigned_op = run(sign_operation(op, std::nullopt, guard));
  ASSERT_TRUE(unsigned_op);
  EXPECT_FALSE(unsigned_op->signer);
  // An operation without a signer verifies successfully, so success alone does not mean that
  // somebody signed: a caller who needs a signer must look at the signer field.
  EXPECT_TRUE(verify(*unsigned_op, alice));
  auto bytes = *signed_operation_to_bytes(*unsigned_op);
  // Both pointers must stay unset in the message; an empty key or signature written there would
  // read as present.
  auto only_data = read_root<rs::SignedOperation>(bytes, [](rs::SignedOperation::Reader r) -> RPCResult<bool> {
    return !r.hasSigner() && !r.hasSignature();
  });
  EXPECT_TRUE(*only_data);

  // A working pair with only its kind changed, so the refusal is due to the kind and not to the
  // key bytes.
  KeyPair foreign = sender;
  foreign.kind = FourCC{"ZZZ0"};
  EXPECT_EQ(outcome(run(sign_operation(op, OperationSigning{foreign, keypair_public_key(alice)}, guard))),
            "Protocol:unsupported cryptosystem");
  SignedOperation s = sign_for(alice);
  // In signer the public key is first and the signature second.
  s.signer->first.kind = FourCC{"ZZZ0"};
  EXPECT_EQ(outcome(verify(s, alice)), "Protocol:unsupported cryptosystem");
}

TEST_F(SignedOperations, WrongLengthsAreErrors) {
  const SignedOperation good = sign_for(alice);
  // One byte short of 32 and one byte over, since a check for a minimum length alone would let 33
  // through.
  for (std::size_t key_len : {31u, 33u}) {
    SignedOperation s = good;
    s.signer->first.value.bytes.resize(key_len);
    auto r = verify(s, alice);
    ASSERT_FALSE(r) << key_len;
    EXPECT_EQ(r.error().kind(), RPCError::Kind::Protocol);
  }
  // One byte short of the 64 a signature has. The key is intact, so only the signature's length
  // can be the cause.
  SignedOperation short_sig = good;
  short_sig.signer->second.value.bytes.resize(63);
  EXPECT_FALSE(verify(short_sig, alice));
  KeyPair short_secret = sender;
  short_secret.value.secret.bytes.resize(31);
  EXPECT_FALSE(run(sign_operation(op, OperationSigning{short_secret, keypair_public_key(alice)}, guard)));
}

TEST_F(SignedOperations, ReaderRules) {
  // edit fills in just the fields its case is about, and outcome joins the error's kind and
  // message, so both are compared.
  auto read = [](auto edit) {
    auto bytes = write_root<rs::SignedOperation>(edit);
    return outcome(signed_operation_from_bytes(bytes));
  };
  EXPECT_EQ(read([](rs::SignedOperation::Builder b) {
              b.setOperationData(as_data(Bytes{1}));
              write_typed_key(PublicKey{}, b.initSigner());
            }),
            "Ignore:missing signature");
  // With signer and signature both written, the reader gets past the check for the pair and stops
  // at the operation data.
  EXPECT_EQ(read([](rs::SignedOperation::Builder b) {
              write_typed_key(PublicKey{}, b.initSigner());
              write_typed_key(Signature{}, b.initSignature());
            }),
            "Ignore:missing operation_data");
}

}  // namespace
}  // namespace brisel::rpc_test
