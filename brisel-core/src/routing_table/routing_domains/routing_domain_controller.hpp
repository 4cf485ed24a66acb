#pragma once
// What the routing table and the rest of the node use of a routing domain: its lifecycle, its
// persisted state, its own and published peer info and relays, the address classes it can contain,
// the health figures the table hands it, and how another node is contacted in it. The routing
// domains implement it; the table builds one per domain through a factory it is given.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component_error.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/contact_method.hpp"
#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_editor.hpp"
#include "brisel-core/src/routing_table/types/entry_summary.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/types/safety.hpp"

namespace brisel {

class NodeRef;
class TableDB;
class TableDBTransaction;

// What a routing domain reports about its state to the routing table.
struct DomainReadiness {
  std::shared_ptr<const EntrySummary> entry_summary;
  std::shared_ptr<const LowWaterMark> low_water_mark;
  bool inbound_ready = false;
  bool outbound_ready = false;
};

// How to reach peer B from peer A in one domain.
struct ContactMethodRequest {
  PeerInfoPtr peer_a;
  PeerInfoPtr peer_b;
  ProtocolTypeSet dial_info_filter_protocols = ProtocolTypeSet::all();
  AddressTypeSet dial_info_filter_addresses = AddressTypeSet::all();
  Sequencing sequencing = Sequencing::PreferUnordered;
  // The domain's published node info is the one of peer_a.
  bool own_node_info_published = false;
};

class RoutingDomainController {
 public:
  virtual ~RoutingDomainController() = default;

  virtual RoutingDomain routing_domain() const = 0;
  // An editor whose commit applies its batch to this domain.
  virtual std::unique_ptr<RoutingDomainEditor> edit() = 0;
  // Starts the domain (subscriptions, first publication) when the node's network starts.
  virtual boost::asio::awaitable<ComponentResult> start() = 0;
  // Stops it: subscriptions dropped, peer info withdrawn.
  virtual boost::asio::awaitable<void> stop() = 0;
  // One pass of the domain's own periodic work.
  virtual boost::asio::awaitable<ComponentResult> tick() = 0;
  // Stops the domain's periodic tasks (before the stop).
  virtual boost::asio::awaitable<void> cancel_tasks() = 0;

  // Persisted state in the table "routing_table".
  virtual boost::asio::awaitable<APIResult<void>> save_persisted_state(const TableDBTransaction& tx) = 0;
  virtual boost::asio::awaitable<APIResult<void>> load_persisted_state(const TableDB& db) = 0;

  virtual DomainReadiness domain_state_summary() const = 0;

  // This node's current signed peer info in the domain (built once and cached), or null.
  virtual PeerInfoPtr get_peer_info() const = 0;
  // Drops the cached own peer info so that the next use builds it afresh.
  virtual void reset_cached_peer_info() = 0;
  // Publishes the own peer info when the domain is ready and it differs from the published one;
  // true when a new one was published.
  virtual bool publish_peer_info() = 0;
  virtual void unpublish_peer_info() = 0;
  // The peer info last published, or null.
  virtual PeerInfoPtr published_peer_info() const = 0;
  // Whether the domain's dial info is marked confirmed.
  virtual bool dial_info_confirmed() const = 0;
  // The node references of the current relays, in relay order.
  virtual std::vector<NodeRef> relay_node_refs() const = 0;

  virtual ProtocolTypeSet outbound_protocols() const = 0;
  virtual AddressTypeSet address_types() const = 0;
  // The domains this one can share a flow with.
  virtual RoutingDomainSet compatible_routing_domains() const = 0;
  virtual bool can_contain_address(const Address& address) const = 0;
  virtual bool dial_info_detail_is_valid(const DialInfoDetail& detail) const = 0;
  // The node's own dial info details in the domain, in list order.
  virtual std::vector<DialInfoDetail> own_dial_info_details() const = 0;

  // Health figures handed over by the routing table's health pass.
  virtual void set_entry_summary(EntrySummary summary) = 0;
  virtual void reset_low_water_mark() = 0;
  virtual void update_low_water_mark(const LowWaterMark& offer) = 0;

  // The ordered candidates for reaching peer B from peer A in this domain.
  virtual std::vector<ContactMethod> contact_methods(const ContactMethodRequest& request) const = 0;
  std::optional<ContactMethod> best_contact_method(const ContactMethodRequest& request) const {
    auto all = contact_methods(request);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
  }
};

using RoutingDomainControllerPtr = std::shared_ptr<RoutingDomainController>;
using RoutingDomainControllerFactory =
    std::function<RoutingDomainControllerPtr(const BriselComponentRegistry& registry, RoutingDomain domain)>;

}  // namespace brisel
