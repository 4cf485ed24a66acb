/*
 * Decodes the three pairing documents under one size limit, looks up a device in a roster and
 * supplies fixed failure texts. The readers check the JSON form only: signatures, versions and
 * expiry times are handed back as read.
 */
#include "src/records/pairing.hpp"

namespace zantle {

using records::decode_record_json;
using records::DecodeLimits;
using records::JsonError;

namespace {
constexpr DecodeLimits kPairingLimits{kMaxPairingTextBytes};
}

brisel::Result<PairingInvitation, JsonError> deserialize_pairing_invitation(std::string_view bytes) {
  return decode_record_json<PairingInvitation>(bytes, kPairingLimits);
}
brisel::Result<PairingRequest, JsonError> deserialize_pairing_request(std::string_view bytes) {
  return decode_record_json<PairingRequest>(bytes, kPairingLimits);
}
brisel::Result<PairingGrant, JsonError> deserialize_pairing_grant(std::string_view bytes) {
  return decode_record_json<PairingGrant>(bytes, kPairingLimits);
}

// Compares IDs byte for byte and stops at the first match, looking at no other part of the entry;
// an empty roster gives false.
bool roster_lists_device(const std::vector<DeviceRosterEntry>& devices, std::string_view device_id) {
  for (const auto& e : devices) {
    if (e.credential.body.device_id == device_id) return true;
  }
  return false;
}

std::string pairing_frame_checksum_malformed() { return "The pairing QR frame checksum is malformed."; }
std::string pairing_frame_missing() { return "A pairing QR frame is missing."; }
std::string pairing_transfer_malformed() { return "The completed pairing transfer is malformed."; }

}  // namespace zantle
