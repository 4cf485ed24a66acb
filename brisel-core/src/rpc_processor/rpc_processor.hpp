#pragma once
// The RPC processor component: the inbound queue and its workers, the tables of operations that
// wait for a reply, the reply-wait lock that lets shutdown wait for pending replies, and the
// values that bound the RPC layer (worker count, queue capacity, reply time-out).
#include <array>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/network_manager/types/source_budget.hpp"
#include "brisel-core/src/network_manager/types/udp_send_credit.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_call.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_wind_down.hpp"
#include "brisel-core/src/rpc_processor/operation_waiter.hpp"
#include "brisel-core/src/rpc_processor/question_text.hpp"
#include "brisel-core/src/rpc_processor/rpc_dht_calls.hpp"
#include "brisel-core/src/rpc_processor/rpc_operations.hpp"
#include "brisel-core/src/rpc_processor/rpc_channel.hpp"
#include "brisel-core/src/rpc_processor/rpc_latency.hpp"
#include "brisel-core/src/rpc_processor/rpc_log.hpp"
#include "brisel-core/src/rpc_processor/rpc_message.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor_attachment_api.hpp"
#include "brisel-core/src/rpc_processor/rpc_send.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"
#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/startup_lock.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

// What an answer is checked against: the validation context its question stored.
struct QuestionContext;
class NetworkStatementServices;
struct NetworkSignal;
struct ValidateDialInfoRequest;

// Signals acted on at once, over all asking nodes (an asker holds at most a few of them).
inline constexpr std::uint32_t kMaxSignalsInFlight = 16;
// Of those, what askers that have not answered this node steadily hold together: node ids cost
// nothing and every signal comes over a relay, so strangers flooding through a relay this node
// shares with others would otherwise hold every place; the rest stay for nodes that answer this node.
inline constexpr std::uint32_t kMaxSignalsFromStrangers = kMaxSignalsInFlight / 2;
// The key all of those strangers' places count under.
inline constexpr std::string_view kSignalStrangersKey = "strangers";
// A statement whose work would open a stream connection to an address its asker named (a
// validation's receipt, a connect-back) gives its place up for one of these, of its kind: such an
// attempt may last the connect's whole time-out, and the places that decide must stay free for
// work that does not wait on a stranger's address. Strangers hold at most half of them, and of
// that, connects to a stranger's own stream peer (an address that completed a handshake) have
// a share apart from those to an address known only from the asker's word.
inline constexpr std::uint32_t kMaxNamedConnects = 24;
inline constexpr std::uint32_t kMaxNamedConnectsFromStrangers = 8;
inline constexpr std::uint32_t kMaxNamedConnectsToStrangersStreams = 4;
inline constexpr std::string_view kStreamStrangersKey = "stream strangers";
// The shares of a kind's named connects: the strangers', and the strangers' own stream peers'.
inline std::map<std::string, std::uint32_t, std::less<>> named_connect_key_limits() {
  return {{std::string(kSignalStrangersKey), kMaxNamedConnectsFromStrangers},
          {std::string(kStreamStrangersKey), kMaxNamedConnectsToStrangersStreams}};
}

// A statement's place while its work runs: one of the places its decision takes, traded once for
// one of the named connects' own when the work would open such a connection. Released when the
// work ends.
class StatementPlace {
 public:
  StatementPlace(HeldPlaces& places, std::vector<std::string> keys) : places_(&places), keys_(std::move(keys)) {}
  ~StatementPlace();
  StatementPlace(const StatementPlace&) = delete;
  StatementPlace& operator=(const StatementPlace&) = delete;
  // Takes a place of `connects` under the first of `choices` that has one and lets the decision's
  // go; false (the decision's kept) when none has. True at once when traded already.
  bool trade_for_connect(HeldPlaces& connects, const std::vector<std::vector<std::string>>& choices);

 private:
  std::mutex mutex_;
  HeldPlaces* places_;
  std::vector<std::string> keys_;
  bool connecting_ = false;
};

// How long an answer at an address keeps it known to receive there (an answer to a UDP source not
// known to receive there carries at most kUnverifiedAnswerFactor times its question, and no more
// than the send path still lets the address be sent).
inline constexpr std::uint64_t kAnsweredAddressKeepUs = 600'000'000;
inline constexpr std::size_t kAnsweredAddresses = 16'384;
inline constexpr std::size_t kAnsweredAddressesPerBlock = 16;
// The safety-route operations this node remembers passing on: a loop through this node returns
// within a few hops' time, far fewer operations than these.
inline constexpr std::size_t kPassedOnRoutedOperations = 4'096;

