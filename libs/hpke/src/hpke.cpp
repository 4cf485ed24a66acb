/*
 * Implements hybrid public-key encryption on top of libsodium, handing AES-128-GCM to separately
 * linked functions. A sender turns the recipient's public key and an ephemeral key pair into a
 * shared secret and an encapsulated key; the recipient rebuilds the same secret from that
 * encapsulated key and its own private key. The key schedule mixes the secret with the suite and
 * info into an AEAD key, a base nonce and an exporter secret, which a context keeps. Each message
 * then uses the next sequence number, so both sides must handle messages in the same order.
 */
#include <hpke/hpke.hpp>

#include "aes128_gcm.hpp"

#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace hpke {
namespace {

// libsodium must be initialised before its first use; sodium_init is idempotent and thread-safe.
void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

constexpr std::string_view VERSION_LABEL = "HPKE-v1";

void append(Bytes& out, ByteView in) { out.insert(out.end(), in.begin(), in.end()); }
void append(SecretBytes& out, ByteView in) { out.insert(out.end(), in.begin(), in.end()); }
void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// AES-128-GCM counts only when its functions are linked in, so the same suite can be accepted in
// one program and refused in another.
bool supported(const Suite& s) {
  return s.kem == KemId::DhkemX25519HkdfSha256 && s.kdf == KdfId::HkdfSha256 &&
         ((s.aead == AeadId::Aes128Gcm && detail::aes128_gcm_linked()) || s.aead == AeadId::ChaCha20Poly1305);
}

// Hashing the parts one after another gives the MAC of their concatenation without building it in
// memory. The state depends on the key, so it is wiped before returning.
SecretBytes hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (ByteView p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  SecretBytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof(st));
  return out;
}

// X25519 with the all-zero output refused (a small-order peer key).
Result<SecretBytes> dh(ByteView private_key, ByteView public_key) {
  // The library reads 32 bytes from each bare pointer, so the lengths have to be checked first.
  if (private_key.size() != N_SK) return std::unexpected(Error::InvalidPrivateKey);
  if (public_key.size() != N_PK) return std::unexpected(Error::InvalidPublicKey);
  ensure_sodium();
  SecretBytes out(crypto_scalarmult_BYTES);
  const int rc = crypto_scalarmult(out.data(), private_key.data(), public_key.data());
  if (rc != 0 || sodium_is_zero(out.data(), out.size()) == 1) return std::unexpected(Error::DhFailure);
  return out;
}

// The context is the encapsulated key followed by the recipient's public key, which ties the
// secret to this one exchange. encap_with_ephemeral and decap must build it in the same order or
// their secrets differ.
Result<SecretBytes> extract_and_expand(ByteView dh_value, ByteView kem_context) {
  const Bytes sid = kem_suite_id(KemId::DhkemX25519HkdfSha256);
  SecretBytes eae_prk = labeled_extract(sid, {}, "eae_prk", dh_value);
  return labeled_expand(sid, view(eae_prk), "shared_secret", kem_context, N_SECRET);
}

}  // namespace

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

std::string_view error_message(Error error) {
  switch (error) {
    case Error::UnsupportedSuite: return "unsupported HPKE algorithm";
    case Error::InvalidPublicKey: return "invalid public key";
    case Error::InvalidPrivateKey: return "invalid private key";
    case Error::InvalidLength: return "invalid length";
    case Error::DhFailure: return "Diffie-Hellman produced an all-zero shared secret";
    case Error::DeriveKeyPairFailure: return "key pair derivation failed";
    case Error::OpenFailure: return "decryption failed";
    case Error::MessageLimitReached: return "message limit reached";
    case Error::CryptoFailure: return "crypto library failure";
  }
  return "unknown HPKE error";
}

// Zero marks a value outside the named identifiers, and aead_seal and aead_open turn it into
// UnsupportedSuite.
std::size_t aead_key_size(AeadId aead) {
  switch (aead) {
    case AeadId::Aes128Gcm: return 16;
    case AeadId::ChaCha20Poly1305: return 32;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// HKDF

SecretBytes hkdf_extract(ByteView salt, ByteView ikm) {
  static const std::uint8_t zeros[N_H] = {};
  if (salt.empty()) salt = ByteView(zeros, N_H);
  return hmac_sha256(salt, {ikm});
}

Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  // The block counter is one byte and starts at 1, so there are at most 255 blocks of 32 bytes,
  // 8160 in all.
  if (length > 255 * N_H) return std::unexpected(Error::InvalidLength);
  SecretBytes out;
  out.reserve(length + N_H);
  SecretBytes t;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    // Each block is the MAC of the previous block, info and the counter, with t empty in the first
    // round. A length of 40 takes two rounds, giving 64 bytes that resize cuts to 40; a length of
    // 0 takes none.
    t = hmac_sha256(prk, {view(t), info, ByteView(&counter, 1)});
    append(out, view(t));
  }
  out.resize(length);
  return out;
}

