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
  std::string out;
  for (const FanoutNodeHistory* h = &history; h; h = h->previous.get()) {
    out += fanout_node_state_name(h->state);
    if (h->last != h->since) out += fmt::format("({})", format_duration(h->last > h->since ? h->last - h->since : 0));
    if (h->previous) {
      out += "<--";
    } else {
      out += "@" + format_timestamp(h->since);
    }
  }
  return out;
}

FanoutNodeSort fanout_distance_sort(const HashCoordinate& key) {
  return [key](const NodeId& a, const NodeId& b) {
    const auto& k = key.value.bytes;
    const auto& x = a.value.bytes;
    const auto& y = b.value.bytes;
    const std::size_t n = std::min({k.size(), x.size(), y.size()});
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t dx = x[i] ^ k[i];
      const std::uint8_t dy = y[i] ^ k[i];
      if (dx != dy) return dx < dy ? -1 : 1;
    }
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
  };
}

std::size_t NodeIdHash::operator()(const NodeId& id) const {
  // Every hand-out walks the queue looking entries up by id: the hash allocates nothing.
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

FanoutQueueEntry& FanoutQueue::entry_mut(const NodeId& id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) log_expect_failed(kOptionUnwrapMessage);
  return it->second;
}

const FanoutQueueEntry& FanoutQueue::entry(const NodeId& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) log_expect_failed(kOptionUnwrapMessage);
  return it->second;
}

FanoutNodeState FanoutQueue::state(const NodeId& id) const { return entry(id).history.state; }

