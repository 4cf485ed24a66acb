// The outbound watch book's operations and the next-action decisions of a watch.
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_orderings.hpp"
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {
namespace {

// kWatchStor carries the warnings, errors and book operations; kWatchTarget carries the debug
// lines that tell why a decision came out true.
constexpr std::string_view kWatchStor = "stor";
constexpr std::string_view kWatchTarget = "watch";
// A per-node watch is renewed within this span before it ends.
constexpr TimestampDuration kRenewWindow = 30'000'000;

// Compares with the maximum less b before adding, so the sum can't wrap: a at 10 below the maximum
// plus 30'000'000 gives the maximum, not a small time that would look long past.
Timestamp saturating_add_ts(Timestamp a, TimestampDuration b) {
  return a > std::numeric_limits<Timestamp>::max() - b ? std::numeric_limits<Timestamp>::max() : a + b;
}

std::string watch_name(const OutboundWatch& w) { return typed_key_display(w.record_key.opaque_record_key()); }

// The nodes that stay keep their order; keys in `gone` that are not listed have no effect.
void erase_nodes(std::vector<PerNodeKey>& nodes, const std::set<PerNodeKey>& gone) {
  nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [&](const PerNodeKey& k) { return gone.contains(k); }),
              nodes.end());
}

}  // namespace

// ---- the state ----

bool OutboundWatchState::recompute(const PerNodeStates& per_node_states, std::string_view log_key) {
  // Both results are gathered in locals and stored after the loop, so a throw on a missing
  // per-node state leaves the old min_expiration and routes in place.
  std::set<RouteId> routes;
  std::optional<Timestamp> earliest;
  for (const auto& key : nodes) {
    auto it = per_node_states.find(key);
    if (it == per_node_states.end()) {
      // A listed node without its per-node state: the book is corrupt, stop what is editing it.
      BRISEL_ERROR_K(kWatchStor, log_key, "{}", kOptionUnwrapMessage);
      throw Panic(std::string(kOptionUnwrapMessage));
    }
    earliest = earliest ? std::min(*earliest, it->second.expiration) : it->second.expiration;
    if (it->second.opt_value_changed_route) routes.insert(*it->second.opt_value_changed_route);
  }
  // Nodes ending at 500 and 300 give 300. With no nodes the requested expiration stands in, which
  // may be 0.
  min_expiration = earliest ? *earliest : params.expiration;
  value_changed_routes = std::move(routes);
  return true;
}

// A listed node without a per-node state is skipped here, where recompute throws, so the result
// can be shorter than nodes and its positions need not match.
std::vector<RPCNodeRefPtr> OutboundWatchState::watch_node_refs(const PerNodeStates& per_node_states) const {
  std::vector<RPCNodeRefPtr> out;
  for (const auto& key : nodes) {
    if (auto it = per_node_states.find(key); it != per_node_states.end()) out.push_back(it->second.watch_node_ref);
  }
  return out;
}

// ---- decisions ----

bool OutboundWatch::needs_cancel(const OutboundWatchDecisionContext& ctx) const {
  // The decisions are asked in a fixed order: is_dead, needs_cancel, needs_renew, needs_reconcile.
  // Each one checks the earlier ones again and, when asked out of turn, logs a warning and answers
  // false.
  if (is_dead()) {
    BRISEL_WARN_K(kWatchStor, ctx.log_key, "Should have checked for is_dead first");
    return false;
  }
  if (!desired) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key, "OutboundWatch({}): needs_cancel because desired is None", watch_name(*this));
    return true;
  }
  return false;
}

bool OutboundWatch::needs_renew(const OutboundWatchDecisionContext& ctx, std::size_t consensus_count,
                                Timestamp cur_ts) const {
  if (is_dead() || needs_cancel(ctx)) {
    BRISEL_WARN_K(kWatchStor, ctx.log_key, "Should have checked for is_dead and needs_cancel first");
    return false;
  }
  if (!state) return false;
  if (!desired) {
    BRISEL_WARN_K(kWatchStor, ctx.log_key, "needs_cancel should have returned true");
    return false;
  }
  // Renewal is for a watch that has its full number of nodes. With 3 nodes and a consensus count
  // of 4 this is false even if the parameters changed; needs_reconcile then tests the same
  // conditions and answers true.
  if (state->nodes.size() < consensus_count) return false;
  if (wants_per_node_watch_update(ctx, *state, cur_ts)) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key, "OutboundWatch({}): needs_renew because per_node_watch wants update",
                   watch_name(*this));
    return true;
  }
  if (state->params != *desired) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key, "OutboundWatch({}): needs_renew because desired params have changed: {} != {}",
                   watch_name(*this), watch_params_text(state->params), watch_params_text(*desired));
    return true;
  }
  return false;
}

