#pragma once
// The routing table as the network manager, the connection layer and the RPC processor see it.
// Each of those reaches the table through a narrow interface of its own; the two bridge components
// implement them over the node's real RoutingTable (two, because two of the interfaces name one
// lookup alike with different results), and the two node-reference classes give one
// routing-table reference the views those interfaces hand out. The composition root registers the
// bridges beside the routing table; they keep no state of their own and look the table up on
// every call.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/peer_info_validation.hpp"
#include "brisel-core/src/routing_table/recent_peers.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_editor.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"

namespace brisel {

class RoutingTable;

// One routing-table reference with its filter and sequencing as the network manager and the
// connection layer see it. Copies of the pointer count as references of the entry.
class TableNetNodeRef final : public NetNodeRef, public ConnectionNodeRef {
 public:
  explicit TableNetNodeRef(FilteredNodeRef ref) : ref_(std::move(ref)) {}
  const FilteredNodeRef& filtered() const { return ref_; }
  // The network manager's form: this reference under its filter and sequencing.
  NetFilteredNodeRef net_filtered() const;

  // NetNodeRef.
  NodeId best_node_id() const override;
  std::vector<NodeId> node_ids() const override;
  bool supports_envelope_version(const FourCC& version) const override;
  void add_envelope_version(const FourCC& version) override;
  void set_last_flow(const Flow& flow, Timestamp ts) override;
  bool has_peer_info(RoutingDomain domain) const override;
  bool relays_through_this_node(RoutingDomain domain) const override;
  std::vector<DialInfo> dial_info(RoutingDomain domain) const override;
  std::string to_string() const override;
  std::string debug_string() const override;
  std::vector<std::pair<Flow, Timestamp>> last_flow_records() const override;
  void clear_last_flow(const Flow& flow) override;
  bool is_reliable(Timestamp now) const override;
  bool same_node_entry(const NetNodeRef& other) const override;
  std::optional<OnWordOf> on_word_of() const override { return on_word_of_; }
  void set_on_word_of(OnWordOf word) { on_word_of_ = std::move(word); }
  bool relay_named_at(const SocketAddress& at) const override;

  // ConnectionNodeRef.
  bool same_entry(const ConnectionNodeRef& other) const override;
  void record_connection_lifetime(TimestampDuration lifetime) override;
  void failed_to_send(Timestamp ts, ProtocolType protocol, AddressType address_type) override;
  void set_punishment(std::optional<PunishmentCause> cause) override;
  bool has_dial_info(RoutingDomain domain) const override;

 private:
  FilteredNodeRef ref_;
  std::optional<OnWordOf> on_word_of_;
};

// The same, as the RPC processor sees it.
class TableRPCNodeRef final : public RPCNodeRef {
 public:
  explicit TableRPCNodeRef(FilteredNodeRef ref) : ref_(std::move(ref)) {}
  const FilteredNodeRef& filtered() const { return ref_; }

  NodeIdGroup node_ids() const override;
  RoutingDomainSet routing_domain_set() const override { return ref_.filter.routing_domain_set; }
  Sequencing sequencing() const override { return ref_.sequencing; }
  std::optional<RoutingDomain> best_routing_domain() const override;
  std::optional<Timestamp> set_seen_our_node_info_ts(RoutingDomain domain, Timestamp ts) const override;
  void stats_question_rcvd(Timestamp ts, std::uint64_t bytes, RPCTransportType transport) const override;
  std::string debug_string(bool alternate = false) const override;
  ProtocolTypeSet protocol_type_set() const override { return ref_.filter.dial_info_filter.protocol_type_set; }
  AddressTypeSet address_type_set() const override { return ref_.filter.dial_info_filter.address_type_set; }
  RPCNodeRefPtr with_filter(RoutingDomainSet domains, ProtocolTypeSet protocols, AddressTypeSet addresses,
                            Sequencing sequencing) const override;
  std::optional<NodeId> best_node_id() const override;
  PeerInfoPtr peer_info(RoutingDomain domain) const override;
  std::optional<PublicKey> public_key_for_routing_domain(RoutingDomain domain) const override;
  Timestamp seen_our_node_info_ts(RoutingDomain domain) const override;
  bool is_usable(Timestamp now) const override;
  bool is_alive(Timestamp now) const override;
  bool is_reliable(Timestamp now) const override;
  void update_node_status(RoutingDomain domain) const override;
  std::optional<SocketAddress> report_sender_info(RoutingDomain domain, AddressType address_type,
                                                  ProtocolType protocol_type, const SocketAddress& address) const override;
  void stats_failed_to_send(Timestamp send_ts, RPCTransportType transport, bool question) const override;
  void stats_unreachable() const override;
  void clear_last_flows(bool all) const override;
  void clear_last_flow(RPCTransportType transport) const override;
  void stats_message_sent(Timestamp send_ts, std::uint64_t bytes, bool expects_answer,
                          RPCTransportType transport) const override;
  void stats_answer_sent(std::uint64_t bytes, RPCTransportType transport) const override;
  void stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, std::uint64_t bytes,
                         RPCTransportType transport) const override;
  void stats_question_lost(Timestamp send_ts, std::optional<RPCTransportType> transport) const override;
  void record_route_answer(const PublicKey& route, Timestamp send_ts, Timestamp recv_ts,
                           std::uint64_t bytes) const override;

