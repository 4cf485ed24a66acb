// Peer infos built from a node info and checked on arrival: signatures, truncation, routing
// domains, and the RPC readers' use of the check.
#include <gtest/gtest.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/peer_info_validation.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"

namespace brisel::rt_test {
namespace {

class RtPeerInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.start().has_value());
    system = node.registry->crypto()->brs0();
    pair = system->generate_keypair();
  }

  NodeInfo node_info(std::vector<DialInfoDetail> dials) const {
    NodeInfo ni;
    ni.timestamp = kStart;
    ni.envelope_support = {EnvelopeVersion("ENV0")};
    ni.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, pair.value.key}};
    ni.outbound_protocols = ProtocolTypeSet::all();
    ni.address_types = AddressTypeSet::all();
    ni.dial_info_detail_list = std::move(dials);
    return ni;
  }
  SignatureGroup sign(const Bytes& message) const {
    SignatureGroup g;
    g.items.push_back(*system->sign(keypair_public_key(pair), keypair_secret_key(pair), message));
    return g;
  }

  RtNode node;
  CryptoSystemPtr system;
  KeyPair pair;
};

TEST_F(RtPeerInfo, RoundTripGivesTheSameNodeIdsAndNodeInfo) {
  auto built = new_peer_info(*node.table, RoutingDomain::PublicInternet, node_info({udp({8, 8, 4, 4}, 5150)}));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_TRUE(built->signatures.empty());
  auto checked = verify_peer_info(*node.table, RoutingDomain::PublicInternet, built->node_info_message,
                                  sign(built->node_info_message));
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->node_ids, built->node_ids);
  EXPECT_EQ((*checked)->node_info, built->node_info);
  EXPECT_EQ((*checked)->routing_domain, RoutingDomain::PublicInternet);
  // A checked peer info registers.
  auto registered = node.table->register_node_with_peer_info(std::make_shared<PeerInfo>(std::move(**checked)), false);
  EXPECT_TRUE(registered.has_value()) << registered.error();
}

TEST_F(RtPeerInfo, BadSignaturesAndDamagedMessagesAreRefused) {
  auto built = *new_peer_info(*node.table, RoutingDomain::PublicInternet, node_info({udp({8, 8, 4, 4}, 5150)}));
  auto sigs = sign(built.node_info_message);
  sigs.items[0].value.bytes[10] ^= 0x01;
  auto flipped = verify_peer_info(*node.table, RoutingDomain::PublicInternet, built.node_info_message, sigs);
  ASSERT_FALSE(flipped.has_value());
  EXPECT_EQ(flipped.error().to_string(), BriselAPIError::generic("invalid signature for node info").to_string());

  Bytes truncated(built.node_info_message.begin(), built.node_info_message.end() - 9);
  auto cut = verify_peer_info(*node.table, RoutingDomain::PublicInternet, truncated, sign(truncated));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), BriselAPIError::Kind::ParseError);
  // What arrived is echoed only in part.
  EXPECT_LE(cut.error().to_string().size(), 600u);

  Bytes huge(kMaxNodeInfoMessageSize + 1, 0);
  auto big = verify_peer_info(*node.table, RoutingDomain::PublicInternet, huge, {});
  ASSERT_FALSE(big.has_value());
  EXPECT_LE(big.error().to_string().size(), 600u);

  // A node info the reader refuses is the peer's fault, converted as every RPC error is: a
  // Protocol error is NoConnection with its message, not an internal fault of this node.
  auto doubled = node_info({udp({8, 8, 4, 4}, 5150)});
  doubled.envelope_support = {EnvelopeVersion("ENV0"), EnvelopeVersion("ENV0")};
  auto dup = new_peer_info(*node.table, RoutingDomain::PublicInternet, doubled);
  ASSERT_TRUE(dup.has_value()) << dup.error().to_string();
  auto refused = verify_peer_info(*node.table, RoutingDomain::PublicInternet, dup->node_info_message,
                                  sign(dup->node_info_message));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BriselAPIError::no_connection("duplicate envelope versions"));

  // Signatures of a kind without a key verify nothing: no peer info, no error.
  SignatureGroup other;
  other.items.push_back(Signature{CryptoKind("ZZZ0"), BareSignature(Bytes(64, 1))});
  auto none = verify_peer_info(*node.table, RoutingDomain::PublicInternet, built.node_info_message, other);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto empty_keys = new_peer_info(*node.table, RoutingDomain::PublicInternet, NodeInfo{});
  ASSERT_FALSE(empty_keys.has_value());
  EXPECT_NE(empty_keys.error().to_string().find("no public keys for peer info (PublicInternet)"), std::string::npos);
}

