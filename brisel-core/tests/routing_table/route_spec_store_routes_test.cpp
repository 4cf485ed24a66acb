// The route store's traffic side over a real routing table: private route assembly peeled layer by
// layer with each hop's secret, the remote private route cache, safety route compilation with its
// cache, and the hop checks at the end of an own private route.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <capnp/message.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/hop_encryption.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "rpc.capnp.h"

namespace brisel::rt_test {
namespace {

class RoutesTestDomain final : public RouteAllocationDomain {
 public:
  PeerInfoPtr own;
  PeerInfoPtr published_peer_info() const override { return own; }
  std::vector<NodeIdGroup> relay_node_ids() const override { return {}; }
  HopConstraints hop_constraints() const override { return HopConstraints{own}; }
  bool has_contact_method(const PeerInfoPtr&, const PeerInfoPtr&, Sequencing) const override { return true; }
};

std::size_t log_count(const testing::LogCapture& logs, std::string_view part) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.message.find(part) != std::string::npos ? 1 : 0;
  return n;
}

NodeId routes_node_id(const KeyPair& pair) {
  return NodeId{pair.kind, BareNodeId(keypair_public_key(pair).value.view())};
}

// A public peer's info signed with its key, so that its wire form carries the signed message.
PeerInfoPtr signed_public_peer(const KeyPair& key, std::uint32_t n) {
  PeerInfo pi = testing::make_signed_peer_info(public_peer(routes_node_id(key), n)->node_info, key);
  pi.routing_domain = RoutingDomain::PublicInternet;
  return std::make_shared<const PeerInfo>(std::move(pi));
}

// A route layer opened as the hop does: the blob decrypted with the secret agreed from the route's
// key and the hop's own secret.
Bytes open_layer(const CryptoSystem& brs0, const RouteHopData& data, const PublicKey& route_key, const KeyPair& hop) {
  auto shared = brs0.cached_dh(route_key, keypair_secret_key(hop));
  EXPECT_TRUE(shared.has_value());
  auto plain = brs0.decrypt_aead(data.blob, data.nonce, *shared);
  EXPECT_TRUE(plain.has_value()) << (plain ? "" : plain.error().to_string());
  return plain ? *plain : Bytes{};
}

RouteHop decode_hop_bytes(ByteView bytes) {
  static const testing::StandInPeerInfoVerifier verifier;
  auto reader = message_reader_from_bytes(bytes);
  EXPECT_TRUE(reader.has_value());
  auto hop = decode_route_hop(RPCReadContext{verifier}, (*reader)->root<rpc_schema::RouteHop>());
  EXPECT_TRUE(hop.has_value()) << (hop ? "" : hop.error().to_string());
  return hop ? *hop : RouteHop{};
}

PrivateRoute decode_private_route_bytes(ByteView bytes) {
  static const testing::StandInPeerInfoVerifier verifier;
  auto reader = message_reader_from_bytes(bytes);
  EXPECT_TRUE(reader.has_value());
  auto route = decode_private_route(RPCReadContext{verifier}, (*reader)->root<rpc_schema::PrivateRoute>());
  EXPECT_TRUE(route.has_value());
  return route ? *route : PrivateRoute{};
}

class RouteSpecStoreRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.start().has_value());
    brs0 = node.registry->lookup<Crypto>()->brs0();
    domain = std::make_shared<RoutesTestDomain>();
    own_key = make_keypair(CRYPTO_KIND_BRS0, node.table->public_key(CRYPTO_KIND_BRS0).value,
                           node.table->secret_key(CRYPTO_KIND_BRS0).value);
    domain->own = signed_public_peer(own_key, 1);
    store().configure(*node.registry, domain, 4, 1);
    for (std::uint32_t i = 0; i < 4; ++i) {
      hop_keys.push_back(brs0->generate_keypair());
      auto registered = node.table->register_node_with_peer_info(signed_public_peer(hop_keys.back(), 10 + i), true);
      ASSERT_TRUE(registered.has_value()) << registered.error();
      hops.push_back(registered->node_ref);
    }
  }

  RouteSpecStore& store() { return node.table->route_spec_store(); }

  // Adds an allocated set over the listed hops (element 0 next to this node); its route key pair.
  KeyPair add_set(std::vector<std::size_t> hop_indexes, bool automatic = true) {
    const KeyPair pair = brs0->generate_keypair();
    RouteSpecDetail route{keypair_secret_key(pair), {}};
    std::vector<NodeRef> refs;
    for (auto h : hop_indexes) {
      const NodeId id = routes_node_id(hop_keys[h]);
      route.hops.push_back(PublicKey{id.kind, BarePublicKey(id.value.view())});
      refs.push_back(hops[h]);
    }
    std::map<PublicKey, RouteSpecDetail> set;
    set.emplace(keypair_public_key(pair), std::move(route));
    auto detail = new_route_set_spec_detail(std::move(set),
                                            set_of<DirectionSet>(Direction::Inbound, Direction::Outbound),
                                            Stability::LowLatency, set_of<OrderingSet>(Ordering::Unordered), automatic);
    auto id = generate_allocated_route_id(*detail, *brs0);
    std::unique_lock a(store().content_lock);
    std::unique_lock b(store().cache_lock);
    EXPECT_TRUE(cache_add_allocated_route_set(store().cache, *id, *detail, refs).has_value());
    add_detail(store().content, *id, std::move(*detail));
    return pair;
  }

  // A remote node's private route of one hop (the given first hop), its blob sealed nowhere.
  std::shared_ptr<const PrivateRoute> remote_route(RouteNode first, bool with_next = true) {
    const KeyPair pair = brs0->generate_keypair();
    RouteHop hop{std::move(first), std::nullopt};
    if (with_next) hop.next_hop = RouteHopData{brs0->random_nonce(), Bytes(40, 3)};
    return std::make_shared<const PrivateRoute>(PrivateRoute{keypair_public_key(pair), std::move(hop)});
  }

  RtNode node;
  CryptoSystemPtr brs0;
  std::shared_ptr<RoutesTestDomain> domain;
  KeyPair own_key;
  std::vector<KeyPair> hop_keys;
  std::vector<NodeRef> hops;
};

