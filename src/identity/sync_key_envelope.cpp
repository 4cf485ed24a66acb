/*
 * Seals a 32-byte key to one X25519 public key and opens it again with the matching secret key.
 * Sealing makes a fresh ephemeral key pair, derives an encryption key with HKDF from the shared
 * secret, a random salt and the binding, and encrypts with XChaCha20-Poly1305; opening decodes the
 * text fields and repeats the derivation from the other side. Both directions go through the same
 * binding, derivation and associated-data functions, so a change to the bytes these produce makes
 * existing envelopes impossible to open.
 */
#include "src/identity/sync_key_envelope.hpp"

#include <algorithm>

#include <hpke/hpke.hpp>
#include <sodium.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/identity/identity_keys.hpp"

namespace zantle {
namespace {

bool all_zero(brisel::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Strict unpadded base64url of an exact length into wiped memory.
brisel::Result<brisel::SecretBytes, std::string> decode_exact(std::string_view text, std::size_t length,
                                                              std::string_view message) {
  // Salts take this path; the 24-byte nonce takes the general one below.
  if (length == 32) return decode_key32_base64url(text, message);
  auto bytes = brisel::decode_base64url(text);
  if (!bytes || bytes->size() != length) {
    // Text that decodes to the wrong length may still hold secret bytes, so the plain buffer is
    // wiped on this path as well as after the copy below.
    if (bytes) brisel::secure_wipe(bytes->data(), bytes->size());
    return brisel::Err(std::string(message) + ".");
  }
  brisel::SecretBytes out(*bytes);
  brisel::secure_wipe(bytes->data(), bytes->size());
  return out;
}

// X25519; nothing when the result is all zero (a small-order point).
std::optional<brisel::SecretBytes> x25519(const brisel::SecretBytes& secret, brisel::ByteView point) {
  // crypto_scalarmult is given no lengths and reads 32 bytes through both pointers, so callers
  // must pass exactly 32-byte values; here they come from fixed-size buffers or the 32-byte key
  // decoder.
  brisel::SecretBytes shared(32);
  if (crypto_scalarmult(shared.data(), secret.data(), point.data()) != 0 || all_zero(shared.view()))
    return std::nullopt;
  return shared;
}

}  // namespace

brisel::Bytes sync_envelope_binding(std::uint8_t purpose, std::string_view identity_id, std::string_view device_id,
                                    std::uint64_t epoch) {
  // The lengths 26 and 25 count the zero byte at the end of the label; without them the view would
  // stop before it and the binding would change. Any purpose other than kSyncKeyPurpose gets the
  // second label.
  const std::string_view label = purpose == kSyncKeyPurpose ? std::string_view("ZANTLE-DEVICE-SYNC-KEY-V1\0", 26)
                                                            : std::string_view("ZANTLE-ROSTER-DHT-KEY-V1\0", 25);
  brisel::Bytes b(label.begin(), label.end());
  b.insert(b.end(), identity_id.begin(), identity_id.end());
  // The zero byte marks where the identity ID ends: "ab" with "c" and "a" with "bc" would
  // otherwise give the same bytes. This holds as long as the IDs contain no zero byte themselves.
  b.push_back(0);
  b.insert(b.end(), device_id.begin(), device_id.end());
  b.push_back(0);
  // Most significant byte first, always eight bytes: epoch 258 ends the binding with 0 0 0 0 0 0 1
  // 2.
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(epoch >> shift));
  return b;
}

brisel::Result<brisel::SecretBytes, std::string> derive_sync_envelope_key(const brisel::SecretBytes& shared_secret,
                                                                          brisel::ByteView salt,
                                                                          brisel::ByteView binding) {
  // The salt goes into the extract step and the binding into the expand step as its info input.
  // The same shared secret and salt therefore give a different key for another purpose, identity,
  // device or epoch.
  auto prk = hpke::hkdf_extract(salt, shared_secret.view());
  auto okm = hpke::hkdf_expand(hpke::view(prk), binding, 32);
  if (!okm || okm->size() != 32) return brisel::Err(std::string("Could not derive a device-sync envelope key."));
  return brisel::SecretBytes(hpke::view(*okm));
}

brisel::Bytes sync_envelope_associated_data(brisel::ByteView binding, brisel::ByteView ephemeral_public_key,
                                            brisel::ByteView salt) {
  brisel::Bytes ad(binding.begin(), binding.end());
  // No separators are needed after the binding, because both callers append exactly 32 bytes of
  // public key and 32 of salt. For the sync-key purpose, identity "id" and device "d", the binding
  // has 39 bytes and the result 103.
  ad.insert(ad.end(), ephemeral_public_key.begin(), ephemeral_public_key.end());
  ad.insert(ad.end(), salt.begin(), salt.end());
  return ad;
}

bool sync_key_text_is_valid(std::string_view text) { return is_key32_base64url(text); }

brisel::Result<DeviceSyncKeyEnvelope, std::string> seal_device_sync_key(std::uint8_t purpose,
                                                                        std::string_view identity_id,
                                                                        std::string_view device_id, std::uint64_t epoch,
                                                                        std::string_view recipient_public_key,
                                                                        const brisel::SecretBytes& key) {
  // Epoch 0 is refused here and again on opening, so it can't name a usable envelope.
  if (epoch == 0) return brisel::Err(std::string("A sync-key envelope requires a nonzero epoch."));
  auto recipient = decode_key32_base64url(recipient_public_key, "The device encryption public key is malformed");
  if (!recipient) return brisel::Err(recipient.error());
  if (key.size() != 32) return brisel::Err(std::string("Could not encrypt the device-sync key."));
  if (sodium_init() < 0) return brisel::Err(std::string("Could not encrypt the device-sync key."));
  // A new ephemeral secret for each envelope. Only its public half goes into the result, so the
  // sender can't reopen the envelope from what is returned; the recipient reaches the same shared
  // secret from its own secret key and that public half.
  brisel::SecretBytes ephemeral(32);
  randombytes_buf(ephemeral.data(), ephemeral.size());
  std::array<std::uint8_t, 32> ephemeral_public{};
  crypto_scalarmult_base(ephemeral_public.data(), ephemeral.data());
  auto shared = x25519(ephemeral, recipient->view());
  if (!shared) return brisel::Err(std::string("The device encryption public key is invalid."));
  brisel::SecretBytes salt(32), nonce(24);
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(nonce.data(), nonce.size());
  const auto binding = sync_envelope_binding(purpose, identity_id, device_id, epoch);
  auto envelope_key = derive_sync_envelope_key(*shared, salt.view(), binding);
  if (!envelope_key) return brisel::Err(envelope_key.error());
  const auto ad = sync_envelope_associated_data(binding, ephemeral_public, salt.view());
  // 32 bytes of key plus the 16-byte Poly1305 tag; opening insists on the same 48.
  brisel::Bytes ciphertext(48);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), &length, key.data(), key.size(), ad.data(),
                                                 ad.size(), nullptr, nonce.data(), envelope_key->data()) != 0 ||
      length != 48)
    return brisel::Err(std::string("Could not encrypt the device-sync key."));
  return DeviceSyncKeyEnvelope{1,
                               purpose,
                               epoch,
                               brisel::encode_base64url(ephemeral_public),
                               brisel::encode_base64url(salt.view()),
                               brisel::encode_base64url(nonce.view()),
                               brisel::encode_base64url(ciphertext)};
}

