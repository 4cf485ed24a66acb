// The BRS0 cryptosystem: signatures against RFC 8032, libgcrypt and a Python oracle, key agreement,
// checks, passwords, hashing and the symmetric ciphers.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <hpke/hpke.hpp>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/brs0/ed25519ph.hpp"
#include "crypto_test_support.hpp"

namespace brisel {
namespace {

using crypto_test::from_hex;
using crypto_test::text_view;
using crypto_test::to_hex;

// The tests of this namespace share the instance returned here by reference, so signing pairs that
// it remembers can carry over from one call to the next.
const Brs0CryptoSystem& brs0() { return standalone_brs0(); }

// A KeyPair holds one kind for both halves, while sign, verify and compute_dh take separately
// typed keys. These two helpers split a pair for such calls.
PublicKey pk_of(const KeyPair& p) { return keypair_public_key(p); }
SecretKey sk_of(const KeyPair& p) { return keypair_secret_key(p); }

// ---------------------------------------------------------------------------------------------
// Ed25519ph

TEST(Brs0Ed25519ph, Rfc8032PrehashVectorWithEmptyContext) {
  // The vector's 64 hex digits give 32 bytes each for seed and public key. The fixed-extent spans
  // below rely on that, because building a 32-byte span from a pointer does not check how long the
  // vector is.
  const Bytes seed = from_hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  const Bytes pk = from_hex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  const Bytes msg = from_hex("616263");
  const std::string expected =
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
      "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406";

  const auto derived = ed25519::public_key_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(to_hex(derived), to_hex(pk));
  // Ed25519ph draws no randomness, so the signature can be compared byte for byte with the
  // published one instead of merely being verified.
  const auto sig = ed25519::sign_ph(std::span<const std::uint8_t, 32>(seed.data(), 32),
                                    std::span<const std::uint8_t, 32>(pk.data(), 32), "", msg);
  EXPECT_EQ(to_hex(sig), expected);
  EXPECT_TRUE(ed25519::verify_ph(sig, std::span<const std::uint8_t, 32>(pk.data(), 32), "", msg));

  // libsodium's own Ed25519ph (empty context only) agrees.
  Bytes sk64(seed);
  // libsodium's 64-byte Ed25519 secret key is the 32-byte seed followed by the 32-byte public key.
  // The copy of the seed is therefore extended with the public half.
  sk64.insert(sk64.end(), pk.begin(), pk.end());
  crypto_sign_ed25519ph_state st;
  // The pre-hashed form exists in libsodium only as a multi-part call: init, then update for the
  // message, then final. The message is hashed inside the state, so it is passed in plain here.
  crypto_sign_ed25519ph_init(&st);
  crypto_sign_ed25519ph_update(&st, msg.data(), msg.size());
  std::array<std::uint8_t, 64> sodium_sig;
  // The null argument is the optional place for the signature length, which is 64 bytes here, the
  // size of the array.
  crypto_sign_ed25519ph_final_create(&st, sodium_sig.data(), nullptr, sk64.data());
  EXPECT_EQ(to_hex(sodium_sig), expected);
}

// libgcrypt's EdDSA with pre-hash and a label is an independent Ed25519ph with context.
struct Gcrypt {
  // The library has to be initialised before any of the static methods run, so a test creates one
  // Gcrypt object first. The function-local static runs the setup once per process, however many
  // objects are made. The version check comes first because it starts the library, and secure
  // memory is switched off before initialisation is declared finished.
  Gcrypt() {
    static const bool ready = [] {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
      return true;
    }();
    (void)ready;
  }

  // Builds the data expression that both sign and verify hand to libgcrypt. The value is the
  // message itself, not its digest: the prehash flag makes the library do the hashing. Each %b
  // consumes an int length and then a pointer from the variable arguments, which is why the sizes
  // are cast. The caller owns the result and must release it.
  static gcry_sexp_t data_sexp(ByteView msg, std::string_view label) {
    gcry_sexp_t data = nullptr;
    const gcry_error_t err = gcry_sexp_build(&data, nullptr, "(data (flags prehash) (hash-algo sha512) (label %b) (value %b))",
                                             static_cast<int>(label.size()), label.data(), static_cast<int>(msg.size()),
                                             msg.data());
    // A non-fatal check, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(err, 0u) << gcry_strerror(err);
    return data;
  }

  // Returns R followed by S as one byte string, the layout that BareSignature takes, or nullopt
  // when libgcrypt reports an error. The seed goes in as d and the public key as q, so the caller
  // must pass two halves that belong together.
  static std::optional<Bytes> sign(ByteView seed, ByteView pk, ByteView msg, std::string_view label) {
    gcry_sexp_t key = nullptr;
    gcry_error_t err = gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                                       static_cast<int>(pk.size()), pk.data(), static_cast<int>(seed.size()), seed.data());
    // A key that cannot be built records no failure here. The caller notices through its own check
    // of the optional.
    if (err) return std::nullopt;
    gcry_sexp_t data = data_sexp(msg, label);
    gcry_sexp_t sig = nullptr;
    err = gcry_pk_sign(&sig, data, key);
    // Both inputs are released before the error is looked at, so the failing path frees them as
    // well.
    gcry_sexp_release(data);
    gcry_sexp_release(key);
    if (err) {
      ADD_FAILURE() << gcry_strerror(err);
      return std::nullopt;
    }
    Bytes out;
    // The order of the parts matters: R fills bytes 0 to 31 and S bytes 32 to 63 of the joined
    // signature.
    for (const char* part : {"r", "s"}) {
      gcry_sexp_t s = gcry_sexp_find_token(sig, part, 0);
      size_t len = 0;
      // Element 0 of the list is its name, "r" or "s", and element 1 the data. The returned
      // pointer points into the expression, so the bytes are copied out before it is released.
      const char* bytes = gcry_sexp_nth_data(s, 1, &len);
      out.insert(out.end(), bytes, bytes + len);
      gcry_sexp_release(s);
    }
    gcry_sexp_release(sig);
    return out;
  }

  // The signature must hold at least 64 bytes, as it is cut into R and S at offset 32 without a
  // length check. Any error code from libgcrypt counts as a refusal, so a false result does not
  // say why the signature was turned down.
  static bool verify(ByteView pk, ByteView msg, ByteView sig, std::string_view label) {
    gcry_sexp_t key = nullptr;
    gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", static_cast<int>(pk.size()),
                    pk.data());
    gcry_sexp_t s = nullptr;
    gcry_sexp_build(&s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32, sig.data() + 32);
    gcry_sexp_t data = data_sexp(msg, label);
    const gcry_error_t err = gcry_pk_verify(s, data, key);
    gcry_sexp_release(data);
    gcry_sexp_release(s);
    gcry_sexp_release(key);
    return err == 0;
  }
};

TEST(Brs0Ed25519ph, SignaturesAgreeWithLibgcryptUnderTheBrs0Context) {
  Gcrypt gcrypt;
  // Length 0 covers the empty message. Each length gets a fresh pair, so no case leans on a key
  // remembered from the one before.
  for (std::size_t len : {0u, 1u, 63u, 64u, 1000u}) {
    SCOPED_TRACE(len);
    const KeyPair pair = brs0().generate_keypair();
    const Bytes msg = brs0().random_bytes(len);
    auto ours = brs0().sign(pk_of(pair), sk_of(pair), msg);
    ASSERT_TRUE(ours.has_value());
    // Deterministic signatures: both implementations give the same bytes.
    auto theirs = Gcrypt::sign(pair.value.secret.view(), pair.value.key.view(), msg, kBrs0SignContext);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(to_hex(ours->value.view()), to_hex(*theirs));
    // The check runs both ways: libgcrypt verifies the signature made here, and the next line has
    // brs0() verify the one libgcrypt made.
    EXPECT_TRUE(Gcrypt::verify(pair.value.key.view(), msg, ours->value.view(), kBrs0SignContext));
    EXPECT_EQ(brs0().verify(pk_of(pair), msg, Signature{CRYPTO_KIND_BRS0, BareSignature(*theirs)}), true);
    // Another context does not accept it.
    EXPECT_FALSE(Gcrypt::verify(pair.value.key.view(), msg, ours->value.view(), "BRS1_SIGN"));
  }
}

// Three near misses of a right verification are tried: plain Ed25519 without pre-hash, Ed25519ph
// with the empty context, and the right scheme over another message. The last goes through the
// typed API, which must answer with a false verdict and not with an error.
TEST(Brs0Signatures, AreNotPlainEd25519AndFailOnOtherDataWithoutError) {
  const KeyPair pair = brs0().generate_keypair();
  const Bytes msg = crypto_test::to_bytes("message");
  auto sig = brs0().sign(pk_of(pair), sk_of(pair), msg);
  ASSERT_TRUE(sig);
  // libsodium returns 0 for a good signature, so any other value is the refusal expected here.
  EXPECT_NE(crypto_sign_ed25519_verify_detached(sig->value.bytes.data(), msg.data(), msg.size(), pair.value.key.bytes.data()), 0);
  EXPECT_FALSE(ed25519::verify_ph(std::span<const std::uint8_t, 64>(sig->value.bytes.data(), 64),
                                  std::span<const std::uint8_t, 32>(pair.value.key.bytes.data(), 32), "", msg));
  EXPECT_EQ(brs0().verify(pk_of(pair), text_view("other"), *sig), false);
  // Every single-bit change of the signature is refused.
  for (std::size_t bit = 0; bit < 512; bit += 37) {
    Signature bad = *sig;
    bad.value.bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(brs0().verify(pk_of(pair), msg, bad), false) << bit;
  }
}