Bytes kem_suite_id(KemId kem) {
  Bytes out = {'K', 'E', 'M'};
  append_u16(out, static_cast<std::uint16_t>(kem));
  return out;
}

// The default suite gives 10 bytes: the letters HPKE, then 00 20, 00 01 and 00 01, high byte
// first. The key schedule puts this into its labelled steps, so different suites derive different
// keys from the same input.
Bytes suite_id(const Suite& suite) {
  Bytes out = {'H', 'P', 'K', 'E'};
  append_u16(out, static_cast<std::uint16_t>(suite.kem));
  append_u16(out, static_cast<std::uint16_t>(suite.kdf));
  append_u16(out, static_cast<std::uint16_t>(suite.aead));
  return out;
}

SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  SecretBytes labeled_ikm;
  // Reserving the exact size means the secret ikm is written once and not copied as the vector
  // grows.
  labeled_ikm.reserve(VERSION_LABEL.size() + suite_id.size() + label.size() + ikm.size());
  append(labeled_ikm, view(VERSION_LABEL));
  append(labeled_ikm, suite_id);
  append(labeled_ikm, view(label));
  append(labeled_ikm, ikm);
  return hkdf_extract(salt, view(labeled_ikm));
}

Result<SecretBytes> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                   std::size_t length) {
  // The length must fit the two-byte prefix. hkdf_expand has the tighter limit: 10000 passes here
  // and is refused there, since it exceeds 8160.
  if (length > 0xFFFF) return std::unexpected(Error::InvalidLength);
  SecretBytes labeled_info;
  labeled_info.reserve(2 + VERSION_LABEL.size() + suite_id.size() + label.size() + info.size());
  // Putting the length into the info makes outputs of different lengths unrelated, rather than one
  // being a prefix of the other.
  labeled_info.push_back(static_cast<std::uint8_t>(length >> 8));
  labeled_info.push_back(static_cast<std::uint8_t>(length));
  append(labeled_info, view(VERSION_LABEL));
  append(labeled_info, suite_id);
  append(labeled_info, view(label));
  append(labeled_info, info);
  return hkdf_expand(prk, view(labeled_info), length);
}

// ---------------------------------------------------------------------------------------------
// AEAD

Result<Bytes> aead_seal(AeadId aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (aead_key_size(aead) == 0) return std::unexpected(Error::UnsupportedSuite);
  if (key.size() != aead_key_size(aead) || nonce.size() != N_N) return std::unexpected(Error::InvalidLength);
  if (aead == AeadId::Aes128Gcm) {
    if (!detail::aes128_gcm_linked()) return std::unexpected(Error::UnsupportedSuite);
    return detail::aes128_gcm_seal(key, nonce, aad, plaintext);
  }
  ensure_sodium();
  Bytes out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(),
                                                aad.data(), aad.size(), nullptr, nonce.data(), key.data()) != 0)
    return std::unexpected(Error::CryptoFailure);
  out.resize(out_len);
  return out;
}

Result<SecretBytes> aead_open(AeadId aead, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (aead_key_size(aead) == 0) return std::unexpected(Error::UnsupportedSuite);
  if (key.size() != aead_key_size(aead) || nonce.size() != N_N) return std::unexpected(Error::InvalidLength);
  if (aead == AeadId::Aes128Gcm) {
    if (!detail::aes128_gcm_linked()) return std::unexpected(Error::UnsupportedSuite);
    return detail::aes128_gcm_open(key, nonce, aad, ciphertext);
  }
  ensure_sodium();
  // Anything shorter than a tag would make the subtraction below wrap.
  if (ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return std::unexpected(Error::OpenFailure);
  SecretBytes out(ciphertext.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(),
                                                ciphertext.size(), aad.data(), aad.size(), nonce.data(),
                                                key.data()) != 0) {
    // Whatever a refused message left in the buffer goes with it.
    secure_wipe(out.data(), out.size());
    return std::unexpected(Error::OpenFailure);
  }
  out.resize(out_len);
  return out;
}

// ---------------------------------------------------------------------------------------------
// KEM

KeyPair generate_key_pair() {
  ensure_sodium();
  SecretBytes ikm(N_SK);
  randombytes_buf(ikm.data(), ikm.size());
  // Going through DeriveKeyPair keeps one code path; it cannot fail for a 32-byte input.
  auto kp = derive_key_pair(view(ikm));
  if (!kp) std::abort();
  return std::move(*kp);
}

