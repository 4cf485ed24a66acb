#pragma once
// What an inspection learnt of some of a record's subkeys: which are asked about, which still wait
// as offline writes here, and the local and network sequence numbers, one each per subkey in
// ascending order. Made only through new_record_report, which refuses an inconsistent report.
#include <optional>
#include <vector>

#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"
#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"

namespace brisel {

inline constexpr std::uint64_t kMaxRecordReportSubkeys = 1024;

struct RecordReport {
  ValueSubkeyRangeSet subkeys;
  ValueSubkeyRangeSet offline_subkeys;
  std::vector<std::optional<ValueSeqNum>> local_seqs;
  std::vector<std::optional<ValueSeqNum>> network_seqs;
};

// InvalidArgument, first failure in this order: the full range ("subkeys range should be exact"),
// no subkeys, more than 1024, a local or network list of another length than the subkeys, offline
// subkeys outside the subkeys.
APIResult<RecordReport> new_record_report(ValueSubkeyRangeSet subkeys, ValueSubkeyRangeSet offline_subkeys,
                                          std::vector<std::optional<ValueSeqNum>> local_seqs,
                                          std::vector<std::optional<ValueSeqNum>> network_seqs);

}  // namespace brisel
