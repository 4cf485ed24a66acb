#include "brisel-core/src/routing_table/types/entry_summary.hpp"

#include <fmt/format.h>

namespace brisel {

std::string entry_summary_detail_display(const EntrySummaryDetail& v, bool alternate) {
  const auto c = [](const CapabilityCounts& counts) { return capability_counts_display(counts); };
  if (alternate) {
    return fmt::format("total: {}\nmaybe_live: {}\nlive: {}\nlive_external: {}\nresponsive: {}", c(v.total),
                       c(v.maybe_live), c(v.live), c(v.live_external), c(v.responsive));
  }
  return fmt::format("total:{} / maybe_live:{} / live:{} / live_external:{} / responsive:{}", c(v.total),
                     c(v.maybe_live), c(v.live), c(v.live_external), c(v.responsive));
}

std::string entry_summary_display(const EntrySummary& v, bool alternate) {
  std::string out;
  if (alternate) {
    out = "Combined:\n" + indent_lines(entry_summary_detail_display(v.combined, true));
    for (const auto& [kind, detail] : v.per_crypto_kind) {
      out += fmt::format("\n{}:\n{}", kind.to_string(), indent_lines(entry_summary_detail_display(detail, true)));
    }
    return out;
  }
  if (v.per_crypto_kind.empty()) return "None";
  for (const auto& [kind, detail] : v.per_crypto_kind) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}({})", kind.to_string(), entry_summary_detail_display(detail));
  }
  return out;
}

}  // namespace brisel
