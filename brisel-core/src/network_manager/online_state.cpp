// The network manager's online detector as the routing table's lost-question accounting and
// route tests read it.
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

bool NetworkManager::domain_is_offline(RoutingDomain domain) const {
  if (domain == RoutingDomain::LocalNetwork) return false;
  return online_detector_.online_state(domain) == OnlineState::Offline;
}

std::optional<Timestamp> NetworkManager::domain_back_online_ts(RoutingDomain domain, Timestamp now) const {
  if (domain == RoutingDomain::LocalNetwork) return std::nullopt;
  const auto record = online_detector_.record(domain);
  // While the domain is offline a detection is pending: no back-online time.
  if (!record || record->offline_started_ts || record->recent_offline_intervals.empty()) return std::nullopt;
  const Timestamp back = record->recent_offline_intervals.back().second;
  if (now > back && now - back > kRecentOfflineWindowUs) return std::nullopt;
  return back;
}

void NetworkManager::report_lost_question(RoutingDomain domain, std::vector<NodeId> node_ids, const PeerAddress&,
                                          bool unordered) {
  // A question over a datagram flow counts among the message failures, one over a stream among
  // the connection failures.
  const Timestamp now = options_.online_clock ? options_.online_clock() : get_raw_timestamp();
  online_detector_.update_online_state(
      domain, OnlineReport::failures(unordered ? FramingType::Message : FramingType::Connection, now,
                                     std::move(node_ids)));
}

}  // namespace brisel
