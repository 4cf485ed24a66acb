/*
 * Checks the HPKE library both against recorded values and by round trips with fresh keys. The
 * parameterised cases pick one JSON vector by index, rebuild key pairs from its ikm fields, and
 * compare derived keys, secrets, nonces, ciphertexts and exports as hex text. The remaining cases
 * drive the single-shot calls, the contexts, the bare AEAD and HKDF with altered inputs and wrong
 * or extreme lengths, and expect a specific error code. Sender and recipient contexts each keep
 * their own message counter, so messages must be opened in the order they were sealed.
 */
#include <hpke/hpke.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "libs/hpke/tests/vector_support.hpp"

namespace {

using hpke::Bytes;
using hpke::ByteView;

using hpke_testing::num;
using hpke_testing::suite_of;
using hpke_testing::unhex;
using hpke_testing::vectors;

// Writes the high nibble first and in lower case, so 0x0b becomes "0b". The expected values are
// compared as text, so the letter case and the leading zero both matter.
std::string hex(ByteView b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}
std::string hex(const hpke::SecretBytes& b) { return hex(hpke::view(b)); }

// The test parameter is an index into vectors(), so each test body runs once per AEAD in the file.
class HpkeVectors : public ::testing::TestWithParam<std::size_t> {
 protected:
  const nlohmann::json& tv() const { return vectors().at(GetParam()); }
  // b() decodes a field for use as input, while s() keeps the hex text so that a mismatch prints
  // readably.
  Bytes b(const char* field) const { return unhex(tv().at(field).get<std::string>()); }
  std::string s(const char* field) const { return tv().at(field).get<std::string>(); }
};

TEST_P(HpkeVectors, KeyPairsAndSetup) {
  ASSERT_EQ(num(tv().at("mode")), 0u);
  const hpke::Suite suite = suite_of(tv());

  auto kp_e = hpke::derive_key_pair(b("ikmE"));
  auto kp_r = hpke::derive_key_pair(b("ikmR"));
  ASSERT_TRUE(kp_e && kp_r);
  EXPECT_EQ(hex(kp_e->private_key), s("skEm"));
  EXPECT_EQ(hex(kp_e->public_key), s("pkEm"));
  EXPECT_EQ(hex(kp_r->private_key), s("skRm"));
  EXPECT_EQ(hex(kp_r->public_key), s("pkRm"));

  // With the ephemeral pair fixed by ikmE the encapsulation is deterministic, which is what lets
  // enc be compared with a recorded value.
  auto sender = hpke::setup_base_s_with_ephemeral(suite, b("pkRm"), b("info"), *kp_e);
  ASSERT_TRUE(sender) << hpke::error_message(sender.error());
  EXPECT_EQ(hex(sender->enc), s("enc"));

  // Recipient and sender reach the shared secret separately, from skRm with enc and from the
  // ephemeral pair with pkRm; both must match the recorded one.
  auto shared = hpke::decap(b("enc"), b("skRm"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(*shared), s("shared_secret"));
  auto enc = hpke::encap_with_ephemeral(b("pkRm"), *kp_e);
  ASSERT_TRUE(enc);
  EXPECT_EQ(hex(enc->shared_secret), s("shared_secret"));

  // The unqualified view is found through the argument's type, since no using declaration brings
  // it in.
  auto ks = hpke::key_schedule_base(suite, view(*shared), b("info"));
  ASSERT_TRUE(ks);
  EXPECT_EQ(hex(ks->key_schedule_context), s("key_schedule_context"));
  EXPECT_EQ(hex(ks->secret), s("secret"));
  EXPECT_EQ(hex(ks->key), s("key"));
  EXPECT_EQ(hex(ks->base_nonce), s("base_nonce"));
  EXPECT_EQ(hex(ks->exporter_secret), s("exporter_secret"));
}

// Every listed encryption, at its sequence number (the skipped numbers are sealed and opened in
// between), both directions; every export on both sides.
TEST_P(HpkeVectors, EncryptionsAndExports) {
  const hpke::Suite suite = suite_of(tv());
  auto kp_e = hpke::derive_key_pair(b("ikmE"));
  ASSERT_TRUE(kp_e);
  auto sender = hpke::setup_base_s_with_ephemeral(suite, b("pkRm"), b("info"), *kp_e);
  ASSERT_TRUE(sender);
  auto recipient = hpke::setup_base_r(suite, b("enc"), b("skRm"), b("info"));
  ASSERT_TRUE(recipient);
  // The key schedule is rerun only to get base_nonce for the nonce check below. The temporary
  // shared secret lives until the end of this full expression, so the view into it stays valid
  // during the call.
  auto ks = hpke::key_schedule_base(suite, hpke::view(*hpke::decap(b("enc"), b("skRm"))), b("info"));
  ASSERT_TRUE(ks);

  for (const auto& e : tv().at("encryptions")) {
    const std::uint64_t seq = num(e.at("sequence_number"));
    SCOPED_TRACE("seq=" + std::to_string(seq));
    const Bytes pt = unhex(e.at("pt")), aad = unhex(e.at("aad")), ct = unhex(e.at("ct"));
    // Both contexts must advance together. If the listed numbers went from 2 to 4, the counters
    // would stand at 3 after the first, and one filler message would bring them to 4.
    while (sender->context.sequence_number() < seq) {
      auto filler = sender->context.seal({}, pt);
      ASSERT_TRUE(filler);
      ASSERT_TRUE(recipient->open({}, *filler));
    }
    EXPECT_EQ(hex(hpke::compute_nonce(hpke::view(ks->base_nonce), seq)), e.at("nonce").get<std::string>());
    auto sealed = sender->context.seal(aad, pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), hex(ct));
    // Opens the recorded ciphertext rather than the one just sealed, so the recipient is checked
    // against the vector independently of the sender.
    auto opened = recipient->open(aad, ct);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);
    EXPECT_EQ(recipient->sequence_number(), seq + 1);
  }

