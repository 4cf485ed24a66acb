#pragma once
// The network manager's share of route bookkeeping: bytes sent over a route counted into its
// statistics, and the end of a hold on one key of an allocated route, so that a route marked for
// release is released only once nothing uses it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"

namespace brisel {

// Adds sent bytes to the route's current transfer, creating its statistics when missing. The
// caller holds the write lock of the store that owns the map.
void add_route_bytes_up(std::map<RouteId, PerRouteStats>& stats, const RouteId& route, std::uint64_t bytes);

// What a route hold reaches of the route spec store: the use count of one key of the route (null
// when the key is not the route's), and the release of the hold itself (lowers the route's overall
// use count and releases a route marked for release that nothing uses any more).
class RouteHold {
 public:
  virtual ~RouteHold() = default;
  virtual std::atomic<std::uint64_t>* key_use_count(const PublicKey& key) = 0;
  virtual void release() = 0;
};

// A hold on one key of an allocated route, or nothing. Ends with release_route_use, also when the
// operation that held it is abandoned.
class RouteUseGuard {
 public:
  RouteUseGuard() = default;
  RouteUseGuard(std::shared_ptr<RouteHold> hold, PublicKey key) : hold_(std::move(hold)), key_(std::move(key)) {}
  RouteUseGuard(RouteUseGuard&& other) noexcept : hold_(std::move(other.hold_)), key_(std::move(other.key_)) {
    other.key_.reset();
  }
  RouteUseGuard& operator=(RouteUseGuard&& other) noexcept;
  RouteUseGuard(const RouteUseGuard&) = delete;
  RouteUseGuard& operator=(const RouteUseGuard&) = delete;
  ~RouteUseGuard();

  bool empty() const { return !hold_; }
  friend void release_route_use(RouteUseGuard& guard);

 private:
  std::shared_ptr<RouteHold> hold_;
  std::optional<PublicKey> key_;
};

// Lowers the key's use count by one (never below zero; a key the route does not have is left
// alone), releases the route hold and forgets the key. An empty guard does nothing.
void release_route_use(RouteUseGuard& guard);

}  // namespace brisel
