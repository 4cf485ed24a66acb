#include "brisel-core/src/rpc_processor/fanout/fanout_call.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <variant>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/rpc_processor/rpc_channel.hpp"
#include "brisel-core/src/rpc_processor/rpc_log.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace {

constexpr Timestamp kMaxTimestamp = std::numeric_limits<Timestamp>::max();
constexpr std::uint32_t kTickMs = 100;

Timestamp saturating_add(Timestamp a, TimestampDuration b) { return a > kMaxTimestamp - b ? kMaxTimestamp : a + b; }

TimestampDuration saturating_mul(TimestampDuration a, std::uint64_t b) {
  if (a != 0 && b > kMaxTimestamp / a) return kMaxTimestamp;
  return a * b;
}

FanoutClock clock_of(const FanoutCall& call) {
  FanoutClock c = call.clock;
  FanoutClock d = default_fanout_clock();
  if (!c.now) c.now = d.now;
  if (!c.sleep) c.sleep = d.sleep;
  return c;
}

// What ends the run's wait: a task of the set, the caller's token, or the run's timer.
struct TaskEnded {
  RPCResult<FanoutDoneResult> result;
  // A task that ended by an exception: the run rethrows it.
  std::exception_ptr thrown = nullptr;
};
struct Stopped {};
struct TimerFired {
  std::uint64_t generation = 0;
};
using RunEvent = std::variant<TaskEnded, Stopped, TimerFired>;

// The event of the highest rank among those waiting: a task's end, then the caller's token, then
// the timer (events found at the same wake are looked at in that order).
int rank(const RunEvent& e) { return static_cast<int>(e.index()); }

FanoutResult take_result(FanoutCallContext& ctx) {
  FanoutResult out = std::move(ctx.result);
  ctx.result = FanoutResult{};
  ctx.closed = true;
  return out;
}

// How a token stops one wait of a lane (its call to a node, its wait for work) while the lane
// goes on. The token is bound for the length of the wait, not raced around it: a race would run
// the wait as a task of its own beside the lane, and every answer would hop from the call's body
// to that task and on to the lane. A token that fires emits a terminal cancellation on the lane's
// own signal, on the run's strand where the lane runs, if the lane is still in that wait: the wait
// ends as aborted, and the lane takes the cancellation back before it goes on. A stop of the whole
// set taken back with it is not lost: the run stops its set only after it fired the fanout's token
// and every node's, so each later wait of the lane is refused at once and the lane ends. The
// fields below are read and written on that strand only.
struct LaneStop {
  explicit LaneStop(Executor s) : strand(std::move(s)) {}
  Executor strand;
  std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();
  // The bound wait the lane is in (0: none), and the last one handed out.
  std::uint64_t armed = 0;
  std::uint64_t last = 0;
  // A token has stopped the lane since it last took the cancellation back.
  bool fired = false;
};

// One wait of the lane, bounded by `token` while this lives. Made and dropped by the lane, on the
// strand. A token that has fired already stops the wait before it starts: its co_await is refused.
class LaneWaitBound {
 public:
  LaneWaitBound(std::shared_ptr<LaneStop> stop, const StopToken& token)
      : stop_(std::move(stop)), id_(++stop_->last), binding_(token, [s = stop_, id = id_] { fire(s, id); }) {
    // Armed only now: a token that fired already has run its routine above, before the wait was
    // armed, so its stop is taken here, at once, on the lane's own turn.
    if (binding_.stopped()) {
      stop_->fired = true;
      stop_->signal->emit(boost::asio::cancellation_type::terminal);
    } else {
      stop_->armed = id_;
    }
  }
  ~LaneWaitBound() {
    if (stop_->armed == id_) stop_->armed = 0;
  }
  LaneWaitBound(const LaneWaitBound&) = delete;
  LaneWaitBound& operator=(const LaneWaitBound&) = delete;