 private:
  FilteredNodeRef ref_;
};

// A node's best routing domain within `domains`, LocalNetwork before PublicInternet: the first in
// which its entry holds peer info; failing that, the lowest domain of its live last flows; else
// none. Both views ask this one rule.
std::optional<RoutingDomain> best_routing_domain(const NodeRef& node_ref, RoutingDomainSet domains);

// Conversions between the views; nothing for a reference that was not made here (or null).
NetNodeRefPtr table_net_node_ref(std::optional<FilteredNodeRef> ref);
NetFilteredNodeRef table_net_filtered(FilteredNodeRef ref);
RPCNodeRefPtr table_rpc_node_ref(std::optional<FilteredNodeRef> ref);
std::optional<FilteredNodeRef> table_filtered_node_ref(const RPCNodeRefPtr& ref);
std::optional<FilteredNodeRef> table_filtered_node_ref(const NetFilteredNodeRef& ref);

// The routing table for the network manager and the connection layer.
class RoutingTableNetworkBridge final : public BriselComponent,
                                        public RoutingTableNetworkAPI,
                                        public RoutingTableConnectionAPI,
                                        public RoutingDomainsNetworkAPI {
 public:
  explicit RoutingTableNetworkBridge(const BriselComponentRegistry& registry) : BriselComponent(registry) {}

  std::string_view name() const override { return "RoutingTableNetworkBridge"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  // RoutingTableNetworkAPI.
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const override;
  bool matches_own_node_id(const std::vector<NodeId>& ids) const override;
  std::optional<NodeId> own_node_id(const CryptoKind& kind) const override;
  std::optional<SecretKey> secret_key(const CryptoKind& kind) const override;
  Result<NetNodeRefPtr, std::string> lookup_net_node_ref(const NodeId& id) const override;
  std::vector<PeerInfoPtr> find_bootstrap_peer_infos(std::size_t per_kind_limit) const override;
  Result<NetNodeRefPtr, std::string> register_node_with_id(RoutingDomain domain, const NodeId& id,
                                                           Timestamp ts) override;
  Result<NetFilteredNodeRef, std::string> register_node_with_peer_info(const PeerInfoPtr& peer_info) override;
  AddressTypeSet outbound_address_types(RoutingDomain domain) const override;
  std::vector<PeerTableData> recent_peer_table() const override;
  std::vector<NodeId> own_node_ids() const override;
  std::vector<NodeId> known_node_ids(const std::vector<NodeId>& ids) const override;
  RPCNodeRefPtr rpc_node_ref(const NetFilteredNodeRef& ref) const override;

  // RoutingTableConnectionAPI.
  bool is_own_address(const SocketAddress& address) const override;
  std::vector<RelayAddresses> relays(RoutingDomain domain) const override;
  ConnectionNodeRefPtr lookup_node_ref(const NodeId& node_id) const override;
  std::vector<EventBusSubscription> subscribe_relay_changes(EventBus& bus,
                                                            std::function<boost::asio::awaitable<void>()> handler) override;

  // RoutingDomainsNetworkAPI.
  std::unique_ptr<RoutingDomainEditor> edit(RoutingDomain domain) override;
  void publish_peer_info(RoutingDomain domain) override;
  void own_network_returned(RoutingDomain domain) override;
  bool dial_info_confirmed(RoutingDomain domain) const override;
  std::optional<RoutingDomain> routing_domain_for_address(const Address& address) const override;

  // The peers reached last, touched by every recorded last flow.
  RecentPeers& recent_peers() const { return recent_peers_; }

 private:
  std::shared_ptr<RoutingTable> table() const;
  mutable RecentPeers recent_peers_;
};

// How long a Dead entry revived by a third party's peer list stays closed to another such revival.
inline constexpr TimestampDuration kThirdPartyRevivalIntervalUs = 600'000'000;

// The routing table for the RPC processor, and its accounting of the processor's lost questions.
class RoutingTableRPCBridge final : public BriselComponent,
                                    public RPCRoutingTableAccess,
                                    public RPCLostQuestionAccounting {
 public:
  explicit RoutingTableRPCBridge(const BriselComponentRegistry& registry) : BriselComponent(registry) {}

  std::string_view name() const override { return "RoutingTableRPCBridge"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  // Makes the peer-info check over the routing table (registered before this component).
  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override;

  const PeerInfoVerifier& peer_info_verifier() const override;
  std::optional<PublicKey> own_public_key(const CryptoKind& kind) const override;
  std::optional<SecretKey> own_secret_key(const CryptoKind& kind) const override;
  Result<RPCNodeRefPtr, std::string> register_node_with_peer_info(PeerInfoPtr peer_info) override;
  Result<RPCNodeRefPtr, std::string> lookup_node_ref(const NodeId& id) const override;
  Result<RPCNodeRefPtr, std::string> register_node_with_id(const NodeId& id) override;
  RPCNodeRefPtr route_node_ref(const RouteNode& node) override;
  std::optional<NodeId> own_node_id(const CryptoKind& kind) const override;
  PeerInfoPtr own_peer_info(RoutingDomain domain) const override;
  std::optional<RoutingDomain> routing_domain_for_address(const SocketAddress& address) const override;
  // The routing table's route store; none while the table is gone (the node is stopping).
  std::shared_ptr<RPCRouteStore> route_store() const override;
  std::vector<RPCNodeRefPtr> closest_nodes_filtered(std::size_t count, const HashCoordinate& key,
                                                    const std::function<bool(const PeerInfoPtr&)>& filter) const override;
  // A peer info naming an entry that is Dead at the table's clock passes only when no third
  // party's list revived that entry in the last 10 minutes; the others are registered as they come.
  std::vector<RPCNodeRefPtr> register_peer_info_list(const std::vector<PeerInfoPtr>& peer_infos) override;
  std::vector<PeerInfoPtr> find_closest_peers(RoutingDomain domain, const HashCoordinate& key,
                                              const std::vector<Capability>& capabilities) const override;
  // The routing table's own rules: only reliable entries count as closer peers.
  NetworkResult<std::vector<PeerInfoPtr>> find_closer_peers(RoutingDomain domain, const HashCoordinate& key,
                                                            const std::vector<Capability>& capabilities) const override;
  Result<bool, std::string> check_closer_peers(const HashCoordinate& far, const HashCoordinate& near,
                                               const std::vector<PeerInfoPtr>& peers) const override;

  // RPCLostQuestionAccounting: the routing table's lost-question accounting, awaited. A target
  // that is not a routing-table reference is not charged.
  boost::asio::awaitable<void> record_lost_question(RPCLostQuestion question) override;

 private:
  std::shared_ptr<RoutingTable> table() const;
  // Whether a third party's list may revive the Dead entry now; when it may, the time is kept.
  bool admit_third_party_revival(const NodeId& entry, Timestamp now);

  std::unique_ptr<RoutingTablePeerInfoVerifier> verifier_;
  std::mutex revival_mutex_;
  // Dead entries revived by a third party's list, by best node id, with the time of the revival;
  // entries leave once their interval has passed.
  std::map<NodeId, Timestamp> third_party_revivals_;
};

}  // namespace brisel
