#pragma once
// Decides from what other nodes report when this node's public address has changed: five
// reporting networks contradicting a published address, or (with nothing published) five
// reporting networks agreeing on one address, ask the routing domain to confirm its dial info.
// Runs under the network manager's lock; it has no lock of its own.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"

namespace brisel {

struct TransportType {
  ProtocolType protocol_type = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV6;
  friend auto operator<=>(const TransportType&, const TransportType&) = default;
};

struct AddressCheckCacheKey {
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  TransportType transport;
  friend auto operator<=>(const AddressCheckCacheKey&, const AddressCheckCacheKey&) = default;
};
// "AddressCheckCacheKey(PublicInternet, TransportType { protocol_type: UDP, address_type: IPV4 })"
std::string address_check_cache_key_debug(const AddressCheckCacheKey& key);

struct AddressCheckConfig {
  RoutingDomainSet routing_domain_detect_address_changes;
  std::uint64_t ip6_prefix_size = 56;
};

inline constexpr std::uint64_t kAddressChangeReports = 5;
inline constexpr std::size_t kAddressConsistencyCacheSize = 10;

class AddressCheck {
 public:
  AddressCheck(BriselComponentRegistry registry, std::shared_ptr<PlatformNetwork> net);

  void set_published_peer_info(RoutingDomain domain, std::shared_ptr<const PeerInfo> peer_info);
  void on_socket_address_report(RoutingDomain domain, SocketAddress new_address,
                                std::optional<SocketAddress> old_address, Flow flow, ConnectionNodeRefPtr reporter);
  bool is_current_address(const AddressCheckCacheKey& key, SocketAddress address) const;

  // Tests.
  std::uint64_t inconsistency_count(const AddressCheckCacheKey& key) const;

 private:
  using AddressSet = std::set<SocketAddress, SocketAddressLess>;
  // Least recently used first: reporting block -> the address it reported.
  using ConsistencyCache = std::list<std::pair<Address, SocketAddress>>;

  bool detect_address_inconsistency(const AddressCheckCacheKey& key, const SocketAddress& new_address,
                                    const std::optional<SocketAddress>& old_address, const Flow& flow,
                                    const ConnectionNodeRef& reporter, const Address& reporting_block);
  bool detect_address_consistency(const AddressCheckCacheKey& key, const SocketAddress& new_address,
                                  const Address& reporting_block);
  std::string current_text(const AddressCheckCacheKey& key) const;

  BriselComponentRegistry registry_;
  std::shared_ptr<PlatformNetwork> net_;
  AddressCheckConfig config_;
  std::map<RoutingDomain, std::shared_ptr<const PeerInfo>> last_published_peer_info_;
  std::set<AddressCheckCacheKey> port_checked_protocols_;
  std::map<AddressCheckCacheKey, AddressSet> current_addresses_;
  // One contradiction per reporting block (a node id costs nothing, a network does).
  std::map<AddressCheckCacheKey, std::set<Address, AddressLess>> address_inconsistency_table_;
  std::map<AddressCheckCacheKey, ConsistencyCache> address_consistency_table_;
  std::map<AddressCheckCacheKey, Address> last_outbound_triggered_address_;
  std::map<AddressCheckCacheKey, SocketAddress> last_inbound_triggered_address_;
};

}  // namespace brisel
