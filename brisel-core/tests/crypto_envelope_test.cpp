// "ENV0" envelopes between two nodes: round trips, size limits, every reader check in its order,
// tampering, the network key, and the size-prepended LZ4 form.
#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "crypto_test_support.hpp"

namespace brisel {
namespace {

using crypto_test::run;

// Takes one envelope through writer, reader and opener. The sender's node seals and the
// recipient's node reads and opens, so nothing but the bytes, and a network key where one is
// given, passes between them. `read` checks the bytes and yields the header. `open` needs that
// header together with the same bytes, because the header supplies the nonce and sender for the
// body key. The key pairs are made afresh for each test, so expected values are computed from them
// and not written out.
class EnvelopeTest : public ::testing::Test {
 protected:
  crypto_test::CryptoNode sender_node;
  crypto_test::CryptoNode recipient_node;
  KeyPair sender = standalone_brs0().generate_keypair();
  KeyPair recipient = standalone_brs0().generate_keypair();
  std::uint64_t timestamp = 1'700'000'000'000'000;

  NodeId id_of(const KeyPair& p) const { return NodeId{p.kind, BareNodeId(p.value.key.view())}; }

  EnvelopeENV0 header(const Nonce& nonce) const {
    return Envelope::try_new(*sender_node.crypto, CRYPTO_KIND_BRS0, timestamp, nonce, id_of(sender), id_of(recipient)).value();
  }

  // Draws a fresh nonce on each call, so sealing the same body twice gives different bytes. A test
  // that needs a fixed envelope keeps the result and edits copies of it.
  APIResult<Bytes> seal(ByteView body, const NetworkKey& key = std::nullopt) {
    const EnvelopeENV0 env = header(standalone_brs0().random_nonce());
    return run(to_encrypted_data(env, *sender_node.crypto, body, keypair_secret_key(sender), key));
  }

  APIResult<EnvelopeENV0> read(ByteView data, const NetworkKey& key = std::nullopt) {
    return run(Envelope::from_signed_data(*recipient_node.crypto, data, key));
  }

  APIResult<Bytes> open(const EnvelopeENV0& env, ByteView data, const NetworkKey& key = std::nullopt) {
    return run(Envelope::decrypt_body(env, *recipient_node.crypto, data, keypair_secret_key(recipient), key));
  }

  // An envelope whose (already compressed) body bytes are given as they are, signed like the writer
  // does: for bodies the writer itself never makes.
  Bytes seal_raw_body(const Bytes& compressed) {
    const Nonce nonce = standalone_brs0().random_nonce();
    // The fixed part is 170 bytes: 106 of header before the body and 64 of signature after it.
    const std::size_t n = compressed.size() + ENV0_MIN_ENVELOPE_SIZE;
    Bytes out(n, 0);
    std::copy_n(kEnvelopeMagicEnv0.bytes.begin(), 4, out.begin());
    std::copy_n(CRYPTO_KIND_BRS0.bytes.begin(), 4, out.begin() + 4);
    // The total size goes in as 16 bits, low byte first. Bytes 10 to 17 between it and the nonce
    // stay zero, so the timestamp of these envelopes is 0.
    out[8] = static_cast<std::uint8_t>(n);
    out[9] = static_cast<std::uint8_t>(n >> 8);
    std::copy(nonce.bytes.begin(), nonce.bytes.end(), out.begin() + 18);
    std::copy(sender.value.key.bytes.begin(), sender.value.key.bytes.end(), out.begin() + 42);
    std::copy(recipient.value.key.bytes.begin(), recipient.value.key.bytes.end(), out.begin() + 74);
    // The body key comes from the sender's secret and the recipient's public key; the recipient
    // reaches the same value from its own secret and the sender's id. No network key is mixed in,
    // so these envelopes are read and opened without one.
    auto key = standalone_brs0().compute_dh(keypair_public_key(recipient), keypair_secret_key(sender)).value();
    EXPECT_TRUE(standalone_brs0().crypt_b2b_no_auth(compressed, std::span(out.data() + 106, compressed.size()), nonce, key));
    // Signing comes last because the signature covers the header and the encrypted body, bytes 0
    // to n - 64, and is stored in the 64 bytes after them. Writing to the covered range afterwards
    // would make `read` fail.
    EXPECT_TRUE(standalone_brs0().sign_in_place(keypair_public_key(sender), keypair_secret_key(sender), out, 0, n - 64, n - 64));
    return out;
  }