  // Both contexts have processed messages by now, yet the recorded exports must still come out, so
  // an export may not depend on the sequence number.
  for (const auto& x : tv().at("exports")) {
    const Bytes ctx = unhex(x.at("exporter_context"));
    const std::size_t len = num(x.at("L"));
    auto a = sender->context.export_secret(ctx, len);
    auto r = recipient->export_secret(ctx, len);
    ASSERT_TRUE(a && r);
    EXPECT_EQ(hex(*a), x.at("exported_value").get<std::string>());
    EXPECT_EQ(hex(*r), x.at("exported_value").get<std::string>());
  }
}

// The range excludes its end, giving indexes 0 and 1. The AEAD id makes each test name distinct,
// as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Rfc, HpkeVectors, ::testing::Range<std::size_t>(0, 2), [](const auto& param_info) {
  return "aead" + std::to_string(num(vectors().at(param_info.param).at("aead_id")));
});

// Guards the fixed range above: a file with another number of vectors fails here. The ids 1 and 3
// add up to 4 in either order.
TEST(HpkeVectorFile, HasBothAeads) {
  ASSERT_EQ(vectors().size(), 2u);
  EXPECT_EQ(num(vectors()[0].at("aead_id")) + num(vectors()[1].at("aead_id")), 4u);
}

// --- behaviour beyond the vectors ----------------------------------------------------------

const hpke::Suite kSuites[] = {{hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256, hpke::AeadId::Aes128Gcm},
                               {hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256,
                                hpke::AeadId::ChaCha20Poly1305}};

TEST(Hpke, SingleShotRoundTripAndTamper) {
  const Bytes info = {'i'}, aad = {'a', 'd'}, pt = {'h', 'e', 'l', 'l', 'o'};
  for (const auto& suite : kSuites) {
    const hpke::KeyPair r = hpke::generate_key_pair();
    auto sealed = hpke::seal_base(suite, r.public_key, info, aad, pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->ciphertext.size(), pt.size() + hpke::N_T);
    auto opened = hpke::open_base(suite, sealed->enc, hpke::view(r.private_key), info, aad, sealed->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);

    struct Case {
      const char* what;
      Bytes enc, info, aad, ct;
    };
    // The first byte belongs to the encrypted text and the last to the tag, because the tag
    // follows the five text bytes.
    Bytes bad_ct = sealed->ciphertext;
    bad_ct[0] ^= 1;
    Bytes bad_tag = sealed->ciphertext;
    bad_tag.back() ^= 0x80;
    // A well-formed key from an unrelated pair, so decapsulation goes through with a different
    // secret and the mismatch shows up only when the tag is checked.
    Bytes other_enc = hpke::generate_key_pair().public_key;
    // Fifteen bytes is one short of a 16-byte tag, and the empty input has no tag at all; both
    // must be refused like a forged message.
    const Case cases[] = {
        {"ciphertext bit", sealed->enc, info, aad, bad_ct},
        {"tag bit", sealed->enc, info, aad, bad_tag},
        {"other aad", sealed->enc, info, Bytes{'x'}, sealed->ciphertext},
        {"other info", sealed->enc, Bytes{'j'}, aad, sealed->ciphertext},
        {"other enc", other_enc, info, aad, sealed->ciphertext},
        {"truncated below tag", sealed->enc, info, aad, Bytes(sealed->ciphertext.begin(), sealed->ciphertext.begin() + 15)},
        {"empty", sealed->enc, info, aad, Bytes{}},
    };
    for (const auto& c : cases) {
      auto res = hpke::open_base(suite, c.enc, hpke::view(r.private_key), c.info, c.aad, c.ct);
      ASSERT_FALSE(res) << c.what;
      // Every case must report the same error, so a caller learns nothing about which input was
      // wrong.
      EXPECT_EQ(res.error(), hpke::Error::OpenFailure) << c.what;
    }
  }
}

