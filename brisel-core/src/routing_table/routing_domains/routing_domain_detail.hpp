#pragma once
// What a routing domain keeps about the node: its network configuration and dial info, its relays
// and their states, the host's interface addresses, the confirmation flag, the health figures the
// routing table hands it, the low water mark, and the cached own peer info. The controller holds
// it behind a reader-writer lock; the small caches have mutexes of their own so that readers under
// the shared lock may use them. The address rules of both domains live here too.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_editor.hpp"
#include "brisel-core/src/routing_table/types/entry_summary.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"

namespace brisel {

// ---- address rules ----

// Global and not multicast (IPv4), global (IPv6): what the PublicInternet domain can contain.
bool public_internet_address_is_global(const Address& address);
// The addresses the LocalNetwork domain takes from the host's interfaces: private, link-local,
// shared and 192.0.0.0/24 IPv4; link-local and unique-local IPv6.
bool local_scope_address(const IpAddr& address);
Address address_from_ip(const IpAddr& ip);
IpAddr ip_from_address(const Address& address);

// ---- relay needs ----

// A port of the node's low-level sockets (UDP for UDP dial info; TCP for TCP and WS).
struct LowLevelPort {
  ProtocolType low_level_protocol = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;
  std::uint16_t port = 0;
  friend auto operator<=>(const LowLevelPort&, const LowLevelPort&) = default;
};

struct RelayRequirements {
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  std::set<LowLevelPort> ports;
  // (protocol type, address type) -> (low-level protocol, port)
  std::map<std::pair<ProtocolType, AddressType>, std::pair<ProtocolType, std::uint16_t>> protocol_to_port;
  ProtocolTypeSet outbound_protocols;
  AddressTypeSet address_types;
  // The transports and orderings (ordered: not UDP) on which the node cannot be reached directly.
  std::set<std::pair<ProtocolType, AddressType>> need_relay_transports;
  std::set<std::pair<bool, AddressType>> need_relay_orderings;
  // Ports behind a full-cone NAT.
  std::vector<LowLevelPort> need_nat_keepalives;
  friend bool operator==(const RelayRequirements&, const RelayRequirements&) = default;
  bool relays_required() const {
    return !need_relay_transports.empty() || !need_relay_orderings.empty() || !need_nat_keepalives.empty();
  }
};

// Starts from every protocol x address type pair needing a relay; each Direct, Mapped or
// FullConeNAT detail on an address type without mapped addresses removes its pair.
RelayRequirements compute_relay_requirements(RoutingDomain domain, const RoutingDomainNetworkConfig& config,
                                             const std::vector<DialInfoDetail>& dial_info_details,
                                             AddressTypeSet mapped_address_types);

// A keepalive target on a relay: the relay at one of its dial infos.
struct RelayPing {
  NodeRef node_ref;
  DialInfo dial_info;
};

// One relay of a compilation: its id (the entry's best node id when it was chosen, which keys its
// state), its entry, how it relays, the keepalives it needs and the dial info through which it
// covers this node's transport needs.
struct RoutingDomainRelay {
  NodeId relay_id;
  FilteredNodeRef relay_node;
  RelayKind relay_kind = RelayKind::Inbound;
  std::vector<RelayPing> pings;
  std::vector<DialInfoDetail> dial_info_details;
};
// An inbound PublicInternet relay on the node: every protocol and address type, no pings yet.
RoutingDomainRelay make_inbound_relay(NodeRef node);

// Relays chosen for a set of requirements.
struct RelayCompilation {
  std::shared_ptr<const RelayRequirements> requirements;
  std::vector<RoutingDomainRelay> relays;
};
// Equal requirements and, position by position, the same relay id, entry, kind, dial info and pings.
bool relay_compilation_eq(const RelayCompilation& a, const RelayCompilation& b);

// ---- publication ----

struct PublishedStateSnapshot {
  std::vector<DialInfoDetail> dial_info_details;
  std::vector<NodeRef> relays;
  std::vector<Capability> capabilities;
  bool confirmed = false;
  ProtocolTypeSet outbound_protocols;
  ProtocolTypeSet inbound_protocols;
  AddressTypeSet address_types;
};
struct PublishedStateChanges {
  bool dial_info = false;
  bool relays = false;
  bool outbound = false;
  bool inbound = false;
  bool address_types = false;
  bool capabilities = false;
  bool confirmed = false;
  bool any = false;
};
PublishedStateChanges compare_published_state(const PublishedStateSnapshot& before, const PublishedStateSnapshot& after);

// The dial info details a published node info lists, at most `limit` (a peer refuses a node info
// with more): the best of each kind (protocol and address type) first, so that a host with many
// addresses stays reachable over every transport it offers, then the rest in the detail order
// (class, then dial info) until the limit. Returned in the detail order, so that equal sets encode
// alike.
std::vector<DialInfoDetail> published_dial_info_details(std::vector<DialInfoDetail> details, std::size_t limit);

// The low water mark an offer leads to: unless a reset is pending, the current counts win for
// every kind they already have.
LowWaterMark merge_low_water_mark(bool reset_pending, const LowWaterMark& current, const LowWaterMark& offer);

// ---- the detail ----

// The detail has no display text of its own: nothing in the node prints a detail whole, and each
// of its parts is logged where it changes (the editors' change lines, the relay compilation in
// relay management, the peer info when it is published), so a whole-detail text would have no
// reader.
class RoutingDomainDetail {
 public:
  explicit RoutingDomainDetail(RoutingDomain domain) : domain_(domain) {}

