// The routing table's health pass: entry counts by liveness, per-domain summaries and low water
// marks, the network estimator's feed, and readiness events.
#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/candidate_filters.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"

namespace brisel {
namespace {

constexpr std::string_view kHealthRtabTarget = "rtab";
constexpr std::string_view kHealthTarget = "rtab::health";

// count() wants all four of these from a node before it counts as offering connectivity; having
// some of them counts for nothing.
const Capability kConnectivity[] = {Capability("RLAY"), Capability("SGNL"), Capability("ROUT"), Capability("DIAL")};
const Capability kDistanceMetric("DHTV");

// Adds one node to a set of counters. The first counter rises for each node passed in, the second
// only when no kConnectivity capability is absent, and the third looks at kDistanceMetric alone. A
// node with RLAY, SGNL, ROUT and DHTV but no DIAL therefore raises the first and third counters by
// one and leaves the second.
void count(CapabilityCounts& c, const NodeInfo& ni) {
  c.any_capabilities += 1;
  bool all = true;
  for (const auto& cap : kConnectivity) all = all && node_info_has_capability(ni, cap);
  if (all) c.connectivity_capabilities += 1;
  if (node_info_has_capability(ni, kDistanceMetric)) c.distance_metric_capabilities += 1;
}

// The groups are picked by comparing states with >=, so they rest on the order of the
// BucketEntryState values: reordering the enum would silently change what is counted here, in
// to_string and in update_health_state. One entry can raise several groups, so the groups must not
// be added together.
void add_to_detail(EntrySummaryDetail& d, BucketEntryState state, bool external, const NodeInfo& ni) {
  count(d.total, ni);
  if (state >= BucketEntryState::Missing) count(d.maybe_live, ni);
  if (state >= BucketEntryState::Initial) {
    count(d.live, ni);
    if (external) count(d.live_external, ni);
  }
  if (state >= BucketEntryState::Unreliable) count(d.responsive, ni);
}

}  // namespace

std::string routing_domain_readiness_display(const DomainReadiness& r, bool alternate) {
  std::string dirs;
  // Gives "in", "out", "in+out" or "none"; the plus sign appears only when "in" is already there.
  if (r.inbound_ready) dirs = "in";
  if (r.outbound_ready) dirs += dirs.empty() ? "out" : "+out";
  if (dirs.empty()) dirs = "none";
  if (alternate) {
    return "Ready: " + dirs + "\nSummary:\n" + (r.entry_summary ? entry_summary_display(*r.entry_summary, true) : "None") +
           "\nLow Water Mark:\n" + (r.low_water_mark ? low_water_mark_display(*r.low_water_mark, true) : "None");
  }
  // The short form shows the BRS0 kind only and leaves out a piece that has no data, where the
  // long form above writes "None".
  std::vector<std::string> pieces;
  if (r.entry_summary) {
    auto it = r.entry_summary->per_crypto_kind.find(CRYPTO_KIND_BRS0);
    if (it != r.entry_summary->per_crypto_kind.end()) {
      pieces.push_back(entry_summary_detail_display(it->second));
    }
  }
  if (r.low_water_mark) {
    auto it = r.low_water_mark->per_crypto_kind.find(CRYPTO_KIND_BRS0);
    if (it != r.low_water_mark->per_crypto_kind.end()) pieces.push_back("LWM:" + capability_counts_display(it->second));
  }
  return fmt::format("Ready: {}, {}", dirs, fmt::join(pieces, " / "));
}

std::string RoutingTableHealth::to_string() const {
  std::uint64_t live = 0;
  std::vector<std::string> states;
  for (const auto& [state, n] : entries_by_state) {
    // Live means the same here as in add_to_detail and in the log check at the end of
    // update_health_state; a change to one threshold has to be made in all three.
    if (state >= BucketEntryState::Initial) live += n;
    states.push_back(fmt::format("{}={}", bucket_entry_state_name(state), n));
  }
  std::vector<std::string> lines{"All Domains:", fmt::format("    total={}, live={} ({})", total, live, fmt::join(states, ", "))};
  for (const auto& [d, r] : domains) {
    lines.push_back(fmt::format("{}:", routing_domain_name(d)));
    lines.push_back("    " + routing_domain_readiness_display(r));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Runs one health pass: snapshot the entries, hand each domain's controller its summary and low
// water mark, feed the estimator, swap in the new health, then post events for what differs from
// the old one. The controllers, estimator and health mutexes are taken one after another in scopes
// of their own, and this function never holds two of them at once.
void RoutingTable::update_health_state(RoutingDomainSet reset_low_water_mark) {
  const std::string key(log_key());
  const Timestamp now_ts = now();
  // All entry counts for the health and both domains come from this one snapshot, so they agree
  // with each other: the total equals the sum of entries_by_state.
  auto set = take_entry_snapshot(now_ts, BucketEntryState::Punished);
  auto health = std::make_shared<RoutingTableHealth>();
  health->total = set->size();
  for (const auto& s : *set) health->entries_by_state[s.state()] += 1;

  const unsigned ip6_prefix_size = builtin_internal_config().network.max_connections_per_ip6_prefix_size;
  for (auto d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    RoutingDomainControllerPtr controller;
    {
      // The lock covers the map lookup only; the calls on the controller below run without it.
      std::lock_guard lock(controllers_mutex_);
      auto it = controllers_.find(d);
      // A controller factory may leave a domain out (a node on one domain only): it has no health.
      if (it == controllers_.end()) continue;
      controller = it->second;
    }
    const PeerInfoPtr own = controller->get_peer_info();
    // The own node's blocks once a pass, not once an entry.
    const std::vector<Address> own_blocks = own ? node_info_ip_blocks(own->node_info, ip6_prefix_size) : std::vector<Address>{};
    EntrySummary summary;
    CapabilityCounts offer;
    for (const auto& s : *set) {
      const auto& pi = s.peer_info(d);
      if (!pi) continue;
      // An entry is external when it shares no IP block with the own node. Without an own peer
      // info the block list is empty, so there is no block to share.
      const bool external = !node_info_in_ip_blocks(pi->node_info, own_blocks, ip6_prefix_size);
      if (!pi->signatures.empty()) {
        add_to_detail(summary.combined, s.state(), external, pi->node_info);
        // An entry with ids of two kinds counts once in the combined detail and once under each
        // kind, so the per-kind totals can add up to more than the combined one.
        for (const auto& id : s.node_ids) add_to_detail(summary.per_crypto_kind[id.kind], s.state(), external, pi->node_info);
      }
      // The counts for the low water mark are narrower than the summary: external entries with a
      // BRS0 id, at Unreliable or above. They are taken outside the signature test.
      if (s.state() >= BucketEntryState::Unreliable && s.node_id(CRYPTO_KIND_BRS0) && external) count(offer, pi->node_info);
    }
    controller->set_entry_summary(std::move(summary));
    // The reset has to come before the update, so that a mark started afresh already takes in this
    // pass's counts. The state summary is read last, when the controller has both the new summary
    // and the new mark.
    if (reset_low_water_mark.contains(d)) controller->reset_low_water_mark();
    LowWaterMark lwm;
    lwm.per_crypto_kind[CRYPTO_KIND_BRS0] = offer;
    controller->update_low_water_mark(lwm);
    health->domains[d] = controller->domain_state_summary();
  }

  {
    std::map<CryptoKind, std::vector<std::uint64_t>> bucket_counts;
    bucket_counts[CRYPTO_KIND_BRS0] = bucket_entry_counts(CRYPTO_KIND_BRS0);
    // Stays empty: with BRS0 as the one kind counted, there is no pair of kinds to compare.
    std::map<std::pair<CryptoKind, CryptoKind>, std::uint64_t> pairwise;
    std::lock_guard lock(estimator_mutex_);
    network_estimator_update(estimator_, now_ts, bucket_counts, pairwise);
  }

  std::shared_ptr<const RoutingTableHealth> old;
  {
    std::lock_guard lock(health_mutex_);
    // Only the pointer swap needs the lock; both objects are compared afterwards without it, and
    // the new one is not changed once it is stored. The old pointer is used unchecked, so health_
    // must hold an object before the first pass.
    old = std::exchange(health_, health);
  }
  std::vector<std::string> changed;
  for (auto d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    auto n = health->domains.find(d);
    if (n == health->domains.end()) continue;
    auto o = old->domains.find(d);
    const bool old_in = o != old->domains.end() && o->second.inbound_ready;
    const bool old_out = o != old->domains.end() && o->second.outbound_ready;
    // A domain missing from the old health gets an event even if it is ready in neither direction,
    // since listeners have heard nothing of it yet. Its name then stays out of the changed list,
    // because both flags still equal the assumed false.
    if (o != old->domains.end() && old_in == n->second.inbound_ready && old_out == n->second.outbound_ready) continue;
    if (old_in != n->second.inbound_ready || old_out != n->second.outbound_ready) {
      changed.emplace_back(routing_domain_name(d));
    }
    RoutingDomainReadyEvent event;
    event.routing_domain = d;
    event.inbound_ready = n->second.inbound_ready;
    event.outbound_ready = n->second.outbound_ready;
    // A failed post is only logged. The new health is already stored, so the next pass compares
    // against it and posts again only if readiness changes.
    if (auto r = event_bus().post(event); !r) {
      BRISEL_WARN_K(kHealthRtabTarget, key, "failed to post RoutingDomainReadyEvent: {}", debug_form(r.error()));
    }
  }
  if (!changed.empty()) BRISEL_DEBUG_K(kHealthRtabTarget, key, "Ready changed: {}", fmt::join(changed, ", "));
  // Building the full text is costly, so it waits until the target logs at debug level and either
  // readiness or the number of live entries has changed.
  if (log_enabled(LogLevel::Debug, kHealthTarget)) {
    auto live = [](const RoutingTableHealth& h) {
      std::uint64_t n = 0;
      for (const auto& [s, c] : h.entries_by_state)
        if (s >= BucketEntryState::Initial) n += c;
      return n;
    };
    if (!changed.empty() || live(*old) != live(*health)) {
      BRISEL_DEBUG_K(kHealthTarget, key, "Routing Table Health:\n{}", health->to_string());
    }
  }
}

}  // namespace brisel
