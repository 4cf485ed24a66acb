/*
 * Holds the address-book data as plain structs, each paired with a RecordFields table of JSON keys
 * and member pointers. The generic decoder and writer work from the tables, so a struct and its
 * table must change together: a member with no entry is neither read nor written. The saved book
 * and its parts are lenient, with unknown keys skipped and fields defaulted, while the shared card
 * refuses unknown keys and defaults nothing. The profile, the contacts and the tombstones each
 * carry a version stamp, and version_stamp_newer decides between two of them.
 */
#pragma once
// Contact and address-book records: version stamps, the profile, tombstones, the legacy sync
// state, saved contacts, the signed contact card and the whole address-book document.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/records/pairing.hpp"

namespace zantle {

using brisel::SecretString;

// A default stamp, clock 0 with an empty device ID, is the oldest possible: it is newer than no
// other stamp. The device ID only settles ties, so {7, "a"} still beats {6, "z"}.
struct VersionStamp {
  std::uint64_t clock = 0;
  std::string device_id;
  friend bool operator==(const VersionStamp&, const VersionStamp&) = default;
};
// A newer stamp: a greater clock, or an equal clock and a greater device ID (bytewise).
bool version_stamp_newer(const VersionStamp& a, const VersionStamp& b);

// One stamp covers the name, phone and email together, so edits to two different fields cannot be
// ordered separately.
struct Profile {
  std::string name;
  std::string phone;
  std::string email;
  VersionStamp version;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// Keeps no contact details, only a sync_id and a stamp of the same type as SavedContact's, so a
// deletion and an edit of one contact can be ordered with version_stamp_newer.
struct ContactTombstone {
  std::string sync_id;
  VersionStamp version;
  friend bool operator==(const ContactTombstone&, const ContactTombstone&) = default;
};

struct LegacySyncState {
  SecretString record_key;
  std::uint16_t device_slot = 0;
  std::uint16_t max_devices = 0;
  SecretString sync_code;
  friend bool operator==(const LegacySyncState&, const LegacySyncState&) = default;
};

// The trust and verification flags start false, so a contact whose document lacks those keys comes
// out neither trusted nor verified. An unset peer_roster means no roster, which is distinct from a
// roster with empty members.
struct SavedContact {
  std::int32_t id = 0;
  std::string sync_id;
  VersionStamp version;
  std::string name;
  std::string phone;
  std::string email;
  std::string zantle_address;
  std::optional<SignedDeviceRoster> peer_roster;
  bool peer_roster_locally_trusted = false;
  SecretString roster_record_key;
  std::string verified_identity_id;
  std::string verified_safety_number;
  bool locally_verified = false;
  std::string conversation_id;
  friend bool operator==(const SavedContact&, const SavedContact&) = default;
};

// The card's roster_record_key is a plain string, while SavedContact and AddressBook hold theirs
// as SecretString, so moving the value between them needs a conversion.
struct ContactShareCard {
  std::uint8_t version = 0;
  std::string identity_id;
  std::string display_name;
  std::string phone;
  std::string email;
  std::string roster_record_key;
  SignedDeviceRoster roster;
  std::string root_signature;
  friend bool operator==(const ContactShareCard&, const ContactShareCard&) = default;
};

// Fields 1 to 7 of a card (the card without `root_signature`): the object the root key signs.
brisel::Result<records::EncodedRecord, std::string> encode_contact_card_signed_fields(const ContactShareCard& card);

using SequenceMap = std::map<std::string, std::uint64_t>;

// There is no operator== here, unlike the other records, so two books can only be compared member
// by member. Reading never sets storage_locked, which has no table entry: a book fresh from
// read_address_book has it false.
struct AddressBook {
  std::vector<SavedContact> contacts;
  Profile profile;
  std::int32_t next_contact_id = 0;
  std::string identity_id;
  SecretString device_keypair;
  SecretString device_encryption_key;
  SecretString sync_key;
  SecretString roster_record_key;
  std::optional<DeviceCredential> device_credential;
  std::optional<SignedDeviceRoster> device_roster;
  std::optional<PairingRequest> pending_pairing_request;
  SecretString pending_pairing_device_keypair;
  SecretString pending_pairing_encryption_key;
  std::string device_id;
  std::uint8_t identity_format_version = 0;
  bool identity_may_be_shared = false;
  std::uint64_t clock = 0;
  std::vector<ContactTombstone> deleted_contacts;
  std::uint64_t sync_sequence = 0;
  SequenceMap device_sync_sequences;
  SequenceMap device_sync_sequence_floors;
  // Both have Omit::Always in the table, so reading an old book and saving it drops them for good.
  // Whatever is still needed from them must be moved to other members before that save.
  std::optional<SecretString> identity_keypair;  // read, never written
  std::optional<LegacySyncState> sync;           // read, never written
  // Not in the document: set while the stored file could not be opened, so nothing overwrites it.
  bool storage_locked = false;
};

// The address-book plaintext is at most this large before it is read.
inline constexpr std::size_t kMaxAddressBookBytes = 32u * 1024u * 1024u;
// The 33554432-byte limit is passed to the decoder with the text. The result is either a whole
// book or a JsonError, never a half-filled book.
brisel::Result<AddressBook, records::JsonError> read_address_book(std::string_view plaintext);

}  // namespace zantle

namespace zantle::records {

// An explicit specialization must be declared before the first use that would instantiate it, so
// code that reads or writes these records needs this header first.
template <>
struct RecordFields<VersionStamp> {
  using T = VersionStamp;
  static constexpr std::string_view name = "VersionStamp";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto fields = std::make_tuple(field("clock", &T::clock, Presence::Defaulted),
                                                 field("device_id", &T::device_id, Presence::Defaulted));
};

template <>
struct RecordFields<Profile> {
  using T = Profile;
  static constexpr std::string_view name = "Profile";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name, Presence::Defaulted), field("phone", &T::phone, Presence::Defaulted),
                      field("email", &T::email, Presence::Defaulted), field("version", &T::version, Presence::Defaulted));
};