 private:
  static void fire(const std::shared_ptr<LaneStop>& stop, std::uint64_t id) {
    boost::asio::dispatch(stop->strand, [stop, id] {
      if (stop->armed != id) return;
      stop->armed = 0;
      stop->fired = true;
      stop->signal->emit(boost::asio::cancellation_type::terminal);
    });
  }

  std::shared_ptr<LaneStop> stop_;
  std::uint64_t id_;
  StopBinding binding_;
};

// `op` awaited in the lane's own task with `token` bound for its length: nothing when the token
// stopped it, else its output. A token that stopped it wins over an output that came in meanwhile,
// as it would have had it fired a moment sooner, and its cancellation is taken back so that the
// lane goes on (every co_await would be refused while it stands; a this_coro step never is).
// Anything else that ends the wait (the run's set stopping the lane) ends the lane.
template <class T>
boost::asio::awaitable<std::optional<T>> lane_wait(std::shared_ptr<LaneStop> stop, StopToken token,
                                                   boost::asio::awaitable<T> op) {
  std::optional<T> out;
  try {
    const LaneWaitBound bound(stop, token);
    out.emplace(co_await std::move(op));
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted || !stop->fired) throw;
  }
  if (stop->fired) {
    stop->fired = false;
    co_await boost::asio::this_coro::reset_cancellation_state();
    out.reset();
  }
  co_return out;
}

// What the lanes of one run share beside the context, under the context's mutex: how many of them
// are in a call to a node. Such a lane's answer, once its call's body has it, is the lane's turn
// queued on the run's strand.
struct LaneBoard {
  std::size_t calling = 0;
};

// Whether the fanout's result is final, with the context's mutex held: the done check ended the
// fanout, or the run has taken the result. Nothing a lane files after that counts.
bool result_final(const FanoutCallContext& ctx) {
  return ctx.closed || ctx.last_done == FanoutDoneResult::Terminate;
}

// A lane's call to a node, counted on the board while it lasts, however it ends.
class CallingMark {
 public:
  CallingMark(FanoutCallContext& ctx, LaneBoard& board) : ctx_(ctx), board_(board) {
    std::lock_guard lock(ctx_.mutex);
    ++board_.calling;
  }
  ~CallingMark() {
    std::lock_guard lock(ctx_.mutex);
    --board_.calling;
  }
  CallingMark(const CallingMark&) = delete;
  CallingMark& operator=(const CallingMark&) = delete;

 private:
  FanoutCallContext& ctx_;
  LaneBoard& board_;
};

// One lane: asks the queue for a node, runs the routine on it, files the verdict, merges the named
// peers, and checks whether the fanout is done; then again. `Terminate` or `Complete`, or the
// routine's error. Every lane of one fanout shares its `board`.
boost::asio::awaitable<RPCResult<FanoutDoneResult>> fanout_lane_worker(std::string lane, std::shared_ptr<const FanoutCall> call,
                                                               std::shared_ptr<FanoutCallContext> ctx,
                                                               std::shared_ptr<LaneBoard> board,
                                                               std::shared_ptr<LaneStop> stop);

}  // namespace

std::string_view fanout_result_kind_name(FanoutResultKind kind) {
  switch (kind) {
    case FanoutResultKind::Incomplete: return "Incomplete";
    case FanoutResultKind::Timeout: return "Timeout";
    case FanoutResultKind::Consensus: return "Consensus";
    case FanoutResultKind::Exhausted: return "Exhausted";
  }
  return "Unknown";
}

std::string_view fanout_done_result_name(FanoutDoneResult r) {
  switch (r) {
    case FanoutDoneResult::Terminate: return "Terminate";
    case FanoutDoneResult::Complete: return "Complete";
    case FanoutDoneResult::Continue: return "Continue";
  }
  return "Unknown";
}

FanoutClock default_fanout_clock() {
  return FanoutClock{&get_monotonic_timestamp, [](std::uint32_t ms) { return brisel::sleep(ms); }};
}

