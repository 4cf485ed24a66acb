#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"

namespace brisel {

namespace {

const Capability kCapabilityRoute{"ROUT"};

bool ids_intersect(const NodeIdGroup& ids, const std::vector<NodeId>& list) {
  for (const auto& id : ids)
    if (std::find(list.begin(), list.end(), id) != list.end()) return true;
  return false;
}

bool ids_intersect(const NodeIdGroup& a, const NodeIdGroup& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (x == y) return true;
  return false;
}

const Address& detail_address(const DialInfoDetail& d) { return dial_info_socket_address(d.dial_info).address; }

// The address with the bits past the block cleared (IPv6), whole (IPv4).
Address address_block(const Address& a, std::uint32_t bits) {
  if (a.type != AddressType::IPV6 || bits >= 128) return a;
  Address b = a;
  for (std::uint32_t bit = bits; bit < 128; ++bit) b.octets[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return b;
}

struct AddressLess {
  bool operator()(const Address& a, const Address& b) const { return compare_address(a, b) < 0; }
};
using AddressSet = std::set<Address, AddressLess>;

// The blocks of a peer's own dial infos and of its relays' dial infos.
AddressSet network_blocks(const NodeInfo& info) {
  AddressSet out;
  for (const auto& d : info.dial_info_detail_list) out.insert(address_block(detail_address(d), kRouteIPv6BlockBits));
  for (const auto& r : info.relay_info_list)
    for (const auto& d : r.dial_info_detail_list) out.insert(address_block(detail_address(d), kRouteIPv6BlockBits));
  return out;
}

std::uint64_t node_use_count(const EntrySnapshot& s, const RouteSpecStoreCache& cache, std::uint64_t hop_count) {
  return used_node_count(cache, s.node_ids.items, hop_count);
}

int cmp_bool_first(bool a, bool b) { return a == b ? 0 : (a ? -1 : 1); }
template <class T>
int cmp_less(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

bool route_candidate_filter(const EntrySnapshot& node, const RouteAllocationRequest& request, const PeerInfoPtr& own,
                            const std::vector<NodeIdGroup>& relays) {
  if (own && ids_intersect(node.node_ids, own->node_ids)) return false;
  if (node.state() < BucketEntryState::Unreliable) return false;
  for (const auto& r : relays)
    if (ids_intersect(node.node_ids, r)) return false;
  std::size_t kinds = 0;
  for (const auto& k : request.crypto_kinds)
    if (node.node_id(k)) ++kinds;
  if (kinds != request.crypto_kinds.size()) return false;
  if (ids_intersect(node.node_ids, request.excluded_nodes)) return false;
  if (node.local_network.peer_info) return false;
  const auto& pi = node.public_internet.peer_info;
  if (!pi) return false;
  const NodeInfo& info = pi->node_info;
  if (!node_info_has_dial_info(info, static_cast<std::uint8_t>(request.sequencing))) return false;
  if (!node_info_has_capability(info, kCapabilityRoute)) return false;
  if (own) {
    for (const auto& d : info.dial_info_detail_list)
      for (const auto& o : own->node_info.dial_info_detail_list)
        if (detail_address(d) == detail_address(o)) return false;
  }
  for (const auto& r : info.relay_info_list)
    if (ids_intersect(r.node_ids, request.excluded_nodes)) return false;
  return true;
}

namespace {

// The positions of `list` that survive the cull, in their order: the slowest fifth by tm90 (no
// latency counts as slowest) goes, at least `hop_count` stay.
template <class At>
std::vector<std::size_t> cull_slowest(std::size_t n, std::uint64_t hop_count, const At& at) {
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  const float product = static_cast<float>(n) * 0.19999999f;
  const std::size_t drop = static_cast<std::size_t>(product);
  std::size_t keep = n - drop;
  if (keep < hop_count) keep = static_cast<std::size_t>(hop_count);
  if (keep >= n) return idx;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    const auto& la = at(a).latency;
    const auto& lb = at(b).latency;
    if (la && lb) return la->tm90 < lb->tm90;
    return la.has_value() && !lb.has_value();
  });
  idx.resize(keep);
  std::sort(idx.begin(), idx.end());
  return idx;
}

}  // namespace

void drop_slowest_candidates(std::vector<EntrySnapshot>& list, std::uint64_t hop_count) {
  const auto kept_at = cull_slowest(list.size(), hop_count, [&](std::size_t i) -> const EntrySnapshot& { return list[i]; });
  if (kept_at.size() == list.size()) return;
  std::vector<EntrySnapshot> kept;
  kept.reserve(kept_at.size());
  for (auto i : kept_at) kept.push_back(std::move(list[i]));
  list = std::move(kept);
}

namespace {

// compare_route_candidates' terms of one candidate, read once: the sort then compares plain
// fields instead of looking up use counts, building address blocks and locking entries at each
// comparison.
struct CandidateSortKey {
  std::uint64_t use_count = 0;
  bool shares_network = false;
  bool reliable = false;
  bool has_latency = false;
  TimestampDuration tm90 = 0;
  std::optional<Timestamp> first_steady_answer;
  Timestamp added = 0;
};

int compare_sort_keys(const CandidateSortKey& a, const CandidateSortKey& b, Stability stability) {
  if (int c = cmp_less(a.use_count, b.use_count); c != 0) return c;
  if (int c = cmp_bool_first(!a.shares_network, !b.shares_network); c != 0) return c;
  if (int c = cmp_bool_first(a.reliable, b.reliable); c != 0) return c;
  if (stability == Stability::LowLatency) {
    if (a.has_latency && b.has_latency) return cmp_less(a.tm90, b.tm90);
    return cmp_bool_first(a.has_latency, b.has_latency);
  }
  const auto& fa = a.first_steady_answer;
  const auto& fb = b.first_steady_answer;
  if (fa && fb) return cmp_less(*fa, *fb);
  if (fa || fb) return cmp_bool_first(fa.has_value(), fb.has_value());
  return cmp_less(a.added, b.added);
}

CandidateSortKey candidate_sort_key(const EntrySnapshot& s, const RouteSpecStoreCache& cache,
                                    const RouteAllocationRequest& request, const AddressSet& ours) {
  CandidateSortKey key;
  key.use_count = node_use_count(s, cache, request.hop_count);
  if (!ours.empty()) {
    for (const auto& blk : network_blocks(s.public_internet.peer_info->node_info)) {
      if (ours.contains(blk)) {
        key.shares_network = true;
        break;
      }
    }
  }
  key.reliable = s.state() == BucketEntryState::Reliable;
  key.has_latency = s.latency.has_value();
  if (s.latency) key.tm90 = s.latency->tm90;
  key.first_steady_answer = s.rpc_stats.first_steady_answer_ts;
  // The entry's lock only where the order can come down to it.
  if (request.stability != Stability::LowLatency && !key.first_steady_answer) {
    key.added = s.node_ref.operate([](const BucketEntryLiveState& st) { return st.time_added; });
  }
  return key;
}

}  // namespace

int compare_route_candidates(const EntrySnapshot& a, const EntrySnapshot& b, const RouteSpecStoreCache& cache,
                             const RouteAllocationRequest& request, const PeerInfoPtr& own) {
  const AddressSet ours = own ? network_blocks(own->node_info) : AddressSet{};
  return compare_sort_keys(candidate_sort_key(a, cache, request, ours), candidate_sort_key(b, cache, request, ours),
                           request.stability);
}

std::vector<EntrySnapshot> gather_route_candidates(const EntrySnapshotSet& snapshot, const RouteAllocationRequest& request,
                                                   const PeerInfoPtr& own, const std::vector<NodeIdGroup>& relays,
                                                   const RouteSpecStoreCache& cache) {
  // Filter, cull and sort over pointers into the snapshot; only the survivors are copied, once.
  std::vector<const EntrySnapshot*> passed;
  passed.reserve(snapshot.size());
  for (const auto& s : snapshot)
    if (route_candidate_filter(s, request, own, relays)) passed.push_back(&s);
  const auto kept_at =
      cull_slowest(passed.size(), request.hop_count, [&](std::size_t i) -> const EntrySnapshot& { return *passed[i]; });

  const AddressSet ours = own ? network_blocks(own->node_info) : AddressSet{};
  std::vector<CandidateSortKey> keys;
  keys.reserve(kept_at.size());
  for (auto i : kept_at) keys.push_back(candidate_sort_key(*passed[i], cache, request, ours));
  std::vector<std::size_t> order(kept_at.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_sort_keys(keys[a], keys[b], request.stability) < 0;
  });

