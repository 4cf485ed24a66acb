#include "brisel-core/src/network_manager/native/network_state.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/types/address_rules.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {

namespace {

constexpr std::array<FourCC, 6> kPublicInternetCapabilities = {FourCC("ROUT"), FourCC("SGNL"), FourCC("RLAY"),
                                                                FourCC("DIAL"), FourCC("DHTV"), FourCC("APPM")};
constexpr std::array<FourCC, 2> kLocalNetworkCapabilities = {FourCC("RLAY"), FourCC("APPM")};

bool ns_in_v4(const Ipv4Addr& a, std::uint8_t b0, std::uint8_t b1, int prefix) {
  const auto o = a.to_bytes();
  const std::uint32_t v = (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  const std::uint32_t n = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (v & mask) == (n & mask);
}

bool ns_if_address_less(const IfAddress& a, const IfAddress& b) {
  if (a.ip() != b.ip()) return ip_address_less(a.ip(), b.ip());
  if (a.netmask() != b.netmask()) return ip_address_less(a.netmask(), b.netmask());
  return false;
}

std::vector<Capability> ns_capability_set(std::span<const FourCC> fixed, const std::vector<FourCC>& disable) {
  std::vector<Capability> out;
  for (const FourCC& c : fixed) {
    if (std::find(disable.begin(), disable.end(), c) != disable.end()) continue;
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool ns_detail_less(const DialInfoDetail& a, const DialInfoDetail& b) { return compare_dial_info_detail(a, b) < 0; }

void ns_insert_detail(std::vector<DialInfoDetail>& set, const DialInfoDetail& detail) {
  auto it = std::lower_bound(set.begin(), set.end(), detail, ns_detail_less);
  if (it != set.end() && *it == detail) return;
  set.insert(it, detail);
}

}  // namespace

Address address_of_ip(const IpAddr& ip) { return canonical_address(address_from_asio(ip)); }

std::string NetworkInterfaceAddressState::to_string() const {
  std::vector<std::string> gateways;
  for (const auto& g : gateway_addresses) gateways.push_back(g.to_string());
  std::vector<std::string> addresses;
  for (const auto& a : interface_addresses) addresses.push_back(a.to_string());
  return fmt::format("NetworkInterfaceAddressState {{\n    gateway_addresses: [{}],\n    interface_addresses: [{}],\n}}",
                     fmt::join(gateways, ", "), fmt::join(addresses, ", "));
}

NetworkInterfaceAddressState network_interface_address_state(const std::vector<AdapterAddresses>& adapters) {
  NetworkInterfaceAddressState out;
  for (const auto& a : adapters) {
    if (!a.running || a.loopback) continue;
    for (const auto& g : a.gateways) insert_sorted_address(out.gateway_addresses, g);
    for (const auto& entry : a.unicast) {
      // Temporary (privacy) addresses are left out; every other global address stays, not only
      // the default route's, so a host with several stable global addresses publishes each.
      if (entry.attributes.temporary) continue;
      if (const auto* v4 = std::get_if<Ifv4Addr>(&entry.if_addr.value)) {
        if (ns_in_v4(v4->ip, 192, 0, 24) || ns_in_v4(v4->ip, 169, 254, 16) || ns_in_v4(v4->ip, 100, 64, 10)) continue;
      }
      out.interface_addresses.push_back(entry.if_addr);
    }
  }
  std::sort(out.interface_addresses.begin(), out.interface_addresses.end(), ns_if_address_less);
  out.interface_addresses.erase(std::unique(out.interface_addresses.begin(), out.interface_addresses.end()),
                                out.interface_addresses.end());
  return out;
}

bool address_type_wanted(const BriselConfig& config, AddressType type) {
  const auto& list = config.network.address_types;
  if (list.empty()) return true;
  const BriselConfigAddressType want =
      type == AddressType::IPV4 ? BriselConfigAddressType::Ipv4 : BriselConfigAddressType::Ipv6;
  return std::find(list.begin(), list.end(), want) != list.end();
}

AddressFamilies detect_address_families(const BriselConfig& config, const AddressFamilyInputs& inputs) {
  bool gateway_v4 = false;
  bool gateway_v6 = false;
  for (const auto& g : inputs.gateway_addresses) (g.is_v4() ? gateway_v4 : gateway_v6) = true;
  AddressFamilies f;
  f.local_ipv4 = address_type_wanted(config, AddressType::IPV4) && inputs.ipv4_bindable && inputs.support.ipv4;
  f.global_ipv4 = f.local_ipv4 && gateway_v4;
  f.local_ipv6 = address_type_wanted(config, AddressType::IPV6) && inputs.ipv6_bindable && inputs.support.ipv6;
  f.global_ipv6 = f.local_ipv6 && inputs.support.global_ipv6 && gateway_v6;
  if (f.local_ipv4) BRISEL_DEBUG("net", "Local IPV4 detected (interface address present)");
  if (f.global_ipv4) BRISEL_DEBUG("net", "Global IPV4 detected (default route present)");
  if (f.local_ipv6) BRISEL_DEBUG("net", "Local IPV6 detected (interface address present)");
  if (f.global_ipv6) {
    BRISEL_DEBUG("net", "Global IPV6 detected (unicast-global address + default route)");
  } else if (f.local_ipv6 && !inputs.support.global_ipv6) {
    BRISEL_DEBUG("net", "Skipping global IPV6: no unicast-global address (only link-local/ULA present)");
  } else if (f.local_ipv6 && !gateway_v6) {
    BRISEL_DEBUG("net", "Skipping global IPV6: no IPv6 default route");
  }
  return f;
}

ProtocolConfig make_protocol_config(const BriselConfig& config, const AddressFamilies& families) {
  ProtocolConfig p;
  p.public_internet_capabilities = ns_capability_set(kPublicInternetCapabilities, config.capabilities.disable);
  p.local_network_capabilities = ns_capability_set(kLocalNetworkCapabilities, config.capabilities.disable);
  const auto& proto = config.network.protocol;
  if (proto.udp.enabled) {
    p.outbound_protocols.insert(ProtocolType::UDP);
    p.inbound_protocols.insert(ProtocolType::UDP);
  }
  if (proto.tcp.connect) p.outbound_protocols.insert(ProtocolType::TCP);
  if (proto.tcp.listen) p.inbound_protocols.insert(ProtocolType::TCP);
  if (proto.ws.connect) p.outbound_protocols.insert(ProtocolType::WS);
  if (proto.ws.listen) p.inbound_protocols.insert(ProtocolType::WS);
  if (families.global_ipv4) p.family_global.insert(AddressType::IPV4);
  if (families.global_ipv6) p.family_global.insert(AddressType::IPV6);
  if (families.local_ipv4) p.family_local.insert(AddressType::IPV4);
  if (families.local_ipv6) p.family_local.insert(AddressType::IPV6);
  return p;
}

NetworkState make_network_state(const BriselConfig& config, const ProtocolConfig& protocol_config,
                                const AddressFamilies& families, NetworkInterfaceAddressStatePtr address_state,
                                RoutingDomainSet detect_address_changes) {
  NetworkState s;
  RoutingDomainNetworkState pi;
  pi.network_config = RoutingDomainNetworkConfig{protocol_config.outbound_protocols, protocol_config.inbound_protocols,
                                                 protocol_config.family_global,
                                                 protocol_config.public_internet_capabilities};
  pi.detect_address_changes = detect_address_changes.contains(RoutingDomain::PublicInternet);
  s.routing_domain_network_state[RoutingDomain::PublicInternet] = std::move(pi);
  RoutingDomainNetworkState ln;
  ln.network_config = RoutingDomainNetworkConfig{protocol_config.outbound_protocols, protocol_config.inbound_protocols,
                                                 protocol_config.family_local,
                                                 protocol_config.local_network_capabilities};
  ln.detect_address_changes = detect_address_changes.contains(RoutingDomain::LocalNetwork);
  s.routing_domain_network_state[RoutingDomain::LocalNetwork] = std::move(ln);
  s.protocol_config = protocol_config;
  s.interface_address_state = std::move(address_state);
  s.families = families;
  s.require_inbound_relay = config.network.privacy.require_inbound_relay;
  return s;
}

std::optional<RoutingDomain> dial_info_routing_domain(const Address& address) {
  const Address a = canonical_address(address);
  if (a.type == AddressType::IPV4) {
    const Ipv4Addr v4(a.v4());
    if (ipv4addr_is_global(v4) && !ns_in_v4(v4, 224, 0, 4)) return RoutingDomain::PublicInternet;
    if (ipv4addr_in_private_range(v4) || ns_in_v4(v4, 169, 254, 16) || ns_in_v4(v4, 192, 0, 24) || ns_in_v4(v4, 100, 64, 10)) {
      return RoutingDomain::LocalNetwork;
    }
    return std::nullopt;
  }
  Ipv6Addr::bytes_type b{};
  std::copy(a.octets.begin(), a.octets.end(), b.begin());
  const Ipv6Addr v6(b);
  if (ipv6addr_is_global(v6)) return RoutingDomain::PublicInternet;
  if ((b[0] == 0xfe && b[1] >= 0x80) || (b[0] & 0xfe) == 0xfc) return RoutingDomain::LocalNetwork;
  return std::nullopt;
}

namespace {

Result<void, std::string> ns_add_detail(NetworkState& s, const DialInfoDetail& detail, bool is_static) {
  const auto domain = dial_info_routing_domain(dial_info_socket_address(detail.dial_info).address);
  if (!domain) {
    return Err(fmt::format("No routing domain for {} dial info: {}", is_static ? "static" : "interface",
                           dial_info_to_string(detail.dial_info)));
  }
  auto it = s.routing_domain_network_state.find(*domain);
  if (it == s.routing_domain_network_state.end()) return {};
  ns_insert_detail(is_static ? it->second.static_dial_info_details : it->second.interface_dial_info_details, detail);
  return {};
}

}  // namespace

Result<void, std::string> NetworkState::add_static_dial_info_detail(const DialInfoDetail& detail) {
  return ns_add_detail(*this, detail, true);
}
Result<void, std::string> NetworkState::add_interface_dial_info_detail(const DialInfoDetail& detail) {
  return ns_add_detail(*this, detail, false);
}

RoutingDomainSet address_change_domains_policy(const BriselConfig& config, const AddressFamilies& families,
                                               const NetworkInterfaceAddressState& address_state) {
  bool on = false;
  const auto& detect = config.network.detect_address_changes;
  if (config.network.privacy.require_inbound_relay) {
    BRISEL_INFO("net",
                "Manually-disabled detection of PublicInternet address changes because "
                "'network.private.require_inbound_relay' is 'true'");
  } else if (detect && !*detect) {
    BRISEL_INFO("net",
                "Manually-disabled detection of PublicInternet address changes because "
                "'network.detect_address_changes' is 'false'");
  } else if (detect && *detect) {
    on = true;
    BRISEL_INFO("net",
                "Manually-enabled detection of PublicInternet address changes because "
                "'network.detect_address_changes' is 'true'");
  } else {
    bool ipv4_lacking = families.global_ipv4;
    bool ipv6_lacking = families.global_ipv6;
    for (const auto& a : address_state.interface_addresses) {
      const IpAddr ip = a.ip();
      if (ip.is_v4()) {
        if (ipv4addr_is_global(ip.to_v4()) && !ns_in_v4(ip.to_v4(), 224, 0, 4)) ipv4_lacking = false;
      } else if (ipv6addr_is_global(ip.to_v6())) {
        ipv6_lacking = false;
      }
    }
    std::vector<std::string> supported;
    if (families.global_ipv4) supported.emplace_back("IPv4");
    if (families.global_ipv6) supported.emplace_back("IPv6");
    std::vector<std::string> lacking;
    if (ipv4_lacking) lacking.emplace_back("IPv4");
    if (ipv6_lacking) lacking.emplace_back("IPv6");
    if (ipv4_lacking || ipv6_lacking) {
      on = true;
      BRISEL_INFO("net",
                  "Auto-enabled detection of PublicInternet address changes because this node supports {}, but "
                  "does not have publicly routable addresses for {}",
                  fmt::join(supported, " and "), fmt::join(lacking, " and "));
    } else {
      BRISEL_INFO("net",
                  "Auto-disabled detection of PublicInternet address changes because this node has globally "
                  "routable addresses for {}",
                  fmt::join(supported, " and "));
    }
  }
  RoutingDomainSet out;
  out.insert(RoutingDomain::LocalNetwork);
  if (on) out.insert(RoutingDomain::PublicInternet);
  return out;
}

Result<void, std::string> apply_routing_domain_network_state(RoutingDomainEditor& editor, RoutingDomain domain,
                                                             const NetworkState* previous, const NetworkState& next,
                                                             bool confirmed) {
  const RoutingDomainNetworkState* last = nullptr;
  if (previous) {
    auto it = previous->routing_domain_network_state.find(domain);
    if (it == previous->routing_domain_network_state.end()) {
      return Err(std::string("failed to get last network state routing domain network state"));
    }
    last = &it->second;
  }
  auto it = next.routing_domain_network_state.find(domain);
  if (it == next.routing_domain_network_state.end()) {
    return Err(std::string("failed to get new network state routing domain network state"));
  }
  const RoutingDomainNetworkState& now = it->second;
  if (last && *last == now) return {};
  editor.setup_network(now.network_config);
  if (!last || last->interface_dial_info_details != now.interface_dial_info_details) {
    editor.clear_dial_info_details(std::nullopt, std::nullopt);
    for (const auto& d : now.static_dial_info_details) editor.add_dial_info_detail(d);
    for (const auto& d : now.interface_dial_info_details) editor.add_dial_info_detail(d);
  }
  editor.set_confirmed(confirmed);
  return {};
}

std::vector<SocketAddress> expand_bound_addresses(const std::vector<SocketAddress>& bound, const NetworkInterfaceAddressState& state) {
  std::vector<SocketAddress> out;
  auto add = [&out](const SocketAddress& s) {
    const SocketAddress c = socket_address_to_canonical(s);
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (const auto& b : bound) {
    if (!address_is_unspecified(b.address)) {
      add(b);
      continue;
    }
    for (const auto& a : state.interface_addresses) {
      const Address ip = address_from_asio(a.ip());
      if (ip.type == b.address.type) add(SocketAddress{ip, b.port});
    }
  }
  std::sort(out.begin(), out.end(), [](const SocketAddress& x, const SocketAddress& y) {
    return compare_socket_address(x, y) < 0;
  });
  return out;
}


bool address_is_routable(const IpAddr& address) {
  return address_is_not_loopback_or_link_local(address_from_asio(address));
}

std::string indent_lines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) out += "    " + line;
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace brisel
