#include "brisel-core/src/routing_table/routing_domains/entry_filters.hpp"

namespace brisel {

CandidateFilter crypto_kind_entry_filter(CryptoKind kind) {
  return [kind](Candidate c, Timestamp) {
    if (c) return c->node_id(kind).has_value();
    for (const auto& supported : kValidCryptoKinds) {
      if (supported == kind) return true;
    }
    return false;
  };
}

int fastest_entry_order(Candidate a, Candidate b) {
  if (!a || !b) return (!a && !b) ? 0 : (!a ? 1 : -1);
  const bool ra = a->state() == BucketEntryState::Reliable;
  const bool rb = b->state() == BucketEntryState::Reliable;
  if (ra != rb) return ra ? -1 : 1;
  if (a->latency.has_value() != b->latency.has_value()) return a->latency ? -1 : 1;
  if (!a->latency) return 0;
  if (a->latency->average == b->latency->average) return 0;
  return a->latency->average < b->latency->average ? -1 : 1;
}

}  // namespace brisel
