/*
 * Binds the MLS records to the shared JSON codec. The claim is encoded compactly and decoded, the
 * provider state only decoded, and each reader passes its own size limit in place of the codec's 8
 * MiB default.
 */
#include "src/records/mls_state.hpp"

namespace zantle {

using records::DecodeLimits;
using records::decode_record_json;
using records::JsonError;

brisel::Result<records::EncodedRecord, std::string> write_mls_identity_claim(const MlsIdentityClaim& claim) {
  return records::encode_record_compact(claim);
}
brisel::Result<MlsIdentityClaim, JsonError> read_mls_identity_claim(std::string_view bytes) {
  return decode_record_json<MlsIdentityClaim>(bytes, DecodeLimits{kMaxMlsIdentityClaimBytes});
}
brisel::Result<PersistentMlsState, JsonError> read_persistent_mls_state(std::string_view bytes) {
  return decode_record_json<PersistentMlsState>(bytes, DecodeLimits{kMaxMlsProviderStateBytes});
}

}  // namespace zantle
