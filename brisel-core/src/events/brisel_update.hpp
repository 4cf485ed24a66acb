#pragma once
// What the application's update callback receives from a node, and the node's state as the API
// reports it. The kind of an update is its alternative's index; the shutdown update (kind 8) is
// the last one a node sends.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel-core/src/attachment_manager/types/attachment_state.hpp"
#include "brisel-core/src/types/dht/dht_record_types.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/routing_table/types/peer_stats.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {

// One recent peer of the network state.
struct PeerTableData {
  std::vector<NodeId> node_ids;
  // The printable form of the peer's most recent flow.
  std::string peer_address;
  PeerStats peer_stats;
  friend bool operator==(const PeerTableData&, const PeerTableData&) = default;
};

// The network manager's state record (network kind of update).
struct BriselStateNetwork {
  bool started = false;
  std::uint64_t bps_down = 0;
  std::uint64_t bps_up = 0;
  std::vector<PeerTableData> peers;
  std::vector<NodeId> node_ids;
  friend bool operator==(const BriselStateNetwork&, const BriselStateNetwork&) = default;
};

// The node's state: attachment, network and a copy of the configuration.
struct BriselState {
  BriselStateAttachment attachment;
  BriselStateNetwork network;
  std::shared_ptr<const BriselConfig> config;
};

struct BriselLog {
  LogLevel log_level = LogLevel::Info;
  std::string message;
};

struct BriselAppMessage {
  std::optional<NodeId> sender;
  std::optional<RouteId> route_id;
  Bytes message;
};

struct BriselAppCall {
  std::optional<NodeId> sender;
  std::optional<RouteId> route_id;
  Bytes message;
  std::uint64_t call_id = 0;
};

struct BriselStateConfig {
  std::shared_ptr<const BriselConfig> config;
};

struct BriselRouteChange {
  std::vector<RouteId> dead_routes;
  std::vector<RouteId> dead_remote_routes;
};

struct BriselValueChange {
  RecordKey key;
  ValueSubkeyRangeSet subkeys;
  std::uint32_t count = 0;
  std::optional<ValueData> value;
};

struct BriselShutdown {};

// Kinds in order: Log 0, AppMessage 1, AppCall 2, Attachment 3, Network 4, Config 5, RouteChange 6,
// ValueChange 7, Shutdown 8.
using BriselUpdateDetail = std::variant<BriselLog, BriselAppMessage, BriselAppCall, BriselStateAttachment,
                                        BriselStateNetwork, BriselStateConfig, BriselRouteChange,
                                        BriselValueChange, BriselShutdown>;

struct BriselUpdate {
  BriselUpdateDetail detail;
  std::size_t kind() const { return detail.index(); }
};

}  // namespace brisel