FanoutDoneResult fanout_check_done(const FanoutCall& call, FanoutCallContext& ctx, Timestamp now) {
  if (ctx.last_done == FanoutDoneResult::Terminate) return FanoutDoneResult::Terminate;
  FanoutResult result;
  bool incomplete = false;
  std::size_t i = 0;
  ctx.queue->for_each_in_order([&](const NodeId&, const FanoutQueueEntry& e) {
    switch (e.history.state) {
      case FanoutNodeState::Queued:
      case FanoutNodeState::InProgress:
        if (i < call.consensus_width) incomplete = true;
        break;
      case FanoutNodeState::Accepted:
        result.value_nodes.push_back(e.node_ref);
        if (i < call.consensus_width) result.consensus_nodes.push_back(e.node_ref);
        break;
      case FanoutNodeState::Stale:
        result.value_nodes.push_back(e.node_ref);
        break;
      default:
        break;
    }
    ++i;
  });
  if (result.consensus_nodes.size() >= call.consensus_count) {
    result.kind = FanoutResultKind::Consensus;
  } else {
    result.kind = incomplete ? FanoutResultKind::Incomplete : FanoutResultKind::Exhausted;
  }
  const FanoutDoneResult answer = call.check_done ? call.check_done(result) : FanoutDoneResult::Continue;
  ctx.result = std::move(result);
  ctx.last_done = answer;
  if (answer != FanoutDoneResult::Continue) {
    if (!ctx.done_ts) ctx.done_ts = now;
    // Dropping the source fires every token of it: waiting lanes and the ticker end.
    ctx.stop_source.reset();
  }
  return answer;
}

void fanout_init_closest_nodes(const FanoutCall& call, FanoutQueue& queue, Timestamp now) {
  if (!call.routing_table) return;
  // Only nodes the table holds peer info for, and that the call's filter accepts.
  auto filter = [&call](const PeerInfoPtr& pi) { return pi && (!call.node_info_filter || call.node_info_filter(pi)); };
  auto nodes = call.routing_table->closest_nodes_filtered(call.node_count, call.hash_coordinate, filter);
  queue.add(nodes, now);
}

std::vector<RPCNodeRefPtr> fanout_register_peers(RPCRoutingTableAccess& table, RoutingDomain domain,
                                                 const FanoutNodeInfoFilter& filter,
                                                 const std::vector<PeerInfoPtr>& peers) {
  std::vector<PeerInfoPtr> kept;
  std::set<NodeId> seen;
  for (const auto& pi : peers) {
    if (!pi) continue;
    if (filter && !filter(pi)) continue;
    // A peer named by another node is taken in the exchange's own routing domain only, and only
    // with dial info that lies in that domain: a node cannot aim us at addresses elsewhere.
    if (pi->routing_domain != domain) continue;
    bool outside = false;
    for (const auto& d : pi->node_info.dial_info_detail_list) {
      auto in = table.routing_domain_for_address(dial_info_socket_address(d.dial_info));
      if (!in || *in != domain) outside = true;
    }
    if (outside) continue;
    bool duplicate = false;
    for (const auto& id : pi->node_ids.items) {
      if (!seen.insert(id).second) duplicate = true;
    }
    if (duplicate) continue;
    kept.push_back(pi);
  }
  if (kept.empty()) return {};
  return table.register_peer_info_list(kept);
}

boost::asio::awaitable<FanoutDoneResult> fanout_dispatch_tick(FanoutClock clock, StopToken stop) {
  auto raced = timeout_at_stop_token(std::move(stop), clock.sleep(kTickMs));
  const bool slept = (co_await std::move(raced)).has_value();
  co_return slept ? FanoutDoneResult::Continue : FanoutDoneResult::Complete;
}

