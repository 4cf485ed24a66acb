#pragma once
// What the routing table uses of a routing domain: its lifecycle, its persisted state, its own
// published peer info and relays, the address classes it can contain, and the health figures the
// table hands it. The routing domains implement it; the table builds one per domain through a
// factory it is given.
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component_error.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_editor.hpp"
#include "brisel-core/src/routing_table/types/entry_summary.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"

namespace brisel {

class NodeRef;
class TableDB;
class TableDBTransaction;

// What a routing domain reports about its readiness.
struct DomainReadiness {
  std::shared_ptr<const EntrySummary> entry_summary;
  std::shared_ptr<const LowWaterMark> low_water_mark;
  bool inbound_ready = false;
  bool outbound_ready = false;
};

class RoutingDomainController {
 public:
  virtual ~RoutingDomainController() = default;

  virtual RoutingDomain routing_domain() const = 0;
  virtual boost::asio::awaitable<ComponentResult> startup() = 0;
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // One pass of the domain's own periodic work.
  virtual boost::asio::awaitable<ComponentResult> tick() = 0;
  // Stops the domain's periodic tasks (before the shutdown).
  virtual boost::asio::awaitable<void> stop_tasks() = 0;

  // Persisted state in the table "routing_table".
  virtual boost::asio::awaitable<APIResult<void>> save_persisted_state(const TableDBTransaction& tx) = 0;
  virtual boost::asio::awaitable<APIResult<void>> load_persisted_state(const TableDB& db) = 0;

  // This node's current peer info in the domain, or null.
  virtual PeerInfoPtr current_peer_info() const = 0;
  // Drops the cached own peer info so that the next use builds it afresh.
  virtual void reset_cached_peer_info() = 0;
  // Builds the own peer info and publishes it when it differs from the one published last.
  virtual void publish_peer_info() = 0;
  // An editor whose commit applies its batch to this domain.
  virtual std::unique_ptr<RoutingDomainEditor> edit() = 0;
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
  virtual void mark_low_water_mark_reset() = 0;
  virtual void offer_low_water_mark(const LowWaterMark& offer) = 0;
  virtual DomainReadiness readiness() const = 0;
};

using RoutingDomainControllerPtr = std::shared_ptr<RoutingDomainController>;
using RoutingDomainControllerFactory =
    std::function<RoutingDomainControllerPtr(const BriselComponentRegistry& registry, RoutingDomain domain)>;

}  // namespace brisel
