#pragma once
// The two routing-domain controllers. Each owns its domain's detail behind a reader-writer lock,
// applies editor batches to it (logging what changed and announcing it), builds and publishes the
// node's signed peer info, computes the domain's stages and runs the periodic work they call for.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "brisel-core/src/events/network_events.hpp"
#include "brisel-core/src/events/routing_domain_commit_event.hpp"
#include "brisel-core/src/routing_table/routing_domains/bootstrap_sources.hpp"
#include "brisel-core/src/routing_table/routing_domains/domain_state.hpp"
#include "brisel-core/src/routing_table/routing_domains/private_route_management.hpp"
#include "brisel-core/src/routing_table/routing_domains/relay_management.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controller.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_detail.hpp"
#include "brisel-core/src/routing_table/tasks/ping_validation.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/flap_detector.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

class RoutingTable;

// What the controllers read of other parts of the node; each has a default.
struct RoutingDomainsOptions {
  // The network manager has a usable network (default: true once the routing table exists).
  std::function<bool()> network_is_up;
  // The route store's safety routes are ready (default: false).
  std::function<bool()> safety_routes_ready;
  // The route store drops routes built on the old own node info (default: nothing).
  std::function<void()> invalidate_route_cache;
  // Clears the routing table's per-entry "updated since the last network change" marks after a
  // commit that changed something (default: nothing).
  std::function<void()> clear_updated_since_last_network_change;
  // Where the configured bootstrap entries lead (default: a component of the node implementing
  // BootstrapSources, if any).
  std::shared_ptr<BootstrapSources> bootstrap_sources;
  // The route store as private-route management sees it (default: the routing table's own).
  std::shared_ptr<RouteManagementStore> route_management_store;
  // The route tests and keepalives it asks for (default: the routing table's route tests).
  std::shared_ptr<PrivateRouteTests> route_tests;
  // The nodes holding this node's active DHT watches, each with the watch's safety selection
  // (default: none; the watch book is not part of the node yet).
  std::function<std::vector<PingDestination>()> active_watch_nodes;
  // Where relay selection draws its random pick (default: the thread's random generator).
  std::function<std::uint32_t()> random;
  // Wall clock of the stages' timers and the detectors (default: the raw timestamp).
  std::function<Timestamp()> clock;
  // When the tasks are due (default: the steady clock).
  MonotonicClock task_clock;
  // How long one search of the peer minimum refresh may take (0: three question time-outs).
  std::uint32_t refresh_search_limit_ms = 0;
};

// The state record of a domain: its relays and needs, its own peer info and its stages.
struct RoutingDomainState {
  std::shared_ptr<const RelayCompilation> relay_compilation;
  std::size_t relay_count = 0;
  std::shared_ptr<const RelayRequirements> relay_requirements;
  PeerInfoPtr current_peer_info;
  std::shared_ptr<const EntrySummary> entry_summary;
  std::shared_ptr<const LowWaterMark> low_water_mark;
  RoutingDomainOutboundStage outbound_stage = RoutingDomainOutboundStage::Invalid;
  RoutingDomainInboundStage inbound_stage = RoutingDomainInboundStage::Invalid;
  bool inbound_ready = false;
  bool outbound_ready = false;
  bool usable = false;
  bool relays_required = false;
  bool has_relays = false;
};

class RoutingDomainControllerCommon : public RoutingDomainController {
 public:
  RoutingDomainControllerCommon(const BriselComponentRegistry& registry, RoutingDomain domain,
                                RoutingDomainsOptions options);

  RoutingDomain routing_domain() const override { return domain_; }
  std::unique_ptr<RoutingDomainEditor> edit() override;
  boost::asio::awaitable<APIResult<void>> save_persisted_state(const TableDBTransaction& tx) override;
  boost::asio::awaitable<APIResult<void>> load_persisted_state(const TableDB& db) override;
  DomainReadiness domain_state_summary() const override;
  PeerInfoPtr get_peer_info() const override;
  void reset_cached_peer_info() override;
  bool publish_peer_info() override;
  void unpublish_peer_info() override;
  PeerInfoPtr published_peer_info() const override;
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

  virtual RoutingDomainState compute_domain_state() const = 0;

  // Shared access to the detail for the length of `f`.
  template <class F>
  auto with_detail(F&& f) const {
    std::shared_lock lock(detail_lock_);
    return f(detail_);
  }
  std::string_view log_key() const { return log_key_; }
  // "[PublicInternet] " or "[LocalNetwork] ".
  std::string_view prefix() const { return prefix_; }

 protected:
  // Reads the parts every stage computation needs, under the shared lock.
  RoutingDomainState read_domain_state() const;
  Timestamp now() const;
  std::shared_ptr<RoutingTable> routing_table() const;
  std::optional<BriselComponentRegistry> registry() const { return registry_.lock(); }
  void post_peer_info_change(PeerInfoPtr old_peer_info, PeerInfoPtr new_peer_info) const;
  // Builds and signs the own peer info from the detail (under the peer-info cache mutex).
  PeerInfoPtr build_peer_info(const RoutingDomainDetail& detail) const;
  void commit(std::vector<RoutingDomainChange> batch);

  RoutingDomain domain_;
  RoutingDomainsOptions options_;
  WeakBriselComponentRegistry registry_;
  std::string log_key_;
  std::string prefix_;
  mutable std::shared_mutex detail_lock_;
  RoutingDomainDetail detail_;
  mutable std::mutex published_mutex_;
  PeerInfoPtr published_;
  std::weak_ptr<RoutingDomainControllerCommon> self_;

