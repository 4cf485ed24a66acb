#pragma once
// Route allocation's search: the candidate hops from a routing-table snapshot (filter, cull of the
// slowest fifth, order), and the search over windows of candidates and hop orders with three
// sharing and three relay levels, each order checked for reachability in the requested directions.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "brisel-core/src/routing_table/route_spec_store/route_hop_candidate.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_management_store.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_cache.hpp"

namespace brisel {

// IPv6 addresses in one 56-bit block count as one network.
inline constexpr std::uint32_t kRouteIPv6BlockBits = 56;

// What allocation reads of the PublicInternet routing domain.
class RouteAllocationDomain {
 public:
  virtual ~RouteAllocationDomain() = default;
  // Our published peer info; null while the domain has no valid network class.
  virtual PeerInfoPtr published_peer_info() const = 0;
  // The node ids of our current relays.
  virtual std::vector<NodeIdGroup> relay_node_ids() const = 0;
  // The constraint record of the hop candidate test.
  virtual HopConstraints hop_constraints() const = 0;
  // Whether the domain has a contact method from `from` to `to` with that sequencing.
  virtual bool has_contact_method(const PeerInfoPtr& from, const PeerInfoPtr& to, Sequencing sequencing) const = 0;
};

// The filter of one candidate.
bool route_candidate_filter(const EntrySnapshot& node, const RouteAllocationRequest& request, const PeerInfoPtr& own,
                            const std::vector<NodeIdGroup>& relays);
// Drops the slowest fifth (n * 0.19999999 in single precision), keeping at least `hop_count`;
// the survivors keep their order.
void drop_slowest_candidates(std::vector<EntrySnapshot>& list, std::uint64_t hop_count);
// Negative when a sorts before b.
int compare_route_candidates(const EntrySnapshot& a, const EntrySnapshot& b, const RouteSpecStoreCache& cache,
                             const RouteAllocationRequest& request, const PeerInfoPtr& own);

std::vector<EntrySnapshot> gather_route_candidates(const EntrySnapshotSet& snapshot, const RouteAllocationRequest& request,
                                                   const PeerInfoPtr& own, const std::vector<NodeIdGroup>& relays,
                                                   const RouteSpecStoreCache& cache);

// Runs `check` on the orders of the window at `start`: the window order, then (more than two
// hops) the permutations of every position but the first by Heap's algorithm. The first success.
std::optional<std::pair<std::vector<std::size_t>, OrderingSet>> for_each_hop_order(
    std::size_t hop_count, std::size_t start,
    const std::function<std::optional<OrderingSet>(const std::vector<std::size_t>&)>& check);

struct HopOrderResult {
  std::vector<std::size_t> order;
  OrderingSet orderings;
};

// The search; `random` gives the later levels' starting windows. An order whose reachability left
// no ordering is not a result.
std::optional<HopOrderResult> search_hop_order(const std::vector<EntrySnapshot>& candidates,
                                               const RouteAllocationRequest& request, const RouteAllocationDomain& domain,
                                               const RouteSpecStoreCache& cache,
                                               const std::function<std::uint32_t()>& random);

}  // namespace brisel
