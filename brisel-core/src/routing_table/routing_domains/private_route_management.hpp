#pragma once
// Keeping the node's private routes in shape: stale routes tested (the fastest few of each length)
// or released, quiet routes kept alive, a stock of four automatic routes of each of two lengths,
// remote routes tested, and dead routes reported. Runs once a second as the PublicInternet
// controller's private-route management task, over the route store's management interface.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/routing_table/route_spec_store/route_management_store.hpp"

namespace brisel {

class RoutingTable;

// The probes management asks for; the routing table's route tests and ping validator send them.
class PrivateRouteTests {
 public:
  virtual ~PrivateRouteTests() = default;
  // One test per route, all queued as one "RouteTest" batch carrying `value`.
  virtual boost::asio::awaitable<void> test_routes(std::vector<RouteId> route_ids, Timestamp now,
                                                   std::uint64_t value) = 0;
  // One keepalive per listed ordering of each allocated route, queued as one "RouteKeepalive" batch.
  virtual boost::asio::awaitable<void> send_keepalives(std::vector<std::pair<RouteId, OrderingSet>> routes,
                                                       Timestamp now) = 0;
};

// The route tests of a routing table (nothing is tested while it has no route test store).
std::shared_ptr<PrivateRouteTests> routing_table_route_tests(std::weak_ptr<RoutingTable> table);

// Automatic unpublished routes kept for each hop count.
inline constexpr std::size_t kAutomaticRoutesPerHopCount = 4;
// An ordering needs a test once its last validation is older than this.
inline constexpr TimestampDuration kRouteTestAgeUs = 30'000'000;
// An ordering needs a keepalive after this long without one.
inline constexpr TimestampDuration kRouteKeepaliveIntervalUs = 10'000'000;

// Fresh: both counters zero and validated at most 30 s before `now`.
bool route_ordering_fresh(const OrderingStats& stats, Timestamp now);

// The allocated routes in visiting order: hop count, then average latency (0 first), then id.
std::vector<ManagedRouteView> routes_in_visiting_order(std::vector<ManagedRouteView> routes);

// The routes to test at `now`; the expired ones are released (logged "Expired route: <id>").
std::vector<RouteId> collect_routes_to_test(RouteManagementStore& store, Timestamp now, std::string_view log_key = {});
std::vector<std::pair<RouteId, OrderingSet>> routes_needing_keepalive(const RouteManagementStore& store, Timestamp now);
// (automatic unpublished routes of hop count d, the same for s); with d = s every one counts under d.
std::pair<std::size_t, std::size_t> count_automatic_routes(const RouteManagementStore& store, std::uint64_t d,
                                                           std::uint64_t s);
std::vector<RouteId> remote_routes_needing_test(const RouteManagementStore& store, Timestamp now);

// One pass at `now`. An allocation failure other than TryAgain ends it with that failure, before
// the new routes and the remote routes are tested and the dead routes reported.
boost::asio::awaitable<APIResult<void>> private_route_management(RouteManagementStore& store, PrivateRouteTests& tests,
                                                                 Timestamp now, std::string log_key = {});

}  // namespace brisel
