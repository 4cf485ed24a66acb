#include "brisel-core/src/rpc_processor/fanout/fanout_queue.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/rpc_processor/rpc_log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

std::string_view fanout_node_state_name(FanoutNodeState state) {
  switch (state) {
    case FanoutNodeState::Queued: return "Queued";
    case FanoutNodeState::InProgress: return "InProgress";
    case FanoutNodeState::Timeout: return "Timeout";
    case FanoutNodeState::Rejected: return "Rejected";
    case FanoutNodeState::Accepted: return "Accepted";
    case FanoutNodeState::Stale: return "Stale";
    case FanoutNodeState::Disqualified: return "Disqualified";
  }
  return "Unknown";
}

void fanout_node_history_set(FanoutNodeHistory& history, FanoutNodeState state, Timestamp now) {
  auto previous = std::make_unique<FanoutNodeHistory>(std::move(history));
  previous->last = now;
  history.state = state;
  history.since = now;
  history.last = now;
  history.previous = std::move(previous);
}

std::string fmt_fanout_node_status_record(const FanoutNodeHistory& history) {
  // Durations and the start in plain microseconds, so a listing can be compared and subtracted.
  std::string out;
  for (const FanoutNodeHistory* h = &history; h; h = h->previous.get()) {
    out += fanout_node_state_name(h->state);
    if (h->last != h->since) out += fmt::format("({})", h->last > h->since ? h->last - h->since : 0);
    if (h->previous) {
      out += "<--";
    } else {
      out += fmt::format("@{}", h->since);
    }
  }
  return out;
}

FanoutNodeSort fanout_distance_sort(const HashCoordinate& key) { return FanoutNodeSort(key); }

std::size_t NodeIdHash::operator()(const NodeId& id) const {
  // Verdicts look their entry up by id: the hash allocates nothing.
  std::size_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.value.bytes.data()),
                                                                 id.value.bytes.size()));
  std::uint32_t kind = 0;
  for (auto b : id.kind.bytes) kind = (kind << 8) | b;
  return h ^ (std::size_t{kind} * 0x9e3779b97f4a7c15ull);
}

FanoutQueue::FanoutQueue(std::string label, std::string log_key, CryptoKind crypto_kind, FanoutNodeSort node_sort,
                         std::size_t consensus_count, std::size_t node_count,
                         std::optional<TimestampDuration> slow_node_threshold, std::function<Timestamp()> clock)
    : label_(std::move(label)),
      log_key_(std::move(log_key)),
      crypto_kind_(crypto_kind),
      node_sort_(std::move(node_sort)),
      consensus_count_(consensus_count),
      node_count_(node_count),
      slow_node_threshold_(slow_node_threshold),
      clock_(clock ? std::move(clock) : std::function<Timestamp()>(&get_monotonic_timestamp)) {}

// Dropping the entries fires every stop source still held; dropping the requests closes their
// reply channels.
FanoutQueue::~FanoutQueue() = default;

std::optional<NodeId> FanoutQueue::id_of(const RPCNodeRef& node) const {
  for (const auto& id : node.node_ids().items) {
    if (id.kind == crypto_kind_) return id;
  }
  return std::nullopt;
}

const FanoutQueueEntry& FanoutQueue::stamped(const FanoutQueueEntry& e) const {
  const FanoutNodeState st = e.history.state;
  if (e.stamp_generation < stamp_generation_ && (st == FanoutNodeState::Queued || st == FanoutNodeState::InProgress)) {
    // The entry lives in the mutable map: only its stamp moves.
    auto& m = const_cast<FanoutQueueEntry&>(e);
    m.history.last = stamp_time_;
    m.stamp_generation = stamp_generation_;
  }
  return e;
}

void FanoutQueue::set_state(FanoutQueueEntry& e, FanoutNodeState state, Timestamp now) {
  // The record that ends is closed at `now`, so its lazy stamp no longer matters.
  fanout_node_history_set(e.history, state, now);
  e.stamp_generation = stamp_generation_;
}

const FanoutQueueEntry& FanoutQueue::entry(const NodeId& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) log_expect_failed(kOptionUnwrapMessage);
  return stamped(it->second);
}