TEST_F(RouteSpecStoreRoutes, AssembledRouteIsPeeledByEachHopInTurn) {
  const KeyPair route = add_set({0, 1, 2});
  const PublicKey key = keypair_public_key(route);
  for (bool optimized : {true, false}) {
    SCOPED_TRACE(optimized);
    auto assembled = run(store().assemble_route_for_key(key, optimized));
    ASSERT_TRUE(assembled.has_value()) << assembled.error();
    const PrivateRoute& pr = **assembled;
    EXPECT_EQ(pr.public_key, key);
    // The first hop is the last hop node, always with its peer info.
    const auto& first = std::get<RouteHop>(pr.hops);
    ASSERT_TRUE(std::holds_alternative<PeerInfoPtr>(first.node));
    EXPECT_EQ(std::get<PeerInfoPtr>(first.node)->node_ids.items.front(), routes_node_id(hop_keys[2]));
    EXPECT_EQ(private_route_display(pr),
              "PR(" + typed_key_display(key) + "+->" + typed_key_display(routes_node_id(hop_keys[2])) + ")");

    RouteHop layer = first;
    for (std::size_t h : {2u, 1u, 0u}) {
      ASSERT_TRUE(layer.next_hop.has_value());
      const Bytes plain = open_layer(*brs0, *layer.next_hop, key, hop_keys[h]);
      EXPECT_EQ(layer.next_hop->blob.size(), plain.size() + 16);
      // Another hop's secret does not open it.
      auto other = brs0->cached_dh(key, keypair_secret_key(hop_keys[3]));
      EXPECT_FALSE(brs0->decrypt_aead(layer.next_hop->blob, layer.next_hop->nonce, *other).has_value());
      layer = decode_hop_bytes(plain);
      const NodeId expected = h == 0 ? node.own_id() : routes_node_id(hop_keys[h - 1]);
      if (optimized) {
        ASSERT_TRUE(std::holds_alternative<NodeId>(layer.node));
        EXPECT_EQ(std::get<NodeId>(layer.node), expected);
      } else {
        ASSERT_TRUE(std::holds_alternative<PeerInfoPtr>(layer.node));
        EXPECT_EQ(std::get<PeerInfoPtr>(layer.node)->node_ids.items.front(), expected);
      }
    }
    EXPECT_FALSE(layer.next_hop.has_value());
  }
  // Two assemblies: same key and first hop, fresh nonces.
  auto a = run(store().assemble_route_for_key(key, true));
  auto b = run(store().assemble_route_for_key(key, true));
  EXPECT_NE(std::get<RouteHop>((*a)->hops).next_hop->nonce, std::get<RouteHop>((*b)->hops).next_hop->nonce);
}

namespace fs = std::filesystem;

std::string hex_of(ByteView v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto x : v) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Runs `command`; its exit code and standard output.
std::pair<int, std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, {}};
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  const int rc = ::pclose(pipe);
  return {rc, out};
}