brisel::Result<brisel::SecretBytes, std::string> open_device_sync_key(const DeviceSyncKeyEnvelope& envelope,
                                                                      std::uint8_t purpose,
                                                                      std::string_view identity_id,
                                                                      std::string_view device_id, std::uint64_t epoch,
                                                                      std::string_view own_secret_key,
                                                                      std::string_view own_public_key) {
  // The envelope's own purpose and epoch are only compared with what the caller expects. The
  // binding below is built from the caller's values, so an envelope made for another identity or
  // device, which has no field to compare, fails at decryption.
  if (epoch == 0 || envelope.version != 1 || envelope.purpose != purpose || envelope.epoch != epoch)
    return brisel::Err(std::string("The device-sync key envelope has an unsupported version or epoch."));
  if (sodium_init() < 0) return brisel::Err(std::string("Could not derive a device-sync envelope key."));
  auto secret = decode_key32_base64url(own_secret_key, "The device encryption private key is malformed");
  if (!secret) return brisel::Err(secret.error());
  // The public key is recomputed from the secret key and compared with the one given, so a
  // mismatched pair gets its own message rather than a general authentication failure at the end.
  std::array<std::uint8_t, 32> derived{};
  crypto_scalarmult_base(derived.data(), secret->data());
  auto given = decode_key32_base64url(own_public_key, "The device encryption public key is malformed");
  if (!given) return brisel::Err(given.error());
  if (!std::equal(derived.begin(), derived.end(), given->view().begin()))
    return brisel::Err(std::string("The device encryption key does not match this roster credential."));
  auto ephemeral =
      decode_key32_base64url(envelope.ephemeral_public_key, "The sync-key envelope's ephemeral public key is malformed");
  if (!ephemeral) return brisel::Err(ephemeral.error());
  auto shared = x25519(*secret, ephemeral->view());
  if (!shared) return brisel::Err(std::string("The sync-key envelope contains an invalid public key."));
  auto salt = decode_exact(envelope.salt, 32, "The sync-key envelope salt is malformed");
  if (!salt) return brisel::Err(salt.error());
  auto nonce = decode_exact(envelope.nonce, 24, "The sync-key envelope nonce is malformed");
  if (!nonce) return brisel::Err(nonce.error());
  auto ciphertext = brisel::decode_base64url(envelope.ciphertext);
  if (!ciphertext) return brisel::Err(std::string("The sync-key envelope ciphertext is malformed."));
  // Checked before decryption because the plaintext buffer has room for just 32 bytes, which is 48
  // less the 16-byte tag.
  if (ciphertext->size() != 48) return brisel::Err(std::string("The sync-key envelope ciphertext has an invalid length."));
  auto binding = sync_envelope_binding(purpose, identity_id, device_id, epoch);
  auto envelope_key = derive_sync_envelope_key(*shared, salt->view(), binding);
  const auto ad = sync_envelope_associated_data(binding, ephemeral->view(), salt->view());
  // Both the envelope key and the associated data have been computed from the binding by now;
  // wiping it any earlier would feed them zeros. The derivation error is looked at only
  // afterwards, so the wipe happens on that path too.
  brisel::secure_wipe(binding.data(), binding.size());
  if (!envelope_key) return brisel::Err(envelope_key.error());
  brisel::SecretBytes plain(32);
  unsigned long long length = 0;
  // The tag covers the ciphertext and the associated data, so a change to the binding, ephemeral
  // key or salt ends here with an error and no key is returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, ciphertext->data(), ciphertext->size(),
                                                 ad.data(), ad.size(), nonce->data(), envelope_key->data()) != 0 ||
      length != 32)
    return brisel::Err(std::string("The sync-key envelope authentication failed."));
  return plain;
}

}  // namespace zantle