TEST(Brs0Signatures, StrictVerificationRefusesNonCanonicalSAndSmallOrderKeys) {
  const KeyPair pair = brs0().generate_keypair();
  const Bytes msg(10, 7);
  auto sig = brs0().sign(pk_of(pair), sk_of(pair), msg);
  ASSERT_TRUE(sig);
  // S + L verifies in a lax verifier, never here.
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Signature big = *sig;
  unsigned carry = 0;
  // Adds the group order L to S, which sits little-endian in bytes 32 to 63. A byte sum is at most
  // 255 + 255 + 1 = 511, so the low eight bits are stored and a carry of 0 or 1 moves on to the
  // next byte.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = big.value.bytes[32 + i] + order[i] + carry;
    big.value.bytes[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // S is below L and L is below 2^253, so the sum stays below 2^254 and fits its 32 bytes. With no
  // carry lost, big really holds S + L, the same scalar modulo L in another encoding.
  if (carry == 0) {
    EXPECT_EQ(brs0().verify(pk_of(pair), msg, big), false);
  }
  // The neutral element decompresses (so no error) but is of small order: false.
  PublicKey identity{CRYPTO_KIND_BRS0, BarePublicKey(from_hex("0100000000000000000000000000000000000000000000000000000000000000"))};
  Signature zero_r{CRYPTO_KIND_BRS0, BareSignature(from_hex(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000"))};
  EXPECT_EQ(brs0().verify(identity, msg, zero_r), false);
}

TEST(Brs0Signatures, VerifyErrors) {
  const KeyPair pair = brs0().generate_keypair();
  auto sig = *brs0().sign(pk_of(pair), sk_of(pair), Bytes{});
  // y = 2 has no x on the curve.
  const Bytes not_a_point = from_hex("0200000000000000000000000000000000000000000000000000000000000000");
  // Makes sure that the key fails at decompression, so the error expected below comes from that
  // step and not from a signature that merely does not match.
  ASSERT_FALSE(ed25519::decompresses(std::span<const std::uint8_t, 32>(not_a_point.data(), 32)));
  PublicKey bad_point{CRYPTO_KIND_BRS0, BarePublicKey(not_a_point)};
  auto r = brs0().verify(bad_point, Bytes{}, sig);
  ASSERT_FALSE(r);
  // The error carries the refused key in its text form, the kind, a colon and the base64url of the
  // bytes, so a caller can tell which key was meant.
  EXPECT_EQ(r.error(), BriselAPIError::parse_error("Public key is invalid", "BRS0:" + encode_base64url(not_a_point)));

  struct Case {
    PublicKey key;
    Signature sig;
    std::string message;
  };
  // Each row breaks exactly one property and leaves the others right, so the expected message can
  // come from one check alone. The wrong-kind rows keep the right length, and the wrong-length
  // rows keep the right kind.
  const std::vector<Case> cases = {
      {PublicKey{FourCC("ZZZ2"), pair.value.key}, sig, "incorrect public key kind"},
      {PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(31, 1))}, sig, "invalid public key length: 31 != 32"},
      {pk_of(pair), Signature{FourCC("ZZZ2"), sig.value}, "incorrect signature kind"},
      {pk_of(pair), Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes(63, 1))}, "invalid signature length: 63 != 64"},
  };
  for (const auto& c : cases) {
    // A wrong kind or length is reported as an error, unlike a signature that does not match, for
    // which verify returns false.
    auto res = brs0().verify(c.key, Bytes{}, c.sig);
    ASSERT_FALSE(res) << c.message;
    EXPECT_EQ(res.error(), BriselAPIError::generic(c.message));
  }
}

TEST(Brs0Signatures, SignRefusesAMismatchedPair) {
  const KeyPair a = brs0().generate_keypair();
  const KeyPair b = brs0().generate_keypair();
  // Both keys are well formed by themselves; what is wrong is that the secret does not derive to
  // this public key. Signing reports that as an error, while validate_keypair below answers the
  // same question with false.
  auto r = brs0().sign(pk_of(a), sk_of(b), Bytes{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BriselAPIError::Kind::ParseError);
  EXPECT_EQ(r.error().message(), "Keypair is invalid");
  EXPECT_EQ(brs0().validate_keypair(pk_of(a), sk_of(b)), false);
  EXPECT_EQ(brs0().validate_keypair(pk_of(a), sk_of(a)), true);
  // validate_keypair answers false for a mismatch of well-formed keys, but a secret of the wrong
  // length is an error, since no key can be derived from it.
  auto short_secret = brs0().validate_keypair(pk_of(a), SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(31, 0))});
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error(), BriselAPIError::generic("invalid secret key length: 31 != 32"));
}

// A pair that signed once is not derived again; that must never let another secret, or another
// public key, sign in its place.
TEST(Brs0Signatures, ARememberedPairVouchesForNoOtherPair) {
  const KeyPair a = brs0().generate_keypair();
  // b's public key lands in a's slot of the remembered pairs (chosen by the key's last byte).
  KeyPair b = brs0().generate_keypair();
  // Keys are drawn until the last bytes agree modulo 16, which takes about 16 tries, so the bound
  // of 10000 just stops an endless loop. The 16 and the choice of byte have to match the signer's
  // memory: if that changes, the test could pass without the two pairs ever meeting in a slot.
  for (int tries = 0; b.value.key.bytes[31] % 16 != a.value.key.bytes[31] % 16; ++tries) {
    ASSERT_LT(tries, 10000);
    b = brs0().generate_keypair();
  }
  const Bytes msg = crypto_test::to_bytes("pair");
  // In the first round a's pair is new to the memory. The second round begins after b's pair has
  // taken the slot, so a's pair has to be derived and remembered again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto good = brs0().sign(pk_of(a), sk_of(a), msg);
    ASSERT_TRUE(good);
    EXPECT_EQ(brs0().verify(pk_of(a), msg, *good), true);
    // a's key with b's secret, and b's key with a's secret, both right after a's pair was remembered.
    auto wrong_secret = brs0().sign(pk_of(a), sk_of(b), msg);
    ASSERT_FALSE(wrong_secret);
    EXPECT_EQ(wrong_secret.error().message(), "Keypair is invalid");
    // The signature would fill bytes 36 to 99 of the 100, right behind the 36-byte message, so the
    // range and the index are in order. The mismatched pair is the one reason left to refuse, and
    // a refusal must leave the buffer unwritten.
    Bytes buffer(100, 1);
    EXPECT_FALSE(brs0().sign_in_place(pk_of(b), sk_of(a), buffer, 0, 36, 36));
    EXPECT_EQ(buffer, Bytes(100, 1));
    // The same signature as before: remembering changes nothing in the bytes.
    auto again = brs0().sign(pk_of(a), sk_of(a), msg);
    ASSERT_TRUE(again);
    EXPECT_EQ(to_hex(again->value.view()), to_hex(good->value.view()));
    // b's pair takes the slot over; a's still signs.
    ASSERT_TRUE(brs0().sign(pk_of(b), sk_of(b), msg));
  }
}

// The in-place calls take a start and an end of the signed range and an index for the signature,
// all in one buffer. Signing writes 64 bytes at the index, and verifying reads them from there.
TEST(Brs0Signatures, InPlaceFormsMatchTheirPlainCounterparts) {
  const KeyPair pair = brs0().generate_keypair();
  const std::size_t n = 200;
  Bytes buffer = brs0().random_bytes(n);
  const Bytes original = buffer;
  // With n = 200 the signed range is bytes 0 to 135 and the signature fills bytes 136 to 199, up
  // to the very end of the buffer.
  ASSERT_TRUE(brs0().sign_in_place(pk_of(pair), sk_of(pair), buffer, 0, n - 64, n - 64));
  auto plain = brs0().sign(pk_of(pair), sk_of(pair), ByteView(original.data(), n - 64));
  ASSERT_TRUE(plain);
  EXPECT_EQ(to_hex(ByteView(buffer.data() + n - 64, 64)), to_hex(plain->value.view()));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + n - 64, original.begin()));
  EXPECT_EQ(brs0().verify_in_place(pk_of(pair), buffer, 0, n - 64, n - 64), true);
  // Flips a bit inside the signed range and leaves the signature alone, so the refusal shows that
  // verification reads the message from the buffer.
  buffer[3] ^= 1;
  EXPECT_EQ(brs0().verify_in_place(pk_of(pair), buffer, 0, n - 64, n - 64), false);

  // Range and index errors differ between signing and verifying.
  Bytes copy = original;
  // One byte too far: 137 + 64 = 201, and the buffer has 200 bytes. The error names the index, and
  // the buffer must still equal the original afterwards.
  auto idx = brs0().sign_in_place(pk_of(pair), sk_of(pair), copy, 0, n - 64, n - 63);
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error(), BriselAPIError::parse_error("signature index is out of bounds", std::to_string(n - 63)));
  EXPECT_EQ(copy, original);
  // The range runs backwards while the signature index 0 would fit, so the error has to come from
  // the range check.
  auto range = brs0().sign_in_place(pk_of(pair), sk_of(pair), copy, 10, 5, 0);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), BriselAPIError::invalid_argument("range is out of bounds", "range", "10..5"));
  auto past = brs0().sign_in_place(pk_of(pair), sk_of(pair), copy, 0, n + 1, 0);
  ASSERT_FALSE(past);
  // The value is written out for n = 200: the end, n + 1 = 201, lies one past the buffer.
  EXPECT_EQ(past.error().value(), "0..201");
  // Adding 64 to this index wraps around to 53, which is less than 200. A bounds check that formed
  // the plain sum would accept it, so this case requires a comparison that cannot overflow.
  auto overflow = brs0().sign_in_place(pk_of(pair), sk_of(pair), copy, 0, 1, std::numeric_limits<std::size_t>::max() - 10);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "signature index is out of bounds");

  EXPECT_EQ(brs0().verify_in_place(pk_of(pair), buffer, 0, n - 64, n - 63).error(),
            BriselAPIError::internal("signature index is out of bounds"));
  EXPECT_EQ(brs0().verify_in_place(pk_of(pair), buffer, 5, 4, 0).error(), BriselAPIError::internal("range is out of bounds"));
}

// ---------------------------------------------------------------------------------------------
// Key agreement and key conversions

