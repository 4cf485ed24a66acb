#pragma once
// The host's network interfaces as the native network layer keeps them, and the answers derived
// from them: which address families are usable and which addresses count as stable.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brisel-tools/src/network_interfaces/ip_address.hpp"

namespace brisel {

struct AddressAttributes {
  bool temporary = false;
  bool dynamic = false;
  bool preferred = false;
  bool operator==(const AddressAttributes&) const = default;
};

struct InterfaceAddressEntry {
  IfAddress if_addr;
  AddressAttributes attributes;
  // Seconds since the Unix epoch; absent for an unlimited lifetime.
  std::optional<std::uint64_t> valid_until;
  bool operator==(const InterfaceAddressEntry&) const = default;
};

struct HostInterface {
  std::string name;
  bool loopback = false;
  bool running = false;
  bool point_to_point = false;
  std::vector<InterfaceAddressEntry> addresses;
  bool operator==(const HostInterface&) const = default;
};

// Shared, immutable snapshot of the cached address lists; replaced as a whole on refresh.
struct CachedAddresses {
  std::vector<IpAddr> ip_addresses;
  std::vector<IfAddress> if_addresses;
};

struct AddressSupport {
  bool ipv4 = false;
  bool ipv6 = false;
  bool global_ipv6 = false;
  bool operator==(const AddressSupport&) const = default;
};

// A shared handle: copies refer to one lock-protected record.
class InterfaceTable {
 public:
  struct Record {
    bool valid = false;
    std::map<std::string, HostInterface> interfaces;
    std::shared_ptr<const CachedAddresses> cached = std::make_shared<const CachedAddresses>();
  };

  InterfaceTable();

  // The current snapshot; a reader keeps it while a refresh installs another.
  std::shared_ptr<const CachedAddresses> cached_addresses() const;
  // Over running, non-loopback interfaces: usable IPv4, usable IPv6, global IPv6.
  AddressSupport address_support() const;

  // Runs `f` with the record under the table's lock (the native network layer's refresh).
  template <class F>
  decltype(auto) with_record(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->record);
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    Record record;
  };
  std::shared_ptr<Shared> shared_;
};

// The rule behind InterfaceTable::address_support.
AddressSupport address_support_of(const std::map<std::string, HostInterface>& interfaces);

// Keeps the non-global addresses and, of the global ones, only the address the system would use
// for outgoing traffic of that family (probe_ipv4_route_address / probe_ipv6_route_address);
// interfaces left without addresses are removed.
void keep_stable_addresses(std::map<std::string, HostInterface>& interfaces);
// The same with the default-route addresses given.
void keep_stable_addresses(std::map<std::string, HostInterface>& interfaces, const std::optional<Ipv4Addr>& route_v4,
                           const std::optional<Ipv6Addr>& route_v6);

}  // namespace brisel
