// The keep sets of a bucket kick run: per crypto kind, the DHT-capable nodes closest to the own id
// that no kick of the run may remove.
#include <algorithm>

#include "brisel-core/src/routing_table/candidate_filters.hpp"
#include "brisel-core/src/routing_table/tasks/routing_table_tasks.hpp"

namespace brisel {
namespace {

constexpr std::size_t kKeepReliable = 16;
constexpr std::size_t kKeepUnreliable = 8;
const Capability kCapabilityDht{"DHTV"};

}  // namespace

std::map<CryptoKind, std::set<BareNodeId>> RoutingTable::kick_keep_sets(Timestamp cur_ts) const {
  std::map<CryptoKind, NodeId> own;
  for (const auto& kind : kValidCryptoKinds) own.emplace(kind, node_id(kind));
  std::map<CryptoKind, std::set<BareNodeId>> out;
  std::shared_lock lock(inner_lock_);
  for (const auto& kind : kValidCryptoKinds) {
    auto list = inner_.buckets.find(kind);
    if (list == inner_.buckets.end()) continue;
    const HashCoordinate own_key{kind, BareHashCoordinate(own.at(kind).value.view())};
    std::set<BareNodeId> keep;
    std::size_t reliable = 0;
    std::size_t unreliable = 0;
    auto full = [&] { return reliable >= kKeepReliable && unreliable >= kKeepUnreliable; };
    for (std::size_t index = list->second.size(); index-- > 0 && !full();) {
      std::vector<const std::pair<const BareNodeId, BucketEntryPtr>*> order;
      for (const auto& item : list->second[index].entries()) order.push_back(&item);
      std::sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
        return order_bare_ids_by_distance(a->first.view(), b->first.view(), own_key);
      });
      for (const auto* item : order) {
        const auto& entry = item->second;
        const auto state = entry->with([&](const BucketEntryLiveState& st) -> std::optional<BucketEntryState> {
          const auto& pi = st.peer_info(RoutingDomain::PublicInternet);
          if (!pi) return std::nullopt;
          const auto& caps = pi->node_info.capabilities;
          if (std::find(caps.begin(), caps.end(), kCapabilityDht) == caps.end()) return std::nullopt;
          return entry->state_reason(st, cur_ts).state;
        });
        if (state == BucketEntryState::Unreliable && unreliable < kKeepUnreliable) {
          keep.insert(item->first);
          ++unreliable;
        } else if (state == BucketEntryState::Reliable && reliable < kKeepReliable) {
          keep.insert(item->first);
          ++reliable;
        }
        if (full()) break;
      }
    }
    out.emplace(kind, std::move(keep));
  }
  return out;
}

}  // namespace brisel
