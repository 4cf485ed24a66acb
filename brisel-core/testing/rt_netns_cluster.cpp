#include "brisel-core/testing/rt_netns_cluster.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel::testing {

RtNetnsCluster::~RtNetnsCluster() { (void)stop(); }

bool RtNetnsCluster::stop() {
  drivers.clear();
  {
    std::vector<std::thread> stopping;
    for (auto& node : nodes) stopping.emplace_back([&node] { node->shutdown(); });
    for (auto& t : stopping) t.join();
  }
  nodes.clear();
  if (!harness) return true;
  const std::string prefix = harness->prefix();
  harness.reset();
  return NetnsHarness::sh("ip netns list").second.find(prefix) == std::string::npos;
}

std::string RtNetnsCluster::start(std::size_t n, std::map<std::size_t, HandlerMaker> find_node_handlers) {
  if (auto reason = NetnsHarness::unavailable_reason()) return *reason;
  harness.emplace(n);
  if (!harness->error().empty()) return harness->error();
  for (std::size_t i = 0; i < n; ++i) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    find_node_questions.push_back(counter);
    HandlerMaker replaced;
    if (auto h = find_node_handlers.find(i); h != find_node_handlers.end()) replaced = h->second;
    WiredNodeConfig c = netns_node_config(*harness, i, fmt::format("rtns{}", i));
    c.customize = [counter, replaced](NodeComponentOptions& o) {
      o.rpc_handlers = [before = std::move(o.rpc_handlers), counter, replaced](const std::shared_ptr<RPCProcessor>& rpc) {
        if (before) before(rpc);
        std::weak_ptr<RPCProcessor> weak = rpc;
        RPCOperationHandler inner;
        if (replaced) {
          inner = replaced(weak);
        } else {
          // The processor outlives its handlers (they run inside its processing).
          RPCProcessor* raw = rpc.get();
          inner = [raw](RPCMessage m) { return raw->process_find_node_q(std::move(m)); };
        }
        rpc->set_operation_handler("FindNodeQ", [counter, inner](RPCMessage m) {
          ++*counter;
          return inner(std::move(m));
        });
      };
    };
    nodes.push_back(std::make_unique<WiredNode>(std::move(c)));
    if (!harness->enter_runtime(*nodes[i]->runtime, 2, i)) return fmt::format("node {} did not enter its namespace", i);
  }
  // Each node starts on its own runtime: all at once, which is most of a large cluster's set-up.
  std::vector<std::string> failures(n);
  {
    std::vector<std::thread> starting;
    for (std::size_t i = 0; i < n; ++i) {
      starting.emplace_back([this, i, &failures] {
        auto started = nodes[i]->start();
        if (!started) {
          failures[i] = fmt::format("node {}: {}", i, started.error());
        } else if (!nodes[i]->attach()) {
          failures[i] = fmt::format("node {}: network did not start", i);
        }
      });
    }
    for (auto& t : starting) t.join();
  }
  for (const auto& f : failures)
    if (!f.empty()) return f;
  for (std::size_t i = 0; i < n; ++i) {
    drivers.push_back(std::make_unique<DiscoveryDriver>(*nodes[i], RoutingDomain::PublicInternet));
    drivers[i]->publish();
    ids.push_back(nodes[i]->node_id());
  }
  return {};
}

std::vector<NodeId> RtNetnsCluster::others(std::size_t i) const {
  std::vector<NodeId> out;
  for (std::size_t j = 0; j < ids.size(); ++j)
    if (j != i && nodes[j]->api) out.push_back(ids[j]);
  return out;
}

PeerInfoPtr RtNetnsCluster::public_info(std::size_t i) const {
  return nodes[i]->signed_peer_info(RoutingDomain::PublicInternet);
}

std::string RtNetnsCluster::bucket_line(std::size_t i) const {
  auto counts = nodes[i]->registry->lookup<RoutingTable>()->bucket_entry_counts(CRYPTO_KIND_BRS0);
  std::string out;
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    total += counts[b];
    if (counts[b]) out += fmt::format(" b{}={}", b, counts[b]);
  }
  return fmt::format(" total={}{}", total, out);
}

bool RtNetnsCluster::all_hold_all(BucketEntryState minimum) const {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]->api) continue;
    const auto want = others(i);
    if (count_known(*nodes[i], want, minimum) != want.size()) return false;
  }
  return true;
}

bool RtNetnsCluster::drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                 const std::function<void()>& between, bool log) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  auto last_log = begin;
  while (!done()) {
    if (Clock::now() - begin >= limit) return false;
    if (between) between();
    bool asked = false;
    for (std::size_t i = 0; i < drivers.size(); ++i) {
      if (!nodes[i]->api) continue;
      auto t = drivers[i]->tick();
      asked = asked || t.close_to_self || t.wide;
      for (auto& e : t.errors) errors.push_back(fmt::format("node {}: {}", i, e));
    }
    ++rounds;
    if (log && Clock::now() - last_log >= std::chrono::seconds(1)) {
      last_log = Clock::now();
      for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i]->api)
          std::printf("node %zu:%s status_answered=%d find_node_asked=%llu\n", i, bucket_line(i).c_str(),
                      nodes[i]->status_answers->load(), static_cast<unsigned long long>(find_node_questions[i]->load()));
      std::fflush(stdout);
    }
    if (!asked && !done()) drivers[0]->wait_node_tick(std::chrono::seconds(3));
  }
  return true;
}

}  // namespace brisel::testing
