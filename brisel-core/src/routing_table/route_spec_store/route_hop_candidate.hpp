#pragma once
// The one yes-or-no test a node passes before it may carry a hop of one of our routes, or serve
// as one of our PublicInternet relays: live, only in the PublicInternet domain, a stable relay
// with a healthy transport we can use, speaking our envelope versions, and on no address of ours.
#include <cstdint>
#include <vector>

#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {

// What the caller fixes for every node it tests: our own PublicInternet peer info (its node ids,
// envelope versions and dial info details are read), the protocol and address types a hop may be
// reached on, and the prefix size (bits) under which two IPv6 addresses count as one address.
struct HopConstraints {
  PeerInfoPtr own_peer_info;
  ProtocolTypeSet protocol_types = ProtocolTypeSet::all();
  AddressTypeSet address_types = AddressTypeSet::all();
  std::uint32_t ipv6_prefix_size = 64;
};

// True when the node may carry a hop. A constraint record without our peer info accepts nothing.
bool is_hop_candidate(const HopConstraints& constraints, const EntrySnapshot& node);

// The relay filter: the nodes of the list that pass `is_hop_candidate`, in list order.
std::vector<EntrySnapshot> filter_hop_candidates(const HopConstraints& constraints, std::vector<EntrySnapshot> nodes);

// A snapshot of one node the way a routing-table snapshot takes it, at `now` (for a caller that
// holds node references rather than a table snapshot, as relay management does).
EntrySnapshot take_node_snapshot(const NodeRef& node, Timestamp now);

}  // namespace brisel
