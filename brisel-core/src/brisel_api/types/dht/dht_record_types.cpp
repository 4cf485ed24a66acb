#include "brisel-core/src/brisel_api/types/dht/dht_record_types.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/crypto/key_text.hpp"
#include "brisel-core/src/printable/node_debug.hpp"

namespace brisel {

std::string debug_string(const DHTSchema& schema) {
  if (const auto* d = std::get_if<DHTSchemaDFLT>(&schema)) {
    return fmt::format("DFLT(DHTSchemaDFLT {{ o_cnt: {} }})", d->o_cnt);
  }
  const auto& s = std::get<DHTSchemaSMPL>(schema);
  std::string members;
  for (const auto& m : s.members) {
    if (!members.empty()) members += ", ";
    members += fmt::format("DHTSchemaSMPLMember {{ m_key: {}, m_cnt: {} }}", bare_key_to_text(m.m_key.view()), m.m_cnt);
  }
  return fmt::format("SMPL(DHTSchemaSMPL {{ o_cnt: {}, members: [{}] }})", s.o_cnt, members);
}

// The encryption key is a secret: log lines show the opaque key only.
std::string debug_string(const RecordKey& key) { return debug_form(key); }

std::string debug_string(const DHTRecordDescriptor& d) {
  // The owner secret is never shown.
  return fmt::format("DHTRecordDescriptor {{ key: {}, owner: {}, schema: {} }}", debug_string(d.key),
                     diagnostic_form(d.owner), debug_string(d.schema));
}

std::string debug_string(const ValueData& v) {
  constexpr std::size_t kShown = 64;
  const std::size_t shown = std::min(kShown, v.data.size());
  const long long seq = v.seq ? static_cast<long long>(*v.seq) : -1;
  return fmt::format("ValueData {{ seq: {}, data: {}, writer: {} }}", seq,
                     bare_key_to_text(ByteView(v.data).first(shown)), diagnostic_form(v.writer));
}

std::string debug_string(const SetDHTValueOptions& o) {
  const std::string writer = o.writer ? "Some(" + diagnostic_form(*o.writer) + ")" : "None";
  const std::string allow =
      o.allow_offline ? fmt::format("Some(AllowOffline({}))", o.allow_offline->value) : std::string("None");
  return fmt::format("SetDHTValueOptions {{ writer: {}, allow_offline: {} }}", writer, allow);
}

}  // namespace brisel
