#pragma once
// The node filter and the order the routing table's searches use: the crypto-kind filter its
// closest-node search puts in front of its callers' filters, and the fastest-first order of its
// fastest-node searches.
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {

// Accepts entries with a node id of `kind`, and the own node when `kind` is one the node supports.
CandidateFilter crypto_kind_entry_filter(CryptoKind kind);
// Entries before the own node; Reliable first; with latency statistics before without; then the
// smaller average latency. Negative, zero or positive.
int fastest_entry_order(Candidate a, Candidate b);

}  // namespace brisel