namespace {

boost::asio::awaitable<RPCResult<FanoutDoneResult>> fanout_lane_worker(std::string lane, std::shared_ptr<const FanoutCall> call,
                                                               std::shared_ptr<FanoutCallContext> ctx,
                                                               std::shared_ptr<LaneBoard> board,
                                                               std::shared_ptr<LaneStop> stop) {
  const FanoutClock clock = clock_of(*call);
  const std::string& name = call->name;
  const std::string& key = call->log_key;
  StopToken fanout_token;
  {
    std::lock_guard lock(ctx->mutex);
    // The lanes start as tasks of their own: on a loaded runtime one may first run after another
    // lane's answer made the fanout done, which dropped the source. It has nothing left to do,
    // as a lane whose token fires while it waits for work; failing would fail a finished fanout.
    if (!ctx->stop_source) {
      BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Lane done", name, lane);
      co_return FanoutDoneResult::Complete;
    }
    fanout_token = ctx->stop_source->token();
  }
  for (;;) {
    std::optional<OneShot<FanoutWork>::Receiver> receiver;
    {
      std::lock_guard lock(ctx->mutex);
      // A final result hands out no more work that counts: a lane whose call the run cut ends here
      // rather than take node after node from the queue only to have each cut at once, on the
      // strand the run's result waits for. A fanout that is only complete still hands out the
      // nodes it has at once: a later answer may have made it not done again.
      if (result_final(*ctx)) {
        BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Lane done", name, lane);
        co_return FanoutDoneResult::Complete;
      }
      BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Requesting work", name, lane);
      FanoutQueue& queue = *ctx->queue;
      receiver.emplace(queue.request_work(lane));
      // Nothing in flight and nothing the queue would hand out: only answers bring nodes or let the
      // throttle release more, and none is coming. The nodes the throttle holds back will not be
      // asked, so the result is made final, and this lane and every waiting one end (their
      // channels close) rather than wait out the time-out.
      const Timestamp now = clock.now();
      if (!queue.has_more_work(now)) {
        if (queue.disqualify_queued(now) > 0) (void)fanout_check_done(*call, *ctx, now);
        queue.drop_requests();
      }
    }
    // An item already handed out wins over the fanout's token.
    std::optional<Result<FanoutWork, std::string>> item = receiver->try_recv();
    if (!item) {
      // Named steps: g++ 12 mishandles some temporaries inside a co_await expression.
      auto waiting = lane_wait(stop, fanout_token, receiver->recv());
      item = co_await std::move(waiting);
    }
    receiver.reset();
    if (!item || !*item) {
      BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Lane done", name, lane);
      co_return FanoutDoneResult::Complete;
    }
    FanoutWork work = std::move(**item);
    item.reset();

    // The routine runs in the lane's own task: its call's body answers straight to this lane.
    std::optional<RPCResult<NodeCallOutput>> called;
    {
      const CallingMark calling(*ctx, *board);
      auto calling_node = lane_wait(stop, work.stop_token, call->node_routine(work.node_ref));
      called = co_await std::move(calling_node);
    }
    if (!called) {
      BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Work cancelled, lane checking for more work", name, lane);
      continue;
    }
    if (!*called) {
      BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Error occurred, terminating fanout: {}", name, lane,
                     called->error().to_string());
      co_return Err(std::move(called->error()));
    }
    NodeCallOutput output = std::move(**called);
    std::vector<RPCNodeRefPtr> found;
    if (call->routing_table && !output.peers.empty()) {
      found = fanout_register_peers(*call->routing_table, call->routing_domain, call->node_info_filter, output.peers);
    }

    FanoutDoneResult done;
    {
      std::lock_guard lock(ctx->mutex);
      if (result_final(*ctx)) {
        // This answer would not be in the result.
        BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Lane done", name, lane);
        co_return FanoutDoneResult::Complete;
      }
      const Timestamp now = clock.now();
      FanoutQueue& queue = *ctx->queue;
      NodeCallFold folded{output.disposition, true};
      if (output.fold) folded = output.fold();
      if (!folded.keep_peers) found.clear();
      const NodeCallDisposition disposition = folded.disposition;
      switch (disposition) {
        case NodeCallDisposition::Timeout: queue.timeout(work.node_ref, now); break;
        case NodeCallDisposition::Disqualified: queue.disqualified(work.node_ref, now); break;
        case NodeCallDisposition::Rejected: queue.rejected(work.node_ref, now); break;
        case NodeCallDisposition::Stale: queue.stale(work.node_ref, now); break;
        case NodeCallDisposition::Accepted:
          queue.accepted(work.node_ref, now);
          ctx->activity_ts = now;
          break;
        case NodeCallDisposition::AcceptedRequeue:
          queue.all_accepted_to_queued(now);
          queue.accepted(work.node_ref, now);
          ctx->activity_ts = now;
          break;
        case NodeCallDisposition::AcceptedSupersede:
          queue.all_accepted_to_stale(now);
          queue.accepted(work.node_ref, now);
          ctx->activity_ts = now;
          break;
      }
      queue.add(found, now);
      done = fanout_check_done(*call, *ctx, now);
      switch (done) {
        case FanoutDoneResult::Continue:
          BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Work done, lane checking for more work", name, lane);
          break;
        case FanoutDoneResult::Complete:
          BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Fanout done, letting other lanes complete", name, lane);
          break;
        case FanoutDoneResult::Terminate:
          BRISEL_DEBUG_K(kFanoutTarget, key, "{}[{}]: Fanout done, terminating all other lanes", name, lane);
          break;
      }
    }
    if (done != FanoutDoneResult::Continue) co_return done;
    // Answers other lanes already hold are filed before this lane asks for another node: one of
    // them may complete the fanout, and a question started ahead of it would be one the fanout
    // does not need (answers that come close together are otherwise filed one by one, each lane
    // sending its next question before the next answer is looked at). An answer in hand takes two
    // turns queued on the run's strand, its call's body's and then its lane's: two steps back let
    // every such answer be filed first. A lane that another one's answer ended meanwhile ends at
    // the top of the loop.
    for (int pass = 0; pass < 2; ++pass) {
      bool wait = false;
      {
        std::lock_guard lock(ctx->mutex);
        wait = call->file_held_answers_first && board->calling > 0 && ctx->last_done == FanoutDoneResult::Continue;
      }
      if (!wait) break;
      auto on = co_await boost::asio::this_coro::executor;
      auto step_back = boost::asio::post(on, boost::asio::use_awaitable);
      co_await std::move(step_back);
    }
  }
}

}  // namespace

