// Which recorded flow of a node a send may use.
#include <algorithm>
#include <limits>

#include "brisel-core/src/network_manager/send_data/send_data.hpp"

namespace brisel {

namespace {

// A UDP flow is trusted for this long after it was last used: NAT mappings expire.
constexpr TimestampDuration kSendUdpFlowLifetimeUs = 15'000'000;

// Protocol preference of ordered sequencing: streams first.
int send_flow_rank(ProtocolType p) {
  switch (p) {
    case ProtocolType::TCP: return 0;
    case ProtocolType::WS: return 1;
    case ProtocolType::UDP: return 2;
  }
  return 2;
}

}  // namespace

// Filters the node's records by protocol, address type and routing domain, and returns them newest
// first. A null node gives an empty list, and a flow that maps to no routing domain is left out.
std::vector<std::pair<Flow, Timestamp>> node_last_flows(const SendDataHost& host, const NetFilteredNodeRef& ref,
                                                        bool only_live) {
  std::vector<std::pair<Flow, Timestamp>> out;
  if (!ref.node) return out;
  const Timestamp now = host.now();
  for (auto& [flow, ts] : ref.node->last_flow_records()) {
    if (!ref.protocol_type_set.contains(flow.remote.protocol_type)) continue;
    if (!ref.address_type_set.contains(flow.remote.socket_address.address.type)) continue;
    const auto domain = host.routing_domain_for_flow(flow);
    if (!domain || !ref.routing_domain_set.contains(*domain)) continue;
    if (only_live) {
      if (flow.remote.protocol_type == ProtocolType::UDP) {
        // The sum stops at the largest timestamp instead of overflowing. A flow last used at
        // 100'000'000 passes up to and including 115'000'000.
        const Timestamp until =
            ts > std::numeric_limits<Timestamp>::max() - kSendUdpFlowLifetimeUs ? std::numeric_limits<Timestamp>::max()
                                                                            : ts + kSendUdpFlowLifetimeUs;
        if (until < now) continue;
      } else if (!host.stream_flow_is_live(flow)) {
        continue;
      }
    }
    out.emplace_back(flow, ts);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::optional<Flow> last_flow(const SendDataHost& host, const NetFilteredNodeRef& ref) {
  NetFilteredNodeRef narrowed = ref;
  // A reference that admits only UDP is left with no protocol here, so the result is nullopt.
  if (ref.sequencing == Sequencing::EnsureOrdered) {
    narrowed.protocol_type_set =
        ref.protocol_type_set & ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::TCP) |
                                                           ProtocolTypeSet::bit(ProtocolType::WS));
  }
  auto flows = node_last_flows(host, narrowed, true);
  if (ref.sequencing != Sequencing::PreferUnordered) {
    // Being stable, this sort keeps newest first within a protocol. With TCP used at 50, WS at 90
    // and UDP at 95, TCP is returned; under PreferUnordered the sort is skipped and UDP is.
    std::stable_sort(flows.begin(), flows.end(), [](const auto& a, const auto& b) {
      return send_flow_rank(a.first.remote.protocol_type) < send_flow_rank(b.first.remote.protocol_type);
    });
  }
  if (flows.empty()) return std::nullopt;
  return flows.front().first;
}

NetFilteredNodeRef unfiltered_with_sequencing(const NetFilteredNodeRef& ref) {
  // Built from the node alone, so the protocol, address and domain filters are dropped. What
  // remains of them is the sequencing: without UDP in the set, even PreferUnordered becomes
  // EnsureOrdered, which keeps a later lookup off UDP flows.
  NetFilteredNodeRef out{ref.node};
  const bool udp = ref.protocol_type_set.contains(ProtocolType::UDP);
  out.sequencing = udp && ref.sequencing != Sequencing::EnsureOrdered ? Sequencing::PreferUnordered
                                                                       : Sequencing::EnsureOrdered;
  return out;
}

}  // namespace brisel
