#include "brisel-core/src/routing_table/routing_domains/domain_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brisel {
namespace {

std::uint64_t float_to_u64(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string_view outbound_stage_name(RoutingDomainOutboundStage s) {
  switch (s) {
    case RoutingDomainOutboundStage::Invalid: return "Invalid";
    case RoutingDomainOutboundStage::NeedsBootstrap: return "NeedsBootstrap";
    case RoutingDomainOutboundStage::NeedsPublishedPeerInfo: return "NeedsPublishedPeerInfo";
    case RoutingDomainOutboundStage::NeedsMoreTestedNodes: return "NeedsMoreTestedNodes";
    case RoutingDomainOutboundStage::NeedsSafetyRoutes: return "NeedsSafetyRoutes";
    case RoutingDomainOutboundStage::ReadyToOperate: return "ReadyToOperate";
  }
  return "Invalid";
}

std::string_view inbound_stage_name(RoutingDomainInboundStage s) {
  switch (s) {
    case RoutingDomainInboundStage::Invalid: return "Invalid";
    case RoutingDomainInboundStage::NeedsDialInfoConfirmation: return "NeedsDialInfoConfirmation";
    case RoutingDomainInboundStage::Unusable: return "Unusable";
    case RoutingDomainInboundStage::NeedsRelays: return "NeedsRelays";
    case RoutingDomainInboundStage::ReadyToPublish: return "ReadyToPublish";
  }
  return "Invalid";
}

RoutingDomainInboundStage compute_inbound_stage(bool confirmed, bool usable, bool relays_required, bool has_relays) {
  if (!confirmed) return usable ? RoutingDomainInboundStage::NeedsDialInfoConfirmation : RoutingDomainInboundStage::Invalid;
  if (!usable) return RoutingDomainInboundStage::Unusable;
  return relays_required == has_relays ? RoutingDomainInboundStage::ReadyToPublish : RoutingDomainInboundStage::NeedsRelays;
}

std::uint64_t NoResponsiveNodesSince::observe(const CryptoKind& kind, std::uint64_t responsive, Timestamp now) {
  std::lock_guard lock(mutex_);
  if (responsive > 0) {
    since_.erase(kind);
    return 0;
  }
  auto [it, inserted] = since_.emplace(kind, now);
  return now > it->second ? now - it->second : 0;
}

void NoResponsiveNodesSince::clear() {
  std::lock_guard lock(mutex_);
  since_.clear();
}

std::uint64_t tested_node_target(std::uint64_t live_external, std::uint64_t low_water_mark) {
  const std::uint64_t by_live = float_to_u64(static_cast<float>(live_external) * 0.25f);
  const std::uint64_t by_mark = float_to_u64(static_cast<float>(low_water_mark) * 0.5f);
  return std::min(std::max(by_live, by_mark), kTestedNodeTargetCap);
}

CryptoKindNeeds compute_crypto_kind_needs(const EntrySummary& summary, const LowWaterMark& low_water_mark,
                                          NoResponsiveNodesSince& since, Timestamp now, std::uint64_t min_peer_count) {
  CryptoKindNeeds needs;
  for (const CryptoKind& kind : {CRYPTO_KIND_BRS0}) {
    EntrySummaryDetail detail;
    if (auto it = summary.per_crypto_kind.find(kind); it != summary.per_crypto_kind.end()) detail = it->second;
    std::uint64_t mark = 0;
    if (auto it = low_water_mark.per_crypto_kind.find(kind); it != low_water_mark.per_crypto_kind.end()) {
      mark = it->second.distance_metric_capabilities;
    }
    const std::uint64_t m = detail.maybe_live.distance_metric_capabilities;
    const std::uint64_t e = detail.live_external.distance_metric_capabilities;
    const std::uint64_t r = detail.responsive.distance_metric_capabilities;
    const std::uint64_t target = tested_node_target(e, mark);
    const std::uint64_t gap = since.observe(kind, r, now);
    const bool bootstrap = m < kMinDistanceMetricMaybeLive || (r == 0 && gap >= kNoResponsiveGraceUs);
    if (bootstrap) needs.needs_bootstrap.push_back(kind);
    if (!bootstrap && (m < min_peer_count || r < target)) needs.needs_peer_minimum_refresh.push_back(kind);
    if (r < target) needs.needs_more_tested_nodes.push_back(kind);
  }
  return needs;
}

RoutingDomainOutboundStage compute_public_internet_outbound_stage(const PublicInternetStageInputs& in) {
  if (!in.usable || !in.network_is_up) return RoutingDomainOutboundStage::Invalid;
  if (in.needs && !in.needs->needs_bootstrap.empty()) return RoutingDomainOutboundStage::NeedsBootstrap;
  if (!in.published) return RoutingDomainOutboundStage::NeedsPublishedPeerInfo;
  if (in.needs && !in.needs->needs_more_tested_nodes.empty()) return RoutingDomainOutboundStage::NeedsMoreTestedNodes;
  if (!in.safety_routes_ready) return RoutingDomainOutboundStage::NeedsSafetyRoutes;
  return RoutingDomainOutboundStage::ReadyToOperate;
}

}  // namespace brisel
