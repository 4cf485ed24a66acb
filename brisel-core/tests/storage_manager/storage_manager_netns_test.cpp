// Two whole nodes in namespaces the test makes (root only; skipped visibly otherwise), each with
// the storage manager the composition root registers and its records in SQLite files of its own.
// They attach and go online when their routing domains report readiness; each keeps a record of
// its own and a copy of the other's (with only two nodes no write reaches a consensus, so every
// write also waits as an offline write). Stopped and started again on the same files, each finds
// its records, the other's copy and its queued offline writes back, takes its watch again, and writes again;
// the write queued while the other was away then reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/testing/cluster_netns_test.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;

constexpr std::size_t kSmA = 0;
constexpr std::size_t kSmB = 1;

Bytes sm_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Brs0CryptoSystem& sm_brs0() {
  static Brs0CryptoSystem system;
  return system;
}

class StorageManagerNetns : public testing::ClusterNetnsTest {
 protected:
  // Both nodes offer DHT storage and know each other.
  void bring_up() {
    ASSERT_EQ(net.start(2), "");
    for (std::size_t i : {kSmA, kSmB}) {
      net.nodes[i]->public_internet_capabilities = {Capability("DHTV")};
      net.publish(i);
    }
    ASSERT_EQ(net.introduce_all(), "");
  }
  // Node i's public routing domain reports itself ready both ways (the routing table posts the
  // event on its next tick).
  void make_ready(std::size_t i) {
    auto& state = *net.nodes[i]->domains.public_internet;
    std::lock_guard lock(state.mutex);
    state.inbound_ready = true;
    state.outbound_ready = true;
  }
  bool online(std::vector<std::size_t> which) {
    return net.wait_until(
        [&] {
          for (auto i : which) {
            if (!net.nodes[i]->api || !storage(i)->is_online()) return false;
          }
          return true;
        },
        std::chrono::seconds(30), {}, false);
  }
  // Node i stops and starts again on its own files, attaches and is introduced to the other
  // anew; its routing domains keep their readiness.
  ::testing::AssertionResult restart(std::size_t i) {
    net.nodes[i]->shutdown();
    {
      // attach() waits for a network-started update: the one of the first start must not count.
      std::lock_guard lock(net.nodes[i]->updates->mutex);
      net.nodes[i]->updates->updates.clear();
    }
    if (auto started = net.nodes[i]->start(); !started) {
      return ::testing::AssertionFailure() << "start: " << started.error().to_string();
    }
    if (!net.nodes[i]->attach()) return ::testing::AssertionFailure() << "node " << i << " did not attach";
    net.publish(i);
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult reintroduce() {
    for (auto [i, j] : {std::pair{kSmA, kSmB}, std::pair{kSmB, kSmA}}) {
      if (auto failed = net.introduce(i, j); !failed.empty()) return ::testing::AssertionFailure() << failed;
    }
    return ::testing::AssertionSuccess();
  }
  // The stored value bytes (as signed, encrypted) node i keeps for a subkey in its remote store
  // (another node's record) or its local one (its own).
  std::optional<Bytes> kept(std::size_t i, const OpaqueRecordKey& key, ValueSubkey subkey, bool local = false) {
    auto read = [&](auto store) -> std::optional<Bytes> {
      if (!store) return std::nullopt;
      auto got = run(i, store->get_subkey(key, subkey, false));
      if (!got || !*got || !(*got)->value || !*(*got)->value) return std::nullopt;
      return (*(*got)->value)->value_data.message_bytes();
    };
    return local ? read(storage(i)->local_record_store()) : read(storage(i)->remote_record_store());
  }
  // What node i reads of its record's subkey from its own store.
  std::optional<Bytes> own(std::size_t i, const RecordKey& key, ValueSubkey subkey) {
    auto got = run(i, storage(i)->get_value(key, subkey, false));
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    if (!got || !*got) return std::nullopt;
    return (*got)->data;
  }
};

TEST_F(StorageManagerNetns, TwoNodesFindTheirRecordsAndQueuedWritesBackAfterARestart) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;
  // The cluster's start already publishes every node as ready, so the nodes go online on the
  // next routing table tick.
  make_ready(kSmA);
  make_ready(kSmB);
  ASSERT_TRUE(online({kSmA, kSmB})) << "the nodes did not go online";