// The same ikm gives the same pair. Its length is not checked, so supplying enough entropy is the
// caller's job.
Result<KeyPair> derive_key_pair(ByteView ikm) {
  const Bytes sid = kem_suite_id(KemId::DhkemX25519HkdfSha256);
  SecretBytes dkp_prk = labeled_extract(sid, {}, "dkp_prk", ikm);
  // Any 32 bytes serve as an X25519 private key, because the scalar multiplication fixes the
  // required bits itself, so no retry is needed.
  auto sk = labeled_expand(sid, view(dkp_prk), "sk", {}, N_SK);
  if (!sk) return std::unexpected(Error::DeriveKeyPairFailure);
  auto pk = public_key_from_private(view(*sk));
  if (!pk) return std::unexpected(Error::DeriveKeyPairFailure);
  return KeyPair{std::move(*sk), std::move(*pk)};
}

Result<Bytes> public_key_from_private(ByteView private_key) {
  if (private_key.size() != N_SK) return std::unexpected(Error::InvalidPrivateKey);
  ensure_sodium();
  Bytes pk(N_PK);
  if (crypto_scalarmult_base(pk.data(), private_key.data()) != 0) return std::unexpected(Error::InvalidPrivateKey);
  return pk;
}

Result<Encapsulation> encap(ByteView public_key_r) { return encap_with_ephemeral(public_key_r, generate_key_pair()); }

Result<Encapsulation> encap_with_ephemeral(ByteView public_key_r, const KeyPair& ephemeral) {
  if (public_key_r.size() != N_PK) return std::unexpected(Error::InvalidPublicKey);
  auto dh_value = dh(view(ephemeral.private_key), public_key_r);
  if (!dh_value) return std::unexpected(dh_value.error());
  Bytes kem_context = ephemeral.public_key;
  append(kem_context, public_key_r);
  auto shared = extract_and_expand(view(*dh_value), kem_context);
  if (!shared) return std::unexpected(shared.error());
  return Encapsulation{std::move(*shared), ephemeral.public_key};
}

Result<SecretBytes> decap(ByteView enc, ByteView private_key_r) {
  if (enc.size() != N_ENC) return std::unexpected(Error::InvalidPublicKey);
  auto dh_value = dh(private_key_r, enc);
  if (!dh_value) return std::unexpected(dh_value.error());
  // The recipient passes only its private key, so its public key is computed again to complete the
  // context the sender used.
  auto pk_r = public_key_from_private(private_key_r);
  if (!pk_r) return std::unexpected(pk_r.error());
  Bytes kem_context(enc.begin(), enc.end());
  append(kem_context, *pk_r);
  return extract_and_expand(view(*dh_value), kem_context);
}

// ---------------------------------------------------------------------------------------------
// Key schedule

Result<KeySchedule> key_schedule_base(const Suite& suite, ByteView shared_secret, ByteView info) {
  // Refusing unsupported suites first also means aead_key_size below cannot return 0.
  if (!supported(suite)) return std::unexpected(Error::UnsupportedSuite);
  const Bytes sid = suite_id(suite);
  SecretBytes psk_id_hash = labeled_extract(sid, {}, "psk_id_hash", {});
  SecretBytes info_hash = labeled_extract(sid, {}, "info_hash", info);
  KeySchedule ks;
  // The context is 1 + 32 + 32 = 65 bytes and goes into all three expansions, so a sender and
  // recipient with different info end up with different keys.
  ks.key_schedule_context.push_back(static_cast<std::uint8_t>(Mode::Base));
  append(ks.key_schedule_context, view(psk_id_hash));
  append(ks.key_schedule_context, view(info_hash));
  ks.secret = labeled_extract(sid, shared_secret, "secret", {});
  auto key = labeled_expand(sid, view(ks.secret), "key", ks.key_schedule_context, aead_key_size(suite.aead));
  auto nonce = labeled_expand(sid, view(ks.secret), "base_nonce", ks.key_schedule_context, N_N);
  auto exp = labeled_expand(sid, view(ks.secret), "exp", ks.key_schedule_context, N_H);
  if (!key || !nonce || !exp) return std::unexpected(Error::CryptoFailure);
  ks.key = std::move(*key);
  ks.base_nonce = std::move(*nonce);
  ks.exporter_secret = std::move(*exp);
  return ks;
}

// The number is XORed into the last eight bytes, lowest byte last. For sequence number 258
// (0x0102) a 12-byte nonce has its last byte XORed with 02 and the one before it with 01; its
// first four bytes stay as they are.
Bytes compute_nonce(ByteView base_nonce, std::uint64_t sequence_number) {
  Bytes nonce(base_nonce.begin(), base_nonce.end());
  for (std::size_t i = 0; i < 8 && i < nonce.size(); ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence_number >> (8 * i));
  return nonce;
}

