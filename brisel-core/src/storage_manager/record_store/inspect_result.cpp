/*
 * Builds and narrows the per-subkey sequence number reports of one record. Reports are checked on
 * creation, so later code can walk the subkey set and the sequence list side by side without
 * checking them again. A separate helper cuts a request down to the subkeys of the record's schema
 * before it is looked up.
 */
#include "brisel-core/src/storage_manager/record_store/inspect_result.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/store_log.hpp"

namespace brisel {

APIResult<InspectResult> InspectResult::create(std::string_view context, std::string_view log_key,
                                               const ValueSubkeyRangeSet& requested, ValueSubkeyRangeSet subkeys,
                                               std::vector<std::optional<ValueSeqNum>> seqs,
                                               std::optional<std::shared_ptr<const SignedValueDescriptor>> opt_descriptor) {
  if (subkeys.len() != seqs.size()) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", log_key,
                     "{}: mismatch between subkeys returned and sequence number list returned: {}!={}", context,
                     subkeys.len(), seqs.size());
    return Err(BriselAPIError::internal("list length mismatch"));
  }
  // The length test settles the plain case first; the set difference then catches strays.
  // Requested 0..3 with returned 2..5 has equal lengths, but leaves 4 and 5 over and fails.
  if (requested.len() < subkeys.len() || !subkey_range_set_difference(subkeys, requested).empty()) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", log_key, "{}: more subkeys returned than requested: {} not a subset of {}",
                     context, debug_form(subkeys), debug_form(requested));
    return Err(BriselAPIError::internal("invalid subkeys returned"));
  }
  InspectResult out;
  out.subkeys_ = std::move(subkeys);
  out.seqs_ = std::move(seqs);
  out.opt_descriptor_ = std::move(opt_descriptor);
  return out;
}

InspectResult InspectResult::keep_stored_subkeys() const {
  InspectResult out;
  std::size_t i = 0;
  for (auto [first, last] : subkeys_.ranges()) {
    // Entry i belongs to the i-th subkey in ascending order, so both counters advance even when an
    // entry is skipped. Subkeys 1..3 with numbers 5, none, 7 become subkeys 1 and 3 with 5 and 7.
    for (std::uint64_t s = first; s <= last && i < seqs_.size(); ++s, ++i) {
      if (!seqs_[i]) continue;
      out.subkeys_.insert(static_cast<ValueSubkey>(s));
      out.seqs_.push_back(seqs_[i]);
    }
  }
  out.opt_descriptor_ = opt_descriptor_;
  return out;
}

APIResult<std::pair<std::shared_ptr<const SignedValueDescriptor>, ValueSubkeyRangeSet>> bound_subkeys_to_schema(
    std::shared_ptr<const SignedValueDescriptor> descriptor, const ValueSubkeyRangeSet& requested) {
  // The descriptor is read at once, so it must not be null.
  auto schema = decode_dht_schema(descriptor->schema_data);
  if (!schema) return Err(BriselAPIError::no_connection(schema.error().to_string()));
  auto bounded = truncate_subkeys(*schema, requested, 1024);
  return std::make_pair(std::move(descriptor), std::move(bounded));
}

}  // namespace brisel
