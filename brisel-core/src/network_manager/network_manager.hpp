#pragma once
// The node's network manager: owns the address filter, the online detector, the network key and
// the transfer statistics, and while the network runs the platform network, the connection
// manager and the receipt manager. It seals every outgoing RPC message into an envelope, takes
// every received packet off the network (bootstrap requests, out-of-band receipts, envelopes),
// relays envelopes meant for other nodes and hands the others to the RPC processor.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/events/network_events.hpp"
#include "brisel-core/src/network_manager/address_check.hpp"
#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/address_transfer_table.hpp"
#include "brisel-core/src/network_manager/bootstrap/boot_reply_budget.hpp"
#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/contact_method.hpp"
#include "brisel-core/src/network_manager/network_manager_attachment_api.hpp"
#include "brisel-core/src/network_manager/network_manager_statement_api.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/network_manager/network_span_record.hpp"
#include "brisel-core/src/network_manager/online_detector.hpp"
#include "brisel-core/src/network_manager/receipt_manager.hpp"
#include "brisel-core/src/network_manager/relay_queue.hpp"
#include "brisel-core/src/network_manager/types/socket_probe.hpp"
#include "brisel-core/src/routing_table/attach_startup_api.hpp"
#include "brisel-core/src/routing_table/types/peer_stats.hpp"
#include "brisel-core/src/routing_table/routing_table_attachment_api.hpp"
#include "brisel-core/src/routing_table/tasks/route_tests.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/startup_lock.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

struct NetworkManagerOptions {
  // Makes a new platform network at every start of the network.
  PlatformNetworkFactory platform_factory;
  // The sending of data to a node (contact-method choice and the send itself). Unset: the
  // network manager makes the node's own; tests may put a stand-in here.
  std::shared_ptr<NetworkSendData> send_data;
  // Answers version-1 direct bootstrap requests; without one they get ServiceUnavailable.
  std::shared_ptr<BootstrapResolver> bootstrap;
  // What the contact-method choice reads of the routing table and routing domains.
  std::shared_ptr<ContactMethodEnvironment> contact_methods;
  AddressFilter::Clock filter_clock;
  ConnectionManager::Clock connection_clock;
  ReceiptManager::Clock receipt_clock;
  OnlineDetector::Clock online_clock;
  // The monotonic clock that times envelope builds; unset: the process's.
  std::function<Timestamp()> build_clock;
  // The clock that times received envelopes (their timing check and registration); unset:
  // get_unique_timestamp.
  std::function<Timestamp()> receive_clock;
  // Limits of the direct bootstrap replies (per source block and overall, per second). Stream
  // askers, padded datagrams and short ones each have budgets of these sizes of their own
  // (boot_reply_budget.hpp).
  std::uint32_t boot_replies_per_source_per_s = 1;
  std::uint32_t boot_replies_per_s = 64;
};

struct NetworkComponents {
  std::shared_ptr<ManagedPlatformNetwork> platform;
  std::shared_ptr<ConnectionManager> connection_manager;
  std::shared_ptr<ReceiptManager> receipt_manager;
};

struct ClientAllowlistEntry {
  Timestamp last_seen_ts = 0;
};

// The version-1 bootstrap answer, looked up in the background and kept: the receive path only
// ever reads it. A failed lookup is kept too, for a shorter while.
struct BootV1AnswerCache {
  std::optional<BootV1Response> answer;
  bool failed = false;
  bool looked_up = false;
  Timestamp looked_up_at = 0;
  bool refreshing = false;
  std::uint64_t refreshes = 0;
};

struct NetworkManagerInner {
  // Least recently used first.
  std::deque<std::pair<NodeId, ClientAllowlistEntry>> client_allowlist;
  NodeContactMethodCache node_contact_method_cache;
  std::optional<AddressCheck> address_check;
  std::optional<EventBusSubscription> tick_subscription;
  std::optional<EventBusSubscription> peer_info_change_subscription;
  std::optional<EventBusSubscription> socket_address_change_subscription;
  BootV1AnswerCache boot_v1_answer;
  std::optional<StopSource> relay_stop_source;
  std::shared_ptr<RelayQueue> relay_send_channel;
  std::vector<MustJoinHandle<void>> relay_worker_join_handles;
  // The network manager's own runtime: relay workers run there whichever thread's enqueue starts them.
  std::optional<Executor> relay_worker_executor;
};