// A layer sealed where it lies gives the bytes a copying encryption gives, in the very buffer it was
// handed (room for the tag reserved), on each side of the guard's inline, yield and pool limits; a
// job without a cryptosystem is refused.
TEST_F(RouteSpecStoreRoutes, HopDataSealedInPlaceMatchesACopyingEncryption) {
  const SharedSecret secret = run(CryptoGuard(brs0).random_shared_secret());
  for (const std::size_t size : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, std::size_t{8191},
                                 std::size_t{8192}, std::size_t{30 * 1024}}) {
    SCOPED_TRACE(size);
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const Nonce nonce = brs0->random_nonce();
    auto expected = brs0->encrypt_aead(plain, nonce, secret);
    ASSERT_TRUE(expected.has_value());

    Bytes body;
    body.reserve(size + 16);
    body.assign(plain.begin(), plain.end());
    const std::uint8_t* where = body.data();
    HopEncryptionJob job{std::move(body), nonce, secret, {}, brs0};
    auto sealed = run(seal_hop_data(std::move(job)));
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_EQ(*sealed, *expected);
    if (size > 0) {
      EXPECT_EQ(sealed->data(), where) << "the layer was copied or grown";
    }
    auto opened = brs0->decrypt_aead(*sealed, nonce, secret);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
  auto refused = encrypt_hop_data_in_place(HopEncryptionJob{Bytes(4, 1), brs0->random_nonce(), secret, {}, nullptr});
  EXPECT_FALSE(refused.has_value());
}

