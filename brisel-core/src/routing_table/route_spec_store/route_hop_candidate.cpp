#include "brisel-core/src/routing_table/route_spec_store/route_hop_candidate.hpp"

#include <algorithm>
#include <set>

#include "brisel-core/src/routing_table/candidate_filters.hpp"

namespace brisel {

namespace {

// A protected-drop span shorter than this marks a node whose connections do not last.
constexpr TimestampDuration kMinProtectedDropSpanTm90 = 20'000'000;

const Capability kCapabilityRelay{"RLAY"};

bool shares_address_with_us(const HopConstraints& c, const NodeInfo& node) {
  return shares_ip_block(c.own_peer_info->node_info.dial_info_detail_list, node.dial_info_detail_list,
                         c.ipv6_prefix_size);
}

bool lists_us_as_relay(const HopConstraints& c, const NodeInfo& node) {
  for (const auto& relay : node.relay_info_list)
    for (const auto& id : relay.node_ids)
      for (const auto& own : c.own_peer_info->node_ids)
        if (id == own) return true;
  return false;
}

bool speaks_our_envelopes(const HopConstraints& c, const NodeInfo& node) {
  for (const auto& v : c.own_peer_info->node_info.envelope_support)
    if (std::find(node.envelope_support.begin(), node.envelope_support.end(), v) == node.envelope_support.end())
      return false;
  return true;
}

bool transport_is_healthy(const RPCStats& s) {
  return s.first_steady_answer_ts.has_value() && s.recent_lost_questions == 0 && s.failed_to_send == 0 &&
         s.unreachable == 0;
}

}  // namespace

bool is_hop_candidate(const HopConstraints& constraints, const EntrySnapshot& node) {
  if (!constraints.own_peer_info) return false;
  if (node.state() < BucketEntryState::Unreliable) return false;
  if (node.local_network.peer_info) return false;
  if (node.node_ids.empty()) return false;
  if (node.protected_drop_span && node.protected_drop_span->tm90 < kMinProtectedDropSpanTm90) return false;
  const auto& peer = node.public_internet.peer_info;
  if (!peer) return false;
  const NodeInfo& info = peer->node_info;
  if (lists_us_as_relay(constraints, info)) return false;
  if (!node_info_has_capability(info, kCapabilityRelay)) return false;
  if (!speaks_our_envelopes(constraints, info)) return false;

  for (const auto& detail : info.dial_info_detail_list) {
    if (!all_dial_info_direct({detail})) continue;
    const ProtocolType protocol = dial_info_protocol_type(detail.dial_info);
    const AddressType address_type = dial_info_socket_address(detail.dial_info).address.type;
    if (!constraints.protocol_types.contains(protocol) || !constraints.address_types.contains(address_type)) continue;
    auto stats = node.per_transport_stats.find(TransportKey{protocol, address_type});
    if (stats == node.per_transport_stats.end() || !transport_is_healthy(stats->second)) continue;
    // The first usable transport decides; the address test looks at every detail of the node.
    return !shares_address_with_us(constraints, info);
  }
  return false;
}

std::vector<EntrySnapshot> filter_hop_candidates(const HopConstraints& constraints, std::vector<EntrySnapshot> nodes) {
  std::vector<EntrySnapshot> kept;
  kept.reserve(nodes.size());
  for (auto& n : nodes)
    if (is_hop_candidate(constraints, n)) kept.push_back(std::move(n));
  return kept;
}

EntrySnapshot take_node_snapshot(const NodeRef& node, Timestamp now) {
  const auto& entry = node.entry();
  return entry->with([&](const BucketEntryLiveState& st) {
    return EntrySnapshot{st.node_ids,
                         st.local_network,
                         st.public_internet,
                         entry->state_reason(st, now),
                         st.peer_stats.latency,
                         st.rpc_stats,
                         st.per_sequence_ordering_stats,
                         st.per_transport_stats,
                         st.protected_drop_span,
                         now,
                         node};
  });
}

}  // namespace brisel
