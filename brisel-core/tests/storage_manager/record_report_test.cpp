// Record reports: the constructor's refusals in their order, the 1,024-subkey bound and the subset
// rule for pending offline subkeys.
#include <gtest/gtest.h>

#include "brisel-core/src/storage_manager/types/record_report.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"

namespace brisel {
namespace {

// Both ends are included: report_range(0, 1023) holds 1,024 subkeys and report_range(0, 1024)
// holds 1,025, which puts the two rows on either side of the bound.
ValueSubkeyRangeSet report_range(ValueSubkey first, ValueSubkey last) {
  ValueSubkeyRangeSet s;
  s.insert_range(first, last);
  return s;
}

// Gives n empty optionals; the cases vary only the length of the list, never a sequence number.
std::vector<std::optional<ValueSeqNum>> report_seqs(std::size_t n) { return std::vector<std::optional<ValueSeqNum>>(n); }

TEST(RecordReportChecks, RefusalsInOrderAndTheBounds) {
  struct Case {
    std::string what;
    ValueSubkeyRangeSet subkeys;
    ValueSubkeyRangeSet offline;
    // Lengths of the two lists, to be matched against the number of subkeys: for 0 to 5, a 5 or a
    // 7 is refused and a 6 passes.
    std::size_t local;
    std::size_t network;
    // Empty when the report must be accepted.
    std::optional<BriselAPIError> error;
  };
  const auto full = subkey_range_set_full();
  // A row that tests a later check has to satisfy the earlier ones, or another refusal would
  // answer first. The full range also has mismatched lists of length 0, yet must be refused as not
  // exact.
  const std::vector<Case> cases = {
      {"full range, before the size test", full, {}, 0, 0,
       BriselAPIError::invalid_argument("subkeys range should be exact", "subkeys", debug_form(full))},
      {"empty", {}, {}, 0, 0,
       BriselAPIError::invalid_argument("subkeys range should not be empty", "subkeys", debug_form(ValueSubkeyRangeSet{}))},
      {"1025 subkeys", report_range(0, 1024), {}, 1025, 1025,
       BriselAPIError::invalid_argument("subkeys range is too large", "subkeys", debug_form(report_range(0, 1024)))},
      {"1024 subkeys", report_range(0, 1023), {}, 1024, 1024, std::nullopt},
      {"local list short", report_range(0, 5), {}, 5, 6,
       BriselAPIError::invalid_argument("local seqs list does not match subkey length", "local_seqs", "5")},
      {"network list long", report_range(0, 5), {}, 6, 7,
       BriselAPIError::invalid_argument("network seqs list does not match subkey length", "network_seqs", "7")},
      {"offline outside", report_range(0, 5), subkey_range_set_single(7), 6, 6,
       BriselAPIError::invalid_argument("offline subkeys is not a subset of the whole subkey set", "offline_subkeys",
                                        debug_form(subkey_range_set_single(7)))},
      {"offline inside", report_range(0, 5), report_range(2, 3), 6, 6, std::nullopt},
  };
  for (const auto& c : cases) {
    // Local goes before network; swapped, the 5 and 6 row would blame network_seqs.
    auto r = new_record_report(c.subkeys, c.offline, report_seqs(c.local), report_seqs(c.network));
    if (c.error) {
      // Ends the whole test on failure, since the next line may read error() only from a refused
      // result.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().to_string(), c.error->to_string()) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(r->subkeys, c.subkeys) << c.what;
      EXPECT_EQ(r->offline_subkeys, c.offline) << c.what;
    }
  }
}

}  // namespace
}  // namespace brisel
