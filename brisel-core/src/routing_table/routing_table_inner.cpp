// The routing table's inner state: buckets and entries, lookups, registration and node-id changes,
// purges, kicks, the routing domains of addresses, and the periodic statistics rolls.
#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRoutingTableInnerTarget = "rtab";
constexpr std::string_view kRoutingTableNotInitialized = "routing table is not initialized";

bool is_valid_kind(const CryptoKind& k) {
  for (const auto& v : kValidCryptoKinds)
    if (v == k) return true;
  return false;
}

bool in_v4(const Address& a, std::uint8_t b0, std::uint8_t b1, unsigned prefix) {
  if (a.type != AddressType::IPV4) return false;
  const std::uint32_t v = (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) |
                          (std::uint32_t{a.octets[2]} << 8) | a.octets[3];
  const std::uint32_t n = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (v & mask) == (n & mask);
}

bool v6_prefix(const Address& a, std::initializer_list<std::uint16_t> groups, unsigned prefix) {
  if (a.type != AddressType::IPV6) return false;
  std::array<std::uint8_t, 16> p{};
  std::size_t i = 0;
  for (auto g : groups) {
    p[2 * i] = static_cast<std::uint8_t>(g >> 8);
    p[2 * i + 1] = static_cast<std::uint8_t>(g & 0xff);
    ++i;
  }
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((a.octets[bit / 8] & mask) != (p[bit / 8] & mask)) return false;
  }
  return true;
}

bool is_unspecified(const Address& a) {
  const std::size_t n = a.type == AddressType::IPV4 ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (a.octets[i] != 0) return false;
  return true;
}

// A local address that cannot tell a routing domain by itself.
bool local_address_is_ambiguous(const Address& local, const Address& remote) {
  if (local.type == AddressType::IPV4) {
    if (is_unspecified(local)) return true;
    if (in_v4(local, 100, 64, 10)) return true;
    if (in_v4(local, 192, 0, 24)) return true;  // 192.0.0.0/24
    if (in_v4(local, 169, 254, 16)) return !in_v4(remote, 169, 254, 16);
    return false;
  }
  if (is_unspecified(local)) return true;
  if (v6_prefix(local, {0x64, 0xff9b, 0, 0, 0, 0}, 96)) return true;
  if (v6_prefix(local, {0x2002}, 16)) return true;
  if (v6_prefix(local, {0x2001, 0}, 32)) return true;
  if (v6_prefix(local, {0xfe80}, 10)) return !v6_prefix(remote, {0xfe80}, 10);
  return false;
}

}  // namespace

// ---- buckets ----

void RoutingTable::init_buckets() {
  inner_.buckets.clear();
  for (const auto& kind : kValidCryptoKinds) {
    std::vector<Bucket> v;
    v.reserve(BUCKET_COUNT);
    for (std::size_t i = 0; i < BUCKET_COUNT; ++i) v.emplace_back(registry(), kind);
    inner_.buckets.emplace(kind, std::move(v));
  }
}

Bucket& RoutingTable::bucket(const BucketIndex& index) { return inner_.buckets.at(index.kind).at(index.index); }