TEST(Brs0KeyAgreement, IsSymmetricAndHashedWithItsPrefix) {
  const KeyPair a = brs0().generate_keypair();
  const KeyPair b = brs0().generate_keypair();
  // Each side combines its own secret with the other's public key. The two results must be equal,
  // and the kind is part of the comparison.
  auto ab = brs0().compute_dh(pk_of(b), sk_of(a));
  auto ba = brs0().compute_dh(pk_of(a), sk_of(b));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->kind, CRYPTO_KIND_BRS0);

  // Independently: libsodium's Ed25519 -> X25519 conversions and X25519, then BLAKE3 with the prefix.
  std::array<std::uint8_t, 32> xpk, xsk, raw;
  // Takes b's public key from its Edwards form to the Montgomery u coordinate that X25519 works
  // with.
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(xpk.data(), b.value.key.bytes.data()), 0);
  std::array<std::uint8_t, 64> h;
  // An Ed25519 seed is not itself the scalar: the scalar comes from the first 32 bytes of its
  // SHA-512. They are copied unclamped, because libsodium's X25519 does the clamping.
  crypto_hash_sha512(h.data(), a.value.secret.bytes.data(), 32);
  std::copy_n(h.begin(), 32, xsk.begin());
  ASSERT_EQ(crypto_scalarmult_curve25519(raw.data(), xsk.data(), xpk.data()), 0);
  // The raw X25519 output must not come out as the shared secret; the value handed out is its
  // hash.
  EXPECT_NE(to_hex(raw), to_hex(ab->value.view()));
  // The prefix goes in front of the raw output. Swapping the two would give another digest and
  // break agreement with peers that derive the same secret.
  Bytes prefixed(kBrs0DhPrefix.begin(), kBrs0DhPrefix.end());
  prefixed.insert(prefixed.end(), raw.begin(), raw.end());
  EXPECT_EQ(brs0().generate_hash(prefixed).value.bytes, ab->value.bytes);

  // generate_shared_secret: BLAKE3(dh || domain || "BRISEL_API"); empty domain still gets the suffix.
  for (std::string_view domain : {"", "domain"}) {
    auto g = brs0().generate_shared_secret(pk_of(b), sk_of(a), text_view(domain));
    ASSERT_TRUE(g);
    // The input starts from the 32 bytes of the compute_dh result. With the ten-character suffix
    // it is 42 bytes long for the empty domain and 48 for "domain".
    Bytes input = ab->value.bytes;
    input.insert(input.end(), domain.begin(), domain.end());
    input.insert(input.end(), kBrs0SharedSecretSuffix.begin(), kBrs0SharedSecretSuffix.end());
    EXPECT_EQ(brs0().generate_hash(input).value.bytes, g->value.bytes);
  }
  // The same two keys under different domains must give unrelated secrets, so a secret made for
  // one use does not serve for another.
  EXPECT_NE(*brs0().generate_shared_secret(pk_of(b), sk_of(a), text_view("x")),
            *brs0().generate_shared_secret(pk_of(b), sk_of(a), text_view("y")));
}

TEST(Brs0KeyAgreement, Failures) {
  const KeyPair a = brs0().generate_keypair();
  // The neutral element maps to u = 0: the X25519 result is all zero.
  const PublicKey identity{CRYPTO_KIND_BRS0, BarePublicKey(from_hex("0100000000000000000000000000000000000000000000000000000000000000"))};
  const PublicKey not_point{CRYPTO_KIND_BRS0, BarePublicKey(from_hex("0200000000000000000000000000000000000000000000000000000000000000"))};
  const PublicKey short_key{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(31, 9))};
  // Both operations are wrapped in the same std::function type, because the elements of the list
  // need a common type and each lambda has its own. The loop then demands the same errors of both,
  // so generate_shared_secret has to pass on what the key agreement reports.
  for (auto op : {std::function<APIResult<SharedSecret>(const PublicKey&)>(
                      [&](const PublicKey& k) { return brs0().compute_dh(k, sk_of(a)); }),
                  std::function<APIResult<SharedSecret>(const PublicKey&)>(
                      [&](const PublicKey& k) { return brs0().generate_shared_secret(k, sk_of(a), Bytes{}); })}) {
    EXPECT_EQ(op(identity).error(), BriselAPIError::generic("dh was not contributory"));
    EXPECT_EQ(op(short_key).error(), BriselAPIError::internal("could not convert slice to array"));
    // Only the error kind is pinned for a key that is no curve point; its message is left open.
    EXPECT_EQ(op(not_point).error().kind(), BriselAPIError::Kind::Internal);
  }
}

TEST(Brs0Keys, EncapsulationKeysFollowTheSigningKeys) {
  const KeyPair pair = brs0().generate_keypair();
  auto enc = brs0().encapsulation_key_from_signing_key(pk_of(pair));
  auto dec = brs0().decapsulation_key_from_signing_secret(sk_of(pair));
  ASSERT_TRUE(enc && dec);
  std::array<std::uint8_t, 32> from_secret;
  // Multiplying the base point by the converted secret must give the converted public key. The two
  // conversions take different routes, one through the hash of the seed and one through the curve
  // point, so this shows that they belong to the same pair.
  crypto_scalarmult_curve25519_base(from_secret.data(), dec->value.bytes.data());
  EXPECT_EQ(to_hex(from_secret), to_hex(enc->value.view()));
  // libsodium's conversion agrees for ordinary keys.
  std::array<std::uint8_t, 32> sodium_pk;
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(sodium_pk.data(), pair.value.key.bytes.data()), 0);
  EXPECT_EQ(to_hex(sodium_pk), to_hex(enc->value.view()));

  // The error reports the length as text, "33" here, and does not repeat the secret itself.
  auto long_secret = brs0().decapsulation_key_from_signing_secret(SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(33, 1))});
  EXPECT_EQ(long_secret.error(), BriselAPIError::invalid_argument("decapsulation_key_from_signing_secret", "secret", "33"));
  auto bad = brs0().encapsulation_key_from_signing_key(
      PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(from_hex("0200000000000000000000000000000000000000000000000000000000000000"))});
  ASSERT_FALSE(bad);
  // The context names the operation and the argument names the parameter at fault, so a caller can
  // tell this refusal from other failures to read a key.
  EXPECT_EQ(bad.error().context(), "encapsulation_key_from_signing_key");
  EXPECT_EQ(bad.error().argument(), "key");

  // An HPKE pair is a plain X25519 pair: its public key is the secret times the base point
  // directly, without the seed hashing that signing keys go through.
  const KeyPair hpke_pair = brs0().generate_hpke_keypair();
  std::array<std::uint8_t, 32> hpke_pub;
  crypto_scalarmult_curve25519_base(hpke_pub.data(), hpke_pair.value.secret.bytes.data());
  EXPECT_EQ(to_hex(hpke_pub), to_hex(hpke_pair.value.key.view()));
}

// The node links no AES-GCM (it loads no OpenSSL): an HPKE suite with it is refused as unsupported, at
// sealing and at opening, while the node's own suite (ChaCha20-Poly1305) works.
TEST(Brs0Keys, HpkeWithoutTheAesLibraryRefusesAesSuitesAndKeepsChaCha) {
  const hpke::KeyPair pair = hpke::generate_key_pair();
  const Bytes text = {1, 2, 3};
  // The two suites differ in the AEAD alone, so a difference in outcome comes from the cipher and
  // not from the key encapsulation or the key derivation.
  const hpke::Suite aes{hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256, hpke::AeadId::Aes128Gcm};
  const hpke::Suite chacha{hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256, hpke::AeadId::ChaCha20Poly1305};
  auto refused = hpke::seal_base(aes, pair.public_key, {}, {}, text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), hpke::Error::UnsupportedSuite);
  // A 16-byte key and a 12-byte nonce are the right sizes for AES-128-GCM, and the 32 bytes opened
  // below leave room for a 16-byte tag. The refusal is therefore about the suite and not about a
  // length.
  EXPECT_EQ(hpke::aead_seal(hpke::AeadId::Aes128Gcm, Bytes(16), Bytes(12), {}, text).error(), hpke::Error::UnsupportedSuite);
  EXPECT_EQ(hpke::aead_open(hpke::AeadId::Aes128Gcm, Bytes(16), Bytes(12), {}, Bytes(32)).error(), hpke::Error::UnsupportedSuite);
  auto sealed = hpke::seal_base(chacha, pair.public_key, {}, {}, text);
  ASSERT_TRUE(sealed);
  // The ciphertext was sealed under the other suite. The error must still be UnsupportedSuite and
  // not a failed authentication, which shows that the suite is refused in its own right.
  EXPECT_EQ(hpke::open_base(aes, sealed->enc, hpke::view(pair.private_key), {}, {}, sealed->ciphertext).error(),
            hpke::Error::UnsupportedSuite);
  auto opened = hpke::open_base(chacha, sealed->enc, hpke::view(pair.private_key), {}, {}, sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), text);
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST(Brs0Checks, KindIsExaminedBeforeLength) {
  const FourCC other("ZZZ2");
  // The result is computed while the table is built; the loop below just compares it. An empty
  // error means that the check has to pass.
  struct Case {
    std::string name;
    APIResult<void> result;
    std::optional<std::string> error;
  };
  // The order of checks is pinned by the rows that are wrong in two ways. "shared kind" has a
  // foreign kind and 31 bytes, and must report the kind. "pair public first" has a 30-byte public
  // key and a 31-byte secret, and must report the public key.
  const std::vector<Case> cases = {
      {"shared ok", brs0().check_shared_secret(SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(32))}), {}},
      {"shared kind", brs0().check_shared_secret(SharedSecret{other, BareSharedSecret(Bytes(31))}), "incorrect shared secret kind"},
      {"shared len", brs0().check_shared_secret(SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(31))}),
       "invalid shared secret length: 31 != 32"},
      {"nonce ok", brs0().check_nonce(Nonce(Bytes(24))), {}},
      {"nonce len", brs0().check_nonce(Nonce(Bytes(23))), "invalid nonce length: 23 != 24"},
      {"digest kind", brs0().check_hash_digest(HashDigest{other, BareHashDigest(Bytes(32))}), "incorrect hash digest kind"},
      {"digest len", brs0().check_hash_digest(HashDigest{CRYPTO_KIND_BRS0, BareHashDigest(Bytes(33))}),
       "invalid hash digest length: 33 != 32"},
      {"public kind", brs0().check_public_key(PublicKey{other, BarePublicKey(Bytes(1))}), "incorrect public key kind"},
      {"public len", brs0().check_public_key(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(0))}),
       "invalid public key length: 0 != 32"},
      {"secret kind", brs0().check_secret_key(SecretKey{other, BareSecretKey(Bytes(32))}), "incorrect secret key kind"},
      {"secret len", brs0().check_secret_key(SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(64))}),
       "invalid secret key length: 64 != 32"},
      {"signature kind", brs0().check_signature(Signature{other, BareSignature(Bytes(64))}), "incorrect signature kind"},
      {"signature len", brs0().check_signature(Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes(32))}),
       "invalid signature length: 32 != 64"},
      {"pair ok", brs0().check_keypair(make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32)), BareSecretKey(Bytes(32)))), {}},
      {"pair kind", brs0().check_keypair(make_keypair(other, BarePublicKey(Bytes(1)), BareSecretKey(Bytes(1)))),
       "incorrect keypair kind"},
      {"pair secret", brs0().check_keypair(make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32)), BareSecretKey(Bytes(31)))),
       "invalid secret key length: 31 != 32"},
      {"pair public first", brs0().check_keypair(make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes(30)), BareSecretKey(Bytes(31)))),
       "invalid public key length: 30 != 32"},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_TRUE(c.result.has_value()) << c.name;
    } else {
      // Stops at a result that unexpectedly holds no error, since the next line reads the error
      // and must not do so on a success.
      ASSERT_FALSE(c.result.has_value()) << c.name;
      EXPECT_EQ(c.result.error(), BriselAPIError::generic(*c.error)) << c.name;
    }
  }
}