bool OutboundWatch::needs_reconcile(const OutboundWatchDecisionContext& ctx, std::size_t consensus_count,
                                    Timestamp cur_ts) const {
  if (is_dead() || needs_cancel(ctx) || needs_renew(ctx, consensus_count, cur_ts)) {
    BRISEL_WARN_K(kWatchStor, ctx.log_key, "Should have checked for is_dead, needs_cancel, needs_renew first");
    return false;
  }
  if (!desired) {
    BRISEL_WARN_K(kWatchStor, ctx.log_key, "is_dead() or needs_cancel() should have been true");
    return false;
  }
  // Desired but never established: needs_renew answers false without a state, so this is where a
  // new watch gets its first fanout.
  if (!state) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key, "OutboundWatch({}): needs_reconcile because state is empty", watch_name(*this));
    return true;
  }
  // True here only below the consensus count, because needs_renew would have claimed a full watch.
  // This check and the next two stand above the schedule test, so they don't wait for
  // opt_next_reconcile_ts.
  if (wants_per_node_watch_update(ctx, *state, cur_ts)) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key, "OutboundWatch({}): needs_reconcile because per_node_watch wants update",
                   watch_name(*this));
    return true;
  }
  if (state->params != *desired) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key,
                   "OutboundWatch({}): needs_reconcile because desired params have changed: {} != {}", watch_name(*this),
                   watch_params_text(state->params), watch_params_text(*desired));
    return true;
  }
  // The flag stays set until apply_outbound_watch_value_result clears it, so the watch keeps
  // asking for a reconcile until a result is written.
  if (state->needs_forced_reconcile) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key,
                   "OutboundWatch({}): needs_reconcile because fallback inspection found missed changes",
                   watch_name(*this));
    return true;
  }
  // The checks below wait for the schedule: with the next reconcile at 1000, a tick at 999 stops
  // here and one at 1000 goes on. An unset time means no wait.
  if (state->opt_next_reconcile_ts && cur_ts < *state->opt_next_reconcile_ts) return false;
  // A per-node watch that expired while still listed (its node slept past the renew window) is
  // won back by a reconcile; held to the reconcile schedule, so a node that stays unreachable
  // costs one fanout per reconcile delay, not one per tick.
  if (!state->nodes.empty() && cur_ts >= state->min_expiration) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key, "OutboundWatch({}): needs_reconcile because a per-node watch has expired",
                   watch_name(*this));
    return true;
  }
  if (state->nodes.size() < consensus_count) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key, "OutboundWatch({}): needs_reconcile because consensus count is too low {} < {}",
                   watch_name(*this), state->nodes.size(), consensus_count);
    return true;
  }
  return false;
}

bool OutboundWatch::wants_per_node_watch_update(const OutboundWatchDecisionContext& ctx, const OutboundWatchState& st,
                                                Timestamp cur_ts) const {
  const Timestamp window_end = saturating_add_ts(cur_ts, kRenewWindow);
  // With min_expiration at 100'000'000 this holds from 70'000'000 up to 99'999'999; after that the
  // expired check in needs_reconcile takes over. The last condition leaves out a watch that itself
  // ends within the window, as renewing it would gain nothing; an expiration of 0 passes at any
  // time.
  if (window_end >= st.min_expiration && cur_ts < st.min_expiration &&
      (st.params.expiration == 0 || st.params.expiration > window_end)) {
    BRISEL_DEBUG_K(kWatchTarget, ctx.log_key,
                   "OutboundWatch({}): wants_per_node_watch_update because cur_ts is in expiration renew window",
                   watch_name(*this));
    return true;
  }
  // One unknown route is enough to renew the whole watch. Without a route_known hook no route
  // counts as dead.
  for (const auto& route : st.value_changed_routes) {
    if (ctx.route_known && !ctx.route_known(route)) {
      BRISEL_DEBUG_K(kWatchTarget, ctx.log_key, "OutboundWatch({}): wants_per_node_watch_update because route is dead: {}",
                     watch_name(*this), typed_key_display(route));
      return true;
    }
  }
  return false;
}

