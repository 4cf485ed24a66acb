#pragma once
// A cluster of whole nodes for namespace tests and benchmarks: node i runs in namespace i of a
// NetnsHarness (IPv6 PublicInternet, IPv4 LocalNetwork, port 5150), is started and attached, and
// has a discovery driver on PublicInternet with its own peer info published. Each node counts the
// StatusQ and FindNodeQ questions it received; a node's FindNodeQ handler can be replaced.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/testing/discovery_driver.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel::testing {

class RtNetnsCluster {
 public:
  using HandlerMaker = std::function<RPCOperationHandler(std::weak_ptr<RPCProcessor>)>;

  RtNetnsCluster() = default;
  // Nodes shut down first, then the namespaces are removed.
  ~RtNetnsCluster();
  RtNetnsCluster(const RtNetnsCluster&) = delete;
  RtNetnsCluster& operator=(const RtNetnsCluster&) = delete;

  // Makes the namespaces and starts `n` nodes; what went wrong, or empty. `find_node_handlers`
  // replaces the FindNodeQ handler of the nodes it names.
  std::string start(std::size_t n, std::map<std::size_t, HandlerMaker> find_node_handlers = {});
  // Shuts the nodes down and removes the namespaces; false when a namespace of this run was left.
  bool stop();

  std::size_t size() const { return nodes.size(); }
  std::vector<NodeId> others(std::size_t i) const;
  PeerInfoPtr public_info(std::size_t i) const;
  std::string bucket_line(std::size_t i) const;
  // Every running node holds every other running one at `minimum` or better.
  bool all_hold_all(BucketEntryState minimum) const;
  // Steps every running node's driver until `done` holds or `limit` passes. A round that asked no
  // discovery question waits for node 0's next routing-table tick (an event, at most 3 s) instead of
  // spinning; `between` runs before each round. With `log`, bucket counts about once a second.
  bool drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                   const std::function<void()>& between = {}, bool log = true);

  std::optional<NetnsHarness> harness;
  std::vector<std::unique_ptr<WiredNode>> nodes;
  std::vector<std::unique_ptr<DiscoveryDriver>> drivers;
  std::vector<NodeId> ids;
  // FindNodeQ questions each node received (the StatusQ count is the node's status_answers).
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> find_node_questions;
  std::vector<std::string> errors;
  std::size_t rounds = 0;
};

}  // namespace brisel::testing
