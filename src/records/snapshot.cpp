/*
 * Serialises a sealed device snapshot through the shared compact record encoder, returning its
 * result unchanged.
 */
#include "src/records/snapshot.hpp"

namespace zantle {

brisel::Result<records::EncodedRecord, std::string> write_encrypted_device_snapshot(const EncryptedDeviceSnapshot& s) {
  return records::encode_record_compact(s);
}

}  // namespace zantle
