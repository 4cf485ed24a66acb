#include "brisel-core/src/storage_manager/record_store/record_table_keys.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {
namespace {
void append_record_key(Bytes& out, const OpaqueRecordKey& key) {
  out.insert(out.end(), key.kind.bytes.begin(), key.kind.bytes.end());
  out.insert(out.end(), key.value.bytes.begin(), key.value.bytes.end());
}
}  // namespace

Bytes RecordTableKey::bytes() const {
  Bytes out;
  out.reserve(4 + record_key.value.size());
  append_record_key(out, record_key);
  return out;
}

std::string RecordTableKey::to_string() const { return typed_key_display(record_key); }

Bytes SubkeyTableKey::bytes() const {
  Bytes out;
  out.reserve(8 + record_key.value.size());
  append_record_key(out, record_key);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(subkey >> (8 * i)));
  return out;
}

std::string SubkeyTableKey::to_string() const { return fmt::format("{}:{}", typed_key_display(record_key), subkey); }

APIResult<RecordTableKey> decode_record_table_key(ByteView bytes) {
  if (bytes.size() < 4) return Err(BriselAPIError::generic("invalid cryptotyped format"));
  RecordTableKey key;
  key.record_key.kind = CryptoKind(std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]});
  key.record_key.value = BareOpaqueRecordKey(bytes.subspan(4));
  return key;
}

std::string debug_form(const RecordTableKey& v, bool alternate) {
  return DebugStruct("RecordTableKey", alternate).field("record_key", v.to_string()).finish();
}

std::string debug_form(const SubkeyTableKey& v, bool alternate) {
  return DebugStruct("SubkeyTableKey", alternate)
      .field("record_key", typed_key_display(v.record_key))
      .field("subkey", std::to_string(v.subkey))
      .finish();
}

std::size_t RecordKeyHash::operator()(const OpaqueRecordKey& k) const {
  Bytes b;
  b.reserve(4 + k.value.size());
  append_record_key(b, k);
  return static_cast<std::size_t>(hasher.hash(b));
}

std::size_t RecordKeyHash::operator()(const SubkeyTableKey& k) const {
  return static_cast<std::size_t>(hasher.hash(k.bytes()));
}

}  // namespace brisel