// The outermost layer of an assembled route, dumped as it goes on the wire: PyNaCl opens it with
// the secret the hop agrees (XChaCha20-Poly1305, no associated data) to the plaintext the production
// reader gets, and the capnp tool reads that plaintext as a RouteHop naming the next hop.
TEST_F(RouteSpecStoreRoutes, AnAssembledLayerOpensInPyNaClAndReadsInTheCapnpTool) {
  if (command_output("/usr/bin/python3 -c 'import nacl.bindings' 2>/dev/null").first != 0) GTEST_SKIP() << "python3-nacl missing";
  if (command_output("command -v capnp >/dev/null").first != 0) GTEST_SKIP() << "the capnp tool is missing";
  const KeyPair route = add_set({0, 1});
  const PublicKey key = keypair_public_key(route);
  auto assembled = run(store().assemble_route_for_key(key, false));
  ASSERT_TRUE(assembled.has_value()) << assembled.error();
  const RouteHopData& outer = *std::get<RouteHop>((*assembled)->hops).next_hop;
  auto shared = brs0->cached_dh(key, keypair_secret_key(hop_keys[1]));
  ASSERT_TRUE(shared.has_value());

  const fs::path dir = fs::temp_directory_path() / ("route_layer_oracle_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path py = dir / "open.py", plain_file = dir / "plain";
  std::ofstream(py) << "import sys, nacl.bindings as b\n"
                       "ct, nonce, key = (bytes.fromhex(x) for x in sys.argv[1:4])\n"
                       "open(sys.argv[4], 'wb').write(b.crypto_aead_xchacha20poly1305_ietf_decrypt(ct, None, nonce, key))\n";
  auto [py_rc, py_out] = command_output("/usr/bin/python3 '" + py.string() + "' " + hex_of(outer.blob) + " " +
                                        hex_of(outer.nonce.view()) + " " + hex_of(shared->value.view()) + " '" +
                                        plain_file.string() + "' 2>&1");
  ASSERT_EQ(py_rc, 0) << py_out;
  std::ifstream in(plain_file, std::ios::binary);
  const Bytes by_nacl((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(by_nacl, open_layer(*brs0, outer, key, hop_keys[1]));
  EXPECT_EQ(outer.blob.size(), by_nacl.size() + 16);

  auto [capnp_rc, text] = command_output(std::string("cd '") + ZANTLE_SOURCE_DIR +
                                         "' && capnp decode -I. brisel-core/src/schema/rpc.capnp RouteHop < '" +
                                         plain_file.string() + "' 2>&1");
  fs::remove_all(dir);
  ASSERT_EQ(capnp_rc, 0) << text;
  // The next hop (hop 0) by its peer info, and its own sealed layer.
  EXPECT_NE(text.find("peerInfo"), std::string::npos) << text;
  EXPECT_NE(text.find("nextHop"), std::string::npos) << text;
  EXPECT_NE(text.find("blob"), std::string::npos) << text;
  EXPECT_EQ(decode_hop_bytes(by_nacl).next_hop->blob.size() > 16, true);
}

TEST_F(RouteSpecStoreRoutes, AssemblyFormFollowsTheRouteStatistics) {
  const KeyPair route = add_set({0, 1});
  const PublicKey key = keypair_public_key(route);
  auto inner_node_is_id = [&] {
    auto assembled = run(store().assemble_route_for_key(key));
    const auto& first = std::get<RouteHop>((*assembled)->hops);
    return std::holds_alternative<NodeId>(decode_hop_bytes(open_layer(*brs0, *first.next_hop, key, hop_keys[1])).node);
  };
  EXPECT_FALSE(inner_node_is_id());
  store().record_test_success(key, Ordering::Unordered, kStart);
  EXPECT_TRUE(inner_node_is_id());
}

TEST_F(RouteSpecStoreRoutes, AssemblyRefusalsInOrder) {
  const KeyPair route = add_set({0, 1});
  const PublicKey key = keypair_public_key(route);
  auto unknown = run(store().assemble_route_for_key(keypair_public_key(brs0->generate_keypair())));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), BriselAPIError::Kind::InvalidTarget);
  EXPECT_NE(unknown.error().to_string().find("route key does not exist"), std::string::npos);

  domain->own = nullptr;
  for (auto optimized : {std::optional<bool>{}, std::optional<bool>{true}}) {
    auto unpublished = run(store().assemble_route_for_key(key, optimized));
    ASSERT_FALSE(unpublished.has_value());
    EXPECT_EQ(unpublished.error().kind(), BriselAPIError::Kind::TryAgain);
    EXPECT_NE(unpublished.error().to_string().find("published peerinfo"), std::string::npos);
  }
  domain->own = signed_public_peer(own_key, 1);

  // A hop that lost its PublicInternet peer info has no public key there.
  hops[1].operate_mut([](BucketEntryLiveState& st) { st.domain(RoutingDomain::PublicInternet).peer_info = nullptr; });
  auto no_key = run(store().assemble_route_for_key(key));
  ASSERT_FALSE(no_key.has_value());
  EXPECT_NE(no_key.error().to_string().find("no hop public key for route hop"), std::string::npos);
}

TEST_F(RouteSpecStoreRoutes, RemoteRouteRegistrationExpiryAndRemoval) {
  auto pr = remote_route(routes_node_id(hop_keys[0]));
  testing::LogCapture logs;
  auto id = store().register_remote_private_route(pr);
  ASSERT_TRUE(id.has_value()) << id.error();
  // The same route again within 300 s: one entry, one log line.
  auto again = store().register_remote_private_route(remote_route(routes_node_id(hop_keys[1])));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*store().register_remote_private_route(pr), *id);
  EXPECT_EQ(log_count(logs, "Adding remote route to cache"), 2u);
  EXPECT_EQ(store().route_store_lookup(pr->public_key), *id);

  // Sealed or empty hops, and another crypto kind, are refused without a change.
  for (auto hops_of : {PrivateRoute{pr->public_key, RouteHopData{}}, PrivateRoute{pr->public_key, PrivateRouteEmpty{}}}) {
    auto refused = store().register_remote_private_route(std::make_shared<const PrivateRoute>(hops_of));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), BriselAPIError::Kind::Generic);
    EXPECT_NE(refused.error().to_string().find("private route must have first hop"), std::string::npos);
  }
  PrivateRoute other_kind = *pr;
  other_kind.public_key.kind = CryptoKind("ZZZ0");
  auto refused_kind = store().register_remote_private_route(std::make_shared<const PrivateRoute>(other_kind));
  ASSERT_FALSE(refused_kind.has_value());
  EXPECT_EQ(refused_kind.error().kind(), BriselAPIError::Kind::InvalidArgument);
  EXPECT_NE(refused_kind.error().to_string().find("crypto not supported for route"), std::string::npos);

  // 299,999,999 µs untouched: found (and touched); then 300,000,000 µs: expired.
  node.advance(299'999'999);
  EXPECT_TRUE(store().is_route_id_remote(*id));
  node.advance(300'000'000);
  EXPECT_FALSE(store().is_route_id_remote(*id));
  EXPECT_EQ(store().best_remote_private_route(*id), nullptr);
  // The id of an expired set still resolves by key.
  EXPECT_EQ(store().route_store_lookup(pr->public_key), *id);

  // A fresh registration replaces it; removal reports it dead once.
  EXPECT_EQ(*store().register_remote_private_route(pr), *id);
  EXPECT_TRUE(store().remove_remote_route_from_cache(*id));
  EXPECT_FALSE(store().remove_remote_route_from_cache(*id));
  std::shared_lock lock(store().cache_lock);
  EXPECT_EQ(store().cache.dead_remote_routes, std::vector<RouteId>{*id});
  EXPECT_FALSE(store().cache.remote_route_ids_by_key.contains(pr->public_key));
}