// This node's own peer info: signed by the first secret key of each listed key's kind, checked by
// the arrival path; a key without a secret, or too many keys, is refused before anything is signed.
TEST_F(RtPeerInfo, SignedOwnPeerInfoVerifiesAndItsRefusals) {
  const SecretKey other_kind{CryptoKind("ZZZ0"), BareSecretKey(Bytes(32, 7))};
  const SecretKey wrong = keypair_secret_key(system->generate_keypair());
  auto made = make_signed_peer_info(*node.table, RoutingDomain::PublicInternet,
                                    {other_kind, keypair_secret_key(pair), wrong}, node_info({udp({8, 8, 4, 4}, 5150)}));
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  ASSERT_EQ(made->signatures.items.size(), 1u);
  ASSERT_EQ(made->node_ids.items.size(), 1u);
  auto checked = verify_peer_info(*node.table, RoutingDomain::PublicInternet, made->node_info_message, made->signatures);
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->node_ids, made->node_ids);

  auto no_secret = make_signed_peer_info(*node.table, RoutingDomain::PublicInternet, {other_kind},
                                         node_info({udp({8, 8, 4, 4}, 5150)}));
  ASSERT_FALSE(no_secret.has_value());
  EXPECT_EQ(no_secret.error().to_string(),
            BriselAPIError::internal("secret key not found for public key: " + typed_key_display(keypair_public_key(pair)))
                .to_string());

  NodeInfo crowded = node_info({});
  for (const CryptoKind kind : {CryptoKind("ZZZ1"), CryptoKind("ZZZ2"), CryptoKind("ZZZ3")}) {
    crowded.crypto_info_list.push_back(CryptoInfo{kind, pair.value.key});
  }
  auto too_many = make_signed_peer_info(*node.table, RoutingDomain::PublicInternet, {}, crowded);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().to_string().find("too many public keys for peer info (PublicInternet)"), std::string::npos);
}

TEST_F(RtPeerInfo, TheRoutingDomainFollowsTheDialInfosAndTheArrival) {
  auto local_only = *new_peer_info(*node.table, RoutingDomain::LocalNetwork, node_info({udp({10, 0, 0, 2}, 5150)}));
  auto public_only = *new_peer_info(*node.table, RoutingDomain::PublicInternet, node_info({udp({8, 8, 4, 4}, 5150)}));
  auto check = [&](RoutingDomain arrival, const PeerInfo& pi) {
    auto r = verify_peer_info(*node.table, arrival, pi.node_info_message, sign(pi.node_info_message));
    EXPECT_TRUE(r.has_value());
    return r.has_value() && r->has_value() ? std::optional<RoutingDomain>((*r)->routing_domain) : std::nullopt;
  };
  EXPECT_EQ(check(RoutingDomain::LocalNetwork, local_only), RoutingDomain::LocalNetwork);
  EXPECT_EQ(check(RoutingDomain::LocalNetwork, public_only), RoutingDomain::PublicInternet);
  EXPECT_EQ(check(RoutingDomain::PublicInternet, public_only), RoutingDomain::PublicInternet);
  EXPECT_EQ(check(RoutingDomain::PublicInternet, local_only), std::nullopt);
  auto nowhere = *new_peer_info(*node.table, RoutingDomain::PublicInternet, node_info({}));
  EXPECT_EQ(check(RoutingDomain::PublicInternet, nowhere), std::nullopt);
}

