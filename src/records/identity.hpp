/*
 * Holds the plain identity records and, for each, the RecordFields table that tells the codec its
 * JSON keys and how to treat missing, empty and unknown ones. The records nest: a signed roster
 * holds a body, the body its entries, and each entry a credential with an optional sync-key
 * envelope. The tables are specializations of a template in zantle::records and stand in this
 * header because they must be declared before any code makes the codec use them. A member added to
 * a struct is not carried in JSON until its table names it.
 */
#pragma once
// Identity records: device credentials, the signed device roster with its entries, the device
// sync-key envelope and the root-key envelope kept in the credential vault.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/records/record_json.hpp"

namespace zantle {

using records::Omit;
using records::Presence;
using records::UnknownKeys;

// Version starts at 0 here as in the other records, so whoever builds one has to set it.
struct DeviceSyncKeyEnvelope {
  std::uint8_t version = 0;
  std::uint8_t purpose = 0;  // 0 device-sync key, 1 roster record key
  std::uint64_t epoch = 0;
  std::string ephemeral_public_key;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
  friend bool operator==(const DeviceSyncKeyEnvelope&, const DeviceSyncKeyEnvelope&) = default;
};

// The part of a credential that stands apart from its signature. A missing encryption key is an
// empty optional, which compares unequal to an empty string.
struct DeviceCredentialBody {
  std::uint8_t version = 0;
  std::string identity_id;
  std::string device_id;
  std::string device_public_key;
  std::optional<std::string> encryption_public_key;
  std::uint64_t issued_at_unix = 0;
  friend bool operator==(const DeviceCredentialBody&, const DeviceCredentialBody&) = default;
};

// Equality covers the body and the signature. The history consent check relies on it, so a member
// added here or in the body also changes when a stored consent still counts.
struct DeviceCredential {
  DeviceCredentialBody body;
  std::string root_signature;
  friend bool operator==(const DeviceCredential&, const DeviceCredential&) = default;
};

// Both optionals keep "absent" apart from a value: no revocation is not the same as revocation at
// revision 0.
struct DeviceRosterEntry {
  DeviceCredential credential;
  std::optional<std::uint64_t> revoked_at_revision;
  std::optional<DeviceSyncKeyEnvelope> sync_key_envelope;
  friend bool operator==(const DeviceRosterEntry&, const DeviceRosterEntry&) = default;
};

struct DeviceRosterBody {
  std::uint8_t version = 0;
  std::string identity_id;
  std::uint64_t revision = 0;
  std::uint64_t sync_epoch = 0;
  std::uint64_t signed_at_unix = 0;
  std::vector<DeviceRosterEntry> devices;
  friend bool operator==(const DeviceRosterBody&, const DeviceRosterBody&) = default;
};

// The signature lies outside the body, so the body can be encoded on its own. Decoding the record
// only fills these members; the signature is plain text until someone verifies it.
struct SignedDeviceRoster {
  DeviceRosterBody body;
  std::string root_signature;
  friend bool operator==(const SignedDeviceRoster&, const SignedDeviceRoster&) = default;
};

// The three byte members hold raw bytes, unlike the text members of DeviceSyncKeyEnvelope.
struct RootKeyEnvelope {
  std::string format;
  std::uint8_t version = 0;
  std::string identity_id;
  brisel::Bytes nonce;
  brisel::Bytes wrapped_dek;
  brisel::Bytes ciphertext;
  friend bool operator==(const RootKeyEnvelope&, const RootKeyEnvelope&) = default;
};

// The byte reader of the one whole document of these records the program reads on its own: the
// roster DHT value. A credential, a roster entry and a roster body only ever come nested (in an
// address book, a contact card, a grant, a group record, a consent), and the codec reads them there
// with the record readers declared below; a standalone reader of each would have no caller.
brisel::Result<SignedDeviceRoster, records::JsonError> deserialize_signed_device_roster(std::string_view bytes);

// The compact text kept in the credential vault.
brisel::Result<records::EncodedRecord, std::string> encode_root_key_envelope(const RootKeyEnvelope& envelope);

}  // namespace zantle