  // Re-signs bytes after a header change, so a later check is reached.
  void resign(Bytes& data) {
    const std::size_t n = data.size();
    ASSERT_TRUE(standalone_brs0().sign_in_place(keypair_public_key(sender), keypair_secret_key(sender), data, 0, n - 64, n - 64));
  }
};

TEST_F(EnvelopeTest, RoundTripsBodiesOfEverySize) {
  for (std::size_t len : {0u, 1u, 100u, 1023u, 1024u, 9000u, 30000u}) {
    SCOPED_TRACE(len);
    const Bytes body = standalone_brs0().random_bytes(len);
    auto data = seal(body);
    ASSERT_TRUE(data) << data.error().to_string();
    // The size field counts the whole envelope, signature included. An envelope of 300 bytes holds
    // 44 and 1: 44 + 1 * 256 = 300.
    EXPECT_EQ(data->size(), std::size_t{data->at(8)} | (std::size_t{data->at(9)} << 8));
    auto env = read(*data);
    ASSERT_TRUE(env) << env.error().to_string();
    EXPECT_EQ(env->timestamp, timestamp);
    EXPECT_EQ(env->sender_id(), id_of(sender));
    EXPECT_EQ(env->recipient_id(), id_of(recipient));
    auto opened = open(*env, *data);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, body);
  }
  // The empty body: the header, the signature, the 4-byte length and the encoder's empty block.
  EXPECT_EQ(seal(Bytes{})->size(), ENV0_MIN_ENVELOPE_SIZE + compress_prepend_size(Bytes{}).size());
}

TEST_F(EnvelopeTest, SizeLimitsBeforeAndAfterCompression) {
  // 65,337 + 170 = 65,507 is the largest accepted sum; zeros compress well.
  auto largest = seal(Bytes(65337, 0));
  ASSERT_TRUE(largest) << largest.error().to_string();
  EXPECT_EQ(open(read(*largest).value(), *largest).value().size(), 65337u);
  // One byte more gives 65,338 + 170 = 65,508, and the error carries that sum, not the body
  // length.
  EXPECT_EQ(seal(Bytes(65338, 0)).error(),
            BriselAPIError::parse_error("envelope size before compression is too large", "65508"));
  // Random data grows under LZ4.
  const Bytes random = standalone_brs0().random_bytes(65300);
  // 65,300 + 170 = 65,470 passes the first limit with 37 bytes to spare. LZ4 spends about one
  // extra byte per 255 bytes it can't compress, some 256 here, so the second limit refuses it.
  auto grown = seal(random);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "envelope size after compression is too large");
  EXPECT_EQ(grown.error().value(), std::to_string(compress_prepend_size(random).size() + 170));
}