// ---- the book ----

std::string watch_params_text(const OutboundWatchParameters& params) {
  // Doubled braces are fmt's escape for a single printed brace.
  return fmt::format("{{ expiration={}, count={}, subkeys={}, opt_watcher={}, safety_selection={} }}", params.expiration,
                     params.count, debug_value(params.subkeys), debug_value(params.opt_watcher),
                     debug_value(params.safety_selection));
}

void prepare_outbound_watches(OutboundWatchManager& manager, std::string log_key, const WatchNodeLookup& lookup) {
  manager.log_key = std::move(log_key);
  // Clearing the reference first makes one test below cover a failed lookup, a null result and a
  // missing `lookup`; with no lookup, every per-node state is dropped.
  for (auto it = manager.per_node_states.begin(); it != manager.per_node_states.end();) {
    it->second.watch_node_ref = nullptr;
    if (lookup) {
      auto found = lookup(it->first.node_id);
      if (!found) {
        BRISEL_DEBUG_K(kWatchStor, manager.log_key, "Error looking up outbound watch node ref: {}", found.error());
      } else {
        it->second.watch_node_ref = *found;
      }
    }
    if (!it->second.watch_node_ref) {
      // erase returns the next entry, so the iterator is advanced by hand only when the entry
      // stays.
      it = manager.per_node_states.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, watch] : manager.outbound_watches) {
    if (!watch.state) continue;
    // Runs after the states are pruned, because recompute throws on a listed node without a state.
    // A watch that loses all its nodes keeps its state, with an empty list.
    watch.state->edit(manager.per_node_states, manager.log_key, [&](OutboundWatchState& st) {
      std::erase_if(st.nodes, [&](const PerNodeKey& k) { return !manager.per_node_states.contains(k); });
    });
  }
}

void update_per_node_states(OutboundWatchManager& manager, Timestamp cur_ts, const WatchNodeAlive& alive) {
  // Nodes are sorted into these sets before anything is changed. The order of tests matters: a
  // count of 0 wins over everything, and dead wins over expired, so a node that is both leaves its
  // watches but keeps its state in this pass.
  std::set<PerNodeKey> finished, dead, expired;
  for (const auto& [key, st] : manager.per_node_states) {
    if (st.count == 0) {
      finished.insert(key);
      continue;
    }
    // Relies on prepare_outbound_watches having resolved the references. A null one ends the pass
    // before any edit, so the book stays as it was.
    if (!st.watch_node_ref) {
      BRISEL_ERROR_K(kWatchStor, manager.log_key, "{}", kOptionUnwrapMessage);
      return;
    }
    // Without an `alive` function every unfinished node counts as dead.
    if (!alive || !alive(*st.watch_node_ref, cur_ts)) {
      dead.insert(key);
    } else if (cur_ts >= st.expiration) {
      expired.insert(key);
    }
  }
  for (auto& [okey, watch] : manager.outbound_watches) {
    if (!watch.state) continue;
    // Takes still listed nodes out of the expired set, so after all watches are visited it holds
    // only nodes no watch uses.
    for (const auto& k : watch.state->nodes) expired.erase(k);
    watch.state->edit(manager.per_node_states, manager.log_key, [&](OutboundWatchState& st) {
      std::erase_if(st.nodes, [&](const PerNodeKey& k) { return dead.contains(k) || finished.contains(k); });
    });
  }
  // Comes last so that each key still listed during the edits above has its state.
  std::erase_if(manager.per_node_states,
                [&](const auto& entry) { return finished.contains(entry.first) || expired.contains(entry.first); });
}

void set_desired_watch(OutboundWatchManager& manager, const RecordKey& record_key,
                       std::optional<OutboundWatchParameters> desired) {
  // The book is keyed by the opaque key, so record keys that differ only in their encryption key
  // share one watch, and the first one's record_key stays stored.
  const OpaqueRecordKey opaque = record_key.opaque_record_key();
  auto it = manager.outbound_watches.find(opaque);
  if (it != manager.outbound_watches.end()) {
    it->second.desired = std::move(desired);
    // Clearing the parameters of an established watch leaves the entry, so that needs_cancel turns
    // true and the cancel can be carried out; only a watch with neither part goes at once.
    if (!it->second.state && !it->second.desired) manager.outbound_watches.erase(it);
    return;
  }
  if (!desired) return;
  manager.outbound_watches.emplace(opaque, OutboundWatch{record_key, std::nullopt, std::move(desired)});
}

