#pragma once
// The node's stream connections: turns new protocol connections (outbound or accepted) into
// running network connections in the connection table, retires finished, refused and evicted
// ones, reuses or opens connections to dial infos one set-up at a time per remote address, and
// keeps connections to relays protected and reconnected.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/connection_table.hpp"
#include "brisel-tools/src/async_locks/async_tag_lock.hpp"
#include "brisel-tools/src/deferred_stream_processor.hpp"
#include "brisel-tools/src/flap_detector.hpp"
#include "brisel-tools/src/startup_lock.hpp"

namespace brisel {

using AddressLockTable = AsyncTagLockTable<SocketAddress, SocketAddressHash>;
using AddressLockGuard = AsyncTagLockGuard<SocketAddress, SocketAddressHash>;

// An error of the node itself (not a network outcome); callers add context lines.
struct NetworkError {
  std::string message;
};

class ConnectionRefScope;

class ConnectionManager {
 public:
  using Clock = std::function<Timestamp()>;

  // Stopped. Intervals (inactivity, connection lifetimes, drop windows, flapping) are measured on
  // `clock`, by default steady_now_us.
  explicit ConnectionManager(BriselComponentRegistry registry, Clock clock = {});

  Result<void, std::string> startup();
  boost::asio::awaitable<void> shutdown();

  boost::asio::awaitable<Result<NetworkResult<ConnectionHandle>, NetworkError>> get_or_create_connection(
      DialInfo dial_info) const;
  void on_accepted_protocol_network_connection(ProtocolNetworkConnectionPtr connection, AddressLockGuard guard) const;
  void report_connection_finished(std::uint64_t connection_id) const;
  void close_connections_not_on_addresses(const std::set<Address, AddressLess>& addresses) const;
  std::optional<ConnectionRefScope> try_connection_ref_scope(std::uint64_t connection_id) const;
  std::optional<ConnectionHandle> get_connection(const Flow& flow) const;
  void update_protections() const;

  ConnectionTable& connection_table() const;
  const std::shared_ptr<AddressLockTable>& address_lock_table() const;
  StartupLock& startup_lock() const;
  std::uint32_t connection_initial_timeout_ms() const;
  std::uint32_t connection_inactivity_timeout_ms() const;
  const BriselComponentRegistry& registry() const { return registry_; }
  Timestamp now_us() const;

  // Diagnostics and tests.
  double flap_penalty() const;
  bool flapping() const;
  std::optional<ProtectedAddress> protected_address(const SocketAddress& address) const;
  void set_timeouts_for_tests(std::uint32_t initial_ms, std::uint32_t inactivity_ms) const;

  struct Arc;

 private:
  friend class ConnectionRefScope;
  BriselComponentRegistry registry_;
  std::shared_ptr<Arc> arc_;
};

// Keeps one connection counted as in use while it lives.
class ConnectionRefScope {
 public:
  ConnectionRefScope(ConnectionManager manager, std::uint64_t id) : manager_(std::move(manager)), id_(id) {}
  ConnectionRefScope(ConnectionRefScope&& other) noexcept;
  ConnectionRefScope& operator=(ConnectionRefScope&&) = delete;
  ConnectionRefScope(const ConnectionRefScope&) = delete;
  ~ConnectionRefScope();
  std::uint64_t connection_id() const { return id_; }

 private:
  std::optional<ConnectionManager> manager_;
  std::uint64_t id_;
};

}  // namespace brisel
