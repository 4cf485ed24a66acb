#include "brisel-core/src/types/dht/dht_record_types.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

std::string debug_form(const DHTSchemaSMPLMember& m, bool alternate) {
  return DebugStruct("DHTSchemaSMPLMember", alternate).field_debug("m_key", m.m_key).field_debug("m_cnt", m.m_cnt).finish();
}

std::string debug_form(const DHTSchemaDFLT& d, bool alternate) {
  return DebugStruct("DHTSchemaDFLT", alternate).field_debug("o_cnt", d.o_cnt).finish();
}

std::string debug_form(const DHTSchemaSMPL& s, bool alternate) {
  return DebugStruct("DHTSchemaSMPL", alternate).field_debug("o_cnt", s.o_cnt).field_debug("members", s.members).finish();
}

std::string debug_form(const DHTSchema& schema, bool alternate) {
  if (const auto* d = std::get_if<DHTSchemaDFLT>(&schema)) {
    return DebugTuple("DFLT", alternate).field(debug_form(*d, alternate)).finish();
  }
  return DebugTuple("SMPL", alternate).field(debug_form(std::get<DHTSchemaSMPL>(schema), alternate)).finish();
}

std::string debug_form(const DHTRecordDescriptor& d, bool alternate) {
  // The owner secret is never shown.
  return DebugStruct("DHTRecordDescriptor", alternate)
      .field_debug("key", d.key)
      .field_debug("owner", d.owner)
      .field_debug("schema", d.schema)
      .finish();
}

std::string debug_form(const ValueData& v, bool alternate) {
  const long long seq = v.seq ? static_cast<long long>(*v.seq) : -1;
  // As the stored form shows its data: text or hex, the first 64 bytes, "..." after a cut.
  return DebugStruct("ValueData", alternate)
      .field_debug("seq", seq)
      .field("data", hex_string_truncated(v.data, true, 64))
      .field_debug("writer", v.writer)
      .finish();
}

std::string debug_form(const AllowOffline& v, bool alternate) {
  return DebugTuple("AllowOffline", alternate).field_debug(v.value).finish();
}

std::string debug_form(const SetDHTValueOptions& o, bool alternate) {
  return DebugStruct("SetDHTValueOptions", alternate)
      .field_debug("writer", o.writer)
      .field_debug("allow_offline", o.allow_offline)
      .finish();
}

}  // namespace brisel
