// Two byte layouts checked against vectors built from the primitives themselves (libargon2,
// libsodium, liblz4 and BLAKE3 called directly here, never through the node's code): the
// password-protected device encryption key, and the network-key masking of envelopes. Each is
// checked both ways: the node's output opens with the primitives, and the primitives' vector
// opens with the node.
#include <argon2.h>
#include <lz4.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include <blake3/blake3.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "crypto_test_support.hpp"

namespace brisel {
namespace {

using crypto_test::text_view;

// The device key's password step: Argon2id, 2 passes over 19456 KiB, one lane, 32 bytes, salted
// with the stored nonce.
std::array<std::uint8_t, 32> password_key(std::string_view password, const std::uint8_t* salt, std::size_t salt_len) {
  // A failed hash is recorded with EXPECT, because ASSERT returns without a value and so fits only
  // void functions. The test then goes on with whatever key holds, and the steps that open or
  // compare with it fail as well.
  std::array<std::uint8_t, 32> key{};
  EXPECT_EQ(argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt, salt_len, key.data(), key.size()),
            ARGON2_OK);
  return key;
}

TEST(IndependentOracle, PasswordProtectedDeviceKeyLayout) {
  // sodium_init gives 0 on the first call, 1 when the library is already initialised and a
  // negative number on failure, so both 0 and 1 must pass.
  ASSERT_GE(sodium_init(), 0);
  crypto_test::CryptoNode node;
  const std::string_view password = "correct horse battery";
  const SecretString secret_password{std::string(password)};
  SharedSecret dek{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(32))};
  // The bytes run from 0xA0 to 0xBF, all different, so a shifted, swapped or repeated byte in the
  // decoded key would show.
  for (std::size_t i = 0; i < 32; ++i) dek.value.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);

  // The node's form: "BRS0", the sealed key (32 + 16 bytes), the 24-byte nonce.
  const Bytes stored =
      crypto_test::run(encode_device_encryption_key(CryptoGuard(node.brs0), dek, secret_password)).value();
  ASSERT_EQ(stored.size(), 76u);
  EXPECT_EQ(std::memcmp(stored.data(), "BRS0", 4), 0);
  const std::uint8_t* sealed = stored.data() + 4;
  // The nonce starts at 52 because 4 bytes of kind and 48 sealed bytes come before it; 52 + 24
  // gives the 76 asserted above.
  const std::uint8_t* nonce = stored.data() + 52;
  // The stored nonce serves twice: as the Argon2id salt here and as the cipher's nonce below. The
  // key can therefore be derived only after the nonce has been cut out of the record.
  auto key = password_key(password, nonce, 24);
  std::array<std::uint8_t, 32> opened{};
  unsigned long long opened_len = 0;
  // The call returns 0 only when the 16-byte tag verifies, so success proves key, nonce and
  // ciphertext together. Null and 0 stand for no additional data; a node that bound extra bytes
  // into the tag would fail here.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &opened_len, nullptr, sealed, 48, nullptr, 0,
                                                       nonce, key.data()),
            0);
  ASSERT_EQ(opened_len, 32u);
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), dek.value.bytes.begin()));

  // The primitives' form, with a nonce of their own, read by the node.
  std::array<std::uint8_t, 24> nonce2{};
  // The values are 1, 12, 23 and so on up to 254 for i = 23, so they all fit in a byte and differ
  // from one another.
  for (std::size_t i = 0; i < nonce2.size(); ++i) nonce2[i] = static_cast<std::uint8_t>(i * 11 + 1);
  auto key2 = password_key(password, nonce2.data(), nonce2.size());
  Bytes vector(76);
  std::memcpy(vector.data(), "BRS0", 4);
  unsigned long long sealed_len = 0;
  // The cipher writes 32 bytes of ciphertext and then the tag, filling offsets 4 to 51 and leaving
  // 52 onward for the nonce. The null before the nonce is an argument this construction does not
  // use.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(vector.data() + 4, &sealed_len, dek.value.bytes.data(), 32,
                                                       nullptr, 0, nullptr, nonce2.data(), key2.data()),
            0);
  ASSERT_EQ(sealed_len, 48u);
  std::memcpy(vector.data() + 52, nonce2.data(), nonce2.size());
  auto decoded = crypto_test::run(decode_device_encryption_key(*node.crypto, vector, secret_password));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->kind, CRYPTO_KIND_BRS0);
  EXPECT_EQ(decoded->value.bytes, dek.value.bytes);
  // Another password does not open it.
  EXPECT_FALSE(
      crypto_test::run(decode_device_encryption_key(*node.crypto, vector, SecretString(std::string("other")))));
  // sodium_memzero is used because a plain memset on a buffer that is not read again may be
  // optimised away.
  sodium_memzero(key.data(), key.size());
  sodium_memzero(key2.data(), key2.size());
  sodium_memzero(opened.data(), opened.size());
}

