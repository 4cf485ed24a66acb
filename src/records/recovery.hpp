#pragma once
// The recovery file's records: the passphrase-sealed envelope (the file's content) and the
// payload inside it; building a file's bytes and opening them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/records/contacts.hpp"

namespace zantle {

struct RecoveryEnvelope {
  std::string format;
  std::uint8_t version = 0;
  brisel::Bytes salt;
  brisel::Bytes nonce;
  brisel::Bytes ciphertext;
  friend bool operator==(const RecoveryEnvelope&, const RecoveryEnvelope&) = default;
};

struct RecoveryPayload {
  std::uint8_t version = 0;
  std::string identity_id;
  SecretString root_keypair;
  Profile profile;
  std::vector<SavedContact> contacts;
  std::int32_t next_contact_id = 0;
  SignedDeviceRoster device_roster;
  SecretString sync_key;
  SecretString roster_record_key;
  std::uint64_t clock = 0;
  std::vector<ContactTombstone> deleted_contacts;
  SequenceMap device_sync_sequences;
  SequenceMap device_sync_sequence_floors;
  friend bool operator==(const RecoveryPayload&, const RecoveryPayload&) = default;
};

inline constexpr std::string_view kRecoveryFormat = "zantle-encrypted-recovery";
inline constexpr std::size_t kMaxRecoveryFileBytes = 33554432;
inline constexpr std::size_t kMaxRecoveryContacts = 100000;

brisel::Result<records::EncodedRecord, std::string> write_recovery_payload(const RecoveryPayload& payload);
brisel::Result<RecoveryPayload, records::JsonError> read_recovery_payload(std::string_view bytes);
brisel::Result<records::EncodedRecord, std::string> write_recovery_envelope(const RecoveryEnvelope& envelope);
brisel::Result<RecoveryEnvelope, records::JsonError> read_recovery_envelope(std::string_view bytes);

// Argon2id (v0x13, 64 MiB, 3 passes, 1 lane) over the passphrase and the 16-byte salt.
brisel::Result<brisel::SecretBytes, std::string> derive_recovery_key(std::string_view passphrase, brisel::ByteView salt);
// "ZANTLE-ENCRYPTED-RECOVERY-V1" and one zero byte.
brisel::ByteView recovery_file_associated_data();

// What the identity subsystem checks for the recovery steps.
struct RecoveryVerifiers {
  // The identity ID that a root key-pair text belongs to, or its error text.
  std::function<brisel::Result<std::string, std::string>(std::string_view)> identity_id_from_keypair;
  // Whether a roster verifies for an identity (false: invalid), or an error text.
  std::function<brisel::Result<bool, std::string>(const SignedDeviceRoster&, std::string_view)> verify_signed_device_roster;
};

brisel::Result<void, std::string> check_recovery_checkpoints(const std::vector<DeviceRosterEntry>& devices,
                                                             const SequenceMap& checkpoints);

// The export: checks, seals and returns the file's bytes. `payload.version` is set to 1; the record
// stays the caller's (taken by reference, not moved from), so the caller can wipe it afterwards.
brisel::Result<brisel::Bytes, std::string> build_recovery_file(RecoveryPayload&& payload, std::string_view passphrase,
                                                               const RecoveryVerifiers& verifiers);
// The import of bytes already read (steps after the file was read): checks and opens them.
brisel::Result<RecoveryPayload, std::string> open_recovery_bytes(std::string_view file_bytes, std::string_view passphrase,
                                                                 const RecoveryVerifiers& verifiers);

}  // namespace zantle

namespace zantle::records {

template <>
struct RecordFields<RecoveryEnvelope> {
  using T = RecoveryEnvelope;
  static constexpr std::string_view name = "RecoveryEnvelope";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("format", &T::format), field("version", &T::version),
                                                 field("salt", &T::salt), field("nonce", &T::nonce),
                                                 field("ciphertext", &T::ciphertext));
};

template <>
struct RecordFields<RecoveryPayload> {
  using T = RecoveryPayload;
  static constexpr std::string_view name = "RecoveryPayload";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("identity_id", &T::identity_id), field("root_keypair", &T::root_keypair),
      field("profile", &T::profile), field("contacts", &T::contacts), field("next_contact_id", &T::next_contact_id),
      field("device_roster", &T::device_roster), field("sync_key", &T::sync_key, Presence::Defaulted),
      field("roster_record_key", &T::roster_record_key, Presence::Defaulted), field("clock", &T::clock),
      field("deleted_contacts", &T::deleted_contacts),
      field("device_sync_sequences", &T::device_sync_sequences, Presence::Defaulted),
      field("device_sync_sequence_floors", &T::device_sync_sequence_floors, Presence::Defaulted));
};

}  // namespace zantle::records
