#pragma once
// The route store's persisted content: allocated route sets by id and the id of every route
// key, stored under "content" of the table "RouteSpecStore". Route secret keys are in it.
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel-core/src/types/enum_set.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/routing_table/types/peer_stats.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {

enum class Direction : std::uint8_t { Inbound = 0, Outbound = 1 };
using DirectionSet = EnumSet<Direction, 0x3>;
enum class Ordering : std::uint8_t { Unordered = 0, Ordered = 1 };
using OrderingSet = EnumSet<Ordering, 0x3>;

// "inbound" / "outbound"; alternate and debug "Inbound" / "Outbound".
std::string_view direction_display(Direction d, bool alternate = false);
std::string debug_form(Direction d, bool alternate = false);
// "Unordered" / "Ordered" in the plain and debug forms; alternate "uno" / "ord".
std::string_view ordering_display(Ordering o, bool alternate = false);
std::string debug_form(Ordering o, bool alternate = false);

struct RouteSpecDetail {
  SecretKey secret_key;
  std::vector<PublicKey> hops;
  friend bool operator==(const RouteSpecDetail&, const RouteSpecDetail&) = default;
};

struct RouteSetSpecDetailStats {
  Timestamp created_ts = 0;
  TransferStatsDownUp transfer;
  LatencyStats latency;
  std::vector<std::pair<Ordering, AnswerStats>> answer_by_ordering;
  friend bool operator==(const RouteSetSpecDetailStats&, const RouteSetSpecDetailStats&) = default;
};

// Statistics under their own reader-writer lock.
struct LockedRouteSetStats {
  mutable std::shared_mutex lock;
  RouteSetSpecDetailStats stats;
};

struct RouteSetSpecDetail {
  std::map<PublicKey, RouteSpecDetail> route_set;  // typed-key order
  DirectionSet directions;
  Stability stability = Stability::LowLatency;
  OrderingSet orderings;
  bool automatic = false;
  std::shared_ptr<LockedRouteSetStats> stats = std::make_shared<LockedRouteSetStats>();
};

struct RouteSpecStoreContentData {
  std::map<PublicKey, RouteId> id_by_key;
  std::map<RouteId, RouteSetSpecDetail> details;
};

// The text holds the routes' secret keys: it comes in a holder that wipes it.
SecretString write_route_spec_store_content(const RouteSpecStoreContentData& content);
Result<RouteSpecStoreContentData, json::JsonError> read_route_spec_store_content(std::string_view text);

}  // namespace brisel
