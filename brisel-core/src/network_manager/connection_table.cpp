/*
 * Owns the running connections in a list ordered from least to most recently used, and indexes
 * them by id, by flow and by remote peer. One mutex guards the list, the indexes, the priority
 * flows and the waiters, and an entry is added to or removed from all the indexes together. Adding
 * asks the address filter for admission, evicts a connection if the table is full, and wakes the
 * tasks that wait for that remote. Removed and evicted connections go back to the caller, which
 * then owns them.
 */
#include "brisel-core/src/network_manager/connection_table.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

namespace asio = boost::asio;

// A quarter of the table may be priority flows, rounded down: 32 connections allow 8 of them, and
// fewer than 4 allow none.
ConnectionTable::ConnectionTable(BriselComponentRegistry registry, std::uint32_t max_connections)
    : registry_(std::move(registry)), max_connections_(max_connections), priority_capacity_(max_connections / 4) {}

// Splicing relinks the list node without invalidating iterators, so those stored in conn_by_id_
// stay good. The caller holds the mutex.
void ConnectionTable::touch_locked(LruList::iterator it) { lru_.splice(lru_.end(), lru_, it); }

// A success carries the evicted connection, or null if there was room. The waiters are woken only
// after add_connection_locked has released the mutex, because a resumed waiter takes it again to
// look up its connection.
Result<std::unique_ptr<NetworkConnection>, ConnectionTableAddError> ConnectionTable::add_connection(
    std::unique_ptr<NetworkConnection> connection) {
  std::vector<std::shared_ptr<detail::WaitNode>> wake;
  auto added = add_connection_locked(std::move(connection), wake);
  for (const auto& node : wake) node->wake();
  return added;
}

// Takes the mutex itself, unlike best_connection_by_remote_locked, which expects it held. Each
// error hands the refused connection back to the caller, with the table unchanged.
Result<std::unique_ptr<NetworkConnection>, ConnectionTableAddError> ConnectionTable::add_connection_locked(
    std::unique_ptr<NetworkConnection> connection, std::vector<std::shared_ptr<detail::WaitNode>>& wake) {
  const std::uint64_t id = connection->connection_id();
  const Flow flow = connection->flow();
  const PeerAddress remote = low_level_peer_address(flow.remote);
  std::lock_guard lock(mutex_);
  // The duplicate checks come before the filter's admission, so these refusals have nothing to
  // release.
  if (id_by_flow_.contains(flow)) {
    return Err(ConnectionTableAddError{ConnectionTableAddErrorKind::AlreadyExists, std::move(connection), {}});
  }
  if (conn_by_id_.contains(id)) {
    BRISEL_ERROR("net", "duplicate connection id: {}", connection->debug_string());
    return Err(ConnectionTableAddError{ConnectionTableAddErrorKind::AlreadyExists, std::move(connection), {}});
  }
  if (auto it = ids_by_remote_.find(remote); it != ids_by_remote_.end()) {
    if (std::find(it->second.begin(), it->second.end(), id) != it->second.end()) {
      BRISEL_ERROR("net", "duplicate id by remote: {}", connection->debug_string());
      return Err(ConnectionTableAddError{ConnectionTableAddErrorKind::AlreadyExists, std::move(connection), {}});
    }
  }
  auto filter = connection_network_manager(registry_)->address_filter();
  // An admission must be paired with one release_connection: below if no victim is found,
  // otherwise in remove_connection_records. Asking before the eviction means that a connection the
  // filter refuses costs no other its place.
  if (auto admitted = filter->admit_connection(flow.remote.socket_address.address); !admitted) {
    return Err(ConnectionTableAddError{ConnectionTableAddErrorKind::AddressFiltered, std::move(connection),
                                       admitted.error()});
  }
  std::unique_ptr<NetworkConnection> evicted;
  if (conn_by_id_.size() >= max_connections_) {
    // The victim comes from the address (IPv4) or block (IPv6) holding the most connections, the
    // new one included, least recently used first among equals: one host opening and refreshing
    // connections evicts its own before anybody else's.
    const std::uint64_t prefix = filter->max_connections_per_ip6_prefix_size();
    auto key_of = [prefix](const Flow& f) {
      return ip_prefix_block(prefix, canonical_address(f.remote.socket_address.address));
    };
    std::map<Address, std::size_t, AddressLess> held;
    for (const auto& c : lru_) ++held[key_of(c->flow())];
    ++held[key_of(flow)];
    std::optional<std::uint64_t> victim;
    std::size_t victim_held = 0;
    for (const auto& c : lru_) {
      // Connections in use, on a priority flow or protected cannot be victims, but they still
      // count towards what their address holds.
      if (c->ref_count() != 0) continue;
      if (std::find(priority_flows_.begin(), priority_flows_.end(), c->flow()) != priority_flows_.end()) continue;
      if (c->protected_nr()) continue;
      const std::size_t n = held[key_of(c->flow())];
      // The strict comparison keeps the least recently used among equals. With the list B1, A1,
      // B2, A2 and a new connection from A, A holds 3 and B holds 2: B1 is picked first, A1
      // replaces it, and A2 does not replace A1.
      if (!victim || n > victim_held) {
        victim = c->connection_id();
        victim_held = n;
      }
    }
    if (!victim) {
      filter->release_connection(flow.remote.socket_address.address);
      return Err(ConnectionTableAddError{ConnectionTableAddErrorKind::TableFull, std::move(connection), {}});
    }
    evicted = remove_connection_records(*victim);
  }
  lru_.push_back(std::move(connection));
  conn_by_id_.emplace(id, std::prev(lru_.end()));
  id_by_flow_.emplace(flow, id);
  ids_by_remote_[remote].push_back(id);
  // Waiters are only collected here, and each one erases its own entry when it resumes. The shared
  // node stays valid even if its waiter goes away before the wake.
  for (const auto& [waiter_id, waiter] : add_waiters_) {
    if (compare_peer_address(waiter.remote, remote) == 0) wake.push_back(waiter.node);
  }
  return evicted;
}