FanoutNodeState FanoutQueue::state(const NodeId& id) const { return entry(id).history.state; }

const std::vector<NodeId>& FanoutQueue::sorted_nodes() const {
  sort_pending();
  if (!sorted_ids_valid_) {
    sorted_ids_.clear();
    sorted_ids_.reserve(sorted_.size());
    for (const Slot* slot : sorted_) sorted_ids_.push_back(slot->first);
    sorted_ids_valid_ = true;
  }
  return sorted_ids_;
}

void FanoutQueue::sort_pending() const {
  if (sorted_count_ == sorted_.size()) return;
  const auto closer = [this](const Slot* a, const Slot* b) { return node_sort_(a->first, b->first) < 0; };
  const auto middle = sorted_.begin() + static_cast<std::ptrdiff_t>(sorted_count_);
  // Ids are unique within the queue, so the order is total and a plain sort is stable enough.
  std::sort(middle, sorted_.end(), closer);
  std::inplace_merge(sorted_.begin(), middle, sorted_.end(), closer);
  sorted_count_ = sorted_.size();
  sorted_ids_valid_ = false;
  // New nodes may sit before the first queued one.
  first_queued_ = 0;
}

void FanoutQueue::add(const std::vector<RPCNodeRefPtr>& new_nodes, Timestamp now) {
  // Every queued or in-progress entry's `last` moves to `now`, the new ones included.
  ++stamp_generation_;
  stamp_time_ = now;
  for (const auto& node : new_nodes) {
    if (!node) continue;
    auto id = id_of(*node);
    if (!id) continue;
    auto [it, inserted] = nodes_.try_emplace(std::move(*id));
    if (!inserted) continue;
    StopSource source;
    FanoutQueueEntry& e = it->second;
    e.node_ref = node;
    e.stop_token = source.token();
    e.stop_source.emplace(std::move(source));
    e.history = FanoutNodeHistory{FanoutNodeState::Queued, now, now, nullptr};
    e.stamp_generation = stamp_generation_;
    sorted_.push_back(&*it);
    sorted_ids_valid_ = false;
  }
  if (max_nodes_ && sorted_.size() > *max_nodes_) {
    sort_pending();
    std::size_t kept = sorted_.size();
    for (std::size_t i = sorted_.size(); i > 0 && kept > *max_nodes_; --i) {
      Slot* slot = sorted_[i - 1];
      if (slot->second.history.state == FanoutNodeState::InProgress) continue;
      sorted_[i - 1] = nullptr;
      nodes_.erase(slot->first);
      --kept;
    }
    std::erase(sorted_, nullptr);
    sorted_count_ = sorted_.size();
    first_queued_ = 0;
    sorted_ids_valid_ = false;
  }
  if (node_count_ != 0 || any_rejected_) disqualify(now);
  if (log_enabled(LogLevel::Debug, kFanoutTarget)) {
    std::string new_text;
    if (!new_nodes.empty()) {
      std::vector<std::string> parts;
      for (const auto& node : new_nodes) parts.push_back("\n    " + debug_form(node));
      new_text = fmt::format("new_nodes:{}\n", fmt::join(parts, ","));
    }
    BRISEL_DEBUG_K(kFanoutTarget, log_key_, "{}: FanoutQueue::update:\n{}{}\n", label_, new_text, node_list_display());
  }
}

OneShot<FanoutWork>::Receiver FanoutQueue::request_work(std::string lane) {
  auto [sender, receiver] = OneShot<FanoutWork>::make();
  const Timestamp now = clock_();
  requests_.push_back(FanoutWorkRequest{std::move(lane), std::move(sender), now});
  update(now);
  return std::move(receiver);
}

namespace {

// The throttle's reading of the order, closest node first: the hand-out and the test of whether
// a hand-out could release anything walk with it, so the two never disagree.
class ThrottleWalk {
 public:
  ThrottleWalk(const std::optional<TimestampDuration>& threshold, std::size_t consensus_count, Timestamp now)
      : threshold_(threshold), consensus_count_(consensus_count), now_(now) {}

