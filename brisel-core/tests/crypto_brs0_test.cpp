// The BRS0 cryptosystem: signatures against RFC 8032 and libgcrypt, key agreement, checks,
// passwords, hashing and the symmetric ciphers.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/brs0/ed25519ph.hpp"
#include "crypto_test_support.hpp"

namespace brisel {
namespace {

using crypto_test::from_hex;
using crypto_test::text_view;
using crypto_test::to_hex;

const Brs0CryptoSystem& brs0() { return standalone_brs0(); }

PublicKey pk_of(const KeyPair& p) { return keypair_public_key(p); }
SecretKey sk_of(const KeyPair& p) { return keypair_secret_key(p); }

// ---------------------------------------------------------------------------------------------
// Ed25519ph

TEST(Brs0Ed25519ph, Rfc8032PrehashVectorWithEmptyContext) {
  const Bytes seed = from_hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  const Bytes pk = from_hex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  const Bytes msg = from_hex("616263");
  const std::string expected =
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
      "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406";

  const auto derived = ed25519::public_key_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(to_hex(derived), to_hex(pk));
  const auto sig = ed25519::sign_ph(std::span<const std::uint8_t, 32>(seed.data(), 32),
                                    std::span<const std::uint8_t, 32>(pk.data(), 32), "", msg);
  EXPECT_EQ(to_hex(sig), expected);
  EXPECT_TRUE(ed25519::verify_ph(sig, std::span<const std::uint8_t, 32>(pk.data(), 32), "", msg));

  // libsodium's own Ed25519ph (empty context only) agrees.
  Bytes sk64(seed);
  sk64.insert(sk64.end(), pk.begin(), pk.end());
  crypto_sign_ed25519ph_state st;
  crypto_sign_ed25519ph_init(&st);
  crypto_sign_ed25519ph_update(&st, msg.data(), msg.size());
  std::array<std::uint8_t, 64> sodium_sig;
  crypto_sign_ed25519ph_final_create(&st, sodium_sig.data(), nullptr, sk64.data());
  EXPECT_EQ(to_hex(sodium_sig), expected);
}

// libgcrypt's EdDSA with pre-hash and a label is an independent Ed25519ph with context.
struct Gcrypt {
  Gcrypt() {
    static const bool ready = [] {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
      return true;
    }();
    (void)ready;
  }

  static gcry_sexp_t data_sexp(ByteView msg, std::string_view label) {
    gcry_sexp_t data = nullptr;
    const gcry_error_t err = gcry_sexp_build(&data, nullptr, "(data (flags prehash) (hash-algo sha512) (label %b) (value %b))",
                                             static_cast<int>(label.size()), label.data(), static_cast<int>(msg.size()),
                                             msg.data());
    EXPECT_EQ(err, 0u) << gcry_strerror(err);
    return data;
  }

  static std::optional<Bytes> sign(ByteView seed, ByteView pk, ByteView msg, std::string_view label) {
    gcry_sexp_t key = nullptr;
    gcry_error_t err = gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                                       static_cast<int>(pk.size()), pk.data(), static_cast<int>(seed.size()), seed.data());
    if (err) return std::nullopt;
    gcry_sexp_t data = data_sexp(msg, label);
    gcry_sexp_t sig = nullptr;
    err = gcry_pk_sign(&sig, data, key);
    gcry_sexp_release(data);
    gcry_sexp_release(key);
    if (err) {
      ADD_FAILURE() << gcry_strerror(err);
      return std::nullopt;
    }
    Bytes out;
    for (const char* part : {"r", "s"}) {
      gcry_sexp_t s = gcry_sexp_find_token(sig, part, 0);
      size_t len = 0;
      const char* bytes = gcry_sexp_nth_data(s, 1, &len);
      out.insert(out.end(), bytes, bytes + len);
      gcry_sexp_release(s);
    }
    gcry_sexp_release(sig);
    return out;
  }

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
    EXPECT_TRUE(Gcrypt::verify(pair.value.key.view(), msg, ours->value.view(), kBrs0SignContext));
    EXPECT_EQ(brs0().verify(pk_of(pair), msg, Signature{CRYPTO_KIND_BRS0, BareSignature(*theirs)}), true);
    // Another context does not accept it.
    EXPECT_FALSE(Gcrypt::verify(pair.value.key.view(), msg, ours->value.view(), "BRS1_SIGN"));
  }
}

