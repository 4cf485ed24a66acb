#include "brisel-core/src/node/contact_method_bridge.hpp"

#include <algorithm>
#include <typeinfo>

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

// The target's reference when it is the routing table's. The class is final, so the exact type
// check finds it without a cross-cast or a reference count taken and given back: every send asks
// here more than once.
const TableNetNodeRef* table_net_ref_of(const NetFilteredNodeRef& target) {
  const NetNodeRef* node = target.node.get();
  if (!node || typeid(*node) != typeid(TableNetNodeRef)) return nullptr;
  return static_cast<const TableNetNodeRef*>(node);
}

PeerInfoPtr entry_peer_info_of(const NetFilteredNodeRef& target, RoutingDomain domain) {
  const TableNetNodeRef* table_ref = table_net_ref_of(target);
  if (!table_ref) return nullptr;
  return table_ref->filtered().node_ref.operate([&](const BucketEntryLiveState& st) { return st.peer_info(domain); });
}

}  // namespace

std::optional<RoutingDomain> RoutingDomainsContactMethods::best_routing_domain(const NetFilteredNodeRef& target) const {
  // The rule the RPC processor's view asks too (a node known by its live flows alone has a
  // domain, and then no peer info there).
  const TableNetNodeRef* table_ref = table_net_ref_of(target);
  if (!table_ref) return std::nullopt;
  return brisel::best_routing_domain(table_ref->filtered().node_ref, target.routing_domain_set);
}

PeerInfoPtr RoutingDomainsContactMethods::own_peer_info(RoutingDomain domain) const {
  auto registry = registry_.lock();
  auto table = registry ? registry->lookup<RoutingTable>() : nullptr;
  return table ? table->routing_domain_controller(domain)->get_peer_info() : nullptr;
}

PeerInfoPtr RoutingDomainsContactMethods::own_published_peer_info(RoutingDomain domain) const {
  auto registry = registry_.lock();
  auto table = registry ? registry->lookup<RoutingTable>() : nullptr;
  return table ? table->routing_domain_controller(domain)->published_peer_info() : nullptr;
}

PeerInfoPtr RoutingDomainsContactMethods::target_peer_info(const NetFilteredNodeRef& target, RoutingDomain domain) const {
  return entry_peer_info_of(target, domain);
}

Result<std::vector<ContactMethod>, std::string> RoutingDomainsContactMethods::compute_contact_methods(
    RoutingDomain domain, const PeerInfoPtr& peer_a, const PeerInfoPtr& peer_b, ProtocolTypeSet protocols,
    AddressTypeSet address_types, Sequencing sequencing, bool own_published_is_current) const {
  auto registry = registry_.lock();
  auto table = registry ? registry->lookup<RoutingTable>() : nullptr;
  if (!table) return Err(std::string("routing table is gone"));
  ContactMethodRequest request{peer_a, peer_b, protocols, address_types, sequencing, own_published_is_current};
  return table->routing_domain_controller(domain)->contact_methods(request);
}

// The times live on the node's entry, so that its revival and a changed peer info (a new relay,
// say) clear them. Every send asks and reports: the method's text is made only for a node with a
// failure on record.
Timestamp RoutingDomainsContactMethods::contact_method_failure(const NetFilteredNodeRef& target,
                                                               const ContactMethod& method) const {
  const TableNetNodeRef* table_ref = table_net_ref_of(target);
  if (!table_ref) return 0;
  return table_ref->filtered().node_ref.operate([&](const BucketEntryLiveState& st) -> Timestamp {
    if (st.contact_method_failures.empty()) return 0;
    auto it = st.contact_method_failures.find(contact_method_to_string(method));
    return it == st.contact_method_failures.end() ? 0 : it->second;
  });
}

void RoutingDomainsContactMethods::set_contact_method_outcome(const NetFilteredNodeRef& target,
                                                              const ContactMethod& method, bool succeeded,
                                                              Timestamp now) {
  const TableNetNodeRef* table_ref = table_net_ref_of(target);
  if (!table_ref) return;
  const NodeRef& entry = table_ref->filtered().node_ref;
  // A success where none failed, nearly every send, changes nothing: the shared lock tells it,
  // and the entry's readers are not held up by a writer.
  if (succeeded && entry.operate([](const BucketEntryLiveState& st) { return st.contact_method_failures.empty(); })) {
    return;
  }
  entry.operate_mut([&](BucketEntryLiveState& st) {
    auto& failures = st.contact_method_failures;
    if (succeeded) {
      if (!failures.empty()) failures.erase(contact_method_to_string(method));
      return;
    }
    failures[contact_method_to_string(method)] = now;
    if (failures.size() > kMaxFailuresPerNode) {
      failures.erase(std::min_element(failures.begin(), failures.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  });
}

}  // namespace brisel
