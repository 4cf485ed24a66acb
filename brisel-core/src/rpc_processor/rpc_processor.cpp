#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

#include <thread>
#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/resume_here.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {

std::uint32_t rpc_worker_count(std::uint32_t concurrency, std::optional<unsigned> hardware_threads) {
  if (concurrency != 0) return concurrency;
  const unsigned threads = hardware_threads && *hardware_threads > 0 ? *hardware_threads : 1;
  return static_cast<std::uint32_t>(threads) * 16;
}

namespace {

// The threads this process may run on (its affinity mask), as the rest of the node counts them.
std::optional<unsigned> machine_threads() { return get_concurrency(); }

BriselConfigInternalRPC tuning_of(const RPCProcessorOptions& options) {
  return options.tuning ? *options.tuning : builtin_internal_config().network.rpc;
}

}  // namespace

RPCProcessor::RPCProcessor(const BriselComponentRegistry& registry, RPCProcessorOptions options)
    : BriselComponent(registry),
      startup_context_(options.startup_context ? std::move(options.startup_context)
                                               : std::make_shared<RPCProcessorStartupContext>()),
      timeout_(std::uint64_t{tuning_of(options).timeout_ms} * 1000),
      queue_size_(tuning_of(options).queue_size),
      concurrency_(rpc_worker_count(tuning_of(options).concurrency,
                                    options.hardware_threads ? options.hardware_threads() : machine_threads())),
      clock_(options.clock ? std::move(options.clock) : MonotonicClock(&steady_clock_micros)),
      inbound_(std::move(options.inbound)),
      dht_(options.dht_tuning ? *options.dht_tuning : builtin_internal_config().network.dht),
      fanout_clock_(std::move(options.fanout_clock)),
      find_node_limiter_(options.find_node_answers_per_source, options.find_node_answers_total, 1'000'000, clock_),
      unshown_find_node_limiter_(options.find_node_answers_per_source, options.find_node_answers_total, 1'000'000, clock_),
      dht_answer_limiter_(options.dht_answers_per_source, options.dht_answers_total, 1'000'000, clock_),
      unshown_dht_answer_limiter_(options.dht_answers_per_source, options.dht_answers_total, 1'000'000, clock_),
      routed_dht_answer_limiter_(options.dht_answers_per_source, options.dht_answers_total, 1'000'000, clock_),
      unshown_hop_dht_answer_limiter_(options.dht_answers_per_source, options.dht_answers_total, 1'000'000, clock_),
      dht_question_budget_(options.dht_questions_burst_per_source, options.dht_questions_per_source_per_s, 4096, 32, 64),
      unshown_dht_question_budget_(options.dht_questions_burst_per_source, options.dht_questions_per_source_per_s, 4096,
                                   32, 64),
      routed_dht_question_budget_(options.dht_questions_burst_per_source, options.dht_questions_per_source_per_s, 4096, 32,
                                  64),
      unshown_hop_dht_question_budget_(options.dht_questions_burst_per_source, options.dht_questions_per_source_per_s,
                                       4096, 32, 64),
      relayed_dht_question_budget_(options.dht_questions_burst_per_source, options.dht_questions_per_source_per_s, 4096,
                                   32, 64),
      waiting_rpc_table_(std::string(registry.log_key()), clock_),
      waiting_app_call_table_(std::string(registry.log_key()), clock_),
      peer_error_log_(20, 1'000'000, clock_) {
  install_operation_handlers();
}

RPCProcessor::~RPCProcessor() {
  // A node dropped without a detach: the workers were told to stop with the stop source; their
  // handles go unjoined.
  std::lock_guard lock(inner_mutex_);
  inner_.rpc_stop_source.reset();
  for (auto& h : inner_.rpc_worker_join_handles) {
    if (h.is_finished()) (void)h.try_join();
  }
}