// Route management lists the remote sets every second; the listing must not count as a use, or
// a set would never expire.
TEST_F(RouteSpecStoreRoutes, ListingRemoteRoutesDoesNotKeepThemAlive) {
  auto id = store().register_remote_private_route(remote_route(routes_node_id(hop_keys[0])));
  ASSERT_TRUE(id.has_value()) << id.error();
  node.advance(200'000'000);
  const auto listed = store().remote_route_views();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, *id);
  node.advance(100'000'000);
  EXPECT_TRUE(store().remote_route_views().empty());
  EXPECT_FALSE(store().is_route_id_remote(*id));
}

TEST_F(RouteSpecStoreRoutes, RemoteCacheEvictsTheLeastRecentlyUsedOf1025) {
  std::vector<std::pair<RouteId, PublicKey>> ids;
  for (int i = 0; i < 1024; ++i) {
    auto pr = remote_route(routes_node_id(hop_keys[0]));
    ids.emplace_back(*store().register_remote_private_route(pr), pr->public_key);
  }
  // The first one used again is no longer the least recent one.
  ASSERT_NE(store().best_remote_private_route(ids[0].first), nullptr);
  auto last = remote_route(routes_node_id(hop_keys[0]));
  ASSERT_TRUE(store().register_remote_private_route(last).has_value());
  std::shared_lock lock(store().cache_lock);
  EXPECT_EQ(store().cache.remote_route_sets.size(), 1024u);
  EXPECT_EQ(store().cache.dead_remote_routes, std::vector<RouteId>{ids[1].first});
  EXPECT_FALSE(store().cache.remote_route_ids_by_key.contains(ids[1].second));
  EXPECT_TRUE(store().cache.remote_route_ids_by_key.contains(ids[0].second));
}

