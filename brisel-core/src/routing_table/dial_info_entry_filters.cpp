// Entry filters by dial info, for the network manager (peers that can connect to a dial info) and
// the native network's address discovery (peers that have a dial info of a kind). Each filter
// copies what it needs at construction and holds nothing of the table.
#include "brisel-core/src/routing_table/candidate_filters.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {

bool dial_info_filter_matches(const DialInfoFilter& filter, const DialInfo& dial_info) {
  return filter.protocol_type_set.contains(dial_info_protocol_type(dial_info)) &&
         filter.address_type_set.contains(dial_info_socket_address(dial_info).address.type);
}

CandidateFilter RoutingTable::make_inbound_dial_info_entry_filter(RoutingDomain routing_domain,
                                                                 DialInfoFilter dial_info_filter) const {
  const DialInfoDetailFilter matches = [dial_info_filter](const DialInfoDetail& detail) {
    return dial_info_filter_matches(dial_info_filter, detail.dial_info);
  };
  const bool own_passes =
      first_filtered_dial_info_detail(routing_domain_controller(routing_domain)->own_dial_info_details(), nullptr, matches)
          .has_value();
  return [routing_domain, matches, own_passes](Candidate c, Timestamp) {
    if (!c) return own_passes;
    const PeerInfoPtr& peer = c->peer_info(routing_domain);
    if (!peer) return false;
    return first_filtered_dial_info_detail(peer->node_info.dial_info_detail_list, nullptr, matches).has_value();
  };
}

CandidateFilter RoutingTable::make_outbound_dial_info_entry_filter(RoutingDomain routing_domain,
                                                                  const DialInfo& dial_info) const {
  const ProtocolType protocol = dial_info_protocol_type(dial_info);
  const AddressType address_type = dial_info_socket_address(dial_info).address.type;
  const auto [own_protocols, own_address_types] = own_outbound_capabilities(routing_domain);
  const bool own_passes = own_protocols.contains(protocol) && own_address_types.contains(address_type);
  return [routing_domain, protocol, address_type, own_passes](Candidate c, Timestamp) {
    if (!c) return own_passes;
    const PeerInfoPtr& peer = c->peer_info(routing_domain);
    if (!peer) return false;
    return peer->node_info.outbound_protocols.contains(protocol) && peer->node_info.address_types.contains(address_type);
  };
}

}  // namespace brisel
