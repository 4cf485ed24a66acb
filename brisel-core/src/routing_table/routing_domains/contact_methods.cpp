#include "brisel-core/src/routing_table/routing_domains/contact_methods.hpp"

#include <algorithm>
#include <set>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"

namespace brisel {
namespace {

constexpr std::string_view kContactTarget = "rtab";

bool is_direct_class(DialInfoClass c) {
  return c == DialInfoClass::Direct || c == DialInfoClass::Mapped || c == DialInfoClass::FullConeNAT;
}

bool is_ordered_protocol(ProtocolType p) { return p != ProtocolType::UDP; }

// Crypto kinds both peers have, in kind preference order; empty when none.
std::optional<CryptoKind> common_crypto_kind(const PeerInfo& a, const PeerInfo& b) {
  std::vector<CryptoKind> kinds;
  for (const auto& id : a.node_ids) kinds.push_back(id.kind);
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const CryptoKind& x, const CryptoKind& y) { return compare_crypto_kind(x, y) < 0; });
  for (const auto& k : kinds) {
    for (const auto& id : b.node_ids) {
      if (id.kind == k) return k;
    }
  }
  return std::nullopt;
}

std::set<Address, bool (*)(const Address&, const Address&)> ip_set(const NodeInfo& n) {
  std::set<Address, bool (*)(const Address&, const Address&)> out(
      [](const Address& a, const Address& b) { return compare_address(a, b) < 0; });
  for (const auto& d : n.dial_info_detail_list) out.insert(dial_info_socket_address(d.dial_info).address);
  return out;
}

template <class Set>
void drop_on_addresses(std::vector<DialInfoDetail>& list, const Set& addresses) {
  std::erase_if(list, [&](const DialInfoDetail& d) {
    return addresses.contains(dial_info_socket_address(d.dial_info).address);
  });
}

void split_classes(const std::vector<DialInfoDetail>& list, std::vector<DialInfoDetail>& direct,
                   std::vector<DialInfoDetail>& nat) {
  for (const auto& d : list) (is_direct_class(d.class_) ? direct : nat).push_back(d);
}

bool shares_node_id(const NodeIdGroup& ids, const NodeIdGroup& others) {
  for (const auto& id : ids) {
    if (std::find(others.begin(), others.end(), id) != others.end()) return true;
  }
  return false;
}

}  // namespace

std::vector<DialInfoDetail> target_dial_info_details(const NodeInfo& source,
                                                     const std::vector<DialInfoDetail>& destination,
                                                     ProtocolTypeSet filter_protocols, AddressTypeSet filter_addresses,
                                                     Sequencing sequencing) {
  if (filter_protocols.empty() || filter_addresses.empty()) return {};
  ProtocolTypeSet reach_protocols = source.outbound_protocols;
  if (sequencing == Sequencing::EnsureOrdered) reach_protocols.remove(ProtocolType::UDP);
  const AddressTypeSet reach_addresses = source.address_types;
  std::vector<SocketAddress> own;
  for (const auto& d : source.dial_info_detail_list) own.push_back(dial_info_socket_address(d.dial_info));

  std::vector<DialInfoDetail> list = destination;
  const bool ordered = sequencing != Sequencing::PreferUnordered;
  if (ordered) {
    std::stable_sort(list.begin(), list.end(), [](const DialInfoDetail& a, const DialInfoDetail& b) {
      if (auto c = compare_ordered(a.dial_info, b.dial_info); c != 0) return c < 0;
      return a.class_ < b.class_;
    });
  }
  std::erase_if(list, [&](const DialInfoDetail& d) {
    const auto& sa = dial_info_socket_address(d.dial_info);
    return !reach_protocols.contains(dial_info_protocol_type(d.dial_info)) || !reach_addresses.contains(sa.address.type) ||
           std::find(own.begin(), own.end(), sa) != own.end();
  });
  if (list.empty()) return {};
  const bool any_ordered = std::any_of(list.begin(), list.end(), [](const DialInfoDetail& d) {
    return is_ordered_protocol(dial_info_protocol_type(d.dial_info));
  });
  std::erase_if(list, [&](const DialInfoDetail& d) {
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    if (!filter_protocols.contains(p) || !filter_addresses.contains(dial_info_socket_address(d.dial_info).address.type)) {
      return true;
    }
    return ordered && is_ordered_protocol(p) != any_ordered;
  });
  return list;
}