TEST(Brs0Checks, TypedHelpersForOtherComponents) {
  EXPECT_TRUE(ensure_crypto_kind_supported(CRYPTO_KIND_BRS0));
  // The wording depends on the helper: this one says "invalid crypto kind", while the typed
  // validators below say "unsupported crypto kind".
  EXPECT_EQ(ensure_crypto_kind_supported(FourCC("ZZZ0")).error(), BriselAPIError::generic("invalid crypto kind"));
  EXPECT_EQ(validate_typed_public_key(PublicKey{FourCC("ZZZ0"), BarePublicKey(Bytes(32))}).error(),
            BriselAPIError::generic("unsupported crypto kind"));
  EXPECT_EQ(validate_typed_public_key(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(3))}).error(),
            BriselAPIError::generic("invalid public key length: 3 != 32"));
  // The keypair and shared secret validators work on a crypto component, so they need a test node,
  // unlike the two helpers above.
  crypto_test::CryptoNode node;
  // Both keys are empty, so their lengths are wrong too. The kind is what gets reported, as in the
  // checks of the cryptosystem itself.
  EXPECT_EQ(validate_typed_keypair(*node.crypto, make_keypair(FourCC("ZZZ0"), {}, {})).error(),
            BriselAPIError::generic("unsupported crypto kind"));
  EXPECT_TRUE(validate_typed_keypair(*node.crypto, brs0().generate_keypair()));
  EXPECT_EQ(validate_typed_shared_secret(*node.crypto, SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(5))}).error(),
            BriselAPIError::generic("invalid shared secret length: 5 != 32"));
}

// ---------------------------------------------------------------------------------------------
// Hashing

TEST(Brs0Hashing, Blake3KnownAnswerAndReaders) {
  // The digest of the empty input is a fixed known answer. It ties the hash to BLAKE3 itself,
  // which comparing the two hash functions with each other could not do.
  EXPECT_EQ(to_hex(brs0().generate_hash(Bytes{}).value.view()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const Bytes data = brs0().random_bytes(100000);
  ByteViewReader reader(data);
  // Reading through a reader and hashing the whole buffer must give one digest for the same 100000
  // bytes.
  auto from_reader = brs0().generate_hash_reader(reader);
  ASSERT_TRUE(from_reader);
  const HashDigest digest = brs0().generate_hash(data);
  EXPECT_EQ(*from_reader, digest);
  EXPECT_EQ(brs0().validate_hash(data, digest), true);
  EXPECT_EQ(brs0().validate_hash(Bytes{1}, digest), false);
  // A digest of the wrong length is an error, while a well-formed digest of other data, as on the
  // line before, is a plain false.
  EXPECT_EQ(brs0().validate_hash(data, HashDigest{CRYPTO_KIND_BRS0, BareHashDigest(Bytes(31))}).error(),
            BriselAPIError::generic("invalid hash digest length: 31 != 32"));

  // A reader whose first read already fails. It keeps no state, so the same object serves for both
  // calls, and its text must come through unchanged as the message of a generic error.
  struct Failing : ByteReader {
    Result<std::size_t, std::string> read(std::span<std::uint8_t>) override { return Err(std::string("disk on fire")); }
  } failing;
  EXPECT_EQ(brs0().generate_hash_reader(failing).error(), BriselAPIError::generic("disk on fire"));
  EXPECT_EQ(brs0().validate_hash_reader(failing, digest).error(), BriselAPIError::generic("disk on fire"));
}

// ---------------------------------------------------------------------------------------------
// Passwords

TEST(Brs0Passwords, SaltBoundsPhcFormAndVerification) {
  const ByteView password = text_view("correct horse");
  // 7 and 49 lie just outside the accepted salt lengths, and the 8 and 48 used below are the two
  // ends that still work. Hashing and secret derivation apply the same bounds.
  for (std::size_t len : {7u, 49u}) {
    EXPECT_EQ(brs0().hash_password(password, Bytes(len, 1)).error(), BriselAPIError::generic("invalid salt length")) << len;
    EXPECT_EQ(brs0().derive_shared_secret(password, Bytes(len, 1)).error(), BriselAPIError::generic("invalid salt length"));
  }
  auto hash8 = brs0().hash_password(password, Bytes(8, 2));
  auto hash48 = brs0().hash_password(password, Bytes(48, 3));
  ASSERT_TRUE(hash8 && hash48);
  // The string carries its own parameters: the algorithm, its version, 19456 KiB of memory, two
  // passes and one lane. Verification can read them from there, so changing the defaults affects
  // new strings and not the reading of old ones.
  EXPECT_TRUE(hash8->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash8;
  EXPECT_EQ(brs0().verify_password(password, *hash48), true);
  // A wrong password is a normal answer and gives false. An error is kept for a stored string that
  // cannot be read, as the next cases show.
  EXPECT_EQ(brs0().verify_password(text_view("wrong"), *hash8), false);

  auto not_phc = brs0().verify_password(password, "not a phc string");
  ASSERT_FALSE(not_phc);
  EXPECT_EQ(not_phc.error().kind(), BriselAPIError::Kind::ParseError);
  EXPECT_EQ(not_phc.error().value(), "not a phc string");
  // The head is well formed, but the salt and hash fields contain characters outside the base64
  // alphabet, so this string has to fail at a later step than the one above.
  auto broken = brs0().verify_password(password, "$argon2id$v=19$m=19456,t=2,p=1$!!!$???");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), BriselAPIError::Kind::ParseError);
}

// Derivation has to be repeatable, because the same password and salt must lead to the same key
// again. The test pins that, and then compares the result with the hash inside the password
// string.
TEST(Brs0Passwords, DerivedSecretsAreDeterministicArgon2idOutput) {
  const Bytes salt(16, 5);
  auto a = brs0().derive_shared_secret(text_view("pw"), salt);
  auto b = brs0().derive_shared_secret(text_view("pw"), salt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->value.size(), 32u);
  // The same bytes as the hash inside the PHC string of the same password and salt.
  auto phc = brs0().hash_password(text_view("pw"), salt);
  ASSERT_TRUE(phc);
  // The hash is the last field of the string, so the part after the final dollar sign is taken.
  // Its 32 bytes are 43 characters of unpadded base64.
  const std::string tail = phc->substr(phc->rfind('$') + 1);
  std::string b64 = tail;
  // PHC strings use the standard base64 alphabet and the decoder here the URL form. The two differ
  // in two characters, which are swapped before decoding.
  for (auto& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  EXPECT_EQ(decode_base64url(b64).value(), a->value.bytes);
}

// ---------------------------------------------------------------------------------------------
// Symmetric encryption

SharedSecret key32(std::uint8_t fill = 7) { return SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(32, fill))}; }

TEST(Brs0Aead, RoundTripsAndMatchesTheCombinedLibraryCall) {
  const Nonce nonce = brs0().random_nonce();
  const SharedSecret key = brs0().random_shared_secret();
  for (std::size_t len : {0u, 1u, 64u, 1000u}) {
    const Bytes plain = brs0().random_bytes(len);
    const Bytes ad = crypto_test::to_bytes("ad");
    auto ct = brs0().encrypt_aead(plain, nonce, key, ad);
    ASSERT_TRUE(ct);
    // The ciphertext is as long as the plaintext plus a 16-byte tag, so the empty message gives 16
    // bytes.
    ASSERT_EQ(ct->size(), len + 16);
    Bytes reference(len + 16);
    unsigned long long rlen = 0;
    // In libsodium's combined form the tag follows the ciphertext. Equality with it therefore pins
    // the place of the tag as well as the bytes. The null argument is a secret nonce that this
    // cipher does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(reference.data(), &rlen, plain.data(), plain.size(), ad.data(), ad.size(),
                                               nullptr, nonce.bytes.data(), key.value.bytes.data());
    EXPECT_EQ(*ct, reference);
    EXPECT_EQ(brs0().decrypt_aead(*ct, nonce, key, ad), plain);
    // The in-place form grows the buffer by the 16-byte tag when it encrypts and takes the tag off
    // again when it decrypts, so the same buffer ends up equal to the plaintext.
    Bytes in_place = plain;
    ASSERT_TRUE(brs0().encrypt_in_place_aead(in_place, nonce, key, ad));
    EXPECT_EQ(in_place, *ct);
    ASSERT_TRUE(brs0().decrypt_in_place_aead(in_place, nonce, key, ad));
    EXPECT_EQ(in_place, plain);
  }
  // Absent and empty associated data are the same.
  auto ct = brs0().encrypt_aead(Bytes{1, 2, 3}, nonce, key);
  EXPECT_EQ(brs0().decrypt_aead(*ct, nonce, key, Bytes{}), (Bytes{1, 2, 3}));
}

