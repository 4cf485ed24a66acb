#pragma once
// How far a routing domain has joined the network: the outbound stage (can the node use the
// network) and the inbound stage (may its peer info be published), and, per crypto kind, what the
// PublicInternet domain still needs (a bootstrap, more peers, more tested nodes).
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"
#include "brisel-core/src/routing_table/types/entry_summary.hpp"

namespace brisel {

enum class RoutingDomainOutboundStage : std::uint8_t {
  Invalid = 0,
  NeedsBootstrap = 1,
  NeedsPublishedPeerInfo = 2,
  NeedsMoreTestedNodes = 3,
  NeedsSafetyRoutes = 4,
  ReadyToOperate = 5,
};
enum class RoutingDomainInboundStage : std::uint8_t {
  Invalid = 0,
  NeedsDialInfoConfirmation = 1,
  Unusable = 2,
  NeedsRelays = 3,
  ReadyToPublish = 4,
};
std::string_view outbound_stage_name(RoutingDomainOutboundStage s);
std::string_view inbound_stage_name(RoutingDomainInboundStage s);

// The inbound stage from the confirmation, usability and relay needs (both domains).
RoutingDomainInboundStage compute_inbound_stage(bool confirmed, bool usable, bool relays_required, bool has_relays);

inline constexpr std::uint64_t kMinDistanceMetricMaybeLive = 4;
inline constexpr std::uint64_t kNoResponsiveGraceUs = 10'000'000;
inline constexpr std::uint64_t kTestedNodeTargetCap = 12;
// `min_peer_count` of the DHT tuning.
inline constexpr std::uint64_t kMinPeerCount = 20;

struct CryptoKindNeeds {
  std::vector<CryptoKind> needs_bootstrap;
  std::vector<CryptoKind> needs_peer_minimum_refresh;
  std::vector<CryptoKind> needs_more_tested_nodes;
  friend bool operator==(const CryptoKindNeeds&, const CryptoKindNeeds&) = default;
};

// Per crypto kind, since when no responsive distance-metric-capable peer was seen.
class NoResponsiveNodesSince {
 public:
  // Ends the period when `responsive` > 0, else starts it at `now` if none runs; the time since
  // its start (0 when it lies ahead).
  std::uint64_t observe(const CryptoKind& kind, std::uint64_t responsive, Timestamp now);
  void clear();

 private:
  std::mutex mutex_;
  std::map<CryptoKind, Timestamp> since_;
};

// The tested-node target for a kind: max(E * 0.25, L * 0.5) in 32-bit floats, truncated, capped at 12.
std::uint64_t tested_node_target(std::uint64_t live_external, std::uint64_t low_water_mark);

CryptoKindNeeds compute_crypto_kind_needs(const EntrySummary& summary, const LowWaterMark& low_water_mark,
                                          NoResponsiveNodesSince& since, Timestamp now,
                                          std::uint64_t min_peer_count = kMinPeerCount);

struct PublicInternetStageInputs {
  bool usable = false;
  bool network_is_up = false;
  bool published = false;
  bool safety_routes_ready = false;
  const CryptoKindNeeds* needs = nullptr;
};
RoutingDomainOutboundStage compute_public_internet_outbound_stage(const PublicInternetStageInputs& in);

}  // namespace brisel
