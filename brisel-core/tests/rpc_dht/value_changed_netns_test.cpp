// Whole nodes in namespaces the test makes (root only; skipped visibly otherwise), each with the
// storage manager and ValueChanged sender the composition root gives it: node 0 watches a record
// that node 1 holds (the only node offering DHT storage), node 2 (its writer) writes it anew at
// node 1, and node 1's value-change task tells node 0, whose application gets one change. The nodes' own
// storage ticks run the watch check, the offline writes and the value-change sends.
#include <gtest/gtest.h>

#include <chrono>

#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/testing/cluster_netns_test.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;

class ValueChangedNetns : public testing::ClusterNetnsTest {};

TEST_F(ValueChangedNetns, AChangeAtTheHolderReachesTheWatcherAsOneValueChanged) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  ASSERT_EQ(net.start(3), "");
  net.nodes[1]->public_internet_capabilities = {Capability("DHTV")};
  net.publish(1);
  ASSERT_EQ(net.introduce_all(), "");
  // The stand-in routing domains report no readiness of their own: the DHT is declared reachable.
  for (std::size_t i = 0; i < 3; ++i) storage(i)->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});

  // Node 2 creates the record and writes it; node 0 only opens it to watch it, so no write of its
  // own (an offline write adopting the newer value) can take the news first.
  auto created = run(2, storage(2)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt,
                                                  Sequencing::PreferUnordered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const RecordKey key = created->key;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  ASSERT_TRUE(run(2, storage(2)->set_value(key, 0, Bytes{'o', 'n', 'e'}, std::nullopt)).has_value());
  auto opened = run(0, storage(0)->open_record(key, std::nullopt, Sequencing::PreferUnordered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // A placed watch first inspects what the network holds newer than the local copy, and an open
  // keeps no value: node 0 reads "one" so that only the second write is news to it.
  auto first = run(0, storage(0)->get_value(key, 0, true));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->has_value()) << "node 0 read no value";
  ASSERT_EQ((*first)->data, (Bytes{'o', 'n', 'e'}));

  OutboundWatchParameters params;
  params.count = 3;
  params.subkeys = subkey_range_set_single(0);
  params.safety_selection = Sequencing::PreferUnordered;
  storage(0)->set_desired_watch(key, params);
  // Node 0's own watch check (once a second) places the watch at node 1.
  const bool placed = net.wait_until(
      [&] {
        return storage(0)->with_outbound_watches([&](OutboundWatchManager& m) {
          auto* w = outbound_watches_get(m, opaque);
          return w && w->state && w->state->nodes.size() == 1 && w->state->nodes[0].node_id == net.ids[1];
        });
      },
      std::chrono::seconds(30), {}, false);
  ASSERT_TRUE(placed) << "the watch was not placed at node 1";
  // The inspection usually starts before the second write lands: it must find nothing to report.
  const bool inspection_taken = net.wait_until(
      [&] {
        return storage(0)->with_outbound_watches(
            [&](OutboundWatchManager& m) { return !m.needs_change_inspection.contains(key); });
      },
      std::chrono::seconds(30), {}, false);
  ASSERT_TRUE(inspection_taken) << "node 0's watch check never took the change inspection";
  ASSERT_TRUE(run(2, storage(2)->set_value(key, 0, Bytes{'t', 'w', 'o'}, std::nullopt)).has_value());

  auto is_change = [&](const BriselUpdate& u) {
    const auto* c = std::get_if<BriselValueChange>(&u.detail);
    return c && c->key.opaque_record_key() == opaque && !c->subkeys.empty();
  };
  ASSERT_TRUE(net.nodes[0]->updates->wait_for(is_change, std::chrono::seconds(30))) << "node 0 was not told";
  std::vector<BriselValueChange> changes;
  {
    std::lock_guard lock(net.nodes[0]->updates->mutex);
    for (const auto& u : net.nodes[0]->updates->updates) {
      if (is_change(u)) changes.push_back(std::get<BriselValueChange>(u.detail));
    }
  }
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].subkeys, subkey_range_set_single(0));
  EXPECT_EQ(changes[0].count, 2u);
  ASSERT_TRUE(changes[0].value.has_value());
  EXPECT_EQ(changes[0].value->data, (Bytes{'t', 'w', 'o'}));
}

}  // namespace
}  // namespace brisel