// Takes one connection out of the list and all indexes and gives back its filter admission,
// without closing it. The caller holds the mutex and has made sure that the id is present.
std::unique_ptr<NetworkConnection> ConnectionTable::remove_connection_records(std::uint64_t id) {
  auto it = conn_by_id_.find(id);
  if (it == conn_by_id_.end()) log_expect_failed(kOptionUnwrapMessage);
  // Ownership moves out before the list node is erased, so the connection and its flow remain
  // usable for the index clean-up below.
  std::unique_ptr<NetworkConnection> connection = std::move(*it->second);
  lru_.erase(it->second);
  conn_by_id_.erase(it);
  const Flow& flow = connection->flow();
  if (id_by_flow_.erase(flow) == 0) log_expect_failed("must have removed something here");
  auto remote_it = ids_by_remote_.find(low_level_peer_address(flow.remote));
  if (remote_it == ids_by_remote_.end()) log_expect_failed(kOptionUnwrapMessage);
  std::erase(remote_it->second, id);
  // Empty id lists are dropped, so a remote found in ids_by_remote_ has at least one connection.
  if (remote_it->second.empty()) ids_by_remote_.erase(remote_it);
  priority_flows_.remove(flow);
  auto filter = connection_network_manager(registry_)->address_filter();
  if (!filter->release_connection(flow.remote.socket_address.address)) {
    log_expect_failed("Inconsistency in connection table");
  }
  return connection;
}

