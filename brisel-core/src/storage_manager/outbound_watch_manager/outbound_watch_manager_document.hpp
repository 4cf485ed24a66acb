#pragma once
// The persisted part of the outbound watch manager: the state of each watch at each node that
// holds it, saved under "outbound_watch_manager" of the storage manager's metadata table. The
// watch logic adds its in-memory members (registry handle, outbound watches, records marked for
// change inspection) to OutboundWatchManager; only per_node_states is written.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// The parameters an outbound watch wants (memory only). Copies are deep; equal when all five
// members are equal (subkeys as sets, watchers by kind and both keys, selections as specs).
struct OutboundWatchParameters {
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
  std::uint32_t count = 0;
  std::optional<RouteId> opt_value_changed_route;
  friend bool operator==(const OutboundWatchPerNodeState&, const OutboundWatchPerNodeState&) = default;
};

struct OutboundWatchManager {
  std::map<PerNodeKey, OutboundWatchPerNodeState> per_node_states;
};

std::string write_outbound_watch_manager(const OutboundWatchManager& manager);
Result<OutboundWatchManager, json::JsonError> read_outbound_watch_manager(std::string_view text);

}  // namespace brisel
