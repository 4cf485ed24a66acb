#pragma once
// The send path's contact-method choice over the node's routing domains: the target's best domain
// and peer info from its routing-table entry, the own current and published peer infos and the
// candidates from the domain's controller, and the time each method last failed for a node (kept
// on the node's entry).
#include <string>
#include <utility>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/contact_method.hpp"

namespace brisel {

class RoutingDomainsContactMethods final : public ContactMethodEnvironment {
 public:
  explicit RoutingDomainsContactMethods(WeakBriselComponentRegistry registry) : registry_(std::move(registry)) {}

  std::optional<RoutingDomain> best_routing_domain(const NetFilteredNodeRef& target) const override;
  PeerInfoPtr own_peer_info(RoutingDomain domain) const override;
  PeerInfoPtr own_published_peer_info(RoutingDomain domain) const override;
  PeerInfoPtr target_peer_info(const NetFilteredNodeRef& target, RoutingDomain domain) const override;
  Result<std::vector<ContactMethod>, std::string> compute_contact_methods(
      RoutingDomain domain, const PeerInfoPtr& peer_a, const PeerInfoPtr& peer_b, ProtocolTypeSet protocols,
      AddressTypeSet address_types, Sequencing sequencing, bool own_published_is_current) const override;
  Timestamp contact_method_failure(const NetFilteredNodeRef& target, const ContactMethod& method) const override;
  void set_contact_method_outcome(const NetFilteredNodeRef& target, const ContactMethod& method, bool succeeded,
                                  Timestamp now) override;

  // A node's entry keeps failure times for at most this many methods; the oldest go first. Its
  // peer info names a few dial infos and relays, so a node has few methods.
  static constexpr std::size_t kMaxFailuresPerNode = 64;

 private:
  WeakBriselComponentRegistry registry_;
};

}  // namespace brisel
