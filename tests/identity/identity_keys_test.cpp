// Identity keys: keypair texts, device keys and credentials, the BRS0 signature (checked against
// libgcrypt's independent Ed25519ph), and the 32-byte base64url decoder.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>

#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

using namespace identity_testing;

// Takes freshly generated BRS0 keypairs through the identity key code: to JSON string text, back
// to a keypair, into device credentials and signatures, and then to verification. Since the keys
// are random on each run, expected texts are built from the generated pair. Refusals are compared
// with their full error text, so rewording a message breaks these tests. Tests that create
// identities or devices successfully hold a FakeClock, because the issue time in a credential
// comes from the clock. Signatures are judged twice, by verify_brs0_signature and by libgcrypt
// through the Gcrypt helper.
std::string json_quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// One input text and its outcome. A set id means the text must parse to that ID and error is not
// looked at; an empty id means the parse must fail with exactly error.
struct KeypairCase {
  const char* name;
  std::string text;
  std::optional<std::string> id;  // expected identity ID, or the error
  std::string error;
};

// White space on either side of the JSON string is accepted, while any other trailing character
// spoils the text. A pair without a kind prefix counts as BRS0, and its ID still comes out with
// the prefix.
TEST(IdentityKeys, IdentityIdFromKeypairTexts) {
  const auto pair = brisel::standalone_brs0().generate_keypair();
  const std::string bare(brisel::fmt_bare_keypair(pair.value).view());
  const std::string id = brisel::typed_key_display(brisel::keypair_public_key(pair));
  const std::string invalid = "The saved Zantle identity key is invalid.";
  // Two refusals are kept apart: text that is not a whole keypair, such as one holding the public
  // part alone, gets this message, while a well-formed pair of another kind is called unsupported.
  const KeypairCase cases[] = {
      {"typed", json_quoted("BRS0:" + bare), id, ""},
      {"bare is BRS0", json_quoted(bare), "BRS0:" + b64(pair.value.key.view()), ""},
      {"space after", json_quoted("BRS0:" + bare) + " ", id, ""},
      {"line end after", json_quoted("BRS0:" + bare) + "\n", id, ""},
      {"space before", " " + json_quoted("BRS0:" + bare), id, ""},
      {"other character after", json_quoted("BRS0:" + bare) + "x", std::nullopt, invalid},
      {"not a JSON string", "BRS0:" + bare, std::nullopt, invalid},
      {"one part", json_quoted("BRS0:" + b64(pair.value.key.view())), std::nullopt, invalid},
      {"other kind", json_quoted("ZZZ0:" + bare), std::nullopt, "This identity uses an unsupported Brisel cryptosystem."},
  };
  for (const auto& c : cases) {
    auto got = identity_id_from_keypair(c.text);
    if (c.id) {
      // An ASSERT leaves the whole test, so the first case with the wrong outcome also stops the
      // cases after it; the streamed name tells which one it was.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.id) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(IdentityKeys, KeypairTextRoundTripsAndIsAJsonString) {
  const auto pair = brisel::standalone_brs0().generate_keypair();
  auto text = encode_keypair_text(pair, "identity");
  ASSERT_TRUE(text.has_value());
  // The stored text is the display form between quotes with nothing escaped: the prefix, the colon
  // and base64url hold no character that JSON would escape.
  EXPECT_EQ(text->view(), json_quoted(brisel::key_pair_display(pair).view()));
  auto back = parse_keypair_text(text->view());
  ASSERT_TRUE(back.has_value());
  // Compares the whole pair, kind and secret half included, so a round trip that kept the public
  // key alone would fail.
  EXPECT_EQ(*back, pair);
}

TEST(IdentityKeys, NewIdentityAndDevicesAreSignedForTheIdentity) {
  // Must exist before the keys are made: issued_at_unix is compared with kNow further down, and
  // without the fixed clock it would hold the real time.
  FakeClock clock;
  const auto identity = new_identity();
  const auto second = new_device(identity);
  EXPECT_EQ(identity.identity_id, second.identity_id);
  // The ID is derived again from the stored keypair text, so the identity_id field cannot drift
  // from the key it names.
  EXPECT_EQ(*identity_id_from_keypair(identity.identity_keypair.view()), identity.identity_id);
  EXPECT_NE(identity.device_id, second.device_id);
  EXPECT_NE(identity.device_encryption_key, second.device_encryption_key);
  // Walks over pointers so that neither set of secret keys is copied. Both devices are checked
  // against the first identity's ID, since the second was created from the same root key.
  for (const auto* keys : {&identity, &second}) {
    const auto& body = keys->device_credential.body;
    EXPECT_EQ(body.version, 2);
    // The credential carries the device's public key text twice, as key and as ID, and both must
    // equal device_id.
    EXPECT_EQ(body.device_public_key, keys->device_id);
    EXPECT_EQ(body.device_id, keys->device_id);
    EXPECT_EQ(body.issued_at_unix, static_cast<std::uint64_t>(kNow));
    // 32 key bytes are 256 bits, which take 43 base64url characters without padding; with the 5
    // characters of "BRS0:" that makes 48.
    EXPECT_EQ(keys->device_id.size(), 48u);
    EXPECT_TRUE(keys->device_id.starts_with("BRS0:"));
    EXPECT_EQ(*verify_device_credential(identity.identity_id, keys->device_credential), true);
    EXPECT_EQ(*device_keypair_matches_credential(identity.identity_id, keys->device_keypair.view(),
                                                 keys->device_credential),
              true);
    // The credential names the public half of the stored X25519 secret.
    auto secret = decode_key32_base64url(keys->device_encryption_key.view(), "bad");
    ASSERT_TRUE(secret.has_value());
    std::array<std::uint8_t, 32> pub{};
    // Recomputes the X25519 public key from the secret; libsodium returns 0 on success.
    ASSERT_EQ(crypto_scalarmult_base(pub.data(), secret->data()), 0);
    EXPECT_EQ(*body.encryption_public_key, b64(pub));
  }
  // The first device's key does not belong to the second credential: a plain false.
  EXPECT_EQ(*device_keypair_matches_credential(identity.identity_id, identity.device_keypair.view(),
                                               second.device_credential),
            false);
}

TEST(IdentityKeys, DeviceKeysRefuseBadIdentityTextsAndAClockBeforeTheEpoch) {
  // Neither of the first two calls has a FakeClock, as the identity text alone is reason enough to
  // refuse.
  EXPECT_EQ(create_device_keys("\"nonsense\"").error(), "The saved Zantle identity key is invalid.");
  const auto pair = brisel::standalone_brs0().generate_keypair();
  EXPECT_EQ(create_device_keys(json_quoted("ZZZ0:" + std::string(brisel::fmt_bare_keypair(pair.value).view()))).error(),
            "This identity uses an unsupported Brisel cryptosystem.");
  auto text = encode_keypair_text(pair, "identity");
  // The keypair text is valid this time, so a clock five seconds before the epoch is the sole
  // cause of the refusal.
  FakeClock clock(-5);
  EXPECT_EQ(create_device_keys(text->view()).error(), "The system clock is before the Unix epoch.");
  // The identity ID and the credential are unusable here too, yet the error reported is the one
  // about the keypair text.
  EXPECT_EQ(device_keypair_matches_credential("x", "\"bad\"", DeviceCredential{}).error(),
            "The saved Zantle device key is invalid.");
}

TEST(IdentityKeys, SigningChecksTheKeypairAndIsDeterministic) {
  const auto a = brisel::standalone_brs0().generate_keypair();
  const auto b = brisel::standalone_brs0().generate_keypair();
  const brisel::Bytes msg{'m', 's', 'g'};
  auto s1 = sign_with_root_key(a, msg);
  auto s2 = sign_with_root_key(a, msg);
  ASSERT_TRUE(s1 && s2);
  // Ed25519 derives its nonce from the key and the message instead of drawing a random one, so
  // equal input must give equal bytes.
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(s1->value.size(), 64u);

  // Public half of b, secret half of a: kind and lengths are right, so only a check that the
  // halves belong together can refuse it. Ed25519 hashes the public key into the signature, so a
  // mixed pair must not sign.
  auto mixed = brisel::make_keypair(brisel::CRYPTO_KIND_BRS0, b.value.key, a.value.secret);
  EXPECT_EQ(sign_with_root_key(mixed, msg).error(), "The BRS0 root keypair is invalid.");
  auto other_kind = a;
  // Only the label changes; the key bytes are still a valid pair, which shows that the kind is
  // checked by itself.
  other_kind.kind = brisel::CryptoKind("ZZZ0");
  EXPECT_EQ(sign_with_root_key(other_kind, msg).error(), "The root key is not a BRS0 signing key.");
  auto short_key = a;
  // Leaves 31 of the 32 secret bytes.
  short_key.value.secret.bytes.pop_back();
  EXPECT_EQ(sign_with_root_key(short_key, msg).error(), "The BRS0 root key has an invalid length.");
}

// A plain false means the question was well formed and the answer is no; an error means the input
// could not be a key or signature at all. Callers have to handle both.
TEST(IdentityKeys, VerificationAnswersFalseOrErrors) {
  const auto a = brisel::standalone_brs0().generate_keypair();
  const brisel::Bytes msg{'m', 's', 'g'};
  auto sig = *sign_with_root_key(a, msg);
  auto pub = brisel::keypair_public_key(a);
  EXPECT_EQ(*verify_brs0_signature(pub, msg, sig), true);
  brisel::Bytes flipped = msg;
  // Turns 'm' (0x6d) into 'l' (0x6c), the smallest change a message can have.
  flipped[0] ^= 1;
  EXPECT_EQ(*verify_brs0_signature(pub, flipped, sig), false);
  auto other_kind = pub;
  other_kind.kind = brisel::CryptoKind("ZZZ0");
  // A key of another kind is answered with false here, whereas signing with one is an error.
  EXPECT_EQ(*verify_brs0_signature(other_kind, msg, sig), false);
  auto short_key = pub;
  short_key.value.bytes.pop_back();
  EXPECT_EQ(verify_brs0_signature(short_key, msg, sig).error(), "The BRS0 public key has an invalid length.");
  auto short_sig = sig;
  short_sig.value.bytes.pop_back();
  EXPECT_EQ(verify_brs0_signature(pub, msg, short_sig).error(), "The BRS0 signature has an invalid length.");
  // y = 2 is not on the curve.
  auto not_point = pub;
  not_point.value.bytes.assign(32, 0);
  // The 32 bytes encode y in little-endian order, so a leading 2 followed by zeros is y = 2. The
  // length is right, so the refusal must come from decoding the point.
  not_point.value.bytes[0] = 2;
  EXPECT_EQ(verify_brs0_signature(not_point, msg, sig).error(), "The BRS0 public key is invalid.");
}

// Verdicts are remembered between calls: asking again gives the same answer, and a signature, key or
// message one bit away from a remembered valid one is still checked and refused.
TEST(IdentityKeys, RememberedVerdictsCoverExactlyWhatWasVerified) {
  const auto a = brisel::standalone_brs0().generate_keypair();
  const auto b = brisel::standalone_brs0().generate_keypair();
  const brisel::Bytes msg{'Z', 'Z', 'Z', '0'};
  const auto sig = *sign_with_root_key(a, msg);
  const auto pub = brisel::keypair_public_key(a);
  brisel::Bytes flipped_msg = msg;
  // Changes the top bit of the last byte, 0x30 to 0xb0, so a comparison that ignored the message's
  // end or its high bits would be noticed.
  flipped_msg.back() ^= 0x80;
  auto flipped_sig = sig;
  // Byte 40 lies in the second half of the signature, the scalar S in bytes 32 to 63, so the first
  // half still equals that of the valid one.
  flipped_sig.value.bytes[40] ^= 1;
  const auto other_pub = brisel::keypair_public_key(b);
  // The valid triple is asked first, so its three near misses are already judged with that verdict
  // known in round 0. The later rounds repeat all four, when refusals may be remembered as well.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(*verify_brs0_signature(pub, msg, sig), true);
    EXPECT_EQ(*verify_brs0_signature(pub, flipped_msg, sig), false);
    EXPECT_EQ(*verify_brs0_signature(pub, msg, flipped_sig), false);
    EXPECT_EQ(*verify_brs0_signature(other_pub, msg, sig), false);
  }
}

// libgcrypt's EdDSA with pre-hash and a label is an independent Ed25519ph with context.
struct Gcrypt {
  // libgcrypt needs its version check before other use, and secure memory must be turned off
  // before initialization is declared finished. The static local runs this once per process,
  // however many objects are made.
  Gcrypt() {
    static const bool ready = [] {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
      return true;
    }();
    (void)ready;
  }
  // Each %b takes an int length and then a pointer, hence the cast; 9 is the length of
  // "BRS0_SIGN", the context label. The caller owns the returned expression and must release it.
  static gcry_sexp_t data(brisel::ByteView msg) {
    gcry_sexp_t d = nullptr;
    gcry_sexp_build(&d, nullptr, "(data (flags prehash) (hash-algo sha512) (label %b) (value %b))", 9, "BRS0_SIGN",
                    static_cast<int>(msg.size()), msg.data());
    return d;
  }
  // Expects a 32-byte key and a 64-byte signature, which is split into R (bytes 0 to 31) and S (32
  // to 63). The lengths are not checked here, so callers must pass full-size values.
  static bool verify(brisel::ByteView pk, brisel::ByteView msg, brisel::ByteView sig) {
    gcry_sexp_t key = nullptr, s = nullptr;
    gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32, pk.data());
    gcry_sexp_build(&s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32, sig.data() + 32);
    gcry_sexp_t d = data(msg);
    const gcry_error_t err = gcry_pk_verify(s, d, key);
    gcry_sexp_release(d);
    gcry_sexp_release(s);
    gcry_sexp_release(key);
    return err == 0;
  }
  // The 32-byte secret goes in as d, with the public key beside it as q. The result is R followed
  // by S, the same layout that verify splits.
  static brisel::Bytes sign(brisel::ByteView seed, brisel::ByteView pk, brisel::ByteView msg) {
    gcry_sexp_t key = nullptr, sig = nullptr;
    gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32, pk.data(), 32,
                    seed.data());
    gcry_sexp_t d = data(msg);
    EXPECT_EQ(gcry_pk_sign(&sig, d, key), 0u);
    brisel::Bytes out;
    for (const char* part : {"r", "s"}) {
      gcry_sexp_t p = gcry_sexp_find_token(sig, part, 0);
      std::size_t len = 0;
      const char* bytes = gcry_sexp_nth_data(p, 1, &len);
      // The bytes point into p, so they have to be copied out before p is released.
      out.insert(out.end(), bytes, bytes + len);
      gcry_sexp_release(p);
    }
    gcry_sexp_release(sig);
    gcry_sexp_release(d);
    gcry_sexp_release(key);
    return out;
  }
};

