#pragma once
// The plaintext of every protected extension row: the record's scope and id with the caller's
// payload in unpadded URL-safe base64.
#include <cstdint>
#include <optional>
#include <string>

#include "src/records/record_json.hpp"

namespace zantle {

struct AuxiliaryRecord {
  std::uint8_t version = 0;
  std::string scope;
  std::string id;
  std::string data_base64;
  friend bool operator==(const AuxiliaryRecord&, const AuxiliaryRecord&) = default;
};

inline constexpr std::size_t kMaxAuxiliaryPayloadBytes = 1048576;
// A plaintext that big is larger than any record's compact form (base64 of the payload limit,
// the two identifiers and the keys).
inline constexpr std::size_t kMaxAuxiliaryPlaintextBytes = 2113536;

// A version 1 record for a scope, an id and payload bytes (the payload text is wiped on release).
brisel::Result<records::EncodedRecord, std::string> write_auxiliary_record(std::string_view scope, std::string_view id,
                                                                           brisel::ByteView payload);
brisel::Result<AuxiliaryRecord, records::JsonError> read_auxiliary_record(std::string_view plaintext);
// The payload bytes of a record: strict base64url, at most 1 MiB; its sentences otherwise.
brisel::Result<brisel::SecretBytes, std::string> auxiliary_record_data(const AuxiliaryRecord& record);

// A record read with its payload, when it could be decoded on the way, already in bytes: then
// `record.data_base64` is empty and `data` holds what auxiliary_record_data would return (before
// its size check). Otherwise `data` is empty and the record is read_auxiliary_record's.
struct ReadAuxiliaryRecord {
  AuxiliaryRecord record;
  std::optional<brisel::SecretBytes> data;
};
// Accepts and refuses exactly what read_auxiliary_record does.
brisel::Result<ReadAuxiliaryRecord, records::JsonError> read_auxiliary_record_payload(std::string_view plaintext);

}  // namespace zantle

namespace zantle::records {

template <>
struct RecordFields<AuxiliaryRecord> {
  using T = AuxiliaryRecord;
  static constexpr std::string_view name = "AuxiliaryRecord";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("scope", &T::scope),
                                                 field("id", &T::id), field("data_base64", &T::data_base64));
};

}  // namespace zantle::records
