/*
 * Decides which addresses belong to a routing domain, works out which relaying the node needs, and
 * holds one domain's state behind change methods that compare before they store. The free
 * functions work from their arguments alone, and the class feeds them its fields: dial info and
 * interface addresses give the mapped address types, these feed the relay requirements, and a
 * relay choice comes back through set_relay_compilation. The plain fields take no lock here, so
 * callers must keep changes to them exclusive, while each cache has its own mutex. Dial info and
 * interface lists are kept sorted, so plain equality shows whether their contents differ.
 */
#include "brisel-core/src/routing_table/routing_domains/routing_domain_detail.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/candidate_filters.hpp"
#include "brisel-core/src/routing_table/routing_domains/text_forms.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// RelayRequirements has no printable form: no log event prints it; relay choices log the relay.
namespace {

constexpr std::string_view kDetailTarget = "rtab";

bool detail_dial_info_eq(const DialInfoDetail& a, const DialInfoDetail& b) { return a == b; }

// The one detail order used for storing, publishing and computing relay needs; changing it changes
// which details survive the publication limit.
bool detail_less(const DialInfoDetail& a, const DialInfoDetail& b) { return compare_dial_info_detail(a, b) < 0; }

// Sorts (stable) and drops entries equal to their predecessor.
void sort_and_dedup(std::vector<DialInfoDetail>& list) {
  // std::unique only removes neighbours, so the sort must come first to bring equal details
  // together.
  std::stable_sort(list.begin(), list.end(), detail_less);
  list.erase(std::unique(list.begin(), list.end(), detail_dial_info_eq), list.end());
}

// IPv4 sorts before IPv6, then by address, then by netmask. The family test comes first, so the
// later comparisons only see addresses of one family.
bool if_address_less(const IfAddress& a, const IfAddress& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.ip() != b.ip()) return ip_address_less(a.ip(), b.ip());
  if (a.netmask() != b.netmask()) return ip_address_less(a.netmask(), b.netmask());
  return false;
}

}  // namespace

// ---- address rules ----

Address address_from_ip(const IpAddr& ip) {
  if (ip.is_v4()) return Address::ipv4(ip.to_v4().to_bytes());
  return Address::ipv6(ip.to_v6().to_bytes());
}

IpAddr ip_from_address(const Address& address) {
  if (address.type == AddressType::IPV4) return Ipv4Addr(address.v4());
  return Ipv6Addr(address.octets);
}

bool public_internet_address_is_global(const Address& address) {
  if (address.type == AddressType::IPV4) {
    const auto o = address.v4();
    // IPv4 multicast, first octet 224 to 239, is refused here before the general global test is
    // asked.
    if (o[0] >= 224 && o[0] <= 239) return false;
    return ipv4addr_is_global(Ipv4Addr(o));
  }
  return ipv6addr_is_global(Ipv6Addr(address.octets));
}

// Loopback is not in this list; can_contain_address accepts it by a separate test. The bounds are
// inclusive: a first octet of 172 passes with a second octet of 16 or 31 but not 32, and 100
// passes with 64 to 127.
bool local_scope_address(const IpAddr& address) {
  if (address.is_v4()) {
    const auto o = address.to_v4().to_bytes();
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 169 && o[1] == 254) || (o[0] == 100 && o[1] >= 64 && o[1] <= 127) ||
           (o[0] == 192 && o[1] == 0 && o[2] == 0);
  }
  const auto o = address.to_v6().to_bytes();
  // The mask 0xc0 keeps the top two bits of the second octet, so fe80 to febf match as link-local;
  // the mask 0xfe ignores the lowest bit, so both fc and fd match as unique-local.
  return (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) || (o[0] & 0xfe) == 0xfc;
}

// ---- relay needs ----

