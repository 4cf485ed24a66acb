#pragma once
// A fanout call: one question put to the nodes closest to a key through a few lanes that run side
// by side over one fanout queue, with a 100 ms ticker, an inactivity deadline and a done check
// after every answer. The node search and every DHT fanout run through this one engine; they
// differ only in the call they build.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_queue.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_wind_down.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

class RPCRoutingTableAccess;

// The verdict of one node's call.
enum class NodeCallDisposition : std::uint8_t {
  Timeout = 0,
  Disqualified = 1,
  Rejected = 2,
  Stale = 3,
  Accepted = 4,
  AcceptedRequeue = 5,
  AcceptedSupersede = 6,
};

enum class FanoutResultKind : std::uint8_t { Incomplete = 0, Timeout = 1, Consensus = 2, Exhausted = 3 };
std::string_view fanout_result_kind_name(FanoutResultKind kind);

struct FanoutResult {
  FanoutResultKind kind = FanoutResultKind::Incomplete;
  std::vector<RPCNodeRefPtr> consensus_nodes;
  std::vector<RPCNodeRefPtr> value_nodes;
};

// The done check's answer, and how a lane or the ticker ended.
enum class FanoutDoneResult : std::uint8_t { Terminate = 0, Complete = 1, Continue = 2 };
std::string_view fanout_done_result_name(FanoutDoneResult r);

// The verdict that follows from an answer once it is added to the caller's state, and whether the
// peers the answer named still join the queue.
struct NodeCallFold {
  NodeCallDisposition disposition = NodeCallDisposition::Timeout;
  bool keep_peers = true;
};

struct NodeCallOutput {
  NodeCallOutput() = default;
  NodeCallOutput(std::vector<PeerInfoPtr> p, NodeCallDisposition d, std::function<NodeCallFold()> f = {})
      : peers(std::move(p)), disposition(d), fold(std::move(f)) {}
  std::vector<PeerInfoPtr> peers;
  NodeCallDisposition disposition = NodeCallDisposition::Timeout;
  // What the answer adds to the caller's own state (a value, a count), with the verdict that
  // follows from it in place of `disposition`. The lane runs it with the context's mutex held,
  // right before it files the verdict, and only while the fanout's result can still take that
  // verdict: a lane that ends after the done check froze the result, or after the run returned,
  // changes nothing its caller reads, and every answer the caller reads is one its node lists hold.
  std::function<NodeCallFold()> fold;
};

using FanoutNodeRoutine = std::function<boost::asio::awaitable<RPCResult<NodeCallOutput>>(RPCNodeRefPtr)>;
using FanoutCheckDone = std::function<FanoutDoneResult(const FanoutResult&)>;
using FanoutNodeInfoFilter = std::function<bool(const PeerInfoPtr&)>;
using FanoutCompletionGrace = std::function<TimestampDuration(const FanoutResult&)>;

// The time a fanout runs on: the process-wide monotonic timestamp and the runtime's timer by
// default; tests give a clock they move.
struct FanoutClock {
  std::function<Timestamp()> now;
  // Completes after `ms` milliseconds of this clock.
  std::function<boost::asio::awaitable<void>(std::uint32_t ms)> sleep;
};
FanoutClock default_fanout_clock();

// A fanout never holds more nodes than this (the closest kept): peers that keep naming fresh
// peers cannot make it hold every node they name.
inline constexpr std::size_t kFanoutMaxQueueNodes = 160;
// However often answers restart its deadline, a fanout ends after this many time-outs.
inline constexpr std::uint64_t kFanoutRunTimeoutFactor = 3;

struct FanoutCall {
  std::string name;
  std::shared_ptr<RPCRoutingTableAccess> routing_table;
  HashCoordinate hash_coordinate;
  FanoutNodeInfoFilter node_info_filter;
  FanoutNodeRoutine node_routine;
  FanoutCheckDone check_done;
  std::uint64_t node_count = 0;
  std::uint64_t fanout = 1;
  std::uint64_t consensus_count = 0;
  std::uint64_t consensus_width = 0;
  TimestampDuration timeout_us = 0;
  std::optional<FanoutCompletionGrace> completion_grace;
  // The configured RPC time-out (the slow-node throttle is a third of it).
  std::uint32_t rpc_timeout_ms = 5000;
  // The routing domain the peers named in answers are registered in.
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  // The node's log key.
  std::string log_key;
  // Empty: the default clock.
  FanoutClock clock;
  // Whether the run awaits its stopped lanes before it returns. A call whose lanes leave nothing
  // the caller collects afterwards (their late answers change nothing it reads) clears it: the
  // result then goes back at once, and the cancelled lanes end beside the caller.
  bool await_stopped_lanes = true;
  // Where such a run's stopped lanes are counted until they have ended (none: not counted).
  std::shared_ptr<FanoutWindDown> wind_down;
  // Whether a lane files the answers other lanes already hold before it asks for another node, so
  // that no question goes out ahead of the answer that completes the fanout. A call that wants
  // more nodes than its consensus count clears it: a question sent early is one more node for it.
  bool file_held_answers_first = true;
};

// The mutable state a run shares with its lanes and ticker, behind `mutex`.
struct FanoutCallContext {
  FanoutCallContext(std::unique_ptr<FanoutQueue> q, Timestamp now) : queue(std::move(q)), activity_ts(now) {}
  std::mutex mutex;
  std::unique_ptr<FanoutQueue> queue;
  std::optional<Timestamp> done_ts;
  FanoutResult result;
  std::optional<StopSource> stop_source;
  Timestamp activity_ts = 0;
  FanoutDoneResult last_done = FanoutDoneResult::Continue;
  // The run has taken its result: lanes that still end file nothing.
  bool closed = false;
};

// Runs the call. `init_nodes` join the closest nodes; `stop_token` cancels the run ("fanout
// cancelled"). Without `no_throttle` the slow-node throttle is on, which needs a consensus count.
boost::asio::awaitable<RPCResult<FanoutResult>> fanout_call_run(std::shared_ptr<const FanoutCall> call,
                                                                std::vector<RPCNodeRefPtr> init_nodes,
                                                                StopToken stop_token, bool no_throttle);

// The done check, with the context's mutex held.
FanoutDoneResult fanout_check_done(const FanoutCall& call, FanoutCallContext& context, Timestamp now);
// Seeds the queue with the closest nodes the routing table holds peer info for.
void fanout_init_closest_nodes(const FanoutCall& call, FanoutQueue& queue, Timestamp now);

// The ticker: `Continue` after 100 ms, `Complete` when the token fires first.
boost::asio::awaitable<FanoutDoneResult> fanout_dispatch_tick(FanoutClock clock, StopToken stop);

// The peers of an answer as a fanout keeps them: those the filter accepts, each node once, only
// peer infos of the exchange's routing domain, then registered with the routing table.
std::vector<RPCNodeRefPtr> fanout_register_peers(RPCRoutingTableAccess& table, RoutingDomain domain,
                                                 const FanoutNodeInfoFilter& filter,
                                                 const std::vector<PeerInfoPtr>& peers);

}  // namespace brisel