// The latest latencies (at most 50, oldest first) and the statistics computed over them.
struct RelayLatencyAccounting {
  std::deque<TimestampDuration> rolling_latencies;
};
LatencyStats record_relay_latency(RelayLatencyAccounting& accounting, TimestampDuration latency);

struct NetworkManagerStats {
  std::uint64_t total_sent = 0;
  std::uint64_t total_received = 0;
  std::uint64_t window_sent = 0;
  std::uint64_t window_received = 0;
  std::uint64_t bps_up = 0;
  std::uint64_t bps_down = 0;
  // Per remote address, most recently used last; at most 1024 addresses.
  AddressTransferTable address_transfer_table;
  // The node's own transfer: the byte counts of the last intervals (at most 10, oldest first) and
  // the rates and totals rolled from them.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> self_rolling_transfers;
  TransferStatsDownUp self_transfer;
  // How long relay requests waited in the queue, and how long forwarding them took.
  RelayLatencyAccounting relay_worker_dequeue_latency_accounting;
  LatencyStats relay_worker_dequeue_latency;
  RelayLatencyAccounting relay_worker_process_latency_accounting;
  LatencyStats relay_worker_process_latency;
};

class NetworkManager final : public BriselComponent,
                             public NetworkManagerConnectionAPI,
                             public NetworkManagerAttachmentAPI,
                             public NetworkManagerStartupAPI,
                             public NetworkManagerStatementAPI,
                             public OnlineStateAPI,
                             public NetworkSpanSource {
 public:
  NetworkManager(const BriselComponentRegistry& registry, NetworkManagerOptions options);
  ~NetworkManager() override;

  std::string_view name() const override { return "NetworkManager"; }
  std::vector<LogFacility> log_facilities() const override;
  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override;
  boost::asio::awaitable<void> pre_terminate() override;
  boost::asio::awaitable<void> terminate() override;

  // Starts the network: components, relay workers, subscriptions. BindRetry when the platform
  // network could not bind yet (everything started is unwound).
  boost::asio::awaitable<Result<StartupDisposition, ComponentError>> startup() override;
  // Stops everything the start built, in a fixed order, always to the end.
  boost::asio::awaitable<void> shutdown() override;

  // Seals the message into an envelope for the node and hands it to the sending of data.
  boost::asio::awaitable<Result<SendDataResult, std::string>> send_envelope(NetFilteredNodeRef node_ref,
                                                                            std::optional<DialInfo> opt_relay_di,
                                                                            Bytes body);
  // The same over exactly `flow` (an answer's: the flow its question came in on).
  boost::asio::awaitable<Result<SendDataResult, std::string>> send_envelope_over_flow(NetFilteredNodeRef node_ref,
                                                                                      Flow flow, OverFlowSend kind,
                                                                                      Bytes body);
  // The envelope bytes for a recipient (this node's id of the recipient's kind signs them).
  boost::asio::awaitable<Result<Bytes, std::string>> build_envelope(NodeId recipient, FourCC version, ByteView body,
                                                                    Timestamp timestamp);

  // Asks a bootstrap server named by its dial info for peers: "BOOT", or "B01T" when bootstrap
  // keys are configured; empty when it does not answer in time.
  boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> direct_bootstrap(DialInfo dial_info);

  // Every received datagram or stream message.
  boost::asio::awaitable<Result<bool, std::string>> on_recv_envelope(Bytes data, Flow flow) override;

  // NetworkManagerConnectionAPI.
  void stats_packet_sent(const Address& address, std::uint64_t bytes) override;
  void stats_packet_rcvd(const Address& address, std::uint64_t bytes) override;
  std::shared_ptr<AddressFilter> address_filter() const override { return address_filter_; }
  std::shared_ptr<PlatformNetwork> net() const override;
  std::shared_ptr<ConnectionManager> connection_manager() const override;
  bool public_internet_offline() const override { return online_detector_.public_internet_offline(); }

  // NetworkManagerAttachmentAPI.
  bool network_needs_restart() const override;
  void send_network_update() override;
  BriselStateNetwork network_state() const override;

  // OnlineStateAPI: the online detector's state as lost-question accounting reads it.
  bool domain_is_offline(RoutingDomain domain) const override;
  std::optional<Timestamp> domain_back_online_ts(RoutingDomain domain, Timestamp now) const override;
  void report_lost_question(RoutingDomain domain, std::vector<NodeId> node_ids, const PeerAddress& remote,
                            bool unordered) override;

  // NetworkSpanSource: kind 1 is the time the online detector held the public internet offline.
  TimestampDuration span_time(std::uint8_t kind, Timestamp from, Timestamp to) const override {
    return span_record_.span_time(kind, from, to);
  }
  const NetworkSpanRecord& span_record() const { return span_record_; }

  std::shared_ptr<ReceiptManager> receipt_manager() const;
  OnlineDetector& online_detector() override { return online_detector_; }
  const NetworkKey& network_key() const { return network_key_; }
  bool is_started() const;
  StartupLock& startup_lock() { return startup_lock_; }

  bool check_client_allowlist(const NodeId& node_id);
  void purge_client_allowlist();
  // Records that a node was heard on a flow (its last flow, and a protected flow when it relays
  // through this node over a stream).
  void flow_routing_domain(const NetNodeRefPtr& node, const Flow& flow, Timestamp ts);
  // The same for a flow whose routing domain the caller has found already (a received envelope's).
  void flow_routing_domain(const NetNodeRefPtr& node, const Flow& flow, RoutingDomain domain, Timestamp ts);
  // Queues an envelope for another node on the relay workers.
  Result<void, std::string> enqueue_relay(RelayRequest request);

  // How the target can be reached now: a refusal, a resolved contact method, or an error of the
  // routing domain's computation.
  Result<NodeContactMethodResult, std::string> get_contact_method(const NetFilteredNodeRef& target);
  // A send's outcome over the result get_contact_method gave: counted per kind, and for a resolved
  // method the target's failure time of that method is cleared or set.
  void record_contact_method_result(const NetFilteredNodeRef& target, const NodeContactMethodResult& result,
                                    bool succeeded);
  NodeContactMethodCache contact_method_cache() const;
  // This node's peer info as last published in the domain; null before one is.
  PeerInfoPtr published_peer_info(RoutingDomain domain) const;
  // Whether contact methods can be computed (the routing domains gave their computation).
  bool contact_methods_available() const { return options_.contact_methods != nullptr; }

  // A signed single-shot receipt of this node with the extra data, recorded to expire after
  // `expiration_us`: its bytes and the waiter that learns how it ended.
  struct SingleShotReceipt {
    Bytes receipt;
    ReceiptWaiter waiter;
  };
  boost::asio::awaitable<Result<SingleShotReceipt, std::string>> generate_single_shot_receipt(
      TimestampDuration expiration_us, Bytes extra_data, ReceiptExpectation expectation = {});

  // NetworkManagerStatementAPI.
  boost::asio::awaitable<NetworkResult<void>> accept_in_band_receipt(Bytes receipt, NetNodeRefPtr sender,
                                                                     Flow flow) override;
  boost::asio::awaitable<NetworkResult<void>> accept_safety_routed_receipt(Bytes receipt) override;
  boost::asio::awaitable<NetworkResult<void>> accept_private_routed_receipt(Bytes receipt,
                                                                            RouteId private_route) override;
  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> send_out_of_band_receipt(
      DialInfo dial_info, Bytes rcpt_data, OutOfBandReceiptAsker asker) override;
  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> handle_signal(NetworkSignal signal,
                                                                                 Flow flow) override;

  // An exchange with a peer ended. A success tells the online detector that the public internet
  // works, but only for the peers that have answered steadily before (one stray answer of a node
  // never seen to answer proves little); a failure reports nothing here.
  void report_answered_exchange(bool success, const std::vector<NodeId>& node_ids);

  // The tick: periodic tasks, the platform network's tick, receipt expiry, allowlist purge. An
  // error of a task or of the platform network's tick ends it, skipping the later steps.
  boost::asio::awaitable<Result<void, std::string>> tick();

  // Node `node` answered a question of this node's for itself from `at`, where the question went:
  // the send gate renews its hold there, or, where nobody holds that UDP socket, the socket is
  // asked who it is (a probe), and the signer of its reply holds it.
  // Over a stream the probe goes over the connection `over` the answer came by.
  void node_answered_at(const NodeId& node, const Flow& over);
  void node_answered_at(const NodeId& node, const PeerAddress& at) { node_answered_at(node, Flow{at, std::nullopt}); }
  // Whether a probe of `at` is pending (tests).
  bool socket_probe_pending(const SocketAddress& at) const;

  NetworkManagerStats stats() const;
  // What the address check holds (tests): none while no address check exists.
  std::optional<bool> address_check_is_current(const AddressCheckCacheKey& key, SocketAddress address) const;
  std::optional<std::uint64_t> address_check_inconsistency_count(const AddressCheckCacheKey& key) const;
  std::size_t relay_worker_count() const { return concurrency_; }
  std::size_t relay_queue_size() const { return queue_size_; }
  // Relay workers parked on the queue (tests).
  std::size_t relay_workers_receiving() const;
  // How many background lookups of the version-1 bootstrap answer have ended (tests).
  std::uint64_t boot_v1_answer_refreshes() const;

 private:
  // The envelope send, to the relay dial info or over the flow when one is given.
  boost::asio::awaitable<Result<SendDataResult, std::string>> send_envelope_to(NetFilteredNodeRef node_ref,
                                                                               std::optional<DialInfo> opt_relay_di,
                                                                               std::optional<Flow> opt_flow, Bytes body,
                                                                               OverFlowSend kind = OverFlowSend::Answer);
  boost::asio::awaitable<Result<bool, std::string>> on_recv_envelope_inner(Bytes data, Flow flow);
  boost::asio::awaitable<Result<bool, std::string>> on_envelope(Bytes data, const Flow& flow, RoutingDomain domain);
  boost::asio::awaitable<Result<bool, std::string>> on_receipt(Bytes data, const Flow& flow);
  boost::asio::awaitable<NetworkResult<void>> accept_receipt(Bytes receipt, ReceiptReturn how);
  boost::asio::awaitable<Result<bool, std::string>> on_boot_request(Bytes data, const Flow& flow,
                                                                    RoutingDomain domain, bool v1);
  boost::asio::awaitable<void> internal_shutdown();
  boost::asio::awaitable<void> stop_relay_workers();
  // One relay worker's loop: forwards queued relays until stopped or the queue is closed.
  static boost::asio::awaitable<void> relay_worker(WeakBriselComponentRegistry weak_registry,
                                                   std::shared_ptr<RelayQueue> relay_queue, StopToken token);
  // Starts one more relay worker when more relays wait than workers wait for them, up to the
  // count. Under `inner_mutex_`.
  void start_relay_worker_if_needed_locked();
  std::optional<NetworkComponents> components() const;
  // The signal once handle_signal has entered the start-up lock.
  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> act_on_signal(NetworkSignal signal, Flow flow,
                                                                                 NetworkComponents c);
  void punish_address_of(const Flow& flow, PunishmentCause cause);
  // Whether a datagram whose header names `sender` may be an answer this node awaits: the routing
  // table holds the sender, and its last flow of the datagram's protocol was at the datagram's
  // source address.
  bool may_be_awaited_datagram(const NodeId& sender, const Flow& flow) const;
  // The address check's two event handlers (nothing while no address check exists).
  void on_peer_info_change(const PeerInfoChangeEvent& event);
  // The online detector changed a domain's state: offline time is recorded as spans of kind 1, and
  // a return online counts as a change of the node's own network.
  void record_online_transition(RoutingDomain domain, OnlineState state, Timestamp at);
  void on_online_transition(RoutingDomain domain, OnlineState state);
  void on_socket_address_change(const SocketAddressChangeEvent& event);
  // A probe came to this node's socket: the reply to its signer, over the flow it came on, within
  // what the probe bought at its source.
  boost::asio::awaitable<void> answer_socket_probe(const EnvelopeENV0& envelope, ByteView data, const Flow& flow);
  // A reply to a probe came from `from`, signed by `signer`: the signer holds that socket where the
  // reply answers a pending probe of it.
  void socket_probe_replied(const NodeId& signer, const PeerAddress& from, const SocketProbeNonce& nonce);
  // Whether an opened body is a probe's reply (taken here whatever it answers): not an RPC message.
  bool socket_probe_reply_taken(const NodeId& sender, const Flow& flow, ByteView body);
  // Sends what the probe table has due now (first sends and repeats), in a task of its own.
  void send_due_socket_probes();
  // A probe datagram with `nonce`, signed by this node.
  Result<Bytes, std::string> build_socket_probe(const SocketProbeNonce& nonce);
  static boost::asio::awaitable<void> send_socket_probes(std::shared_ptr<NetworkManager> self, StartupLockEnterGuard guard,
                                                         std::vector<SocketProbeSend> probes);
  Timestamp socket_probe_now() const;
  // Whether a bootstrap reply to `source` fits the budgets of the road its request came by.
  bool boot_reply_allowed(const Address& source, BootRequestRoad road);
  // Starts the background lookup of the version-1 bootstrap answer unless one runs or the kept
  // answer is still fresh.
  void refresh_boot_v1_answer(const std::vector<std::string>& bootstrap);
  static boost::asio::awaitable<void> look_up_boot_v1_answer(std::shared_ptr<NetworkManager> self,
                                                             StartupLockEnterGuard guard, StopToken token,
                                                             std::vector<std::string> hosts);

  NetworkManagerOptions options_;
  std::shared_ptr<AddressFilter> address_filter_;
  NetworkSpanRecord span_record_;
  OnlineDetector online_detector_;
  NetworkKey network_key_;
  StartupLock startup_lock_;
  std::size_t concurrency_ = 1;
  std::size_t queue_size_ = 1024;
  mutable std::mutex inner_mutex_;
  NetworkManagerInner inner_;
  // The pending probes of sockets: a mutex of its own, never held with another.
  mutable std::mutex socket_probes_mutex_;
  SocketProbes socket_probes_;
  // A stream's probes apart: a host's UDP and TCP sockets may share a port number.
  SocketProbes stream_socket_probes_;
  mutable std::shared_mutex components_mutex_;
  std::optional<NetworkComponents> components_;
  mutable std::mutex stats_mutex_;
  NetworkManagerStats stats_;
  TickTask<std::string> rolling_transfers_task_;
  TickTask<std::string> address_filter_task_;
  // Probes answered: a datagram's source may be forged, so a block and everyone together; those
  // signed by their source socket's holder apart.
  BootReplyBudget probe_replies_{BootReplyLimits{kSocketProbeRepliesPerBlockPerS, kSocketProbeRepliesPerS,
                                                 static_cast<unsigned>(address_filter_->max_connections_per_ip6_prefix_size())}};
  BootReplyBudget holder_probe_replies_{
      BootReplyLimits{kSocketProbeHolderRepliesPerBlockPerS, kSocketProbeHolderRepliesPerS,
                      static_cast<unsigned>(address_filter_->max_connections_per_ip6_prefix_size())}};
  BootReplyBudget boot_replies_{
      BootReplyLimits{options_.boot_replies_per_source_per_s, options_.boot_replies_per_s,
                      static_cast<unsigned>(address_filter_->max_connections_per_ip6_prefix_size())}};
};

}  // namespace brisel
