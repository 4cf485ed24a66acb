/*
 * Gates the making of a record report: the checks run from the cheapest to the walk over the
 * offline subkeys, and the arguments are moved into the report only after the last one passes.
 * Each refusal names the argument at fault and shows its value or its length.
 */
#include "brisel-core/src/storage_manager/types/record_report.hpp"

#include <string>

#include "brisel-core/src/storage_manager/types/value_text.hpp"

namespace brisel {

APIResult<RecordReport> new_record_report(ValueSubkeyRangeSet subkeys, ValueSubkeyRangeSet offline_subkeys,
                                          std::vector<std::optional<ValueSeqNum>> local_seqs,
                                          std::vector<std::optional<ValueSeqNum>> network_seqs) {
  if (subkey_range_set_is_full(subkeys)) {
    return Err(BriselAPIError::invalid_argument("subkeys range should be exact", "subkeys", debug_form(subkeys)));
  }
  if (subkeys.empty()) {
    return Err(BriselAPIError::invalid_argument("subkeys range should not be empty", "subkeys", debug_form(subkeys)));
  }
  if (subkeys.len() > kMaxRecordReportSubkeys) {
    return Err(BriselAPIError::invalid_argument("subkeys range is too large", "subkeys", debug_form(subkeys)));
  }
  // Counted in subkeys, not ranges: the ranges 0-2 and 5-5 need four entries in each list.
  if (local_seqs.size() != subkeys.len()) {
    return Err(BriselAPIError::invalid_argument("local seqs list does not match subkey length", "local_seqs",
                                                std::to_string(local_seqs.size())));
  }
  if (network_seqs.size() != subkeys.len()) {
    return Err(BriselAPIError::invalid_argument("network seqs list does not match subkey length", "network_seqs",
                                                std::to_string(network_seqs.size())));
  }
  // A longer set cannot be a subset, and ruling it out by length first keeps the walk below to at
  // most 1024 lookups.
  bool subset = offline_subkeys.len() <= subkeys.len();
  for (const auto& [first, last] : offline_subkeys.ranges()) {
    // The 64-bit counter can step past the highest subkey number, where a narrower one would wrap
    // and never end the loop.
    for (std::uint64_t k = first; subset && k <= last; ++k) subset = subkeys.contains(static_cast<ValueSubkey>(k));
    if (!subset) break;
  }
  if (!subset) {
    return Err(BriselAPIError::invalid_argument("offline subkeys is not a subset of the whole subkey set",
                                                "offline_subkeys", debug_form(offline_subkeys)));
  }
  return RecordReport{std::move(subkeys), std::move(offline_subkeys), std::move(local_seqs), std::move(network_seqs)};
}

}  // namespace brisel