// Leaves the order of use alone, so looking does not shield a connection from eviction. A dead
// connection that is still in the table reads as absent.
std::optional<ConnectionHandle> ConnectionTable::peek_connection_by_flow(const Flow& flow) const {
  if (flow.remote.protocol_type == ProtocolType::UDP) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = id_by_flow_.find(flow);
  if (it == id_by_flow_.end()) return std::nullopt;
  auto c = conn_by_id_.find(it->second);
  if (c == conn_by_id_.end()) log_expect_failed(kOptionUnwrapMessage);
  if ((*c->second)->is_dead()) return std::nullopt;
  return (*c->second)->get_handle();
}

std::optional<ConnectionHandle> ConnectionTable::get_best_connection_by_remote(std::optional<std::uint16_t> best_port,
                                                                               const PeerAddress& remote) {
  std::lock_guard lock(mutex_);
  return best_connection_by_remote_locked(best_port, remote);
}

boost::asio::awaitable<ConnectionHandle> ConnectionTable::wait_for_connection_by_remote(
    std::optional<std::uint16_t> best_port, PeerAddress remote) {
  for (;;) {
    // The lookup and the registration share one lock, so a connection added in between cannot be
    // missed. A woken task starts over with a new node, since the added connection may already be
    // dead or removed again.
    auto node = detail::WaitNode::make();
    std::uint64_t waiter_id = 0;
    {
      std::lock_guard lock(mutex_);
      if (auto found = best_connection_by_remote_locked(best_port, remote)) co_return std::move(*found);
      waiter_id = next_add_waiter_++;
      add_waiters_.emplace(waiter_id, AddWaiter{remote, node});
    }
    // Also when the wait is cancelled or its task destroyed with the runtime.
    struct Registered {
      ConnectionTable* table;
      std::uint64_t id;
      ~Registered() {
        std::lock_guard lock(table->mutex_);
        table->add_waiters_.erase(id);
      }
    };
    bool woken = false;
    {
      // This scope ends the registration before the next round or the throw. The mutex is free at
      // that point, as the destructor has to lock it.
      Registered registered{this, waiter_id};
      woken = co_await node->wait();
    }
    if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// Picks the live connection added last, unless an earlier one has the wanted local port, and marks
// the choice as most recently used. With live ids 5 and 7 on local ports 5000 and 6000, no port or
// an unmatched one gives 7, and port 5000 gives 5. The caller holds the mutex.
std::optional<ConnectionHandle> ConnectionTable::best_connection_by_remote_locked(std::optional<std::uint16_t> best_port,
                                                                                  const PeerAddress& remote) {
  auto it = ids_by_remote_.find(remote);
  if (it == ids_by_remote_.end()) return std::nullopt;
  std::vector<LruList::iterator> live;
  for (std::uint64_t id : it->second) {
    auto c = conn_by_id_.find(id);
    if (c == conn_by_id_.end()) log_expect_failed(kOptionUnwrapMessage);
    if (!(*c->second)->is_dead()) live.push_back(c->second);
  }
  if (live.empty()) return std::nullopt;
  LruList::iterator chosen = live.back();
  if (live.size() > 1 && best_port) {
    for (auto c : live) {
      const auto& local = (*c)->flow().local;
      if (local && local->port == *best_port) {
        chosen = c;
        break;
      }
    }
  }
  touch_locked(chosen);
  return (*chosen)->get_handle();
}

bool ConnectionTable::touch_connection_by_id(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = conn_by_id_.find(id);
  if (it == conn_by_id_.end()) return false;
  touch_locked(it->second);
  return true;
}

std::unique_ptr<NetworkConnection> ConnectionTable::remove_connection_by_id(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An unknown id is an ordinary outcome here and gives null, while remove_connection_records
  // treats it as a broken invariant.
  if (!conn_by_id_.contains(id)) return nullptr;
  return remove_connection_records(id);
}

std::size_t ConnectionTable::connection_count() const {
  std::lock_guard lock(mutex_);
  return conn_by_id_.size();
}

std::vector<std::uint64_t> ConnectionTable::connection_ids_not_on_addresses(
    const std::set<Address, AddressLess>& addresses) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& c : lru_) {
    const auto& local = c->flow().local;
    // A connection without a local address, or with an unspecified or loopback one, cannot be
    // judged by the given addresses and is left out.
    if (!local) continue;
    if (address_is_unspecified(local->address) || address_is_loopback(local->address)) continue;
    if (!addresses.contains(local->address)) out.push_back(c->connection_id());
  }
  return out;
}