RelayRequirements compute_relay_requirements(RoutingDomain domain, const RoutingDomainNetworkConfig& config,
                                             const std::vector<DialInfoDetail>& dial_info_details,
                                             AddressTypeSet mapped_address_types) {
  RelayRequirements r;
  r.routing_domain = domain;
  r.outbound_protocols = config.outbound_protocols;
  r.address_types = config.address_types;
  // WebSocket runs over TCP, so everything except UDP maps to a TCP port.
  auto low_level = [](ProtocolType p) { return p == ProtocolType::UDP ? ProtocolType::UDP : ProtocolType::TCP; };
  LowLevelPortInfo ports = low_level_port_info(dial_info_details);
  for (const auto& [protocol, address_type, port] : ports.low_level_protocol_ports) {
    r.ports.insert(LowLevelPort{protocol, address_type, port});
  }
  r.protocol_to_port = std::move(ports.protocol_to_port);
  // Begins with all six transport pairs and four ordering pairs; TCP and WS share the ordered
  // pair, which the set stores once. A Direct UDP detail on an unmapped IPv4 then removes {UDP,
  // IPV4} and {false, IPV4}, leaving five transports and three orderings.
  for (auto p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    for (auto a : {AddressType::IPV4, AddressType::IPV6}) {
      r.need_relay_transports.insert({p, a});
      r.need_relay_orderings.insert({p != ProtocolType::UDP, a});
    }
  }
  // need_nat_keepalives is a vector compared element by element, so walking the details in sorted
  // order keeps equal inputs in a different order from yielding unequal requirements.
  auto sorted = dial_info_details;
  std::stable_sort(sorted.begin(), sorted.end(), detail_less);
  for (const auto& d : sorted) {
    // Details of other classes neither remove a need nor add a keepalive.
    if (d.class_ != DialInfoClass::Direct && d.class_ != DialInfoClass::Mapped &&
        d.class_ != DialInfoClass::FullConeNAT) {
      continue;
    }
    const auto& sa = dial_info_socket_address(d.dial_info);
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    // A mapped address type keeps its relay needs whatever the class of the detail. The keepalive
    // test below stands outside this condition, so a full-cone port is listed even when its
    // address type is mapped.
    if (!mapped_address_types.contains(sa.address.type)) {
      r.need_relay_transports.erase({p, sa.address.type});
      r.need_relay_orderings.erase({p != ProtocolType::UDP, sa.address.type});
    }
    if (d.class_ == DialInfoClass::FullConeNAT) {
      r.need_nat_keepalives.push_back(LowLevelPort{low_level(p), sa.address.type, sa.port});
    }
  }
  return r;
}

RoutingDomainRelay make_inbound_relay(NodeRef node) {
  // Takes the id before node is moved into the filtered reference below.
  NodeId id = node.best_node_id();
  return RoutingDomainRelay{std::move(id),
                            FilteredNodeRef(std::move(node), domain_filter(RoutingDomain::PublicInternet),
                                            Sequencing::PreferUnordered),
                            RelayKind::Inbound, {}, {}};
}

bool relay_compilation_eq(const RelayCompilation& a, const RelayCompilation& b) {
  // Sharing one requirements object, or both having none, counts as equal without a deep
  // comparison; if just one side is null the compilations differ.
  const bool same_requirements = a.requirements == b.requirements ||
                                 (a.requirements && b.requirements && *a.requirements == *b.requirements);
  // The size check must precede the loop, which indexes both lists with the same position. The
  // same relays in another order count as different.
  if (!same_requirements || a.relays.size() != b.relays.size()) return false;
  for (std::size_t i = 0; i < a.relays.size(); ++i) {
    const RoutingDomainRelay& x = a.relays[i];
    const RoutingDomainRelay& y = b.relays[i];
    if (x.relay_id != y.relay_id || !x.relay_node.node_ref.same_entry(y.relay_node.node_ref) ||
        x.relay_node.filter != y.relay_node.filter || x.relay_kind != y.relay_kind ||
        x.dial_info_details != y.dial_info_details || x.pings.size() != y.pings.size()) {
      return false;
    }
    for (std::size_t j = 0; j < x.pings.size(); ++j) {
      if (!x.pings[j].node_ref.same_entry(y.pings[j].node_ref) || !(x.pings[j].dial_info == y.pings[j].dial_info)) {
        return false;
      }
    }
  }
  return true;
}