std::vector<ContactMethod> public_internet_contact_methods(const ContactMethodRequest& request) {
  std::vector<ContactMethod> out;
  if (!request.peer_a || !request.peer_b) return out;
  const PeerInfo& a = *request.peer_a;
  const PeerInfo& b = *request.peer_b;
  const auto kind = common_crypto_kind(a, b);
  if (!kind) return out;
  const auto a_ips = ip_set(a.node_info);
  const auto b_ips = ip_set(b.node_info);

  auto target = target_dial_info_details(a.node_info, b.node_info.dial_info_detail_list,
                                         request.dial_info_filter_protocols, request.dial_info_filter_addresses,
                                         request.sequencing);
  drop_on_addresses(target, a_ips);
  std::vector<DialInfoDetail> target_direct, target_nat;
  split_classes(target, target_direct, target_nat);

  auto sender = target_dial_info_details(b.node_info, a.node_info.dial_info_detail_list, ProtocolTypeSet::all(),
                                         AddressTypeSet::all(), request.sequencing);
  drop_on_addresses(sender, b_ips);
  std::vector<DialInfoDetail> sender_direct, sender_nat;
  split_classes(sender, sender_direct, sender_nat);

  bool existing = false;
  std::vector<std::vector<DialInfoDetail>> relays;
  for (const auto& relay : b.node_info.relay_info_list) {
    if (!typed_key_group_get(relay.node_ids, *kind)) continue;
    if (shares_node_id(relay.node_ids, a.node_ids)) {
      const bool usable = request.sequencing == Sequencing::EnsureOrdered
                              ? std::any_of(relay.dial_info_detail_list.begin(), relay.dial_info_detail_list.end(),
                                            [](const DialInfoDetail& d) {
                                              return dial_info_protocol_type(d.dial_info) != ProtocolType::UDP;
                                            })
                              : !relay.dial_info_detail_list.empty();
      if (usable) {
        existing = true;
        continue;
      }
    }
    auto usable = target_dial_info_details(a.node_info, relay.dial_info_detail_list, request.dial_info_filter_protocols,
                                           request.dial_info_filter_addresses, request.sequencing);
    drop_on_addresses(usable, a_ips);
    std::erase_if(usable, [](const DialInfoDetail& d) { return !is_direct_class(d.class_); });
    relays.push_back(std::move(usable));
  }

  if (existing) out.emplace_back(ContactMethodExisting{});
  for (const auto& d : target_direct) out.emplace_back(ContactMethodDirect{d.dial_info});
  if (request.own_node_info_published && !sender_direct.empty()) {
    for (const auto& relay : relays) {
      for (const auto& d : relay) out.emplace_back(ContactMethodSignalReverse{d.dial_info});
    }
  }
  if (request.own_node_info_published && !sender_nat.empty()) {
    auto udp = [](const DialInfoDetail& d) { return dial_info_protocol_type(d.dial_info) == ProtocolType::UDP; };
    for (const auto& t : target_nat) {
      if (!udp(t)) continue;
      for (const auto& s : sender_nat) {
        if (!udp(s)) continue;
        if (dial_info_socket_address(s.dial_info).address.type != dial_info_socket_address(t.dial_info).address.type) {
          continue;
        }
        for (const auto& relay : relays) {
          for (const auto& r : relay) out.emplace_back(ContactMethodSignalHolePunch{r.dial_info, t.dial_info, s.dial_info});
        }
      }
    }
  }
  for (const auto& relay : relays) {
    for (const auto& d : relay) out.emplace_back(ContactMethodInboundRelay{d.dial_info});
  }
  for (const auto& relay : a.node_info.relay_info_list) {
    if (relay.relay_kind != RelayKind::Outbound || shares_node_id(relay.node_ids, b.node_ids)) continue;
    for (const auto& d : target_dial_info_details(a.node_info, relay.dial_info_detail_list,
                                                  request.dial_info_filter_protocols,
                                                  request.dial_info_filter_addresses, request.sequencing)) {
      if (is_direct_class(d.class_)) out.emplace_back(ContactMethodOutboundRelay{d.dial_info});
    }
  }
  return out;
}

std::vector<ContactMethod> local_network_contact_methods(const ContactMethodRequest& request, std::string_view log_key) {
  std::vector<ContactMethod> out;
  if (!request.peer_a || !request.peer_b) return out;
  if (!common_crypto_kind(*request.peer_a, *request.peer_b)) return out;
  for (const auto& d : target_dial_info_details(request.peer_a->node_info, request.peer_b->node_info.dial_info_detail_list,
                                                request.dial_info_filter_protocols, request.dial_info_filter_addresses,
                                                request.sequencing)) {
    if (d.class_ != DialInfoClass::Direct) {
      BRISEL_WARN_K(kContactTarget, log_key, "LocalNetwork dial info found with non-direct class: {}:{}:\n{}",
                    dial_info_class_name(d.class_), dial_info_to_string(d.dial_info),
                    debug_form(*request.peer_b, true));
      continue;
    }
    ContactMethod m = ContactMethodDirect{d.dial_info};
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace brisel
