#pragma once
// DHT record schemas: DFLT (all subkeys the owner's) and SMPL (owner subkeys plus members), their
// exact byte form (signed inside the record descriptor) and their limits.
#include <cstdint>
#include <variant>
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

inline constexpr std::size_t kDhtSchemaMaxSubkeyCount = 1024;
inline constexpr std::size_t kDhtSchemaMaxMembers = 256;
inline constexpr std::size_t kDhtSchemaMaxWriters = 256;
inline constexpr std::size_t kDhtSchemaMemberKeyLength = 32;

struct DHTSchemaDFLT {
  std::uint16_t o_cnt = 0;
  friend bool operator==(const DHTSchemaDFLT&, const DHTSchemaDFLT&) = default;
};

struct DHTSchemaSMPLMember {
  BareMemberId m_key;
  std::uint16_t m_cnt = 0;
  friend bool operator==(const DHTSchemaSMPLMember&, const DHTSchemaSMPLMember&) = default;
};

struct DHTSchemaSMPL {
  std::uint16_t o_cnt = 0;
  std::vector<DHTSchemaSMPLMember> members;
  friend bool operator==(const DHTSchemaSMPL&, const DHTSchemaSMPL&) = default;
};

using DHTSchema = std::variant<DHTSchemaDFLT, DHTSchemaSMPL>;

// o_cnt (DFLT) or o_cnt plus every m_cnt (SMPL).
std::uint64_t dht_schema_subkey_count(const DHTSchema& schema);
// The highest subkey number: o_cnt - 1 (DFLT) or o_cnt plus every m_cnt, minus 1 (SMPL), in 32
// bits. Only for validated schemas: one without any subkey is a broken invariant (panics).
std::uint32_t max_subkey(const DHTSchema& schema);
// SMPL: 1 when o_cnt is not 0, plus the distinct keys of members with a non-zero count. DFLT: 1.
std::size_t dht_schema_writer_count(const DHTSchema& schema);

Bytes encode_dht_schema(const DHTSchema& schema);
APIResult<DHTSchema> decode_dht_schema(ByteView bytes);
// Nothing, or the first limit the schema breaks.
std::optional<BriselAPIError> validate_dht_schema(const DHTSchema& schema);
bool schema_has_member(const DHTSchema& schema, ByteView key);

}  // namespace brisel