void set_needs_change_inspection(OutboundWatchManager& manager, const RecordKey& record_key,
                                 const ValueSubkeyRangeSet& subkeys, Timestamp not_before) {
  BRISEL_DEBUG_K(kWatchStor, manager.log_key, "change inspect: record_key={} subkeys={} not_before={}",
                 typed_key_display(record_key.opaque_record_key()), debug_value(subkeys), not_before);
  auto* watch = outbound_watches_get(manager, record_key.opaque_record_key());
  if (!watch || !watch->state) return;
  // Merging widens the subkeys and delays the whole request: 0-3 at time 0 joined with 2-5 at time
  // 900 becomes 0-5 at 900.
  auto [it, fresh] = manager.needs_change_inspection.try_emplace(record_key, ChangeInspectionRequest{subkeys, not_before});
  if (!fresh) {
    it->second.subkeys = subkey_range_set_union(it->second.subkeys, subkeys);
    it->second.not_before = std::max(it->second.not_before, not_before);
  }
}

// Delays only needs_reconcile's checks for expired nodes and a low node count; renewals, changed
// parameters and forced reconciles ignore this time.
void set_next_reconcile_ts(OutboundWatchManager& manager, const OpaqueRecordKey& key, Timestamp next_ts) {
  auto* watch = outbound_watches_get(manager, key);
  if (!watch || !watch->state) return;
  watch->state->edit(manager.per_node_states, manager.log_key,
                     [&](OutboundWatchState& st) { st.opt_next_reconcile_ts = next_ts; });
}

// The pointer leads into the map's own entry and is invalid once that entry is erased, as
// set_desired_watch can do.
OutboundWatch* outbound_watches_get(OutboundWatchManager& manager, const OpaqueRecordKey& key) {
  auto it = manager.outbound_watches.find(key);
  return it == manager.outbound_watches.end() ? nullptr : &it->second;
}

OutboundWatchState& get_or_create_watch_state(std::optional<OutboundWatchState>& slot,
                                              const OutboundWatchParameters& params) {
  // An existing state is returned untouched and `params` is ignored, so its remaining count and
  // establishment time survive a renewal.
  if (slot) return *slot;
  OutboundWatchState st;
  st.params = params;
  st.remaining_count = params.count;
  st.min_expiration = params.expiration;
  st.watch_established_ts = get_monotonic_timestamp();
  slot = std::move(st);
  return *slot;
}

std::optional<PerNodeKey> per_node_key_of(const RecordKey& record_key, const RPCNodeRef& node) {
  // Empty when the node has no id of the record's kind; apply_outbound_watch_value_result then
  // logs an error and stops.
  auto id = node_id_of_kind(node, record_key.kind);
  if (!id) return std::nullopt;
  return PerNodeKey{record_key, *id};
}

