/*
 * Seals a recovery payload under a passphrase into the bytes of a file, and opens such bytes
 * again. The export checks the payload first, encodes it, derives a key from the passphrase and a
 * fresh salt, encrypts with XChaCha20-Poly1305 and encodes the result as an envelope. The import
 * goes the other way and checks the decrypted payload before handing it out. Both sides share the
 * key derivation, the associated data and the checkpoint check, so a change to the first two makes
 * existing files unreadable.
 */
#include "src/records/recovery.hpp"

#include <sodium.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/tools.hpp"
#include "src/records/pairing.hpp"

namespace zantle {

using brisel::Err;
using brisel::Result;
using brisel::SecretBytes;

namespace {
// Authenticated with the ciphertext but not stored in the file. sizeof counts the zero byte, so 29
// bytes go in; dropping it would make existing files fail to decrypt.
constexpr char kAssociatedData[] = "ZANTLE-ENCRYPTED-RECOVERY-V1";  // with its terminating zero byte
constexpr std::string_view kPassphraseFault =
    "Use a recovery passphrase that is at least 16 bytes and no more than 1024 bytes.";
constexpr std::string_view kCheckpointFault = "The recovery sync checkpoints do not match the signed device roster.";

// Counts bytes, not characters: eight letters of two UTF-8 bytes each are enough.
bool passphrase_length_ok(std::string_view p) { return p.size() >= 16 && p.size() <= 1024; }

// The key is decoded only to measure it, and the decoded copy is wiped before returning, whatever
// its length.
bool decodes_to_32_bytes(std::string_view text) {
  auto d = brisel::decode_base64url(text);
  if (!d) return false;
  const bool ok = d->size() == 32;
  brisel::secure_wipe(d->data(), d->size());
  return ok;
}
}  // namespace

Result<records::EncodedRecord, std::string> write_recovery_payload(const RecoveryPayload& payload) {
  return records::encode_record_compact(payload);
}
Result<RecoveryPayload, records::JsonError> read_recovery_payload(std::string_view bytes) {
  return records::decode_record_json<RecoveryPayload>(bytes, records::DecodeLimits{kMaxRecoveryFileBytes});
}
Result<records::EncodedRecord, std::string> write_recovery_envelope(const RecoveryEnvelope& envelope) {
  return records::encode_record_compact(envelope);
}
Result<RecoveryEnvelope, records::JsonError> read_recovery_envelope(std::string_view bytes) {
  return records::decode_record_json<RecoveryEnvelope>(bytes, records::DecodeLimits{kMaxRecoveryFileBytes});
}

brisel::ByteView recovery_file_associated_data() {
  return {reinterpret_cast<const std::uint8_t*>(kAssociatedData), sizeof(kAssociatedData)};
}

// The cost settings are fixed here and not written in the envelope, so changing the passes or the
// memory gives another key for the same passphrase and old files no longer open. The salt's size
// is checked first because crypto_pwhash takes a bare pointer and reads 16 bytes from it.
Result<SecretBytes, std::string> derive_recovery_key(std::string_view passphrase, brisel::ByteView salt) {
  if (salt.size() != crypto_pwhash_SALTBYTES) {
    return Err(std::string("Could not derive the recovery encryption key: the salt is not 16 bytes"));
  }
  SecretBytes key(32);
  if (crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(), 3,
                    std::size_t{65536} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Err(std::string("Could not derive the recovery encryption key: out of memory"));
  }
  return key;
}

// Every device with a checkpoint must be in the roster and have a sequence above zero. The reverse
// is not required: a roster device may lack a checkpoint, and an empty map passes.
Result<void, std::string> check_recovery_checkpoints(const std::vector<DeviceRosterEntry>& devices,
                                                     const SequenceMap& checkpoints) {
  if (checkpoints.size() > 32) return Err(std::string(kCheckpointFault));
  for (const auto& [device, sequence] : checkpoints) {
    if (!roster_lists_device(devices, device) || sequence == 0) return Err(std::string(kCheckpointFault));
  }
  return {};
}

Result<brisel::Bytes, std::string> build_recovery_file(RecoveryPayload&& payload, std::string_view passphrase,
                                                       const RecoveryVerifiers& verifiers) {
  if (!passphrase_length_ok(passphrase)) return Err(std::string(kPassphraseFault));
  // The key pair must yield the claimed identity before the roster is verified against that
  // identity, which ties all three together. A verifier can fail in two ways: its own error text
  // is passed on, while a plain "false" gets a message from here.
  auto derived = verifiers.identity_id_from_keypair(payload.root_keypair.view());
  if (!derived) return Err(derived.error());
  if (*derived != payload.identity_id) return Err(std::string("The recovery root key does not match this Zantle ID."));
  auto roster_ok = verifiers.verify_signed_device_roster(payload.device_roster, payload.identity_id);
  if (!roster_ok) return Err(roster_ok.error());
  if (!*roster_ok) return Err(std::string("The signed device roster is invalid; recovery export was refused."));
  // At sync epoch 0 the sync key is not examined, so it may be empty; at any other epoch it must
  // decode to 32 bytes.
  if (payload.device_roster.body.sync_epoch != 0 && !decodes_to_32_bytes(payload.sync_key.view())) {
    return Err(std::string("The protected device-sync key is malformed."));
  }
  if (!decodes_to_32_bytes(payload.roster_record_key.view())) {
    return Err(std::string("A published roster record key is required for recovery export."));
  }
  if (payload.contacts.size() > kMaxRecoveryContacts) {
    return Err(std::string("The address book is too large for a recovery export."));
  }
  const auto& devices = payload.device_roster.body.devices;
  if (auto ok = check_recovery_checkpoints(devices, payload.device_sync_sequences); !ok) return Err(ok.error());
  if (auto ok = check_recovery_checkpoints(devices, payload.device_sync_sequence_floors); !ok) return Err(ok.error());

  // Must be set before encoding, since the import refuses any version but 1.
  payload.version = 1;
  auto plaintext = write_recovery_payload(payload);
  if (!plaintext) return Err("Could not encode recovery data: " + plaintext.error());
  RecoveryEnvelope envelope{std::string(kRecoveryFormat), 1, brisel::Bytes(16), brisel::Bytes(24), {}};
  // Both values are drawn anew for each export, so exporting twice with one passphrase does not
  // reuse a key and nonce pair. They are stored in the clear because the import needs them to
  // decrypt.
  brisel::random_bytes(envelope.salt);
  brisel::random_bytes(envelope.nonce);
  auto key = derive_recovery_key(passphrase, envelope.salt);
  if (!key) return Err(key.error());
  // The authentication tag adds 16 bytes: a plaintext of 1000 bytes needs room for 1016.
  envelope.ciphertext.resize(plaintext->size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  const auto ad = recovery_file_associated_data();
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(envelope.ciphertext.data(), &written, plaintext->bytes().data(),
                                                 plaintext->size(), ad.data(), ad.size(), nullptr, envelope.nonce.data(),
                                                 key->data()) != 0) {
    return Err(std::string("Could not encrypt recovery data."));
  }
  // From here on only the ciphertext is needed, so the encoded secrets are cleared before the
  // envelope is encoded.
  plaintext->wipe();
  auto file = write_recovery_envelope(envelope);
  if (!file) return Err("Could not encode the encrypted recovery file: " + file.error());
  // An export that import would refuse is a lost backup: refuse it before anything is written.
  if (file->size() > kMaxRecoveryFileBytes) return Err(std::string("The address book is too large for a recovery export."));
  return file->to_bytes();
}

Result<RecoveryPayload, std::string> open_recovery_bytes(std::string_view file_bytes, std::string_view passphrase,
                                                         const RecoveryVerifiers& verifiers) {
  if (!passphrase_length_ok(passphrase)) return Err(std::string(kPassphraseFault));
  if (file_bytes.empty()) return Err(std::string("The recovery file is empty or larger than the supported limit."));
  auto envelope = read_recovery_envelope(file_bytes);
  if (!envelope) return Err(std::string("This file is not a valid Zantle recovery file."));
  // These sizes must hold before the calls below: decryption reads 24 nonce bytes through a bare
  // pointer, and a ciphertext shorter than the tag would make the subtraction for the plaintext
  // size wrap to a huge number.
  if (envelope->format != kRecoveryFormat || envelope->version != 1 || envelope->salt.size() != 16 ||
      envelope->nonce.size() != 24 || envelope->ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return Err(std::string("The recovery file format or cryptographic parameters are invalid."));
  }
  auto key = derive_recovery_key(passphrase, envelope->salt);
  if (!key) return Err(key.error());
  SecretBytes plaintext(envelope->ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long opened = 0;
  const auto ad = recovery_file_associated_data();
  // A wrong passphrase gives a wrong key and fails the tag just as a changed byte does, so one
  // message has to cover both.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &opened, nullptr, envelope->ciphertext.data(),
                                                 envelope->ciphertext.size(), ad.data(), ad.size(),
                                                 envelope->nonce.data(), key->data()) != 0) {
    return Err(std::string("The recovery passphrase is incorrect or the file was changed."));
  }
  auto payload = read_recovery_payload(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), static_cast<std::size_t>(opened)));
  if (!payload) return Err(std::string("The decrypted recovery data is malformed."));
  const std::string invalid = "The recovered identity, roster, or address book failed validation.";
  // A matching tag shows only that the file was sealed with this passphrase, not that its content
  // is consistent, so the version, identity, roster and checkpoints are checked again.
  if (payload->version != 1) return Err(invalid);
  auto derived = verifiers.identity_id_from_keypair(payload->root_keypair.view());
  if (!derived) return Err(derived.error());
  if (*derived != payload->identity_id) return Err(invalid);
  auto roster_ok = verifiers.verify_signed_device_roster(payload->device_roster, payload->identity_id);
  if (!roster_ok) return Err(roster_ok.error());
  if (!*roster_ok || payload->contacts.size() > kMaxRecoveryContacts) return Err(invalid);
  const auto& devices = payload->device_roster.body.devices;
  if (auto ok = check_recovery_checkpoints(devices, payload->device_sync_sequences); !ok) return Err(ok.error());
  if (auto ok = check_recovery_checkpoints(devices, payload->device_sync_sequence_floors); !ok) return Err(ok.error());
  // Moves the record out of a result with another error type, which avoids a second copy of its
  // key texts and contacts.
  return std::move(*payload);
}

}  // namespace zantle