// Decrypting in place must not hand out plaintext that failed authentication or destroy the
// caller's data. Each changed ciphertext therefore has to be found in the buffer exactly as it was
// before the call.
TEST(Brs0Aead, TamperingFailsAndLeavesTheBufferAsItWas) {
  const Nonce nonce = brs0().random_nonce();
  const SharedSecret key = key32();
  const Bytes ad{9, 9};
  const Bytes ct = *brs0().encrypt_aead(Bytes(40, 1), nonce, key, ad);
  // Runs over all 56 bytes, the 40 of the message and the 16 of the tag, so a change in either
  // part has to be caught.
  for (std::size_t i = 0; i < ct.size(); ++i) {
    Bytes bad = ct;
    bad[i] ^= 0x10;
    const Bytes before = bad;
    auto r = brs0().decrypt_in_place_aead(bad, nonce, key, ad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), BriselAPIError::generic("aead::Error"));
    EXPECT_EQ(bad, before);
  }
  // The associated data has the same length and differs in its last byte. It is not part of the
  // ciphertext, yet it is authenticated with it.
  EXPECT_FALSE(brs0().decrypt_aead(ct, nonce, key, Bytes{9, 8}));
  // 15 bytes cannot even hold the tag. The message text is also not the one the in-place form gave
  // above: decrypt_aead puts "Generic: " in front of it.
  auto short_ct = brs0().decrypt_aead(Bytes(15), nonce, key);
  EXPECT_EQ(short_ct.error(), BriselAPIError::generic("Generic: aead::Error"));
  // An empty message is still authenticated: it encrypts to the tag alone and comes back empty,
  // which is a success and not an error.
  EXPECT_EQ(brs0().encrypt_aead(Bytes{}, nonce, key)->size(), 16u);
  EXPECT_EQ(brs0().decrypt_aead(*brs0().encrypt_aead(Bytes{}, nonce, key), nonce, key), Bytes{});
}

TEST(Brs0Aead, NonceAndKeyErrorsOfEveryOperation) {
  const Nonce short_nonce(Bytes(23));
  const Nonce nonce(Bytes(24));
  const SharedSecret key = key32();
  const BriselAPIError nonce_error = BriselAPIError::generic("invalid nonce length: 23 != 24");
  // 20 bytes are more than a tag, so the decrypting calls cannot fail for a short input and the
  // nonce is what they must complain about.
  Bytes buf(20);
  std::array<std::uint8_t, 20> out{};
  EXPECT_EQ(brs0().encrypt_aead(buf, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().decrypt_aead(buf, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().encrypt_in_place_aead(buf, short_nonce, key).error(), nonce_error);
  // In-place decryption reports the short nonce as an internal error with its own text, unlike the
  // seven other calls of this list. Callers that match on the error see this difference.
  EXPECT_EQ(brs0().decrypt_in_place_aead(buf, short_nonce, key).error(),
            BriselAPIError::internal("could not convert slice to array"));
  EXPECT_EQ(brs0().crypt_in_place_no_auth(buf, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().crypt_b2b_no_auth(buf, out, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().crypt_no_auth_aligned_8(buf, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().crypt_no_auth_unaligned(buf, short_nonce, key).error(), nonce_error);

  const SharedSecret short_key{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(31))};
  // The key has a foreign kind and the wrong length at once, so the expected message shows that
  // the kind is examined first here too.
  const SharedSecret other_kind{FourCC("ZZZ2"), BareSharedSecret(Bytes(31))};
  for (const auto& [k, message] : {std::pair{short_key, std::string("invalid shared secret length: 31 != 32")},
                                   std::pair{other_kind, std::string("incorrect shared secret kind")}}) {
    const BriselAPIError e = BriselAPIError::generic(message);
    EXPECT_EQ(brs0().encrypt_aead(buf, nonce, k).error(), e);
    EXPECT_EQ(brs0().decrypt_aead(buf, nonce, k).error(), e);
    EXPECT_EQ(brs0().decrypt_in_place_aead(buf, short_nonce, k).error(), e);  // the secret is checked first here
    EXPECT_EQ(brs0().crypt_b2b_no_auth(buf, out, nonce, k).error(), e);
  }
}

TEST(Brs0Stream, KeystreamFromBlockZeroAndSymmetric) {
  const Nonce nonce = brs0().random_nonce();
  const SharedSecret key = brs0().random_shared_secret();
  const Bytes input = brs0().random_bytes(1000);
  Bytes once(input.size()), twice(input.size());
  ASSERT_TRUE(brs0().crypt_b2b_no_auth(input, once, nonce, key));
  // The cipher only XORs a keystream, so running it a second time with the same key and nonce
  // undoes the first. Encrypting and decrypting are one operation.
  ASSERT_TRUE(brs0().crypt_b2b_no_auth(once, twice, nonce, key));
  EXPECT_EQ(twice, input);
  Bytes keystream(input.size());
  // libsodium's stream call starts at block 0, so equality byte by byte also fixes the starting
  // counter.
  crypto_stream_xchacha20(keystream.data(), keystream.size(), nonce.bytes.data(), key.value.bytes.data());
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(once[i], input[i] ^ keystream[i]);
  const Bytes aead = *brs0().encrypt_aead(input, nonce, key);
  // The authenticated cipher spends block 0 on its Poly1305 key and encrypts from block 1 on. The
  // same key and nonce therefore give other bytes, and one form cannot read what the other wrote.
  EXPECT_FALSE(std::equal(once.begin(), once.end(), aead.begin()));

  Bytes in_place = input;
  ASSERT_TRUE(brs0().crypt_in_place_no_auth(in_place, nonce, key));
  EXPECT_EQ(in_place, once);
  // 13 is no multiple of 8. The aligned form must still return 13 bytes, without padding, and the
  // alignment concerns the start of its storage.
  const Bytes thirteen = brs0().random_bytes(13);
  auto aligned = brs0().crypt_no_auth_aligned_8(thirteen, nonce, key);
  auto unaligned = brs0().crypt_no_auth_unaligned(thirteen, nonce, key);
  ASSERT_TRUE(aligned && unaligned);
  EXPECT_EQ(aligned->size(), 13u);
  EXPECT_EQ(*aligned, *unaligned);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned->data()) % 8, 0u);
}

// ---------------------------------------------------------------------------------------------
// Key text forms and groups

TEST(TypedKeyHelpers, TwoPartKeysAndKeyPairText) {
  const KeyPair pair = brs0().generate_keypair();
  const std::string text(key_pair_display(pair).view());
  // The text is the four-character kind and the two keys, joined by colons. A 32-byte key takes 43
  // characters of unpadded base64url, so the whole is 92 characters long.
  EXPECT_EQ(text.size(), 4u + 1 + 43 + 1 + 43);
  EXPECT_EQ(parse_key_pair(text).value(), pair);
  // Cutting five characters removes the kind and its colon.
  EXPECT_EQ(parse_key_pair(text.substr(5)).value(), pair);  // no kind: BRS0
  // The debug form of a pair shows the public key and leaves the secret out, and a secret key by
  // itself shows nothing but its type name. This keeps secrets out of logs and of test output.
  EXPECT_EQ(debug_form(pair), "KeyPair(" + encode_base64url(pair.value.key.view()) + ")");
  EXPECT_EQ(debug_form(sk_of(pair)), "SecretKey");

  struct Case {
    std::string text;
    BriselAPIError error;
  };
  // The rows fail at successive stages. First come one and three parts instead of two. Then comes
  // a lone "A", which carries 6 bits and so cannot make a byte. Last is a part of a valid length
  // with an equals sign in its middle.
  const std::vector<Case> cases = {
      {"abc", BriselAPIError::parse_error("input has incorrect parts", "parts=1")},
      {"a:b:c", BriselAPIError::parse_error("input has incorrect parts", "parts=3")},
      {"AAAA:A", BriselAPIError::generic("failed to get decode length")},
      {"AA=A:AAAA", BriselAPIError::generic("failed to decode")},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_two_part_key(c.text).error(), c.error) << c.text;
  // "AQ" is the values 0 and 16, the bits 000000 010000, whose first eight make the byte 1. In the
  // same way "Ag" gives 2.
  auto two = decode_two_part_key("AQ:Ag");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->first, Bytes{1});
  EXPECT_EQ(two->second, Bytes{2});
}

// The keys are added out of order on purpose. After the first three the group has to be BRS0,
// AAA0, ZZZ9, so BRS0 leads although AAA0 sorts before it. The fourth add meets an existing kind
// and takes its place, so the size stays at 3 and the value becomes 4.
TEST(TypedKeyHelpers, GroupAddReplacesSameKindAndSortsBrs0First) {
  PublicKeyGroup group;
  typed_key_group_add(group, PublicKey{FourCC("ZZZ9"), BarePublicKey(Bytes{1})});
  typed_key_group_add(group, PublicKey{FourCC("AAA0"), BarePublicKey(Bytes{2})});
  typed_key_group_add(group, PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes{3})});
  typed_key_group_add(group, PublicKey{FourCC("AAA0"), BarePublicKey(Bytes{4})});
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group.items[0].kind, CRYPTO_KIND_BRS0);
  EXPECT_EQ(group.items[1].kind, FourCC("AAA0"));
  EXPECT_EQ(group.items[1].value.bytes, Bytes{4});
  EXPECT_EQ(group.items[2].kind, FourCC("ZZZ9"));
  EXPECT_EQ(typed_key_group_get(group, FourCC("ZZZ9"))->value.bytes, Bytes{1});
  // A kind that the group does not hold gives an empty result.
  EXPECT_FALSE(typed_key_group_get(group, FourCC("ZZZ4")));
}

}  // namespace
}  // namespace brisel

