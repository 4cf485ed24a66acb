#include "src/records/identity.hpp"

namespace zantle {

using records::decode_record_json;
using records::JsonError;

brisel::Result<DeviceCredentialBody, JsonError> deserialize_device_credential_body(std::string_view bytes) {
  return decode_record_json<DeviceCredentialBody>(bytes);
}
brisel::Result<DeviceCredential, JsonError> deserialize_device_credential(std::string_view bytes) {
  return decode_record_json<DeviceCredential>(bytes);
}
brisel::Result<DeviceRosterEntry, JsonError> deserialize_device_roster_entry(std::string_view bytes) {
  return decode_record_json<DeviceRosterEntry>(bytes);
}
brisel::Result<DeviceRosterBody, JsonError> deserialize_device_roster_body(std::string_view bytes) {
  return decode_record_json<DeviceRosterBody>(bytes);
}
brisel::Result<SignedDeviceRoster, JsonError> deserialize_signed_device_roster(std::string_view bytes) {
  return decode_record_json<SignedDeviceRoster>(bytes);
}

brisel::Result<records::EncodedRecord, std::string> encode_root_key_envelope(const RootKeyEnvelope& envelope) {
  return records::encode_record_compact(envelope);
}

}  // namespace zantle