TEST(Brs0Signatures, AreNotPlainEd25519AndFailOnOtherDataWithoutError) {
  const KeyPair pair = brs0().generate_keypair();
  const Bytes msg = crypto_test::to_bytes("message");
  auto sig = brs0().sign(pk_of(pair), sk_of(pair), msg);
  ASSERT_TRUE(sig);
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
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = big.value.bytes[32 + i] + order[i] + carry;
    big.value.bytes[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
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
  ASSERT_FALSE(ed25519::decompresses(std::span<const std::uint8_t, 32>(not_a_point.data(), 32)));
  PublicKey bad_point{CRYPTO_KIND_BRS0, BarePublicKey(not_a_point)};
  auto r = brs0().verify(bad_point, Bytes{}, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BriselAPIError::parse_error("Public key is invalid", "BRS0:" + encode_base64url(not_a_point)));

  struct Case {
    PublicKey key;
    Signature sig;
    std::string message;
  };
  const std::vector<Case> cases = {
      {PublicKey{FourCC("ZZZ2"), pair.value.key}, sig, "incorrect public key kind"},
      {PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(31, 1))}, sig, "invalid public key length: 31 != 32"},
      {pk_of(pair), Signature{FourCC("ZZZ2"), sig.value}, "incorrect signature kind"},
      {pk_of(pair), Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes(63, 1))}, "invalid signature length: 63 != 64"},
  };
  for (const auto& c : cases) {
    auto res = brs0().verify(c.key, Bytes{}, c.sig);
    ASSERT_FALSE(res) << c.message;
    EXPECT_EQ(res.error(), BriselAPIError::generic(c.message));
  }
}

TEST(Brs0Signatures, SignRefusesAMismatchedPair) {
  const KeyPair a = brs0().generate_keypair();
  const KeyPair b = brs0().generate_keypair();
  auto r = brs0().sign(pk_of(a), sk_of(b), Bytes{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BriselAPIError::Kind::ParseError);
  EXPECT_EQ(r.error().message(), "Keypair is invalid");
  EXPECT_EQ(brs0().validate_keypair(pk_of(a), sk_of(b)), false);
  EXPECT_EQ(brs0().validate_keypair(pk_of(a), sk_of(a)), true);
  auto short_secret = brs0().validate_keypair(pk_of(a), SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(31, 0))});
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error(), BriselAPIError::generic("invalid secret key length: 31 != 32"));
}

TEST(Brs0Signatures, InPlaceFormsMatchTheirPlainCounterparts) {
  const KeyPair pair = brs0().generate_keypair();
  const std::size_t n = 200;
  Bytes buffer = brs0().random_bytes(n);
  const Bytes original = buffer;
  ASSERT_TRUE(brs0().sign_in_place(pk_of(pair), sk_of(pair), buffer, 0, n - 64, n - 64));
  auto plain = brs0().sign(pk_of(pair), sk_of(pair), ByteView(original.data(), n - 64));
  ASSERT_TRUE(plain);
  EXPECT_EQ(to_hex(ByteView(buffer.data() + n - 64, 64)), to_hex(plain->value.view()));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + n - 64, original.begin()));
  EXPECT_EQ(brs0().verify_in_place(pk_of(pair), buffer, 0, n - 64, n - 64), true);
  buffer[3] ^= 1;
  EXPECT_EQ(brs0().verify_in_place(pk_of(pair), buffer, 0, n - 64, n - 64), false);

  // Range and index errors differ between signing and verifying.
  Bytes copy = original;
  auto idx = brs0().sign_in_place(pk_of(pair), sk_of(pair), copy, 0, n - 64, n - 63);
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error(), BriselAPIError::parse_error("signature index is out of bounds", std::to_string(n - 63)));
  EXPECT_EQ(copy, original);
  auto range = brs0().sign_in_place(pk_of(pair), sk_of(pair), copy, 10, 5, 0);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), BriselAPIError::invalid_argument("range is out of bounds", "range", "10..5"));
  auto past = brs0().sign_in_place(pk_of(pair), sk_of(pair), copy, 0, n + 1, 0);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().value(), "0..201");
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
  auto ab = brs0().compute_dh(pk_of(b), sk_of(a));
  auto ba = brs0().compute_dh(pk_of(a), sk_of(b));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->kind, CRYPTO_KIND_BRS0);

  // Independently: libsodium's Ed25519 -> X25519 conversions and X25519, then BLAKE3 with the prefix.
  std::array<std::uint8_t, 32> xpk, xsk, raw;
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(xpk.data(), b.value.key.bytes.data()), 0);
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512(h.data(), a.value.secret.bytes.data(), 32);
  std::copy_n(h.begin(), 32, xsk.begin());
  ASSERT_EQ(crypto_scalarmult_curve25519(raw.data(), xsk.data(), xpk.data()), 0);
  EXPECT_NE(to_hex(raw), to_hex(ab->value.view()));
  Bytes prefixed(kBrs0DhPrefix.begin(), kBrs0DhPrefix.end());
  prefixed.insert(prefixed.end(), raw.begin(), raw.end());
  EXPECT_EQ(brs0().generate_hash(prefixed).value.bytes, ab->value.bytes);

  // generate_shared_secret: BLAKE3(dh || domain || "BRISEL_API"); empty domain still gets the suffix.
  for (std::string_view domain : {"", "domain"}) {
    auto g = brs0().generate_shared_secret(pk_of(b), sk_of(a), text_view(domain));
    ASSERT_TRUE(g);
    Bytes input = ab->value.bytes;
    input.insert(input.end(), domain.begin(), domain.end());
    input.insert(input.end(), kBrs0SharedSecretSuffix.begin(), kBrs0SharedSecretSuffix.end());
    EXPECT_EQ(brs0().generate_hash(input).value.bytes, g->value.bytes);
  }
  EXPECT_NE(*brs0().generate_shared_secret(pk_of(b), sk_of(a), text_view("x")),
            *brs0().generate_shared_secret(pk_of(b), sk_of(a), text_view("y")));
}

