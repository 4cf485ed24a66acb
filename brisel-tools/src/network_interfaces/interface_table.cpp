#include "brisel-tools/src/network_interfaces/interface_table.hpp"

#include <algorithm>

#include "brisel-tools/src/socket_tools.hpp"

namespace brisel {

InterfaceTable::InterfaceTable() : shared_(std::make_shared<Shared>()) {}

std::shared_ptr<const CachedAddresses> InterfaceTable::cached_addresses() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record.cached;
}

AddressSupport InterfaceTable::address_support() const {
  std::lock_guard lock(shared_->mutex);
  return address_support_of(shared_->record.interfaces);
}

AddressSupport address_support_of(const std::map<std::string, HostInterface>& interfaces) {
  AddressSupport out;
  for (const auto& [name, intf] : interfaces) {
    if (!intf.running || intf.loopback) continue;
    for (const auto& entry : intf.addresses) {
      if (const auto* v4 = std::get_if<Ifv4Addr>(&entry.if_addr.value)) {
        if (v4->ip.to_bytes()[0] != 127 && !v4->ip.is_unspecified()) out.ipv4 = true;
      } else {
        const auto& ip = std::get<Ifv6Addr>(entry.if_addr.value).ip;
        if (!ip.is_unspecified() && !ip.is_loopback()) {
          out.ipv6 = true;
          if (ipv6addr_is_global(ip)) out.global_ipv6 = true;
        }
      }
    }
  }
  return out;
}

void keep_stable_addresses(std::map<std::string, HostInterface>& interfaces) {
  keep_stable_addresses(interfaces, probe_ipv4_route_address(), probe_ipv6_route_address());
}

void keep_stable_addresses(std::map<std::string, HostInterface>& interfaces, const std::optional<Ipv4Addr>& route_v4,
                           const std::optional<Ipv6Addr>& route_v6) {
  for (auto it = interfaces.begin(); it != interfaces.end();) {
    auto& addrs = it->second.addresses;
    std::erase_if(addrs, [&](const InterfaceAddressEntry& entry) {
      if (const auto* v4 = std::get_if<Ifv4Addr>(&entry.if_addr.value)) {
        if (!ipv4addr_is_global(v4->ip)) return false;
        return !(route_v4 && route_v4->to_bytes() == v4->ip.to_bytes());
      }
      const auto& ip = std::get<Ifv6Addr>(entry.if_addr.value).ip;
      if (!ipv6addr_is_global(ip)) return false;
      return !(route_v6 && route_v6->to_bytes() == ip.to_bytes());
    });
    if (addrs.empty()) {
      it = interfaces.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brisel