// ---------------------------------------------------------------------------------------------
// The Ed25519ph verifier's own curve arithmetic against libsodium's single multiplications, and
// the strict checks against an independent Ed25519ph written from RFC 8032 in plain Python
// (big integers and hashlib), which also builds the signatures only a lax verifier accepts.
// A namespace of its own: these helpers stay apart from the ones above and, in the unity build,
// from other test files'.
namespace brisel::ed25519ph_verify_test {
namespace {

namespace fs = std::filesystem;
using crypto_test::from_hex;
using crypto_test::to_hex;

using Span32 = std::span<const std::uint8_t, 32>;
using Span64 = std::span<const std::uint8_t, 64>;

// These make fixed-size views and copy nothing. The argument must hold at least that many bytes,
// which is not checked, and must outlive the view. A temporary passed directly in a call is fine,
// as it lives until the end of the full expression.
Span32 s32(const Bytes& b) { return Span32(b.data(), 32); }
Span32 s32(const ed25519::Bytes32& b) { return Span32(b.data(), 32); }
Span64 s64(const Bytes& b) { return Span64(b.data(), 64); }

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // Skips the call for an empty vector, whose data pointer may be null.
  if (n > 0) randombytes_buf(out.data(), out.size());
  return out;
}

// A point of order 8 (the curve's torsion).
const Bytes kOrder8 = from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
// The neutral element is the point x = 0, y = 1, so its encoding is the little-endian number 1
// with the sign bit clear.
const Bytes kIdentity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");

// Adds two encoded points. The operands may have a torsion part, which the tests below depend on,
// but both have to lie on the curve, or the expectation fails.
Bytes point_add(const Bytes& p, const Bytes& q) {
  Bytes out(32);
  EXPECT_EQ(crypto_core_ed25519_add(out.data(), p.data(), q.data()), 0);
  return out;
}

// [s]B - [k]P from libsodium's separate operations (identity for a zero product).
Bytes sodium_combination(const Bytes& s, const Bytes& k, const Bytes& p) {
  Bytes sb(32), kp(32), out(32);
  // libsodium reports a zero product as a failure instead of returning the neutral element, so
  // that result is put in by hand. The variant without clamping is needed because clamping would
  // change the scalar.
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()) != 0) sb = kIdentity;
  // P of prime order only: libsodium refuses any other.
  if (crypto_scalarmult_ed25519_noclamp(kp.data(), k.data(), p.data()) != 0) kp = kIdentity;
  EXPECT_EQ(crypto_core_ed25519_sub(out.data(), sb.data(), kp.data()), 0);
  return out;
}

TEST(Ed25519phVerifier, DoubleScalarMultiplicationAgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  // The torsion point really is of order 8.
  Bytes t = kOrder8;
  // On entry to step i, t is [i]T. The loop therefore sees that [1]T to [7]T are not the neutral
  // element, and the last addition makes [8]T, which must be.
  for (int i = 1; i < 8; ++i) {
    EXPECT_NE(t, kIdentity) << i;
    t = point_add(t, kOrder8);
  }
  EXPECT_EQ(t, kIdentity);

  const Bytes zero(32, 0);
  Bytes one(32, 0);
  one[0] = 1;
  // L - 1, the largest reduced scalar.
  const Bytes l_minus_1 = from_hex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  struct Case {
    std::string name;
    Bytes s, k;
  };
  auto scalar = [] {
    Bytes out(32);
    crypto_core_ed25519_scalar_random(out.data());
    return out;
  };
  // The fixed rows cover the scalars at the ends of the range. L - 1 acts as -1, so "L-1 both" has
  // to give P - B, and "L-1 and one" gives -B - P. With both scalars zero the result is the
  // neutral element.
  std::vector<Case> cases = {{"zero both", zero, zero},   {"zero s", zero, scalar()},         {"zero k", scalar(), zero},
                             {"one and one", one, one}, {"L-1 both", l_minus_1, l_minus_1}, {"L-1 and one", l_minus_1, one}};
  for (int i = 0; i < 200; ++i) cases.push_back({"random " + std::to_string(i), scalar(), scalar()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p(32);
    // libsodium's random points lie in the prime-order group, which sodium_combination needs. Each
    // case gets a new one.
    crypto_core_ed25519_random(p.data());
    const Bytes want = sodium_combination(c.s, c.k, p);
    // Computes [s]B - [k]P in one go, the combination that verification compares with R. The
    // result is empty when the point does not decompress.
    const auto got = ed25519::detail::double_scalar_vartime(s32(c.s), s32(c.k), s32(p));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(to_hex(*got), to_hex(want));

    // A point with a torsion part: [k](P + T) = [k]P + [k mod 8]T.
    const Bytes mixed = point_add(p, kOrder8);
    Bytes kt = kIdentity;
    // The scalar is little-endian, so k mod 8 is found in the lowest byte alone. With k[0] = 45,
    // for example, the loop adds T five times. Multiples of 8 vanish because T has order 8.
    for (int j = 0; j < c.k[0] % 8; ++j) kt = point_add(kt, kOrder8);
    Bytes want_mixed(32);
    ASSERT_EQ(crypto_core_ed25519_sub(want_mixed.data(), want.data(), kt.data()), 0);
    const auto got_mixed = ed25519::detail::double_scalar_vartime(s32(c.s), s32(c.k), s32(mixed));
    ASSERT_TRUE(got_mixed.has_value());
    EXPECT_EQ(to_hex(*got_mixed), to_hex(want_mixed));
  }

  // A y with no x on the curve does not decompress.
  const Bytes not_a_point = from_hex("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed25519::detail::double_scalar_vartime(s32(one), s32(one), s32(not_a_point)).has_value());
}

// The verifier remembers keys that passed the point check, by their exact bytes: a small-order key
// in the slot of a valid key that verified before is still refused.
TEST(Ed25519phVerifier, ARememberedValidKeyDoesNotVouchForAnotherInItsSlot) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes msg = crypto_test::to_bytes("slot");
  // A valid key that shares the identity's slot of the point-check memory.
  Bytes seed(32), pk;
  // The slot depends on a keyed hash, so a fitting key cannot be written down and has to be
  // searched for. One key in 128 fits on average, so the limit is far off. The count of 128 has to
  // be the one the verifier uses for this memory, or the two keys would not really share a slot.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100000);
    randombytes_buf(seed.data(), seed.size());
    const auto derived = ed25519::public_key_from_seed(s32(seed));
    if (ed25519::detail::cache_slot_of_key(derived, 128) == ed25519::detail::cache_slot_of_key(s32(kIdentity), 128)) {
      pk.assign(derived.begin(), derived.end());
      break;
    }
  }
  const auto sig = ed25519::sign_ph(s32(seed), s32(pk), kBrs0SignContext, msg);
  // This first check puts the key into the slot. It has to come before the refusal below, which is
  // meant to meet a slot that holds a key already accepted.
  EXPECT_TRUE(ed25519::verify_ph(sig, s32(pk), kBrs0SignContext, msg));
  // R = identity, S = 0 satisfies [S]B - [k]A = R for A = identity: only the point check refuses.
  const Bytes zero_r = from_hex(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed25519::verify_ph(s64(zero_r), s32(kIdentity), kBrs0SignContext, msg));
  // And the remembered key still verifies.
  EXPECT_TRUE(ed25519::verify_ph(sig, s32(pk), kBrs0SignContext, msg));
}

// The verifier keeps each key it prepared (decompressed, checked, its table of multiples) in a
// slot chosen by a keyed hash of the key: keys sharing a slot, good and bad, each keep their own verdict.
TEST(Ed25519phVerifier, KeysSharingAPreparedSlotKeepTheirOwnVerdicts) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes msg = crypto_test::to_bytes("prepared");
  struct Signer {
    Bytes seed, pk;
    ed25519::Bytes64 sig{};
  };
  // y = 2 has no x on the curve; the others are chosen to share its slot.
  Bytes not_a_point = from_hex("0200000000000000000000000000000000000000000000000000000000000000");
  std::vector<Signer> signers;
  // Collects two signers whose keys fall into the slot of the encoding that is no point. Each
  // takes about 64 tries, and the count of 64 has to match the verifier's table of prepared keys.
  while (signers.size() < 2) {
    Signer s{random_bytes(32), {}};
    const auto derived = ed25519::public_key_from_seed(s32(s.seed));
    if (ed25519::detail::cache_slot_of_key(derived, 64) != ed25519::detail::cache_slot_of_key(s32(not_a_point), 64))
      continue;
    s.pk.assign(derived.begin(), derived.end());
    s.sig = ed25519::sign_ph(s32(s.seed), s32(s.pk), kBrs0SignContext, msg);
    signers.push_back(std::move(s));
  }
  // The references are taken after the vector has stopped growing, since a later push_back could
  // move the elements and leave them dangling.
  const Bytes& a = signers[0].pk;
  const Bytes& b = signers[1].pk;
  // Within a round the checks alternate between the three keys, so each one tends to find the slot
  // used by another. The second round repeats them with whatever the first left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(ed25519::verify_ph_checked(signers[0].sig, s32(a), kBrs0SignContext, msg), ed25519::Verdict::Valid);
    EXPECT_EQ(ed25519::verify_ph_checked(signers[0].sig, s32(b), kBrs0SignContext, msg), ed25519::Verdict::Invalid);
    EXPECT_EQ(ed25519::verify_ph_checked(signers[1].sig, s32(b), kBrs0SignContext, msg), ed25519::Verdict::Valid);
    // This verdict is separate from Invalid: a key that does not decompress must still be told
    // apart from a signature that does not match, even right after a good key used the slot.
    EXPECT_EQ(ed25519::verify_ph_checked(signers[1].sig, s32(not_a_point), kBrs0SignContext, msg),
              ed25519::Verdict::NotAPoint);
    EXPECT_FALSE(ed25519::decompresses(s32(not_a_point)));
    EXPECT_TRUE(ed25519::decompresses(s32(a)));
    EXPECT_EQ(ed25519::verify_ph_checked(signers[1].sig, s32(a), kBrs0SignContext, msg), ed25519::Verdict::Invalid);
  }
  // The identity decompresses but is refused as a key, in whatever slot it is prepared.
  const Bytes zero_r = from_hex(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(ed25519::verify_ph_checked(s64(zero_r), s32(kIdentity), kBrs0SignContext, msg), ed25519::Verdict::Invalid);
  EXPECT_TRUE(ed25519::decompresses(s32(kIdentity)));
}

