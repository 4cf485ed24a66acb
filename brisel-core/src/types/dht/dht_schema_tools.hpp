#pragma once
// Validating schema constructors, clipping of a requested subkey set to a schema, and the
// constructors of the two argument errors that many checks return.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"

namespace brisel {

// 1 to 1024 owner subkeys.
APIResult<DHTSchema> new_dht_schema_dflt(std::uint16_t o_cnt);
APIResult<DHTSchema> new_dht_schema_smpl(std::uint16_t o_cnt, std::vector<DHTSchemaSMPLMember> members);

// The schema's subkeys 0 to count - 1 that the set holds; with a maximum, only the lowest that many.
ValueSubkeyRangeSet truncate_subkeys(const DHTSchema& schema, const ValueSubkeyRangeSet& subkeys,
                                     std::optional<std::uint64_t> max_count);
// The subkeys of `a` that `b` holds too.
ValueSubkeyRangeSet subkey_range_set_intersect(const ValueSubkeyRangeSet& a, const ValueSubkeyRangeSet& b);
// The subkeys of `a` that `b` does not hold.
ValueSubkeyRangeSet subkey_range_set_difference(const ValueSubkeyRangeSet& a, const ValueSubkeyRangeSet& b);

// The number goes into `value` in decimal.
BriselAPIError api_error_invalid_argument_u64(std::string_view context, std::string_view argument, std::uint64_t value);
BriselAPIError api_error_invalid_argument_u32(std::string_view context, std::string_view argument, std::uint32_t value);
BriselAPIError api_error_invalid_argument_u16(std::string_view context, std::string_view argument, std::uint16_t value);
BriselAPIError api_error_missing_argument(std::string_view context, std::string_view argument);

}  // namespace brisel
