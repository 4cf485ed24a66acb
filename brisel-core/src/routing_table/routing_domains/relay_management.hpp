#pragma once
// Choosing the node's PublicInternet relays: which known nodes may relay for it, how a kept relay
// ranks against the other candidates, a random pick among the fastest, and the assembly of a
// relay compilation that covers the node's transport, ordering and NAT-keepalive needs. The pass
// that uses them is the PublicInternet controller's relay management task.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brisel-core/src/routing_table/routing_domains/routing_domain_detail.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {

// A relay's protected connections must have lasted at least this long (tm90).
inline constexpr TimestampDuration kRelayMinProtectedSpanUs = 20'000'000;
// A kept relay is ranked again once more than this has passed since it was last ranked.
inline constexpr TimestampDuration kRelayOptimizeIntervalUs = 10'000'000;
// Below this relative performance a kept relay makes way for a faster one.
inline constexpr float kRelayMinRelativePerformance = 66.0f;
// New relays come from the fastest 15 % of the candidates.
inline constexpr float kRelaySelectionPercentile = 85.0f;

// What the candidates are compared with: the own peer info, the IPv6 block size and the node's
// own outbound protocols and address types.
struct RelayCandidateContext {
  PeerInfoPtr own_peer_info;
  std::uint32_t ipv6_prefix_size = 56;
  ProtocolTypeSet outbound_protocols;
  AddressTypeSet address_types;
};

// Whether the node may relay for this one (live, public only, RLAY, our envelope versions, a
// steadily answering reachable transport we can use, relaying for nobody through us, and sharing
// no address block with us): the routing table's relay candidate filter over the context, which
// refuses every candidate while the own peer info is absent.
CandidateFilter relay_filter(const RelayCandidateContext& ctx);
bool relay_node_filter(const RelayCandidateContext& ctx, const EntrySnapshot& snapshot);

// Fastest first: the better state, then having latency statistics, then the smaller tm90 (stable).
bool relay_candidate_before(const EntrySnapshot* a, const EntrySnapshot* b);

struct RelayRank {
  std::size_t rank = 0;
  std::size_t total = 0;
  // 100 - rank * 100 / total, in 32-bit floating point.
  float percent = 0.0f;
};
std::optional<RelayRank> relay_relative_performance(const EntrySnapshotSet& candidates, const RelayCandidateContext& ctx,
                                                    const NodeId& relay_id);

// One random pick among the fastest suitable candidates none of whose ids is excluded (the table's
// fast-node pick over the relay filter).
std::optional<NodeRef> select_relay_node(const RoutingTable& table, const EntrySnapshotSet& candidates,
                                         const std::set<NodeId>& excluded, const RelayCandidateContext& ctx,
                                         float percentile, const std::function<std::uint32_t()>& random);

// "<slowest> slow | <average> avg | <fastest> fast | <tm90> tm90 | <tm75> tm75 | <p90> p90 | <p75> p75".
std::string latency_stats_text(const LatencyStats& stats);

class RelayCompilationBuilder;
// The working state of one pass, started from the requirements it must cover: no relays yet, and
// every transport, ordering and NAT keepalive of the requirements still left.
RelayCompilationBuilder new_relay_compilation_state(std::shared_ptr<const RelayRequirements> requirements);

// The working state of one pass while it assembles a compilation.
class RelayCompilationBuilder {
 public:
  // Rebuilds the relay's pings and dial info from its peer info and keeps it when it covers a
  // transport still left.
  bool add_relay(RoutingDomainRelay relay);
  // The compilation once every ordering and NAT keepalive is covered (transports may be left).
  std::optional<RelayCompilation> finish() const;

  const std::vector<RoutingDomainRelay>& relays() const { return relays_; }
  bool transports_left() const { return !transports_left_.empty(); }
  bool keepalives_left() const { return !keepalives_left_.empty(); }

 private:
  friend RelayCompilationBuilder new_relay_compilation_state(std::shared_ptr<const RelayRequirements>);
  explicit RelayCompilationBuilder(std::shared_ptr<const RelayRequirements> requirements);

  std::vector<RoutingDomainRelay> relays_;
  std::shared_ptr<const RelayRequirements> requirements_;
  std::set<std::pair<ProtocolType, AddressType>> transports_left_;
  std::set<std::pair<bool, AddressType>> orderings_left_;
  std::set<LowLevelPort> keepalives_left_;
};

// ---- text forms (for the logs; nothing parses them) ----

// "routing_domain: ...", "low_level_port_info:" with its "Ports: [...]" and "Mapping: [...]" lines,
// "dial_info_filter: ...", then the transports, orderings and keepalives that need a relay, one
// line each. The requirements hold no times, so the alternate form is the same text.
std::string relay_requirements_text(const RelayRequirements& requirements, bool alternate = false);
// "relay_id: ...", "relay_node: ...", "relay_kind: ...", then its pings and dial info, numbered
// ("None" for an empty list). It holds no times either: the alternate form is the same text.
std::string relay_text(const RoutingDomainRelay& relay, bool alternate = false);
// "Requirements:\n" and "Relays:\n", each followed by its text indented by four spaces; the
// relays numbered from 0, a relay of several lines below its number ("None" without relays). The
// alternate flag passes to the parts.
std::string fmt_relay_compilation(const RelayCompilation& compilation, bool alternate = false);
// What relay management holds: "Relay Compilation:" and the compilation below it, indented
// ("None" without one).
std::string relay_manager_state_text(const RelayCompilation* compilation, bool alternate = false);

}  // namespace brisel
