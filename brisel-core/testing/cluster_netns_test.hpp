#pragma once
// The base of the namespace suites that run whole nodes in one RtNetnsCluster: the cluster, whose
// nodes and namespaces go when the test ends, with a node's storage manager and a run on its
// runtime at hand.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/victim_byte_counter.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel::testing {

class ClusterNetnsTest : public ::testing::Test {
 protected:
  // A cluster around one DHT node: how many nodes start, which stop at once (their namespaces
  // stay, for forgers and victims), who knows the target and is known by it, who only knows it,
  // and whose storage sees PublicInternet ready.
  struct DhtCluster {
    std::size_t nodes;
    std::vector<std::size_t> stopped;
    std::vector<std::size_t> known_both_ways;
    std::vector<std::size_t> knowing_it;
    std::vector<std::size_t> ready;
  };

  void TearDown() override { EXPECT_TRUE(net.stop()) << "a namespace was left"; }
  std::shared_ptr<StorageManager> storage(std::size_t i) { return net.nodes[i]->registry->lookup<StorageManager>(); }
  template <class T>
  T run(std::size_t i, boost::asio::awaitable<T> op) {
    return net.nodes[i]->run(std::move(op));
  }

  // Starts `c` with node `target` the one that offers DHTV, its peer info published; what went
  // wrong, or empty.
  std::string start_dht(std::size_t target, const DhtCluster& c) {
    if (auto error = net.start(c.nodes); !error.empty()) return error;
    net.nodes[target]->public_internet_capabilities = {Capability("DHTV")};
    net.publish(target);
    for (std::size_t i : c.stopped) net.stop_node(i);
    for (std::size_t i : c.known_both_ways) {
      for (auto error : {net.introduce(i, target), net.introduce(target, i)}) {
        if (!error.empty()) return error;
      }
    }
    for (std::size_t i : c.knowing_it) {
      if (auto error = net.introduce(i, target); !error.empty()) return error;
    }
    for (std::size_t i : c.ready) storage(i)->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
    return "";
  }

  static Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(get_random_u32());
    return out;
  }

  // Node i's new record of one subkey that holds `value`, in `out`; what went wrong, or empty.
  std::string write_record(std::size_t i, const Bytes& value, std::optional<DHTRecordDescriptor>* out) {
    auto record = run(i, storage(i)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{1}, std::nullopt,
                                                   Sequencing::PreferUnordered, std::nullopt));
    if (!record) return record.error().to_string();
    auto written = run(i, storage(i)->set_value(record->key, 0, value, std::nullopt));
    if (!written) return written.error().to_string();
    *out = std::move(*record);
    return "";
  }

  // Waits (20 s at most) until node `keeper` keeps a value of subkey 0 of `key`.
  bool wait_kept(std::size_t keeper, const OpaqueRecordKey& key) {
    auto keeps = [&] {
      auto store = storage(keeper)->remote_record_store();
      if (!store) return false;
      auto got = run(keeper, store->get_subkey(key, 0, false));
      return got && *got && (*got)->value && *(*got)->value;
    };
    return net.wait_until(keeps, std::chrono::seconds(20), {}, false);
  }

  // Starts counting in node `victim`'s namespace what arrives from node `from`, from zero; what
  // went wrong, or empty.
  std::string count_at_victim(std::size_t victim, std::size_t from) {
    const std::string ns = net.harness->namespace_name(victim);
    if (!start_victim_counting(ns, net.harness->ipv6(from))) return "the victim's counter did not start";
    if (const long at_start = victim_counted_bytes(ns); at_start != 0) {
      return "the victim's counter starts at " + std::to_string(at_start);
    }
    return "";
  }
  // Sends every datagram of `file` from node `forger`'s namespace to node `to` in node `victim`'s
  // name, in `sent`; what went wrong, or empty.
  std::string forge(std::size_t forger, std::size_t victim, std::size_t to, const Bytes& file, const std::string& name,
                    ForgedSends* sent) {
    return send_forged(net.harness->namespace_name(forger), file, name, net.harness->ipv6(victim), net.harness->ipv6(to), sent);
  }
  long victim_bytes(std::size_t victim) { return victim_counted_bytes(net.harness->namespace_name(victim)); }

  // The captured events node i logged that begin with `prefix`.
  std::size_t logged(const LogCapture& logs, std::size_t i, std::string_view prefix) {
    const std::string key(net.nodes[i]->registry->log_key());
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.log_key == key && e.message.starts_with(prefix);
    return n;
  }

  RtNetnsCluster net;
};

}  // namespace brisel::testing
