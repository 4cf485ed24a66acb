#pragma once
// What the connection layer (protocol handlers, connections, connection table and manager,
// address filter and check) needs of the network manager and the routing table. Those components
// implement these interfaces; the connection layer finds them in the registry by interface.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/network_manager/types/punishment_cause.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

class AddressFilter;
class ConnectionManager;
class OnlineDetector;
class PlatformNetwork;
class BriselComponentRegistry;

// A counted reference to a routing-table entry, as far as connections use it. Copies of the
// shared pointer count as references of the entry.
class ConnectionNodeRef {
 public:
  virtual ~ConnectionNodeRef() = default;
  // Whether both refer to one routing-table entry.
  virtual bool same_entry(const ConnectionNodeRef& other) const = 0;
  // The node's ids (log lines).
  virtual std::string to_string() const = 0;
  // Pushes a connection lifetime onto the entry's history.
  virtual void record_connection_lifetime(TimestampDuration lifetime) = 0;
  // Records a send that failed (no answer expected) over the given transport.
  virtual void failed_to_send(Timestamp ts, ProtocolType protocol, AddressType address_type) = 0;
  // Marks (or with nothing, clears) the entry's punishment; marking also empties its last flows.
  virtual void set_punishment(std::optional<PunishmentCause> cause) = 0;
  // Whether the node's info in the domain lists dial info, directly or through one of its relays.
  virtual bool has_dial_info(RoutingDomain domain) const = 0;
};
using ConnectionNodeRefPtr = std::shared_ptr<ConnectionNodeRef>;

// A relay of a routing domain and the peer addresses (socket address and protocol) of its dial
// info that pass its filter.
struct RelayAddresses {
  ConnectionNodeRefPtr node;
  std::vector<PeerAddress> addresses;
};

class RoutingTableConnectionAPI {
 public:
  virtual ~RoutingTableConnectionAPI() = default;
  // Whether one of this node's own dial infos, in either domain, has this socket address.
  virtual bool is_own_address(const SocketAddress& address) const = 0;
  // The domain's relays.
  virtual std::vector<RelayAddresses> relays(RoutingDomain domain) const = 0;
  // The node's entry, or null (an unknown node or an id that cannot be looked up).
  virtual ConnectionNodeRefPtr lookup_node_ref(const NodeId& node_id) const = 0;
  // Runs `handler` whenever the relays of a domain may have changed (commits of the routing
  // domains, route allocations). The subscriptions are on the registry's event bus.
  virtual std::vector<EventBusSubscription> subscribe_relay_changes(EventBus& bus,
                                                                    std::function<boost::asio::awaitable<void>()> handler) = 0;
};

class NetworkManagerConnectionAPI {
 public:
  virtual ~NetworkManagerConnectionAPI() = default;
  // The receive path of every message that arrives (the flag of a success is not used here).
  virtual boost::asio::awaitable<Result<bool, std::string>> on_recv_envelope(Bytes message, Flow flow) = 0;
  virtual void stats_packet_sent(const Address& address, std::uint64_t bytes) = 0;
  virtual void stats_packet_rcvd(const Address& address, std::uint64_t bytes) = 0;
  // The node's single address filter.
  virtual std::shared_ptr<AddressFilter> address_filter() const = 0;
  // The running platform network; a broken invariant while the network is stopped.
  virtual std::shared_ptr<PlatformNetwork> net() const = 0;
  // The running connection manager; a broken invariant while the network is stopped.
  virtual std::shared_ptr<ConnectionManager> connection_manager() const = 0;
  // Whether the online detector holds a PublicInternet record that reads offline.
  virtual bool public_internet_offline() const = 0;
  // The node's online detector, which the native network tells of its start and of changed
  // interfaces.
  virtual OnlineDetector& online_detector() = 0;
};

// Registry lookups; a missing component is a broken invariant.
std::shared_ptr<NetworkManagerConnectionAPI> connection_network_manager(const BriselComponentRegistry& registry);
std::shared_ptr<RoutingTableConnectionAPI> connection_routing_table(const BriselComponentRegistry& registry);
// Whether `remote` (address, port and protocol) is a dial info of one of the relays this node uses,
// in either routing domain: the far end of a flow this node keeps to its relay. The address alone
// is not enough, as any host may send from the relay's address or forge it on a datagram.
bool is_own_relay_flow(const RoutingTableConnectionAPI& routing_table, const PeerAddress& remote);

}  // namespace brisel