std::optional<Result<BucketIndex, std::string>> RoutingTable::bucket_index_if_own_id(const NodeId& id) const {
  using Out = Result<BucketIndex, std::string>;
  if (id.value.size() != BUCKET_COUNT / 8) return Out(Err(std::string(kNodeIdLengthError)));
  // Asked for every envelope received and every node looked up: the own id is read in place.
  std::optional<Result<std::optional<std::uint16_t>, std::string>> found;
  {
    std::shared_lock lock(node_ids_lock_);
    for (const auto& own : node_ids_) {
      if (own.kind == id.kind) {
        found.emplace(bucket_index_of(own.value.view(), id.value.view()));
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  auto& idx = *found;
  if (!idx) return Out(Err(idx.error()));
  // The own id has no bucket; callers refuse it before they get here.
  if (!*idx) return Out(Err(std::string("can't look up own node id in routing table")));
  return Out(BucketIndex{id.kind, **idx});
}

Result<BucketIndex, std::string> RoutingTable::find_bucket_index(const NodeId& id) const {
  auto found = bucket_index_if_own_id(id);
  // No own id of a valid kind: the table is not initialized (before init, or after terminate,
  // which a caller still holding the table may reach). Refused, so that caller only fails.
  if (!found) return Err(std::string(kRoutingTableNotInitialized));
  return std::move(*found);
}

std::vector<std::uint64_t> RoutingTable::bucket_entry_counts(const CryptoKind& kind) const {
  std::shared_lock lock(inner_lock_);
  std::vector<std::uint64_t> out;
  auto it = inner_.buckets.find(kind);
  if (it == inner_.buckets.end()) return out;
  for (const auto& b : it->second) out.push_back(b.len());
  return out;
}

std::size_t RoutingTable::live_entry_count() const {
  std::shared_lock lock(inner_lock_);
  std::size_t n = 0;
  for (const auto& [p, w] : inner_.all_entries)
    if (!w.expired()) ++n;
  return n;
}

void RoutingTable::sweep_all_entries() {
  std::erase_if(inner_.all_entries, [](const auto& kv) { return kv.second.expired(); });
}

std::vector<BucketEntryPtr> RoutingTable::live_entries() const {
  std::shared_lock lock(inner_lock_);
  std::vector<BucketEntryPtr> out;
  out.reserve(inner_.all_entries.size());
  for (const auto& [p, w] : inner_.all_entries)
    if (auto e = w.lock()) out.push_back(std::move(e));
  return out;
}

void RoutingTable::queue_bucket_kicks(const NodeIdGroup& ids) {
  for (const auto& id : ids) {
    if (!is_valid_kind(id.kind)) continue;
    // A node reference may outlive the table's terminate (a task that still held one): its last
    // release then finds no own id and no buckets, and there is no kick to queue.
    auto found = bucket_index_if_own_id(id);
    if (!found) continue;
    auto& idx = *found;
    if (!idx) panic(kRoutingTableInnerTarget, "node ids should already be the right length");
    std::lock_guard lock(kick_queue_mutex_);
    kick_queue_.insert(*idx);
  }
}

std::set<BucketIndex> RoutingTable::take_kick_queue() {
  std::lock_guard lock(kick_queue_mutex_);
  return std::exchange(kick_queue_, {});
}

std::size_t RoutingTable::kick_queue_len() const {
  std::lock_guard lock(kick_queue_mutex_);
  return kick_queue_.size();
}

void RoutingTable::kick_buckets(const std::set<BucketIndex>& buckets,
                                const std::map<CryptoKind, std::set<BareNodeId>>& exempt) {
  const Timestamp ts = now();
  static const std::set<BareNodeId> kNone;
  std::unique_lock lock(inner_lock_);
  for (const auto& index : buckets) {
    auto ex = exempt.find(index.kind);
    auto dropped = bucket(index).kick(bucket_depth(index.index), ex == exempt.end() ? kNone : ex->second, ts);
    if (!dropped) continue;
    sweep_all_entries();
    std::vector<std::string> ids;
    for (const auto& id : *dropped) ids.push_back(bare_key_to_text(id.view()));
    BRISEL_DEBUG_K(kRoutingTableInnerTarget, log_key(), "Bucket {}:{} kicked Routing table now has {} nodes\nKicked nodes:{}",
                   index.kind.to_string(), index.index, inner_.all_entries.size(), debug_value(ids, true));
  }
}

// ---- lookup ----

Result<std::optional<NodeRef>, std::string> RoutingTable::lookup_node_ref(const NodeId& id) const {
  if (is_own_node_id(id)) return Err(std::string("can't look up own node id in routing table"));
  if (!is_valid_kind(id.kind)) return Err(std::string("can't look up node id with invalid crypto kind"));
  auto idx = find_bucket_index(id);
  if (!idx) return Err(idx.error());
  std::shared_lock lock(inner_lock_);
  auto it = inner_.buckets.find(idx->kind);
  if (it == inner_.buckets.end()) return std::optional<NodeRef>{};
  if (auto e = it->second[idx->index].entry(id.value)) return std::optional<NodeRef>(NodeRef(registry(), e));
  return std::optional<NodeRef>{};
}

// ---- registration ----

Result<void, std::string> RoutingTable::update_bucket_entry_node_ids(
    const BucketEntryPtr& entry, const std::vector<NodeId>& ids, std::vector<std::pair<PeerInfoPtr, PeerInfoPtr>>& changed) {
  auto change = entry->set_node_ids(ids);
  if (!change) return Err(change.error());
  std::vector<BucketIndex> touched;
  for (const auto& id : change->removed) {
    if (!is_valid_kind(id.kind)) continue;
    auto idx = find_bucket_index(id);
    if (!idx) return Err(idx.error());
    bucket(*idx).remove_entry(id.value);
    touched.push_back(*idx);
  }
  for (const auto& id : change->added) {
    if (!is_valid_kind(id.kind)) continue;
    auto idx = find_bucket_index(id);
    if (!idx) return Err(idx.error());
    bucket(*idx).add_existing_entry(id.value, entry);
    touched.push_back(*idx);
  }
  {
    std::lock_guard lock(kick_queue_mutex_);
    kick_queue_.insert(touched.begin(), touched.end());
  }
  for (auto& [prev, cur] : change->peer_info_pairs) {
    if (prev && cur && prev->routing_domain != cur->routing_domain) {
      return Err(std::string("changing node ids should not change a peer's routing domain"));
    }
    changed.emplace_back(std::move(prev), std::move(cur));
  }
  return {};
}

namespace {

// The entry holds exactly `ids`, one node id of the kind that names a node.
bool same_single_node_id(const BucketEntry& entry, const std::vector<NodeId>& ids) {
  if (ids.size() != 1 || ids.front().kind != CRYPTO_KIND_BRS0) return false;
  return entry.with([&](const BucketEntryLiveState& st) {
    return st.node_ids.items.size() == 1 && st.node_ids.items.front() == ids.front();
  });
}

}  // namespace

Result<NodeRef, std::string> RoutingTable::create_node_ref(const std::vector<NodeId>& ids, EntryUpdate update) {
  if (ids.empty()) return Err(std::string("Can't create node with no node id"));
  if (matches_own_node_id(ids)) return Err(std::string("can't register own node"));
  std::vector<std::pair<PeerInfoPtr, PeerInfoPtr>> changed;
  BucketEntryPtr entry;
  {
    std::unique_lock lock(inner_lock_);
    // Terminate empties the buckets before it forgets the own ids.
    if (inner_.buckets.empty()) return Err(std::string(kRoutingTableNotInitialized));
    std::vector<NodeId> supported;
    for (const auto& id : ids) {
      if (!is_valid_kind(id.kind)) continue;
      supported.push_back(id);
      auto idx = find_bucket_index(id);
      if (!idx) return Err(idx.error());
      if (auto found = bucket(*idx).entry(id.value)) {
        // A node registered again by the one id it already has (every message a peer sends
        // registers it): setting the same ids changes nothing, so nothing is rebuilt.
        if (same_single_node_id(*found, ids)) {
          entry = std::move(found);
          break;
        }
        if (auto r = update_bucket_entry_node_ids(found, ids, changed); !r) {
          return Err(fmt::format("Not registering new ids for existing node: {}", r.error()));
        }
        entry = std::move(found);
        break;
      }
    }
    if (!entry) {
      if (supported.empty()) return Err(std::string("Not registering node with no supported node ids"));
      auto idx = find_bucket_index(supported.front());
      if (!idx) return Err(idx.error());
      entry = bucket(*idx).add_new_entry(supported.front().value, now());
      inner_.all_entries.emplace(entry.get(), entry);
      {
        std::lock_guard kq(kick_queue_mutex_);
        kick_queue_.insert(*idx);
      }
      if (auto r = update_bucket_entry_node_ids(entry, ids, changed); !r) {
        return Err(fmt::format("Not registering new node: {}", r.error()));
      }
    }
  }
  NodeRef ref(registry(), entry);
  if (update) entry->with_mut([&](BucketEntryLiveState& st) { update(*entry, st); });
  // Relay changes republish our own peer info; that must not run under the table's lock.
  for (auto& [prev, cur] : changed) on_peer_info_changed(std::move(prev), std::move(cur));
  return ref;
}

Result<NodeRef, std::string> RoutingTable::register_node_with_id(const NodeId& id, Timestamp ts) {
  return create_node_ref({id}, [ts](BucketEntry&, BucketEntryLiveState& st) {
    // A node that reached us shows it exists; the table does not learn more from its id alone.
    (void)st;
    (void)ts;
  });
}

Result<FilteredNodeRef, std::string> RoutingTable::register_node_with_peer_info(PeerInfoPtr peer_info,
                                                                                bool allow_invalid_signature) {
  const auto& pi = *peer_info;
  const std::vector<NodeId> ids(pi.node_ids.begin(), pi.node_ids.end());
  const std::string ids_text = typed_key_group_display(pi.node_ids);
  if (matches_own_node_id(ids)) return Err(std::string("can't register own node id in routing table"));
  for (const auto& relay_id : node_info_relay_ids(pi.node_info)) {
    if (typed_key_group_contains(pi.node_ids, relay_id)) return Err(std::string("node can not be its own relay"));
  }
  // Node ids always follow from the node info's keys: a peer info naming other ids is refused.
  {
    NodeIdGroup derived;
    for (const auto& ci : pi.node_info.crypto_info_list) {
      if (ci.public_key.size() != BUCKET_COUNT / 8) {
        return Err(fmt::format("peerinfo for {} has a public key that is not a node id", ids_text));
      }
      typed_key_group_add(derived, NodeId{ci.kind, BareNodeId(ci.public_key.view())});
    }
    if (derived != pi.node_ids) return Err(fmt::format("peerinfo for {} has node ids that do not match its keys", ids_text));
  }
  if (auto own = routing_domain_controller(pi.routing_domain)->get_peer_info()) {
    std::vector<SocketAddress> own_addrs;
    for (const auto& d : own->node_info.dial_info_detail_list) own_addrs.push_back(dial_info_socket_address(d.dial_info));
    for (const auto& d : pi.node_info.dial_info_detail_list) {
      if (std::find(own_addrs.begin(), own_addrs.end(), dial_info_socket_address(d.dial_info)) != own_addrs.end()) {
        return Err(fmt::format("can't register node {} because its dial info matches our own", ids_text));
      }
    }
  }
  if (!allow_invalid_signature && pi.signatures.empty()) {
    return Err(fmt::format("peerinfo for {} has no valid signature", ids_text));
  }
  if (!valid_routing_domains_of_node_info(pi.node_info).contains(pi.routing_domain)) {
    return Err(fmt::format("peerinfo for {} not valid in the {} routing domain", ids_text,
                           routing_domain_name(pi.routing_domain)));
  }
  PeerInfoPtr previous;
  bool had_previous = false;
  bool changed = false;
  const Timestamp ts = now();
  auto ref = create_node_ref(ids, [&](BucketEntry& entry, BucketEntryLiveState& st) {
    previous = st.peer_info(pi.routing_domain);
    had_previous = previous != nullptr;
    changed = entry.update_peer_info(st, pi.routing_domain, peer_info, ts);
  });
  if (!ref) return Err(ref.error());
  if (!had_previous || changed) on_peer_info_changed(std::move(previous), peer_info);
  return FilteredNodeRef(std::move(*ref), domain_filter(pi.routing_domain), Sequencing::PreferUnordered);
}

std::vector<NodeRef> RoutingTable::register_nodes_with_peer_info_list(const std::vector<PeerInfoPtr>& peer_infos) {
  std::vector<NodeRef> out;
  for (const auto& pi : peer_infos) {
    if (matches_own_node_id(std::vector<NodeId>(pi->node_ids.begin(), pi->node_ids.end()))) continue;
    auto r = register_node_with_peer_info(pi, false);
    if (!r) {
      BRISEL_DEBUG_K(kRoutingTableInnerTarget, log_key(), "failed to register node with peer info from find node answer: {}", r.error());
      continue;
    }
    out.push_back(std::move(r->node_ref));
  }
  return out;
}

void RoutingTable::on_peer_info_changed(PeerInfoPtr previous, PeerInfoPtr current) {
  if (previous && previous->routing_domain != current->routing_domain) {
    BRISEL_ERROR_K(kRoutingTableInnerTarget, log_key(), "routing domains should be the same here");
    return;
  }
  std::vector<NodeId> peer_ids;
  if (previous) peer_ids.assign(previous->node_ids.begin(), previous->node_ids.end());
  peer_ids.insert(peer_ids.end(), current->node_ids.begin(), current->node_ids.end());
  auto controller = routing_domain_controller(current->routing_domain);
  const auto relays = controller->relay_node_refs();
  for (const auto& relay : relays) {
    for (const auto& rid : relay.node_ids()) {
      if (std::find(peer_ids.begin(), peer_ids.end(), rid) != peer_ids.end()) {
        controller->reset_cached_peer_info();
        controller->publish_peer_info();
        return;
      }
    }
  }
}

// ---- routing domains ----

std::optional<RoutingDomain> RoutingTable::routing_domain_for_address(const Address& address) const {
  // Asked several times for every message: the controllers are taken in a fixed array, not a
  // vector built each time.
  const ControllerSnapshot snapshot = controller_snapshot();
  for (std::size_t i = 0; i < snapshot.count; ++i) {
    const auto& c = snapshot.controllers[i];
    if (c->can_contain_address(address)) return c->routing_domain();
  }
  return std::nullopt;
}

std::optional<RoutingDomain> RoutingTable::routing_domain_for_flow(const Address& remote,
                                                                   const std::optional<Address>& local) const {
  const auto r = routing_domain_for_address(remote);
  if (!r) return std::nullopt;
  if (!local || local_address_is_ambiguous(*local, remote)) return r;
  const auto l = routing_domain_for_address(*local);
  if (!l) return std::nullopt;
  if (*l == *r) return r;
  const bool r_ok = routing_domain_controller(*r)->compatible_routing_domains().contains(*l);
  const bool l_ok = routing_domain_controller(*l)->compatible_routing_domains().contains(*r);
  if (r_ok && l_ok) return RoutingDomain::PublicInternet;
  if (r_ok) return r;
  if (l_ok) return l;
  return std::nullopt;
}

RoutingDomainSet RoutingTable::valid_routing_domains_of_node_info(const NodeInfo& node_info) const {
  RoutingDomainSet out;
  for (const auto& c : routing_domain_controllers()) {
    bool seen = false;
    bool ok = true;
    auto check = [&](const std::vector<DialInfoDetail>& list) {
      for (const auto& d : list) {
        seen = true;
        if (!c->dial_info_detail_is_valid(d)) {
          ok = false;
          return;
        }
      }
    };
    check(node_info.dial_info_detail_list);
    for (const auto& relay : node_info.relay_info_list) {
      if (!ok) break;
      check(relay.dial_info_detail_list);
    }
    if (ok && seen) out.insert(c->routing_domain());
  }
  return out;
}

std::pair<ProtocolTypeSet, AddressTypeSet> RoutingTable::own_outbound_capabilities(RoutingDomain d) const {
  auto c = routing_domain_controller(d);
  return {c->outbound_protocols(), c->address_types()};
}

// ---- purges ----

std::size_t RoutingTable::purge_where(const std::function<std::optional<NodeIdGroup>(const BucketEntryLiveState&)>& test,
                                      std::string_view why) {
  std::unique_lock lock(inner_lock_);
  std::vector<NodeIdGroup> kept;
  for (const auto& [p, w] : inner_.all_entries) {
    auto e = w.lock();
    if (!e) continue;
    if (auto ids = e->with(test)) kept.push_back(std::move(*ids));
  }
  for (const auto& ids : kept) {
    BRISEL_DEBUG_K(kRoutingTableInnerTarget, log_key(), "Purging entry {} ({})", typed_key_group_display(ids), why);
    for (const auto& id : ids) {
      if (!is_valid_kind(id.kind)) continue;
      auto idx = find_bucket_index(id);
      if (!idx) continue;
      bucket(*idx).remove_entry(id.value);
      std::lock_guard kq(kick_queue_mutex_);
      kick_queue_.insert(*idx);
    }
  }
  sweep_all_entries();
  return kept.size();
}

std::size_t RoutingTable::purge_entries_without_direct_dial_info() {
  return purge_where([](const BucketEntryLiveState& st) { return st.node_ids_without_dial_info(); }, "no direct dial info");
}

std::size_t RoutingTable::purge_entries_overlapping_own_dial_info(RoutingDomain d, const NodeInfo& own_node_info) {
  std::vector<SocketAddress> addrs;
  for (const auto& did : own_node_info.dial_info_detail_list) addrs.push_back(dial_info_socket_address(did.dial_info));
  if (addrs.empty()) return 0;
  return purge_where([&](const BucketEntryLiveState& st) { return st.node_ids_if_dial_info_in(d, addrs); },
                     "dial info overlap with our own");
}

// ---- statistics ----

void RoutingTable::roll_transfers(Timestamp last, Timestamp now_ts) {
  {
    std::lock_guard lock(own_transfer_mutex_);
    brisel::roll_transfers(own_transfer_accounting_, last, now_ts, own_transfer_stats_);
  }
  for (auto& e : live_entries()) {
    e->with_mut([&](BucketEntryLiveState& st) {
      brisel::roll_transfers(st.transfer_stats_accounting, last, now_ts, st.peer_stats.transfer);
      for (auto& [route, prs] : st.per_route_stats) brisel::roll_transfers(prs.transfer_accounting, last, now_ts, prs.transfer);
    });
  }
}

void RoutingTable::update_state_stats() {
  for (auto& e : live_entries()) {
    e->with_mut([&](BucketEntryLiveState& st) {
      if (auto last = e->take_last_state_stats()) st.state_stats = std::move(*last);
    });
  }
}

void RoutingTable::roll_answers(Timestamp now_ts) {
  for (auto& e : live_entries()) {
    e->with_mut([&](BucketEntryLiveState& st) { st.answer_stats = brisel::roll_answers(st.answer_stats_accounting, now_ts); });
  }
}

TransferStatsDownUp RoutingTable::own_transfer_stats() const {
  std::lock_guard lock(own_transfer_mutex_);
  return own_transfer_stats_;
}

// Node-wide byte totals. The table keeps no latency summary of its own: nothing reads one; each
// node's answer latency is kept on its entry.
void RoutingTable::record_own_transfer(std::uint64_t down, std::uint64_t up) {
  std::lock_guard lock(own_transfer_mutex_);
  add_down(own_transfer_accounting_, down);
  add_up(own_transfer_accounting_, up);
}

}  // namespace brisel