namespace {

using EventQueue = RPCQueue<RunEvent>;

struct RunState {
  std::shared_ptr<const FanoutCall> call;
  // The set's strand: its lanes, ticker, watcher and timers run there.
  Executor strand;
  FanoutClock clock;
  std::shared_ptr<FanoutCallContext> ctx;
  std::shared_ptr<detail::TaskGroup> group;
  std::optional<EventQueue::Sender> events_tx;
  std::optional<EventQueue::Receiver> events_rx;
  // Lanes and tickers in the set (the watcher and timers are not counted).
  std::size_t live = 0;
  std::uint64_t timer_generation = 0;
  std::optional<Timestamp> timer_armed_until;
};

// `signal`: the task's cancellation, when its caller emits on it too (a lane's LaneStop).
void spawn_reporting(RunState& st, boost::asio::awaitable<RPCResult<FanoutDoneResult>> task,
                     std::shared_ptr<boost::asio::cancellation_signal> signal = nullptr) {
  ++st.live;
  if (!signal) signal = std::make_shared<boost::asio::cancellation_signal>();
  st.group->spawn([](boost::asio::awaitable<RPCResult<FanoutDoneResult>> t,
                     EventQueue::Sender tx) -> boost::asio::awaitable<void> {
    std::optional<RPCResult<FanoutDoneResult>> r;
    std::exception_ptr thrown;
    try {
      r.emplace(co_await std::move(t));
    } catch (const boost::system::system_error& e) {
      // The set's own cancellation, once the run has ended: nobody reads the event.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      thrown = std::current_exception();
    } catch (...) {
      // A lane that throws ends the run with its exception, as one task would: the run does not
      // wait for an end that the lane never reports.
      thrown = std::current_exception();
    }
    if (thrown) {
      (void)tx.try_send(RunEvent{TaskEnded{Err(RPCError::internal("fanout task failed")), thrown}});
      co_return;
    }
    (void)tx.try_send(RunEvent{TaskEnded{std::move(*r)}});
  }(std::move(task), *st.events_tx), std::move(signal));
}

void spawn_ticker(RunState& st, StopToken token) {
  auto tick = [](FanoutClock clock, StopToken t) -> boost::asio::awaitable<RPCResult<FanoutDoneResult>> {
    co_return co_await fanout_dispatch_tick(std::move(clock), std::move(t));
  };
  spawn_reporting(st, tick(st.clock, std::move(token)));
}

// A timer that reports once the run's clock reaches `until`; a newer one supersedes it. Its sleep
// is measured when the timer starts, not when it was asked for: the lanes move the clock meanwhile.
void arm_timer(RunState& st, Timestamp until) {
  const std::uint64_t generation = ++st.timer_generation;
  st.timer_armed_until = until;
  st.group->spawn([](FanoutClock clock, Timestamp u, std::uint64_t g,
                     EventQueue::Sender tx) -> boost::asio::awaitable<void> {
    const Timestamp now = clock.now();
    if (now < u) {
      // Whole milliseconds, rounded up, so that the timer does not end before `until`; a wait
      // too long for 32 bits waits the longest it can.
      const TimestampDuration left = u - now;
      const auto ms = duration_to_ms_checked(left > std::numeric_limits<TimestampDuration>::max() - 999 ? left : left + 999);
      co_await clock.sleep(ms ? *ms : 0xffffffffu);
    }
    (void)tx.try_send(RunEvent{TimerFired{g}});
  }(st.clock, until, generation, *st.events_tx));
}

// The next event: the first to arrive, or a waiting one of higher rank.
boost::asio::awaitable<RunEvent> next_event(RunState& st) {
  auto first = co_await st.events_rx->recv();
  if (!first) log_expect_failed(kOptionUnwrapMessage);
  RunEvent best = std::move(*first);
  std::vector<RunEvent> rest;
  while (auto more = st.events_rx->try_recv()) {
    if (rank(*more) < rank(best)) std::swap(*more, best);
    rest.push_back(std::move(*more));
  }
  // The others go back, to be looked at on the next pass.
  for (auto& e : rest) (void)st.events_tx->try_send(std::move(e));
  co_return best;
}

RPCResult<FanoutResult> timeout_path(RunState& st) {
  const FanoutCall& call = *st.call;
  std::lock_guard lock(st.ctx->mutex);
  const Timestamp now = st.clock.now();
  st.ctx->queue->all_unfinished_to_timeout(now);
  BRISEL_DEBUG_K(kFanoutTarget, call.log_key, "{}: Timeout FanoutQueue:\n{}", call.name,
                 st.ctx->queue->node_list_display());
  const FanoutDoneResult done = fanout_check_done(call, *st.ctx, now);
  FanoutResult out = take_result(*st.ctx);
  if (done == FanoutDoneResult::Continue) out.kind = FanoutResultKind::Timeout;
  return out;
}

RPCResult<FanoutResult> finish_path(RunState& st) {
  const FanoutCall& call = *st.call;
  std::lock_guard lock(st.ctx->mutex);
  BRISEL_DEBUG_K(kFanoutTarget, call.log_key, "{}: Finished FanoutQueue:\n{}", call.name,
                 st.ctx->queue->node_list_display());
  return take_result(*st.ctx);
}

boost::asio::awaitable<RPCResult<FanoutResult>> run_loop(RunState& st, StopToken caller_stop) {
  const FanoutCall& call = *st.call;
  // The caller's token reaches the loop as an event.
  st.group->spawn([](StopToken t, EventQueue::Sender tx) -> boost::asio::awaitable<void> {
    co_await t.wait();
    (void)tx.try_send(RunEvent{Stopped{}});
  }(caller_stop, *st.events_tx));

  StopToken internal_token;
  {
    std::lock_guard lock(st.ctx->mutex);
    if (!st.ctx->stop_source) co_return Err(RPCError::internal("should have stop source"));
    internal_token = st.ctx->stop_source->token();
  }
  // The run's time counts from before its lanes start: they run beside this loop and may ask many
  // nodes before it reads the clock again, and a later start would let the run outlast its bound.
  const Timestamp start = st.clock.now();
  auto board = std::make_shared<LaneBoard>();
  for (std::uint64_t i = 0; i < call.fanout; ++i) {
    auto stop = std::make_shared<LaneStop>(st.strand);
    auto signal = stop->signal;
    spawn_reporting(st, fanout_lane_worker(fmt::format("lane#{}", i), st.call, st.ctx, board, std::move(stop)),
                    std::move(signal));
  }
  spawn_ticker(st, internal_token);

  Timestamp deadline = saturating_add(start, call.timeout_us);
  // However the deadline moves, the run ends by this time.
  const Timestamp hard_deadline = saturating_add(start, saturating_mul(call.timeout_us, kFanoutRunTimeoutFactor));

  for (;;) {
    const Timestamp now = st.clock.now();
    {
      std::lock_guard lock(st.ctx->mutex);
      if (!st.ctx->done_ts) deadline = std::max(deadline, saturating_add(st.ctx->activity_ts, call.timeout_us));
    }
    deadline = std::min(deadline, hard_deadline);
    // Events already waiting come first, in their rank.
    const bool waiting = st.events_rx->len() > 0;
    if (!waiting) {
      if (st.live == 0) co_return finish_path(st);
      if (caller_stop.stop_requested()) co_return Err(RPCError::ignore("fanout cancelled"));
      if (deadline <= now) co_return timeout_path(st);
      if (!st.timer_armed_until || *st.timer_armed_until > deadline) arm_timer(st, deadline);
    }
    RunEvent event = co_await next_event(st);
    if (auto* ended = std::get_if<TaskEnded>(&event)) {
      --st.live;
      if (ended->thrown) std::rethrow_exception(ended->thrown);
      if (!ended->result) co_return Err(std::move(ended->result.error()));
      switch (*ended->result) {
        case FanoutDoneResult::Terminate:
          co_return finish_path(st);
        case FanoutDoneResult::Complete: {
          if (!call.completion_grace) break;
          std::optional<Timestamp> done_ts;
          FanoutResult copy;
          {
            std::lock_guard lock(st.ctx->mutex);
            done_ts = st.ctx->done_ts;
            if (done_ts) copy = st.ctx->result;
          }
          if (done_ts) {
            const Timestamp graced = saturating_add(*done_ts, (*call.completion_grace)(copy));
            if (graced < deadline) deadline = graced;
          }
          break;
        }
        case FanoutDoneResult::Continue: {
          // The ticker's step: the queue hands out work and applies its throttle.
          std::lock_guard lock(st.ctx->mutex);
          st.ctx->queue->update(st.clock.now());
          if (st.live > 0 && st.ctx->stop_source) {
            spawn_ticker(st, st.ctx->stop_source->token());
          } else if (st.live > 0) {
            // Done already: a ticker on a fired token ends at once and lets the lanes finish.
            spawn_ticker(st, internal_token);
          }
          break;
        }
      }
      continue;
    }
    // No task end was waiting beside it.
    if (std::holds_alternative<Stopped>(event)) co_return Err(RPCError::ignore("fanout cancelled"));
    const auto& fired = std::get<TimerFired>(event);
    if (fired.generation == st.timer_generation) st.timer_armed_until.reset();
  }
}

}  // namespace

