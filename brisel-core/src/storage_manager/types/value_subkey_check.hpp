#pragma once
// The check every subkey value passes against its record's schema before it is stored, sent or
// believed: the subkey exists, the writer owns it, and the data fits the record's per-subkey share
// of the record size limit.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"

namespace brisel {

// The member id of a writer key (the crypto component's hash_digest_from_bytes in the node).
using MemberIdDerivation = std::function<APIResult<MemberId>(const PublicKey&)>;

// The largest data of one subkey value, and of all subkeys of one record together.
inline constexpr std::size_t kMaxSubkeyValueSize = 32768;
inline constexpr std::size_t kMaxRecordDataSize = 1048576;

// The per-subkey data limit of a schema: the record limit spread over every declared subkey,
// never above 32768; 0 for a schema without subkeys.
std::size_t schema_subkey_value_limit(const DHTSchema& schema);

// The first failure of: subkey in the schema ("subkey out of range"), writer owns it ("wrong
// writer"), data within the limit ("value too big"); all InvalidArgument. A member subkey derives
// the writer's member id first, whose failures pass through unchanged.
APIResult<void> check_value_for_subkey(const MemberIdDerivation& member_id_of, const DHTSchema& schema,
                                       const PublicKey& owner, ValueSubkey subkey, const EncryptedValueData& value);

}  // namespace brisel