// A peer that grinds keys can choose their bytes, not their slots: keys equal to a victim's in every
// byte but the middle ones spread over the key caches instead of all evicting the victim's entry.
TEST(Ed25519phVerifier, KeysAlikeInTheirEdgeBytesDoNotShareACacheSlot) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t slots : {std::size_t{64}, std::size_t{128}}) {
    SCOPED_TRACE(slots);
    ed25519::Bytes32 key{};
    key[0] = 0x5A;
    key[31] = 0x21;
    const std::size_t victim = ed25519::detail::cache_slot_of_key(key, slots);
    std::set<std::size_t> seen;
    std::size_t on_victim = 0;
    // Makes 256 keys for 64 slots and 512 for 128. The counter is spread over bytes 15 and 16, so
    // the keys stay distinct beyond 255, and it starts at 1 because 0 would be the first key
    // itself.
    for (unsigned i = 1; i <= 4 * slots; ++i) {
      key[15] = static_cast<std::uint8_t>(i);
      key[16] = static_cast<std::uint8_t>(i >> 8);
      const std::size_t at = ed25519::detail::cache_slot_of_key(key, slots);
      ASSERT_LT(at, slots);
      seen.insert(at);
      // The comparison counts as 0 or 1, so this is the number of keys that landed on the first
      // key's slot.
      on_victim += at == victim;
    }
    // 4 keys a slot on average: all 4*slots on one slot was the attack; a fair spread misses few slots.
    EXPECT_GT(seen.size(), slots * 3 / 4);
    // The average is 4 keys per slot. The bound of 24 leaves wide room for chance, as the hash key
    // and so the distribution are not fixed, while still failing for keys that crowd together.
    EXPECT_LT(on_victim, 24u);
  }
}

// A signature found valid is remembered by everything its verdict depends on: the same signature
// with any one input changed (message, context, key, a bit of R or S) is checked afresh and refused,
// and the remembered one still verifies, also from another thread.
TEST(Ed25519phVerifier, ARememberedSignatureVouchesOnlyForItsExactInputs) {
  ASSERT_GE(sodium_init(), 0);
  // Both memories: by pre-hash, and published messages kept whole.
  for (auto* check : {&ed25519::verify_ph_checked, &ed25519::verify_published_ph_checked}) {
    SCOPED_TRACE(check == &ed25519::verify_ph_checked ? "by pre-hash" : "published");
    const Bytes seed = random_bytes(32);
    const auto pk = ed25519::public_key_from_seed(s32(seed));
    const Bytes other_seed = random_bytes(32);
    const auto other_pk = ed25519::public_key_from_seed(s32(other_seed));
    const Bytes msg = crypto_test::to_bytes("ZZZ0 remembered");
    const auto sig = ed25519::sign_ph(s32(seed), s32(pk), kBrs0SignContext, msg);
    // The first successful check is what fills the memory. Without it the changed inputs below
    // would be tested against nothing remembered.
    ASSERT_EQ(check(sig, s32(pk), kBrs0SignContext, msg), ed25519::Verdict::Valid);

    struct Case {
      std::string name;
      ed25519::Bytes64 sig;
      ed25519::Bytes32 key;
      std::string context;
      Bytes message;
    };
    // Works on a copy, so the good signature stays intact. Byte 3 lies in R, which is bytes 0 to
    // 31, and byte 40 in S, which is bytes 32 to 63.
    auto flipped = [&sig](std::size_t byte) {
      auto out = sig;
      out[byte] ^= 1;
      return out;
    };
    Bytes other_msg = msg;
    other_msg.back() ^= 1;
    Bytes longer_msg = msg;
    // The longer message begins with all of the remembered one, and the remembered one begins with
    // all of the shorter. A comparison that looked at a common prefix and not at the length would
    // confuse them.
    longer_msg.push_back(0);
    const Bytes shorter_msg(msg.begin(), msg.end() - 1);
    const std::vector<Case> cases = {
        {"another message", sig, pk, std::string(kBrs0SignContext), other_msg},
        {"a longer message", sig, pk, std::string(kBrs0SignContext), longer_msg},
        {"a shorter message", sig, pk, std::string(kBrs0SignContext), shorter_msg},
        {"an empty message", sig, pk, std::string(kBrs0SignContext), Bytes{}},
        {"another context", sig, pk, std::string(kBrs0SignContext) + "1", msg},
        {"an empty context", sig, pk, "", msg},
        {"another key", sig, other_pk, std::string(kBrs0SignContext), msg},
        {"a bit of R", flipped(3), pk, std::string(kBrs0SignContext), msg},
        {"a bit of S", flipped(40), pk, std::string(kBrs0SignContext), msg},
    };
    // The second round asks for the refused inputs again, so a refusal must not have been
    // remembered as a success. The good signature is checked at the end of each round to show that
    // the refusals did not disturb it.
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " round " + std::to_string(round));
        EXPECT_EQ(check(c.sig, s32(c.key), c.context, c.message), ed25519::Verdict::Invalid);
      }
      EXPECT_EQ(check(sig, s32(pk), kBrs0SignContext, msg), ed25519::Verdict::Valid);
    }
    ed25519::Verdict on_other_thread = ed25519::Verdict::Invalid;
    // The thread is joined in the same statement, so its write to the captured variable is
    // finished before the value is read.
    std::thread([&] { on_other_thread = check(sig, s32(pk), kBrs0SignContext, msg); }).join();
    EXPECT_EQ(on_other_thread, ed25519::Verdict::Valid);
    // A signature by the other key over the same message is its own entry.
    const auto other_sig = ed25519::sign_ph(s32(other_seed), s32(other_pk), kBrs0SignContext, msg);
    EXPECT_EQ(check(other_sig, s32(other_pk), kBrs0SignContext, msg), ed25519::Verdict::Valid);
    // The same message and context were just found valid for this signature under the other key,
    // so the key has to be part of what is remembered.
    EXPECT_EQ(check(other_sig, s32(pk), kBrs0SignContext, msg), ed25519::Verdict::Invalid);
  }
}

// Published messages at the limit of those remembered whole and just past it (remembered by their
// pre-hash) vouch only for themselves too, and every form agrees on each.
TEST(Ed25519phVerifier, RememberedMessagesOnBothSidesOfTheLimitVouchOnlyForThemselves) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes seed = random_bytes(32);
  const auto pk = ed25519::public_key_from_seed(s32(seed));
  for (const std::size_t size : {ed25519::kRememberedMessageLimit, ed25519::kRememberedMessageLimit + 1}) {
    SCOPED_TRACE(size);
    const Bytes msg = random_bytes(size);
    const auto sig = ed25519::sign_ph(s32(seed), s32(pk), kBrs0SignContext, msg);
    Bytes changed = msg;
    // Flips one bit in the middle of the message, where a comparison of the length or of the edges
    // alone would not see it.
    changed[size / 2] ^= 0x80;
    // The first round verifies the good message afresh and the second meets it remembered. The
    // changed message is asked right after the good one each time.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ed25519::verify_published_ph_checked(sig, s32(pk), kBrs0SignContext, msg), ed25519::Verdict::Valid);
      EXPECT_EQ(ed25519::verify_published_ph_checked(sig, s32(pk), kBrs0SignContext, changed),
                ed25519::Verdict::Invalid);
      EXPECT_EQ(ed25519::verify_ph_checked(sig, s32(pk), kBrs0SignContext, msg), ed25519::Verdict::Valid);
      // This form takes the SHA-512 of the message instead of the message. It has to agree with
      // the others, although the memory may already hold an entry made by them.
      EXPECT_EQ(ed25519::verify_prehashed_checked(sig, s32(pk), kBrs0SignContext, ed25519::prehash(msg)),
                ed25519::Verdict::Valid);
      EXPECT_EQ(ed25519::verify_prehashed_checked(sig, s32(pk), kBrs0SignContext, ed25519::prehash(changed)),
                ed25519::Verdict::Invalid);
    }
  }
}

// Runs a shell command and returns its wait status with all that it printed, which is read to the
// end before the pipe is closed. The status is 0 when the command succeeds and -1 when it could
// not be started. Standard error is not captured unless the command redirects it.
std::pair<int, std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, {}};
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  return {::pclose(pipe), out};
}

// RFC 8032 Ed25519ph in plain Python. Per input line "seed context message" (hex, "-" when empty) it prints the
// public key, its signature, whether it verifies our signature (given as the fourth field), and
// two signatures only a lax verifier accepts: one under the key plus a torsion point whose k is a
// multiple of 8 (so [S]B - [k]A' = R holds exactly: only the prime-order check of A' refuses it),
// and one whose R carries a torsion point (the cofactored equation holds, the exact one not).
constexpr const char* kOracle = R"PY(
import hashlib, sys
p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
I = pow(2, (p - 1) // 4, p)
ZERO = (0, 1, 1, 0)

def add(P, Q):
    A = (P[1] - P[0]) * (Q[1] - Q[0]) % p
    B = (P[1] + P[0]) * (Q[1] + Q[0]) % p
    C = 2 * P[3] * Q[3] * d % p
    D = 2 * P[2] * Q[2] % p
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % p, G * H % p, F * G % p, E * H % p)

def mul(s, P):
    Q = ZERO
    while s:
        if s & 1:
            Q = add(Q, P)
        P = add(P, P)
        s >>= 1
    return Q

def enc(P):
    zi = pow(P[2], p - 2, p)
    x, y = P[0] * zi % p, P[1] * zi % p
    return (y | ((x & 1) << 255)).to_bytes(32, 'little')

def dec(s):
    y = int.from_bytes(s, 'little')
    sign, y = y >> 255, y & ((1 << 255) - 1)
    if y >= p:
        return None
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p:
        x = x * I % p
    if (x * x - x2) % p:
        return None
    if x == 0 and sign:
        return None
    if x & 1 != sign:
        x = p - x
    return (x, y, 1, x * y % p)

B = dec((4 * pow(5, p - 2, p) % p).to_bytes(32, 'little'))

def Hint(*parts):
    return int.from_bytes(hashlib.sha512(b''.join(parts)).digest(), 'little')

def dom2(ctx):
    return b'SigEd25519 no Ed25519 collisions' + bytes([1, len(ctx)]) + ctx

def sign_with(a, prefix, A, ctx, ph, extra_r=0, r_torsion=None):
    r = (Hint(dom2(ctx), prefix, ph) + extra_r) % L
    Rp = mul(r, B)
    if r_torsion is not None:
        Rp = add(Rp, r_torsion)
    R = enc(Rp)
    k = Hint(dom2(ctx), R, A, ph) % L
    return R + ((r + k * a) % L).to_bytes(32, 'little'), k