void FanoutQueue::add(const std::vector<RPCNodeRefPtr>& new_nodes, Timestamp now) {
  const std::size_t known = sorted_nodes_.size();
  for (const auto& node : new_nodes) {
    if (!node) continue;
    auto id = id_of(*node);
    if (!id) continue;
    StopSource source;
    FanoutQueueEntry e{node, source.token(), std::move(source), FanoutNodeHistory{FanoutNodeState::Queued, now, now, nullptr}};
    auto [it, inserted] = nodes_.try_emplace(*id, std::move(e));
    if (!inserted) continue;
    sorted_nodes_.push_back(std::move(*id));
    sorted_entries_.push_back(&it->second);
  }
  // The known nodes are already in order: only the new ones are sorted, then merged in (answers
  // name a handful of nodes at a time, the queue may hold hundreds). Ids and entries move as pairs.
  if (sorted_nodes_.size() > known) {
    std::vector<std::pair<NodeId, FanoutQueueEntry*>> order;
    order.reserve(sorted_nodes_.size());
    for (std::size_t i = 0; i < sorted_nodes_.size(); ++i) order.emplace_back(std::move(sorted_nodes_[i]), sorted_entries_[i]);
    const auto closer = [&](const auto& a, const auto& b) { return node_sort_(a.first, b.first) < 0; };
    const auto middle = order.begin() + static_cast<std::ptrdiff_t>(known);
    std::stable_sort(middle, order.end(), closer);
    std::inplace_merge(order.begin(), middle, order.end(), closer);
    for (std::size_t i = 0; i < order.size(); ++i) {
      sorted_nodes_[i] = std::move(order[i].first);
      sorted_entries_[i] = order[i].second;
    }
  }
  if (max_nodes_) {
    for (std::size_t i = sorted_nodes_.size(); i > 0 && sorted_nodes_.size() > *max_nodes_; --i) {
      if (sorted_entries_[i - 1]->history.state == FanoutNodeState::InProgress) continue;
      nodes_.erase(sorted_nodes_[i - 1]);
      sorted_nodes_.erase(sorted_nodes_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      sorted_entries_.erase(sorted_entries_.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
  // New nodes may sit before the first queued one.
  first_queued_ = 0;
  disqualify(now);
  for (auto* e : sorted_entries_) {
    auto& h = e->history;
    if (h.state == FanoutNodeState::Queued || h.state == FanoutNodeState::InProgress) h.last = now;
  }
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

void FanoutQueue::update(Timestamp now) {
  std::vector<NodeId> slow;
  std::size_t run_count = 0;
  bool run_open = true;
  auto drop_slow = [&](const NodeId& id) { std::erase(slow, id); };
  std::size_t start = 0;
  if (!slow_node_threshold_) {
    // Without the throttle the nodes before the first queued one change nothing here: skip them.
    while (first_queued_ < sorted_entries_.size() &&
           sorted_entries_[first_queued_]->history.state != FanoutNodeState::Queued) {
      ++first_queued_;
    }
    start = first_queued_;
  }
  for (std::size_t i = start; i < sorted_entries_.size(); ++i) {
    const NodeId& id = sorted_nodes_[i];
    if (requests_.empty()) return;
    if (slow_node_threshold_ && run_count >= slow.size() + consensus_count_) return;
    const bool had_slow = slow_node_threshold_ && !slow.empty();
    auto& e = *sorted_entries_[i];
    switch (e.history.state) {
      case FanoutNodeState::Queued: {
        bool sent = false;
        while (!sent && !requests_.empty()) {
          FanoutWorkRequest request = std::move(requests_.front());
          requests_.pop_front();
          if (had_slow) BRISEL_DEBUG_K(kFanoutTarget, log_key_, "{}: Throttle unlock due to {} slow nodes", label_, slow.size());
          if (!request.reply.send(FanoutWork{e.node_ref, e.stop_token})) continue;
          sent = true;
          fanout_node_history_set(e.history, FanoutNodeState::InProgress, now);
          BRISEL_DEBUG_K(kFanoutTarget, log_key_, "{}: Queue sent more work {} after request to {} => {}", label_,
                         format_duration(now > request.requested_at ? now - request.requested_at : 0), request.lane,
                         debug_form(e.node_ref));
        }
        run_open = false;
        break;
      }
      case FanoutNodeState::InProgress:
        if (!slow_node_threshold_) {
          if (run_open) ++run_count;
        } else if ((now > e.history.since ? now - e.history.since : 0) <= *slow_node_threshold_) {
          run_open = false;
        } else {
          slow.push_back(id);
          if (run_open) ++run_count;
        }
        break;
      case FanoutNodeState::Timeout:
      case FanoutNodeState::Rejected:
      case FanoutNodeState::Disqualified:
        drop_slow(id);
        break;
      case FanoutNodeState::Accepted:
      case FanoutNodeState::Stale:
        drop_slow(id);
        if (run_open) ++run_count;
        break;
    }
  }
}

void FanoutQueue::disqualify(Timestamp now) {
  std::size_t run = 0;
  bool cut = false;
  for (std::size_t i = 0; i < sorted_entries_.size(); ++i) {
    auto& e = *sorted_entries_[i];
    const FanoutNodeState s = e.history.state;
    if (s == FanoutNodeState::Queued || s == FanoutNodeState::InProgress) {
      if ((node_count_ != 0 && i >= node_count_) || cut) {
        fanout_node_history_set(e.history, FanoutNodeState::Disqualified, now);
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
  // The cap on the queue's size may have dropped the node since its lane took it (it was
  // disqualified or timed out meanwhile, so not in progress): the verdict is refused like any
  // other for a node that is not in progress.
  auto it = nodes_.find(*id);
  if (it == nodes_.end() || it->second.history.state != FanoutNodeState::InProgress) {
    BRISEL_ERROR_K(kFanoutTarget, log_key_, "{}", refusal);
    return;
  }
  auto& e = it->second;
  fanout_node_history_set(e.history, to, now);
  if (to == FanoutNodeState::Rejected) disqualify(now);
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
    if (e.history.state == FanoutNodeState::Accepted) fanout_node_history_set(e.history, FanoutNodeState::Stale, now);
  }
}

void FanoutQueue::all_accepted_to_queued(Timestamp now) {
  first_queued_ = 0;
  for (auto& [id, e] : nodes_) {
    if (e.history.state == FanoutNodeState::Accepted) fanout_node_history_set(e.history, FanoutNodeState::Queued, now);
  }
}

void FanoutQueue::all_unfinished_to_timeout(Timestamp now) {
  for (auto& [id, e] : nodes_) {
    if (e.history.state == FanoutNodeState::Queued || e.history.state == FanoutNodeState::InProgress) {
      fanout_node_history_set(e.history, FanoutNodeState::Timeout, now);
    }
  }
}

void FanoutQueue::stop_all_work() {
  for (auto& [id, e] : nodes_) e.stop_source.reset();
}

std::string FanoutQueue::node_list_display() const {
  std::vector<std::string> lines;
  for (const auto& id : sorted_nodes_) {
    lines.push_back(fmt::format("    {}: {}", typed_key_display(id), fmt_fanout_node_status_record(entry(id).history)));
  }
  return fmt::format("nodes:\n{}", fmt::join(lines, "\n"));
}

}  // namespace brisel