// An ENV0 envelope's fields: magic, kind, u16 size, u64 timestamp (both little-endian), nonce,
// sender, recipient, body, signature.
constexpr std::size_t kNonceAt = 18, kSenderAt = 42, kRecipientAt = 74, kBodyAt = 106;

// A fresh Ed25519 identity for each instance. The constructor calls libsodium, so sodium_init has
// to run before one is declared, as the envelope test does.
struct Party {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};  // seed, then public key
  Party() { crypto_sign_keypair(pk.data(), sk.data()); }
  KeyPair keypair() const {
    // Only the first half of sk, the seed, goes into the node's secret key; the second half
    // repeats pk, which is passed separately.
    return KeyPair{CRYPTO_KIND_BRS0, BareKeyPair{BarePublicKey(ByteView(pk)), BareSecretKey(ByteView(sk.data(), 32))}};
  }
  NodeId id() const { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(ByteView(pk))}; }
};

// The body key before masking: BLAKE3("BRS0_CRYPT" || X25519 of the two keys in Montgomery form).
std::array<std::uint8_t, 32> body_key(const Party& own, const Party& peer) {
  // Swapping own and peer gives the same result, because X25519 reaches the same shared point from
  // either side. That is why one key serves the sender's and the recipient's direction.
  std::array<std::uint8_t, 32> scalar{}, point{}, dh{};
  EXPECT_EQ(crypto_sign_ed25519_sk_to_curve25519(scalar.data(), own.sk.data()), 0);
  EXPECT_EQ(crypto_sign_ed25519_pk_to_curve25519(point.data(), peer.pk.data()), 0);
  EXPECT_EQ(crypto_scalarmult(dh.data(), scalar.data(), point.data()), 0);
  blake3::Hasher hasher;
  // The string view carries the 10 characters without a terminating zero, so the hash input is 10
  // + 32 = 42 bytes.
  hasher.update(std::string_view("BRS0_CRYPT")).update(std::span<const std::uint8_t>(dh));
  const auto hash = hasher.finalize();
  std::array<std::uint8_t, 32> out{};
  std::copy_n(hash.begin(), 32, out.begin());
  // The scalar and the shared point are secret and get wiped; the peer's converted point comes
  // from a public key and is left.
  sodium_memzero(scalar.data(), scalar.size());
  sodium_memzero(dh.data(), dh.size());
  return out;
}

// XOR undoes itself, so the same call masks and unmasks. Each call starts again at net[0], so a
// field's position in the envelope does not matter, and n must not exceed the 32 bytes of net.
void mask(std::uint8_t* p, const Bytes& net, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] ^= net[i];
}

