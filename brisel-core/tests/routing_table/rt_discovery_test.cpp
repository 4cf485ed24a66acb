// Node discovery: FindNode questions to known peers and the wide search over the id space.
#include <gtest/gtest.h>

#include <regex>

#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/scripted_find_node.hpp"

namespace brisel::rt_test {
namespace {

class RtDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = script;
    node.extra_components = [s](BriselComponentRegistry& r) { r.register_with<testing::ScriptedFindNodeCaller>(s); };
    ASSERT_TRUE(node.start().has_value());
  }
  NodeRef reliable_peer(const NodeId& id, std::uint32_t n) {
    auto r = node.table->register_node_with_peer_info(public_peer(id, n), false);
    EXPECT_TRUE(r.has_value());
    r->node_ref.operate_mut([](BucketEntryLiveState& st) {
      st.answer_rcvd(kStart - 100'000'000, kStart - 90'000'000, 1, {ProtocolType::UDP, AddressType::IPV4});
    });
    return r->node_ref;
  }
  std::shared_ptr<testing::FindNodeScript> script = std::make_shared<testing::FindNodeScript>();
  RtNode node;
};

TEST_F(RtDiscovery, WideTargetsSitInTheMiddleOfEqualSlices) {
  const NodeId own = node.own_id();
  auto top_bytes = [&](std::uint8_t segments) {
    std::vector<int> out;
    for (const auto& t : wide_search_targets(own, segments)) {
      const auto d = distance(own.value.view(), t.value.view());
      for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(d.bytes[i], 0);
      out.push_back(d.bytes[0]);
    }
    return out;
  };
  EXPECT_EQ(top_bytes(3), (std::vector<int>{42, 127, 212}));
  EXPECT_EQ(top_bytes(2), (std::vector<int>{0x40, 0xC0}));
  auto sixteen = top_bytes(16);
  ASSERT_EQ(sixteen.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sixteen[i], 0x08 + 0x10 * i);
  EXPECT_EQ(top_bytes(64).back(), 254);
  for (int bad : {0, 1, 65, 255}) {
    auto r = run(node.table->find_new_nodes_wide(RoutingDomain::PublicInternet, CRYPTO_KIND_BRS0, {}, {},
                                                 static_cast<std::uint8_t>(bad)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "segments must be between 2 and 64");
  }
  EXPECT_TRUE(script->questions.empty());
}

TEST_F(RtDiscovery, WideSearchAsksEachClosestNodeOnceAndMergesAnswers) {
  testing::LogCapture logs;
  const NodeId a = id_in_bucket(node.own_id(), 0, 1);
  const NodeId b = id_in_bucket(node.own_id(), 1, 2);
  auto ra = reliable_peer(a, 1);
  auto rb = reliable_peer(b, 2);
  const NodeId x = id_in_bucket(node.own_id(), 5, 3);
  const NodeId y = id_in_bucket(node.own_id(), 6, 4);
  const NodeId punished = id_in_bucket(node.own_id(), 7, 5);
  script->answers[a] = NetworkResult<std::vector<PeerInfoPtr>>::value({public_peer(x, 3), public_peer(y, 4)});
  script->answers[b] = NetworkResult<std::vector<PeerInfoPtr>>::value({public_peer(y, 4), public_peer(punished, 5)});
  auto pref = node.table->register_node_with_peer_info(public_peer(punished, 5), false);
  pref->node_ref.operate_mut([](BucketEntryLiveState& st) { st.punishment = PunishmentCause::Manual; });

  auto r = run(node.table->find_new_nodes_wide(RoutingDomain::PublicInternet, CRYPTO_KIND_BRS0, {}, {}, 4));
  ASSERT_TRUE(r.has_value());
  std::set<NodeId> got;
  for (const auto& n : *r) got.insert(n.best_node_id());
  EXPECT_EQ(got, (std::set<NodeId>{x, y}));
  // Four targets but only two distinct closest nodes: two questions.
  EXPECT_EQ(script->questions.size(), 2u);
  std::size_t dups = 0, near_dups = 0;
  for (const auto& m : logs.messages("rtab")) {
    if (m.rfind("find_nodes_wide: duplicate node found: ", 0) == 0) ++dups;
    if (m.rfind("find_nodes_wide: duplicate node found near target node: ", 0) == 0) ++near_dups;
  }
  EXPECT_EQ(dups, 2u);
  EXPECT_EQ(near_dups, 1u);
}

TEST_F(RtDiscovery, FailedQueriesCostOnlyTheirNode) {
  const NodeId a = id_in_bucket(node.own_id(), 0, 1);
  const NodeId b = id_in_bucket(node.own_id(), 1, 2);
  auto ra = reliable_peer(a, 1);
  auto rb = reliable_peer(b, 2);
  const NodeId x = id_in_bucket(node.own_id(), 5, 3);
  script->answers[a] = NetworkResult<std::vector<PeerInfoPtr>>::timeout();
  script->answers[b] = NetworkResult<std::vector<PeerInfoPtr>>::value({public_peer(x, 3)});
  auto r = run(node.table->find_new_nodes_wide(RoutingDomain::PublicInternet, CRYPTO_KIND_BRS0, {}, {}, 2));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].best_node_id(), x);

  // A refused query is logged in the common network-outcome form: the result's text in
  // parentheses and the position the query started at.
  testing::LogCapture logs;
  script->answers[a] = NetworkResult<std::vector<PeerInfoPtr>>::no_connection(IoError::other("ZZZ0 refused"));
  ASSERT_TRUE(run(node.table->find_new_nodes_wide(RoutingDomain::PublicInternet, CRYPTO_KIND_BRS0, {}, {}, 2)));
  std::vector<std::string> refused;
  for (const auto& m : logs.messages("rtab")) {
    if (m.starts_with("No connection")) refused.push_back(m);
  }
  ASSERT_EQ(refused.size(), 1u);
  const std::regex form(R"(No connection\(ZZZ0 refused\) at .*find_nodes_discovery\.cpp@[0-9]+:[1-9][0-9]* in )"
                        R"(find_new_nodes_wide: crypto_kind=BRS0 target_node_ref=.* capabilities=\[\])");
  EXPECT_TRUE(std::regex_match(refused[0], form)) << refused[0];

  // Close to self: excluded ids are dropped from the answer.
  FilteredNodeRef dest(rb, domain_filter(RoutingDomain::PublicInternet), Sequencing::PreferUnordered);
  auto self = run(node.table->find_nodes_close_to_self(CRYPTO_KIND_BRS0, dest, {}, {x}));
  ASSERT_TRUE(self.has_value() && self->is_value());
  EXPECT_TRUE(self->get().empty());
  EXPECT_EQ(script->questions.back().second, as_typed_coordinate(node.own_id()));
  script->answers[b] = Err(RPCError::network("gone"));
  auto err = run(node.table->find_nodes_close_to_self(CRYPTO_KIND_BRS0, dest, {}, {}));
  EXPECT_FALSE(err.has_value());
}

}  // namespace
}  // namespace brisel::rt_test