TEST_F(EnvelopeTest, ReaderChecksInOrder) {
  const Bytes good = seal(Bytes{1, 2, 3}).value();
  // Each case edits its own copy of the good envelope, so the edits don't add up.
  auto with = [&](auto edit) {
    Bytes d = good;
    edit(d);
    return d;
  };
  // Keeps the low 16 bits, low byte first: 65508 is 0xFFE4 and is stored as E4 FF.
  auto set_size = [](Bytes& d, std::size_t n) {
    d[8] = static_cast<std::uint8_t>(n);
    d[9] = static_cast<std::uint8_t>(n >> 8);
  };
  // The size field agrees with the real length and the first 106 bytes come from a good envelope,
  // so the limit is the first check this input can fail.
  Bytes oversize(65508, 0);
  std::copy_n(good.begin(), 106, oversize.begin());
  set_size(oversize, 65508);

  struct Case {
    std::string name;
    Bytes data;
    BriselAPIError error;
  };
  // None of these inputs is signed again, so the signature would not fit them either. Getting the
  // header error shows that these checks come before the signature check.
  const std::vector<Case> cases = {
      {"3 bytes", Bytes{'E', 'N', 'V'}, BriselAPIError::generic("envelope header too small")},
      {"receipt magic", with([](Bytes& d) { d[0] = 'R'; d[1] = 'C'; d[2] = 'P'; d[3] = '0'; }),
       BriselAPIError::parse_error("unsupported envelope version", "RCP0")},
      {"invalid utf-8 magic", with([](Bytes& d) { d[1] = 0xFF; }),
       BriselAPIError::parse_error("unsupported envelope version", "E\xEF\xBF\xBDV0")},
      {"169 bytes", Bytes(good.begin(), good.begin() + 169), BriselAPIError::generic("envelope data too small")},
      {"other kind", with([](Bytes& d) { d[4] = 'X'; }), BriselAPIError::parse_error("unsupported crypto kind", "XRS0")},
      {"size over the limit", oversize, BriselAPIError::parse_error("envelope too large", "65508")},
      {"size one off", with([&](Bytes& d) { set_size(d, d.size() + 1); }),
       BriselAPIError::parse_error("size doesn't match envelope size",
                                   fmt::format("size doesn't match envelope size: size={} data.len()={}", good.size() + 1,
                                               good.size()))},
  };
  for (const auto& c : cases) {
    auto r = read(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  // Sender equal to recipient is refused before the signature is looked at.
  Bytes same = good;
  // Copies the sender's 32 key bytes at 42 over the recipient's at 74. The signature is left as it
  // was and no longer fits.
  std::copy_n(same.begin() + 42, 32, same.begin() + 74);
  EXPECT_EQ(read(same).error(), BriselAPIError::parse_error("bare_sender_id should not be same as bare_recipient_id",
                                                            encode_base64url(sender.value.key.view())));

  // A wrong signature names the signature in its text form.
  Bytes bad_sig = good;
  // Changes one bit of the signature and nothing before it, so the header checks still pass and
  // the signature check is reached. The expected text is built from the altered signature, since
  // that is what the reader sees.
  bad_sig[good.size() - 1] ^= 1;
  const Signature sig{CRYPTO_KIND_BRS0, BareSignature(ByteView(bad_sig).last(64))};
  EXPECT_EQ(read(bad_sig).error(), BriselAPIError::parse_error("signature verification of envelope failed", typed_key_display(sig)));
}

TEST_F(EnvelopeTest, EveryFlippedBitOfTheSignedBytesIsRefused) {
  const Bytes good = seal(standalone_brs0().random_bytes(40)).value();
  // The loop also runs through the 64 signature bytes. It flips one bit per byte, bit i % 8, so
  // byte 10 has bit 2 flipped. Different checks catch different bytes, so just the refusal is
  // tested.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes d = good;
    d[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(read(d)) << "byte " << i;
  }
}

TEST_F(EnvelopeTest, NetworkKeyMasksTheHeaderAndTheBodyKey) {
  const SharedSecret net = standalone_brs0().random_shared_secret();
  const Bytes body{5, 6, 7};
  const Bytes data = seal(body, net).value();
  // The ids on the wire are masked.
  EXPECT_FALSE(std::equal(sender.value.key.bytes.begin(), sender.value.key.bytes.end(), data.begin() + 42));
  auto env = read(data, net);
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_EQ(env->sender_id(), id_of(sender));
  EXPECT_EQ(open(*env, data, net).value(), body);
  // The key on one side only: refused.
  EXPECT_FALSE(read(data));
  // The reverse case: an envelope sealed without a network key, read with one.
  EXPECT_FALSE(read(seal(body).value(), net));
  // A different body key: the body does not open to the message.
  auto wrong = open(*env, data);
  // Either outcome is accepted because the body cipher carries no authentication of its own. A
  // wrong key yields arbitrary bytes, which the decompressor may reject or may turn into some
  // other body.
  EXPECT_TRUE(!wrong || *wrong != body);
}

TEST_F(EnvelopeTest, DecryptBodyRefusesBadCompressedBodiesWithoutEchoingThem) {
  // Declared length above the limit: refused before allocating.
  Bytes huge{0xFF, 0xFF, 0xFF, 0x7F, 0x00};
  auto data = seal_raw_body(huge);
  auto env = read(data).value();
  EXPECT_EQ(open(env, data).error(), BriselAPIError::generic("decompression exceeded maximum size: 2147483647 > 65507"));

  // A malformed block: the error carries the length and a short prefix only.
  Bytes malformed{0x00, 0x10, 0x00, 0x00};
  for (int i = 0; i < 100; ++i) malformed.push_back(0xF0);
  data = seal_raw_body(malformed);
  env = read(data).value();
  auto r = open(env, data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to decompress: ")) << r.error().message();
  // The reported length is 100, not 104: the four length bytes are taken off before the block is
  // decoded.
  EXPECT_NE(r.error().message().find(":data_len=100\ndata=f0f0"), std::string::npos) << r.error().message();
  // The 100 block bytes would take 200 hex digits, so a message under 120 characters can't hold
  // them all.
  EXPECT_LT(r.error().message().size(), 120u);
  EXPECT_EQ(r.error().message().find("backtrace"), std::string::npos);

  // Two bytes are too few for the 4-byte length, so this fails before any limit or block is looked
  // at.
  data = seal_raw_body(Bytes{0x01, 0x02});
  env = read(data).value();
  EXPECT_TRUE(open(env, data).error().message().starts_with("failed to get uncompressed size: "));
}

TEST_F(EnvelopeTest, TryNewChecks) {
  const Nonce nonce = standalone_brs0().random_nonce();
  const NodeId a = id_of(sender);
  const NodeId b = id_of(recipient);
  // Has the sender's valid key under a foreign kind, so the kind is its one defect; `short_id`
  // below has the right kind and is one byte short.
  const NodeId other_kind{FourCC("XXXX"), a.value};
  const NodeId short_id{CRYPTO_KIND_BRS0, BareNodeId(Bytes(31))};
  const Crypto& c = *sender_node.crypto;
  struct Case {
    APIResult<EnvelopeENV0> result;
    BriselAPIError error;
  };
  // Each case spoils one argument and keeps the others valid. Sender and recipient give the same
  // messages, so the bad ids are tried in both positions.
  const std::vector<Case> cases = {
      {Envelope::try_new(c, FourCC("XXXX"), 0, nonce, a, b), BriselAPIError::parse_error("unsupported crypto kind", "XXXX")},
      {Envelope::try_new(c, CRYPTO_KIND_BRS0, 0, Nonce(Bytes(23)), a, b), BriselAPIError::generic("invalid nonce length: 23 != 24")},
      {Envelope::try_new(c, CRYPTO_KIND_BRS0, 0, nonce, other_kind, b), BriselAPIError::parse_error("invalid crypto kind for ENV0", "XXXX")},
      {Envelope::try_new(c, CRYPTO_KIND_BRS0, 0, nonce, short_id, b), BriselAPIError::parse_error("invalid node_id length for ENV0", "31")},
      {Envelope::try_new(c, CRYPTO_KIND_BRS0, 0, nonce, a, other_kind), BriselAPIError::parse_error("invalid crypto kind for ENV0", "XXXX")},
      {Envelope::try_new(c, CRYPTO_KIND_BRS0, 0, nonce, a, short_id), BriselAPIError::parse_error("invalid node_id length for ENV0", "31")},
  };
  for (const auto& cs : cases) {
    ASSERT_FALSE(cs.result);
    EXPECT_EQ(cs.result.error(), cs.error);
  }
  // The writer checks the node secret first.
  auto r = run(to_encrypted_data(header(nonce), c, Bytes{}, SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(31))}, std::nullopt));
  EXPECT_EQ(r.error(), BriselAPIError::generic("invalid secret key length: 31 != 32"));
}

TEST(SizePrependedLz4, RoundTripAndRefusals) {
  // 70000 is above the envelope limit on purpose: this helper goes by the limit passed to it, not
  // by the envelope's.
  for (std::size_t len : {0u, 1u, 1000u, 70000u}) {
    Bytes data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i % 7);
    const Bytes packed = compress_prepend_size(data);
    // For 70000 the four bytes are 112, 17, 1 and 0: 112 + 17 * 256 + 65536 = 70000.
    EXPECT_EQ(packed[0] | (packed[1] << 8) | (packed[2] << 16) | (packed[3] << 24), static_cast<int>(len));
    // The limit is inclusive. A limit equal to the length passes, and one less is refused below.
    EXPECT_EQ(decompress_size_prepended(packed, len).value(), data);
    if (len > 0) {
      EXPECT_EQ(decompress_size_prepended(packed, len - 1).error(),
                BriselAPIError::generic(fmt::format("decompression exceeded maximum size: {} > {}", len, len - 1)));
    }
  }
  EXPECT_TRUE(decompress_size_prepended(Bytes{1, 0, 0}, 10).error().message().starts_with("failed to get uncompressed size: "));
  // A block that decodes to fewer bytes than declared.
  Bytes shorter = compress_prepend_size(Bytes(10, 1));
  // Raises the declared length from 10 to 11. That is still under the limit of 100, so the refusal
  // has to come from comparing the decoded size with the declared one.
  shorter[0] = 11;
  EXPECT_TRUE(decompress_size_prepended(shorter, 100).error().message().starts_with("failed to decompress: "));
}

}  // namespace
}  // namespace brisel