TEST(IdentityKeys, RootSignaturesAgreeWithLibgcrypt) {
  // Constructed for its side effect: the static helpers below rely on libgcrypt being initialized.
  Gcrypt gcrypt;
  FakeClock clock;
  const auto identity = new_identity();
  auto root = parse_keypair_text(identity.identity_keypair.view());
  // A real credential's signing bytes, and a few plain messages.
  std::vector<brisel::Bytes> messages{*device_credential_signing_bytes(identity.device_credential.body), {},
                                      brisel::Bytes(1000, 0xab)};
  // Covers real signing bytes, the empty message, and 1000 bytes, which span several 128-byte
  // SHA-512 blocks in the pre-hash.
  for (const auto& m : messages) {
    auto sig = sign_with_root_key(*root, m);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(Gcrypt::verify(root->value.key.view(), m, sig->value.view()));
    brisel::Signature theirs;
    theirs.value.bytes = Gcrypt::sign(root->value.secret.view(), root->value.key.view(), m);
    EXPECT_EQ(theirs.value.bytes, sig->value.bytes);  // deterministic on both sides
    // The reverse direction: a signature made by libgcrypt is accepted by this code's verifier.
    EXPECT_EQ(*verify_brs0_signature(brisel::keypair_public_key(*root), m, theirs), true);
  }
  // The credential's signature verifies under libgcrypt too.
  auto sig = brisel::typed_from_text<brisel::Signature>(identity.device_credential.root_signature);
  // messages[0] was rebuilt from the credential's body, so this also shows that the stored
  // root_signature covers exactly those bytes.
  EXPECT_TRUE(Gcrypt::verify(root->value.key.view(), messages[0], sig->value.view()));
}

TEST(IdentityKeys, Key32Decoding) {
  // Gives 43 characters. The first 42 carry 252 bits, so the last holds 4 key bits and 2 unused
  // ones, which must be zero. 'B' has value 1 and sets an unused bit, so it is refused even though
  // the length fits.
  const std::string good = b64_of(32, 0x5a);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {good + "=", false},
      {good.substr(0, 42), false},
      {good + "A", false},
      {good.substr(0, 42) + "B", false},  // non-zero unused low bits
      {good.substr(0, 10) + "+" + good.substr(11), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = decode_key32_base64url(c.text, "The test key is malformed");
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // The yes-or-no check must agree with the decoder on each text, or a key could pass one and
    // fail the other.
    EXPECT_EQ(is_key32_base64url(c.text), c.ok) << c.text;
    if (!c.ok) {
      // The caller passes the message without its full stop; the decoder adds it.
      EXPECT_EQ(got.error(), "The test key is malformed.");
    }
  }
  EXPECT_EQ(decode_key32_base64url(good, "x")->size(), 32u);
  EXPECT_FALSE(is_valid_encryption_key_text(b64_of(32, 0)));
  EXPECT_TRUE(is_valid_encryption_key_text(good));
}

}  // namespace
}  // namespace zantle