TEST(Brs0KeyAgreement, Failures) {
  const KeyPair a = brs0().generate_keypair();
  // The neutral element maps to u = 0: the X25519 result is all zero.
  const PublicKey identity{CRYPTO_KIND_BRS0, BarePublicKey(from_hex("0100000000000000000000000000000000000000000000000000000000000000"))};
  const PublicKey not_point{CRYPTO_KIND_BRS0, BarePublicKey(from_hex("0200000000000000000000000000000000000000000000000000000000000000"))};
  const PublicKey short_key{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(31, 9))};
  for (auto op : {std::function<APIResult<SharedSecret>(const PublicKey&)>(
                      [&](const PublicKey& k) { return brs0().compute_dh(k, sk_of(a)); }),
                  std::function<APIResult<SharedSecret>(const PublicKey&)>(
                      [&](const PublicKey& k) { return brs0().generate_shared_secret(k, sk_of(a), Bytes{}); })}) {
    EXPECT_EQ(op(identity).error(), BriselAPIError::generic("dh was not contributory"));
    EXPECT_EQ(op(short_key).error(), BriselAPIError::internal("could not convert slice to array"));
    EXPECT_EQ(op(not_point).error().kind(), BriselAPIError::Kind::Internal);
  }
}

TEST(Brs0Keys, EncapsulationKeysFollowTheSigningKeys) {
  const KeyPair pair = brs0().generate_keypair();
  auto enc = brs0().encapsulation_key_from_signing_key(pk_of(pair));
  auto dec = brs0().decapsulation_key_from_signing_secret(sk_of(pair));
  ASSERT_TRUE(enc && dec);
  std::array<std::uint8_t, 32> from_secret;
  crypto_scalarmult_curve25519_base(from_secret.data(), dec->value.bytes.data());
  EXPECT_EQ(to_hex(from_secret), to_hex(enc->value.view()));
  // libsodium's conversion agrees for ordinary keys.
  std::array<std::uint8_t, 32> sodium_pk;
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(sodium_pk.data(), pair.value.key.bytes.data()), 0);
  EXPECT_EQ(to_hex(sodium_pk), to_hex(enc->value.view()));

  auto long_secret = brs0().decapsulation_key_from_signing_secret(SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(33, 1))});
  EXPECT_EQ(long_secret.error(), BriselAPIError::invalid_argument("decapsulation_key_from_signing_secret", "secret", "33"));
  auto bad = brs0().encapsulation_key_from_signing_key(
      PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(from_hex("0200000000000000000000000000000000000000000000000000000000000000"))});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().context(), "encapsulation_key_from_signing_key");
  EXPECT_EQ(bad.error().argument(), "key");

  const KeyPair hpke_pair = brs0().generate_hpke_keypair();
  std::array<std::uint8_t, 32> hpke_pub;
  crypto_scalarmult_curve25519_base(hpke_pub.data(), hpke_pair.value.secret.bytes.data());
  EXPECT_EQ(to_hex(hpke_pub), to_hex(hpke_pair.value.key.view()));
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST(Brs0Checks, KindIsExaminedBeforeLength) {
  const FourCC other("ZZZ2");
  struct Case {
    std::string name;
    APIResult<void> result;
    std::optional<std::string> error;
  };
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
      ASSERT_FALSE(c.result.has_value()) << c.name;
      EXPECT_EQ(c.result.error(), BriselAPIError::generic(*c.error)) << c.name;
    }
  }
}

