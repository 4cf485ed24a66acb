/*
 * Wraps libsodium and OpenSSL into the hashing, key derivation, AEAD, HPKE and signature
 * operations used by the message and group code. Key derivation ends in one HMAC expansion loop,
 * reached through wrappers that mix a label, a context and the output length into its input.
 * Signing and verifying, like encrypting and decrypting, encode a label together with the content
 * or context in the same way on both sides, so a mismatch in either makes the operation fail.
 * OpenSSL serves AES-128-GCM here, while libsodium supplies the hashes, X25519 and Ed25519.
 */
#include "mls/crypto.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <string>
#include <climits>

#include "hpke_suite.hpp"
#include "mls/codec.hpp"

namespace mls {
namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// sodium_init is idempotent and thread-safe; false only when libsodium cannot start at all.
bool ensure_sodium() {
  // sodium_init returns 1 when the library is already running, so any non-negative result counts
  // as success. The static keeps the first result for the life of the process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}
std::unexpected<Error> sodium_unavailable() { return fail(Errc::crypto_failure, "libsodium failed to start"); }

// The label "Welcome", for example, becomes the bytes of "MLS 1.0 Welcome", without a terminating
// zero.
Bytes labelled(std::string_view label) {
  std::string text(kLabelPrefix);
  text.append(label);
  return Bytes(text.begin(), text.end());
}

}  // namespace

Bytes sha256(BytesView data) {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Bytes mac(BytesView key, BytesView data) {
  // The multi-part interface is used because its init takes a key of any length, whereas
  // libsodium's one-shot call expects exactly 32 bytes.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is cleared before the stack slot is reused.
  sodium_memzero(&st, sizeof st);
  return out;
}

SecretBytes hkdf_extract(BytesView salt, BytesView ikm) {
  // The salt is the HMAC key and ikm the message; an absent salt is replaced by one hash length of
  // zeros, the HKDF default.
  Bytes zero(kHashLen, 0);
  return SecretBytes(mac(salt.empty() ? BytesView(zero) : salt, ikm));
}

namespace {
// The caller keeps length within 255 * Nh.
SecretBytes expand(BytesView prk, BytesView info, std::size_t length) {
  SecretBytes out(length);
  // Holds the previous output block. It is empty in the first round, so that round hashes only
  // info and the counter.
  Bytes t;
  std::size_t done = 0;
  // Each round yields one 32-byte block and the last may be cut: length 42 takes 32 bytes from
  // round 1 and 10 from round 2. The counter is a single byte starting at 1, which is why 255
  // blocks is the ceiling. A length of 0 returns an empty secret.
  for (std::uint8_t i = 1; done < length; ++i) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&st, t.data(), t.size());
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    // The resize has to come after the old block was hashed, because in round 1 it turns the empty
    // t into zero bytes that must not enter the HMAC.
    t.resize(kHashLen);
    crypto_auth_hmacsha256_final(&st, t.data());
    sodium_memzero(&st, sizeof st);
    const std::size_t n = std::min(kHashLen, length - done);
    std::copy_n(t.begin(), n, out.data() + done);
    done += n;
  }
  sodium_memzero(t.data(), t.size());
  return out;
}

constexpr std::size_t kMaxExpand = 255 * kHashLen;

Error too_long() { return Error{Errc::invalid_argument, "HKDF output longer than 255 hash lengths"}; }

// The caller keeps length within 255 * Nh (which also fits the 16-bit length field).
SecretBytes expand_labelled(BytesView secret, std::string_view label, BytesView context, std::size_t length) {
  // The requested length is part of the hashed info, so asking for 16 bytes does not give the
  // first 16 bytes of a 32-byte request.
  Writer w;
  w.u16(static_cast<std::uint16_t>(length));
  w.vec(labelled(label));
  w.vec(context);
  return expand(secret, w.bytes(), length);
}

Bytes generation_context(std::uint32_t generation) {
  Writer w;
  w.u32(generation);
  return w.take();
}
}  // namespace

Result<SecretBytes> hkdf_expand(BytesView prk, BytesView info, std::size_t length) {
  if (length > kMaxExpand) return std::unexpected(too_long());
  return expand(prk, info, length);
}

// Returns the secret directly, with no length check, so each SecretSize value must stay within
// kMaxExpand.
SecretBytes expand_with_label(BytesView secret, std::string_view label, BytesView context, SecretSize size) {
  return expand_labelled(secret, label, context, static_cast<std::size_t>(size));
}

Result<SecretBytes> expand_with_label(BytesView secret, std::string_view label, BytesView context,
                                      std::size_t length) {
  if (length > kMaxExpand) return std::unexpected(too_long());
  return expand_labelled(secret, label, context, length);
}

SecretBytes derive_secret(BytesView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, SecretSize::hash);
}

SecretBytes derive_tree_secret(BytesView secret, std::string_view label, std::uint32_t generation, SecretSize size) {
  // The generation serves as the context, which gives each ratchet step its own output from the
  // same secret and label.
  return expand_with_label(secret, label, generation_context(generation), size);
}

Result<SecretBytes> derive_tree_secret(BytesView secret, std::string_view label, std::uint32_t generation,
                                       std::size_t length) {
  return expand_with_label(secret, label, generation_context(generation), length);
}

// The label is hashed as given, without the prefix added by labelled(). Both parts carry a length,
// so bytes cannot shift from one to the other and produce the same hash.
Bytes ref_hash(std::string_view label, BytesView value) {
  Writer w;
  w.vec(label);
  w.vec(value);
  return sha256(w.bytes());
}