// ---- publication ----

PublishedStateChanges compare_published_state(const PublishedStateSnapshot& before, const PublishedStateSnapshot& after) {
  PublishedStateChanges c;
  c.dial_info = before.dial_info_details != after.dial_info_details;
  c.relays = before.relays.size() != after.relays.size();
  // Runs only when the sizes match, so after.relays[i] stays in range, and stops at the first
  // differing entry. Relays are compared by position, so a reordering is reported as a change.
  for (std::size_t i = 0; !c.relays && i < before.relays.size(); ++i) {
    c.relays = !before.relays[i].same_entry(after.relays[i]);
  }
  c.outbound = before.outbound_protocols != after.outbound_protocols;
  c.inbound = before.inbound_protocols != after.inbound_protocols;
  c.address_types = before.address_types != after.address_types;
  c.capabilities = before.capabilities != after.capabilities;
  c.confirmed = before.confirmed != after.confirmed;
  // A flag added to PublishedStateChanges must be joined in here too, or callers that test only
  // any would miss it.
  c.any = c.dial_info || c.relays || c.outbound || c.inbound || c.address_types || c.capabilities || c.confirmed;
  return c;
}

std::vector<DialInfoDetail> published_dial_info_details(std::vector<DialInfoDetail> details, std::size_t limit) {
  sort_and_dedup(details);
  // Even a list that fits has been sorted and rid of duplicates by now, and only distinct details
  // count towards the limit.
  if (details.size() <= limit) return details;
  std::vector<bool> kept(details.size(), false);
  std::size_t count = 0;
  std::set<std::pair<ProtocolType, AddressType>> kinds;
  // First pass: keeps the earliest detail of each kind. With a limit of 3 and sorted details
  // UDP/IPv4, UDP/IPv4, TCP/IPv4, TCP/IPv6, it keeps the first, third and fourth, and the second
  // is dropped. If there are more kinds than the limit, the kinds that sort first win.
  for (std::size_t i = 0; i < details.size() && count < limit; ++i) {
    const auto kind = std::make_pair(dial_info_protocol_type(details[i].dial_info),
                                     dial_info_socket_address(details[i].dial_info).address.type);
    if (kinds.insert(kind).second) {
      kept[i] = true;
      ++count;
    }
  }
  // Second pass: hands any places left to the details skipped above, still in sorted order. With a
  // limit of 0 neither pass runs and the result is empty.
  for (std::size_t i = 0; i < details.size() && count < limit; ++i) {
    if (!kept[i]) {
      kept[i] = true;
      ++count;
    }
  }
  std::vector<DialInfoDetail> out;
  out.reserve(count);
  // Collecting by index rather than in the order of choice is what preserves the detail order.
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (kept[i]) out.push_back(std::move(details[i]));
  }
  return out;
}

LowWaterMark merge_low_water_mark(bool reset_pending, const LowWaterMark& current, const LowWaterMark& offer) {
  if (reset_pending) return offer;
  LowWaterMark candidate = offer;
  // Overwrites the offer's counts with the current ones, so an offer can only add kinds. Current
  // {A: 5} with offer {A: 3, B: 2} gives {A: 5, B: 2}. Under a pending reset the offer is returned
  // whole, and kinds it lacks disappear.
  for (const auto& [kind, counts] : current.per_crypto_kind) candidate.per_crypto_kind[kind] = counts;
  return candidate;
}

// ---- the detail: reads ----

std::vector<NodeRef> RoutingDomainDetail::relay_nodes() const {
  // Keeps the order of the compilation, on which the positional comparison in
  // compare_published_state relies. Without a compilation the list is empty.
  std::vector<NodeRef> out;
  if (!relay_compilation_) return out;
  for (const auto& relay : relay_compilation_->relays) out.push_back(relay.relay_node.node_ref);
  return out;
}