  friend RoutingDomainControllerFactory routing_domain_controller_factory(RoutingDomainsOptions options);
};

class PublicInternetRoutingDomainController final : public RoutingDomainControllerCommon {
 public:
  PublicInternetRoutingDomainController(const BriselComponentRegistry& registry, RoutingDomainsOptions options);

  boost::asio::awaitable<ComponentResult> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<ComponentResult> tick() override;
  boost::asio::awaitable<void> cancel_tasks() override;
  std::vector<ContactMethod> contact_methods(const ContactMethodRequest& request) const override;
  RoutingDomainState compute_domain_state() const override;
  CryptoKindNeeds compute_crypto_kind_needs() const;
  // Gives the tasks their routines (once, by the factory).
  void install_routines();

  // One relay management pass at `now` (the task's routine); it always completes.
  void relay_management(Timestamp now);
  // One ping validation pass at `now`: reliability pings, relay keepalives, watch keepalives.
  Result<void, std::string> ping_validations(Timestamp now);
  // One private-route management pass at `now`.
  boost::asio::awaitable<APIResult<void>> private_route_management(Timestamp now);
  // One bootstrap run (the bootstrap task's routine): every configured source at once, then every
  // peer they named that is reached directly, each asked for capable nodes; it always completes.
  boost::asio::awaitable<Result<void, std::string>> bootstrap(StopToken stop);
  // One peer minimum refresh run: the best-behaved known nodes of each kind that needs more peers
  // are asked for nodes close to this one, and nodes spread over the key space are searched.
  boost::asio::awaitable<void> peer_minimum_refresh(StopToken stop);
  // One closest peers refresh run: the 5 nearest steadily answering DHT nodes are asked for nodes
  // close to this one.
  boost::asio::awaitable<void> closest_peers_refresh(StopToken stop);
  // The relay-candidate context of the current own peer info.
  RelayCandidateContext relay_candidate_context() const;

 private:
  using Task = TickTask<std::string>;
  struct Tasks;
  boost::asio::awaitable<void> on_routing_domain_commit(const RoutingDomainCommitEvent& event);
  boost::asio::awaitable<void> on_peer_info_change(const PeerInfoChangeEvent& event);
  void observe_flapping(const RoutingDomainState& state);

  std::shared_ptr<BootstrapSources> bootstrap_sources() const;

  mutable NoResponsiveNodesSince no_responsive_nodes_since_;
  std::atomic<Timestamp> bootstrap_started_ts_{0};
  std::shared_ptr<Tasks> tasks_;
  std::mutex stage_mutex_;
  std::optional<std::pair<RoutingDomainOutboundStage, RoutingDomainInboundStage>> logged_stages_;
  std::mutex flap_mutex_;
  FlapDetector<bool> ready_detector_;
  FlapDetector<std::set<NodeId>> relay_set_detector_;
  FlapDetector<bool> safety_routes_detector_;
  std::mutex subscriptions_mutex_;
  std::vector<EventBusSubscription> subscriptions_;
  std::mutex watch_keepalive_mutex_;
  std::optional<Timestamp> opt_active_watch_keepalive_ts_;
};

class LocalNetworkRoutingDomainController final : public RoutingDomainControllerCommon {
 public:
  LocalNetworkRoutingDomainController(const BriselComponentRegistry& registry, RoutingDomainsOptions options);

  boost::asio::awaitable<ComponentResult> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<ComponentResult> tick() override;
  boost::asio::awaitable<void> cancel_tasks() override;
  std::vector<ContactMethod> contact_methods(const ContactMethodRequest& request) const override;
  RoutingDomainState compute_domain_state() const override;
  DomainReadiness domain_state_summary() const override;
  void install_routines();

 private:
  std::shared_ptr<TickTask<std::string>> ping_validator_task_;
};

// The peer minimum refresh's candidates for `kind` among `entries` taken at `cur_ts`: at most `count`
// nodes of state Initial or better that answer steadily, announce relaying, signalling, routing and
// dial-info validation and were asked nothing within `window`; most reliable first, then those with
// latency figures by average, then the others.
std::vector<NodeRef> peer_minimum_refresh_candidates(const EntrySnapshotSet& entries, const CryptoKind& kind,
                                                     Timestamp cur_ts, TimestampDuration window, std::size_t count);

// Queues "Reliability(PUB)" or "Reliability(LOC)" pings of the domain's nodes due for one.
void ping_reliability(RoutingTable& table, RoutingDomain domain, Timestamp now);

// The relay keepalives of one ping validation pass at `now`: a target per ping of each relay whose
// last keepalive is at least 10 s old, and that relay's new state.
struct RelayKeepalives {
  std::vector<PingDestination> targets;
  std::vector<std::pair<NodeId, RoutingDomainRelayState>> updates;
};
// `state_of` reads one relay's state. A relay without one (relay management dropped it after the
// list was read) is skipped with an error line: failing the pass would keep relay management,
// ticked after it, from ever dropping it.
RelayKeepalives relay_keepalives(const std::vector<RoutingDomainRelay>& relays,
                                 const std::function<std::optional<RoutingDomainRelayState>(const NodeId&)>& state_of,
                                 Timestamp now, std::string_view log_key);

// The real controllers, one per domain.
RoutingDomainControllerFactory routing_domain_controller_factory(RoutingDomainsOptions options = {});

}  // namespace brisel