template <>
struct RecordFields<ContactTombstone> {
  using T = ContactTombstone;
  static constexpr std::string_view name = "ContactTombstone";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto fields = std::make_tuple(field("sync_id", &T::sync_id, Presence::Defaulted),
                                                 field("version", &T::version, Presence::Defaulted));
};

template <>
struct RecordFields<LegacySyncState> {
  using T = LegacySyncState;
  static constexpr std::string_view name = "LegacySyncState";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto fields = std::make_tuple(
      field("record_key", &T::record_key, Presence::Defaulted), field("device_slot", &T::device_slot, Presence::Defaulted),
      field("max_devices", &T::max_devices, Presence::Defaulted), field("sync_code", &T::sync_code, Presence::Defaulted));
};

template <>
struct RecordFields<SavedContact> {
  using T = SavedContact;
  static constexpr std::string_view name = "SavedContact";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto D = Presence::Defaulted;
  // A member added to SavedContact needs an entry here too; without one it is silently back at its
  // default after a save and a reload.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id, D), field("sync_id", &T::sync_id, D), field("version", &T::version, D),
      field("name", &T::name, D), field("phone", &T::phone, D), field("email", &T::email, D),
      field("zantle_address", &T::zantle_address, D), field("peer_roster", &T::peer_roster, D),
      field("peer_roster_locally_trusted", &T::peer_roster_locally_trusted, D),
      field("roster_record_key", &T::roster_record_key, D), field("verified_identity_id", &T::verified_identity_id, D),
      field("verified_safety_number", &T::verified_safety_number, D),
      field("locally_verified", &T::locally_verified, D), field("conversation_id", &T::conversation_id, D));
};

template <>
struct RecordFields<ContactShareCard> {
  using T = ContactShareCard;
  static constexpr std::string_view name = "ContactShareCard";
  // A skipped key would have no place in the struct, so encode_contact_card_signed_fields could
  // not reproduce it and the signature would be checked over less than was received. Refusing
  // keeps the two the same.
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  // Names and order here shape the object the root key signs. Renaming, reordering or adding a
  // field changes the signed bytes, and signatures made before no longer match. The signature
  // itself stays last and is left out while signing.
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("identity_id", &T::identity_id), field("display_name", &T::display_name),
      field("phone", &T::phone), field("email", &T::email), field("roster_record_key", &T::roster_record_key),
      field("roster", &T::roster), field("root_signature", &T::root_signature));
};

template <>
struct RecordFields<AddressBook> {
  using T = AddressBook;
  static constexpr std::string_view name = "AddressBook";
  // Skipped keys are not kept anywhere, so a book holding members unknown to this table loses them
  // at the next save.
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto D = Presence::Defaulted;
  // The quoted keys are the stored format. Changing one makes existing books read that field as
  // missing, and since unknown keys are skipped and fields defaulted, no error reports it.
  static constexpr auto fields = std::make_tuple(
      field("contacts", &T::contacts, D), field("profile", &T::profile, D),
      field("next_contact_id", &T::next_contact_id, D), field("identity_id", &T::identity_id, D),
      field("device_keypair", &T::device_keypair, D), field("device_encryption_key", &T::device_encryption_key, D),
      field("sync_key", &T::sync_key, D), field("roster_record_key", &T::roster_record_key, D),
      field("device_credential", &T::device_credential, D), field("device_roster", &T::device_roster, D),
      field("pending_pairing_request", &T::pending_pairing_request, D),
      field("pending_pairing_device_keypair", &T::pending_pairing_device_keypair, D),
      field("pending_pairing_encryption_key", &T::pending_pairing_encryption_key, D),
      field("device_id", &T::device_id, D), field("identity_format_version", &T::identity_format_version, D),
      field("identity_may_be_shared", &T::identity_may_be_shared, D), field("clock", &T::clock, D),
      field("deleted_contacts", &T::deleted_contacts, D), field("sync_sequence", &T::sync_sequence, D),
      field("device_sync_sequences", &T::device_sync_sequences, D),
      field("device_sync_sequence_floors", &T::device_sync_sequence_floors, D),
      field("identity_keypair", &T::identity_keypair, D, Omit::Always), field("sync", &T::sync, D, Omit::Always));
};

}  // namespace zantle::records
