#pragma once
// Every live stream connection of the node, by id (in least-recently-used order), by flow and by
// remote address, within the node's connection limit; a full table evicts a connection that is
// neither in use, protected nor on a priority flow, from the remote address (IPv6: block) that
// holds the most connections, the least recently used of those.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/network_connection.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

struct ProtectedAddress {
  ConnectionNodeRefPtr node_ref;
  Timestamp last_drop_ts = 0;
  std::uint64_t drop_count = 0;
};
using ProtectedAddresses = std::unordered_map<SocketAddress, ProtectedAddress, SocketAddressHash>;

enum class ConnectionTableAddErrorKind : std::uint8_t { AlreadyExists = 0, AddressFiltered = 1, TableFull = 2 };
struct ConnectionTableAddError {
  ConnectionTableAddErrorKind kind;
  std::unique_ptr<NetworkConnection> connection;
  std::optional<AddressFilterError> filter_error;
};

class ConnectionTable {
 public:
  ConnectionTable(BriselComponentRegistry registry, std::uint32_t max_connections);

  // The evicted connection (still running; the caller retires it), or nothing.
  Result<std::unique_ptr<NetworkConnection>, ConnectionTableAddError> add_connection(
      std::unique_ptr<NetworkConnection> connection);
  std::optional<ConnectionHandle> peek_connection_by_flow(const Flow& flow) const;
  std::optional<ConnectionHandle> get_best_connection_by_remote(std::optional<std::uint16_t> best_port,
                                                                const PeerAddress& remote);
  // The connection get_best_connection_by_remote would give, as soon as the table holds one: at
  // once, or when one to `remote` is added. The caller bounds the wait.
  boost::asio::awaitable<ConnectionHandle> wait_for_connection_by_remote(std::optional<std::uint16_t> best_port,
                                                                         PeerAddress remote);
  // Moves the connection to the most recently used end; false when the table no longer holds it.
  bool touch_connection_by_id(std::uint64_t id);
  std::unique_ptr<NetworkConnection> remove_connection_by_id(std::uint64_t id);
  std::size_t connection_count() const;
  std::vector<std::uint64_t> connection_ids_not_on_addresses(const std::set<Address, AddressLess>& addresses) const;
  void apply_protections(const ProtectedAddresses& protected_addresses, Timestamp now);
  // Takes every connection out, tells each to stop, and waits until all have ended.
  boost::asio::awaitable<void> join();
  void add_priority_flow(const Flow& flow);
  bool ref_connection_by_id(std::uint64_t id, bool raise);

  // Diagnostics and tests.
  std::size_t priority_flow_count() const;
  bool has_priority_flow(const Flow& flow) const;
  std::vector<std::uint64_t> ids_lru_order() const;
  // The connections whose remote end is at `address`, any port and protocol.
  std::vector<std::uint64_t> connection_ids_to_address(const Address& address) const;
  std::size_t max_connections() const { return max_connections_; }

 private:
  using LruList = std::list<std::unique_ptr<NetworkConnection>>;
  std::unique_ptr<NetworkConnection> remove_connection_records(std::uint64_t id);
  void touch_locked(LruList::iterator it);
  std::optional<ConnectionHandle> best_connection_by_remote_locked(std::optional<std::uint16_t> best_port,
                                                                   const PeerAddress& remote);
  // Fills `wake` with the waiters to wake once the table's mutex is released.
  Result<std::unique_ptr<NetworkConnection>, ConnectionTableAddError> add_connection_locked(
      std::unique_ptr<NetworkConnection> connection, std::vector<std::shared_ptr<detail::WaitNode>>& wake);

  struct AddWaiter {
    PeerAddress remote;
    std::shared_ptr<detail::WaitNode> node;
  };

  BriselComponentRegistry registry_;
  std::size_t max_connections_;
  std::size_t priority_capacity_;
  mutable std::mutex mutex_;
  // Least recently used at the front.
  LruList lru_;
  std::unordered_map<std::uint64_t, LruList::iterator> conn_by_id_;
  std::list<Flow> priority_flows_;  // least recently used at the front
  std::map<Flow, std::uint64_t, FlowLess> id_by_flow_;
  std::map<PeerAddress, std::vector<std::uint64_t>, PeerAddressLess> ids_by_remote_;
  std::map<std::uint64_t, AddWaiter> add_waiters_;
  std::uint64_t next_add_waiter_ = 0;
};

}  // namespace brisel