ComponentResult RPCProcessor::startup() {
  const std::string key(log_key());
  BRISEL_DEBUG_K(kRpcTarget, key, "starting rpc processor startup");
  auto guard = startup_context_->startup_lock.startup();
  if (!guard) return Err(ComponentError::message(fmt::format("{}", guard.error())));

  auto self = std::dynamic_pointer_cast<RPCProcessor>(registry().lookup<RPCProcessor>());
  if (!self) log_expect_failed(kOptionUnwrapMessage);
  {
    std::lock_guard lock(inner_mutex_);
    auto [sender, receiver] = RPCQueue<RPCWorkerRequest>::make(queue_size_);
    inner_.rpc_send_channel.emplace(std::move(sender));
    inner_.rpc_stop_source.emplace();
    BRISEL_DEBUG_K(kRpcTarget, key, "Starting {} RPC workers", concurrency_);
    // A worker costs its task frame while it waits, so they start as messages arrive (up to
    // `concurrency_`, see start_worker_if_needed_locked): an idle node keeps none.
    inner_.rpc_worker_receiver = std::make_shared<RPCQueue<RPCWorkerRequest>::Receiver>(std::move(receiver));
    inner_.rpc_worker_owner = self;
    inner_.rpc_idle_workers = std::make_shared<std::atomic<std::uint32_t>>(0);
    // An enqueue may come from another node's runtime (a relay, a test wire); the workers it
    // starts belong to this one, so they live exactly as long as the processor's own tasks.
    inner_.rpc_worker_executor.emplace(current_executor());
  }
  guard->commit();
  BRISEL_DEBUG_K(kRpcTarget, key, "finished rpc processor startup");
  return {};
}

boost::asio::awaitable<void> RPCProcessor::shutdown() {
  const std::string key(log_key());
  BRISEL_DEBUG_K(kRpcTarget, key, "starting rpc processor shutdown");
  auto guard = co_await startup_context_->startup_lock.shutdown();
  if (!guard) log_expect_failed("should be started up");

  std::vector<MustJoinHandle<void>> joins;
  {
    std::lock_guard lock(inner_mutex_);
    joins = std::move(inner_.rpc_worker_join_handles);
    inner_.rpc_worker_join_handles.clear();
    inner_.rpc_stop_source.reset();
    // With the workers' ends gone too, the queue is closed as before.
    inner_.rpc_worker_receiver.reset();
    inner_.rpc_worker_executor.reset();
  }
  BRISEL_DEBUG_K(kRpcTarget, key, "Stopping {} RPC workers", joins.size());
  for (auto& j : joins) co_await j.join();

  // Every reply wait still running ends before the state goes.
  { auto write = co_await reply_pool_.write(); }

  BRISEL_DEBUG_K(kRpcTarget, key, "resetting rpc processor state");
  {
    RPCProcessorInner fresh;
    std::lock_guard lock(inner_mutex_);
    std::swap(inner_, fresh);
  }
  guard->commit();
  BRISEL_DEBUG_K(kRpcTarget, key, "finished rpc processor shutdown");
}

RPCError rpc_not_started_up(const StartupLockNotStartedError& error) {
  return RPCError::try_again(fmt::format("not started up: {}", error));
}

Result<StartupLockEnterGuard, RPCError> RPCProcessor::enter() {
  auto g = startup_context_->startup_lock.enter();
  if (!g) return Err(rpc_not_started_up(g.error()));
  return std::move(*g);
}

StopToken RPCProcessor::run_stop_token() { return startup_context_->startup_lock.stop_token().value_or(StopToken{}); }

namespace {

RPCMessageEncoded encoded_message(RPCMessageHeaderDetail detail, Bytes body) {
  MessageHeader header;
  header.detail = std::move(detail);
  header.timestamp = get_monotonic_timestamp();
  header.body_len = body.size();
  return RPCMessageEncoded{std::move(header), RPCMessageData{std::move(body)}};
}

}  // namespace

ComponentResult RPCProcessor::enqueue(RPCMessageEncoded message, std::string_view failure_text) {
  std::optional<RPCQueue<RPCWorkerRequest>::Sender> sender;
  {
    std::lock_guard lock(inner_mutex_);
    sender = inner_.rpc_send_channel;
  }
  if (!sender) return Err(ComponentError::message("send channel is closed"));
  RPCWorkerRequest request{get_monotonic_timestamp(), clock_(), std::move(message)};
  // Every caller goes back to its loop at once (a receive path to its socket or stream, a worker
  // that passed a routed message on to its queue): the worker runs on that thread once it has,
  // and no idle runtime thread is woken to take the message over.
  Result<void, std::string> sent;
  {
    const ResumeHere here;
    sent = sender->try_send(std::move(request));
  }
  if (!sent) return Err(ComponentError::message(fmt::format("{}{}", failure_text, sent.error())));
  std::lock_guard lock(inner_mutex_);
  start_worker_if_needed_locked();
  return {};
}