// Whether a DHT answer is the short one a node sends an asker over UDP that it does not know to
// receive at the question's source, in place of an answer too large to reflect there (or of a
// watch it places only for an asker shown to receive there): not accepted, no peers and nothing
// else, which no node that looked sends (a node that does not look lists the peers it knows
// closer). The asker asks again over a stream.
bool dht_answer_asks_for_stream(const RPCAnswerDetail& answer);
// The short form of a GetValue, SetValue, InspectValue or WatchValue answer; none for the other
// kinds (a transaction's answer too large for the address is not sent).
std::optional<RPCAnswer> dht_stream_ask_form(const RPCAnswer& answer);
// Whether a rendered answer body leaves in an envelope of at most `max_envelope` bytes.
bool answer_envelope_fits(ByteView body, std::size_t max_envelope);

struct RPCProcessorStartupContext {
  StartupLock startup_lock;
};

// One queue entry.
struct RPCWorkerRequest {
  // When the entry went into the queue (monotonic wall-clock stamp, data).
  Timestamp enqueued_ts = 0;
  // The same moment on the processor's steady clock, from which the queue latency is measured.
  std::uint64_t enqueued_steady_us = 0;
  RPCMessageEncoded message;
};

// A decoded operation and the key that signed it, when it was signed.
struct DecodedOperation {
  RPCOperation operation;
  std::optional<PublicKey> signer;
};

// The handler of one question or statement kind; it takes the message and ends like the inbound
// processing does.
using RPCOperationHandler = std::function<boost::asio::awaitable<RPCResult<NetworkResult<void>>>(RPCMessage)>;

// The log forms of the "rpc_message" events: the envelope redacted, payloads left out.
std::string rpc_header_log_form(const MessageHeader& header);
std::string rpc_operation_log_form(const RPCOperation& operation);

// The worker's processing step for one message: an RPC error, or a network outcome.
using RPCInboundProcessor = std::function<boost::asio::awaitable<RPCResult<NetworkResult<void>>>(RPCMessageEncoded)>;


struct RPCProcessorOptions {
  // Given at creation; a fresh one when empty.
  std::shared_ptr<RPCProcessorStartupContext> startup_context;
  // The tuning in force; the built-in RPC tuning when empty.
  std::optional<BriselConfigInternalRPC> tuning;
  // The machine's hardware thread count; nothing when it cannot be determined.
  std::function<std::optional<unsigned>()> hardware_threads;
  // Steady clock (µs) for every interval the processor measures.
  MonotonicClock clock;
  // Processing of one inbound message; decoding and dispatch when empty.
  RPCInboundProcessor inbound;
  // The DHT tuning in force; the built-in one when empty.
  std::optional<BriselConfigInternalDHT> dht_tuning;
  // The time the processor's fanouts run on; the monotonic timestamp and the runtime's timer
  // when empty.
  FanoutClock fanout_clock;
  // FindNode answers per source address and over all sources, each per second. Askers shown to
  // be at their source (a stream's, or a UDP sender that answered this node there) and all the
  // others each have these limits of their own.
  std::uint32_t find_node_answers_per_source = 8;
  std::uint32_t find_node_answers_total = 256;
  // Answers to DHT questions that came over UDP, per source address and over all sources, each
  // per second; likewise, shown askers and the others each have their own. Routed answers have
  // the same limits per last hop, in a pair of tables apart from the direct ones.
  std::uint32_t dht_answers_per_source = 32;
  std::uint32_t dht_answers_total = 512;
  // DHT questions one source (an IPv4 address, an IPv6 /64: nodes of one network each have their
  // own) may have handled: at once, and regained a second. Counted before the store is touched,
  // whatever the answer's size.
  std::uint32_t dht_questions_burst_per_source = 256;
  std::uint32_t dht_questions_per_source_per_s = 64;
};

// Latency statistics per operation kind name.
struct RPCKindLatency {
  WorkerLatencyAccounting accounting;
};

class RPCProcessor;

