#include "brisel-core/src/routing_table/route_spec_store/route_use.hpp"

namespace brisel {

void add_route_bytes_up(std::map<RouteId, PerRouteStats>& stats, const RouteId& route, std::uint64_t bytes) {
  add_up(per_route_stats_slot(stats, route).transfer_accounting, bytes);
}

RouteUseGuard& RouteUseGuard::operator=(RouteUseGuard&& other) noexcept {
  if (this != &other) {
    release_route_use(*this);
    hold_ = std::move(other.hold_);
    key_ = std::move(other.key_);
    other.key_.reset();
  }
  return *this;
}

RouteUseGuard::~RouteUseGuard() { release_route_use(*this); }

void release_route_use(RouteUseGuard& guard) {
  auto hold = std::move(guard.hold_);
  guard.hold_.reset();
  auto key = std::move(guard.key_);
  guard.key_.reset();
  if (!hold) return;
  if (key) {
    if (auto* count = hold->key_use_count(*key)) {
      std::uint64_t c = count->load();
      // Concurrent releases may race: never wrap below zero.
      while (c > 0 && !count->compare_exchange_weak(c, c - 1)) {
      }
    }
  }
  hold->release();
}

}  // namespace brisel
