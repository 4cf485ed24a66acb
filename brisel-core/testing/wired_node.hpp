#pragma once
// A whole node started through the composition root: real protected store (insecure file storage
// in a scratch folder), crypto, table store, routing table, network manager, RPC processor and
// attachment manager, joined by the real bridges. Unless the test asks for the node's own routing
// domains and native network, stand-ins take their place: routing domains
// (FakeRoutingDomainController, address classes given by the test), the platform network (real UDP,
// TCP and WS listeners on the given addresses) and the contact-method choice (the node's first
// admitted dial info, DirectContactMethods); the node's own sender carries it out.
// Each node has its own runtime; a NetnsHarness can move its threads
// into a namespace before anything binds.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/testing/direct_contact_methods.hpp"
#include "brisel-core/testing/fake_routing_domain_controller.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/nm_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::testing {

struct WiredNodeConfig {
  std::string program_name = "wired";
  std::string namespace_;
  // Listening addresses and the UDP/TCP port (WS listens on the next one); 0: any free ports.
  std::vector<Address> listen;
  std::uint16_t listen_port = 0;
  std::size_t threads = 2;
  // Which addresses each routing domain contains.
  std::function<bool(const Address&)> local_network;
  std::function<bool(const Address&)> public_internet;
  // Further options, applied last.
  std::function<void(NodeComponentOptions&)> customize;
  // The node's own native network (the default platform network) in place of the listening
  // stand-in: it binds on the namespace's addresses from port 5150 up, with UPnP and address-change
  // detection off. Only inside a namespace.
  bool native_network = false;
  // The node's own routing domains (the default controllers, which the native network feeds and
  // which run bootstrap, refreshes and pings on the node's tick) in place of the fake ones. Only
  // with native_network.
  bool real_routing_domains = false;
  // Changes to the node's configuration, applied last.
  std::function<void(BriselConfig&)> configure;
};

// A node in namespace `index` of `harness`: it listens on the namespace's IPv6 address (the public
// internet) and its IPv4 10/8 address (the local network) at `port`.
WiredNodeConfig netns_node_config(const NetnsHarness& harness, std::size_t index, std::string name,
                                  std::uint16_t port = 5150);

// The node's updates, for bounded waits from the test's thread.
struct WiredUpdates {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<BriselUpdate> updates;
  // Waits (at most `limit`) for an update that `match` accepts; false when none came.
  bool wait_for(const std::function<bool(const BriselUpdate&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
};

class WiredNode {
 public:
  explicit WiredNode(WiredNodeConfig config);
  ~WiredNode();
  WiredNode(const WiredNode&) = delete;
  WiredNode& operator=(const WiredNode&) = delete;

  // Starts the node through api_startup_with (on this node's runtime).
  APIResult<void> start();
  // Asks the node to attach and waits (bounded) until its network runs; false when it did not.
  bool attach();
  // Detaches and shuts the node down (its shutdown update seen). Idempotent.
  void shutdown();

  // This node's BRS0 node id and key pair.
  NodeId node_id() const;
  KeyPair key_pair() const;
  // This node's peer info in `domain`, signed with its key: one Direct dial info per protocol at
  // each listening address that the domain contains, the node's real listening ports.
  PeerInfoPtr signed_peer_info(RoutingDomain domain) const;
  // The peer info the node's own routing domain publishes (real routing domains), or none.
  PeerInfoPtr published_peer_info(RoutingDomain domain) const;
  // Registers another node's peer info in this node's routing table; its reference.
  Result<FilteredNodeRef, std::string> know(const PeerInfoPtr& peer_info);
  // A StatusQ to the node behind `ref` (direct, no safety route), waited for: the answer message.
  RPCResult<NetworkResult<WaitedOp<RPCMessage>>> ask_status(const FilteredNodeRef& ref);

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<WiredUpdates> updates = std::make_shared<WiredUpdates>();
  FakeDomains domains;
  std::optional<BriselAPI> api;
  std::optional<BriselComponentRegistry> registry;
  // Added to the routing table's wall clock (searches, liveness, ping schedule): a test moves the
  // table's time on without waiting.
  std::shared_ptr<std::atomic<std::int64_t>> table_clock_offset_us = std::make_shared<std::atomic<std::int64_t>>(0);
  // What the node's PublicInternet peer info offers (none unless a test sets them before it
  // publishes).
  std::vector<Capability> public_internet_capabilities;
  // The public-Internet relays its signed peer info names (their peer infos), for tests that need
  // a relay to pass envelopes on to this node.
  std::vector<PeerInfoPtr> public_internet_relays;
  // How many StatusQ questions this node's handler answered.
  std::shared_ptr<std::atomic<int>> status_answers = std::make_shared<std::atomic<int>>(0);
  // The flow each of the last StatusQ questions it answered directly came in on, by op id.
  struct StatusFlows {
    static constexpr std::size_t kKept = 256;
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, Flow>> flows;
    // Keeps the flow of a question that came in directly.
    void record(const RPCMessage& question) {
      const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&question.header.detail);
      if (!direct) return;
      std::lock_guard lock(mutex);
      flows.emplace_back(question.operation.op_id, direct->flow);
      if (flows.size() > kKept) flows.pop_front();
    }
    std::optional<Flow> of(std::uint64_t op_id) {
      std::lock_guard lock(mutex);
      for (const auto& [id, flow] : flows)
        if (id == op_id) return flow;
      return std::nullopt;
    }
  };
  std::shared_ptr<StatusFlows> status_flows = std::make_shared<StatusFlows>();

 private:
  WiredNodeConfig config_;
  std::filesystem::path dir_;
  // The table store's device-key secret outlives a restart, as the node's files do: a node started
  // again opens its own tables.
  std::shared_ptr<UserSecretStore> secrets_;
  std::shared_ptr<DirectContactMethods> contact_methods_ = std::make_shared<DirectContactMethods>();
  std::shared_ptr<std::weak_ptr<NmListeningPlatform>> platform_ = std::make_shared<std::weak_ptr<NmListeningPlatform>>();
};

}  // namespace brisel::testing