// The schedule is taken by value and its parts moved out, so the intermediate secret, which is not
// kept, is wiped when the parameter dies.
Context::Context(const Suite& suite, KeySchedule schedule)
    : suite_(suite),
      key_(std::move(schedule.key)),
      base_nonce_(std::move(schedule.base_nonce)),
      exporter_secret_(std::move(schedule.exporter_secret)) {}

// Does not read or change the sequence number, so an export gives the same bytes before and after
// any message. Sender and recipient get the same value for the same exporter_context and length.
Result<SecretBytes> Context::export_secret(ByteView exporter_context, std::size_t length) const {
  if (length > 255 * N_H) return std::unexpected(Error::InvalidLength);
  return labeled_expand(suite_id(suite_), view(exporter_secret_), "sec", exporter_context, length);
}

Result<Bytes> Context::seal_next(ByteView aad, ByteView plaintext) {
  // The sequence number is 64 bits, far below the nonce's 96-bit limit; its last value is never
  // used so that it cannot wrap to a nonce already spent.
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::MessageLimitReached);
  Bytes nonce = compute_nonce(view(base_nonce_), seq_);
  auto ct = aead_seal(suite_.aead, view(key_), nonce, aad, plaintext);
  // The nonce gives away the base nonce: wipe it with the other secrets.
  secure_wipe(nonce.data(), nonce.size());
  // A failed seal gave out no ciphertext, so its sequence number can be used again.
  if (!ct) return ct;
  ++seq_;
  return ct;
}

// Messages have to be opened in the order they were sealed. With seq_ at 2, only the third message
// passes; another one fails, leaves seq_ at 2 and does not block the right one.
Result<SecretBytes> Context::open_next(ByteView aad, ByteView ciphertext) {
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::MessageLimitReached);
  Bytes nonce = compute_nonce(view(base_nonce_), seq_);
  auto pt = aead_open(suite_.aead, view(key_), nonce, aad, ciphertext);
  secure_wipe(nonce.data(), nonce.size());
  if (!pt) return pt;
  ++seq_;
  return pt;
}

// ---------------------------------------------------------------------------------------------
// Setup and single-shot

Result<SenderSetup> setup_base_s(const Suite& suite, ByteView public_key_r, ByteView info) {
  return setup_base_s_with_ephemeral(suite, public_key_r, info, generate_key_pair());
}

// With the same ephemeral pair, recipient, suite and info, two contexts share key and base nonce
// and both start at sequence number 0, so their messages would reuse nonces. Callers need a new
// pair for each setup.
Result<SenderSetup> setup_base_s_with_ephemeral(const Suite& suite, ByteView public_key_r, ByteView info,
                                                const KeyPair& ephemeral) {
  if (!supported(suite)) return std::unexpected(Error::UnsupportedSuite);
  auto e = encap_with_ephemeral(public_key_r, ephemeral);
  if (!e) return std::unexpected(e.error());
  auto ks = key_schedule_base(suite, view(e->shared_secret), info);
  if (!ks) return std::unexpected(ks.error());
  return SenderSetup{std::move(e->enc), SenderContext(suite, std::move(*ks))};
}

// A wrong private key of the right length, or info that differs from the sender's, is not noticed
// here: setup still succeeds with different keys, and the first open fails.
Result<RecipientContext> setup_base_r(const Suite& suite, ByteView enc, ByteView private_key_r, ByteView info) {
  if (!supported(suite)) return std::unexpected(Error::UnsupportedSuite);
  auto shared = decap(enc, private_key_r);
  if (!shared) return std::unexpected(shared.error());
  auto ks = key_schedule_base(suite, view(*shared), info);
  if (!ks) return std::unexpected(ks.error());
  return RecipientContext(suite, std::move(*ks));
}

// The context seals this one message at sequence number 0 and is then dropped, so the nonce is the
// base nonce itself.
Result<Sealed> seal_base(const Suite& suite, ByteView public_key_r, ByteView info, ByteView aad,
                         ByteView plaintext) {
  auto setup = setup_base_s(suite, public_key_r, info);
  if (!setup) return std::unexpected(setup.error());
  auto ct = setup->context.seal(aad, plaintext);
  if (!ct) return std::unexpected(ct.error());
  return Sealed{std::move(setup->enc), std::move(*ct)};
}

Result<SecretBytes> open_base(const Suite& suite, ByteView enc, ByteView private_key_r, ByteView info, ByteView aad,
                        ByteView ciphertext) {
  auto ctx = setup_base_r(suite, enc, private_key_r, info);
  if (!ctx) return std::unexpected(ctx.error());
  return ctx->open(aad, ciphertext);
}

}  // namespace hpke