TEST_F(RouteSpecStoreRoutes, LeasesCountUsesAndStopAtZero) {
  auto pr = remote_route(routes_node_id(hop_keys[0]));
  const RouteId id = *store().register_remote_private_route(pr);
  auto counts = [&] {
    std::shared_lock lock(store().cache_lock);
    const auto& set = *store().cache.remote_route_sets.peek(id);
    return std::pair<std::uint64_t, std::uint64_t>{set->lock_count.load(), set->key_lock_counts.at(pr->public_key).load()};
  };
  {
    auto lease = store().lease_remote_route_set(pr->public_key);
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(lease->id(), id);
    EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  }
  EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(store().lease_remote_route_set(keypair_public_key(brs0->generate_keypair())), nullptr);

  // A dead own set is released by its last user, not before.
  const KeyPair route = add_set({0, 1});
  const auto own_id = store().route_id_by_key(keypair_public_key(route));
  auto lease = store().lease_allocated_route_set(keypair_public_key(route));
  auto second = store().lease_allocated_route_set(keypair_public_key(route));
  ASSERT_NE(lease, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(store().allocated_route_set(*own_id)->lock_count.load(), 2u);
  store().allocated_route_set(*own_id)->dead.store(true);
  lease.reset();
  EXPECT_NE(store().allocated_route_set(*own_id), nullptr);
  second.reset();
  EXPECT_EQ(store().allocated_route_set(*own_id), nullptr);

  // A set that is not marked keeps living once nobody uses it.
  const KeyPair kept = add_set({1, 2});
  const auto kept_id = store().route_id_by_key(keypair_public_key(kept));
  store().lease_allocated_route_set(keypair_public_key(kept)).reset();
  ASSERT_NE(store().allocated_route_set(*kept_id), nullptr);
  EXPECT_EQ(store().allocated_route_set(*kept_id)->lock_count.load(), 0u);
  EXPECT_FALSE(store().allocated_route_set(*kept_id)->in_use());
}

// The end of a lease never takes a count below zero, and a key that is not in the set's table of
// use counts changes no key's count (nor enters the table): for own sets and for remote ones.
TEST_F(RouteSpecStoreRoutes, ALeaseEndingAtZeroOrOnAKeyNotCountedChangesNoCount) {
  const KeyPair own = add_set({1, 2});
  const PublicKey own_key = keypair_public_key(own);
  const AllocatedRouteSetPtr own_set = store().allocated_route_set(*store().route_id_by_key(own_key));
  auto remote = remote_route(routes_node_id(hop_keys[0]));
  const RouteId remote_id = *store().register_remote_private_route(remote);
  RemoteRouteSetPtr remote_set;
  {
    std::shared_lock lock(store().cache_lock);
    remote_set = *store().cache.remote_route_sets.peek(remote_id);
  }
  struct Sets {
    const char* name;
    std::function<RouteSetLeasePtr()> lease;
    std::atomic<std::uint64_t>& lock_count;
    std::map<PublicKey, std::atomic<std::uint64_t>>& key_counts;
    PublicKey key;
  };
  const Sets sets[] = {
      {"own", [&] { return store().lease_allocated_route_set(own_key); }, own_set->lock_count, own_set->key_lock_counts,
       own_key},
      {"remote", [&] { return store().lease_remote_route_set(remote->public_key); }, remote_set->lock_count,
       remote_set->key_lock_counts, remote->public_key},
  };
  for (const auto& s : sets) {
    SCOPED_TRACE(s.name);
    // Counts already at 0 when the lease ends (another holder's release came first).
    auto lease = s.lease();
    ASSERT_NE(lease, nullptr);
    ASSERT_EQ(s.key_counts.at(s.key).load(), 1u);
    s.key_counts.at(s.key).store(0);
    s.lock_count.store(0);
    lease.reset();
    EXPECT_EQ(s.key_counts.at(s.key).load(), 0u);
    EXPECT_EQ(s.lock_count.load(), 0u);

    // The key left the table while leased: its end changes the set's count only, and the key
    // stays out of the table.
    lease = s.lease();
    ASSERT_NE(lease, nullptr);
    s.key_counts.erase(s.key);
    lease.reset();
    EXPECT_FALSE(s.key_counts.contains(s.key));
    EXPECT_EQ(s.lock_count.load(), 0u);
    s.key_counts[s.key].store(0);
  }
}

TEST_F(RouteSpecStoreRoutes, SafeCompilationLayersAndCache) {
  const KeyPair safety = add_set({0, 1});
  const PublicKey safety_key = keypair_public_key(safety);
  // A stub private route of another node: the far end adds no hops, so a 1-hop spec takes 2.
  auto pr = remote_route(routes_node_id(hop_keys[3]), false);
  const SafetySpec spec{std::nullopt, 1, Stability::LowLatency, Sequencing::PreferUnordered};

  auto compiled = run(store().compile_safety_route(spec, pr, std::nullopt));
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  const CompiledSafetyRoute& c = **compiled;
  EXPECT_EQ(c.safety_route->public_key, safety_key);
  EXPECT_FALSE(c.optimized);
  EXPECT_FALSE(c.private_route_is_own);
  EXPECT_TRUE(c.first_hop.node_ref.same_entry(hops[0]));
  EXPECT_EQ(c.first_hop.filter, domain_filter(RoutingDomain::PublicInternet));

  // The first hop opens a hop layer (marker 0x00) naming the second; the second finds the private
  // route (marker 0x01).
  const auto& outer = std::get<RouteHopData>(c.safety_route->hops);
  Bytes plain = open_layer(*brs0, outer, safety_key, hop_keys[0]);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.back(), 0x00);
  RouteHop next = decode_hop_bytes(ByteView(plain.data(), plain.size() - 1));
  ASSERT_TRUE(std::holds_alternative<PeerInfoPtr>(next.node));
  EXPECT_EQ(std::get<PeerInfoPtr>(next.node)->node_ids.items.front(), routes_node_id(hop_keys[1]));
  Bytes inner = open_layer(*brs0, *next.next_hop, safety_key, hop_keys[1]);
  ASSERT_FALSE(inner.empty());
  EXPECT_EQ(inner.back(), 0x01);
  EXPECT_EQ(decode_private_route_bytes(ByteView(inner.data(), inner.size() - 1)), *pr);

  // The same request again: the very same compiled route.
  auto second = run(store().compile_safety_route(spec, pr, std::nullopt));
  EXPECT_EQ(second->get(), compiled->get());
  // The set gains a test time: compiled once more with node ids, then reused.
  store().record_test_success(safety_key, Ordering::Unordered, kStart);
  auto third = run(store().compile_safety_route(spec, pr, std::nullopt));
  EXPECT_NE(third->get(), compiled->get());
  EXPECT_TRUE((*third)->optimized);
  auto fourth = run(store().compile_safety_route(spec, pr, std::nullopt));
  EXPECT_EQ(fourth->get(), third->get());
  EXPECT_EQ(store().compiled_route_count(), 1u);

  // Released: the cached route is stale, and no other set (nor allocation) can take its place.
  ASSERT_TRUE(store().release_allocated_route(*store().route_id_by_key(safety_key)));
  auto after = run(store().compile_safety_route(spec, pr, std::nullopt));
  EXPECT_FALSE(after.has_value());
  EXPECT_EQ(store().compiled_route_count(), 0u);
}

