#pragma once
// Pairing records: the invitation, the new device's request and the grant that answers it, plus
// the pairing-transfer failure texts and a roster query used when a device is added.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/records/identity.hpp"

namespace zantle {

struct PairingInvitationBody {
  std::uint8_t version = 0;
  std::string identity_id;
  std::uint64_t roster_revision = 0;
  std::string challenge;
  std::uint64_t issued_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  friend bool operator==(const PairingInvitationBody&, const PairingInvitationBody&) = default;
};

struct PairingInvitation {
  PairingInvitationBody body;
  std::string root_signature;
  friend bool operator==(const PairingInvitation&, const PairingInvitation&) = default;
};

struct PairingRequestBody {
  std::uint8_t version = 0;
  PairingInvitation invitation;
  std::string device_id;
  std::string device_public_key;
  std::string encryption_public_key;  // empty: the device gave none
  std::string request_nonce;
  std::uint64_t issued_at_unix = 0;
  friend bool operator==(const PairingRequestBody&, const PairingRequestBody&) = default;
};

struct PairingRequest {
  PairingRequestBody body;
  std::string device_signature;
  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

struct PairingGrantBody {
  std::uint8_t version = 0;
  std::string identity_id;
  std::string invitation_challenge;
  std::string request_nonce;
  std::string device_id;
  DeviceCredential credential;
  SignedDeviceRoster roster;
  std::optional<DeviceSyncKeyEnvelope> roster_record_key_envelope;
  std::map<std::string, std::uint64_t> sync_sequence_floors;
  std::uint64_t issued_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  friend bool operator==(const PairingGrantBody&, const PairingGrantBody&) = default;
};

struct PairingGrant {
  PairingGrantBody body;
  std::string root_signature;
  friend bool operator==(const PairingGrant&, const PairingGrant&) = default;
};

// Readers of the whole documents the program holds: a pasted invitation, a request to approve, a
// grant text of the older form. The bodies only come nested in these and are read there by the
// codec's record readers; a standalone body reader would have no caller.
brisel::Result<PairingInvitation, records::JsonError> deserialize_pairing_invitation(std::string_view bytes);
brisel::Result<PairingRequest, records::JsonError> deserialize_pairing_request(std::string_view bytes);
brisel::Result<PairingGrant, records::JsonError> deserialize_pairing_grant(std::string_view bytes);

// Longest pasted or scanned pairing text a reader takes.
inline constexpr std::size_t kMaxPairingTextBytes = 1024 * 1024;

// True when some entry's credential names exactly this device ID.
bool roster_lists_device(const std::vector<DeviceRosterEntry>& devices, std::string_view device_id);

// Failure texts of the pairing frame assembler.
std::string pairing_frame_checksum_malformed();
std::string pairing_frame_missing();
std::string pairing_transfer_malformed();

}  // namespace zantle

namespace zantle::records {

template <>
struct RecordFields<PairingInvitationBody> {
  using T = PairingInvitationBody;
  static constexpr std::string_view name = "PairingInvitationBody";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("identity_id", &T::identity_id),
      field("roster_revision", &T::roster_revision), field("challenge", &T::challenge),
      field("issued_at_unix", &T::issued_at_unix), field("expires_at_unix", &T::expires_at_unix));
};

template <>
struct RecordFields<PairingInvitation> {
  using T = PairingInvitation;
  static constexpr std::string_view name = "PairingInvitation";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("body", &T::body), field("root_signature", &T::root_signature));
};

template <>
struct RecordFields<PairingRequestBody> {
  using T = PairingRequestBody;
  static constexpr std::string_view name = "PairingRequestBody";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("invitation", &T::invitation), field("device_id", &T::device_id),
      field("device_public_key", &T::device_public_key),
      field("encryption_public_key", &T::encryption_public_key, Presence::Defaulted, Omit::WhenEmpty),
      field("request_nonce", &T::request_nonce), field("issued_at_unix", &T::issued_at_unix));
};

template <>
struct RecordFields<PairingRequest> {
  using T = PairingRequest;
  static constexpr std::string_view name = "PairingRequest";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields =
      std::make_tuple(field("body", &T::body), field("device_signature", &T::device_signature));
};

template <>
struct RecordFields<PairingGrantBody> {
  using T = PairingGrantBody;
  static constexpr std::string_view name = "PairingGrantBody";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("identity_id", &T::identity_id),
      field("invitation_challenge", &T::invitation_challenge), field("request_nonce", &T::request_nonce),
      field("device_id", &T::device_id), field("credential", &T::credential), field("roster", &T::roster),
      field("roster_record_key_envelope", &T::roster_record_key_envelope, Presence::Defaulted, Omit::WhenAbsent),
      field("sync_sequence_floors", &T::sync_sequence_floors, Presence::Defaulted, Omit::WhenEmpty),
      field("issued_at_unix", &T::issued_at_unix), field("expires_at_unix", &T::expires_at_unix));
};

template <>
struct RecordFields<PairingGrant> {
  using T = PairingGrant;
  static constexpr std::string_view name = "PairingGrant";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("body", &T::body), field("root_signature", &T::root_signature));
};

}  // namespace zantle::records