void RPCProcessor::start_worker_if_needed_locked() {
  if (!inner_.rpc_stop_source || !inner_.rpc_worker_receiver || !inner_.rpc_idle_workers ||
      !inner_.rpc_worker_executor)
    return;
  if (inner_.rpc_worker_join_handles.size() >= concurrency_) return;
  // A worker stops counting as idle only after it took its message, so a message sent meanwhile
  // may find the count one too high; the worker checks again once it has left the count.
  const std::uint32_t idle = inner_.rpc_idle_workers->load();
  if (inner_.rpc_worker_receiver->len() <= idle) return;
  inner_.rpc_worker_join_handles.push_back(
      spawn_on(*inner_.rpc_worker_executor, worker_loop(inner_.rpc_worker_owner, *inner_.rpc_worker_receiver,
                                                        inner_.rpc_stop_source->token(), inner_.rpc_idle_workers)));
}

ComponentResult RPCProcessor::enqueue_direct_message(EnvelopeENV0 envelope, RPCNodeRefPtr sender_noderef, Flow flow,
                                                     RoutingDomain routing_domain, Bytes body,
                                                     std::size_t envelope_len) {
  auto entered = startup_context_->startup_lock.enter();
  if (!entered) return Err(ComponentError::message("not started up"));
  if (!sender_noderef || sender_noderef->routing_domain_set() != RoutingDomainSet::from_bits(RoutingDomainSet::bit(routing_domain))) {
    return Err(ComponentError::message("routing domain should match peer noderef filter"));
  }
  return enqueue(encoded_message(RPCMessageHeaderDetailDirect{std::move(envelope), std::move(sender_noderef),
                                                              std::move(flow), routing_domain, envelope_len},
                                 std::move(body)),
                 "failed to enqueue direct RPC message: ");
}

ComponentResult RPCProcessor::enqueue_safety_routed_message(RPCMessageHeaderDetailDirect direct,
                                                            PublicKey remote_safety_route, Sequencing sequencing,
                                                            std::uint64_t route_op_id, Bytes body) {
  auto entered = startup_context_->startup_lock.enter();
  if (!entered) return Err(ComponentError::message("not started up"));
  return enqueue(encoded_message(RPCMessageHeaderDetailSafetyRouted{std::move(direct), std::move(remote_safety_route),
                                                                    sequencing, route_op_id},
                                 std::move(body)),
                 "failed to enqueue safety routed RPC message: ");
}

ComponentResult RPCProcessor::enqueue_private_routed_message(RPCMessageHeaderDetailDirect direct,
                                                             PublicKey remote_safety_route, PublicKey private_route,
                                                             SafetySpec safety_spec, std::uint64_t route_op_id,
                                                             Bytes body) {
  auto entered = startup_context_->startup_lock.enter();
  if (!entered) return Err(ComponentError::message("not started up"));
  return enqueue(encoded_message(RPCMessageHeaderDetailPrivateRouted{std::move(direct), std::move(remote_safety_route),
                                                                     std::move(private_route), std::move(safety_spec),
                                                                     route_op_id},
                                 std::move(body)),
                 "failed to enqueue private routed RPC message: ");
}