TEST(IndependentOracle, NetworkKeyMaskingOfEnvelopes) {
  ASSERT_GE(sodium_init(), 0);
  crypto_test::CryptoNode sender_node, recipient_node;
  const Party sender, recipient;
  Bytes net(32);
  // Gives 0x5A for i = 0 and 0x5A ^ 0x1D = 0x47 for i = 1. The 32 bytes all differ, so masking
  // from a wrong offset cannot pass unnoticed.
  for (std::size_t i = 0; i < net.size(); ++i) net[i] = static_cast<std::uint8_t>(0x5A ^ (i * 29));
  const NetworkKey network_key = SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(net)};
  Bytes nonce_bytes(24);
  for (std::size_t i = 0; i < nonce_bytes.size(); ++i) nonce_bytes[i] = static_cast<std::uint8_t>(200 - i);
  const Nonce nonce(nonce_bytes);
  // Eight different bytes make the byte order visible: stored little-endian, the field must begin
  // with 08 and end with 01.
  const std::uint64_t timestamp = 0x0102030405060708;
  const Bytes body = crypto_test::to_bytes("a message body that compresses: body body body body body");
  auto key = body_key(sender, recipient);
  EXPECT_EQ(key, body_key(recipient, sender));
  // The network key goes on after the hash, not into it. From here on key is the masked key, used
  // for both the node's envelope and the hand-built one.
  mask(key.data(), net, 32);

  // The node's envelope, read with the primitives.
  const auto env =
      Envelope::try_new(*sender_node.crypto, CRYPTO_KIND_BRS0, timestamp, nonce, sender.id(), recipient.id()).value();
  const Bytes data =
      crypto_test::run(
          to_encrypted_data(env, *sender_node.crypto, body, keypair_secret_key(sender.keypair()), network_key))
          .value();
  // The bound also protects the subtraction for body_len below, which is unsigned and would wrap
  // around for a shorter envelope.
  ASSERT_GT(data.size(), ENV0_MIN_ENVELOPE_SIZE);
  EXPECT_EQ(std::memcmp(data.data(), "ENV0BRS0", 8), 0);
  // The size field counts the whole envelope, signature included, with the low byte first.
  EXPECT_EQ(std::size_t{data[8]} | (std::size_t{data[9]} << 8), data.size());
  std::uint64_t ts = 0;
  // Reads offsets 17 down to 10, so the most significant byte enters first and is shifted up by
  // the seven that follow.
  for (int i = 7; i >= 0; --i) ts = (ts << 8) | data[10 + static_cast<std::size_t>(i)];
  EXPECT_EQ(ts, timestamp);
  // Unmasking is done on a copy, so data keeps the bytes as the node produced them.
  Bytes header(data.begin(), data.begin() + kBodyAt);
  mask(header.data() + kNonceAt, net, 24);
  mask(header.data() + kSenderAt, net, 32);
  mask(header.data() + kRecipientAt, net, 32);
  EXPECT_EQ(Bytes(header.begin() + kNonceAt, header.begin() + kSenderAt), nonce_bytes);
  EXPECT_EQ(std::memcmp(header.data() + kSenderAt, sender.pk.data(), 32), 0);
  EXPECT_EQ(std::memcmp(header.data() + kRecipientAt, recipient.pk.data(), 32), 0);
  // The body: XChaCha20 under the masked key and the unmasked nonce, over the size-prepended LZ4.
  const std::size_t body_len = data.size() - ENV0_MIN_ENVELOPE_SIZE;
  Bytes compressed(body_len);
  // A stream cipher adds no tag and keeps the length, so input and output both have body_len
  // bytes, and the call that encrypts also decrypts.
  crypto_stream_xchacha20_xor(compressed.data(), data.data() + kBodyAt, body_len, nonce_bytes.data(), key.data());
  ASSERT_GE(compressed.size(), 4u);
  // The top byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by
  // 24 as an int would reach the sign bit.
  const std::uint32_t size = compressed[0] | (compressed[1] << 8) | (compressed[2] << 16) |
                             (static_cast<std::uint32_t>(compressed[3]) << 24);
  // Checked before it is used as an allocation size: a wrong key would yield an arbitrary number
  // here.
  ASSERT_EQ(size, body.size());
  Bytes plain(size);
  // The block starts after the 4-byte size. LZ4 returns the number of bytes written, or a negative
  // value for malformed input, so equality with size covers both.
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data() + 4), reinterpret_cast<char*>(plain.data()),
                                static_cast<int>(compressed.size() - 4), static_cast<int>(size)),
            static_cast<int>(size));
  EXPECT_EQ(plain, body);

  // The primitives' envelope (the signature by the node's signer over the masked bytes), read by
  // the node with the network key.
  Bytes lz4(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(body.size()))));
  const int c = LZ4_compress_default(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(lz4.data()),
                                     static_cast<int>(body.size()), static_cast<int>(lz4.size()));
  ASSERT_GT(c, 0);
  // The minimum size accounts for the header and the signature; added to it are the 4-byte length
  // prefix and the c compressed bytes.
  const std::size_t n = ENV0_MIN_ENVELOPE_SIZE + 4 + static_cast<std::size_t>(c);
  Bytes vector(n, 0);
  std::memcpy(vector.data(), "ENV0BRS0", 8);
  vector[8] = static_cast<std::uint8_t>(n);
  vector[9] = static_cast<std::uint8_t>(n >> 8);
  for (int i = 0; i < 8; ++i) vector[10 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), vector.begin() + kNonceAt);
  std::copy(sender.pk.begin(), sender.pk.end(), vector.begin() + kSenderAt);
  std::copy(recipient.pk.begin(), recipient.pk.end(), vector.begin() + kRecipientAt);
  // Masking comes before signing, because the signature covers the masked header. The encryption
  // below still takes nonce_bytes, not the masked nonce now in the vector.
  mask(vector.data() + kNonceAt, net, 24);
  mask(vector.data() + kSenderAt, net, 32);
  mask(vector.data() + kRecipientAt, net, 32);
  Bytes sized(4 + static_cast<std::size_t>(c));
  for (int i = 0; i < 4; ++i) sized[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body.size() >> (8 * i));
  std::copy_n(lz4.begin(), c, sized.begin() + 4);
  crypto_stream_xchacha20_xor(vector.data() + kBodyAt, sized.data(), sized.size(), nonce_bytes.data(), key.data());
  // The first n - 64 bytes are signed and the signature fills the last 64. This has to be the last
  // write, since changing a signed byte afterwards would invalidate it.
  ASSERT_TRUE(standalone_brs0().sign_in_place(keypair_public_key(sender.keypair()), keypair_secret_key(sender.keypair()),
                                              vector, 0, n - 64, n - 64));
  auto read = crypto_test::run(Envelope::from_signed_data(*recipient_node.crypto, vector, network_key));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->sender_id(), sender.id());
  EXPECT_EQ(read->recipient_id(), recipient.id());
  EXPECT_EQ(read->nonce, nonce);
  EXPECT_EQ(read->timestamp, timestamp);
  // The recipient gets the body key from its own secret key and the sender's public key, the
  // mirror of body_key(sender, recipient). The vector goes in still masked, hence the network key
  // again.
  auto opened = crypto_test::run(Envelope::decrypt_body(*read, *recipient_node.crypto, vector,
                                           keypair_secret_key(recipient.keypair()), network_key));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*opened, body);
  sodium_memzero(key.data(), key.size());
}

}  // namespace
}  // namespace brisel