struct RPCProcessorInner {
  std::optional<RPCQueue<RPCWorkerRequest>::Sender> rpc_send_channel;
  std::optional<StopSource> rpc_stop_source;
  std::vector<MustJoinHandle<void>> rpc_worker_join_handles;
  // Workers start as messages arrive, up to the worker count: the queue's receiving end they clone,
  // the processor they serve, how many of them wait on the queue now, and the processor's own
  // runtime, where they run whichever thread's enqueue starts them.
  std::shared_ptr<RPCQueue<RPCWorkerRequest>::Receiver> rpc_worker_receiver;
  std::weak_ptr<RPCProcessor> rpc_worker_owner;
  std::shared_ptr<std::atomic<std::uint32_t>> rpc_idle_workers;
  std::optional<Executor> rpc_worker_executor;
  // Samples only: the statistics are summarised when read.
  WorkerLatencyAccounting rpc_worker_dequeue_latency_accounting;
  WorkerLatencyAccounting rpc_worker_process_latency_accounting;
  std::map<std::string, RPCKindLatency, std::less<>> rpc_worker_process_latency_and_accounting_by_operation_kind;
};

// The refusal of an RPC operation that meets the processor not started (or not there at all):
// TryAgain "not started up: " and the start-up guard's error text.
RPCError rpc_not_started_up(const StartupLockNotStartedError& error = {});

class RPCProcessor final : public BriselComponent, public RPCProcessorAttachmentAPI, public RPCProcessorInboundAPI {
 public:
  using RPCWaiter = OperationWaiter<QuestionContext, RPCMessage>;
  using AppCallWaiter = OperationWaiter<std::monostate, Bytes>;

  explicit RPCProcessor(const BriselComponentRegistry& registry, RPCProcessorOptions options = {});
  ~RPCProcessor() override;

