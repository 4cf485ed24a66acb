#pragma once
// Dial-info questions over a node's (or a relay's) dial info list, the candidate filters that relay
// management and the peer minimum refresh hand to the searches, and the orderings the callers
// sort with.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/types/address_rules.hpp"
#include "brisel-core/src/routing_table/types/node_orderings.hpp"

namespace brisel {

// ---- dial info accessors (the same for a NodeInfo's and a RelayInfo's list) ----

bool has_dial_info(const std::vector<DialInfoDetail>& list);
// An order of details (less-than) and a test of one.
using DialInfoDetailOrdering = std::function<bool(const DialInfoDetail&, const DialInfoDetail&)>;
using DialInfoDetailFilter = std::function<bool(const DialInfoDetail&)>;
// The first detail that passes the filter, walking the list in the ordering (ties in list order)
// or, without one, as stored.
std::optional<DialInfoDetail> first_filtered_dial_info_detail(const std::vector<DialInfoDetail>& list,
                                                              const DialInfoDetailOrdering& ordering,
                                                              const DialInfoDetailFilter& filter);
// Every detail that passes, in that walking order.
std::vector<DialInfoDetail> filtered_dial_info_details(const std::vector<DialInfoDetail>& list,
                                                       const DialInfoDetailOrdering& ordering,
                                                       const DialInfoDetailFilter& filter);
// Every class Direct, Mapped or FullConeNAT; true for an empty list.
bool all_dial_info_direct(const std::vector<DialInfoDetail>& list);
// An IPv4 address is its own block; an IPv6 one keeps its first `ip6_prefix_size` bits.
Address ip_block(const Address& address, unsigned ip6_prefix_size);
std::vector<Address> ip_blocks(const std::vector<DialInfoDetail>& list, unsigned ip6_prefix_size);
bool shares_ip_block(const std::vector<DialInfoDetail>& list, const std::vector<DialInfoDetail>& other,
                     unsigned ip6_prefix_size);
// The IP blocks of a node info's own and relays' dial infos.
std::vector<Address> node_info_ip_blocks(const NodeInfo& node_info, unsigned ip6_prefix_size);
// Whether an address of the node (its own dial info or a relay's) lies in one of the blocks.
bool node_info_in_ip_blocks(const NodeInfo& node_info, const std::vector<Address>& blocks, unsigned ip6_prefix_size);

struct LowLevelPortInfo {
  // (low-level protocol, address type, port)
  std::set<std::tuple<ProtocolType, AddressType, std::uint16_t>> low_level_protocol_ports;
  // (protocol, address type) -> (low-level protocol, port)
  std::map<std::pair<ProtocolType, AddressType>, std::pair<ProtocolType, std::uint16_t>> protocol_to_port;
};
LowLevelPortInfo low_level_port_info(const std::vector<DialInfoDetail>& list);

// address_is_not_loopback_or_link_local: routing_table/types/address_rules.hpp.

// ---- candidate filters ----

CandidateFilter relay_candidate_filter(PeerInfoPtr own_public_peer_info, ProtocolTypeSet outbound_protocols,
                                       AddressTypeSet address_types, unsigned ip6_prefix_size);
CandidateFilter peer_refresh_candidate_filter(CryptoKind kind, Timestamp cur_ts, TimestampDuration min_question_age);

// node_id_of_kind and the orderings by distance and by count then distance:
// routing_table/types/node_orderings.hpp; order_socket_addresses_preferring_port:
// routing_table/types/address_rules.hpp.

}  // namespace brisel