std::optional<RoutingDomainRelayState> RoutingDomainDetail::relay_state(const NodeId& relay_id) const {
  auto it = relay_states_.find(relay_id);
  if (it == relay_states_.end()) return std::nullopt;
  return it->second;
}

RoutingDomainSet RoutingDomainDetail::compatible_routing_domains() const {
  RoutingDomainSet set;
  set.insert(RoutingDomain::LocalNetwork);
  if (domain_ == RoutingDomain::PublicInternet) set.insert(RoutingDomain::PublicInternet);
  return set;
}

// A single address missing from the interfaces marks its whole type, which stops
// compute_relay_requirements from removing any need of that type, even for a detail whose own
// address is assigned. With no interface addresses known, every type that has dial info counts as
// mapped.
AddressTypeSet RoutingDomainDetail::mapped_address_types() const {
  AddressTypeSet mapped;
  for (const auto& d : dial_info_details_) {
    const Address& a = dial_info_socket_address(d.dial_info).address;
    const IpAddr ip = ip_from_address(a);
    const bool assigned = std::any_of(interface_addresses_.begin(), interface_addresses_.end(),
                                      [&](const IfAddress& i) { return i.ip() == ip; });
    if (!assigned) mapped.insert(a.type);
  }
  return mapped;
}

bool RoutingDomainDetail::can_contain_address(const Address& address) const {
  const bool global = public_internet_address_is_global(address);
  if (domain_ == RoutingDomain::PublicInternet) return global;
  // Refusing global addresses before looking at the interfaces keeps the domains apart: a global
  // address is not local even when it lies within an interface's network.
  if (global) return false;
  const IpAddr ip = ip_from_address(address);
  for (const auto& i : interface_addresses_) {
    if (ipaddr_within_network(ip, i.ip(), i.netmask())) return true;
  }
  return ipaddr_is_loopback_address(ip);
}

bool RoutingDomainDetail::ensure_dial_info_is_valid(const DialInfo& dial_info, std::string_view log_key) const {
  if (!can_contain_address(dial_info_socket_address(dial_info).address)) return false;
  if (is_valid(dial_info)) return true;
  BRISEL_DEBUG_K(kDetailTarget, log_key, "shouldn't be registering invalid addresses: {}", dial_info_to_string(dial_info));
  return false;
}

std::shared_ptr<const RelayRequirements> RoutingDomainDetail::relay_requirements() const {
  {
    std::lock_guard lock(relay_requirements_mutex_);
    if (relay_requirements_) return relay_requirements_;
  }
  // Computed without holding the mutex, so two readers that both find the cache empty may each do
  // the work, and the later one's result stays cached. The fields read here must not change
  // meanwhile, which the caller's shared lock has to ensure.
  auto computed = std::make_shared<const RelayRequirements>(
      compute_relay_requirements(domain_, network_config_, dial_info_details_, mapped_address_types()));
  std::lock_guard lock(relay_requirements_mutex_);
  relay_requirements_ = computed;
  return computed;
}

// Copies the lists and sets, so a snapshot taken before a batch of changes keeps the old values
// for compare_published_state.
PublishedStateSnapshot RoutingDomainDetail::published_state_snapshot() const {
  PublishedStateSnapshot s;
  s.dial_info_details = dial_info_details_;
  s.relays = relay_nodes();
  s.capabilities = network_config_.capabilities;
  s.confirmed = confirmed_;
  s.outbound_protocols = network_config_.outbound_protocols;
  s.inbound_protocols = network_config_.inbound_protocols;
  s.address_types = network_config_.address_types;
  return s;
}

// ---- the detail: changes ----

void RoutingDomainDetail::drop_peer_info_cache() const {
  std::lock_guard lock(peer_info_mutex_);
  peer_info_cache_.reset();
}

