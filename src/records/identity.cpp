/*
 * Two thin wrappers over the record codec, one decoding a signed roster and one encoding a
 * root-key envelope, each passing the codec's error on unchanged.
 */
#include "src/records/identity.hpp"

namespace zantle {

using records::decode_record_json;
using records::JsonError;

brisel::Result<SignedDeviceRoster, JsonError> deserialize_signed_device_roster(std::string_view bytes) {
  return decode_record_json<SignedDeviceRoster>(bytes);
}

brisel::Result<records::EncodedRecord, std::string> encode_root_key_envelope(const RootKeyEnvelope& envelope) {
  return records::encode_record_compact(envelope);
}

}  // namespace zantle
