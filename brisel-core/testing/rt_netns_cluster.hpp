#pragma once
// A cluster of whole nodes for namespace tests and benchmarks: node i runs in namespace i of a
// NetnsHarness, is started and attached. Two kinds of cluster:
// - start(): stand-in routing domains and listeners (IPv6 PublicInternet, IPv4 LocalNetwork, port
//   5150), each node's own peer info published; nothing discovers nodes by itself, the test
//   introduces them.
// - start_bootstrapped(): the nodes' own routing domains and native network, each node with a
//   public IPv4 from 11.0.0.0/8 beside its IPv6; node 0 is named by a signed TXT record that dnsmasq
//   serves as "bootstrap.test", and every other node bootstraps from that name, then refreshes and
//   pings on its own tick. These nodes answer StatusQ with the processor's own handler.
// Each node counts the FindNodeQ questions it received; a node's FindNodeQ handler can be replaced.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel::testing {

// The bootstrap name the bootstrapped cluster's dnsmasq serves.
inline constexpr std::string_view kClusterBootstrapName = "bootstrap.test";

// A version 1 bootstrap TXT record naming one node (its BRS0 key, one address, UDP and TCP at
// `port`), signed by `signer`.
std::string signed_bootstrap_record(const KeyPair& signer, const PublicKey& node_key, const Address& address,
                                    std::uint16_t port);

// How long one node may take to shut down before the run is ended as hung.
inline constexpr std::chrono::seconds kNodeStopLimit{30};

class RtNetnsCluster {
 public:
  using HandlerMaker = std::function<RPCOperationHandler(std::weak_ptr<RPCProcessor>)>;

  RtNetnsCluster() = default;
  // Nodes shut down first, then the namespaces are removed.
  ~RtNetnsCluster();
  RtNetnsCluster(const RtNetnsCluster&) = delete;
  RtNetnsCluster& operator=(const RtNetnsCluster&) = delete;

  // Makes the namespaces and starts `n` nodes on stand-in routing domains, each with its own peer
  // info published; what went wrong, or empty. `find_node_handlers` replaces the FindNodeQ handler
  // of the nodes it names.
  std::string start(std::size_t n, std::map<std::size_t, HandlerMaker> find_node_handlers = {});
  // Makes the namespaces, starts node 0, serves its bootstrap record and starts the other nodes
  // bootstrapping from it; what went wrong, or empty.
  // Nodes named in `behind_nat` sit behind a router namespace each (NetnsHarness::Options); node 0
  // must not be one of them.
  std::string start_bootstrapped(std::size_t n, std::map<std::size_t, HandlerMaker> find_node_handlers = {},
                                 std::vector<std::size_t> behind_nat = {});
  // Starts the nodes start_bootstrapped() held back (held_back); what went wrong, or empty.
  std::string start_held_back();
  // Shuts the nodes down and removes the namespaces; false when a namespace of this run was left.
  // Each node has stop_limit to stop (side by side); one that takes longer is reported with every
  // thread's backtrace and the process ends (see stop_nodes).
  bool stop();
  // Shuts node i down, bounded as in stop(); its entry stays (without an API). Waits on the
  // cluster's ticks then follow another running node when node i was theirs.
  void stop_node(std::size_t i);