  // The leading run holds the consensus count (slow nodes in it widen the allowance): no further
  // node goes out.
  bool stopped() const { return threshold_ && run_count_ >= slow_.size() + consensus_count_; }
  std::size_t slow() const { return threshold_ ? slow_.size() : 0; }
  // A queued node ends the leading run.
  void queued() { run_open_ = false; }
  // Any other node.
  void pass(const NodeId& id, const FanoutQueueEntry& e) {
    switch (e.history.state) {
      case FanoutNodeState::Queued:
        queued();
        break;
      case FanoutNodeState::InProgress:
        if (!threshold_) {
          if (run_open_) ++run_count_;
        } else if ((now_ > e.history.since ? now_ - e.history.since : 0) <= *threshold_) {
          run_open_ = false;
        } else {
          slow_.push_back(id);
          if (run_open_) ++run_count_;
        }
        break;
      case FanoutNodeState::Timeout:
      case FanoutNodeState::Rejected:
      case FanoutNodeState::Disqualified:
        std::erase(slow_, id);
        break;
      case FanoutNodeState::Accepted:
      case FanoutNodeState::Stale:
        std::erase(slow_, id);
        if (run_open_) ++run_count_;
        break;
    }
  }

 private:
  const std::optional<TimestampDuration>& threshold_;
  std::size_t consensus_count_;
  Timestamp now_;
  std::vector<NodeId> slow_;
  std::size_t run_count_ = 0;
  bool run_open_ = true;
};

}  // namespace

bool FanoutQueue::has_more_work(Timestamp now) const {
  sort_pending();
  for (const Slot* slot : sorted_) {
    if (slot->second.history.state == FanoutNodeState::InProgress) return true;
  }
  ThrottleWalk walk(slow_node_threshold_, consensus_count_, now);
  for (const Slot* slot : sorted_) {
    if (walk.stopped()) return false;
    if (slot->second.history.state == FanoutNodeState::Queued) return true;
    walk.pass(slot->first, slot->second);
  }
  return false;
}

std::size_t FanoutQueue::disqualify_queued(Timestamp now) {
  std::size_t count = 0;
  for (auto& [id, e] : nodes_) {
    if (e.history.state != FanoutNodeState::Queued) continue;
    set_state(e, FanoutNodeState::Disqualified, now);
    e.stop_source.reset();
    ++count;
  }
  return count;
}

void FanoutQueue::drop_requests() {
  if (requests_.empty()) return;
  BRISEL_DEBUG_K(kFanoutTarget, log_key_, "{}: Queue has no more work for {} waiting lanes", label_, requests_.size());
  requests_.clear();
}

void FanoutQueue::update(Timestamp now) {
  if (requests_.empty()) return;
  sort_pending();
  ThrottleWalk walk(slow_node_threshold_, consensus_count_, now);
  std::size_t start = 0;
  if (!slow_node_threshold_) {
    // Without the throttle the nodes before the first queued one change nothing here: skip them.
    while (first_queued_ < sorted_.size() && sorted_[first_queued_]->second.history.state != FanoutNodeState::Queued) {
      ++first_queued_;
    }
    start = first_queued_;
  }
  for (std::size_t i = start; i < sorted_.size(); ++i) {
    if (requests_.empty()) return;
    if (walk.stopped()) return;
    const std::size_t slow = walk.slow();
    auto& e = sorted_[i]->second;
    if (e.history.state != FanoutNodeState::Queued) {
      walk.pass(sorted_[i]->first, e);
      continue;
    }
    bool sent = false;
    while (!sent && !requests_.empty()) {
      FanoutWorkRequest request = std::move(requests_.front());
      requests_.pop_front();
      if (slow > 0) BRISEL_DEBUG_K(kFanoutTarget, log_key_, "{}: Throttle unlock due to {} slow nodes", label_, slow);
      if (!request.reply.send(FanoutWork{e.node_ref, e.stop_token})) continue;
      sent = true;
      set_state(e, FanoutNodeState::InProgress, now);
      BRISEL_DEBUG_K(kFanoutTarget, log_key_, "{}: Queue sent more work {} after request to {} => {}", label_,
                     format_duration(now > request.requested_at ? now - request.requested_at : 0), request.lane,
                     debug_form(e.node_ref));
    }
    walk.queued();
  }
}

