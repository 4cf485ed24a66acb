#include "brisel-core/src/routing_table/routing_domains/relay_management.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

bool relay_class_reachable(DialInfoClass c) {
  return c == DialInfoClass::Direct || c == DialInfoClass::Mapped || c == DialInfoClass::FullConeNAT;
}

bool relay_transport_steady(const EntrySnapshot& s, ProtocolType p, AddressType a) {
  auto it = s.per_transport_stats.find(TransportKey{p, a});
  if (it == s.per_transport_stats.end()) return false;
  const RPCStats& stats = it->second;
  return stats.first_steady_answer_ts.has_value() && stats.recent_lost_questions == 0 && stats.failed_to_send == 0 &&
         stats.unreachable == 0;
}

// Same IPv4 address, or the same first `prefix` bits of an IPv6 address.
bool same_address_block(const Address& a, const Address& b, std::uint32_t prefix) {
  if (a.type != b.type) return false;
  if (a.type == AddressType::IPV4) return a.v4() == b.v4();
  const std::uint32_t bits = std::min<std::uint32_t>(prefix, 128);
  for (std::uint32_t i = 0; i < bits; ++i) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    if ((a.octets[i / 8] & mask) != (b.octets[i / 8] & mask)) return false;
  }
  return true;
}

std::vector<const EntrySnapshot*> sorted_relay_candidates(const EntrySnapshotSet& candidates,
                                                          const RelayCandidateContext& ctx,
                                                          const std::set<NodeId>* excluded) {
  std::vector<const EntrySnapshot*> out;
  for (const auto& s : candidates) {
    if (excluded) {
      const bool is_excluded =
          std::any_of(s.node_ids.begin(), s.node_ids.end(), [&](const NodeId& id) { return excluded->contains(id); });
      if (is_excluded) continue;
    }
    if (relay_node_filter(ctx, s)) out.push_back(&s);
  }
  std::stable_sort(out.begin(), out.end(), relay_candidate_before);
  return out;
}

}  // namespace

bool relay_node_filter(const RelayCandidateContext& ctx, const EntrySnapshot& s) {
  const BucketEntryState state = s.state();
  if (state != BucketEntryState::Unreliable && state != BucketEntryState::Reliable) return false;
  if (s.peer_info(RoutingDomain::LocalNetwork)) return false;
  if (s.node_ids.empty()) return false;
  if (s.protected_drop_span && s.protected_drop_span->tm90 < kRelayMinProtectedSpanUs) return false;
  const PeerInfoPtr& pi = s.peer_info(RoutingDomain::PublicInternet);
  if (!pi || !ctx.own_peer_info) return false;
  const NodeInfo& info = pi->node_info;
  // A node that relays through us cannot be our relay.
  for (const auto& relay : info.relay_info_list) {
    for (const auto& id : relay.node_ids) {
      if (typed_key_group_contains(ctx.own_peer_info->node_ids, id)) return false;
    }
  }
  if (std::find(info.capabilities.begin(), info.capabilities.end(), Capability("RLAY")) == info.capabilities.end()) {
    return false;
  }
  for (const auto& version : ctx.own_peer_info->node_info.envelope_support) {
    if (std::find(info.envelope_support.begin(), info.envelope_support.end(), version) == info.envelope_support.end()) {
      return false;
    }
  }
  bool usable = false;
  for (const auto& d : info.dial_info_detail_list) {
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    const AddressType a = dial_info_socket_address(d.dial_info).address.type;
    if (relay_class_reachable(d.class_) && ctx.outbound_protocols.contains(p) && ctx.address_types.contains(a) &&
        relay_transport_steady(s, p, a)) {
      usable = true;
      break;
    }
  }
  if (!usable) return false;
  for (const auto& theirs : info.dial_info_detail_list) {
    const Address& ta = dial_info_socket_address(theirs.dial_info).address;
    for (const auto& ours : ctx.own_peer_info->node_info.dial_info_detail_list) {
      if (same_address_block(ta, dial_info_socket_address(ours.dial_info).address, ctx.ipv6_prefix_size)) return false;
    }
  }
  return true;
}

bool relay_candidate_before(const EntrySnapshot* a, const EntrySnapshot* b) {
  if (a->state() != b->state()) return a->state() > b->state();
  if (a->latency.has_value() != b->latency.has_value()) return a->latency.has_value();
  if (!a->latency) return false;
  return a->latency->tm90 < b->latency->tm90;
}