boost::asio::awaitable<RPCResult<FanoutResult>> fanout_call_run(std::shared_ptr<const FanoutCall> call,
                                                                std::vector<RPCNodeRefPtr> init_nodes,
                                                                StopToken stop_token, bool no_throttle) {
  // A throttled queue with a consensus count of 0 hands out a single node and then waits for it
  // for ever: refused.
  if (!no_throttle && call->consensus_count == 0) {
    co_return Err(RPCError::internal("throttled fanout requires a consensus count"));
  }
  RunState st;
  st.call = call;
  st.clock = clock_of(*call);
  std::optional<TimestampDuration> throttle;
  if (!no_throttle) throttle = std::uint64_t{call->rpc_timeout_ms} * 330;
  auto queue = std::make_unique<FanoutQueue>(call->name, call->log_key, call->hash_coordinate.kind,
                                             fanout_distance_sort(call->hash_coordinate), call->consensus_count,
                                             call->consensus_width, throttle, st.clock.now);
  queue->set_max_nodes(kFanoutMaxQueueNodes);
  st.ctx = std::make_shared<FanoutCallContext>(std::move(queue), st.clock.now());
  st.ctx->stop_source.emplace();
  {
    std::lock_guard lock(st.ctx->mutex);
    const Timestamp now = st.clock.now();
    fanout_init_closest_nodes(*call, *st.ctx->queue, now);
    st.ctx->queue->add(init_nodes, now);
    init_nodes.clear();
    if (fanout_check_done(*call, *st.ctx, now) != FanoutDoneResult::Continue) co_return take_result(*st.ctx);
  }

  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  st.strand = strand;
  st.group = std::make_shared<detail::TaskGroup>(strand);
  // Every lane and the ticker end once at most before the next is made; watcher and timers add a
  // few more.
  auto [tx, rx] = EventQueue::make(static_cast<std::size_t>(std::min<std::uint64_t>(call->fanout, 4096)) + 64);
  st.events_tx.emplace(std::move(tx));
  st.events_rx.emplace(std::move(rx));

  std::optional<RPCResult<FanoutResult>> out;
  std::exception_ptr failure;
  try {
    out.emplace(co_await run_loop(st, std::move(stop_token)));
  } catch (...) {
    failure = std::current_exception();
  }
  // Ending or dropping the run stops every task of the set and awaits them: their waits end with
  // the fanout's and the nodes' tokens, fired here, or with the set's cancellation, and the tasks
  // let go of what they hold before the run returns.
  co_await boost::asio::this_coro::reset_cancellation_state();
  {
    std::lock_guard lock(st.ctx->mutex);
    st.ctx->stop_source.reset();
    st.ctx->queue->stop_all_work();
  }
  if (!failure && !call->await_stopped_lanes) {
    // The tasks are stopped the same way, but awaited beside the caller: a cancelled call to a
    // node takes a few hops between threads to unwind, and the result does not wait for them.
    // What they hold (the call, the context, the set) stays with them until they have ended.
    // Counted from before the caller resumes: a caller that then waits for the count to drain
    // cannot miss these lanes.
    FanoutWindDown::Hold winding = FanoutWindDown::hold(call->wind_down);
    boost::asio::post(strand, [group = st.group] { group->cancel_all(); });
    detail::co_spawn_detached(
        executor, [](std::shared_ptr<detail::TaskGroup> group, decltype(strand) on, EventQueue::Sender kept_tx,
                     EventQueue::Receiver kept_rx, FanoutWindDown::Hold held) -> boost::asio::awaitable<void> {
          for (;;) {
            try {
              co_await group->wait_all();
              break;
            } catch (const boost::system::system_error&) {
              boost::asio::post(on, [group] { group->cancel_all(); });
            }
          }
          (void)kept_tx;
          (void)kept_rx;
          held.release();
        }(st.group, strand, std::move(*st.events_tx), std::move(*st.events_rx), std::move(winding)));
    st.events_rx.reset();
    st.events_tx.reset();
    co_return std::move(*out);
  }
  for (;;) {
    boost::asio::post(strand, [group = st.group] { group->cancel_all(); });
    bool ended = true;
    try {
      co_await st.group->wait_all();
    } catch (const boost::system::system_error&) {
      // The run was cancelled again while waiting: the tasks are still asked to stop and awaited.
      ended = false;
    }
    if (ended) break;
    co_await boost::asio::this_coro::reset_cancellation_state();
  }
  st.events_rx.reset();
  st.events_tx.reset();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace brisel