def verify(A, ctx, msg, sig):
    Ap, Rp, S = dec(A), dec(sig[:32]), int.from_bytes(sig[32:], 'little')
    if Ap is None or Rp is None or S >= L or enc(Rp) != sig[:32]:
        return False
    if enc(mul(8, Ap)) == enc(ZERO) or enc(mul(L, Ap)) != enc(ZERO) or enc(mul(8, Rp)) == enc(ZERO):
        return False
    k = Hint(dom2(ctx), sig[:32], A, hashlib.sha512(msg).digest()) % L
    return enc(mul(S, B)) == enc(add(Rp, mul(k, Ap)))

# A point of order 8.
T = None
y = 2
while T is None:
    P = dec(y.to_bytes(32, 'little'))
    y += 1
    if P is not None:
        Q = mul(L, P)
        if enc(mul(4, Q)) != enc(ZERO):
            T = Q

for line in sys.stdin:
    seed, ctx, msg, ours = (b'' if x == '-' else bytes.fromhex(x) for x in line.split())
    h = hashlib.sha512(seed).digest()
    a = (int.from_bytes(h[:32], 'little') & ((1 << 254) - 8)) | (1 << 254)
    A = enc(mul(a, B))
    ph = hashlib.sha512(msg).digest()
    sig, _ = sign_with(a, h[32:], A, ctx, ph)
    # The key plus torsion (its secret is still a, as [a]T is folded into the key) and a nonce
    # whose k is a multiple of 8.
    Am = enc(add(mul(a, B), T))
    assert dec(Am) is not None
    extra = 0
    while True:
        mixed_sig, k = sign_with(a, h[32:], Am, ctx, ph, extra)
        if k % 8 == 0:
            break
        extra += 1
    # [S]B - [k]Am = R - [k]T = R: the exact equation holds under the mixed-order key.
    Rm = dec(mixed_sig[:32])
    km = Hint(dom2(ctx), mixed_sig[:32], Am, ph) % L
    assert enc(mul(int.from_bytes(mixed_sig[32:], 'little'), B)) == enc(add(Rm, mul(km, dec(Am))))
    torsion_sig, _ = sign_with(a, h[32:], A, ctx, ph, 0, T)
    print(A.hex(), sig.hex(), int(verify(A, ctx, msg, ours)), Am.hex(), mixed_sig.hex(), torsion_sig.hex(),
          int(verify(Am, ctx, msg, mixed_sig)), int(verify(A, ctx, msg, torsion_sig)))
)PY";

TEST(Ed25519phVerifier, AgreesWithAnIndependentRfc8032ImplementationAndRefusesWhatOnlyALaxOneAccepts) {
  // The oracle needs a Python interpreter at this fixed path. Without one the test is skipped and
  // not failed.
  if (command_output("test -x /usr/bin/python3").first != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    Bytes seed;
    std::string context;
    Bytes message;
    ed25519::Bytes64 ours{};
  };
  std::vector<Case> cases;
  for (std::size_t len : {0u, 1u, 64u, 300u}) {
    cases.push_back({random_bytes(32), std::string(kBrs0SignContext), random_bytes(len)});
  }
  // The two extreme contexts: an empty one, and one of 255 bytes, the longest possible because the
  // length is hashed as a single byte.
  cases.push_back({random_bytes(32), "", random_bytes(10)});
  cases.push_back({random_bytes(32), std::string(255, 'z'), random_bytes(10)});

  // Hex, "-" for an empty field.
  auto field = [](ByteView b) { return b.empty() ? std::string("-") : to_hex(b); };
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("ed25519ph_oracle_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "oracle.py", input = dir / "input";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python is started.
  std::ofstream(script) << kOracle;
  {
    // The enclosing block closes this stream, and so flushes it, before the command below reads
    // the file.
    std::ofstream in(input);
    // Each case becomes one line of four fields. An empty one is written as "-", because Python's
    // split drops empty fields and the rest would shift. The signature is also stored in the case
    // for the comparison later, so the reference is not const.
    for (auto& c : cases) {
      const auto pk = ed25519::public_key_from_seed(s32(c.seed));
      c.ours = ed25519::sign_ph(s32(c.seed), s32(pk), c.context, c.message);
      in << field(c.seed) << ' ' << field(crypto_test::text_view(c.context)) << ' ' << field(c.message) << ' '
         << field(c.ours) << '\n';
    }
  }
  // Standard error is merged into the output, so a Python traceback appears in the failure message
  // of the status check below.
  auto [rc, out] = command_output("/usr/bin/python3 '" + script.string() + "' < '" + input.string() + "' 2>&1");
  // The files are removed before anything is asserted, so a failing run does not leave them
  // behind.
  fs::remove_all(dir);
  ASSERT_EQ(rc, 0) << out;
  std::istringstream lines(out);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context.size());
    SCOPED_TRACE(c.message.size());
    std::string pk_hex, sig_hex, mixed_key_hex, mixed_sig_hex, torsion_sig_hex;
    // The flags begin at -1, which is neither of the answers 0 and 1 that the script prints.
    int python_verifies_ours = -1, python_verifies_mixed = -1, python_verifies_torsion = -1;
    // The fields are read in the order of the script's print statement, and the two have to change
    // together. One output line belongs to one case, in the order in which the cases were written.
    ASSERT_TRUE(lines >> pk_hex >> sig_hex >> python_verifies_ours >> mixed_key_hex >> mixed_sig_hex >>
                torsion_sig_hex >> python_verifies_mixed >> python_verifies_torsion)
        << out;
    const Bytes pk = from_hex(pk_hex), sig = from_hex(sig_hex);
    EXPECT_EQ(to_hex(ed25519::public_key_from_seed(s32(c.seed))), pk_hex);
    // Both sides are deterministic, so the signatures have to be equal as bytes. The lines below
    // then have each side verify the other's.
    EXPECT_EQ(to_hex(c.ours), sig_hex);
    EXPECT_EQ(python_verifies_ours, 1);
    EXPECT_TRUE(ed25519::verify_ph(s64(sig), s32(pk), c.context, c.message));

    // Neither strict verifier takes the mixed-order key or the torsioned R.
    EXPECT_EQ(python_verifies_mixed, 0);
    EXPECT_EQ(python_verifies_torsion, 0);
    EXPECT_FALSE(ed25519::verify_ph(s64(from_hex(mixed_sig_hex)), s32(from_hex(mixed_key_hex)), c.context, c.message));
    EXPECT_FALSE(ed25519::verify_ph(s64(from_hex(torsion_sig_hex)), s32(pk), c.context, c.message));
  }
}

// The Edwards y to Montgomery u map in plain Python integers: per input line (a 32-byte encoding in
// hex) "none" when y (the sign bit dropped, taken modulo p) is not the y of a curve point, else u.
constexpr const char* kMontgomeryOracle = R"PY(
import sys
p = 2**255 - 19
d = -121665 * pow(121666, p - 2, p) % p
for line in sys.stdin:
    y = int.from_bytes(bytes.fromhex(line.strip()), 'little') & ((1 << 255) - 1)
    y %= p
    w = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if w != 0 and pow(w, (p - 1) // 2, p) != 1:
        print('none')
        continue
    print(((1 + y) * pow(1 - y, p - 2, p) % p).to_bytes(32, 'little').hex())
)PY";

TEST(Ed25519ToMontgomery, AgreesWithPlainIntegerArithmeticOnEveryKindOfEncoding) {
  if (command_output("test -x /usr/bin/python3").first != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_GE(sodium_init(), 0);
  // Little-endian encodings of small values and of values near p and 2^255 (non-canonical y),
  // each also with the sign bit set.
  auto le = [](std::uint64_t low, std::uint8_t fill) {
    // Puts low into the first eight bytes and fill into the rest. For fill 0xff the top byte
    // becomes 0x7f, which keeps the number below 2^255. An example is the low byte 0xec: 2^255 - 1
    // less 19 is 2^255 - 20, which is p - 1.
    Bytes b(32, fill);
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(low >> (8 * i));
    if (fill == 0xff) b[31] = 0x7f;
    return b;
  };
  // Values from p upward are read modulo p, so p stands for y = 0, p + 1 for y = 1 and 2^255 - 1
  // for y = 18. At y = 1 the division by 1 - y has no inverse. The oracle's power gives 0 there,
  // so u = 0 is expected.
  std::vector<Bytes> inputs = {le(0, 0), le(1, 0), le(2, 0), le(0xffffffffffffffec, 0xff) /* p - 1 */,
                               le(0xffffffffffffffed, 0xff) /* p */, le(0xffffffffffffffee, 0xff) /* p + 1 */,
                               le(0xffffffffffffffff, 0xff) /* 2^255 - 1 */};
  for (int i = 0; i < 8; ++i) {
    const auto key = ed25519::public_key_from_seed(s32(random_bytes(32)));
    inputs.emplace_back(key.begin(), key.end());
  }
  for (int i = 0; i < 24; ++i) inputs.push_back(random_bytes(32));
  // The count is fixed before the loop, since each pass appends to the vector it walks over. The
  // 39 inputs become 78.
  for (std::size_t i = 0, n = inputs.size(); i < n; ++i) {
    Bytes flipped = inputs[i];
    // Bit 255 is the sign of x, on which u does not depend. Both forms of an input therefore have
    // to give the same answer.
    flipped[31] ^= 0x80;
    inputs.push_back(flipped);
  }

  const fs::path dir = fs::temp_directory_path() / ("montgomery_oracle_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "oracle.py", input = dir / "input";
  std::ofstream(script) << kMontgomeryOracle;
  {
    std::ofstream in(input);
    for (const auto& b : inputs) in << to_hex(b) << '\n';
  }
  auto [rc, out] = command_output("/usr/bin/python3 '" + script.string() + "' < '" + input.string() + "' 2>&1");
  fs::remove_all(dir);
  ASSERT_EQ(rc, 0) << out;
  std::istringstream lines(out);
  std::size_t refused = 0;
  for (const auto& b : inputs) {
    SCOPED_TRACE(to_hex(b));
    std::string expected;
    ASSERT_TRUE(lines >> expected) << out;
    const auto u = ed25519::to_montgomery(s32(b));
    if (!u) ++refused;
    // An empty result is turned into the word the oracle prints, so one comparison covers both the
    // values and the refusals.
    EXPECT_EQ(u ? to_hex(*u) : std::string("none"), expected);
  }
  // Random strings are curve points about half the time: both answers were checked.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, inputs.size());
}

}  // namespace
}  // namespace brisel::ed25519ph_verify_test