// Equal requests at once: the first compiles while the others wait on its key, then take its route.
TEST_F(RouteSpecStoreRoutes, EqualConcurrentRequestsCompileOnce) {
  add_set({0, 1});
  auto pr = remote_route(routes_node_id(hop_keys[3]), false);
  const SafetySpec spec{std::nullopt, 1, Stability::LowLatency, Sequencing::PreferUnordered};
  std::vector<CompiledSafetyRoutePtr> got(3);
  {
    boost::asio::io_context io;
    RuntimeScope scope(io.get_executor());
    for (std::size_t i = 0; i < got.size(); ++i) {
      boost::asio::co_spawn(
          io,
          [&, i]() -> boost::asio::awaitable<void> {
            auto compiled = co_await store().compile_safety_route(spec, pr, std::nullopt);
            if (compiled) got[i] = *compiled;
          },
          boost::asio::detached);
    }
    io.run();
  }
  ASSERT_TRUE(got[0]);
  for (const auto& c : got) EXPECT_EQ(c.get(), got[0].get());
  EXPECT_EQ(store().compiled_route_count(), 1u);
}

// A compilation dropped while it holds its key (its task destroyed mid-way) lets the key go: the
// next equal request compiles instead of waiting for ever.
TEST_F(RouteSpecStoreRoutes, ADroppedCompilationFreesItsKey) {
  add_set({0, 1});
  auto pr = remote_route(routes_node_id(hop_keys[3]), false);
  const SafetySpec spec{std::nullopt, 1, Stability::LowLatency, Sequencing::PreferUnordered};
  bool first_finished = false;
  {
    boost::asio::io_context io;
    RuntimeScope scope(io.get_executor());
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          (void)co_await store().compile_safety_route(spec, pr, std::nullopt);
          first_finished = true;
        },
        boost::asio::detached);
    // Up to its first suspension (the key taken, the key agreement's yield), then dropped with the
    // context.
    io.run_one();
  }
  ASSERT_FALSE(first_finished) << "the compilation never suspended: nothing was dropped";
  EXPECT_EQ(store().compiled_route_count(), 0u);

  boost::asio::io_context io;
  RuntimeScope scope(io.get_executor());
  std::optional<APIResult<CompiledSafetyRoutePtr>> second;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { second.emplace(co_await store().compile_safety_route(spec, pr, std::nullopt)); },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(second.has_value()) << "the dropped compilation still holds its key";
  ASSERT_TRUE(second->has_value()) << second->error();
  EXPECT_EQ(store().compiled_route_count(), 1u);
}

TEST_F(RouteSpecStoreRoutes, CompilationRefusalsAndTheUnsafeForm) {
  add_set({0, 1});
  auto pr = remote_route(routes_node_id(hop_keys[3]), false);
  const SafetySpec spec{std::nullopt, 1, Stability::LowLatency, Sequencing::PreferUnordered};

  auto missing_reply = run(store().compile_safety_route(spec, pr, keypair_public_key(brs0->generate_keypair())));
  ASSERT_FALSE(missing_reply.has_value());
  EXPECT_EQ(missing_reply.error().kind(), BriselAPIError::Kind::TryAgain);
  EXPECT_NE(missing_reply.error().to_string().find("safety route id missing, try again later"), std::string::npos);

  PrivateRoute sealed{pr->public_key, RouteHopData{}};
  auto no_first = run(store().compile_safety_route(spec, std::make_shared<const PrivateRoute>(sealed), std::nullopt));
  ASSERT_FALSE(no_first.has_value());
  EXPECT_NE(no_first.error().to_string().find("compiled private route should have first hop"), std::string::npos);

  // A first-hop peer info without an id of the route's kind is an error, not a stop.
  auto stray = std::make_shared<PeerInfo>(*public_peer(routes_node_id(hop_keys[3]), 40));
  stray->node_ids.items.front().kind = CryptoKind("ZZZ0");
  auto stray_route = remote_route(stray, false);
  auto refused = run(store().compile_safety_route(spec, stray_route, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("compiled private route should have first hop"), std::string::npos);
  EXPECT_FALSE(store().register_remote_private_route(stray_route).has_value());

  PrivateRoute other_kind = *pr;
  other_kind.public_key.kind = CryptoKind("ZZZ0");
  auto kind = run(store().compile_safety_route(spec, std::make_shared<const PrivateRoute>(other_kind), std::nullopt));
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().kind(), BriselAPIError::Kind::InvalidArgument);

  // Unsafe: the node's own key pair, the private route itself, compiled anew at every call.
  auto a = run(store().compile_safety_route(Sequencing::EnsureOrdered, pr, std::nullopt));
  auto b = run(store().compile_safety_route(Sequencing::EnsureOrdered, pr, std::nullopt));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_NE(a->get(), b->get());
  EXPECT_TRUE((*a)->optimized);
  EXPECT_EQ((*a)->safety_route->public_key, node.table->public_key(CRYPTO_KIND_BRS0));
  EXPECT_EQ(std::get<PrivateRoute>((*a)->safety_route->hops), *pr);
  EXPECT_EQ((*a)->first_hop.sequencing, Sequencing::EnsureOrdered);
}

