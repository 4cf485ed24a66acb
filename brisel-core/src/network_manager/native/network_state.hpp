#pragma once
// The native network's picture of the host's networking at one moment: usable address families,
// protocols, capabilities per routing domain, interface addresses and gateways, and the node's own
// dial info per routing domain. Built afresh at every start-up and interface change, then shared
// read-only. Also the pure rules around it: the address state taken from the interface listing,
// the detection policy for public-address changes, the routing domain of a dial info, and the
// editor commands that bring a routing domain in line with a new state.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_editor.hpp"
#include "brisel-tools/src/network_interfaces/adapters.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// Gateways and interface addresses of the interfaces that are up and not loopback, sorted and
// without duplicates; temporary addresses and IPv4 in 192.0.0.0/24, 169.254.0.0/16 and
// 100.64.0.0/10 are left out of the interface addresses.
struct NetworkInterfaceAddressState {
  std::vector<IpAddr> gateway_addresses;
  std::vector<IfAddress> interface_addresses;
  friend bool operator==(const NetworkInterfaceAddressState&, const NetworkInterfaceAddressState&) = default;
  // "NetworkInterfaceAddressState {\n    gateway_addresses: [...],\n    interface_addresses: [...],\n}"
  std::string to_string() const;
};
using NetworkInterfaceAddressStatePtr = std::shared_ptr<const NetworkInterfaceAddressState>;

// The address state of an interface listing (with each adapter's gateways).
NetworkInterfaceAddressState network_interface_address_state(const std::vector<AdapterAddresses>& adapters);

struct AddressFamilies {
  bool local_ipv4 = false;
  bool global_ipv4 = false;
  bool local_ipv6 = false;
  bool global_ipv6 = false;
  friend bool operator==(const AddressFamilies&, const AddressFamilies&) = default;
};

// What the family detection reads besides the configuration: the listing's summary, its gateways,
// and whether a UDP socket of each family can be bound.
struct AddressFamilyInputs {
  AddressSupport support;
  std::vector<IpAddr> gateway_addresses;
  bool ipv4_bindable = false;
  bool ipv6_bindable = false;
};
// The families, with the DEBUG events (target "net") that explain them.
AddressFamilies detect_address_families(const BriselConfig& config, const AddressFamilyInputs& inputs);
bool address_type_wanted(const BriselConfig& config, AddressType type);

struct ProtocolConfig {
  // Sorted by their characters.
  std::vector<Capability> public_internet_capabilities;
  std::vector<Capability> local_network_capabilities;
  ProtocolTypeSet outbound_protocols;
  ProtocolTypeSet inbound_protocols;
  AddressTypeSet family_global;
  AddressTypeSet family_local;
  friend bool operator==(const ProtocolConfig&, const ProtocolConfig&) = default;
};
ProtocolConfig make_protocol_config(const BriselConfig& config, const AddressFamilies& families);

struct RoutingDomainNetworkState {
  RoutingDomainNetworkConfig network_config;
  // Ordered sets (class first, then dial info).
  std::vector<DialInfoDetail> static_dial_info_details;
  std::vector<DialInfoDetail> interface_dial_info_details;
  bool detect_address_changes = false;
  friend bool operator==(const RoutingDomainNetworkState&, const RoutingDomainNetworkState&) = default;
};

struct NetworkState {
  ProtocolConfig protocol_config;
  // Always both domains.
  std::map<RoutingDomain, RoutingDomainNetworkState> routing_domain_network_state;
  NetworkInterfaceAddressStatePtr interface_address_state;
  AddressFamilies families;
  bool require_inbound_relay = false;

  // File a detail under the domain its address belongs to ("No routing domain for static dial
  // info: {}" / "No routing domain for interface dial info: {}" when it belongs to none).
  Result<void, std::string> add_static_dial_info_detail(const DialInfoDetail& detail);
  Result<void, std::string> add_interface_dial_info_detail(const DialInfoDetail& detail);
};
using NetworkStatePtr = std::shared_ptr<const NetworkState>;

NetworkState make_network_state(const BriselConfig& config, const ProtocolConfig& protocol_config,
                                const AddressFamilies& families, NetworkInterfaceAddressStatePtr address_state,
                                RoutingDomainSet detect_address_changes);

// The routing domain a dial info of this (canonical) address is filed under, if any.
std::optional<RoutingDomain> dial_info_routing_domain(const Address& address);

// The public-address change detection policy: the domains whose address changes are detected
// (LocalNetwork always), with the INFO event (target "net") that gives the reason.
RoutingDomainSet address_change_domains_policy(const BriselConfig& config, const AddressFamilies& families,
                                               const NetworkInterfaceAddressState& address_state);

// Queues the editor commands that bring domain `domain` from `previous` (none at start-up) to
// `next`, ending with set_confirmed(`confirmed`); nothing when the domain's entry is unchanged.
Result<void, std::string> apply_routing_domain_network_state(RoutingDomainEditor& editor, RoutingDomain domain,
                                                             const NetworkState* previous, const NetworkState& next,
                                                             bool confirmed);

// The socket addresses bound addresses stand for, canonical, sorted and without duplicates: an
// unspecified address becomes every interface address of its family at the bound port.
std::vector<SocketAddress> expand_bound_addresses(const std::vector<SocketAddress>& bound,
                                                  const NetworkInterfaceAddressState& state);

// An IPv4 address outside 127.0.0.0/8 and 169.254.0.0/16, or an IPv6 address other than ::1 and
// outside fe80::/10.
bool address_is_routable(const IpAddr& address);

// The DEBUG form "{}" lines indented by four spaces (each non-empty line).
std::string indent_lines(const std::string& text);

Address address_of_ip(const IpAddr& ip);

}  // namespace brisel
