#pragma once
// The host's adapters with their unicast addresses and gateways (Linux: getifaddrs, the routing
// tables in /proc/net). The native network layer builds its interface table from this list.
#include <functional>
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

// The kernel's notices of changed links, addresses and routes, so that a listing is read again
// only when something it shows may have changed. Opened on the calling thread, so it watches that
// thread's network namespace. Not thread-safe: one reader at a time.
class AdapterChangeWatch {
 public:
  AdapterChangeWatch();
  ~AdapterChangeWatch();
  AdapterChangeWatch(const AdapterChangeWatch&) = delete;
  AdapterChangeWatch& operator=(const AdapterChangeWatch&) = delete;

  // Whether a listing read now could differ from the one read after the previous call: true at
  // the first call, after any notice, when notices were lost (the kernel's queue overflowed) and
  // always when the kernel's notices cannot be received. A change that happens while the caller
  // reads is seen by the next call.
  bool may_have_changed();
  bool watching() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool first_ = true;
};

// A watch opened on the thread of its first call (the thread that reads the listing, so the same
// network namespace), answering AdapterChangeWatch::may_have_changed; callable from any thread.
std::function<bool()> watched_adapter_changes();

}  // namespace brisel
