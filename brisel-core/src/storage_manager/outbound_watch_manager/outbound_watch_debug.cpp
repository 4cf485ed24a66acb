/*
 * Turns the outbound watch records into text: each function hands its members, with a label, to a
 * DebugStruct and returns what finish() builds. The records nest, so printing the manager also
 * prints its watches, their states and the parameters inside those. Labels are string literals, so
 * a renamed member keeps its old label until the text is edited too. Nothing here takes a lock, so
 * the caller must keep the book from changing during the call.
 */
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_debug.hpp"

#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"

namespace brisel {

// Used for both sides of a watch: the parameters asked for (desired) and the ones in force (the
// state's params), so the two can be compared in a dump.
std::string debug_form(const OutboundWatchParameters& v, bool alternate) {
  return DebugStruct("OutboundWatchParameters", alternate)
      .field_debug("expiration", v.expiration)
      .field_debug("count", v.count)
      .field_debug("subkeys", v.subkeys)
      .field_debug("opt_watcher", v.opt_watcher)
      .field_debug("safety_selection", v.safety_selection)
      .finish();
}

std::string debug_form(const PerNodeKey& v, bool alternate) {
  return DebugStruct("PerNodeKey", alternate)
      .field_debug("record_key", v.record_key)
      .field_debug("node_id", v.node_id)
      .finish();
}

// The print order is set by the calls alone: watch_node_ref comes before opt_value_changed_route
// here, while the record is initialised the other way round.
std::string debug_form(const OutboundWatchPerNodeState& v, bool alternate) {
  return DebugStruct("OutboundWatchPerNodeState", alternate)
      .field_debug("watch_id", v.watch_id)
      .field_debug("safety_selection", v.safety_selection)
      .field_debug("opt_watcher", v.opt_watcher)
      .field_debug("expiration", v.expiration)
      .field_debug("count", v.count)
      .field_debug("watch_node_ref", v.watch_node_ref)
      .field_debug("opt_value_changed_route", v.opt_value_changed_route)
      .finish();
}

std::string debug_form(const OutboundWatchState& v, bool alternate) {
  return DebugStruct("OutboundWatchState", alternate)
      .field_debug("params", v.params)
      .field_debug("nodes", v.nodes)
      .field_debug("remaining_count", v.remaining_count)
      .field_debug("opt_next_reconcile_ts", v.opt_next_reconcile_ts)
      .field_debug("opt_last_consensus_node_count", v.opt_last_consensus_node_count)
      .field_debug("min_expiration", v.min_expiration)
      .field_debug("value_changed_routes", v.value_changed_routes)
      .field_debug("watch_established_ts", v.watch_established_ts)
      .field_debug("last_value_changed_ts", v.last_value_changed_ts)
      .field_debug("last_fallback_inspect_ts", v.last_fallback_inspect_ts)
      .field_debug("needs_forced_reconcile", v.needs_forced_reconcile)
      .field_debug("last_reported_subkey_seqs", v.last_reported_subkey_seqs)
      .finish();
}

std::string debug_form(const OutboundWatch& v, bool alternate) {
  return DebugStruct("OutboundWatch", alternate)
      .field_debug("record_key", v.record_key)
      .field_debug("state", v.state)
      .field_debug("desired", v.desired)
      .finish();
}

std::string debug_form(const ChangeInspectionRequest& v, bool alternate) {
  return DebugStruct("ChangeInspectionRequest", alternate)
      .field_debug("subkeys", v.subkeys)
      .field_debug("not_before", v.not_before)
      .finish();
}

// Prints the pending change inspections beside the watches, since they are kept in the manager and
// not in the watch they concern.
std::string debug_form(const OutboundWatchManager& v, bool alternate) {
  return DebugStruct("OutboundWatchManager", alternate)
      .field_debug("log_key", v.log_key)
      .field_debug("outbound_watches", v.outbound_watches)
      .field_debug("per_node_states", v.per_node_states)
      .field_debug("needs_change_inspection", v.needs_change_inspection)
      .finish();
}

}  // namespace brisel