TEST_F(RouteSpecStoreRoutes, SelectionHopCountsAndPreferredRoute) {
  const KeyPair two = add_set({0, 1});
  const auto two_id = *store().route_id_by_key(keypair_public_key(two));
  DirectionSet outbound = set_of<DirectionSet>(Direction::Outbound);
  struct Case {
    std::uint64_t hops;
    bool joins;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{0, false, "safety route hop count is zero"},
                                         {5, false, "safety route hop count too long"},
                                         {1, false, ""},
                                         {2, true, ""}}) {
    SCOPED_TRACE(c.hops);
    auto got = run(store().select_or_allocate_route(SafetySpec{std::nullopt, c.hops, Stability::LowLatency,
                                                               Sequencing::PreferUnordered},
                                                    CRYPTO_KIND_BRS0, {}, c.joins, outbound));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->id, two_id);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos);
    }
  }
  // A preferred route is taken whatever its length, unless it passes an excluded node.
  const KeyPair three = add_set({1, 2, 3});
  const auto three_id = *store().route_id_by_key(keypair_public_key(three));
  const SafetySpec preferred{three_id, 1, Stability::Reliable, Sequencing::EnsureOrdered};
  auto taken = run(store().select_or_allocate_route(preferred, CRYPTO_KIND_BRS0, {}, false, outbound));
  EXPECT_EQ(taken->id, three_id);
  auto avoided = run(store().select_or_allocate_route(
      SafetySpec{three_id, 1, Stability::LowLatency, Sequencing::PreferUnordered}, CRYPTO_KIND_BRS0,
      {routes_node_id(hop_keys[3])}, false, outbound));
  EXPECT_EQ(avoided->id, two_id);
}

TEST_F(RouteSpecStoreRoutes, PrivateRouteHopChecks) {
  const KeyPair route = add_set({0, 1, 2});
  const PublicKey key = keypair_public_key(route);
  const Bytes data(100, 9);
  auto sign = [&](std::size_t h) { return *brs0->sign(keypair_public_key(hop_keys[h]), keypair_secret_key(hop_keys[h]), data); };
  // Signature k belongs to the hop at position n-1-k; the hop at 0 hands the operation over.
  const std::vector<Signature> good{sign(2), sign(1)};
  auto verify = [&](std::vector<Signature> sigs, NodeId sender, Bytes payload) {
    return run(store().verify_private_route_hops(key, std::move(sigs), std::move(payload), sender, Sequencing::EnsureOrdered));
  };
  auto ok = verify(good, routes_node_id(hop_keys[0]), data);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->safety_spec.preferred_route, store().route_id_by_key(key));
  EXPECT_EQ(ok->safety_spec.hop_count, 3u);
  EXPECT_EQ(ok->safety_spec.sequencing, Sequencing::EnsureOrdered);
  EXPECT_EQ(ok->secret, keypair_secret_key(route));

  testing::LogCapture logs;
  EXPECT_FALSE(verify({good[0]}, routes_node_id(hop_keys[0]), data).has_value());
  EXPECT_EQ(log_count(logs, "wrong number of signatures (1 should be 2)"), 1u);
  EXPECT_FALSE(verify({good[0], good[1], good[1]}, routes_node_id(hop_keys[0]), data).has_value());
  // Relayed by another node: refused after the signatures checked out.
  EXPECT_FALSE(verify(good, routes_node_id(hop_keys[3]), data).has_value());
  EXPECT_EQ(log_count(logs, "received routed operation from the wrong hop"), 1u);
  // Another hop's signature, and a changed payload.
  EXPECT_FALSE(verify({sign(1), sign(1)}, routes_node_id(hop_keys[0]), data).has_value());
  EXPECT_FALSE(verify(good, routes_node_id(hop_keys[0]), Bytes(100, 8)).has_value());
  EXPECT_EQ(log_count(logs, "invalid signature for hop 0"), 2u);
  EXPECT_TRUE(verify(good, routes_node_id(hop_keys[0]), data).has_value());
  EXPECT_FALSE(run(store().verify_private_route_hops(keypair_public_key(hop_keys[3]), good, data,
                                                     routes_node_id(hop_keys[0]), Sequencing::PreferOrdered))
                   .has_value());
  EXPECT_EQ(log_count(logs, "route id does not exist for key"), 1u);
}

}  // namespace
}  // namespace brisel::rt_test
