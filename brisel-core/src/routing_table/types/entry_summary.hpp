#pragma once
// Counts of routing-table entries by liveness, per crypto kind and combined, as the health pass of
// a routing domain fills them and its readiness report prints them.
#include <map>
#include <string>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"

namespace brisel {

struct EntrySummaryDetail {
  CapabilityCounts total;
  CapabilityCounts maybe_live;
  CapabilityCounts live;
  CapabilityCounts live_external;
  CapabilityCounts responsive;
  friend bool operator==(const EntrySummaryDetail&, const EntrySummaryDetail&) = default;
};

struct EntrySummary {
  // Keyed by the four code bytes compared one by one.
  std::map<CryptoKind, EntrySummaryDetail> per_crypto_kind;
  EntrySummaryDetail combined;
  friend bool operator==(const EntrySummary&, const EntrySummary&) = default;
};

BRISEL_DEBUG_RECORD(EntrySummaryDetail, total, maybe_live, live, live_external, responsive)
BRISEL_DEBUG_RECORD(EntrySummary, per_crypto_kind, combined)

// "total:{...} / maybe_live:{...} / live:{...} / live_external:{...} / responsive:{...}"; the
// alternate form puts "total: {...}" and the others on five lines.
std::string entry_summary_detail_display(const EntrySummaryDetail& v, bool alternate = false);

// Plain: "BRS0(<detail>), ..." per crypto kind, "None" without any; the combined counts are not
// shown. Alternate: a "Combined:" block, then one block per kind, each body indented by four blanks.
std::string entry_summary_display(const EntrySummary& v, bool alternate = false);

}  // namespace brisel