TEST(Brs0Checks, TypedHelpersForOtherComponents) {
  EXPECT_TRUE(ensure_crypto_kind_supported(CRYPTO_KIND_BRS0));
  EXPECT_EQ(ensure_crypto_kind_supported(FourCC("ZZZ0")).error(), BriselAPIError::generic("invalid crypto kind"));
  EXPECT_EQ(validate_typed_public_key(PublicKey{FourCC("ZZZ0"), BarePublicKey(Bytes(32))}).error(),
            BriselAPIError::generic("unsupported crypto kind"));
  EXPECT_EQ(validate_typed_public_key(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(3))}).error(),
            BriselAPIError::generic("invalid public key length: 3 != 32"));
  crypto_test::CryptoNode node;
  EXPECT_EQ(validate_typed_keypair(*node.crypto, make_keypair(FourCC("ZZZ0"), {}, {})).error(),
            BriselAPIError::generic("unsupported crypto kind"));
  EXPECT_TRUE(validate_typed_keypair(*node.crypto, brs0().generate_keypair()));
  EXPECT_EQ(validate_typed_shared_secret(*node.crypto, SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(5))}).error(),
            BriselAPIError::generic("invalid shared secret length: 5 != 32"));
}

// ---------------------------------------------------------------------------------------------
// Hashing

TEST(Brs0Hashing, Blake3KnownAnswerAndReaders) {
  EXPECT_EQ(to_hex(brs0().generate_hash(Bytes{}).value.view()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const Bytes data = brs0().random_bytes(100000);
  ByteViewReader reader(data);
  auto from_reader = brs0().generate_hash_reader(reader);
  ASSERT_TRUE(from_reader);
  const HashDigest digest = brs0().generate_hash(data);
  EXPECT_EQ(*from_reader, digest);
  EXPECT_EQ(brs0().validate_hash(data, digest), true);
  EXPECT_EQ(brs0().validate_hash(Bytes{1}, digest), false);
  EXPECT_EQ(brs0().validate_hash(data, HashDigest{CRYPTO_KIND_BRS0, BareHashDigest(Bytes(31))}).error(),
            BriselAPIError::generic("invalid hash digest length: 31 != 32"));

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
  for (std::size_t len : {7u, 49u}) {
    EXPECT_EQ(brs0().hash_password(password, Bytes(len, 1)).error(), BriselAPIError::generic("invalid salt length")) << len;
    EXPECT_EQ(brs0().derive_shared_secret(password, Bytes(len, 1)).error(), BriselAPIError::generic("invalid salt length"));
  }
  auto hash8 = brs0().hash_password(password, Bytes(8, 2));
  auto hash48 = brs0().hash_password(password, Bytes(48, 3));
  ASSERT_TRUE(hash8 && hash48);
  EXPECT_TRUE(hash8->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash8;
  EXPECT_EQ(brs0().verify_password(password, *hash48), true);
  EXPECT_EQ(brs0().verify_password(text_view("wrong"), *hash8), false);

  auto not_phc = brs0().verify_password(password, "not a phc string");
  ASSERT_FALSE(not_phc);
  EXPECT_EQ(not_phc.error().kind(), BriselAPIError::Kind::ParseError);
  EXPECT_EQ(not_phc.error().value(), "not a phc string");
  auto broken = brs0().verify_password(password, "$argon2id$v=19$m=19456,t=2,p=1$!!!$???");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), BriselAPIError::Kind::ParseError);
}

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
  const std::string tail = phc->substr(phc->rfind('$') + 1);
  std::string b64 = tail;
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
    ASSERT_EQ(ct->size(), len + 16);
    Bytes reference(len + 16);
    unsigned long long rlen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reference.data(), &rlen, plain.data(), plain.size(), ad.data(), ad.size(),
                                               nullptr, nonce.bytes.data(), key.value.bytes.data());
    EXPECT_EQ(*ct, reference);
    EXPECT_EQ(brs0().decrypt_aead(*ct, nonce, key, ad), plain);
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

