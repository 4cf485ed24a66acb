#pragma once
// The reported sequence numbers of a set of subkeys of one record, made only through a checked
// constructor: the reported subkeys must be among the requested ones, with one entry each.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/storage_manager/record_store/record.hpp"

namespace brisel {

class InspectResult {
 public:
  // `context` names the operation in the error lines ("inspect_record", "outbound_inspect_value").
  static APIResult<InspectResult> create(std::string_view context, std::string_view log_key,
                                         const ValueSubkeyRangeSet& requested, ValueSubkeyRangeSet subkeys,
                                         std::vector<std::optional<ValueSeqNum>> seqs,
                                         std::optional<std::shared_ptr<const SignedValueDescriptor>> opt_descriptor);

  const ValueSubkeyRangeSet& subkeys() const { return subkeys_; }
  const std::vector<std::optional<ValueSeqNum>>& seqs() const { return seqs_; }
  const std::optional<std::shared_ptr<const SignedValueDescriptor>>& opt_descriptor() const { return opt_descriptor_; }

  // Only the subkeys whose sequence number is present.
  InspectResult keep_stored_subkeys() const;

 private:
  InspectResult() = default;
  ValueSubkeyRangeSet subkeys_;
  std::vector<std::optional<ValueSeqNum>> seqs_;
  std::optional<std::shared_ptr<const SignedValueDescriptor>> opt_descriptor_;
};

// The requested subkeys that the descriptor's schema has, at most the lowest 1024. A schema that
// does not decode is NoConnection with the decoder's text.
APIResult<std::pair<std::shared_ptr<const SignedValueDescriptor>, ValueSubkeyRangeSet>> bound_subkeys_to_schema(
    std::shared_ptr<const SignedValueDescriptor> descriptor, const ValueSubkeyRangeSet& requested);

}  // namespace brisel