boost::asio::awaitable<void> RPCProcessor::worker_loop(std::weak_ptr<RPCProcessor> processor,
                                                       RPCQueue<RPCWorkerRequest>::Receiver receiver, StopToken stop,
                                                       std::shared_ptr<std::atomic<std::uint32_t>> idle) {
  // Started under `inner_mutex_`, and a spawn on this thread's own runtime runs the task at once:
  // it begins only after its starter let go of the lock, which it takes itself.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  // The stop token is bound once for the worker's life: when it fires it wakes the parked
  // receivers, rather than a race set up around every message taken from the queue.
  StopBinding stopping(stop, receiver.waker());
  // Counted while waiting on the queue, a wait that ends by cancellation included.
  struct Waiting {
    std::atomic<std::uint32_t>& count;
    explicit Waiting(std::atomic<std::uint32_t>& c) : count(c) { count.fetch_add(1); }
    ~Waiting() { count.fetch_sub(1); }
  };
  for (;;) {
    std::optional<RPCWorkerRequest> next;
    {
      Waiting waiting(*idle);
      next = co_await receiver.recv(stopping);
    }
    if (!next) co_return;
    auto self = processor.lock();
    if (!self) co_return;
    {
      std::lock_guard lock(self->inner_mutex_);
      self->start_worker_if_needed_locked();
    }
    co_await self->process_request(std::move(*next));
    // The tasks a message woke to resume on this thread (an answer's asker) run only once the
    // worker waits: going on with a message already queued would hold them back behind it, and a
    // burst of answers behind the last. The worker steps back once, so that they run now and the
    // queue goes on beside them. The step is queued behind them on this thread (a post would
    // queue it ahead of them, and this thread would take it first while they waited for another
    // thread to wake); the runtime wakes an idle thread for it when this one takes the first.
    if (receiver.len() > 0) {
      auto on = co_await boost::asio::this_coro::executor;
      auto step_back = boost::asio::defer(on, boost::asio::use_awaitable);
      co_await std::move(step_back);
    }
  }
}

boost::asio::awaitable<void> RPCProcessor::process_request(RPCWorkerRequest request) {
  const std::string key(log_key());
  ScopedLogKey scoped_key(key);
  const std::uint64_t taken_out = clock_();
  const TimestampDuration queue_latency =
      taken_out > request.enqueued_steady_us ? taken_out - request.enqueued_steady_us : 0;
  BRISEL_TRACE(kRpcWorkerTarget, "rpc request");
  // Rendered before processing, and only when it would be logged.
  std::string header_text;
  if (log_enabled(LogLevel::Debug, kNetworkResultTarget)) {
    header_text = ": msg.header=" + debug_form(request.message.header);
  }

  const std::uint64_t began = clock_();
  // Two plain awaits: a conditional expression over two co_awaits is miscompiled by the compiler
  // in use (its temporaries are destroyed twice).
  RPCResult<NetworkResult<void>> outcome = NetworkResult<void>::value();
  if (inbound_) {
    outcome = co_await inbound_(std::move(request.message));
  } else {
    outcome = co_await process_rpc_message(std::move(request.message));
  }
  report_message_outcome(outcome, "RPCProcessor::process_rpc_message", header_text);
  const std::uint64_t ended = clock_();
  const TimestampDuration process_latency = ended > began ? ended - began : 0;

  std::lock_guard lock(inner_mutex_);
  add_worker_latency(inner_.rpc_worker_dequeue_latency_accounting, queue_latency);
  add_worker_latency(inner_.rpc_worker_process_latency_accounting, process_latency);
}

LatencyStats RPCProcessor::dequeue_latency() const {
  std::lock_guard lock(inner_mutex_);
  return summarise_worker_latencies(inner_.rpc_worker_dequeue_latency_accounting);
}

LatencyStats RPCProcessor::process_latency() const {
  std::lock_guard lock(inner_mutex_);
  return summarise_worker_latencies(inner_.rpc_worker_process_latency_accounting);
}

std::size_t RPCProcessor::dequeue_latency_samples() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.rpc_worker_dequeue_latency_accounting.rolling_latencies.size();
}

void RPCProcessor::record_kind_latency(std::string_view kind, TimestampDuration latency) {
  std::lock_guard lock(inner_mutex_);
  auto& by_kind = inner_.rpc_worker_process_latency_and_accounting_by_operation_kind;
  auto it = by_kind.find(kind);
  if (it == by_kind.end()) it = by_kind.emplace(std::string(kind), RPCKindLatency{}).first;
  add_worker_latency(it->second.accounting, latency);
}