  std::string_view name() const override { return "RPCProcessor"; }
  std::vector<LogFacility> log_facilities() const override { return rpc_log_facilities(); }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }
  std::string debug_string() const override;

  // Starts the queue and `concurrency` workers; the startup lock's already-started error when running.
  ComponentResult startup();
  // Stops the workers, waits for every reply wait, and resets the inner state. Shutting down a
  // processor that is not started is a broken invariant ("should be started up").
  boost::asio::awaitable<void> shutdown() override;
  bool is_started() { return startup_context_->startup_lock.is_started(); }

  ComponentResult enqueue_direct_message(EnvelopeENV0 envelope, RPCNodeRefPtr sender_noderef, Flow flow,
                                         RoutingDomain routing_domain, Bytes body,
                                         std::size_t envelope_len = 0) override;
  ComponentResult enqueue_safety_routed_message(RPCMessageHeaderDetailDirect direct, PublicKey remote_safety_route,
                                                Sequencing sequencing, std::uint64_t route_op_id, Bytes body) override;
  ComponentResult enqueue_private_routed_message(RPCMessageHeaderDetailDirect direct, PublicKey remote_safety_route,
                                                 PublicKey private_route, SafetySpec safety_spec,
                                                 std::uint64_t route_op_id, Bytes body) override;

  // Entry for every RPC operation: refused at once with rpc_not_started_up unless started.
  Result<StartupLockEnterGuard, RPCError> enter();
  // Fires when the processor's shutdown begins (a token that never fires when not started): the
  // outbound calls' bodies end with it (see rpc_spawn_and_await).
  StopToken run_stop_token();

  // How long a question waits for its answer: each question takes the time-out in force when it
  // is sent (the tuning record's until set_timeout replaces it).
  TimestampDuration timeout() const { return timeout_.load(std::memory_order_relaxed); }
  // The time-out for the questions sent from now on; the questions already waiting keep theirs.
  void set_timeout(TimestampDuration timeout) { timeout_.store(timeout, std::memory_order_relaxed); }
  std::uint32_t queue_size() const { return queue_size_; }
  std::uint32_t concurrency() const { return concurrency_; }
  RPCWaiter& waiting_rpc_table() { return waiting_rpc_table_; }
  AppCallWaiter& waiting_app_call_table() { return waiting_app_call_table_; }
  AsyncRwLock<std::monostate>& reply_pool() { return reply_pool_; }
  const MonotonicClock& clock() const { return clock_; }

  // Copies of the worker statistics.
  LatencyStats dequeue_latency() const;
  LatencyStats process_latency() const;
  std::size_t dequeue_latency_samples() const;
  // Records a processing latency under an operation kind name (the decoder calls it).
  void record_kind_latency(std::string_view kind, TimestampDuration latency);
  std::optional<LatencyStats> kind_latency(std::string_view kind) const;

  // The decoding, validation and dispatch of one inbound message.
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_rpc_message(RPCMessageEncoded message);
  // Reads the body, checks the signature against the key the message was addressed to, decodes
  // and validates the operation (an answer against its question's stored context).
  boost::asio::awaitable<RPCResult<DecodedOperation>> decode_rpc_operation(const RPCMessageEncoded& message);
  // Registers the sender's own peer info, when it names the sender; the sender's reference or none.
  RPCResult<NetworkResult<RPCNodeRefPtr>> accept_sender_peer_info(const NodeId& sender, const PeerInfoPtr& peer_info);
  void note_request_received(const RPCMessage& message);
  // Installs the handler of a question or statement kind ("StatusQ", "AppMessage", ...).
  void set_operation_handler(std::string_view kind_name, RPCOperationHandler handler);

  // Errors that peers can provoke, rate-limited per target.
  RateLimitedLog& peer_error_log() { return peer_error_log_; }

  // Outbound. The callers enter the startup lock; these do not.
  // Sends a question; the reply to wait on (the op id registered before the message left).
  boost::asio::awaitable<RPCResult<NetworkResult<WaitableReply>>> question(
      Destination destination, RPCQuestion question, std::shared_ptr<const QuestionContext> context = nullptr,
      std::optional<KeyPair> operation_signer = std::nullopt);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> statement(
      Destination destination, RPCStatement statement, std::optional<std::uint64_t> route_op_id = std::nullopt,
      std::optional<KeyPair> operation_signer = std::nullopt);
  // Answers a received question the way it asked to be answered, under its op id.
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> answer(RPCMessage request, RPCAnswer answer,
                                                               std::optional<KeyPair> operation_signer = std::nullopt);
  // As answer(), for a DHT question: an answer over UDP that would leave larger than its question
  // came is held to the DHT answer rate and dropped beyond it.
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> answer_dht(RPCMessage request, RPCAnswer answer);
  // `smaller`, when given, gives a smaller answer each time the last one was too large for an
  // unverified UDP sender (none once it has nothing smaller); a DHT answer's is its short form.
  using SmallerAnswer = std::function<std::optional<RPCAnswer>()>;
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> answer_checked(RPCMessage request, RPCAnswer answer,
                                                                       std::optional<KeyPair> operation_signer,
                                                                       bool dht_limit, SmallerAnswer smaller = {});
  // Whether `node` answered a question this node sent it over UDP at `at` lately.
  bool has_answered_at(const NodeId& node, const SocketAddress& at) const {
    return answered_addresses_.answered(node, at, clock_());
  }
  // Whether `node` answered this node at `at` for itself: its answer there came from that socket,
  // which the send gate holds to be its own. A node answered only at a socket another node holds,
  // or only from elsewhere, is behind that socket: what comes from there in its name is that
  // socket's word, not the node's.
  bool answered_for_itself_at(const NodeId& node, const PeerAddress& at) const;
  // Whether the direct part's source is shown to be its sender's: a stream's, or a UDP address
  // where that sender answered this node for itself. Anything else is only its datagram's claim.
  bool source_shown(const RPCMessageHeaderDetailDirect& direct) const {
    return direct.flow.remote.protocol_type != ProtocolType::UDP ||
           answered_for_itself_at(direct.envelope.sender_id(), direct.flow.remote);
  }
  // Whether `node` answered a question this node sent it over a stream connection to `at` lately.
  bool has_answered_over_stream_at(const NodeId& node, const SocketAddress& at) const {
    return stream_answered_addresses_.answered(node, at, clock_());
  }
  // Whether it did so at any port of `host`.
  bool has_answered_at_host(const NodeId& node, const Address& host) const {
    return answered_addresses_.answered_at_host(node, host, clock_());
  }
  static NetworkResult<Destination> reply_destination(const RPCMessage& request);
  // Whether a routed question came from this node itself (a route test, a question to itself): its
  // answer is then on this node's own word.
  bool routed_by_this_node(const RPCMessage& request) const;
  // Waits for the answer under the reply's time-out (holding the reply-wait lock for reading),
  // and records it or the loss.
  boost::asio::awaitable<RPCResult<NetworkResult<WaitedOp<RPCMessage>>>> wait_for_reply(WaitableReply reply,
                                                                                       QuestionText debug_string);

  void record_send_failure(RPCKind rpc_kind, Timestamp send_ts, RPCNodeRefPtr node_ref,
                           std::optional<RPCTransportType> opt_transport, RouteRefPtr safety_route,
                           RouteRefPtr remote_private_route);
  void record_send_success(RPCKind rpc_kind, Timestamp send_ts, std::uint64_t bytes, RPCNodeRefPtr node_ref,
                           RouteRefPtr safety_route, RouteRefPtr remote_private_route, RPCTransportType transport);
  void record_node_unreachable(RPCNodeRefPtr node_ref);

  // Asks `peer` to reach this node at `dial_info` with a fresh receipt; true when the receipt came
  // back out of band.
  boost::asio::awaitable<RPCResult<bool>> rpc_call_validate_dial_info(RPCNodeRefPtr peer, DialInfo dial_info,
                                                                      bool redirect);
  // The table's node of `node_id` when usable, else what a FindNode fanout makes usable, else the
  // table's own (unusable) reference; null when none.
  boost::asio::awaitable<RPCResult<RPCNodeRefPtr>> public_internet_peer_search(NodeId node_id,
                                                                             SafetySelection safety_selection);
  // The node a watch's notification goes to: the table's entry of `node_id` (usable or not: the
  // notification goes over the watch's own flow), else the node search's, but only for a watcher
  // that has answered this node where its watch came in (at that UDP address, at a stream's host);
  // null when none. A watcher that never answered is no node the network is searched for.
  boost::asio::awaitable<RPCResult<RPCNodeRefPtr>> watcher_node_search(NodeId node_id, std::optional<Flow> watch_flow,
                                                                     SafetySelection safety_selection);

  struct SentOperation {
    Timestamp send_ts = 0;
    RPCSendDataResult result;
  };

  // ---- operations: the handlers installed for each kind, and the outbound calls ----
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_status_q(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_find_node_q(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_app_call_q(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_app_message(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_route_statement(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_get_value_q(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_set_value_q(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_watch_value_q(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_inspect_value_q(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_value_changed(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_transact_begin_q(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_transact_command_q(RPCMessage message);
  // The network statements, over the node's NetworkStatementServices. A signal that passes its
  // checks is acted on off the worker; the result is then that it was taken.
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_signal_statement(RPCMessage message);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_return_receipt_statement(RPCMessage message);
  // A ValidateDialInfo that passes its checks is served off the worker, like a signal.
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_validate_dial_info_statement(RPCMessage message);
  // Dial info validations being served: deciding, and of those, opening a connection.
  std::size_t validations_in_flight() const { return validation_places_.held() + validation_connects_.held(); }
  std::size_t validation_connects_in_flight() const { return validation_connects_.held(); }
  // Whether an inbound message of this kind name has a handler.
  bool has_operation_handler(std::string_view kind_name) const;
  // Signals being acted on, and of those, connecting back over a stream.
  std::size_t signals_in_flight() const { return signal_places_.held() + signal_connects_.held(); }
  std::size_t signal_connects_in_flight() const { return signal_connects_.held(); }

  // A status question; its four ends (error, answer, no answer, not sent).
  boost::asio::awaitable<RPCResult<StatusCallResult>> rpc_call_status(Destination destination);
  boost::asio::awaitable<RPCResult<NetworkResult<FindNodeAnswer>>> rpc_call_find_node(
      Destination destination, HashCoordinate hash_coordinate, std::vector<Capability> capabilities);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> rpc_call_signal(Destination destination,
                                                                         SignalInfo signal_info);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> rpc_call_return_receipt(Destination destination,
                                                                                 Bytes receipt);
  // DHT questions to one node. Each refuses a private-route destination, checks the answer's kind
  // and, where the answer lists peers, that none is farther from the key than the node asked.
  boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<InspectValueReply>>>> rpc_call_inspect_value(
      Destination dest, OpaqueRecordKey opaque_record_key, ValueSubkeyRangeSet subkeys, DescriptorMode descriptor_mode);
  // `reply_wait`, when given, replaces the processor's time-out for the answer.
  boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<TransactBeginReply>>>> rpc_call_transact_begin(
      Destination dest, OpaqueRecordKey opaque_record_key, TransactDescriptorMode descriptor_mode,
      KeyPair signing_keypair, std::optional<TimestampDuration> reply_wait = std::nullopt);
  // The descriptor only checks the answer; it is never sent. A command carrying fields its kind
  // does not allow (seqs included) is refused before it is sent.
  boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<TransactCommandReply>>>> rpc_call_transact_command(
      Destination dest, OpaqueRecordKey opaque_record_key, std::shared_ptr<const SignedValueDescriptor> descriptor,
      std::uint64_t transaction_id, DHTTransactCommand command, std::optional<ValueSeqNumList> opt_seqs,
      std::optional<ValueSubkey> opt_subkey, std::shared_ptr<const SignedValueData> opt_value);
  // The frame's exchange for the value operations' own calls: respond-to, the question (logged
  // under "dht" with its text), the reply wait, and the check that the reply is an answer.
  // `sending`, a hold on fanout_wind_down() taken by the call before its body was spawned, is let
  // go once the question has left or failed: a fanout that stopped waiting for the call is known
  // to send no more once the wind-down has drained.
  boost::asio::awaitable<RPCResult<NetworkResult<DhtExchange>>> dht_question_exchange(
      Destination destination, RPCQuestionDetail detail, std::shared_ptr<const QuestionContext> context,
      std::optional<KeyPair> signer, QuestionText question_text, FanoutWindDown::Hold sending,
      std::optional<TimestampDuration> reply_wait = std::nullopt);
  // Expiration 0 leaves the span to the node; count 0 with a watch id cancels that watch.
  boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<WatchValueReply>>>> rpc_call_watch_value(
      Destination dest, OpaqueRecordKey opaque_record_key, ValueSubkeyRangeSet subkeys, Timestamp expiration,
      std::uint32_t count, KeyPair watcher, std::optional<std::uint64_t> watch_id);

  // The application's reply to an app call; Ignore when no call waits under the id. This is the
  // node's surface for an application that takes app calls: the messenger carries everything
  // through DHT records and answers none, so nothing in this program calls it, and an inbound app
  // call waits out the RPC time-out in one of the bounded places before it ends unanswered.
  RPCResult<void> app_call_reply(std::uint64_t call_id, Bytes message);
  // App calls whose reply is being waited for.
  std::size_t pending_app_calls() const { return app_call_places_.held(); }

  // Route statement steps.
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_route_safety_route_hop(RoutedOperation operation,
                                                                                        PublicKey safety_route_key,
                                                                                        RouteHop route_hop,
                                                                                        std::uint64_t route_op_id);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> enter_private_route(
      RoutedOperation operation, PublicKey safety_route_key, PrivateRoute rest, RouteNode first_hop,
      RPCMessageHeaderDetailDirect direct, std::uint64_t route_op_id);
  struct OpenedHop {
    RouteNode node;
    std::optional<RouteHopData> next_hop;
  };
  boost::asio::awaitable<RPCResult<NetworkResult<OpenedHop>>> open_private_route_hop(RoutedOperation& operation,
                                                                                   PublicKey private_route_key,
                                                                                   RouteHopData hop_data);
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_route_private_route_hop(
      RoutedOperation operation, RouteNode next_node, PublicKey safety_route_key, PrivateRoute next_route,
      RPCMessageHeaderDetailDirect direct, std::uint64_t route_op_id);
  const FanoutClock& fanout_clock() const { return fanout_clock_; }
  const BriselConfigInternalDHT& dht_tuning() const { return dht_; }
  // The value fanouts' lanes still winding down after their caller had its result.
  const std::shared_ptr<FanoutWindDown>& fanout_wind_down() const { return fanout_wind_down_; }
  // The DHT questions of kind Q (RPCOperationSetValueQ, ...) that dht_question_exchange put on the
  // wire. Once fanout_wind_down() has drained, no more of them leave for the fanouts it counted.
  template <class Q>
  std::uint64_t dht_questions_sent() const {
    return dht_questions_sent_[question_kind_index<Q>()].load(std::memory_order_relaxed);
  }

 private:
  // `on_word_of`: the peer whose word the send is made on (an answer's asker, a watch's placer):
  // to the first hop of a route another node built, the send is held to that road's bytes.
  boost::asio::awaitable<RPCResult<NetworkResult<SentOperation>>> send_rendered(
      RPCKind kind, RenderedOperation& rendered, int source_line, std::optional<OnWordOf> on_word_of = std::nullopt);
  // The outbound DHT call frame: the target's node id of the key's kind (private routes refused
  // with the call's text); respond-to, question, reply wait and the answer check; the answer's
  // peers line and closer-peer check (nothing when they pass).
  std::optional<NetworkResult<void>> dht_question_gate(const RPCMessage& message, std::string_view private_route_text);
  // Whether the rendered answer body to `request` may leave (counted against the DHT answer rate
  // when it could reflect more bytes than the question brought).
  bool dht_answer_allowed(const RPCMessage& request, ByteView answer_body);
  // The answer rate for a question that came over a route: its answer goes to the reply route's
  // first hop, an address the asker named, whatever the question's size; per the last hop's source,
  // in tables apart from the direct answers' (a hop not shown at its source in one of its own).
  bool routed_dht_answer_allowed(const RPCMessage& request);
  // The largest rendered answer body that may go to the sender of a direct UDP question not known
  // to receive at its source; none when any size may (a stream, a known address, loopback, or a
  // question whose size is not known).
  std::optional<std::size_t> unverified_answer_bound(const RPCMessage& request) const;
  RPCResult<NodeId> dht_target_node_id(const Destination& destination, const CryptoKind& kind,
                                       std::string_view private_route_refusal);
  std::optional<NetworkResult<void>> dht_check_answer_peers(const NodeId& target, const OpaqueRecordKey& key,
                                                            const PeerInfoList& peers);
  std::optional<NetworkResult<void>> check_routing_domain(const Destination& destination);
  std::optional<RoutingDomain> reply_routing_domain(const WaitableReplyContext& ctx) const;
  // `arrived_from`: where a direct answer came from (nothing for a routed one).
  void record_answer_received(Timestamp recv_ts, std::uint64_t bytes, const WaitableReplyContext& ctx,
                              const std::optional<PeerAddress>& arrived_from);
  // The node and route statistics of an answer.
  void record_answer_stats(Timestamp recv_ts, std::uint64_t bytes, const WaitableReplyContext& ctx);
  void record_question_lost(const WaitableReplyContext& ctx);
  // The outbound calls' bodies, each run by its rpc_call_* through rpc_spawn_and_await, which has
  // entered the processor.
  boost::asio::awaitable<RPCResult<StatusCallResult>> status_call_body(Destination destination);
  boost::asio::awaitable<RPCResult<NetworkResult<FindNodeAnswer>>> find_node_call_body(
      Destination destination, HashCoordinate hash_coordinate, std::vector<Capability> capabilities);
  boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<InspectValueReply>>>> inspect_value_call_body(
      Destination dest, OpaqueRecordKey opaque_record_key, ValueSubkeyRangeSet subkeys, DescriptorMode descriptor_mode,
      FanoutWindDown::Hold sending);
  boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<TransactBeginReply>>>> transact_begin_call_body(
      Destination dest, OpaqueRecordKey opaque_record_key, TransactDescriptorMode descriptor_mode,
      KeyPair signing_keypair, std::optional<TimestampDuration> reply_wait, FanoutWindDown::Hold sending);
  boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<TransactCommandReply>>>> transact_command_call_body(
      Destination dest, OpaqueRecordKey opaque_record_key, std::shared_ptr<const SignedValueDescriptor> descriptor,
      std::uint64_t transaction_id, DHTTransactCommand command, std::optional<ValueSeqNumList> opt_seqs,
      std::optional<ValueSubkey> opt_subkey, std::shared_ptr<const SignedValueData> opt_value,
      FanoutWindDown::Hold sending);
  boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<WatchValueReply>>>> watch_value_call_body(
      Destination dest, OpaqueRecordKey opaque_record_key, ValueSubkeyRangeSet subkeys, Timestamp expiration,
      std::uint32_t count, KeyPair watcher, std::optional<std::uint64_t> watch_id, FanoutWindDown::Hold sending);

  ComponentResult enqueue(RPCMessageEncoded message, std::string_view failure_text);
  // The built-in handler of every question and statement kind the operations answer.
  void install_operation_handlers();
  // The answer of an app call once the application replied, off the worker.
  boost::asio::awaitable<void> finish_app_call(RPCMessage message, AppCallWaiter::OperationWaitHandle handle,
                                               StartupLockEnterGuard entered);
  // A signal acted on: bounded by the question time-out, ended by shutdown, its outcome logged as
  // the dispatch logs a statement's.
  boost::asio::awaitable<void> finish_signal(std::shared_ptr<NetworkStatementServices> services, NetworkSignal signal,
                                             Flow flow, std::shared_ptr<StatementPlace> place,
                                             StartupLockEnterGuard entered);
  boost::asio::awaitable<void> finish_validate_dial_info(std::shared_ptr<NetworkStatementServices> services,
                                                         ValidateDialInfoRequest request,
                                                         std::shared_ptr<StatementPlace> place,
                                                         StartupLockEnterGuard entered);
  static boost::asio::awaitable<void> worker_loop(std::weak_ptr<RPCProcessor> processor,
                                                  RPCQueue<RPCWorkerRequest>::Receiver receiver, StopToken stop,
                                                  std::shared_ptr<std::atomic<std::uint32_t>> idle);
  // Starts one more worker when more messages wait than workers wait for them, up to the count.
  // Under `inner_mutex_`.
  void start_worker_if_needed_locked();
  boost::asio::awaitable<void> process_request(RPCWorkerRequest request);

  using QuestionKinds = decltype(RPCQuestionDetail::value);
  template <class Q, std::size_t I = 0>
  static constexpr std::size_t question_kind_index() {
    static_assert(I < std::variant_size_v<QuestionKinds>, "not a question kind");
    if constexpr (std::is_same_v<Q, std::variant_alternative_t<I, QuestionKinds>>) {
      return I;
    } else {
      return question_kind_index<Q, I + 1>();
    }
  }

  std::shared_ptr<RPCProcessorStartupContext> startup_context_;
  std::shared_ptr<FanoutWindDown> fanout_wind_down_ = std::make_shared<FanoutWindDown>();
  std::array<std::atomic<std::uint64_t>, std::variant_size_v<QuestionKinds>> dht_questions_sent_{};
  mutable std::mutex inner_mutex_;
  RPCProcessorInner inner_;
  std::atomic<TimestampDuration> timeout_;
  std::uint32_t queue_size_;
  std::uint32_t concurrency_;
  MonotonicClock clock_;
  RPCInboundProcessor inbound_;
  BriselConfigInternalDHT dht_;
  FanoutClock fanout_clock_;
  AnsweredAddresses answered_addresses_{kAnsweredAddresses, kAnsweredAddressesPerBlock, kAnsweredAddressKeepUs};
  PassedOnRoutedOperations passed_on_routed_operations_{kPassedOnRoutedOperations};
  // The same for answers over stream connections, keyed on the address the connection went to: a
  // table of its own, so that a stream answer frees no datagram (nor the reverse).
  AnsweredAddresses stream_answered_addresses_{kAnsweredAddresses, kAnsweredAddressesPerBlock, kAnsweredAddressKeepUs};
  // The answer rates: askers shown to be at their source spend the first of each pair, every
  // other one the second, so forged sources never use up the rate of the askers that are shown.
  RateWindowLimiter find_node_limiter_;
  RateWindowLimiter unshown_find_node_limiter_;
  RateWindowLimiter dht_answer_limiter_;
  RateWindowLimiter unshown_dht_answer_limiter_;
  // Routed answers by their question's last hop, a pair of their own: forged routed questions go
  // to a first hop the asker named, and must not spend what answered askers' direct answers have.
  RateWindowLimiter routed_dht_answer_limiter_;
  RateWindowLimiter unshown_hop_dht_answer_limiter_;
  std::mutex dht_question_budget_mutex_;
  // Direct questions by their source (a UDP sender not shown to be at its datagram's source in a
  // table apart); routed ones by their last hop (likewise); those this node's relay passes on by
  // the relay.
  SourceBudget dht_question_budget_;
  SourceBudget unshown_dht_question_budget_;
  SourceBudget routed_dht_question_budget_;
  SourceBudget unshown_hop_dht_question_budget_;
  SourceBudget relayed_dht_question_budget_;
  HeldPlaces app_call_places_{kMaxPendingAppCalls, kMaxPendingAppCallsPerSource};
  HeldPlaces signal_places_{kMaxSignalsInFlight, 1, {{std::string(kSignalStrangersKey), kMaxSignalsFromStrangers}}};
  HeldPlaces validation_places_{kMaxSignalsInFlight, 1, {{std::string(kSignalStrangersKey), kMaxSignalsFromStrangers}}};
  HeldPlaces signal_connects_{kMaxNamedConnects, 1, named_connect_key_limits()};
  HeldPlaces validation_connects_{kMaxNamedConnects, 1, named_connect_key_limits()};
  RPCWaiter waiting_rpc_table_;
  AppCallWaiter waiting_app_call_table_;
  AsyncRwLock<std::monostate> reply_pool_;
  RateLimitedLog peer_error_log_;

  // A received message's outcome in the log: an ignored one at debug level, a failed one in the
  // peer-error log, a network result that is not a value as that result.
  void report_message_outcome(const RPCResult<NetworkResult<void>>& outcome, std::string_view operation,
                              std::string_view header_text = {});
  mutable std::mutex handlers_mutex_;
  std::map<std::string, RPCOperationHandler, std::less<>> handlers_;
};

// The worker count for a configured `concurrency`: as configured, or 16 per hardware thread (one
// thread when the count cannot be read) when it is 0.
std::uint32_t rpc_worker_count(std::uint32_t concurrency, std::optional<unsigned> hardware_threads);

}  // namespace brisel
