#include "brisel-core/testing/direct_contact_methods.hpp"

#include "brisel-core/src/routing_table/routing_domains/contact_methods.hpp"

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel::testing {

namespace {

PeerInfoPtr entry_peer_info(const NetFilteredNodeRef& target, RoutingDomain domain) {
  if (auto table_ref = std::dynamic_pointer_cast<TableNetNodeRef>(target.node)) {
    return table_ref->filtered().node_ref.operate([&](const BucketEntryLiveState& st) { return st.peer_info(domain); });
  }
  // A stand-in entry: its dial info of the domain, as an unsigned peer info.
  if (!target.node) return nullptr;
  const auto dial_info = target.node->dial_info(domain);
  if (dial_info.empty()) return nullptr;
  auto info = std::make_shared<PeerInfo>();
  info->routing_domain = domain;
  for (const auto& d : dial_info) info->node_info.dial_info_detail_list.push_back({DialInfoClass::Direct, d});
  return info;
}

}  // namespace

void DirectContactMethods::set_registry(WeakBriselComponentRegistry registry) {
  std::lock_guard lock(mutex_);
  registry_ = std::move(registry);
}

std::optional<RoutingDomain> DirectContactMethods::best_routing_domain(const NetFilteredNodeRef& target) const {
  for (auto domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    if (target.routing_domain_set.contains(domain) && entry_peer_info(target, domain)) return domain;
  }
  return std::nullopt;
}

PeerInfoPtr DirectContactMethods::own_peer_info(RoutingDomain domain) const {
  WeakBriselComponentRegistry weak;
  {
    std::lock_guard lock(mutex_);
    weak = registry_;
  }
  if (auto r = weak.lock()) {
    if (auto table = r->lookup<RoutingTable>()) {
      if (auto own = table->routing_domain_controller(domain)->get_peer_info()) return own;
    }
  }
  auto open = std::make_shared<PeerInfo>();
  open->routing_domain = domain;
  open->node_info.outbound_protocols = ProtocolTypeSet::all();
  open->node_info.address_types = AddressTypeSet::all();
  return open;
}

PeerInfoPtr DirectContactMethods::own_published_peer_info(RoutingDomain domain) const { return own_peer_info(domain); }

PeerInfoPtr DirectContactMethods::target_peer_info(const NetFilteredNodeRef& target, RoutingDomain domain) const {
  return entry_peer_info(target, domain);
}

Result<std::vector<ContactMethod>, std::string> DirectContactMethods::compute_contact_methods(
    RoutingDomain domain, const PeerInfoPtr& peer_a, const PeerInfoPtr& peer_b, ProtocolTypeSet protocols,
    AddressTypeSet address_types, Sequencing sequencing, bool own_published_is_current) const {
  if (public_internet_ && domain == RoutingDomain::PublicInternet) {
    return public_internet_contact_methods(
        ContactMethodRequest{peer_a, peer_b, protocols, address_types, sequencing, own_published_is_current});
  }
  std::vector<ContactMethod> out;
  if (!peer_b) return out;
  for (const auto& detail : peer_b->node_info.dial_info_detail_list) {
    const ProtocolType p = dial_info_protocol_type(detail.dial_info);
    if (!protocols.contains(p)) continue;
    if (sequencing == Sequencing::EnsureOrdered && p == ProtocolType::UDP) continue;
    if (!address_types.contains(dial_info_socket_address(detail.dial_info).address.type)) continue;
    out.emplace_back(ContactMethodDirect{detail.dial_info});
    break;
  }
  return out;
}

Timestamp DirectContactMethods::contact_method_failure(const NetFilteredNodeRef& target,
                                                       const ContactMethod& method) const {
  std::lock_guard lock(mutex_);
  if (failures_.empty()) return 0;
  auto it = failures_.find({target.node->to_string(), contact_method_to_string(method)});
  return it == failures_.end() ? 0 : it->second;
}

void DirectContactMethods::set_contact_method_outcome(const NetFilteredNodeRef& target, const ContactMethod& method,
                                                      bool succeeded, Timestamp now) {
  std::lock_guard lock(mutex_);
  if (succeeded && failures_.empty()) return;
  const std::pair<std::string, std::string> key{target.node->to_string(), contact_method_to_string(method)};
  if (succeeded) {
    failures_.erase(key);
  } else {
    failures_[key] = now;
  }
}

}  // namespace brisel::testing
