/*
 * Converts DHT schemas to and from their byte form, checks their limits and answers questions
 * about subkeys, writers and members. A four-letter tag selects the layout, and SMPL appends one
 * 34-byte entry per member after the owner count. Decoding ends in validate_dht_schema, so a
 * schema it returns has met the limits; encoding and counting take the schema as given.
 */
#include "brisel-core/src/types/dht/dht_schema.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

// Low byte first whatever the host's byte order: 1024 (0x0400) becomes 00 04.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// No length check here: the caller must know that at + 1 lies inside the view.
std::uint16_t get_u16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

std::uint64_t dht_schema_subkey_count(const DHTSchema& schema) {
  if (const auto* d = std::get_if<DHTSchemaDFLT>(&schema)) return d->o_cnt;
  const auto& s = std::get<DHTSchemaSMPL>(schema);
  // Summed in 64 bits so that the 16-bit counts of a schema not yet validated do not wrap.
  std::uint64_t n = s.o_cnt;
  for (const auto& m : s.members) n += m.m_cnt;
  return n;
}

std::uint32_t max_subkey(const DHTSchema& schema) {
  std::uint32_t count = 0;
  if (const auto* d = std::get_if<DHTSchemaDFLT>(&schema)) {
    count = d->o_cnt;
  } else {
    const auto& s = std::get<DHTSchemaSMPL>(schema);
    count = s.o_cnt;
    for (const auto& m : s.members) count += m.m_cnt;
  }
  // Validation refuses schemas without subkeys; wrapping to 4294967295 would accept any subkey.
  if (count == 0) panic("brisel_api", "max_subkey of a schema without subkeys");
  return count - 1;
}

std::size_t dht_schema_writer_count(const DHTSchema& schema) {
  if (std::holds_alternative<DHTSchemaDFLT>(schema)) return 1;
  const auto& s = std::get<DHTSchemaSMPL>(schema);
  std::unordered_set<std::string> keys;
  for (const auto& m : s.members) {
    // A repeated key is one writer, and a member with a count of 0 has nothing to write. Two
    // non-zero entries for one key plus an owner count of 3 give 1 + 1 = 2.
    if (m.m_cnt != 0) keys.emplace(m.m_key.bytes.begin(), m.m_key.bytes.end());
  }
  return keys.size() + (s.o_cnt != 0 ? 1 : 0);
}

// Keys are written at whatever length they have, so the 34-byte stride that decoding relies on
// holds only for 32-byte keys. Two members give 6 + 2 * 34 = 74 bytes.
Bytes encode_dht_schema(const DHTSchema& schema) {
  Bytes out;
  if (const auto* d = std::get_if<DHTSchemaDFLT>(&schema)) {
    out.reserve(6);
    out.insert(out.end(), {'D', 'F', 'L', 'T'});
    put_u16(out, d->o_cnt);
    return out;
  }
  const auto& s = std::get<DHTSchemaSMPL>(schema);
  out.reserve(6 + 34 * s.members.size());
  out.insert(out.end(), {'S', 'M', 'P', 'L'});
  put_u16(out, s.o_cnt);
  for (const auto& m : s.members) {
    out.insert(out.end(), m.m_key.bytes.begin(), m.m_key.bytes.end());
    put_u16(out, m.m_cnt);
  }
  return out;
}

