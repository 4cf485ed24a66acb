#include "brisel-core/src/routing_table/candidate_filters.hpp"

#include <algorithm>

#include "brisel-core/src/routing_table/route_spec_store/route_hop_candidate.hpp"

namespace brisel {

bool has_dial_info(const std::vector<DialInfoDetail>& list) { return !list.empty(); }

bool all_dial_info_direct(const std::vector<DialInfoDetail>& list) {
  return std::all_of(list.begin(), list.end(), [](const DialInfoDetail& d) {
    return d.class_ == DialInfoClass::Direct || d.class_ == DialInfoClass::Mapped || d.class_ == DialInfoClass::FullConeNAT;
  });
}

Address ip_block(const Address& address, unsigned ip6_prefix_size) {
  Address a = address;
  if (a.type == AddressType::IPV6) {
    for (unsigned bit = std::min(ip6_prefix_size, 128u); bit < 128; ++bit) {
      a.octets[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
  }
  return a;
}

std::vector<Address> ip_blocks(const std::vector<DialInfoDetail>& list, unsigned ip6_prefix_size) {
  std::vector<Address> out;
  for (const auto& d : list) {
    const Address b = ip_block(dial_info_socket_address(d.dial_info).address, ip6_prefix_size);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  return out;
}

bool shares_ip_block(const std::vector<DialInfoDetail>& list, const std::vector<DialInfoDetail>& other,
                     unsigned ip6_prefix_size) {
  const auto mine = ip_blocks(list, ip6_prefix_size);
  for (const auto& d : other) {
    const Address b = ip_block(dial_info_socket_address(d.dial_info).address, ip6_prefix_size);
    if (std::find(mine.begin(), mine.end(), b) != mine.end()) return true;
  }
  return false;
}

namespace {

// Every address of the node's own dial info, then of each relay's, in that order.
template <class F>
void for_each_node_info_address(const NodeInfo& node_info, F&& f) {
  for (const auto& d : node_info.dial_info_detail_list) f(dial_info_socket_address(d.dial_info).address);
  for (const auto& r : node_info.relay_info_list) {
    for (const auto& d : r.dial_info_detail_list) f(dial_info_socket_address(d.dial_info).address);
  }
}

}  // namespace

std::vector<Address> node_info_ip_blocks(const NodeInfo& node_info, unsigned ip6_prefix_size) {
  std::vector<Address> out;
  for_each_node_info_address(node_info, [&](const Address& address) {
    const Address b = ip_block(address, ip6_prefix_size);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  });
  return out;
}

bool node_info_in_ip_blocks(const NodeInfo& node_info, const std::vector<Address>& blocks, unsigned ip6_prefix_size) {
  bool found = false;
  for_each_node_info_address(node_info, [&](const Address& address) {
    if (!found) found = std::find(blocks.begin(), blocks.end(), ip_block(address, ip6_prefix_size)) != blocks.end();
  });
  return found;
}

namespace {

// The walking order of the filtered queries: a stably sorted copy, or the list itself.
template <class F>
void walk_dial_info_details(const std::vector<DialInfoDetail>& list, const DialInfoDetailOrdering& ordering, F f) {
  if (!ordering) {
    for (const auto& d : list) {
      if (!f(d)) return;
    }
    return;
  }
  std::vector<DialInfoDetail> sorted = list;
  std::stable_sort(sorted.begin(), sorted.end(), ordering);
  for (const auto& d : sorted) {
    if (!f(d)) return;
  }
}

}  // namespace

std::optional<DialInfoDetail> first_filtered_dial_info_detail(const std::vector<DialInfoDetail>& list,
                                                              const DialInfoDetailOrdering& ordering,
                                                              const DialInfoDetailFilter& filter) {
  std::optional<DialInfoDetail> out;
  walk_dial_info_details(list, ordering, [&](const DialInfoDetail& d) {
    if (filter(d)) out = d;
    return !out;
  });
  return out;
}

std::vector<DialInfoDetail> filtered_dial_info_details(const std::vector<DialInfoDetail>& list,
                                                       const DialInfoDetailOrdering& ordering,
                                                       const DialInfoDetailFilter& filter) {
  std::vector<DialInfoDetail> out;
  walk_dial_info_details(list, ordering, [&](const DialInfoDetail& d) {
    if (filter(d)) out.push_back(d);
    return true;
  });
  return out;
}

LowLevelPortInfo low_level_port_info(const std::vector<DialInfoDetail>& list) {
  LowLevelPortInfo out;
  for (const auto& d : list) {
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    const ProtocolType low = p == ProtocolType::UDP ? ProtocolType::UDP : ProtocolType::TCP;
    const auto& sa = dial_info_socket_address(d.dial_info);
    out.low_level_protocol_ports.insert({low, sa.address.type, sa.port});
    out.protocol_to_port[{p, sa.address.type}] = {low, sa.port};
  }
  return out;
}

CandidateFilter relay_candidate_filter(PeerInfoPtr own, ProtocolTypeSet outbound_protocols, AddressTypeSet address_types,
                                       unsigned ip6_prefix_size) {
  // A relay passes the same test as a hop of our routes.
  HopConstraints constraints{std::move(own), outbound_protocols, address_types, ip6_prefix_size};
  return [constraints = std::move(constraints)](Candidate c, Timestamp) {
    return c != nullptr && is_hop_candidate(constraints, *c);
  };
}

CandidateFilter peer_refresh_candidate_filter(CryptoKind kind, Timestamp cur_ts, TimestampDuration min_question_age) {
  return [kind, cur_ts, min_question_age](Candidate c, Timestamp) {
    if (!c) return false;
    if (c->state() < BucketEntryState::Initial) return false;
    if (!c->node_id(kind)) return false;
    const auto& pi = c->peer_info(RoutingDomain::PublicInternet);
    if (!pi) return false;
    for (const Capability& cap : {Capability("RLAY"), Capability("SGNL"), Capability("ROUT"), Capability("DIAL")}) {
      if (!node_info_has_capability(pi->node_info, cap)) return false;
    }
    if (const auto& q = c->rpc_stats.last_question_ts) {
      if ((cur_ts > *q ? cur_ts - *q : 0) < min_question_age) return false;
    }
    return c->rpc_stats.first_steady_answer_ts.has_value();
  };
}

}  // namespace brisel