void RoutingDomainDetail::clear_cache() const {
  {
    std::lock_guard lock(relay_requirements_mutex_);
    relay_requirements_.reset();
  }
  drop_peer_info_cache();
}

bool RoutingDomainDetail::clear_dial_info_details(std::optional<AddressTypeSet> address_types,
                                                  std::optional<ProtocolTypeSet> protocols) {
  const std::size_t before = dial_info_details_.size();
  // A detail goes only if both filters match: {IPV4} with {UDP} removes UDP over IPv4 and leaves
  // TCP over IPv4. With both filters absent the list is emptied, whereas a filter that is present
  // but empty matches nothing.
  std::erase_if(dial_info_details_, [&](const DialInfoDetail& d) {
    const bool address_match =
        !address_types || address_types->contains(dial_info_socket_address(d.dial_info).address.type);
    const bool protocol_match = !protocols || protocols->contains(dial_info_protocol_type(d.dial_info));
    return address_match && protocol_match;
  });
  if (dial_info_details_.size() == before) return false;
  sort_and_dedup(dial_info_details_);
  drop_peer_info_cache();
  return true;
}

bool RoutingDomainDetail::add_dial_info_detail(const DialInfoDetail& detail) {
  // An exact duplicate is turned away before the push, so it neither reports a change nor drops
  // the cached peer info.
  if (std::find(dial_info_details_.begin(), dial_info_details_.end(), detail) != dial_info_details_.end()) return false;
  dial_info_details_.push_back(detail);
  sort_and_dedup(dial_info_details_);
  drop_peer_info_cache();
  return true;
}

bool RoutingDomainDetail::set_network_config(const RoutingDomainNetworkConfig& config) {
  // Capabilities are compared as a vector, so the same ones in another order count as a new
  // configuration.
  if (config == network_config_) return false;
  network_config_ = config;
  drop_peer_info_cache();
  return true;
}

bool RoutingDomainDetail::set_relay_compilation(std::shared_ptr<const RelayCompilation> compilation, Timestamp now) {
  // An equal compilation in a new object is not stored: the old pointer, the relay states and the
  // cached peer info all stay.
  if (compilation && relay_compilation_ && relay_compilation_eq(*compilation, *relay_compilation_)) return false;
  if (!compilation && !relay_compilation_) return false;
  if (compilation) {
    std::set<NodeId> ids;
    for (const auto& relay : compilation->relays) ids.insert(relay.relay_id);
    // Keeps the state keys equal to the ids in the compilation. Going from relays A and B to B and
    // C drops A's state, leaves B's times untouched and starts C with both times at now.
    std::erase_if(relay_states_, [&](const auto& entry) { return !ids.contains(entry.first); });
    for (const auto& id : ids) {
      if (!relay_states_.contains(id)) relay_states_.emplace(id, RoutingDomainRelayState{now, now});
    }
  } else {
    relay_states_.clear();
  }
  // Must follow the loops above, which still read compilation; the move leaves it empty.
  relay_compilation_ = std::move(compilation);
  drop_peer_info_cache();
  return true;
}

bool RoutingDomainDetail::set_relay_state(const NodeId& relay_id, RoutingDomainRelayState state) {
  if (!relay_compilation_) return false;
  for (const auto& relay : relay_compilation_->relays) {
    // A state is stored only for a relay of the current compilation. An id that is no longer in it
    // returns false, so a late update cannot bring back a state that set_relay_compilation
    // removed.
    if (relay.relay_id != relay_id) continue;
    auto& slot = relay_states_[relay_id];
    const bool changed = !(slot == state);
    slot = state;
    return changed;
  }
  return false;
}

bool RoutingDomainDetail::set_confirmed(bool confirmed) {
  if (confirmed_ == confirmed) return false;
  confirmed_ = confirmed;
  return true;
}