// Brings the protection of each connection in line with the given addresses, matched by remote
// address and port. A connection already protected keeps its node reference while its address is
// listed, so repeating the call with the same addresses changes nothing.
void ConnectionTable::apply_protections(const ProtectedAddresses& protected_addresses, Timestamp now) {
  std::lock_guard lock(mutex_);
  for (auto& c : lru_) {
    auto found = protected_addresses.find(c->flow().remote.socket_address);
    if (c->protected_nr()) {
      if (found != protected_addresses.end()) continue;
      BRISEL_DEBUG("net", "== Unprotecting connection: {} -> {} for node {}", c->connection_id(), c->debug_print(now),
                   c->protected_nr()->to_string());
      c->unprotect();
    } else if (found != protected_addresses.end()) {
      BRISEL_DEBUG("net", "== Protecting existing connection: {} -> {} for node {}", c->connection_id(),
                   c->debug_print(now), found->second.node_ref->to_string());
      c->protect(found->second.node_ref);
    }
  }
}

// Empties the table and closes every connection under the lock, then waits for them one by one
// without it, so the mutex is not held across a suspension.
asio::awaitable<void> ConnectionTable::join() {
  std::vector<std::unique_ptr<NetworkConnection>> ending;
  {
    std::lock_guard lock(mutex_);
    while (!lru_.empty()) {
      std::unique_ptr<NetworkConnection> c = std::move(lru_.front());
      lru_.pop_front();
      BRISEL_TRACE("net", "connection table join: {}", c->debug_string());
      c->close();
      ending.push_back(std::move(c));
    }
    conn_by_id_.clear();
    id_by_flow_.clear();
    ids_by_remote_.clear();
  }
  for (auto& c : ending) co_await c->join();
}

void ConnectionTable::add_priority_flow(const Flow& flow) {
  std::lock_guard lock(mutex_);
  // Removing first keeps a flow from being listed twice and makes it the newest. With a capacity
  // of 2, adding A, B, A and C leaves A and C.
  priority_flows_.remove(flow);
  priority_flows_.push_back(flow);
  while (priority_flows_.size() > priority_capacity_) priority_flows_.pop_front();
}

// Raising and lowering the count both mark the connection as most recently used. While the count
// is not zero, add_connection_locked will not evict it. False means that the connection has
// already left the table.
bool ConnectionTable::ref_connection_by_id(std::uint64_t id, bool raise) {
  std::lock_guard lock(mutex_);
  auto it = conn_by_id_.find(id);
  if (it == conn_by_id_.end()) return false;
  touch_locked(it->second);
  (*it->second)->adjust_ref_count(raise);
  return true;
}

std::size_t ConnectionTable::priority_flow_count() const {
  std::lock_guard lock(mutex_);
  return priority_flows_.size();
}

bool ConnectionTable::has_priority_flow(const Flow& flow) const {
  std::lock_guard lock(mutex_);
  return std::find(priority_flows_.begin(), priority_flows_.end(), flow) != priority_flows_.end();
}

// Least recently used first, the order in which eviction looks for a victim.
std::vector<std::uint64_t> ConnectionTable::ids_lru_order() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& c : lru_) out.push_back(c->connection_id());
  return out;
}

// Compares the remote address alone, so connections to different ports of one host are all listed.
std::vector<std::uint64_t> ConnectionTable::connection_ids_to_address(const Address& address) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& c : lru_)
    if (c->flow().remote.socket_address.address == address) out.push_back(c->connection_id());
  return out;
}

}  // namespace brisel
