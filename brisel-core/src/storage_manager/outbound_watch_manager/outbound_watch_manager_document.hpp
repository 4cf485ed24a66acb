#pragma once
// The outbound watch book: for every record this node watches, what the application wants
// (desired parameters) and what nodes near the record hold (the state), and, shared by all
// records, one state per (record, node) pair with that node's watch id, expiration and count.
// Only the per-node states are saved, under "outbound_watch_manager" of the storage manager's
// metadata table; the watch logic (outbound_watch_manager.hpp) works on these types under the
// storage manager's inner mutex.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

using ValueSeqNum = std::uint32_t;

// The parameters an outbound watch wants (memory only). Copies are deep; equal when all five
// members are equal (subkeys as sets, watchers by kind and both keys, selections as specs).
struct OutboundWatchParameters {
  // When the watch should end; 0 for no end.
  Timestamp expiration = 0;
  std::uint32_t count = 0;
  ValueSubkeyRangeSet subkeys;
  std::optional<KeyPair> opt_watcher;
  SafetySelection safety_selection;
  friend bool operator==(const OutboundWatchParameters&, const OutboundWatchParameters&) = default;
};

struct PerNodeKey {
  RecordKey record_key;
  NodeId node_id;
  friend bool operator==(const PerNodeKey&, const PerNodeKey&) = default;
  friend std::strong_ordering operator<=>(const PerNodeKey& a, const PerNodeKey& b) {
    if (auto c = a.record_key <=> b.record_key; c != 0) return c;
    return a.node_id <=> b.node_id;
  }
};

struct OutboundWatchPerNodeState {
  std::uint64_t watch_id = 0;
  SafetySelection safety_selection;
  // Carries a secret key: the document is stored only through the table store.
  std::optional<KeyPair> opt_watcher;
  Timestamp expiration = 0;
  // Notifications the node will still send; 0: finished.
  std::uint32_t count = 0;
  std::optional<RouteId> opt_value_changed_route;
  // The routing table's reference to the node (memory only: filled at start-up and when a watch
  // answer is applied).
  RPCNodeRefPtr watch_node_ref;
  friend bool operator==(const OutboundWatchPerNodeState&, const OutboundWatchPerNodeState&) = default;
};

using PerNodeStates = std::map<PerNodeKey, OutboundWatchPerNodeState>;

// What is established on the network for one watched record.
struct OutboundWatchState {
  OutboundWatchParameters params;
  // The nodes holding the watch, in the order they were added, without duplicates.
  std::vector<PerNodeKey> nodes;
  std::uint32_t remaining_count = 0;
  std::optional<Timestamp> opt_next_reconcile_ts;
  std::optional<std::size_t> opt_last_consensus_node_count;
  // Derived (recomputed by every edit): the earliest per-node expiration, or the parameters' when
  // no node holds the watch; the private routes the nodes send value changes to.
  Timestamp min_expiration = 0;
  std::set<RouteId> value_changed_routes;
  Timestamp watch_established_ts = 0;
  std::optional<Timestamp> last_value_changed_ts;
  std::optional<Timestamp> last_fallback_inspect_ts;
  bool needs_forced_reconcile = false;
  std::map<ValueSubkey, std::optional<ValueSeqNum>> last_reported_subkey_seqs;

  // Recomputes the derived fields. A listed node without a per-node state is a broken invariant:
  // logged at ERROR, then a Panic stops the operation editing the book.
  bool recompute(const PerNodeStates& per_node_states, std::string_view log_key);
  // Applies `change` to the state, then recomputes the derived fields.
  template <class F>
  bool edit(const PerNodeStates& per_node_states, std::string_view log_key, F&& change) {
    change(*this);
    return recompute(per_node_states, log_key);
  }
  // The node reference of every listed node, in list order.
  std::vector<RPCNodeRefPtr> watch_node_refs(const PerNodeStates& per_node_states) const;
};

// What the watch decisions need beyond the watch: the log key and whether the route store still
// knows a value-changed route (empty: every route counts as known).
struct OutboundWatchDecisionContext {
  std::string_view log_key;
  std::function<bool(const RouteId&)> route_known;
};

struct OutboundWatch {
  RecordKey record_key;
  std::optional<OutboundWatchState> state;
  std::optional<OutboundWatchParameters> desired;

  // Asked in this order; each checks that the earlier ones were false (a call out of order warns
  // and answers false).
  bool is_dead() const { return !state && !desired; }
  bool needs_cancel(const OutboundWatchDecisionContext& ctx) const;
  bool needs_renew(const OutboundWatchDecisionContext& ctx, std::size_t consensus_count, Timestamp cur_ts) const;
  bool needs_reconcile(const OutboundWatchDecisionContext& ctx, std::size_t consensus_count, Timestamp cur_ts) const;
  // Inside the renew window of the earliest per-node expiration (while the watch itself lasts
  // beyond it), or a value-changed route the route store no longer knows.
  bool wants_per_node_watch_update(const OutboundWatchDecisionContext& ctx, const OutboundWatchState& state,
                                   Timestamp cur_ts) const;
};

// A record's watched subkeys waiting for a change inspection, not before the given time.
struct ChangeInspectionRequest {
  ValueSubkeyRangeSet subkeys;
  Timestamp not_before = 0;
};

struct OutboundWatchManager {
  // The node's log key (set by prepare).
  std::string log_key;
  std::map<OpaqueRecordKey, OutboundWatch> outbound_watches;
  PerNodeStates per_node_states;
  std::map<RecordKey, ChangeInspectionRequest> needs_change_inspection;
};

std::string write_outbound_watch_manager(const OutboundWatchManager& manager);
Result<OutboundWatchManager, json::JsonError> read_outbound_watch_manager(std::string_view text);

}  // namespace brisel
