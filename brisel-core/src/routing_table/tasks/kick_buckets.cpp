// The keep sets of a bucket kick run: per crypto kind, the DHT-capable nodes closest to the own id
// that no kick of the run may remove.
#include <algorithm>

#include "brisel-core/src/routing_table/tasks/routing_table_tasks.hpp"

namespace brisel {
namespace {

constexpr std::size_t kKeepReliable = 16;
constexpr std::size_t kKeepUnreliable = 8;
const Capability kCapabilityDht{"DHTV"};

Bytes xor_distance(const BareNodeId& a, const BareNodeId& b) {
  const ByteView x = a.view();
  const ByteView y = b.view();
  Bytes d(std::min(x.size(), y.size()));
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = x[i] ^ y[i];
  return d;
}

}  // namespace

std::map<CryptoKind, std::set<BareNodeId>> RoutingTable::kick_keep_sets(Timestamp cur_ts) const {
  std::map<CryptoKind, NodeId> own;
  for (const auto& kind : kValidCryptoKinds) own.emplace(kind, node_id(kind));
  std::map<CryptoKind, std::set<BareNodeId>> out;
  std::shared_lock lock(inner_lock_);
  for (const auto& kind : kValidCryptoKinds) {
    auto list = inner_.buckets.find(kind);
    if (list == inner_.buckets.end()) continue;
    const BareNodeId& own_id = own.at(kind).value;
    std::set<BareNodeId> keep;
    std::size_t reliable = 0;
    std::size_t unreliable = 0;
    auto full = [&] { return reliable >= kKeepReliable && unreliable >= kKeepUnreliable; };
    for (std::size_t index = list->second.size(); index-- > 0 && !full();) {
      std::vector<std::pair<Bytes, const std::pair<const BareNodeId, BucketEntryPtr>*>> order;
      for (const auto& item : list->second[index].entries()) order.emplace_back(xor_distance(item.first, own_id), &item);
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return BytesLess{}(a.first, b.first); });
      for (const auto& [distance, item] : order) {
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
