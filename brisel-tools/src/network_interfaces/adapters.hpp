#pragma once
// The host's adapters with their unicast addresses and gateways (Linux: getifaddrs, the routing
// tables in /proc/net). The native network layer builds its interface table from this list.
#include <optional>
#include <string>
#include <vector>

#include "brisel-tools/src/network_interfaces/interface_table.hpp"
#include "brisel-tools/src/network_result.hpp"

namespace brisel {

struct AdapterAddresses {
  std::string name;
  bool loopback = false;
  bool running = false;  // operationally up
  bool point_to_point = false;
  std::vector<InterfaceAddressEntry> unicast;  // with netmask and, for IPv4, broadcast
  std::vector<IpAddr> gateways;                 // default-route gateways through this adapter
};

// Every adapter, in the system's order; an adapter without addresses is listed too.
IoResult<std::vector<AdapterAddresses>> read_adapter_addresses();

// The adapters as interface records, keyed by name.
std::map<std::string, HostInterface> host_interfaces_of(const std::vector<AdapterAddresses>& adapters);

}  // namespace brisel