std::optional<LatencyStats> RPCProcessor::kind_latency(std::string_view kind) const {
  std::lock_guard lock(inner_mutex_);
  const auto& by_kind = inner_.rpc_worker_process_latency_and_accounting_by_operation_kind;
  auto it = by_kind.find(kind);
  if (it == by_kind.end()) return std::nullopt;
  return summarise_worker_latencies(it->second.accounting);
}

std::string RPCProcessor::debug_string() const {
  const std::string inner = debug_mutex_with(
      inner_mutex_,
      [&] {
        return DebugStruct("RPCProcessorInner")
            .field("rpc_send_channel", inner_.rpc_send_channel ? "Some(Sender)" : "None")
            .field("rpc_stop_source", inner_.rpc_stop_source ? "Some(StopSource)" : "None")
            .field_debug("rpc_worker_join_handles", inner_.rpc_worker_join_handles.size())
            .field_debug("rpc_worker_dequeue_latency", summarise_worker_latencies(inner_.rpc_worker_dequeue_latency_accounting))
            .field_debug("rpc_worker_process_latency", summarise_worker_latencies(inner_.rpc_worker_process_latency_accounting))
            .finish();
      });
  return DebugStruct("RPCProcessor")
      .field("inner", inner)
      .field_debug("timeout", timeout())
      .field_debug("queue_size", queue_size_)
      .field_debug("concurrency", concurrency_)
      .field("waiting_rpc_table", waiting_rpc_table_.debug_string())
      .field("waiting_app_call_table", waiting_app_call_table_.debug_string())
      .field("reply_pool", "AsyncRwLock(\"rpc_processor_reply_pool\")")
      .field("startup_context", debug_form(startup_context_->startup_lock))
      .finish();
}

}  // namespace brisel

namespace brisel {

void RPCProcessor::install_operation_handlers() {
  // The handlers run inside this processor's own processing, so `this` outlives each call.
  set_operation_handler("StatusQ", [this](RPCMessage m) { return process_status_q(std::move(m)); });
  set_operation_handler("FindNodeQ", [this](RPCMessage m) { return process_find_node_q(std::move(m)); });
  set_operation_handler("AppCallQ", [this](RPCMessage m) { return process_app_call_q(std::move(m)); });
  set_operation_handler("AppMessage", [this](RPCMessage m) { return process_app_message(std::move(m)); });
  set_operation_handler("Route", [this](RPCMessage m) { return process_route_statement(std::move(m)); });
  set_operation_handler("Signal", [this](RPCMessage m) { return process_signal_statement(std::move(m)); });
  set_operation_handler("ReturnReceipt", [this](RPCMessage m) { return process_return_receipt_statement(std::move(m)); });
  set_operation_handler("ValidateDialInfo",
                        [this](RPCMessage m) { return process_validate_dial_info_statement(std::move(m)); });
  set_operation_handler("GetValueQ", [this](RPCMessage m) { return process_get_value_q(std::move(m)); });
  set_operation_handler("SetValueQ", [this](RPCMessage m) { return process_set_value_q(std::move(m)); });
  set_operation_handler("WatchValueQ", [this](RPCMessage m) { return process_watch_value_q(std::move(m)); });
  set_operation_handler("InspectValueQ", [this](RPCMessage m) { return process_inspect_value_q(std::move(m)); });
  set_operation_handler("ValueChanged", [this](RPCMessage m) { return process_value_changed(std::move(m)); });
  set_operation_handler("TransactBeginQ", [this](RPCMessage m) { return process_transact_begin_q(std::move(m)); });
  set_operation_handler("TransactCommandQ", [this](RPCMessage m) { return process_transact_command_q(std::move(m)); });
}

void RPCProcessor::report_message_outcome(const RPCResult<NetworkResult<void>>& outcome, std::string_view operation,
                                          std::string_view header_text) {
  if (!outcome) {
    const RPCError& e = outcome.error();
    if (e.kind() == RPCError::Kind::Ignore) {
      BRISEL_DEBUG(kRpcTarget, "ignoring rpc message: {}", e.message());
    } else {
      peer_error_log_.log(LogLevel::Error, kRpcTarget, fmt::format("couldn't process rpc message: {}", e));
    }
  } else if (!outcome->is_value()) {
    log_network_result(*outcome, operation, header_text);
  }
}

}  // namespace brisel