// The result is the ciphertext followed by the 16-byte tag: a 5-byte plaintext gives 21 bytes with
// the tag at offset 5.
Result<Bytes> aead_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext) {
  if (key.size() != kKeyLen || nonce.size() != kNonceLen) return fail(Errc::invalid_argument, "AES-128-GCM key or nonce size");
  // EVP takes lengths as int, so larger inputs are refused before the casts below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - 16 || aad.size() > static_cast<std::size_t>(INT_MAX))
    return fail(Errc::invalid_argument, "AES-128-GCM input too long");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return fail(Errc::crypto_failure, "cipher context");
  Bytes out(plaintext.size() + 16);
  int len = 0;
  // The cipher and nonce length are set first, and key and nonce follow in a second init that
  // reads the nonce at that length. AAD goes in with a null output pointer and must precede the
  // plaintext.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  int fin = 0;
  // GCM produces its tag only once the encryption is finalised.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
  if (!ok) return fail(Errc::crypto_failure, "AES-128-GCM encryption failed");
  return out;
}

Result<SecretBytes> aead_open(BytesView key, BytesView nonce, BytesView aad, BytesView ciphertext) {
  if (key.size() != kKeyLen || nonce.size() != kNonceLen || ciphertext.size() < 16)
    return fail(Errc::decryption_failed, "ciphertext too short");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return fail(Errc::crypto_failure, "cipher context");
  const std::size_t n = ciphertext.size() - 16;
  SecretBytes out(n);
  int len = 0;
  // Copied because the ctrl call takes a non-const pointer.
  Bytes tag(ciphertext.end() - 16, ciphertext.end());
  std::uint8_t dummy = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  int fin = 0;
  // The tag is checked here, so out is unauthenticated until this returns 1 and is not handed out
  // otherwise. With no ciphertext body, dummy supplies a valid output pointer.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), n == 0 ? &dummy : out.data() + len, &fin) == 1;
  if (!ok) return fail(Errc::decryption_failed, "authentication tag mismatch");
  return out;
}

Bytes random_bytes(std::size_t n) {
  ensure_sodium();
  Bytes out(n);
  randombytes_buf(out.data(), n);
  return out;
}

Result<HpkeKeyPair> generate_hpke_key_pair() {
  SecretBytes ikm(random_bytes(32));
  return derive_hpke_key_pair(ikm.view());
}

// The same ikm gives the same pair, which lets a joiner recompute tree keys from a path secret and
// compare them with the published ones.
Result<HpkeKeyPair> derive_hpke_key_pair(BytesView ikm) {
  if (!ensure_sodium()) return sodium_unavailable();
  auto private_key = detail::hpke_derive_private_key(ikm);
  if (!private_key) return std::unexpected(private_key.error());
  HpkeKeyPair kp;
  kp.private_key = std::move(*private_key);
  kp.public_key.resize(crypto_scalarmult_BYTES);
  crypto_scalarmult_base(kp.public_key.data(), kp.private_key.data());
  return kp;
}

Result<Bytes> hpke_public_key(BytesView private_key) {
  if (!ensure_sodium()) return sodium_unavailable();
  // crypto_scalarmult_base reads a fixed number of bytes through a raw pointer, so the length has
  // to be checked first.
  if (private_key.size() != crypto_scalarmult_SCALARBYTES) return fail(Errc::malformed, "HPKE private key length");
  Bytes pub(crypto_scalarmult_BYTES);
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

namespace {
// Both HPKE directions build their context here; a changed label or context makes decryption fail.
Bytes encrypt_context(std::string_view label, BytesView context) {
  Writer w;
  w.vec(labelled(label));
  w.vec(context);
  return w.take();
}
}  // namespace

Result<HpkeCiphertext> encrypt_with_label(BytesView public_key, std::string_view label, BytesView context,
                                          BytesView plaintext) {
  if (!ensure_sodium()) return sodium_unavailable();
  return detail::hpke_seal_base(public_key, encrypt_context(label, context), {}, plaintext);
}

Result<SecretBytes> decrypt_with_label(BytesView private_key, std::string_view label, BytesView context,
                                       const HpkeCiphertext& ct) {
  if (!ensure_sodium()) return sodium_unavailable();
  return detail::hpke_open_base(private_key, encrypt_context(label, context), {}, ct);
}

Result<Signer> Signer::from_seed(BytesView seed32) {
  if (!ensure_sodium()) return sodium_unavailable();
  if (seed32.size() != crypto_sign_SEEDBYTES) return fail(Errc::invalid_argument, "signing seed must be 32 bytes");
  Signer s;
  // libsodium writes the full secret key and the public key through raw pointers, so the buffer is
  // sized beforehand.
  s.sk_ = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(s.pk_.data(), s.sk_.data(), seed32.data());
  return s;
}

// Because the label is signed too, a signature made for "LeafNodeTBS" does not verify as
// "KeyPackageTBS".
Bytes Signer::sign_with_label(std::string_view label, BytesView content) const {
  Writer w;
  w.vec(labelled(label));
  w.vec(content);
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, w.bytes().data(), w.bytes().size(), sk_.data());
  return sig;
}

bool verify_with_label(BytesView public_key, std::string_view label, BytesView content, BytesView signature) {
  if (!ensure_sodium()) return false;
  // Wrong sizes count as a failed verification; libsodium would otherwise read fixed lengths past
  // the end of short inputs.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  Writer w;
  w.vec(labelled(label));
  w.vec(content);
  return crypto_sign_verify_detached(signature.data(), w.bytes().data(), w.bytes().size(), public_key.data()) == 0;
}

}  // namespace mls
