#pragma once
// Small readers the detail coders share (not part of the coders' interface).
#include <optional>
#include <string_view>

#include "brisel-core/src/rpc_processor/coders/typed_key.hpp"

namespace brisel {

// The record key at pointer 0; Ignore "missing key" when absent.
template <class Reader>
RPCResult<OpaqueRecordKey> read_record_key(Reader reader) {
  if (!reader.hasKey()) return Err(RPCError::ignore("missing key"));
  return decode_typed_key<OpaqueRecordKey>(reader.getKey());
}

// An optional descriptor field.
template <class Reader>
RPCResult<std::optional<SignedValueDescriptor>> read_optional_descriptor(Reader reader) {
  if (!reader.hasDescriptor()) return std::optional<SignedValueDescriptor>{};
  auto d = decode_signed_value_descriptor(reader.getDescriptor());
  if (!d) return Err(d.error());
  return std::optional<SignedValueDescriptor>(std::move(*d));
}

// An optional value field.
template <class Reader>
RPCResult<std::optional<SignedValueData>> read_optional_value(Reader reader) {
  if (!reader.hasValue()) return std::optional<SignedValueData>{};
  auto v = decode_signed_value_data(reader.getValue());
  if (!v) return Err(v.error());
  return std::optional<SignedValueData>(std::move(*v));
}

// A required message field of at most `limit` bytes.
template <class Reader>
RPCResult<Bytes> read_message_field(Reader reader, std::size_t limit, std::string_view limit_text) {
  if (!reader.hasMessage()) return Err(RPCError::ignore("missing message"));
  auto data = reader.getMessage();
  if (data.size() > limit) return Err(RPCError::ignore(std::string(limit_text)));
  return copy_data(data);
}

// A record read as one variant of a union.
template <class Union, class Record>
RPCResult<Union> wrap(RPCResult<Record> record) {
  if (!record) return Err(record.error());
  return Union{std::move(*record)};
}

}  // namespace brisel
