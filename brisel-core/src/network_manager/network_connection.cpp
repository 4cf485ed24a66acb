/*
 * Runs one network connection from creation to teardown. NetworkConnection::from_protocol builds
 * the state shared with a spawned process_connection task, which owns the protocol connection.
 * Outgoing messages go from ConnectionHandle::send_async through a byte-capped SendQueue to the
 * sender step; the receiver step passes incoming ones to the network manager, and a third step
 * watches for inactivity. The first outcome from a step or a stop token ends the loop, which marks
 * the connection dead, reports it, closes the protocol connection and only then cancels the steps
 * still running. Owners call close() to ask for the end and join() to wait for it.
 */
#include "brisel-core/src/network_manager/network_connection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/async_queue.hpp"
#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/wait_node.hpp"
#include "brisel-tools/src/waitable_value.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace brisel {

namespace asio = boost::asio;

// Shared by the sender step, which pops, and by every SendQueueSender, which pushes. `mutex`
// guards the byte count and the sender count; the messages themselves sit in the AsyncQueue.
class SendQueue {
 public:
  std::mutex mutex;
  // Bytes waiting in the queue, kept at or below kMaxSendQueueBytes by try_send. A message leaves
  // the count when it is popped, so the one being written to the network is not in it.
  std::size_t queued_bytes = 0;
  std::size_t senders = 0;
  AsyncQueue<QueuedStreamMessage> queue;

  // The next message; nothing when every sender is gone and the queue is empty.
  asio::awaitable<std::optional<QueuedStreamMessage>> receive() {
    // The lock is not held while waiting here, or no sender could push the message being waited
    // for.
    auto m = co_await queue.pop();
    if (m) {
      std::lock_guard lock(mutex);
      queued_bytes -= m->message.size();
    }
    co_return m;
  }

  // Drops what is still queued, along with the permits stored beside the messages. Handles may
  // outlive the loop and keep this object alive, so the contents would otherwise stay until the
  // last handle goes.
  void close_receiver() { queue.close_and_clear(); }
};

