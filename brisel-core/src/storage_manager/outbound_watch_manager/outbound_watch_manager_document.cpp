/*
 * Turns the per-node watch states into a JSON document and back. Both directions share one layout:
 * an object with a single per_node_states array, whose items are pairs of a key object and a state
 * object. The writer walks the map in key order; the reader fills a fresh manager and leaves its
 * other members at their defaults. The field names in the read tables have to match those the
 * writers use.
 */
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager_document.hpp"

#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {
namespace {

using json::Field;
using json::FieldMode;

// watch_node_ref is not written, so a state read back has it empty. A missing watcher or route is
// written as an explicit null, which read_state turns back into an empty optional.
void write_state(json::Writer& w, const OutboundWatchPerNodeState& v) {
  w.begin_object();
  w.key("watch_id");
  w.uint(v.watch_id);
  w.key("safety_selection");
  write_json(w, v.safety_selection);
  w.key("opt_watcher");
  if (v.opt_watcher) write_json(w, *v.opt_watcher);
  else w.null();
  w.key("expiration");
  w.u64_text(v.expiration);
  w.key("count");
  w.uint(v.count);
  w.key("opt_value_changed_route");
  if (v.opt_value_changed_route) write_json(w, *v.opt_value_changed_route);
  else w.null();
  w.end_object();
}

void read_key(json::Reader& r, PerNodeKey& v) {
  static constexpr Field kFields[] = {{"record_key"}, {"node_id"}};
  json::read_record(r, "struct PerNodeKey", kFields, [&](std::size_t i) {
    if (i == 0) read_json(r, v.record_key);
    else read_json(r, v.node_id);
  });
}

void read_state(json::Reader& r, OutboundWatchPerNodeState& v) {
  static constexpr Field kFields[] = {{"watch_id"},
                                      {"safety_selection"},
                                      {"opt_watcher", FieldMode::Optional},
                                      {"expiration"},
                                      {"count"},
                                      {"opt_value_changed_route", FieldMode::Optional}};
  // The callback gets the position in kFields, so the table and the cases below must change
  // together; index 5, the route, lands in the default case.
  json::read_record(r, "struct OutboundWatchPerNodeState", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: v.watch_id = r.read_u64(); break;
      case 1: read_json(r, v.safety_selection); break;
      case 2:
        if (r.take_null()) {
          v.opt_watcher.reset();
        } else {
          KeyPair k;
          read_json(r, k);
          v.opt_watcher = std::move(k);
        }
        break;
      case 3: v.expiration = r.read_u64_text(); break;
      case 4: v.count = r.read_u32(); break;
      default:
        if (r.take_null()) {
          v.opt_value_changed_route.reset();
        } else {
          RouteId id;
          read_json(r, id);
          v.opt_value_changed_route = std::move(id);
        }
        break;
    }
  });
}

}  // namespace

std::string write_outbound_watch_manager(const OutboundWatchManager& manager) {
  json::Writer w;
  w.begin_object();
  w.key("per_node_states");
  w.begin_array();
  for (const auto& [key, state] : manager.per_node_states) {
    // A pair rather than an object member, because the map's key is itself an object and JSON
    // member names are strings.
    w.begin_array();
    w.begin_object();
    w.key("record_key");
    write_json(w, key.record_key);
    w.key("node_id");
    write_json(w, key.node_id);
    w.end_object();
    write_state(w, state);
    w.end_array();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<OutboundWatchManager, json::JsonError> read_outbound_watch_manager(std::string_view text) {
  return json::read_document<OutboundWatchManager>(text, [](json::Reader& r) {
    static constexpr Field kFields[] = {{"per_node_states"}};
    OutboundWatchManager out;
    json::read_record(r, "struct OutboundWatchManager", kFields, [&](std::size_t) {
      json::read_seq(r, [&] {
        PerNodeKey key;
        OutboundWatchPerNodeState state;
        json::read_tuple2(r, [&] { read_key(r, key); }, [&] { read_state(r, state); });
        // A failed read may leave key and state half filled, so nothing is stored then. When a key
        // occurs twice, the later pair replaces the earlier one.
        if (!r.failed()) out.per_node_states.insert_or_assign(std::move(key), std::move(state));
      });
    });
    return out;
  });
}

}  // namespace brisel
