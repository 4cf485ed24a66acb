// Private routes as the routing table reads them: the first hop's node id, the stub route, the
// display form, and the refusal of a received route whose first hop cannot name a node of the
// route's crypto kind.
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"

namespace brisel::rpc_test {
namespace {

// Builds private routes from fixed keys and checks three readings of them, the first hop's node
// id, the display text and the debug text, then sends routes through encoding and decoding to see
// which the decoder turns away. The byte patterns let the expected strings be written by hand:
// counting(32) is the bytes 0 to 31, whose base64url text is kCounting, and 32 bytes of 0xff give
// kAllOnes. The decoding cases go through write_root and read_root, so a route really travels as
// message bytes between the two steps.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Base64url of 32 bytes 0xff and of the bytes 0..31 (Python's base64.urlsafe_b64encode, unpadded).
constexpr const char* kAllOnes = "__________________________________________8";
// 32 bytes make 43 characters: ten groups of three bytes give 40, the two bytes left over give 3,
// and no padding follows.
constexpr const char* kCounting = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

using PrivateRoutes = CoderFixture;

TEST_F(PrivateRoutes, FirstHopNodesAndDisplayForms) {
  const PublicKey key{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0xff))};
  const NodeId id{CRYPTO_KIND_BRS0, BareNodeId(counting(32))};
  const PeerInfoPtr peer = sample_peer();
  // The table below dereferences peer_id while it is being built, so a sample peer without a BRS0
  // id has to stop the test here.
  const auto peer_id = typed_key_group_get(peer->node_ids, CRYPTO_KIND_BRS0);
  ASSERT_TRUE(peer_id.has_value());
  // The key in its typed text, then the first hop: its node id, "?" for sealed hops, nothing for none.
  const std::string pr = std::string("PR(BRS0:") + kAllOnes + "+";
  // One row for each shape of hops used here. first_hop is nullopt where the route itself cannot
  // tell the next node: sealed hop data and no hop at all.
  struct Case {
    const char* name;
    PrivateRoute route;
    std::optional<NodeId> first_hop;
    std::string display;
  };
  // The closing parenthesis belongs to the rows and not to pr, so a route with no hop left reads
  // as pr plus ")" with no arrow.
  const Case cases[] = {
      {"first hop by node id", new_stub_private_route(key, id), id, pr + "->BRS0:" + kCounting + ")"},
      {"first hop by peer info", new_stub_private_route(key, peer), peer_id,
       pr + "->" + typed_key_display(*peer_id) + ")"},
      {"sealed hop data", PrivateRoute{key, RouteHopData{Nonce(Bytes(24, 1)), Bytes{1, 2, 3}}}, std::nullopt,
       pr + "->?)"},
      {"no hop left", PrivateRoute{key, PrivateRouteEmpty{}}, std::nullopt, pr + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(private_route_first_hop_node(c.route), c.first_hop);
    EXPECT_EQ(private_route_display(c.route), c.display);
  }
  // A stub ends at its first hop. std::get would throw if the hops held another alternative, so
  // this also fixes the alternative a stub uses.
  EXPECT_FALSE(std::get<RouteHop>(cases[0].route.hops).next_hop);
}

// Encoding takes both routes, and the refusal comes from decoding. Peer and key bytes are the same
// in both, so the crypto kind of the route key is the one thing that differs.
TEST_F(PrivateRoutes, AReceivedFirstHopMustNameANodeOfTheRoutesKind) {
  const PeerInfoPtr peer = sample_peer();  // BRS0 ids only
  // The ASSERT returns from the inner lambda only: a failed encoding is recorded as a test
  // failure, and the read that follows still runs.
  auto read = [&](const PublicKey& route_key) {
    auto bytes = write_root<rs::PrivateRoute>([&](rs::PrivateRoute::Builder b) {
      ASSERT_TRUE(encode_private_route(new_stub_private_route(route_key, peer), b));
    });
    return read_root<rs::PrivateRoute>(bytes, [&](auto r) { return decode_private_route(context, r); });
  };
  auto brs0_route = read(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(filled(32, 6))});
  ASSERT_TRUE(brs0_route) << brs0_route.error();
  EXPECT_EQ(private_route_first_hop_node(*brs0_route), typed_key_group_get(peer->node_ids, CRYPTO_KIND_BRS0));

