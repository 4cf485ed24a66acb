#pragma once
// The bookkeeping at the centre of a fanout: every node the fanout learned of, closest to its key
// first, each with its state and the history of its states; the hand-out of the next node to a
// lane that asks for work; and the rules that keep a fanout from going farther than it needs
// (disqualification and the slow-node throttle). The fanout holds the queue under its own mutex;
// nothing here waits.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/rpc_processor/rpc_channel.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

enum class FanoutNodeState : std::uint8_t {
  Queued = 0,
  InProgress = 1,
  Timeout = 2,
  Rejected = 3,
  Accepted = 4,
  Stale = 5,
  Disqualified = 6,
};
std::string_view fanout_node_state_name(FanoutNodeState state);

struct FanoutNodeHistory {
  FanoutNodeState state = FanoutNodeState::Queued;
  Timestamp since = 0;
  Timestamp last = 0;
  std::unique_ptr<FanoutNodeHistory> previous;
};

// The current record becomes the previous one (left at `now`) of a new record of `state`.
void fanout_node_history_set(FanoutNodeHistory& history, FanoutNodeState state, Timestamp now);
// "Accepted(1.000ms)<--InProgress(2.000ms)<--Queued@12:00:00.0000": newest first.
std::string fmt_fanout_node_status_record(const FanoutNodeHistory& history);

// What a lane gets for its request: the node and the token that ends its call to it.
struct FanoutWork {
  RPCNodeRefPtr node_ref;
  StopToken stop_token;
};

struct FanoutWorkRequest {
  std::string lane;
  OneShot<FanoutWork>::Sender reply;
  Timestamp requested_at = 0;
};

struct FanoutQueueEntry {
  RPCNodeRefPtr node_ref;
  StopToken stop_token;
  std::optional<StopSource> stop_source;
  FanoutNodeHistory history;
};

// Three-way comparison of two node ids (negative: the first sorts first).
using FanoutNodeSort = std::function<int(const NodeId&, const NodeId&)>;

// The closeness order to `key`: the XOR distances compared byte by byte as unsigned numbers.
FanoutNodeSort fanout_distance_sort(const HashCoordinate& key);

struct NodeIdHash {
  std::size_t operator()(const NodeId& id) const;
};

class FanoutQueue {
 public:
  // `log_key` tags the queue's log events with the node's key; `clock` stamps work requests
  // (get_monotonic_timestamp when empty).
  FanoutQueue(std::string label, std::string log_key, CryptoKind crypto_kind, FanoutNodeSort node_sort,
              std::size_t consensus_count, std::size_t node_count, std::optional<TimestampDuration> slow_node_threshold,
              std::function<Timestamp()> clock = {});
  ~FanoutQueue();
  FanoutQueue(const FanoutQueue&) = delete;
  FanoutQueue& operator=(const FanoutQueue&) = delete;

  void add(const std::vector<RPCNodeRefPtr>& new_nodes, Timestamp now);
  // At most `max_nodes` entries from now on: an add beyond it drops the farthest entries that
  // are not in progress, so that a fanout fed by its peers cannot hold every node they name.
  void set_max_nodes(std::optional<std::size_t> max_nodes) { max_nodes_ = max_nodes; }
  // The lane's reply channel, on which one node arrives.
  OneShot<FanoutWork>::Receiver request_work(std::string lane);
  void update(Timestamp now);

  void accepted(const RPCNodeRefPtr& node, Timestamp now);
  void rejected(const RPCNodeRefPtr& node, Timestamp now);
  void timeout(const RPCNodeRefPtr& node, Timestamp now);
  void stale(const RPCNodeRefPtr& node, Timestamp now);
  void disqualified(const RPCNodeRefPtr& node, Timestamp now);

  void all_accepted_to_stale(Timestamp now);
  void all_accepted_to_queued(Timestamp now);
  void all_unfinished_to_timeout(Timestamp now);
  // Fires the stop token of every entry: calls still running on any node end.
  void stop_all_work();

  // "nodes:\n    <id>: <history>\n    ...".
  std::string node_list_display() const;

  const std::vector<NodeId>& sorted_nodes() const { return sorted_nodes_; }
  FanoutNodeState state(const NodeId& id) const;
  const FanoutQueueEntry& entry(const NodeId& id) const;
  std::size_t waiting_requests() const { return requests_.size(); }
  std::size_t len() const { return nodes_.size(); }

 private:
  std::optional<NodeId> id_of(const RPCNodeRef& node) const;
  void disqualify(Timestamp now);
  void transition(const RPCNodeRefPtr& node, FanoutNodeState to, Timestamp now, std::string_view refusal);
  FanoutQueueEntry& entry_mut(const NodeId& id);

  std::string label_;
  std::string log_key_;
  CryptoKind crypto_kind_;
  std::unordered_map<NodeId, FanoutQueueEntry, NodeIdHash> nodes_;
  std::vector<NodeId> sorted_nodes_;
  // The entries in `sorted_nodes_`'s order (the map's elements stay put while they exist), so that
  // the walks below look nothing up.
  std::vector<FanoutQueueEntry*> sorted_entries_;
  // No entry before this index is queued: without the slow-node throttle a hand-out starts here
  // instead of at the closest node.
  std::size_t first_queued_ = 0;
  FanoutNodeSort node_sort_;
  std::deque<FanoutWorkRequest> requests_;
  std::size_t consensus_count_;
  std::size_t node_count_;
  std::optional<TimestampDuration> slow_node_threshold_;
  std::function<Timestamp()> clock_;
  std::optional<std::size_t> max_nodes_;
};

}  // namespace brisel
