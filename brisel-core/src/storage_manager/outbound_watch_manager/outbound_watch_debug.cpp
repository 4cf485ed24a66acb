#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_debug.hpp"

#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"

namespace brisel {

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

std::string debug_form(const OutboundWatchPerNodeState& v, bool alternate) {
  return DebugStruct("OutboundWatchPerNodeState", alternate)
      .field_debug("watch_id", v.watch_id)
      .field_debug("safety_selection", v.safety_selection)
      .field_debug("opt_watcher", v.opt_watcher)
      .field_debug("expiration", v.expiration)
      .field_debug("count", v.count)
      .field_debug("opt_value_changed_route", v.opt_value_changed_route)
      .finish();
}

}  // namespace brisel