TEST(Brs0Aead, TamperingFailsAndLeavesTheBufferAsItWas) {
  const Nonce nonce = brs0().random_nonce();
  const SharedSecret key = key32();
  const Bytes ad{9, 9};
  const Bytes ct = *brs0().encrypt_aead(Bytes(40, 1), nonce, key, ad);
  for (std::size_t i = 0; i < ct.size(); ++i) {
    Bytes bad = ct;
    bad[i] ^= 0x10;
    const Bytes before = bad;
    auto r = brs0().decrypt_in_place_aead(bad, nonce, key, ad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), BriselAPIError::generic("aead::Error"));
    EXPECT_EQ(bad, before);
  }
  EXPECT_FALSE(brs0().decrypt_aead(ct, nonce, key, Bytes{9, 8}));
  auto short_ct = brs0().decrypt_aead(Bytes(15), nonce, key);
  EXPECT_EQ(short_ct.error(), BriselAPIError::generic("Generic: aead::Error"));
  EXPECT_EQ(brs0().encrypt_aead(Bytes{}, nonce, key)->size(), 16u);
  EXPECT_EQ(brs0().decrypt_aead(*brs0().encrypt_aead(Bytes{}, nonce, key), nonce, key), Bytes{});
}

TEST(Brs0Aead, NonceAndKeyErrorsOfEveryOperation) {
  const Nonce short_nonce(Bytes(23));
  const Nonce nonce(Bytes(24));
  const SharedSecret key = key32();
  const BriselAPIError nonce_error = BriselAPIError::generic("invalid nonce length: 23 != 24");
  Bytes buf(20);
  std::array<std::uint8_t, 20> out{};
  EXPECT_EQ(brs0().encrypt_aead(buf, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().decrypt_aead(buf, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().encrypt_in_place_aead(buf, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().decrypt_in_place_aead(buf, short_nonce, key).error(),
            BriselAPIError::internal("could not convert slice to array"));
  EXPECT_EQ(brs0().crypt_in_place_no_auth(buf, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().crypt_b2b_no_auth(buf, out, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().crypt_no_auth_aligned_8(buf, short_nonce, key).error(), nonce_error);
  EXPECT_EQ(brs0().crypt_no_auth_unaligned(buf, short_nonce, key).error(), nonce_error);

  const SharedSecret short_key{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(31))};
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
  ASSERT_TRUE(brs0().crypt_b2b_no_auth(once, twice, nonce, key));
  EXPECT_EQ(twice, input);
  Bytes keystream(input.size());
  crypto_stream_xchacha20(keystream.data(), keystream.size(), nonce.bytes.data(), key.value.bytes.data());
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(once[i], input[i] ^ keystream[i]);
  const Bytes aead = *brs0().encrypt_aead(input, nonce, key);
  EXPECT_FALSE(std::equal(once.begin(), once.end(), aead.begin()));

  Bytes in_place = input;
  ASSERT_TRUE(brs0().crypt_in_place_no_auth(in_place, nonce, key));
  EXPECT_EQ(in_place, once);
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
  const std::string text = key_pair_display(pair);
  EXPECT_EQ(text.size(), 4u + 1 + 43 + 1 + 43);
  EXPECT_EQ(parse_key_pair(text).value(), pair);
  EXPECT_EQ(parse_key_pair(text.substr(5)).value(), pair);  // no kind: BRS0
  EXPECT_EQ(debug_form(pair), "KeyPair(" + encode_base64url(pair.value.key.view()) + ")");
  EXPECT_EQ(debug_form(sk_of(pair)), "SecretKey");

  struct Case {
    std::string text;
    BriselAPIError error;
  };
  const std::vector<Case> cases = {
      {"abc", BriselAPIError::parse_error("input has incorrect parts", "parts=1")},
      {"a:b:c", BriselAPIError::parse_error("input has incorrect parts", "parts=3")},
      {"AAAA:A", BriselAPIError::generic("failed to get decode length")},
      {"AA=A:AAAA", BriselAPIError::generic("failed to decode")},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_two_part_key(c.text).error(), c.error) << c.text;
  auto two = decode_two_part_key("AQ:Ag");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->first, Bytes{1});
  EXPECT_EQ(two->second, Bytes{2});
}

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
  EXPECT_FALSE(typed_key_group_get(group, FourCC("ZZZ4")));
}

}  // namespace
}  // namespace brisel