namespace zantle::records {

template <>
struct RecordFields<DeviceSyncKeyEnvelope> {
  using T = DeviceSyncKeyEnvelope;
  static constexpr std::string_view name = "DeviceSyncKeyEnvelope";
  // An unknown key fails the envelope, also when it comes nested in a roster entry whose own table
  // skips unknown keys.
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  // A device-sync key has purpose 0, which is left out of the text, and a missing purpose reads as
  // 0 again; only a roster record key shows the field.
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("purpose", &T::purpose, Presence::Defaulted, Omit::WhenZero),
      field("epoch", &T::epoch), field("ephemeral_public_key", &T::ephemeral_public_key), field("salt", &T::salt),
      field("nonce", &T::nonce), field("ciphertext", &T::ciphertext));
};

template <>
struct RecordFields<DeviceCredentialBody> {
  using T = DeviceCredentialBody;
  static constexpr std::string_view name = "DeviceCredentialBody";
  // Skipped keys have no member to live in, so encoding a decoded body again does not bring them
  // back. The result can therefore differ from the text that was read.
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  // Without an encryption key the field is left out entirely, so credentials with and without one
  // share this table.
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("identity_id", &T::identity_id), field("device_id", &T::device_id),
      field("device_public_key", &T::device_public_key),
      field("encryption_public_key", &T::encryption_public_key, Presence::Defaulted, Omit::WhenAbsent),
      field("issued_at_unix", &T::issued_at_unix));
};

template <>
struct RecordFields<DeviceCredential> {
  using T = DeviceCredential;
  static constexpr std::string_view name = "DeviceCredential";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto fields = std::make_tuple(field("body", &T::body), field("root_signature", &T::root_signature));
};

template <>
struct RecordFields<DeviceRosterEntry> {
  using T = DeviceRosterEntry;
  static constexpr std::string_view name = "DeviceRosterEntry";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  // The two optionals are treated differently: only sync_key_envelope is marked to be left out
  // when absent. Changing either mark changes the text written for the same entry.
  static constexpr auto fields = std::make_tuple(
      field("credential", &T::credential), field("revoked_at_revision", &T::revoked_at_revision, Presence::Optional),
      field("sync_key_envelope", &T::sync_key_envelope, Presence::Defaulted, Omit::WhenAbsent));
};

template <>
struct RecordFields<DeviceRosterBody> {
  using T = DeviceRosterBody;
  static constexpr std::string_view name = "DeviceRosterBody";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  // sync_epoch and signed_at_unix may be missing and then read as 0, and a 0 is not written, so a
  // missing value and a zero cannot be told apart after decoding.
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("identity_id", &T::identity_id), field("revision", &T::revision),
      field("sync_epoch", &T::sync_epoch, Presence::Defaulted, Omit::WhenZero),
      field("signed_at_unix", &T::signed_at_unix, Presence::Defaulted, Omit::WhenZero),
      field("devices", &T::devices));
};

template <>
struct RecordFields<SignedDeviceRoster> {
  using T = SignedDeviceRoster;
  static constexpr std::string_view name = "SignedDeviceRoster";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto fields = std::make_tuple(field("body", &T::body), field("root_signature", &T::root_signature));
};

template <>
struct RecordFields<RootKeyEnvelope> {
  using T = RootKeyEnvelope;
  static constexpr std::string_view name = "RootKeyEnvelope";
  // Strict, as for the sync-key envelope: a key that is not in this table is refused and not
  // silently lost.
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("format", &T::format), field("version", &T::version),
                                                 field("identity_id", &T::identity_id), field("nonce", &T::nonce),
                                                 field("wrapped_dek", &T::wrapped_dek),
                                                 field("ciphertext", &T::ciphertext));
};

}  // namespace zantle::records
