// The routing domains' watch keepalives are fed from the storage manager's watch book: the nodes
// of every established watch, each once, over the public internet with the watch's safety
// selection; nothing while no storage manager is registered.
#include <gtest/gtest.h>

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/node/value_changed_bridge.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"

namespace brisel {
namespace {

NodeId wk_node_id(std::uint8_t fill) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, fill))}; }

RecordKey wk_record(std::uint8_t fill) {
  RecordKey k;
  k.opaque = BareOpaqueRecordKey(Bytes(32, fill));
  return k;
}

struct WkNode {
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<StorageManager> manager;
  std::map<std::uint8_t, BucketEntryPtr> entries;

  WkNode() {
    auto config = std::make_shared<BriselConfig>(new_default_config("wk-test", "", "", ""));
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_with<StorageManager>(StorageManagerOptions{});
    manager = registry->lookup<StorageManager>();
  }
  ~WkNode() {
    manager.reset();
    registry->release_components();
  }
  // The routing table's reference to node `fill` as the RPC layer holds it (every domain, ordered
  // only: unlike the keepalive's own filter).
  RPCNodeRefPtr table_ref(std::uint8_t fill) {
    auto& entry = entries[fill];
    if (!entry) entry = std::make_shared<BucketEntry>(*registry, wk_node_id(fill), 1'000'000);
    return table_rpc_node_ref(FilteredNodeRef(NodeRef(*registry, entry), NodeRefFilter{}, Sequencing::EnsureOrdered));
  }
  // A watch established at these nodes (a null reference for 0: a node the table does not hold).
  void watch(std::uint8_t record, std::vector<std::uint8_t> fills, SafetySelection safety, bool established = true) {
    manager->with_outbound_watches([&](OutboundWatchManager& book) {
      const RecordKey key = wk_record(record);
      OutboundWatchParameters params;
      params.count = 3;
      params.subkeys = subkey_range_set_single(0);
      params.safety_selection = safety;
      set_desired_watch(book, key, params);
      if (!established) return;
      auto& w = book.outbound_watches.at(key.opaque_record_key());
      auto& st = get_or_create_watch_state(w.state, params);
      for (auto f : fills) {
        const PerNodeKey pk{key, wk_node_id(f == 0 ? 0xEE : f)};
        OutboundWatchPerNodeState per;
        per.watch_id = 10 + f;
        per.count = 3;
        per.expiration = 900'000'000;
        per.watch_node_ref = f == 0 ? nullptr : table_ref(f);
        book.per_node_states[pk] = per;
        st.nodes.push_back(pk);
      }
      ASSERT_TRUE(st.recompute(book.per_node_states, ""));
    });
  }
};

TEST(WatchKeepaliveFeed, EveryNodeHoldingAWatchOnceWithItsWatchesSafety) {
  WkNode n;
  const SafetySelection first = Sequencing::PreferOrdered;
  const SafetySelection second = SafetySpec{};
  n.watch(0x01, {3, 1}, first);
  n.watch(0x02, {1, 0, 2}, second);
  n.watch(0x03, {4}, first, false);  // wanted, not established: nobody holds it yet

  RoutingDomainsOptions options;
  wire_watch_book_into_domains(options, WeakBriselComponentRegistry(*n.registry));
  ASSERT_TRUE(options.active_watch_nodes);
  const auto got = options.active_watch_nodes();
  ASSERT_EQ(got.size(), 3u);
  const std::vector<std::pair<std::uint8_t, SafetySelection>> want = {{3, first}, {1, first}, {2, second}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto* target = std::get_if<PingNodeTarget>(&got[i].value);
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->node.node_ref.same_entry(NodeRef(*n.registry, n.entries.at(want[i].first)))) << i;
    EXPECT_EQ(target->node.filter, domain_filter(RoutingDomain::PublicInternet)) << i;
    EXPECT_EQ(target->node.sequencing, Sequencing::PreferUnordered) << i;
    EXPECT_EQ(got[i].safety_selection(), want[i].second) << i;
  }
  // The book going away takes the targets with it.
  n.manager->with_outbound_watches([](OutboundWatchManager& book) {
    for (auto& [key, watch] : book.outbound_watches) watch.state.reset();
  });
  EXPECT_TRUE(options.active_watch_nodes().empty());
}

TEST(WatchKeepaliveFeed, NoStorageManagerNoTargets) {
  auto config = std::make_shared<BriselConfig>(new_default_config("wk-none", "", "", ""));
  BriselComponentRegistry registry(BriselStartupOptions{UpdateCallback{}, config});
  RoutingDomainsOptions options;
  wire_watch_book_into_domains(options, WeakBriselComponentRegistry(registry));
  EXPECT_TRUE(options.active_watch_nodes().empty());
}

}  // namespace
}  // namespace brisel
