#pragma once
// A routing domain for routing-table tests: its own peer info, relays, readiness and address
// classes are set by the test (address containment as predicates), and every call it receives is
// written to a journal.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controller.hpp"

namespace brisel::testing {

struct FakeDomainState {
  mutable std::mutex mutex;
  PeerInfoPtr own_peer_info;
  std::vector<NodeRef> relays;
  ProtocolTypeSet outbound_protocols = ProtocolTypeSet::all();
  AddressTypeSet address_types = AddressTypeSet::all();
  RoutingDomainSet compatible;
  std::function<bool(const Address&)> contains = [](const Address&) { return false; };
  // Default: valid when the address is one the domain contains and the port is not zero.
  std::function<bool(const DialInfoDetail&)> dial_info_valid;
  bool inbound_ready = false;
  bool outbound_ready = false;
  ComponentResult startup_result;
  ComponentResult tick_result;
  APIResult<void> save_result;
  APIResult<void> load_result;
  // Stored into the transaction by save and read back by load ("fake_<domain>_state").
  std::string persisted_text = "{}";
  std::optional<std::string> loaded_text;
  EntrySummary entry_summary;
  LowWaterMark low_water_mark;
  bool low_water_mark_reset = false;
  // What editors committed: the domain's dial info details (kept sorted, no duplicates), network
  // configuration, confirmation and interface addresses; every committed change, in order.
  std::vector<DialInfoDetail> dial_info_details;
  RoutingDomainNetworkConfig network_config;
  bool confirmed = false;
  std::vector<IfAddress> interface_addresses;
  std::vector<RoutingDomainChange> committed;
  std::size_t commits = 0;
  // The candidates contact_methods answers with (none by default).
  std::function<std::vector<ContactMethod>(const ContactMethodRequest&)> contact_methods;
  // "start", "stop", "tick", "cancel_tasks", "save", "load", "reset_cached_peer_info", "publish_peer_info",
  // "unpublish_peer_info", "reset_low_water_mark", "commit".
  std::vector<std::string> journal;
};

class FakeRoutingDomainController final : public RoutingDomainController {
 public:
  FakeRoutingDomainController(RoutingDomain domain, std::shared_ptr<FakeDomainState> state)
      : domain_(domain), state_(std::move(state)) {}

  RoutingDomain routing_domain() const override { return domain_; }
  boost::asio::awaitable<ComponentResult> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<ComponentResult> tick() override;
  boost::asio::awaitable<void> cancel_tasks() override;
  boost::asio::awaitable<APIResult<void>> save_persisted_state(const TableDBTransaction& tx) override;
  boost::asio::awaitable<APIResult<void>> load_persisted_state(const TableDB& db) override;
  DomainReadiness domain_state_summary() const override;
  PeerInfoPtr get_peer_info() const override;
  void reset_cached_peer_info() override;
  bool publish_peer_info() override;
  void unpublish_peer_info() override;
  // The fake's own peer info counts as published.
  PeerInfoPtr published_peer_info() const override { return get_peer_info(); }
  std::unique_ptr<RoutingDomainEditor> edit() override;
  bool dial_info_confirmed() const override;
  std::vector<NodeRef> relay_node_refs() const override;
  ProtocolTypeSet outbound_protocols() const override;
  AddressTypeSet address_types() const override;
  RoutingDomainSet compatible_routing_domains() const override;
  bool can_contain_address(const Address& address) const override;
  bool dial_info_detail_is_valid(const DialInfoDetail& detail) const override;
  std::vector<DialInfoDetail> own_dial_info_details() const override;
  void set_entry_summary(EntrySummary summary) override;
  void reset_low_water_mark() override;
  void update_low_water_mark(const LowWaterMark& offer) override;
  std::vector<ContactMethod> contact_methods(const ContactMethodRequest& request) const override;

 private:
  void note(std::string entry) const;
  RoutingDomain domain_;
  std::shared_ptr<FakeDomainState> state_;
};

// Both domains' states and the factory that builds fakes over them.
struct FakeDomains {
  std::shared_ptr<FakeDomainState> local_network = std::make_shared<FakeDomainState>();
  std::shared_ptr<FakeDomainState> public_internet = std::make_shared<FakeDomainState>();
  FakeDomains();
  std::shared_ptr<FakeDomainState> state(RoutingDomain d) const {
    return d == RoutingDomain::PublicInternet ? public_internet : local_network;
  }
  RoutingDomainControllerFactory factory() const;
};

}  // namespace brisel::testing
