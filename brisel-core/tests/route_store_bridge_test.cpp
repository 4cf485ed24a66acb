// The route store as the RPC processor sees it, on a whole node: the end of a route (an operation
// that reached this node behind a sender's safety route, or over one of its own private routes)
// refused with its texts, and the questions that came over a sender's route counted on that route.
#include <gtest/gtest.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/node/route_store_bridge.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/testing/wired_node.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {
namespace {

using testing::WiredNode;
using testing::WiredNodeConfig;

WiredNodeConfig route_end_node_config() {
  WiredNodeConfig c;
  c.program_name = "ZZZ0-route-end";
  c.listen = {Address::ipv4({127, 0, 0, 1})};
  c.local_network = [](const Address& a) { return a.type == AddressType::IPV4 && a.octets[0] == 127; };
  return c;
}

class RouteStoreBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = node.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    table = node.registry->lookup<RoutingTable>();
    ASSERT_TRUE(table);
    brs0 = node.registry->lookup<Crypto>()->brs0();
    bridge = std::make_unique<RouteStoreRPCBridge>(table);
    // The node that hands this node the Route statements, as the RPC processor sees it.
    sender_key = brs0->generate_keypair();
    const NodeId sender_id{CRYPTO_KIND_BRS0, BareNodeId(keypair_public_key(sender_key).value.view())};
    auto sender = table->register_node_with_id(sender_id, get_raw_timestamp());
    ASSERT_TRUE(sender.has_value()) << sender.error();
    sender_ref.emplace(*sender);
    // One private route of this node's, of one hop: the sender. It needs no signature.
    route_key = brs0->generate_keypair();
    RouteSpecDetail route{keypair_secret_key(route_key), {PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(sender_id.value.view())}}};
    std::map<PublicKey, RouteSpecDetail> set;
    set.emplace(keypair_public_key(route_key), std::move(route));
    DirectionSet directions;
    directions.insert(Direction::Inbound);
    directions.insert(Direction::Outbound);
    OrderingSet orderings;
    orderings.insert(Ordering::Unordered);
    auto detail = new_route_set_spec_detail(std::move(set), directions, Stability::LowLatency, orderings, true);
    route_id = *generate_allocated_route_id(*detail, *brs0);
    auto& store = table->route_spec_store();
    std::unique_lock a(store.content_lock);
    std::unique_lock b(store.cache_lock);
    ASSERT_TRUE(cache_add_allocated_route_set(store.cache, route_id, *detail, {*sender_ref}).has_value());
    add_detail(store.content, route_id, std::move(*detail));
  }
  void TearDown() override {
    bridge.reset();
    table.reset();
    node.shutdown();
  }

  RPCMessageHeaderDetailDirect from_sender() const {
    RPCMessageHeaderDetailDirect direct;
    direct.sender_noderef = table_rpc_node_ref(FilteredNodeRef(*sender_ref, NodeRefFilter{}, Sequencing::PreferUnordered));
    return direct;
  }
  // The outcome's kind and text; "RPCError" for an error.
  std::pair<NetworkResultKind, std::string> receive(PublicKey safety_route, PublicKey private_route,
                                                    std::optional<RPCMessageHeaderDetailDirect> direct = std::nullopt) {
    RoutedOperation op;
    op.nonce = brs0->random_nonce();
    op.data = Bytes(48, 0x5a);  // sealed by nobody
    auto r = node.run(bridge->receive_routed_operation(direct ? *direct : from_sender(), std::move(op),
                                                       std::move(safety_route), std::move(private_route), 7));
    if (!r) return {NetworkResultKind::Value, "RPCError " + r.error().to_string()};
    return {r->kind(), std::string(r->text())};
  }

  WiredNode node{route_end_node_config()};
  std::shared_ptr<RoutingTable> table;
  CryptoSystemPtr brs0;
  std::unique_ptr<RouteStoreRPCBridge> bridge;
  KeyPair sender_key;
  std::optional<NodeRef> sender_ref;
  KeyPair route_key;
  RouteId route_id;
};

