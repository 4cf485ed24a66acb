/*
 * Declares three plain value records and, for each, the table that pairs its members with the key
 * texts used in its serialised form. Code fills a struct and hands it to the generic record
 * functions, which work from the RecordFields specialisation, so neither struct needs encoding
 * code of its own. A struct and its table must change together.
 */
#pragma once
// Device snapshot records: the payload one device publishes for its other devices, the sealed
// envelope around it, and the pairing bootstrap payload carried in the same envelope.
#include <cstdint>
#include <string>
#include <vector>

#include "src/records/contacts.hpp"

namespace zantle {

// Equality compares member by member, vectors included, so two payloads with the same contacts in
// a different order are not equal.
struct SnapshotPayload {
  std::uint8_t version = 0;
  std::string identity_id;
  std::string device_id;
  std::uint64_t sync_epoch = 0;
  std::uint64_t sequence = 0;
  Profile profile;
  std::vector<SavedContact> contacts;
  std::int32_t next_contact_id = 0;
  std::uint64_t clock = 0;
  std::vector<ContactTombstone> deleted_contacts;
  friend bool operator==(const SnapshotPayload&, const SnapshotPayload&) = default;
};

// Identity, device, epoch and sequence stand beside the ciphertext and not only in
// SnapshotPayload, so a reader can tell whose snapshot this is and how recent before opening it.
struct EncryptedDeviceSnapshot {
  std::string format;
  std::uint8_t version = 0;
  std::string identity_id;
  std::string device_id;
  std::uint64_t sync_epoch = 0;
  std::uint64_t sequence = 0;
  std::string nonce;
  std::string ciphertext;
  friend bool operator==(const EncryptedDeviceSnapshot&, const EncryptedDeviceSnapshot&) = default;
};

// Carries one contact card where SnapshotPayload carries the profile and the contact lists; the
// identity, device, epoch and sequence members have the same types in both.
struct PairingBootstrapPayload {
  std::uint8_t version = 0;
  std::string kind;
  std::string identity_id;
  std::string device_id;
  std::uint64_t sync_epoch = 0;
  std::uint64_t sequence = 0;
  std::string contact_card;
  friend bool operator==(const PairingBootstrapPayload&, const PairingBootstrapPayload&) = default;
};

// Texts handed to the snapshot readers are at most this long (the envelope limit).
inline constexpr std::size_t kMaxSnapshotEnvelopeBytes = 450000;

brisel::Result<records::EncodedRecord, std::string> write_encrypted_device_snapshot(const EncryptedDeviceSnapshot& s);

}  // namespace zantle

namespace zantle::records {

// Must be seen before anything uses RecordFields for this type, so it stays in the header beside
// the struct. A member missing from the tuple would still count in operator== but would not be
// carried by the table.
template <>
struct RecordFields<SnapshotPayload> {
  using T = SnapshotPayload;
  static constexpr std::string_view name = "SnapshotPayload";
  // Keys outside the table are refused, not skipped, so adding a field also affects readers that
  // still have the old table.
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("identity_id", &T::identity_id), field("device_id", &T::device_id),
      field("sync_epoch", &T::sync_epoch), field("sequence", &T::sequence), field("profile", &T::profile),
      field("contacts", &T::contacts), field("next_contact_id", &T::next_contact_id), field("clock", &T::clock),
      field("deleted_contacts", &T::deleted_contacts));
};

template <>
struct RecordFields<EncryptedDeviceSnapshot> {
  using T = EncryptedDeviceSnapshot;
  static constexpr std::string_view name = "EncryptedDeviceSnapshot";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  // Each key is tied to its member by pointer, so renaming a member leaves the serialised key as
  // it is, while editing the quoted text changes the format.
  static constexpr auto fields = std::make_tuple(
      field("format", &T::format), field("version", &T::version), field("identity_id", &T::identity_id),
      field("device_id", &T::device_id), field("sync_epoch", &T::sync_epoch), field("sequence", &T::sequence),
      field("nonce", &T::nonce), field("ciphertext", &T::ciphertext));
};

template <>
struct RecordFields<PairingBootstrapPayload> {
  using T = PairingBootstrapPayload;
  static constexpr std::string_view name = "PairingBootstrapPayload";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  // The version member is listed like the others and has no special handling here; a
  // default-constructed record carries version 0 until the caller sets it.
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("kind", &T::kind), field("identity_id", &T::identity_id),
      field("device_id", &T::device_id), field("sync_epoch", &T::sync_epoch), field("sequence", &T::sequence),
      field("contact_card", &T::contact_card));
};

}  // namespace zantle::records
