/*
 * Builds validated schemas, does set arithmetic on subkey ranges and forms argument errors.
 * Clipping a request intersects it with the schema's own range, then uses the difference to drop
 * what exceeds the maximum. The set functions walk the sorted, disjoint ranges that
 * ValueSubkeyRangeSet yields and build new sets, leaving their inputs unchanged.
 */
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"

#include <algorithm>
#include <string>

namespace brisel {

// Applies the same two limits as the DFLT branch of validate_dht_schema, so the two must change
// together.
APIResult<DHTSchema> new_dht_schema_dflt(std::uint16_t o_cnt) {
  if (o_cnt == 0) return Err(api_error_invalid_argument_u16("must have at least one subkey", "o_cnt", 0));
  if (o_cnt > kDhtSchemaMaxSubkeyCount) return Err(api_error_invalid_argument_u16("too many subkeys", "o_cnt", o_cnt));
  return DHTSchema{DHTSchemaDFLT{o_cnt}};
}

APIResult<DHTSchema> new_dht_schema_smpl(std::uint16_t o_cnt, std::vector<DHTSchemaSMPLMember> members) {
  // The members are moved in before the check, so on failure they are gone along with the schema.
  DHTSchema schema{DHTSchemaSMPL{o_cnt, std::move(members)}};
  if (auto e = validate_dht_schema(schema)) return Err(std::move(*e));
  return schema;
}

ValueSubkeyRangeSet subkey_range_set_intersect(const ValueSubkeyRangeSet& a, const ValueSubkeyRangeSet& b) {
  ValueSubkeyRangeSet out;
  const auto ra = a.ranges();
  const auto rb = b.ranges();
  std::size_t i = 0, j = 0;
  while (i < ra.size() && j < rb.size()) {
    const ValueSubkey lo = std::max(ra[i].first, rb[j].first);
    const ValueSubkey hi = std::min(ra[i].second, rb[j].second);
    if (lo <= hi) out.insert_range(lo, hi);
    // Drop the range that ends first, since nothing later in the other set can overlap it. With a
    // = {0..=5, 8..=10} and b = {4..=9} this yields 4..=5, then 8..=9.
    if (ra[i].second < rb[j].second) ++i;
    else ++j;
  }
  return out;
}

ValueSubkeyRangeSet subkey_range_set_difference(const ValueSubkeyRangeSet& a, const ValueSubkeyRangeSet& b) {
  ValueSubkeyRangeSet out;
  const auto rb = b.ranges();
  for (auto [first, last] : a.ranges()) {
    // The lowest number of this range not yet settled, in 64 bits so that stepping past 4294967295
    // does not wrap to 0. Taking {2..=3, 8..=20} from 0..=9 emits 0..=1 and 4..=7, then ends with
    // cur at 21.
    std::uint64_t cur = first;
    for (auto [bf, bl] : rb) {
      if (bl < cur || bf > last) continue;
      if (bf > cur) out.insert_range(static_cast<ValueSubkey>(cur), bf - 1);
      cur = static_cast<std::uint64_t>(bl) + 1;
      if (cur > last) break;
    }
    if (cur <= last) out.insert_range(static_cast<ValueSubkey>(cur), last);
  }
  return out;
}

ValueSubkeyRangeSet truncate_subkeys(const DHTSchema& schema, const ValueSubkeyRangeSet& subkeys,
                                     std::optional<std::uint64_t> max_count) {
  // Computed as the highest subkey number plus one, in 32 bits, as the count of a valid schema.
  const std::uint32_t highest = static_cast<std::uint32_t>(dht_schema_subkey_count(schema) - 1);
  ValueSubkeyRangeSet range;
  range.insert_range(0, highest);
  // With a count of 0 the subtraction above wraps to 4294967295 and the range covers everything,
  // so it is replaced by the empty set.
  if (dht_schema_subkey_count(schema) == 0) range = ValueSubkeyRangeSet{};
  ValueSubkeyRangeSet inter = subkey_range_set_intersect(subkeys, range);
  if (!max_count) return inter;
  std::uint64_t budget = *max_count;
  for (auto [first, last] : inter.ranges()) {
    const std::uint64_t len = static_cast<std::uint64_t>(last) - first + 1;
    // The maximum falls inside this range. With {0..=3, 6..=9} and a maximum of 6, the first range
    // leaves a budget of 2, so everything from 8 up is cut and {0..=3, 6..=7} remains.
    if (len > budget) {
      ValueSubkeyRangeSet cut;
      cut.insert_range(static_cast<ValueSubkey>(first + budget), 0xffffffffu);
      if (first + budget > 0xffffffffull) return inter;
      return subkey_range_set_difference(inter, cut);
    }
    budget -= len;
  }
  return inter;
}

BriselAPIError api_error_invalid_argument_u64(std::string_view context, std::string_view argument, std::uint64_t value) {
  return BriselAPIError::invalid_argument(std::string(context), std::string(argument), std::to_string(value));
}
BriselAPIError api_error_invalid_argument_u32(std::string_view context, std::string_view argument, std::uint32_t value) {
  return api_error_invalid_argument_u64(context, argument, value);
}
BriselAPIError api_error_invalid_argument_u16(std::string_view context, std::string_view argument, std::uint16_t value) {
  return api_error_invalid_argument_u64(context, argument, value);
}
BriselAPIError api_error_missing_argument(std::string_view context, std::string_view argument) {
  return BriselAPIError::missing_argument(std::string(context), std::string(argument));
}

}  // namespace brisel