APIResult<DHTSchema> decode_dht_schema(ByteView bytes) {
  if (bytes.size() < 4) return Err(BriselAPIError::generic("invalid size"));
  const std::string_view fourcc(reinterpret_cast<const char*>(bytes.data()), 4);
  DHTSchema schema;
  if (fourcc == "DFLT") {
    if (bytes.size() != 6) return Err(BriselAPIError::generic("invalid size"));
    schema = DHTSchemaDFLT{get_u16(bytes, 4)};
  } else if (fourcc == "SMPL") {
    // Must precede the next check, whose unsigned subtraction of 6 would wrap on a shorter input.
    // Exactly 6 bytes is a schema without members.
    if (bytes.size() <= 5) return Err(BriselAPIError::generic("invalid size"));
    if ((bytes.size() - 6) % 34 != 0) return Err(BriselAPIError::generic("invalid member length"));
    DHTSchemaSMPL s;
    s.o_cnt = get_u16(bytes, 4);
    const std::size_t n = (bytes.size() - 6) / 34;
    // A stored or received schema holds at most a few hundred members; validation below refuses
    // more than the limit, and the count is bounded by the input length already.
    s.members.reserve(std::min(n, kDhtSchemaMaxMembers + 1));
    for (std::size_t i = 0; i < n; ++i) {
      // The second member (i = 1) starts at byte 40 and its count at byte 72.
      const std::size_t at = 6 + 34 * i;
      DHTSchemaSMPLMember m;
      m.m_key = BareMemberId(bytes.subspan(at, 32));
      m.m_cnt = get_u16(bytes, at + 32);
      s.members.push_back(std::move(m));
    }
    schema = std::move(s);
  } else {
    return Err(BriselAPIError::generic("unknown fourcc"));
  }
  if (auto err = validate_dht_schema(schema)) return Err(std::move(*err));
  return schema;
}

std::optional<BriselAPIError> validate_dht_schema(const DHTSchema& schema) {
  if (const auto* d = std::get_if<DHTSchemaDFLT>(&schema)) {
    if (d->o_cnt == 0) return BriselAPIError::invalid_argument("must have at least one subkey", "o_cnt", "0");
    if (d->o_cnt > kDhtSchemaMaxSubkeyCount) {
      return BriselAPIError::invalid_argument("too many subkeys", "o_cnt", std::to_string(d->o_cnt));
    }
    return std::nullopt;
  }
  const auto& s = std::get<DHTSchemaSMPL>(schema);
  std::uint64_t subkeys = s.o_cnt;
  std::unordered_set<std::string> writers;
  for (const auto& m : s.members) {
    if (m.m_key.bytes.size() != kDhtSchemaMemberKeyLength) {
      return BriselAPIError::invalid_argument("member hash digest is wrong size", "m_key.len()",
                                              std::to_string(m.m_key.bytes.size()));
    }
    subkeys += m.m_cnt;
    if (m.m_cnt != 0) writers.emplace(m.m_key.bytes.begin(), m.m_key.bytes.end());
  }
  if (s.members.size() > kDhtSchemaMaxMembers) {
    return BriselAPIError::invalid_argument("too many members", "member_count", std::to_string(s.members.size()));
  }
  // The owner takes a writer place when it has subkeys: 256 distinct writing members pass with an
  // owner count of 0, but an owner count of 1 makes 257 and is refused. The rule matches
  // dht_schema_writer_count, so change both together.
  const std::size_t writer_count = writers.size() + (s.o_cnt != 0 ? 1 : 0);
  if (writer_count > kDhtSchemaMaxWriters) {
    return BriselAPIError::invalid_argument("too many writers", "writer_count", std::to_string(writer_count));
  }
  // Tested on the sum, because an SMPL owner count of 0 is fine while some member has subkeys.
  if (subkeys == 0) return BriselAPIError::invalid_argument("must have at least one subkey", "subkey_count", "0");
  if (subkeys > kDhtSchemaMaxSubkeyCount) {
    return BriselAPIError::invalid_argument("too many subkeys", "subkey_count", std::to_string(subkeys));
  }
  return std::nullopt;
}

bool schema_has_member(const DHTSchema& schema, ByteView key) {
  const auto* s = std::get_if<DHTSchemaSMPL>(&schema);
  if (!s) return false;
  for (const auto& m : s->members) {
    // The four-iterator form compares lengths too, so a mere prefix does not match. A member with
    // a count of 0 still matches.
    if (std::equal(m.m_key.bytes.begin(), m.m_key.bytes.end(), key.begin(), key.end())) return true;
  }
  return false;
}

}  // namespace brisel