void apply_outbound_watch_value_result(OutboundWatchManager& manager, const RecordKey& record_key,
                                       const OutboundWatchValueResult& result) {
  auto* watch = outbound_watches_get(manager, record_key.opaque_record_key());
  if (!watch) {
    BRISEL_WARN_K(kWatchStor, manager.log_key, "Outbound watch should have still been in the table");
    return;
  }
  if (!watch->desired) {
    BRISEL_WARN_K(kWatchStor, manager.log_key, "Watch with result should have desired params");
    return;
  }
  const OutboundWatchParameters desired = *watch->desired;
  // Copied before the state is created or edited, since both put the desired parameters into it
  // and the comparison at the end would then find no change.
  const std::optional<OutboundWatchParameters> established =
      watch->state ? std::optional<OutboundWatchParameters>(watch->state->params) : std::nullopt;
  OutboundWatchState& st = get_or_create_watch_state(watch->state, desired);
  std::vector<PerNodeKey> added;
  std::set<PerNodeKey> removed;
  bool taken_anew = false;
  auto key_of = [&](const RPCNodeRefPtr& node) -> std::optional<PerNodeKey> {
    auto k = node ? per_node_key_of(record_key, *node) : std::nullopt;
    if (!k) BRISEL_ERROR_K(kWatchStor, manager.log_key, "{}", kOptionUnwrapMessage);
    return k;
  };
  for (const auto& a : result.accepted) {
    auto k = key_of(a.node_ref);
    if (!k) return;
    // An expiration of 0 counts as a refusal, and once no notifications remain even an accepting
    // node is removed.
    if (a.expiration_ts != 0 && st.remaining_count != 0) {
      // Must come before the assignment, which itself creates the entry.
      if (!manager.per_node_states.contains(*k)) taken_anew = true;
      // The node gets what the watch has left, not the count first asked for: with 10 requested
      // and 4 remaining it starts at 4. A renewal replaces the whole record, including watch id
      // and route.
      manager.per_node_states[*k] = OutboundWatchPerNodeState{a.watch_id,         desired.safety_selection,
                                                              desired.opt_watcher, a.expiration_ts,
                                                              st.remaining_count,  a.opt_value_changed_route,
                                                              a.node_ref};
      added.push_back(*k);
    } else {
      manager.per_node_states.erase(*k);
      removed.insert(*k);
    }
  }
  for (const auto& node : result.rejected) {
    auto k = key_of(node);
    if (!k) return;
    manager.per_node_states.erase(*k);
    removed.insert(*k);
  }
  // An ignored node keeps its per-node state, so if it accepts again while that state exists it
  // does not count as taken anew.
  for (const auto& node : result.ignored) {
    auto k = key_of(node);
    if (!k) return;
    removed.insert(*k);
  }
  // The accepted nodes' states are already in the map by now, which recompute needs for every node
  // listed. The search before push_back keeps a renewed node from being listed twice.
  st.edit(manager.per_node_states, manager.log_key, [&](OutboundWatchState& s) {
    s.params = desired;
    erase_nodes(s.nodes, removed);
    for (const auto& k : added) {
      if (std::find(s.nodes.begin(), s.nodes.end(), k) == s.nodes.end()) s.nodes.push_back(k);
    }
    s.needs_forced_reconcile = false;
  });
  // A plain renewal, with equal parameters and nodes already known, queues nothing. The 0 adds no
  // delay, but a later time already pending for the record is kept.
  if (!established || *established != desired || taken_anew) {
    set_needs_change_inspection(manager, record_key, desired.subkeys, 0);
  }
}

void change_inspect_all_outbound_watches(OutboundWatchManager& manager) {
  std::vector<std::pair<RecordKey, ValueSubkeyRangeSet>> found;
  for (const auto& [key, watch] : manager.outbound_watches) {
    // Uses the subkeys in force, not the desired ones, which may not have reached the nodes yet.
    if (watch.state) found.emplace_back(watch.record_key, watch.state->params.subkeys);
  }
  if (found.empty()) return;
  BRISEL_DEBUG_K(kWatchStor, manager.log_key, "change inspecting {} watches", found.size());
  for (const auto& [key, subkeys] : found) set_needs_change_inspection(manager, key, subkeys, 0);
}

std::optional<FallbackInspectionJob> fallback_inspection_due(Timestamp now, const OutboundWatch& watch) {
  if (!watch.state) return std::nullopt;
  const auto& st = *watch.state;
  // Established at 100 s and last inspected at 140 s gives a base of 140 s, so the next inspection
  // is due at 170 s.
  const Timestamp base = st.last_fallback_inspect_ts ? std::max(st.watch_established_ts, *st.last_fallback_inspect_ts)
                                                     : st.watch_established_ts;
  // A change at or after the base holds off inspection until the base moves past it; with a base
  // of 140 s, one at 120 s does not count.
  if (st.last_value_changed_ts && *st.last_value_changed_ts >= base) return std::nullopt;
  if (now < saturating_add_ts(base, kFallbackInspectionDelay)) return std::nullopt;
  return FallbackInspectionJob{watch.record_key, st.params.subkeys};
}

std::optional<ValueSubkeyRangeSet> desired_watch_subkeys(const std::map<OpaqueRecordKey, OutboundWatch>& watches,
                                                         const RecordKey& record_key) {
  auto it = watches.find(record_key.opaque_record_key());
  // Reads the desired parameters, so a watch waiting to be cancelled yields nothing although its
  // state still exists.
  if (it == watches.end() || !it->second.desired) return std::nullopt;
  return it->second.desired->subkeys;
}

}  // namespace brisel
