#pragma once
// Node discovery for whole-node tests, standing in for the routing domains that will run it (its
// FindNode questions go through the node's own find-node bridge). DiscoveryDriver publishes the
// node's signed own peer info in one domain, knows a bootstrap node, asks it for the nodes close to
// this one while the table holds under 4 entries, runs the wide search every 10 ticks and queues
// the table's due pings as "Reliability(PUB)" batches.
// The test steps the driver (one tick per call, on the node's runtime); nothing runs on its own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/routing_table/find_node_call.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel::testing {

class DiscoveryDriver {
 public:
  // What one tick did.
  struct Tick {
    std::size_t close_to_self = 0;  // find_nodes_close_to_self questions
    std::size_t wide = 0;           // wide searches
    std::size_t pings = 0;          // pings queued
    std::vector<std::string> errors;
  };

  DiscoveryDriver(WiredNode& node, RoutingDomain domain);
  // Signs and publishes the node's own peer info in the domain and marks the domain ready.
  void publish();
  // The node every discovery starts from; registered at once.
  Result<void, std::string> set_bootstrap(const PeerInfoPtr& bootstrap);
  Tick tick();
  std::size_t ticks() const { return ticks_; }
  // Waits (at most `limit`) for the node's next TickEvent after this call; false when none came.
  bool wait_node_tick(std::chrono::milliseconds limit);

 private:
  struct TickSeen {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;
  };
  std::shared_ptr<TickSeen> seen_ = std::make_shared<TickSeen>();
  WiredNode& node_;
  RoutingDomain domain_;
  std::optional<FilteredNodeRef> bootstrap_;
  std::size_t ticks_ = 0;
};

// How many of `ids` the node's table holds in a state at least `minimum`.
std::size_t count_known(WiredNode& node, const std::vector<NodeId>& ids, BucketEntryState minimum);
// The state of `id` in the node's table; none when not held.
std::optional<BucketEntryState> entry_state(WiredNode& node, const NodeId& id);

}  // namespace brisel::testing