  RoutingDomain routing_domain() const { return domain_; }
  const RoutingDomainNetworkConfig& network_config() const { return network_config_; }
  bool confirmed() const { return confirmed_; }
  const std::vector<DialInfoDetail>& dial_info_details() const { return dial_info_details_; }
  const std::vector<IfAddress>& interface_addresses() const { return interface_addresses_; }
  const std::shared_ptr<const RelayCompilation>& relay_compilation() const { return relay_compilation_; }
  std::vector<NodeRef> relay_nodes() const;
  // Keyed by relay id.
  std::optional<RoutingDomainRelayState> relay_state(const NodeId& relay_id) const;
  // LocalNetwork: itself; PublicInternet: both.
  RoutingDomainSet compatible_routing_domains() const;
  // Address types with a dial-info address that no interface has.
  AddressTypeSet mapped_address_types() const;
  bool can_contain_address(const Address& address) const;
  // Whether the dial info may be registered in the domain; logs (debug) a contained address whose
  // dial info is invalid.
  bool ensure_dial_info_is_valid(const DialInfo& dial_info, std::string_view log_key) const;
  // Computed once and cached until a change empties the cache.
  std::shared_ptr<const RelayRequirements> relay_requirements() const;
  PublishedStateSnapshot published_state_snapshot() const;

  // ---- changes (exclusive access); each returns whether it changed something ----
  bool clear_dial_info_details(std::optional<AddressTypeSet> address_types, std::optional<ProtocolTypeSet> protocols);
  bool add_dial_info_detail(const DialInfoDetail& detail);
  bool set_network_config(const RoutingDomainNetworkConfig& config);
  // `now` stamps the states of new relays.
  bool set_relay_compilation(std::shared_ptr<const RelayCompilation> compilation, Timestamp now);
  bool set_relay_state(const NodeId& relay_id, RoutingDomainRelayState state);
  bool set_confirmed(bool confirmed);
  // Keeps the addresses the domain takes (LocalNetwork: local scope), sorted; true when replaced.
  bool update_interface_addresses(std::vector<IfAddress> addresses);
  // Empties the cached relay requirements and own peer info.
  void clear_cache() const;

  // ---- caches (any access) ----
  // The cached own peer info, or the one `build` makes under the cache mutex (built once).
  PeerInfoPtr get_peer_info(const std::function<PeerInfoPtr(const RoutingDomainDetail&)>& build) const;
  std::vector<NodeRef> bootstrap_peers() const;
  void clear_bootstrap_peers() const;
  void add_bootstrap_peer(NodeRef ref) const;
  // True when the stored mark changed (logged at debug).
  bool update_low_water_mark(const LowWaterMark& offer, std::string_view log_key) const;
  void reset_low_water_mark() const;
  std::shared_ptr<const LowWaterMark> low_water_mark() const;
  std::shared_ptr<const EntrySummary> entry_summary() const;
  void set_entry_summary(std::shared_ptr<const EntrySummary> summary) const;

 private:
  void drop_peer_info_cache() const;

  RoutingDomain domain_;
  std::vector<IfAddress> interface_addresses_;
  RoutingDomainNetworkConfig network_config_;
  std::shared_ptr<const RelayCompilation> relay_compilation_;
  std::map<NodeId, RoutingDomainRelayState> relay_states_;
  std::vector<DialInfoDetail> dial_info_details_;
  bool confirmed_ = false;

  mutable std::mutex low_water_mark_mutex_;
  mutable bool low_water_mark_reset_ = false;
  mutable std::shared_ptr<const LowWaterMark> low_water_mark_ = std::make_shared<LowWaterMark>();
  mutable std::mutex peer_info_mutex_;
  mutable PeerInfoPtr peer_info_cache_;
  mutable std::mutex bootstrap_mutex_;
  mutable std::vector<NodeRef> bootstrap_peers_;
  mutable std::mutex entry_summary_mutex_;
  mutable std::shared_ptr<const EntrySummary> entry_summary_ = std::make_shared<EntrySummary>();
  mutable std::mutex relay_requirements_mutex_;
  mutable std::shared_ptr<const RelayRequirements> relay_requirements_;
};

}  // namespace brisel