  // Each node creates a record and writes its first subkey; the other node keeps a copy.
  std::vector<RecordKey> records;
  std::vector<KeyPair> owners;
  for (std::size_t i : {kSmA, kSmB}) {
    owners.push_back(sm_brs0().generate_keypair());
    auto created = run(i, storage(i)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, owners.back(),
                                                    Sequencing::PreferUnordered, std::nullopt));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    records.push_back(created->key);
    auto set = run(i, storage(i)->set_value(created->key, 0, sm_bytes(i == kSmA ? "from A" : "from B"), std::nullopt));
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
  }
  const RecordKey& ra = records[kSmA];
  const RecordKey& rb = records[kSmB];
  ASSERT_TRUE(net.wait_until([&] { return kept(kSmB, ra.opaque_record_key(), 0) && kept(kSmA, rb.opaque_record_key(), 0); },
                             std::chrono::seconds(30), {}, false))
      << "a node keeps no copy of the other's record";
  // The copies are the writers' own bytes.
  const Bytes ra_copy = *kept(kSmB, ra.opaque_record_key(), 0);
  const Bytes rb_copy = *kept(kSmA, rb.opaque_record_key(), 0);
  EXPECT_EQ(kept(kSmA, ra.opaque_record_key(), 0, true), std::optional<Bytes>(ra_copy));
  EXPECT_EQ(kept(kSmB, rb.opaque_record_key(), 0, true), std::optional<Bytes>(rb_copy));
  // A watches its record's second subkey (at B, which keeps the copy).
  OutboundWatchParameters params;
  params.count = 4;
  params.subkeys = subkey_range_set_single(1);
  params.safety_selection = Sequencing::PreferUnordered;
  storage(kSmA)->set_desired_watch(ra, params);

  // B goes away; A's next write reaches no node and waits as an offline write.
  net.nodes[kSmB]->shutdown();
  auto queued = run(kSmA, storage(kSmA)->set_value(ra, 1, sm_bytes("while B was away"), std::nullopt));
  ASSERT_TRUE(queued.has_value()) << queued.error().to_string();
  EXPECT_TRUE(storage(kSmA)->has_offline_subkey_writes());

  // Both stop and start again on their files: the queued writes are back.
  ASSERT_TRUE(restart(kSmA));
  EXPECT_TRUE(storage(kSmA)->has_offline_subkey_writes()) << "A's offline writes were lost";
  ASSERT_TRUE(restart(kSmB));
  EXPECT_TRUE(storage(kSmB)->has_offline_subkey_writes()) << "B's offline write was lost";
  ASSERT_TRUE(reintroduce());
  ASSERT_TRUE(online({kSmA, kSmB})) << "the restarted nodes did not go online";

  // Each opens its own record from its own store and reads what it wrote.
  for (std::size_t i : {kSmA, kSmB}) {
    auto opened = run(i, storage(i)->open_record(records[i], owners[i], Sequencing::PreferUnordered));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  }
  EXPECT_EQ(own(kSmA, ra, 0), std::optional<Bytes>(sm_bytes("from A")));
  EXPECT_EQ(own(kSmA, ra, 1), std::optional<Bytes>(sm_bytes("while B was away")));
  EXPECT_EQ(own(kSmB, rb, 0), std::optional<Bytes>(sm_bytes("from B")));
  // Nothing from before holds the records: a new write goes through.
  auto again = run(kSmB, storage(kSmB)->set_value(rb, 1, sm_bytes("after the restart"), std::nullopt));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(own(kSmB, rb, 1), std::optional<Bytes>(sm_bytes("after the restart")));
  // The copies each kept for the other.
  EXPECT_EQ(kept(kSmB, ra.opaque_record_key(), 0), std::optional<Bytes>(ra_copy));
  EXPECT_EQ(kept(kSmA, rb.opaque_record_key(), 0), std::optional<Bytes>(rb_copy));
  // Only the watches held at other nodes are kept over a restart, not the wish: A's reopened
  // record has none until A asks again, and then has its parameters.
  auto desired = [&] {
    return storage(kSmA)->with_outbound_watches([&](OutboundWatchManager& m) -> std::optional<OutboundWatchParameters> {
      auto* w = outbound_watches_get(m, ra.opaque_record_key());
      return w ? w->desired : std::nullopt;
    });
  };
  EXPECT_FALSE(desired().has_value()) << "a watch wish outlived the restart";
  storage(kSmA)->set_desired_watch(ra, params);
  const auto again_desired = desired();
  ASSERT_TRUE(again_desired.has_value()) << "A's watch was not taken";
  EXPECT_EQ(again_desired->subkeys, params.subkeys);
  EXPECT_EQ(again_desired->count, params.count);

  // The offline write came back and now reaches B.
  const auto away = kept(kSmA, ra.opaque_record_key(), 1, true);
  ASSERT_TRUE(away.has_value());
  EXPECT_TRUE(net.wait_until([&] { return kept(kSmB, ra.opaque_record_key(), 1) == away; }, std::chrono::seconds(60), {},
                             false))
      << "A's queued write never reached B";
}

}  // namespace
}  // namespace brisel