TEST_F(RouteStoreBridge, ARoutedOperationThatCannotBeOpenedIsRefusedWithItsBranchsText) {
  const PublicKey own = table->public_key(CRYPTO_KIND_BRS0);
  const PublicKey safety = keypair_public_key(brs0->generate_keypair());
  const PublicKey no_point{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(31, 7))};  // no key agrees with it
  const PublicKey other_kind{CryptoKind("ZZZ0"), keypair_public_key(route_key).value};
  RPCMessageHeaderDetailDirect from_nobody;
  const PublicKey unknown_route = keypair_public_key(brs0->generate_keypair());
  struct Case {
    const char* name;
    std::function<std::pair<NetworkResultKind, std::string>()> run;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"to this node, no key agreement", [&] { return receive(no_point, own); },
       "dh failed for remote safety route for safety routed operation"},
      {"to this node, does not open", [&] { return receive(safety, own); }, "decryption of routed operation failed: "},
      {"over a route of another kind", [&] { return receive(safety, other_kind); },
       "route node doesnt have a required crypto kind for routed operation"},
      {"from no known node", [&] { return receive(safety, keypair_public_key(route_key), from_nobody); },
       "route node doesnt have a required crypto kind for routed operation"},
      {"over no route of this node", [&] { return receive(safety, unknown_route); },
       "signatures did not validate for private route"},
      {"over an own route, no key agreement", [&] { return receive(no_point, keypair_public_key(route_key)); },
       "dh failed for remote safety route for private routed operation"},
      {"over an own route, does not open", [&] { return receive(safety, keypair_public_key(route_key)); },
       "decryption of routed operation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [kind, text] = c.run();
    EXPECT_EQ(kind, NetworkResultKind::InvalidMessage) << text;
    if (c.text.ends_with(": ")) {
      // The decryption's own error follows.
      EXPECT_TRUE(text.starts_with(c.text) && text.size() > c.text.size()) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

// The sender's route of a routed question, as the RPC processor books it: the question and its
// bytes count on the route set that holds the key, here a remote node's route in the cache; a key
// this node does not hold counts nowhere.
TEST_F(RouteStoreBridge, AQuestionOverASendersRouteCountsOnThatRoute) {
  const KeyPair sender_route = brs0->generate_keypair();
  RouteHop hop{RouteNode{NodeId{CRYPTO_KIND_BRS0, BareNodeId(keypair_public_key(sender_key).value.view())}},
               RouteHopData{brs0->random_nonce(), Bytes(40, 3)}};
  auto imported = bridge->import_remote_private_route(
      std::make_shared<const PrivateRoute>(PrivateRoute{keypair_public_key(sender_route), std::move(hop)}));
  ASSERT_TRUE(imported.has_value()) << imported.error().to_string();
  auto& store = table->route_spec_store();
  auto stats_of = [&](const RouteId& id) {
    std::optional<RouteStats> out;
    store.with_route_set_stats(id, [&](RouteStats& s) { out = s; });
    return out;
  };
  const Timestamp ts = get_raw_timestamp();
  bridge->record_sender_route_question_received(keypair_public_key(sender_route), ts, 321);
  bridge->record_sender_route_question_received(keypair_public_key(brs0->generate_keypair()), ts, 999);
  const auto remote = stats_of(*imported);
  ASSERT_TRUE(remote.has_value());
  ASSERT_TRUE(remote->answer_by_ordering.contains(Ordering::Unordered));
  EXPECT_EQ(remote->answer_by_ordering.at(Ordering::Unordered).last_question_ts, std::optional<Timestamp>(ts));
  EXPECT_EQ(remote->transfer_accounting.current_transfer.down, 321u);
  // The own route, not named, saw nothing.
  const auto own = stats_of(route_id);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->transfer_accounting.current_transfer.down, 0u);
  EXPECT_TRUE(own->answer_by_ordering.empty());
}

}  // namespace
}  // namespace brisel