std::optional<RelayRank> relay_relative_performance(const EntrySnapshotSet& candidates, const RelayCandidateContext& ctx,
                                                    const NodeId& relay_id) {
  const auto sorted = sorted_relay_candidates(candidates, ctx, nullptr);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!typed_key_group_contains(sorted[i]->node_ids, relay_id)) continue;
    const float percent =
        100.0f - (static_cast<float>(i) * 100.0f) / static_cast<float>(sorted.size());
    return RelayRank{i, sorted.size(), percent};
  }
  return std::nullopt;
}

std::optional<NodeRef> select_relay_node(const EntrySnapshotSet& candidates, const std::set<NodeId>& excluded,
                                         const RelayCandidateContext& ctx, float percentile,
                                         const std::function<std::uint32_t()>& random) {
  const auto sorted = sorted_relay_candidates(candidates, ctx, &excluded);
  if (sorted.empty()) return std::nullopt;
  const float x = static_cast<float>(sorted.size() - 1) * (100.0f - percentile) / 100.0f;
  const std::size_t m = std::min(sorted.size(), static_cast<std::size_t>(std::floor(x)) + 1);
  const std::uint32_t r = random ? random() : get_random_u32();
  return sorted[r % m]->node_ref;
}

std::string latency_stats_text(const LatencyStats& s) {
  return fmt::format("{} slow | {} avg | {} fast | {} tm90 | {} tm75 | {} p90 | {} p75", format_duration(s.slowest),
                     format_duration(s.average), format_duration(s.fastest), format_duration(s.tm90),
                     format_duration(s.tm75), format_duration(s.p90), format_duration(s.p75));
}

// ---- the builder ----

RelayCompilationBuilder::RelayCompilationBuilder(std::shared_ptr<const RelayRequirements> requirements)
    : requirements_(std::move(requirements)) {
  transports_left_ = requirements_->need_relay_transports;
  orderings_left_ = requirements_->need_relay_orderings;
  keepalives_left_.insert(requirements_->need_nat_keepalives.begin(), requirements_->need_nat_keepalives.end());
}

bool RelayCompilationBuilder::add_relay(RoutingDomainRelay relay) {
  const RoutingDomain domain = requirements_->routing_domain;
  PeerInfoPtr pi = relay.relay_node.node_ref.operate([&](const BucketEntryLiveState& st) { return st.peer_info(domain); });
  if (!pi) return false;
  relay.pings.clear();
  relay.dial_info_details.clear();
  auto details = pi->node_info.dial_info_detail_list;
  std::stable_sort(details.begin(), details.end(),
                   [](const DialInfoDetail& a, const DialInfoDetail& b) { return compare_dial_info_detail(a, b) < 0; });
  auto usable = [&](const DialInfoDetail& d) {
    return relay_class_reachable(d.class_) &&
           requirements_->outbound_protocols.contains(dial_info_protocol_type(d.dial_info)) &&
           requirements_->address_types.contains(dial_info_socket_address(d.dial_info).address.type);
  };
  if (std::none_of(details.begin(), details.end(), usable)) return false;

  bool useful = false;
  for (const auto& d : details) {
    if (!relay_class_reachable(d.class_)) continue;
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    const AddressType a = dial_info_socket_address(d.dial_info).address.type;
    if (transports_left_.erase({p, a}) == 0) continue;
    relay.dial_info_details.push_back(d);
    orderings_left_.erase({p != ProtocolType::UDP, a});
    useful = true;
  }
  bool unordered_pinged = false;
  bool ordered_pinged = false;
  for (const auto& d : details) {
    if (!usable(d)) continue;
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    const AddressType a = dial_info_socket_address(d.dial_info).address.type;
    bool removed_keepalive = false;
    auto port = requirements_->protocol_to_port.find({p, a});
    if (port != requirements_->protocol_to_port.end()) {
      removed_keepalive = keepalives_left_.erase(LowLevelPort{port->second.first, a, port->second.second}) > 0;
    }
    bool& first_of_ordering = p == ProtocolType::UDP ? unordered_pinged : ordered_pinged;
    const bool first = !first_of_ordering;
    first_of_ordering = true;
    if (first || removed_keepalive) relay.pings.push_back(RelayPing{relay.relay_node.node_ref, d.dial_info});
  }
  if (!useful) return false;
  relays_.push_back(std::move(relay));
  return true;
}

std::optional<RelayCompilation> RelayCompilationBuilder::finish() const {
  if (!orderings_left_.empty() || !keepalives_left_.empty()) return std::nullopt;
  return RelayCompilation{requirements_, relays_};
}

}  // namespace brisel