  auto other_kind = read(PublicKey{CryptoKind("ZZZ0"), BarePublicKey(filled(32, 6))});
  EXPECT_EQ(outcome(other_kind), "Protocol:first hop peer info has no node id of the route's crypto kind");

  // The same hop inside a safety route is refused alike.
  auto safety = write_root<rs::SafetyRoute>([&](rs::SafetyRoute::Builder b) {
    // The safety route's own key is BRS0 and the inner route's key is ZZZ0, so the refusal can
    // only come from comparing the peer's ids with the inner key.
    ASSERT_TRUE(encode_safety_route(
        SafetyRoute{PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(filled(32, 5))},
                    new_stub_private_route(PublicKey{CryptoKind("ZZZ0"), BarePublicKey(filled(32, 6))}, peer)},
        b));
  });
  EXPECT_EQ(outcome(read_root<rs::SafetyRoute>(safety, [&](auto r) { return decode_safety_route(context, r); })),
            "Protocol:first hop peer info has no node id of the route's crypto kind");
}

TEST_F(PrivateRoutes, PrintableFormsShowLengthsNotSealedBytes) {
  const PublicKey key{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0xff))};
  // The debug text of a key carries no crypto kind, unlike the display form with its "BRS0:"
  // prefix.
  const std::string key_debug = std::string("PublicKey(") + kAllOnes + ")";
  const std::string nonce_debug = "Nonce(AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB)";  // 24 bytes 0x01
  const RouteHopData data{Nonce(Bytes(24, 1)), Bytes(300, 0x42)};
  const std::string data_debug = "RouteHopData { nonce: " + nonce_debug + ", blob: len=300 }";
  EXPECT_EQ(debug_form(data), data_debug);

  EXPECT_EQ(debug_form(PrivateRoute{key, PrivateRouteEmpty{}}),
            "PrivateRoute { public_key: " + key_debug + ", hops: Empty }");
  EXPECT_EQ(debug_form(PrivateRoute{key, data}),
            "PrivateRoute { public_key: " + key_debug + ", hops: Data(" + data_debug + ") }");
  EXPECT_EQ(debug_form(SafetyRoute{key, data}), "SafetyRoute { public_key: " + key_debug + ", hops: Data(" + data_debug + ") }");
  // NodeId appears twice in the expected text: once for the hop's choice of node, in the manner of
  // Data(...) and FirstHop(...), and once from the id's own debug text.
  const std::string stub = debug_form(SafetyRoute{key, new_stub_private_route(key, NodeId{CRYPTO_KIND_BRS0, BareNodeId(counting(32))})});
  EXPECT_EQ(stub, "SafetyRoute { public_key: " + key_debug + ", hops: Private(PrivateRoute { public_key: " + key_debug +
                      ", hops: FirstHop(RouteHop { node: NodeId(NodeId(" + kCounting + ")), next_hop: None }) }) }");

  std::vector<Signature> signatures(3, Signature{CRYPTO_KIND_BRS0, BareSignature(filled(64, 0x61))});
  auto routed = RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::EnsureOrdered, signatures,
                                        Nonce(Bytes(24, 1)), Bytes(1000, 0x62));
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_EQ(debug_form(*routed), "RoutedOperation { origin_routing_domain: PublicInternet, sequencing: EnsureOrdered, "
                                 "signatures.len: 3, nonce: " + nonce_debug + ", data(len): 1000 }");
}

}  // namespace
}  // namespace brisel::rpc_test