// Each non-empty sender accounts for exactly one in `senders`; the copy, move and release code
// below keeps that balance. `queue` must not be null, so a moved-from sender must not be copied.
SendQueueSender::SendQueueSender(std::shared_ptr<SendQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}
SendQueueSender::SendQueueSender(const SendQueueSender& other) : SendQueueSender(other.queue_) {}
// Releasing first is fine even when both sides share one queue: `other` is still counted there, so
// the count cannot reach zero and close the queue in between.
SendQueueSender& SendQueueSender::operator=(const SendQueueSender& other) {
  if (this != &other) {
    release();
    queue_ = other.queue_;
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
  return *this;
}
// A move hands over the source's place in the count, so `senders` stays as it is. The source is
// left with a null queue_, which release() ignores.
SendQueueSender::SendQueueSender(SendQueueSender&& other) noexcept : queue_(std::move(other.queue_)) {}
SendQueueSender& SendQueueSender::operator=(SendQueueSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
SendQueueSender::~SendQueueSender() { release(); }

// Gives up this sender's place in the count. Safe to repeat, because queue_ is null after the
// first call.
void SendQueueSender::release() {
  if (!queue_) return;
  bool last = false;
  {
    std::lock_guard lock(queue_->mutex);
    last = --queue_->senders == 0;
  }
  // With the last sender gone the receiver takes what is left and then sees the end.
  if (last) queue_->queue.close();
  // Done outside the locked block, since this may be the last reference and would then destroy the
  // mutex along with the queue.
  queue_.reset();
}

// Takes `message` only on success; on false the caller still has its bytes, while the permit is
// used up either way. The limit is inclusive: with 100 bytes of room a 100-byte message is
// accepted and a 101-byte one refused. A message larger than the whole limit is refused even by an
// empty queue.
bool SendQueueSender::try_send(Bytes& message, StreamSendPermit permit) const {
  // Held across the push and the addition below. The receiver may pop the message at once, but it
  // needs this lock to subtract the size, so queued_bytes never drops below zero.
  std::lock_guard lock(queue_->mutex);
  if (queue_->queued_bytes + message.size() > kMaxSendQueueBytes) return false;
  // Read before the move, which leaves `message` without its bytes.
  const std::size_t size = message.size();
  QueuedStreamMessage queued{std::move(message), std::move(permit)};
  if (!queue_->queue.push(queued)) {
    // The queue no longer accepts messages, so the bytes go back to the caller to be sent some
    // other way or dropped.
    message = std::move(queued.message);
    return false;
  }
  queue_->queued_bytes += size;
  return true;
}

namespace {

bool any_in(const std::deque<NodeId>& list, const std::vector<NodeId>& nodes) {
  for (const NodeId& n : nodes) {
    if (std::find(list.begin(), list.end(), n) != list.end()) return true;
  }
  return false;
}

}  // namespace

// Records that `node` was heard over this connection, either as the far end itself or through a
// relay. A node proven to be the far end leaves the passed-on list. The reverse does not happen: a
// far-end node may be added to passed_on_ too, and any_passed_on() sorts that out when asked.
void ConnectionSpeakers::spoke(const NodeId& node, bool at_far_end) {
  std::lock_guard lock(mutex_);
  std::deque<NodeId>& list = at_far_end ? far_end_ : passed_on_;
  if (at_far_end) std::erase(passed_on_, node);
  // A known node keeps its place, so hearing it again does not make it newer. With a limit of 3
  // and the list A, B, C, a new D gives A, B, D at the far end but B, C, D among the passed-on.
  if (std::find(list.begin(), list.end(), node) != list.end()) return;
  // A connection's far end is one node, which speaks over its own connection early: ids that name
  // its dial info later (a relay passes theirs on) take the newest place in turn, never its.
  if (list.size() >= kMaxConnectionSpeakers) at_far_end ? list.pop_back() : list.pop_front();
  list.push_back(node);
}

bool ConnectionSpeakers::any_at_far_end(const std::vector<NodeId>& nodes) const {
  std::lock_guard lock(mutex_);
  return any_in(far_end_, nodes);
}

// The far end takes precedence for the whole set: if one of `nodes` was passed on and another is
// at the far end, the answer is false. Both lists are read under one lock, so they belong to the
// same moment.
bool ConnectionSpeakers::any_passed_on(const std::vector<NodeId>& nodes) const {
  std::lock_guard lock(mutex_);
  return any_in(passed_on_, nodes) && !any_in(far_end_, nodes);
}

std::string network_connection_stats_debug(const NetworkConnectionStats& s) {
  auto opt = [](const std::optional<Timestamp>& t) { return t ? fmt::format("Some({})", *t) : std::string("None"); };
  return fmt::format("NetworkConnectionStats {{ last_message_sent_time: {}, last_message_recv_time: {} }}",
                     opt(s.last_message_sent_time), opt(s.last_message_recv_time));
}

// Held by shared_ptr because the loop task writes the times while the owner reads them, and the
// task may outlive the NetworkConnection. The mutex is mutable so that const readers can lock it.
struct NetworkConnection::Stats {
  mutable std::mutex mutex;
  NetworkConnectionStats stats;
};

ConnectionHandle::ConnectionHandle(std::uint64_t connection_id, Flow flow, ConnectionDirection direction,
                                   SendQueueSender channel, std::shared_ptr<std::atomic<bool>> dead,
                                   std::shared_ptr<ConnectionSpeakers> speakers)
    : connection_id_(connection_id),
      flow_(std::move(flow)),
      direction_(direction),
      channel_(std::move(channel)),
      dead_(std::move(dead)),
      speakers_(std::move(speakers)) {}

// Describes the path a message for `nodes` would take: the remote address, and whether one of them
// is known at the far end or only through a relay. A handle without speakers answers no to both.
StreamSendOver ConnectionHandle::send_over(const std::vector<NodeId>& nodes) const {
  return StreamSendOver{flow_.remote.socket_address, speakers_ && speakers_->any_at_far_end(nodes),
                        speakers_ && speakers_->any_passed_on(nodes)};
}

void ConnectionHandle::node_spoke(const NodeId& node, bool at_far_end) const {
  if (speakers_) speakers_->spoke(node, at_far_end);
}

// Queues the message without waiting for it to be written. On refusal the result carries the
// message back, so the caller can try another connection. Success means only that it was queued:
// the loop may still end before the sender step gets to it.
ConnectionHandleSendResult ConnectionHandle::send_async(Bytes message, StreamSendPermit permit) const {
  if (dead_->load()) return {false, std::move(message)};
  // The permit must cover this very remote address and size, so one obtained for another
  // destination or a smaller message does not pass.
  if (!permit.covers(flow_.remote.socket_address, message.size())) return {false, std::move(message)};
  if (!channel_.try_send(message, std::move(permit))) return {false, std::move(message)};
  return {true, {}};
}

std::string ConnectionHandle::debug_string() const {
  return fmt::format("ConnectionHandle {{ connection_id: {}, flow: {}, channel: Sender {{ .. }}, dead: {} }}",
                     connection_id_, flow_debug(flow_), dead_->load());
}

namespace {

// Everything the three steps use, owned jointly through a shared_ptr that each run_steps coroutine
// holds. The steps themselves take it by reference, which stays valid because the coroutine
// awaiting them keeps that pointer.
struct LoopContext {
  ConnectionManager manager;
  std::shared_ptr<std::atomic<bool>> protected_;
  std::shared_ptr<SendQueue> queue;
  std::shared_ptr<ProtocolNetworkConnection> connection;
  std::shared_ptr<NetworkConnection::Stats> stats;
  std::shared_ptr<std::atomic<bool>> dead;
  std::uint64_t connection_id;
  Flow flow;
  // Written after each non-empty message received and read by the inactivity watcher. Sending does
  // not renew it.
  std::shared_ptr<std::atomic<Timestamp>> last_activity;
  // The node's log key: the loop's tasks run apart from the code that made the connection, and
  // every event of theirs names the node by it.
  std::string log_key;
};

// Logs a result that is not a value; a value logs nothing. The default argument for `location` is
// evaluated at the call, so the log names the caller's line and not this function.
void log_net_result(const NetworkResult<>& r, std::string_view operation, const LoopContext& ctx, std::string_view what,
                    std::source_location location = std::source_location::current()) {
  if (!log_enabled(LogLevel::Debug, "net")) return;
  std::string extra;
  if (log_enabled(LogLevel::Debug, "network_result")) {
    extra = fmt::format(": {} via protocol_connection={}", what, ctx.connection->debug_string());
  }
  std::string payload;
  if (const IoError* e = r.io_error()) {
    payload = e->to_string();
  } else {
    payload = std::string(r.text());
  }
  const std::string where = fmt::format("{}@{}:{}", location.file_name(), location.line(), location.column());
  switch (r.kind()) {
    case NetworkResultKind::Timeout: BRISEL_DEBUG_K("net", ctx.log_key, "Timeout at {} in {}{}", where, operation, extra); break;
    case NetworkResultKind::ServiceUnavailable:
      BRISEL_DEBUG_K("net", ctx.log_key, "ServiceUnavailable({}) at {} in {}{}", payload, where, operation, extra);
      break;
    case NetworkResultKind::NoConnection:
      BRISEL_DEBUG_K("net", ctx.log_key, "No connection({}) at {} in {}{}", payload, where, operation, extra);
      break;
    case NetworkResultKind::AlreadyExists:
      BRISEL_DEBUG_K("net", ctx.log_key, "Already exists({}) at {} in {}{}", payload, where, operation, extra);
      break;
    case NetworkResultKind::InvalidMessage:
      BRISEL_DEBUG_K("net", ctx.log_key, "Invalid message({}) at {} in {}{}", payload, where, operation, extra);
      break;
    case NetworkResultKind::Value: break;
  }
}

// Sends one queued message. Any failure ends the whole loop, and the message is not put back in
// the queue.
asio::awaitable<LoopAction> sender_step(const LoopContext& ctx) {
  auto message = co_await ctx.queue->receive();
  // Reached when the queue is closed and drained. The NetworkConnection holds a sender of its own,
  // so this takes more than the last handle going away.
  if (!message) {
    BRISEL_WARN_K("net", ctx.log_key, "receiving on a closed channel");
    co_return LoopAction::Finish;
  }
  ctx.manager.connection_table().touch_connection_by_id(ctx.connection_id);
  const Timestamp t = ctx.manager.now_us();
  auto sent = co_await ctx.connection->send(std::move(message->message), std::move(message->permit));
  if (!sent) {
    BRISEL_DEBUG_K("net", ctx.log_key, "{}", sent.error().to_string());
    co_return LoopAction::Finish;
  }
  if (!sent->is_value()) {
    log_net_result(*sent, "NetworkConnection::process_connection::sender", ctx, "send");
    co_return LoopAction::Finish;
  }
  {
    std::lock_guard lock(ctx.stats->mutex);
    auto& last = ctx.stats->stats.last_message_sent_time;
    // The times only move forward, so an earlier reading cannot overwrite a later one.
    if (!last || *last < t) last = t;
  }
  co_return LoopAction::Send;
}

// Receives until one non-empty message has been handled, then returns Recv. The envelope is
// awaited before the next recv(), so messages of one connection are handled one at a time and in
// order.
asio::awaitable<LoopAction> receiver_step(const LoopContext& ctx) {
  // An empty frame carries nothing: it is received and counted, but it neither keeps the
  // connection alive nor moves it away from eviction (else it would be a free keep-alive).
  for (;;) {
    const Timestamp t = ctx.manager.now_us();
    auto received = co_await ctx.connection->recv();
    if (received && received->is_value()) {
      std::lock_guard lock(ctx.stats->mutex);
      auto& last = ctx.stats->stats.last_message_recv_time;
      if (!last || *last < t) last = t;
    }
    auto network_manager = connection_network_manager(ctx.manager.registry());
    if (!received) {
      BRISEL_ERROR_K("net", ctx.log_key, "connection unable to receive: {}", received.error().to_string());
      co_return LoopAction::Finish;
    }
    const Address remote_ip = ctx.connection->flow().remote.socket_address.address;
    auto filter = network_manager->address_filter();
    // Checked after every receive, so an address punished while connected loses its connection at
    // the next frame, and that frame is dropped unhandled.
    if (filter->is_address_punished(remote_ip)) co_return LoopAction::Finish;
    switch (received->kind()) {
      case NetworkResultKind::NoConnection: {
        const auto& remote = ctx.connection->flow().remote;
        BRISEL_TRACE_K("net", ctx.log_key, "Connection closed from: {} ({})", socket_address_to_string(remote.socket_address),
                     protocol_type_name(remote.protocol_type));
        co_return LoopAction::Finish;
      }
      case NetworkResultKind::InvalidMessage:
        // An outbound connection was our choice of address and protocol, so a bad frame there may
        // just mean that something else answers on that port. Only inbound peers are punished for
        // it.
        if (ctx.connection->direction() == ConnectionDirection::Out) {
          BRISEL_DEBUG_K("net", ctx.log_key, "InvalidFraming on outbound {} (protocol collision, not punished): {}", flow_to_string(ctx.flow),
                       received->to_string());
        } else {
          BRISEL_DEBUG_K("net", ctx.log_key, "InvalidFraming on {}: {}", flow_to_string(ctx.flow), received->to_string());
          filter->punish_address(remote_ip, PunishmentCause::InvalidFraming);
        }
        co_return LoopAction::Finish;
      case NetworkResultKind::Timeout:
      case NetworkResultKind::ServiceUnavailable:
      case NetworkResultKind::AlreadyExists:
        log_net_result(received->cast<void>(), "NetworkConnection::process_connection::receiver", ctx, "recv");
        co_return LoopAction::Finish;
      case NetworkResultKind::Value: break;
    }
    Bytes message = std::move(*received).get();
    // Noted before the message is moved into on_recv_envelope, after which its size says nothing.
    const bool empty = message.empty();
    const std::string flow_text = flow_to_string(ctx.flow);
    auto outcome = co_await with_duration_limit(
        500'000,
        [&flow_text, &ctx](std::string_view report) {
          BRISEL_DEBUG_K("net", ctx.log_key, "on_recv_envelope: {} for {} ", report, flow_text);
        },
        network_manager->on_recv_envelope(std::move(message), ctx.flow));
    if (!outcome) {
      BRISEL_DEBUG_K("net", ctx.log_key, "failed to process received envelope: {}", outcome.error());
      co_return LoopAction::Finish;
    }
    if (empty) continue;
    ctx.manager.connection_table().touch_connection_by_id(ctx.connection_id);
    co_return LoopAction::Recv;
  }
}

// Returns Timeout once nothing has been received for timeout_us. Instead of polling it sleeps for
// the time remaining: with a limit of 10 s and 4 s elapsed it sleeps 6000 ms, then looks again,
// since a message may have arrived meanwhile.
asio::awaitable<LoopAction> inactivity_watcher(const LoopContext& ctx, TimestampDuration timeout_us) {
  for (;;) {
    // While protected, the connection is looked at once per full timeout, so the end of protection
    // can go unnoticed for that long. Protection does not renew last_activity: idle time gathered
    // under it counts as soon as the flag is seen cleared.
    if (ctx.protected_->load()) {
      co_await sleep(static_cast<std::uint32_t>(timeout_us / 1000));
      continue;
    }
    const Timestamp now = ctx.manager.now_us();
    const Timestamp last = ctx.last_activity->load();
    // Clamped because the subtraction would go wrong if last_activity was stored after `now` was
    // read.
    const TimestampDuration elapsed = now > last ? now - last : 0;
    if (elapsed >= timeout_us) {
      BRISEL_TRACE_K("net", ctx.log_key, "Connection inactivity timeout on {}", flow_debug(ctx.flow));
      co_return LoopAction::Timeout;
    }
    co_await sleep(static_cast<std::uint32_t>((timeout_us - elapsed) / 1000));
  }
}

// One run of the loop: its sub-steps run as three tasks on one strand of their own (the sender,
// the receiver and the inactivity watcher), each repeating its step until it gives something
// other than Send/Recv, which becomes the loop's outcome. The two stop tokens are bindings that
// set the outcome; nothing else waits on them. The strand serialises the sub-steps with the
// cancellation that abandons them at the end of the loop.
struct LoopRun {
  explicit LoopRun(const boost::asio::any_io_executor& ex)
      : strand(asio::make_strand(asio::prefer(ex, asio::execution::relationship.continuation))) {}

  asio::any_io_executor strand;
  WaitableValue<LoopAction> outcome;
  std::mutex mutex;
  // Indexed like `signals` by step: 0 sender, 1 receiver, 2 inactivity watcher. Guarded by
  // `mutex`, as is `drained`.
  bool done[3] = {false, false, false};
  // Set by stop_steps while it waits; the last step to end takes it and wakes the waiter. Null
  // when nobody is waiting.
  std::shared_ptr<detail::WaitNode> drained;
  asio::cancellation_signal signals[3];

  bool all_done() const { return done[0] && done[1] && done[2]; }
};

// Repeats one step until it returns something other than Send or Recv. `ctx` and `run` are taken
// by value so that the coroutine frame keeps them alive while a step is suspended.
asio::awaitable<void> run_steps(std::shared_ptr<LoopContext> ctx, std::shared_ptr<LoopRun> run, int which,
                                TimestampDuration timeout_us) {
  for (;;) {
    LoopAction a = LoopAction::Finish;
    if (which == 0) {
      a = co_await sender_step(*ctx);
    } else if (which == 1) {
      a = co_await receiver_step(*ctx);
      // Stored only after the envelope has been handled. The watcher runs during that time, so
      // handling that takes longer than the inactivity limit counts as silence.
      if (a == LoopAction::Recv) ctx->last_activity->store(ctx->manager.now_us());
    } else {
      a = co_await inactivity_watcher(*ctx, timeout_us);
    }
    if (a != LoopAction::Send && a != LoopAction::Recv) {
      run->outcome.set(a);
      co_return;
    }
  }
}

void start_steps(const std::shared_ptr<LoopContext>& ctx, const std::shared_ptr<LoopRun>& run,
                 TimestampDuration timeout_us) {
  for (int which = 0; which < 3; ++which) {
    asio::co_spawn(run->strand, run_steps(ctx, run, which, timeout_us),
                   asio::bind_cancellation_slot(run->signals[which].slot(), [run, which](std::exception_ptr e) {
                     // The spawn machinery still touches the slot after this returns.
                     asio::defer(run->strand, [keep = run] {});
                     // A step that fails (a cancelled wait unwinds this way too) ends the loop; an
                     // outcome already set stays.
                     if (e) run->outcome.set(LoopAction::Finish);
                     std::shared_ptr<detail::WaitNode> wake;
                     {
                       std::lock_guard lock(run->mutex);
                       // Marked for normal ends and exceptions alike, or stop_steps would wait
                       // forever. The wake-up comes after the lock is released, because the woken
                       // task takes the same mutex.
                       run->done[which] = true;
                       if (run->all_done()) wake = std::move(run->drained);
                     }
                     if (wake) wake->wake();
                   }));
  }
}

// Abandons the sub-steps still pending and waits until all three have ended.
asio::awaitable<void> stop_steps(std::shared_ptr<LoopRun> run) {
  // Signals are emitted on the strand because a cancellation signal is not thread-safe: emitting
  // it elsewhere could collide with a step that is just installing or clearing its handler.
  asio::dispatch(run->strand, [run] {
    for (int which = 0; which < 3; ++which) {
      bool running;
      {
        std::lock_guard lock(run->mutex);
        running = !run->done[which];
      }
      if (running) run->signals[which].emit(asio::cancellation_type::terminal);
    }
  });
  for (;;) {
    // A fresh node for each round, registered under the same lock that checks all_done(). A step
    // ending before the check is seen by it, and one ending after finds the node and wakes it, so
    // no wake-up is lost.
    auto node = detail::WaitNode::make();
    {
      std::lock_guard lock(run->mutex);
      if (run->all_done()) co_return;
      run->drained = node;
    }
    // Not woken: this task is being unwound (runtime shutdown); the steps own what they use.
    if (!co_await node->wait()) co_return;
  }
}

// The connection's main task. It starts the steps, waits for the first outcome and tears down in a
// fixed order. Everything comes in by value or shared_ptr, so it does not depend on the
// NetworkConnection staying alive.
asio::awaitable<void> process_connection(ConnectionManager manager, StopToken manager_stop,
                                         std::shared_ptr<std::atomic<bool>> protected_flag,
                                         std::shared_ptr<SendQueue> queue,
                                         std::shared_ptr<ProtocolNetworkConnection> connection,
                                         std::shared_ptr<NetworkConnection::Stats> stats, StopToken stop,
                                         std::shared_ptr<std::atomic<bool>> dead, std::uint64_t connection_id, Flow flow) {
  // A spawned task may start at once on the creating thread, which can still hold the manager's
  // state lock: step off it before anything can end the loop and report back.
  co_await sleep(0);
  const std::string key(manager.registry().log_key());
  BRISEL_TRACE_K("net", key, "Starting process_connection loop for id={}, {}", connection_id, flow_debug(flow));
  // last_activity starts at the present time, which gives a new connection a full inactivity
  // period before its first message.
  auto ctx = std::make_shared<LoopContext>(LoopContext{manager, std::move(protected_flag), std::move(queue), connection,
                                                       std::move(stats), dead, connection_id, flow,
                                                       std::make_shared<std::atomic<Timestamp>>(manager.now_us()), key});
  // Milliseconds to microseconds, the unit of now_us(): 10000 ms becomes 10000000. The conversion
  // comes first so that the product is computed in TimestampDuration.
  const TimestampDuration timeout_us = TimestampDuration(manager.connection_inactivity_timeout_ms()) * 1000;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<LoopRun>(executor);
  start_steps(ctx, run, timeout_us);
  {
    // Either stop token ends the loop as a finished sub-step would.
    const auto finish = [out = run->outcome] () mutable { out.set(LoopAction::Finish); };
    // Both bindings end with this block, so neither token can act on the run during the teardown
    // below.
    StopBinding own_stop(stop, finish);
    StopBinding manager_stopping(manager_stop, finish);
    (void)co_await run->outcome.wait();
  }
  // Set before the report, so that handles already refuse new messages when the manager hears that
  // the connection has finished.
  dead->store(true);
  manager.report_connection_finished(connection_id);
  auto closed = co_await connection->close();
  if (!closed) BRISEL_DEBUG_K("net", key, "Protocol connection close error: {}", closed.error().to_string());
  BRISEL_TRACE_K("net", key, "Connection loop exited flow={}", flow_debug(flow));
  // Sub-steps still pending are abandoned only now, after the close.
  auto stopping = stop_steps(run);
  co_await std::move(stopping);
  // Comes last, when no sender step can still be popping. Messages not sent by now are discarded.
  ctx->queue->close_receiver();
}

}  // namespace

// Builds the connection and starts its loop. The caller gives up the protocol connection, which
// from here on belongs to the loop task; the returned object keeps only copies of its flow and
// direction.
std::unique_ptr<NetworkConnection> NetworkConnection::from_protocol(const ConnectionManager& manager,
                                                                    StopToken manager_stop,
                                                                    ProtocolNetworkConnectionPtr protocol_connection,
                                                                    std::uint64_t connection_id,
                                                                    std::optional<DialInfo> opt_dial_info) {
  std::unique_ptr<NetworkConnection> c(new NetworkConnection());
  // Flow and direction are read now because protocol_connection is moved away below.
  c->flow_ = protocol_connection->flow();
  c->direction_ = protocol_connection->direction();
  c->speakers_ = std::make_shared<ConnectionSpeakers>();
  auto queue = std::make_shared<SendQueue>();
  c->sender_.emplace(queue);
  c->stats_ = std::make_shared<Stats>();
  c->stop_source_.emplace();
  c->protected_ = std::make_shared<std::atomic<bool>>(false);
  c->dead_ = std::make_shared<std::atomic<bool>>(false);
  c->connection_id_ = connection_id;
  c->opt_dial_info_ = std::move(opt_dial_info);
  std::shared_ptr<ProtocolNetworkConnection> shared_connection(std::move(protocol_connection));
  // Spawned once all the shared state exists, since the task may begin running before spawn
  // returns.
  c->processor_ = spawn(process_connection(manager, std::move(manager_stop), c->protected_, queue,
                                           std::move(shared_connection), c->stats_, c->stop_source_->token(), c->dead_,
                                           connection_id, c->flow_));
  c->established_time_ = manager.now_us();
  return c;
}

NetworkConnection::~NetworkConnection() {
  // Remaining references are reported only if close() was never called, as close() clears
  // stop_source_.
  if (ref_count_ != 0 && stop_source_) {
    BRISEL_ERROR("net", "ref_count for network connection should be zero: {}", debug_string());
  }
}

NetworkConnectionStats NetworkConnection::stats() const {
  std::lock_guard lock(stats_->mutex);
  return stats_->stats;
}

// Each handle copies *sender_ and so counts as a sender. It stays usable after this object is
// gone, and then reports the end through the shared dead_ flag.
ConnectionHandle NetworkConnection::get_handle() const {
  return ConnectionHandle(connection_id_, flow_, direction_, *sender_, dead_, speakers_);
}

// Keeps the connection from timing out for inactivity. The watcher sees only the shared flag; the
// node reference is held here and shown in the debug output. It does not stop close() or a failed
// step from ending the connection.
void NetworkConnection::protect(ConnectionNodeRefPtr node) {
  protected_nr_ = std::move(node);
  protected_->store(true);
}

void NetworkConnection::unprotect() {
  protected_nr_.reset();
  protected_->store(false);
}

// Returns without waiting. Handles refuse messages at once through dead_, while the loop still has
// its teardown to do; use join() to wait for that. A second call changes nothing.
void NetworkConnection::close() {
  dead_->store(true);
  stop_source_.reset();
}

// Waits for the loop task, including its teardown. Returns at once if there is no task or it has
// already completed. It does not ask the loop to stop, so without close() it may wait as long as
// the connection lasts.
asio::awaitable<void> NetworkConnection::join() {
  if (processor_.valid() && !processor_.completed()) co_await processor_.join();
}

std::string NetworkConnection::debug_print(Timestamp now) const {
  const NetworkConnectionStats s = stats();
  auto since = [now](const std::optional<Timestamp>& t) {
    // A time later than `now` is shown as zero, since the loop may update the statistics after the
    // caller read the clock. "---" means nothing was sent or received yet.
    return t ? format_duration(now > *t ? now - *t : 0) : std::string("---");
  };
  return fmt::format("{} | {} | est {} sent {} rcvd {} refcount {}{}", flow_to_string(flow_), connection_id_,
                     format_duration(now > established_time_ ? now - established_time_ : 0),
                     since(s.last_message_sent_time), since(s.last_message_recv_time), ref_count_,
                     protected_nr_ ? " PROTECTED:" + protected_nr_->to_string() : std::string());
}

std::string NetworkConnection::debug_string() const {
  std::string dial = "None";
  if (opt_dial_info_) {
    dial = fmt::format("Some({}:{})", protocol_type_name(dial_info_protocol_type(*opt_dial_info_)),
                       socket_address_to_string(dial_info_socket_address(*opt_dial_info_)));
  }
  return fmt::format(
      "NetworkConnection {{ connection_id: {}, opt_dial_info: {}, flow: {}, processor: {}, established_time: {}, "
      "stats: {}, sender: Sender {{ .. }}, stop_source: {}, protected_nr: {}, ref_count: {} }}",
      connection_id_, dial, flow_debug(flow_), processor_.valid() ? "Some(MustJoinHandle)" : "None", established_time_,
      network_connection_stats_debug(stats()), stop_source_ ? "Some(StopSource)" : "None",
      protected_nr_ ? "Some(" + protected_nr_->to_string() + ")" : std::string("None"), ref_count_);
}

}  // namespace brisel
