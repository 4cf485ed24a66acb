#pragma once
// The bookkeeping at the centre of a fanout: every node the fanout learned of, closest to its key
// first, each with its state and the history of its states; the hand-out of the next node to a
// lane that asks for work; and the rules that keep a fanout from going farther than it needs
// (disqualification and the slow-node throttle). The fanout holds the queue under its own mutex;
// nothing here waits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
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
// "Accepted(1000)<--InProgress(2000)<--Queued@1700000000000000": newest first, in microseconds.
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
  // The queue's add generation when `history.last` was last set (see FanoutQueue).
  std::uint64_t stamp_generation = 0;
};

// The closeness order to a key: the XOR distances compared byte by byte as unsigned numbers.
// Three-way (negative: the first sorts first). A plain function object, so that the queue's sorts
// and merges compare inline.
class FanoutNodeSort {
 public:
  explicit FanoutNodeSort(HashCoordinate key) : key_(std::move(key)) {}
  int operator()(const NodeId& a, const NodeId& b) const {
    const auto& k = key_.value.bytes;
    const auto& x = a.value.bytes;
    const auto& y = b.value.bytes;
    const std::size_t n = std::min({k.size(), x.size(), y.size()});
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t dx = x[i] ^ k[i];
      const std::uint8_t dy = y[i] ^ k[i];
      if (dx != dy) return dx < dy ? -1 : 1;
    }
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
  }

 private:
  HashCoordinate key_;
};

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
  // Whether anything more can come of the run: some node is in progress (its answer may name new
  // nodes, and the throttle lets more out as it grows slow), or an update at `now` would hand a
  // queued node to a waiting lane. With the throttle on, queued nodes beyond a closest run that
  // holds the consensus count are held back: while nothing is in flight they stay held for good.
  bool has_more_work(Timestamp now) const;
  // Disqualifies every queued node (their tokens fire): for a run that has nothing more to come,
  // whose held-back nodes are not to be asked. How many there were.
  std::size_t disqualify_queued(Timestamp now);
  // Closes every waiting request's channel without a node.
  void drop_requests();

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

  // The ids, closest first (built on demand: the fanout itself walks with for_each_in_order).
  const std::vector<NodeId>& sorted_nodes() const;
  // Calls `f(const NodeId&, const FanoutQueueEntry&)` for every entry, closest first.
  template <typename F>
  void for_each_in_order(F&& f) const {
    sort_pending();
    for (Slot* slot : sorted_) f(slot->first, stamped(slot->second));
  }
  FanoutNodeState state(const NodeId& id) const;
  const FanoutQueueEntry& entry(const NodeId& id) const;
  std::size_t waiting_requests() const { return requests_.size(); }
  std::size_t len() const { return nodes_.size(); }

 private:
  using Map = std::unordered_map<NodeId, FanoutQueueEntry, NodeIdHash>;
  using Slot = Map::value_type;

  std::optional<NodeId> id_of(const RPCNodeRef& node) const;
  // Sorts the nodes added since the last sort and merges them into the order.
  void sort_pending() const;
  // Brings `last` of an unfinished entry up to the latest add (see stamp_generation_).
  const FanoutQueueEntry& stamped(const FanoutQueueEntry& e) const;
  void disqualify(Timestamp now);
  void transition(const RPCNodeRefPtr& node, FanoutNodeState to, Timestamp now, std::string_view refusal);
  void set_state(FanoutQueueEntry& e, FanoutNodeState state, Timestamp now);

  std::string label_;
  std::string log_key_;
  CryptoKind crypto_kind_;
  // Mutable: entries' `last` stamps and the order are brought up to date when they are read.
  mutable Map nodes_;
  // The entries (the map's elements stay put while they exist) closest first; the last
  // `sorted_.size() - sorted_count_` are new and not yet in order. Adds only append: the order is
  // made when something reads it, so a burst of adds costs one sort and merge.
  mutable std::vector<Slot*> sorted_;
  mutable std::size_t sorted_count_ = 0;
  mutable std::vector<NodeId> sorted_ids_;
  mutable bool sorted_ids_valid_ = false;
  // No entry before this index is queued: without the slow-node throttle a hand-out starts here
  // instead of at the closest node.
  mutable std::size_t first_queued_ = 0;
  // Every add moves `last` of the queued and in-progress entries to its time. Rather than walking
  // every entry, an add counts a generation; an entry whose record is older than the latest add's
  // generation reads that add's time as its `last`.
  std::uint64_t stamp_generation_ = 0;
  Timestamp stamp_time_ = 0;
  // No rejection yet: nothing can cut the queue but the node count, so an add without a node count
  // skips the disqualification walk.
  bool any_rejected_ = false;
  FanoutNodeSort node_sort_;
  std::deque<FanoutWorkRequest> requests_;
  std::size_t consensus_count_;
  std::size_t node_count_;
  std::optional<TimestampDuration> slow_node_threshold_;
  std::function<Timestamp()> clock_;
  std::optional<std::size_t> max_nodes_;
};

}  // namespace brisel