// The verifier hands a peer info that arrives again, byte for byte, back as it made it; anything
// else that arrives (a changed byte, another signature, another arrival domain) is judged as a
// first arrival would be.
TEST_F(RtPeerInfo, TheVerifierKeepsOnlyWhatItWouldCheckAgain) {
  const RoutingTablePeerInfoVerifier verifier(*node.table);
  auto public_only = *new_peer_info(*node.table, RoutingDomain::PublicInternet, node_info({udp({8, 8, 4, 4}, 5150)}));
  auto local_only = *new_peer_info(*node.table, RoutingDomain::LocalNetwork, node_info({udp({10, 0, 0, 2}, 5150)}));
  const auto public_sigs = sign(public_only.node_info_message);
  const auto local_sigs = sign(local_only.node_info_message);

  auto first = verifier.verify_shared_peer_info(RoutingDomain::PublicInternet, public_only.node_info_message, public_sigs);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_NE(*first, nullptr);
  auto fresh = verify_peer_info(*node.table, RoutingDomain::PublicInternet, public_only.node_info_message, public_sigs);
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ(**first, **fresh);
  auto again = verifier.verify_shared_peer_info(RoutingDomain::PublicInternet, public_only.node_info_message, public_sigs);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);

  Bytes changed = public_only.node_info_message;
  changed[changed.size() / 2] ^= 0x01;
  auto flipped_sigs = public_sigs;
  flipped_sigs.items[0].value.bytes[40] ^= 0x01;
  struct Case {
    std::string name;
    RoutingDomain arrival;
    const Bytes* message;
    const SignatureGroup* signatures;
    bool refused;        // an error, as a first arrival gets
    bool none;           // no peer info
    RoutingDomain kept;  // otherwise its routing domain
  };
  const std::vector<Case> cases = {
      {"a changed byte", RoutingDomain::PublicInternet, &changed, &public_sigs, true, false, {}},
      {"a changed signature", RoutingDomain::PublicInternet, &public_only.node_info_message, &flipped_sigs, true,
       false, {}},
      {"local dial infos, local arrival", RoutingDomain::LocalNetwork, &local_only.node_info_message, &local_sigs,
       false, false, RoutingDomain::LocalNetwork},
      {"local dial infos, public arrival", RoutingDomain::PublicInternet, &local_only.node_info_message, &local_sigs,
       false, true, {}},
      {"public dial infos, local arrival", RoutingDomain::LocalNetwork, &public_only.node_info_message, &public_sigs,
       false, false, RoutingDomain::PublicInternet},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      auto got = verifier.verify_shared_peer_info(c.arrival, *c.message, *c.signatures);
      auto want = verify_peer_info(*node.table, c.arrival, *c.message, *c.signatures);
      ASSERT_EQ(got.has_value(), want.has_value());
      EXPECT_EQ(!got.has_value(), c.refused);
      if (!got.has_value()) {
        EXPECT_EQ(got.error().to_string(), want.error().to_string());
        continue;
      }
      EXPECT_EQ(*got == nullptr, c.none);
      EXPECT_EQ(!want->has_value(), c.none);
      if (*got) {
        EXPECT_EQ(**got, **want);
        EXPECT_EQ((*got)->routing_domain, c.kept);
      }
    }
    // What was kept first is still handed back as it was. The same object only when the local
    // peer info did not land in its slot (the slot key is random per process, so 1 run in 64
    // shares it): then the verifier checks it again and makes an equal one.
    auto kept = verifier.verify_shared_peer_info(RoutingDomain::PublicInternet, public_only.node_info_message, public_sigs);
    ASSERT_TRUE(kept.has_value());
    ASSERT_NE(*kept, nullptr);
    EXPECT_EQ(**kept, **first);
  }
  // No signature: nothing verifies.
  auto unsigned_info = verifier.verify_shared_peer_info(RoutingDomain::PublicInternet, public_only.node_info_message, {});
  ASSERT_TRUE(unsigned_info.has_value());
  EXPECT_EQ(*unsigned_info, nullptr);
}

}  // namespace
}  // namespace brisel::rt_test