  std::size_t size() const { return nodes.size(); }
  std::vector<NodeId> others(std::size_t i) const;
  // Node i's PublicInternet peer info: the published one of a bootstrapped cluster, else signed
  // from its listeners.
  PeerInfoPtr public_info(std::size_t i) const;
  // Publishes node i's own peer info again in its stand-in PublicInternet domain (after a change of
  // its capabilities).
  void publish(std::size_t i);
  // Node i learns node j's current peer info and has an answer from it once: "" or what failed.
  // `ref`, when given, receives node i's reference to node j.
  std::string introduce(std::size_t i, std::size_t j, std::optional<FilteredNodeRef>* ref = nullptr);
  // Every node introduced to every other; `refs`, when given, receives node i's reference to node j
  // at [i][j].
  std::string introduce_all(std::vector<std::vector<std::optional<FilteredNodeRef>>>* refs = nullptr);
  std::string bucket_line(std::size_t i) const;
  // Every running node holds every other running one at `minimum` or better.
  bool all_hold_all(BucketEntryState minimum) const;
  // Each entry a running node holds below `minimum`, with why and its state history (newest
  // last): what a convergence that did not come names.
  std::string held_below(BucketEntryState minimum) const;
  // Waits until `done` holds or `limit` passes, checking after each of node 0's routing-table ticks
  // (an event, at most 3 s apart; another running node's once stop_node stopped node 0); `between`
  // runs before each wait. With `log`, bucket counts about once a second.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  const std::function<void()>& between = {}, bool log = true);
  // Waits until every running node has held every other running one at `minimum` or better, each
  // pair at one of the checks since the wait began though not all pairs at one check, and each
  // still holds every other (at Missing or better). Not all at once: a route test that goes
  // unanswered in time charges each hop of its route with a failed send, so on a loaded machine
  // some live entries are Missing at any one instant, each until its next answer. False after
  // `limit`, with held_below(minimum) printed.
  bool wait_each_held(BucketEntryState minimum, std::chrono::milliseconds limit);
  // The same for node i alone: each other running node held at `minimum` or better at one of the
  // checks, and each still held at Missing or better; empty, or after `limit` the nodes never held
  // so (" node j never held;" each).
  std::string wait_node_holds_each(std::size_t i, BucketEntryState minimum, std::chrono::milliseconds limit);

  // Applied to node i's component options after the cluster's own (set before the start): the RPC
  // processor's tuning, for one.
  std::function<void(std::size_t, NodeComponentOptions&)> customize_node;
  // Applied to node i's configuration after the cluster's own in start_bootstrapped() (set before
  // the start): a capability it does without, for one.
  std::function<void(std::size_t, BriselConfig&)> configure_node;
  // Runs when a node's shutdown hangs, before the process ends: where the test keeps what it
  // captured (the node logs) for reading the hang.
  std::function<void()> on_stop_hang;

  std::optional<NetnsHarness> harness;
  std::vector<std::unique_ptr<WiredNode>> nodes;
  std::vector<NodeId> ids;
  // FindNodeQ questions each node received (the StatusQ count is the node's status_answers).
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> find_node_questions;
  std::size_t rounds = 0;
  // The last `held_back` nodes of start_bootstrapped() are made but not started (set before the
  // start): a node that joins a network already formed.
  std::size_t held_back = 0;
  std::chrono::milliseconds stop_limit = kNodeStopLimit;

 private:
  struct TickSeen {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;
    // The node whose ticks count (node 0 until it stops).
    std::atomic<std::size_t> source{0};
  };
  // Where a node's own StatusQ answers are counted and their flows kept (its status_answers and
  // status_flows, set once it exists).
  struct StatusAnswerSlot {
    std::shared_ptr<std::atomic<int>> answers;
    std::shared_ptr<WiredNode::StatusFlows> flows;
  };
  // With `own_status`, the node answers StatusQ with the processor's own handler (else the wired
  // node's stand-in, which carries no node status).
  WiredNodeConfig node_config(std::size_t i, const std::map<std::size_t, HandlerMaker>& find_node_handlers,
                              std::shared_ptr<StatusAnswerSlot> own_status = nullptr);
  // Starts and attaches the nodes [from, to) side by side; the first failure, or empty.
  std::string start_nodes(std::size_t from, std::size_t to);
  bool wait_tick(std::chrono::milliseconds limit);
  // Shuts the nodes `which` down side by side (and frees their runtimes when `free_runtimes`),
  // each within stop_limit. A node still stopping then cannot be freed, nor its runtime stopped
  // under its shutdown: the nodes that hung and every thread's backtrace are reported, the DNS
  // server and the namespaces removed, and the process ends with a failure.
  void stop_nodes(const std::vector<std::size_t>& which, bool free_runtimes);

  bool bootstrapped_ = false;
  std::shared_ptr<TickSeen> seen_ = std::make_shared<TickSeen>();
};

// How many of `ids` the node's table holds in a state at least `minimum`.
std::size_t count_known(WiredNode& node, const std::vector<NodeId>& ids, BucketEntryState minimum);
// The state of `id` in the node's table; none when not held.
std::optional<BucketEntryState> entry_state(WiredNode& node, const NodeId& id);

}  // namespace brisel::testing