void FanoutQueue::disqualify(Timestamp now) {
  sort_pending();
  std::size_t run = 0;
  bool cut = false;
  for (std::size_t i = 0; i < sorted_.size(); ++i) {
    auto& e = sorted_[i]->second;
    const FanoutNodeState s = e.history.state;
    if (s == FanoutNodeState::Queued || s == FanoutNodeState::InProgress) {
      if ((node_count_ != 0 && i >= node_count_) || cut) {
        set_state(e, FanoutNodeState::Disqualified, now);
        // Fires the token: a call in flight to the node ends.
        e.stop_source.reset();
      }
      continue;
    }
    if (s == FanoutNodeState::Rejected) {
      ++run;
      if (run >= consensus_count_) cut = true;
    } else {
      run = 0;
    }
  }
}

void FanoutQueue::transition(const RPCNodeRefPtr& node, FanoutNodeState to, Timestamp now, std::string_view refusal) {
  auto id = node ? id_of(*node) : std::nullopt;
  if (!id) log_expect_failed(kOptionUnwrapMessage);
  // A verdict for a node that is no longer in progress: its answer was already in hand when the
  // cut-off rule gave up on it (an answer in hand counts over the node's fired token), so the lane
  // still files it. The node keeps the state the cut-off gave it. (The size cap never drops a node
  // in progress; a lane that ends after the run has its result files nothing.)
  auto it = nodes_.find(*id);
  if (it == nodes_.end() || it->second.history.state != FanoutNodeState::InProgress) {
    BRISEL_ERROR_K(kFanoutTarget, log_key_, "{}", refusal);
    return;
  }
  set_state(it->second, to, now);
  if (to == FanoutNodeState::Rejected) {
    any_rejected_ = true;
    disqualify(now);
  }
}

void FanoutQueue::accepted(const RPCNodeRefPtr& node, Timestamp now) {
  transition(node, FanoutNodeState::Accepted, now, "accepted: node should be in progress");
}
void FanoutQueue::rejected(const RPCNodeRefPtr& node, Timestamp now) {
  transition(node, FanoutNodeState::Rejected, now, "rejected: node should be in progress");
}
void FanoutQueue::timeout(const RPCNodeRefPtr& node, Timestamp now) {
  transition(node, FanoutNodeState::Timeout, now, "timeout: node should be in progress");
}
void FanoutQueue::stale(const RPCNodeRefPtr& node, Timestamp now) {
  transition(node, FanoutNodeState::Stale, now, "stale: node should be in progress");
}
void FanoutQueue::disqualified(const RPCNodeRefPtr& node, Timestamp now) {
  transition(node, FanoutNodeState::Disqualified, now, "disqualified: node should be in progress");
}

void FanoutQueue::all_accepted_to_stale(Timestamp now) {
  for (auto& [id, e] : nodes_) {
    if (e.history.state == FanoutNodeState::Accepted) set_state(e, FanoutNodeState::Stale, now);
  }
}

void FanoutQueue::all_accepted_to_queued(Timestamp now) {
  first_queued_ = 0;
  for (auto& [id, e] : nodes_) {
    if (e.history.state == FanoutNodeState::Accepted) set_state(e, FanoutNodeState::Queued, now);
  }
}

void FanoutQueue::all_unfinished_to_timeout(Timestamp now) {
  for (auto& [id, e] : nodes_) {
    if (e.history.state == FanoutNodeState::Queued || e.history.state == FanoutNodeState::InProgress) {
      set_state(e, FanoutNodeState::Timeout, now);
    }
  }
}

void FanoutQueue::stop_all_work() {
  for (auto& [id, e] : nodes_) e.stop_source.reset();
}

std::string FanoutQueue::node_list_display() const {
  std::vector<std::string> lines;
  for_each_in_order([&](const NodeId& id, const FanoutQueueEntry& e) {
    lines.push_back(fmt::format("    {}: {}", typed_key_display(id), fmt_fanout_node_status_record(e.history)));
  });
  return fmt::format("nodes:\n{}", fmt::join(lines, "\n"));
}

}  // namespace brisel
