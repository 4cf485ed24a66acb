#include "src/records/auxiliary.hpp"

#include "brisel-core/src/types/base64url.hpp"

namespace zantle {

using brisel::Err;

brisel::Result<records::EncodedRecord, std::string> write_auxiliary_record(std::string_view scope, std::string_view id,
                                                                           brisel::ByteView payload) {
  AuxiliaryRecord record{1, std::string(scope), std::string(id), brisel::encode_base64url(payload)};
  auto out = records::encode_record_compact(record);
  brisel::secure_wipe(record.data_base64.data(), record.data_base64.size());
  if (!out) return Err(std::string("Could not encode a protected extension record."));
  return out;
}

brisel::Result<AuxiliaryRecord, records::JsonError> read_auxiliary_record(std::string_view plaintext) {
  return records::decode_record_json<AuxiliaryRecord>(plaintext, records::DecodeLimits{kMaxAuxiliaryPlaintextBytes});
}

brisel::Result<brisel::SecretBytes, std::string> auxiliary_record_data(const AuxiliaryRecord& record) {
  auto decoded = brisel::decode_base64url(record.data_base64);
  if (!decoded) return Err(std::string("A protected extension record has invalid data."));
  brisel::SecretBytes out(*decoded);
  brisel::secure_wipe(decoded->data(), decoded->size());
  if (out.size() > kMaxAuxiliaryPayloadBytes) return Err(std::string("A protected extension record exceeds its size limit."));
  return out;
}

}  // namespace zantle
