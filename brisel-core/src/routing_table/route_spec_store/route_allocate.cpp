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

bool has_dial_info_for(const NodeInfo& info, Sequencing sequencing) {
  auto fits = [&](const DialInfoDetail& d) {
    if (sequencing != Sequencing::EnsureOrdered) return true;
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    return p == ProtocolType::TCP || p == ProtocolType::WS;
  };
  if (std::any_of(info.dial_info_detail_list.begin(), info.dial_info_detail_list.end(), fits)) return true;
  for (const auto& r : info.relay_info_list)
    if (std::any_of(r.dial_info_detail_list.begin(), r.dial_info_detail_list.end(), fits)) return true;
  return false;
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
  if (!has_dial_info_for(info, request.sequencing)) return false;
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

void drop_slowest_candidates(std::vector<EntrySnapshot>& list, std::uint64_t hop_count) {
  const std::size_t n = list.size();
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    const auto& la = list[a].latency;
    const auto& lb = list[b].latency;
    if (la && lb) return la->tm90 < lb->tm90;
    return la.has_value() && !lb.has_value();
  });
  const float product = static_cast<float>(n) * 0.19999999f;
  const std::size_t drop = static_cast<std::size_t>(product);
  std::size_t keep = n - drop;
  if (keep < hop_count) keep = static_cast<std::size_t>(hop_count);
  if (keep >= n) return;
  std::vector<bool> dropped(n, false);
  for (std::size_t i = keep; i < n; ++i) dropped[idx[i]] = true;
  std::vector<EntrySnapshot> kept;
  kept.reserve(keep);
  for (std::size_t i = 0; i < n; ++i)
    if (!dropped[i]) kept.push_back(std::move(list[i]));
  list = std::move(kept);
}

int compare_route_candidates(const EntrySnapshot& a, const EntrySnapshot& b, const RouteSpecStoreCache& cache,
                             const RouteAllocationRequest& request, const PeerInfoPtr& own) {
  if (int c = cmp_less(node_use_count(a, cache, request.hop_count), node_use_count(b, cache, request.hop_count)); c != 0)
    return c;
  const AddressSet ours = own ? network_blocks(own->node_info) : AddressSet{};
  auto shares = [&](const EntrySnapshot& s) {
    for (const auto& blk : network_blocks(s.public_internet.peer_info->node_info))
      if (ours.contains(blk)) return true;
    return false;
  };
  if (int c = cmp_bool_first(!shares(a), !shares(b)); c != 0) return c;
  if (int c = cmp_bool_first(a.state() == BucketEntryState::Reliable, b.state() == BucketEntryState::Reliable); c != 0)
    return c;
  if (request.stability == Stability::LowLatency) {
    if (a.latency && b.latency) return cmp_less(a.latency->tm90, b.latency->tm90);
    return cmp_bool_first(a.latency.has_value(), b.latency.has_value());
  }
  const auto& fa = a.rpc_stats.first_steady_answer_ts;
  const auto& fb = b.rpc_stats.first_steady_answer_ts;
  if (fa && fb) return cmp_less(*fa, *fb);
  if (fa || fb) return cmp_bool_first(fa.has_value(), fb.has_value());
  auto added = [](const EntrySnapshot& s) {
    return s.node_ref.operate([](const BucketEntryLiveState& st) { return st.time_added; });
  };
  return cmp_less(added(a), added(b));
}

std::vector<EntrySnapshot> gather_route_candidates(const EntrySnapshotSet& snapshot, const RouteAllocationRequest& request,
                                                   const PeerInfoPtr& own, const std::vector<NodeIdGroup>& relays,
                                                   const RouteSpecStoreCache& cache) {
  std::vector<EntrySnapshot> list;
  for (const auto& s : snapshot)
    if (route_candidate_filter(s, request, own, relays)) list.push_back(s);
  drop_slowest_candidates(list, request.hop_count);
  std::stable_sort(list.begin(), list.end(), [&](const EntrySnapshot& a, const EntrySnapshot& b) {
    return compare_route_candidates(a, b, cache, request, own) < 0;
  });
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