  std::vector<EntrySnapshot> list;
  list.reserve(order.size());
  for (auto k : order) list.push_back(*passed[kept_at[k]]);
  return list;
}

std::optional<std::pair<std::vector<std::size_t>, OrderingSet>> for_each_hop_order(
    std::size_t hop_count, std::size_t start,
    const std::function<std::optional<OrderingSet>(const std::vector<std::size_t>&)>& check) {
  if (hop_count == 0) return std::nullopt;
  std::vector<std::size_t> order(hop_count);
  std::iota(order.begin(), order.end(), start);
  if (hop_count <= 2) {
    if (auto r = check(order)) return std::make_pair(order, *r);
    return std::nullopt;
  }
  std::optional<std::pair<std::vector<std::size_t>, OrderingSet>> found;
  // Heap's algorithm over positions 1..k.
  std::function<bool(std::size_t)> heap = [&](std::size_t k) -> bool {
    if (k == 1) {
      if (auto r = check(order)) {
        found.emplace(order, *r);
        return true;
      }
      return false;
    }
    for (std::size_t i = 1; i <= k; ++i) {
      if (heap(k - 1)) return true;
      if (k % 2 == 1) std::swap(order[k], order[1]);
      else std::swap(order[k], order[i]);
    }
    return false;
  };
  heap(hop_count - 1);
  return found;
}

std::optional<HopOrderResult> search_hop_order(const std::vector<EntrySnapshot>& candidates,
                                               const RouteAllocationRequest& request, const RouteAllocationDomain& domain,
                                               const RouteSpecStoreCache& cache,
                                               const std::function<std::uint32_t()>& random) {
  const std::size_t h = static_cast<std::size_t>(request.hop_count);
  const std::size_t n = candidates.size();
  if (h == 0 || n < h || request.crypto_kinds.empty()) return std::nullopt;
  const std::size_t windows = n - h + 1;
  const PeerInfoPtr own = domain.published_peer_info();
  if (!own) return std::nullopt;
  const HopConstraints constraints = domain.hop_constraints();
  std::vector<CryptoKind> kinds = request.crypto_kinds;
  std::stable_sort(kinds.begin(), kinds.end(), [](const CryptoKind& a, const CryptoKind& b) { return a.bytes < b.bytes; });
  const CryptoKind cache_kind = kinds.front();

  auto check = [&](int sharing, int relay, const std::vector<std::size_t>& order) -> std::optional<OrderingSet> {
    if (sharing != 2) {
      Bytes key;
      for (auto i : order) {
        auto id = candidates[i].node_id(cache_kind);
        if (!id) return std::nullopt;
        const ByteView v = id->value.view();
        key.insert(key.end(), v.begin(), v.end());
      }
      if (cache.hop_cache.contains(key)) return std::nullopt;
    }
    if (sharing == 0) {
      AddressSet seen;
      for (auto i : order) {
        const NodeInfo& info = candidates[i].public_internet.peer_info->node_info;
        AddressSet own_blocks;
        for (const auto& d : info.dial_info_detail_list) own_blocks.insert(address_block(detail_address(d), kRouteIPv6BlockBits));
        for (const auto& b : own_blocks)
          if (!seen.insert(b).second) return std::nullopt;
        for (const auto& r : info.relay_info_list) {
          AddressSet relay_blocks;
          for (const auto& d : r.dial_info_detail_list) relay_blocks.insert(address_block(detail_address(d), kRouteIPv6BlockBits));
          for (const auto& b : relay_blocks)
            if (!seen.insert(b).second) return std::nullopt;
        }
      }
    }
    {
      std::vector<NodeId> ids;
      auto add = [&](const NodeId& id) {
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
        ids.push_back(id);
        return true;
      };
      for (auto i : order) {
        for (const auto& id : candidates[i].node_ids)
          if (!add(id)) return std::nullopt;
        for (const auto& r : candidates[i].public_internet.peer_info->node_info.relay_info_list)
          for (const auto& id : r.node_ids)
            if (!add(id)) return std::nullopt;
      }
    }
    OrderingSet orderings = OrderingSet::all();
    auto pair_ok = [&](const PeerInfoPtr& a, const PeerInfoPtr& b) {
      if (!domain.has_contact_method(a, b, request.sequencing)) return false;
      for (Ordering o : {Ordering::Unordered, Ordering::Ordered}) {
        if (!orderings.contains(o)) continue;
        const Sequencing s = o == Ordering::Unordered ? Sequencing::PreferUnordered : Sequencing::EnsureOrdered;
        if (!domain.has_contact_method(a, b, s)) orderings.bits = static_cast<std::uint8_t>(orderings.bits & ~(1u << static_cast<unsigned>(o)));
      }
      return true;
    };
    auto peer = [&](std::size_t pos) { return candidates[order[pos]].public_internet.peer_info; };
    if (request.directions.contains(Direction::Outbound)) {
      if (!pair_ok(own, peer(0))) return std::nullopt;
      for (std::size_t p = 0; p + 1 < h; ++p)
        if (!pair_ok(peer(p), peer(p + 1))) return std::nullopt;
    }
    if (request.directions.contains(Direction::Inbound)) {
      if (!pair_ok(own, peer(h - 1))) return std::nullopt;
      for (std::size_t p = h - 1; p > 0; --p)
        if (!pair_ok(peer(p), peer(p - 1))) return std::nullopt;
    }
    if (relay == 1 && !is_hop_candidate(constraints, candidates[order.back()])) return std::nullopt;
    if (relay == 0) {
      for (auto i : order)
        if (!is_hop_candidate(constraints, candidates[i])) return std::nullopt;
    }
    // An order over which no ordering works is no route.
    if (orderings.empty()) return std::nullopt;
    return orderings;
  };

  std::size_t rotation = 0;
  for (int sharing = 0; sharing < 3; ++sharing) {
    for (int relay = 0; relay < 3; ++relay) {
      for (std::size_t i = 0; i < windows; ++i) {
        auto r = for_each_hop_order(h, (i + rotation) % windows,
                                    [&](const std::vector<std::size_t>& o) { return check(sharing, relay, o); });
        if (r) return HopOrderResult{std::move(r->first), r->second};
      }
    }
    rotation = static_cast<std::size_t>(random()) % windows;
  }
  return std::nullopt;
}

}  // namespace brisel
