#pragma once
// Stand-in for the routing domains' contact-method computation (until the routing domains build
// theirs): a node is reached directly at the first of its dial infos that the filter admits, in
// the order its peer info lists them. This node's own peer info is its routing domain's current
// one, or an open one (every protocol and address type) when the domain has none yet. Failures
// are kept per node and method.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/contact_method.hpp"

namespace brisel::testing {

class DirectContactMethods final : public ContactMethodEnvironment {
 public:
  DirectContactMethods() = default;
  void set_registry(WeakBriselComponentRegistry registry);
  // PublicInternet's candidates as a production node computes them (relays, signals and all)
  // instead of the first direct dial info; set before the node starts.
  void compute_as_public_internet() { public_internet_ = true; }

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

 private:
  mutable std::mutex mutex_;
  WeakBriselComponentRegistry registry_;
  std::map<std::pair<std::string, std::string>, Timestamp> failures_;
  bool public_internet_ = false;
};

}  // namespace brisel::testing