TEST(Hpke, FailedOpenKeepsSequenceNumber) {
  const hpke::KeyPair r = hpke::generate_key_pair();
  auto s = hpke::setup_base_s(kSuites[1], r.public_key, {});
  ASSERT_TRUE(s);
  auto rc = hpke::setup_base_r(kSuites[1], s->enc, hpke::view(r.private_key), {});
  ASSERT_TRUE(rc);
  auto c0 = s->context.seal({}, Bytes{1});
  auto c1 = s->context.seal({}, Bytes{2});
  ASSERT_TRUE(c0 && c1);
  // c1 was sealed at sequence number 1 while the recipient stands at 0, so the nonces differ. Had
  // the failure advanced the counter, c0 could no longer be opened below.
  EXPECT_FALSE(rc->open({}, *c1));  // out of order
  EXPECT_EQ(rc->sequence_number(), 0u);
  EXPECT_EQ(*rc->open({}, *c0), Bytes{1});
  EXPECT_EQ(*rc->open({}, *c1), Bytes{2});
}

// Small-order points give an all-zero X25519 result; that shared secret is refused.
TEST(Hpke, AllZeroSharedSecretRefused) {
  const hpke::KeyPair r = hpke::generate_key_pair();
  Bytes zero(32, 0);
  Bytes one(32, 0);
  // X25519 coordinates are little-endian, so setting byte 0 gives the coordinate 1.
  one[0] = 1;
  for (const Bytes& bad : {zero, one}) {
    auto e = hpke::encap(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), hpke::Error::DhFailure);
    auto d = hpke::decap(bad, hpke::view(r.private_key));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), hpke::Error::DhFailure);
  }
}

TEST(Hpke, MalformedInputsRefused) {
  const hpke::KeyPair r = hpke::generate_key_pair();
  // Keys are 32 bytes, so 31 and 33 test either side. Each call has a single bad argument, which
  // pins the error to it.
  EXPECT_EQ(hpke::encap(Bytes(31, 9)).error(), hpke::Error::InvalidPublicKey);
  EXPECT_EQ(hpke::decap(Bytes(33, 9), hpke::view(r.private_key)).error(), hpke::Error::InvalidPublicKey);
  EXPECT_EQ(hpke::decap(r.public_key, Bytes(31, 9)).error(), hpke::Error::InvalidPrivateKey);
  EXPECT_EQ(hpke::public_key_from_private(Bytes{}).error(), hpke::Error::InvalidPrivateKey);
  hpke::Suite unknown = kSuites[0];
  // An id that neither entry of kSuites carries; the KEM and KDF stay valid, so the AEAD alone
  // causes the refusal.
  unknown.aead = static_cast<hpke::AeadId>(2);
  EXPECT_EQ(hpke::setup_base_s(unknown, r.public_key, {}).error(), hpke::Error::UnsupportedSuite);
  // AES-128 takes a 16-byte key, so 32 is wrong although the nonce fits. The next call has the
  // right key size and a short nonce instead.
  EXPECT_EQ(hpke::aead_seal(hpke::AeadId::Aes128Gcm, Bytes(32), Bytes(12), {}, {}).error(),
            hpke::Error::InvalidLength);
  EXPECT_EQ(hpke::aead_seal(hpke::AeadId::ChaCha20Poly1305, Bytes(32), Bytes(8), {}, {}).error(),
            hpke::Error::InvalidLength);
  auto s = hpke::setup_base_s(kSuites[0], r.public_key, {});
  ASSERT_TRUE(s);
  // HKDF numbers its 32-byte blocks with a single byte, so 255 blocks, or 8160 bytes, is the most
  // it can give; 8161 must fail.
  EXPECT_TRUE(s->context.export_secret({}, 255 * 32));
  EXPECT_EQ(s->context.export_secret({}, 255 * 32 + 1).error(), hpke::Error::InvalidLength);
}

// RFC 5869 test case 1 (HKDF-SHA256): the raw HKDF that protocols over this library use.
TEST(Hkdf, Rfc5869Case1) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = unhex("000102030405060708090a0b0c");
  const Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hpke::hkdf_extract(salt, ikm);
  EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two SHA-256 blocks, the second cut to 10 bytes, so this covers both chaining and
  // truncation.
  auto okm = hpke::hkdf_expand(hpke::view(prk), info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(hpke::hkdf_expand(hpke::view(prk), info, 255 * 32 + 1).error(), hpke::Error::InvalidLength);
  EXPECT_EQ(hpke::hkdf_expand(hpke::view(prk), info, 255 * 32)->size(), 255u * 32);
}

// RFC 5869 test case 3: empty salt and info.
TEST(Hkdf, Rfc5869Case3EmptySalt) {
  const Bytes ikm(22, 0x0b);
  // HMAC pads a short key with zeros, so an empty salt acts like 32 zero bytes.
  auto prk = hpke::hkdf_extract({}, ikm);
  EXPECT_EQ(hex(prk), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  auto okm = hpke::hkdf_expand(hpke::view(prk), {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
