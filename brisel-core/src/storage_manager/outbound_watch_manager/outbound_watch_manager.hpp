#pragma once
// The operations of the outbound watch book. All run with the storage manager's inner mutex held
// and never wait: the network work lives in watch_value.cpp, which reads and edits the book under
// the same mutex.
#include <functional>
#include <optional>
#include <string>

#include "brisel-core/src/rpc_processor/rpc_value_fanouts.hpp"
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager_document.hpp"

namespace brisel {

// "{ expiration=.., count=.., subkeys=.., opt_watcher=.., safety_selection=.. }" (the watcher by
// its public key).
std::string watch_params_text(const OutboundWatchParameters& params);

// After loading: keeps the log key and resolves every per-node state's node (a lookup failure is
// logged and drops that state); the watches keep only nodes with a state.
using WatchNodeLookup = std::function<Result<RPCNodeRefPtr, std::string>(const NodeId&)>;
void prepare_outbound_watches(OutboundWatchManager& manager, std::string log_key, const WatchNodeLookup& lookup);

// The first step of every watch tick: finished per-node states (count 0) go, expired ones go
// unless a watch still lists them (they wait for renewal), and watches drop nodes that are
// finished or no longer alive (`alive` at cur_ts). Dead nodes' states stay until they finish,
// expire unused, or fail to resolve at the next start-up.
using WatchNodeAlive = std::function<bool(const RPCNodeRef&, Timestamp)>;
void update_per_node_states(OutboundWatchManager& manager, Timestamp cur_ts, const WatchNodeAlive& alive);

// Replaces the record's desired parameters (a watch without a state and without parameters goes
// at once); adds a watch when there is none and parameters are given.
void set_desired_watch(OutboundWatchManager& manager, const RecordKey& record_key,
                       std::optional<OutboundWatchParameters> desired);

// Marks the record's subkeys for a change inspection (merged: union of subkeys, later not-before)
// when the record has an established watch.
void set_needs_change_inspection(OutboundWatchManager& manager, const RecordKey& record_key,
                                 const ValueSubkeyRangeSet& subkeys, Timestamp not_before);

// Sets the established watch's next reconcile time (nothing without a watch state).
void set_next_reconcile_ts(OutboundWatchManager& manager, const OpaqueRecordKey& key, Timestamp next_ts);

OutboundWatch* outbound_watches_get(OutboundWatchManager& manager, const OpaqueRecordKey& key);

// The slot's state, created from `params` (established now, nothing counted yet) when absent.
OutboundWatchState& get_or_create_watch_state(std::optional<OutboundWatchState>& slot,
                                              const OutboundWatchParameters& params);

// Writes a watch fanout's or merged renewals' result into the book: accepted nodes with
// notifications left get (or replace) their per-node state and join the watch, the others leave
// it (rejected ones losing their state, ignored ones keeping it); the established parameters
// become the desired ones. A change inspection is queued for a new watch, changed parameters or a
// node that took the watch anew.
void apply_outbound_watch_value_result(OutboundWatchManager& manager, const RecordKey& record_key,
                                       const OutboundWatchValueResult& result);

// Queues a change inspection of every established watch's subkeys (after the node comes online).
void change_inspect_all_outbound_watches(OutboundWatchManager& manager);

// A watch due for a fallback inspection: established, no value change seen since the later of its
// establishment and its last fallback inspection, and 30 s past that time.
struct FallbackInspectionJob {
  RecordKey record_key;
  ValueSubkeyRangeSet subkeys;
};
inline constexpr TimestampDuration kFallbackInspectionDelay = 30'000'000;
std::optional<FallbackInspectionJob> fallback_inspection_due(Timestamp now, const OutboundWatch& watch);

// The subkeys the record's watch wants (by its opaque key; the encryption key plays no part).
std::optional<ValueSubkeyRangeSet> desired_watch_subkeys(const std::map<OpaqueRecordKey, OutboundWatch>& watches,
                                                         const RecordKey& record_key);

// The per-node key of a node for a record: its node id of the record's kind.
std::optional<PerNodeKey> per_node_key_of(const RecordKey& record_key, const RPCNodeRef& node);

}  // namespace brisel