bool RoutingDomainDetail::update_interface_addresses(std::vector<IfAddress> addresses) {
  if (domain_ == RoutingDomain::LocalNetwork) {
    std::erase_if(addresses, [](const IfAddress& a) { return !local_scope_address(a.ip()); });
  }
  // Sorting first means the same addresses listed in another order do not count as a change.
  // Duplicates are kept, and outside LocalNetwork nothing is filtered out.
  std::sort(addresses.begin(), addresses.end(), if_address_less);
  if (addresses == interface_addresses_) return false;
  interface_addresses_ = std::move(addresses);
  // Which dial info counts as mapped depends on the interfaces: the relay needs follow them.
  std::lock_guard lock(relay_requirements_mutex_);
  relay_requirements_.reset();
  return true;
}

// ---- the detail: caches ----

PeerInfoPtr RoutingDomainDetail::get_peer_info(const std::function<PeerInfoPtr(const RoutingDomainDetail&)>& build) const {
  // Held while build runs, so concurrent callers wait and share one result. The mutex is not
  // recursive: build must not call get_peer_info or anything that drops the peer info cache on
  // this detail. A null result is not remembered, and the next call builds again.
  std::lock_guard lock(peer_info_mutex_);
  if (!peer_info_cache_) peer_info_cache_ = build(*this);
  return peer_info_cache_;
}

// Returns a copy, so the caller can go through the peers without the mutex while others add or
// clear.
std::vector<NodeRef> RoutingDomainDetail::bootstrap_peers() const {
  std::lock_guard lock(bootstrap_mutex_);
  return bootstrap_peers_;
}
void RoutingDomainDetail::clear_bootstrap_peers() const {
  std::lock_guard lock(bootstrap_mutex_);
  bootstrap_peers_.clear();
}
void RoutingDomainDetail::add_bootstrap_peer(NodeRef ref) const {
  std::lock_guard lock(bootstrap_mutex_);
  // No check for duplicates: a peer added twice is listed twice.
  bootstrap_peers_.push_back(std::move(ref));
}

bool RoutingDomainDetail::update_low_water_mark(const LowWaterMark& offer, std::string_view log_key) const {
  std::lock_guard lock(low_water_mark_mutex_);
  // low_water_mark_ can be dereferenced because it starts as an empty mark and is replaced only by
  // a newly made one.
  LowWaterMark candidate = merge_low_water_mark(low_water_mark_reset_, *low_water_mark_, offer);
  if (candidate == *low_water_mark_) return false;
  BRISEL_DEBUG_K(kDetailTarget, log_key, "[{}] changed low water mark from {} to {}",
                 domain_ == RoutingDomain::PublicInternet ? "PUB" : "LOC", low_water_mark_text(*low_water_mark_),
                 low_water_mark_text(candidate));
  // Stores a new object instead of editing the old one, so pointers already handed out by
  // low_water_mark keep their values. A pending reset ends only here: an offer equal to the stored
  // mark returns earlier and leaves the flag set.
  low_water_mark_ = std::make_shared<const LowWaterMark>(std::move(candidate));
  low_water_mark_reset_ = false;
  return true;
}

// Leaves the stored mark readable and only flags it, so that the next differing offer replaces it
// whole instead of being merged.
void RoutingDomainDetail::reset_low_water_mark() const {
  std::lock_guard lock(low_water_mark_mutex_);
  low_water_mark_reset_ = true;
}

std::shared_ptr<const LowWaterMark> RoutingDomainDetail::low_water_mark() const {
  std::lock_guard lock(low_water_mark_mutex_);
  return low_water_mark_;
}

std::shared_ptr<const EntrySummary> RoutingDomainDetail::entry_summary() const {
  std::lock_guard lock(entry_summary_mutex_);
  return entry_summary_;
}

void RoutingDomainDetail::set_entry_summary(std::shared_ptr<const EntrySummary> summary) const {
  std::lock_guard lock(entry_summary_mutex_);
  // Swaps the pointer only; readers that fetched the earlier summary keep it alive through their
  // own pointer.
  entry_summary_ = std::move(summary);
}

}  // namespace brisel
