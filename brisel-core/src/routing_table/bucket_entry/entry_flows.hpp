#pragma once
// Entry services over a node's published keys and last flows: the key it publishes in a routing
// domain, and forgetting the flows over which it was last reached (all of them, those of some
// protocols and address types, or one transport's). The last-flow operations run on state the
// caller holds for writing.
#include <optional>

#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"

namespace brisel {

// The protocol and address type of one dial info as a filter.
DialInfoFilter make_filter(const DialInfo& dial_info);

// The public key the node publishes in the domain: of the keys its peer info there carries, each
// taken as a BRS0 key and added to one group (so the last one wins); none without a peer info or
// keys.
std::optional<PublicKey> public_key_for_routing_domain(const BucketEntryLiveState& entry, RoutingDomain domain);

// Removes the last flows whose transport passes the filter (every flow when it admits all).
void clear_last_flows(BucketEntryLiveState& entry, const DialInfoFilter& filter);
// Removes the last flow of one transport, if any.
void clear_last_flow(BucketEntryLiveState& entry, TransportKey transport);

}  // namespace brisel
