/*
 * Builds a working route store in one constructor and takes it apart in the matching destructor.
 * Setup follows dependencies: components are registered, the table store starts before the routing
 * table, and the node's own signed peer info goes into the domain before the store is configured
 * with that domain. Hop nodes are then registered and one route set over them is entered in both
 * the store's cache and its content. A checked step that fails aborts the process, so no target
 * runs on a half-built node.
 */
#pragma once
// Shared by the route store fuzz targets: one started routing table over scratch files (made once
// a process), its route store configured over two registered hop nodes with their key pairs, and
// one allocated route set over them.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/testing/memory_user_secrets.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "brisel-core/testing/run_to_end.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "fuzz/rpc_fuzz_support.hpp"

namespace route_fuzz {

using namespace brisel;

// Aborting rather than throwing means no handler on the way out can swallow a failed check, and
// libFuzzer records the input as a crash.
[[noreturn]] inline void fail() { std::abort(); }

// Runs `aw` to its end on a context of its own; what it throws comes out (and ends the run).
template <class T>
T run(boost::asio::awaitable<T> aw) {
  return brisel::testing::run_to_end(std::move(aw));
}
inline void run(boost::asio::awaitable<void> aw) { brisel::testing::run_to_end(std::move(aw)); }

// Gives the route store fixed answers: no relays, and a contact method between any two peers, so
// reachability does not depend on what the peer infos say.
class FuzzRouteDomain final : public RouteAllocationDomain {
 public:
  // Null until the node's constructor sets it, which must happen before the store is configured.
  PeerInfoPtr own;
  PeerInfoPtr published_peer_info() const override { return own; }
  std::vector<NodeIdGroup> relay_node_ids() const override { return {}; }
  HopConstraints hop_constraints() const override { return HopConstraints{own}; }
  bool has_contact_method(const PeerInfoPtr&, const PeerInfoPtr&, Sequencing) const override { return true; }
};

// The node id is the public key's own bytes under the same kind, with no hashing, so ids and keys
// convert both ways.
inline NodeId node_id_of(const KeyPair& pair) {
  return NodeId{pair.kind, BareNodeId(keypair_public_key(pair).value.view())};
}

// A routing node's public peer info at 11.0.0.n, signed with its key.
inline PeerInfoPtr signed_peer(const KeyPair& key, std::uint8_t n) {
  NodeInfo info;
  info.timestamp = 1'700'000'000'000'000;
  info.envelope_support = {EnvelopeVersion("ENV0")};
  info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(keypair_public_key(key).value.view())}};
  info.capabilities = {Capability("ROUT")};
  info.outbound_protocols = ProtocolTypeSet::all();
  info.address_types = AddressTypeSet::all();
  info.dial_info_detail_list = {
      DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({11, 0, 0, n}), 5150}}}};
  // The signature is made over `info` as it stands here, so every field above must be filled in
  // first. The node ids and routing domain are set on the wrapper afterwards.
  PeerInfo pi = testing::make_signed_peer_info(info, key);
  pi.node_ids.items = {node_id_of(key)};
  pi.routing_domain = RoutingDomain::PublicInternet;
  return std::make_shared<const PeerInfo>(std::move(pi));
}

struct RouteStoreNode {
  std::filesystem::path dir;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<RoutingTable> table;
  std::shared_ptr<FuzzRouteDomain> domain = std::make_shared<FuzzRouteDomain>();
  CryptoSystemPtr brs0;
  std::vector<KeyPair> hop_keys;
  std::vector<NodeRef> hops;
  KeyPair set_key;
  RouteId set_id;

  // The process id in the folder name keeps fuzz processes running side by side out of each
  // other's tables.
  explicit RouteStoreNode(std::string_view folder)
      : dir(std::filesystem::temp_directory_path() / fmt::format("{}-{}", folder, ::getpid())) {
    // A process that crashed skips the destructor, and its id can come round again, so leftovers
    // are cleared before anything opens the folder.
    std::filesystem::remove_all(dir);
    auto config = std::make_shared<BriselConfig>(new_default_config("route-fuzz", "", "", dir.string()));
    config->table_store.directory = (dir / "tables").string();
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(
        TableStoreOptions{std::make_shared<testing::MemoryUserSecrets>(), [] { return std::uint64_t{1}; }});
    registry->register_with<RoutingTable>(RoutingTableOptions{});
    if (!run(registry->lookup<TableStore>()->init()).has_value()) fail();
    table = registry->lookup<RoutingTable>();
    if (!run(table->init()).has_value()) fail();
    brs0 = registry->lookup<Crypto>()->brs0();
    const KeyPair own = make_keypair(CRYPTO_KIND_BRS0, table->public_key(CRYPTO_KIND_BRS0).value,
                                     table->secret_key(CRYPTO_KIND_BRS0).value);
    domain->own = signed_peer(own, 1);
    store().configure(*registry, domain, 4, 1);
    for (std::uint8_t i = 0; i < 3; ++i) {
      hop_keys.push_back(brs0->generate_keypair());
      auto registered = table->register_node_with_peer_info(signed_peer(hop_keys.back(), static_cast<std::uint8_t>(10 + i)), true);
      if (!registered) fail();
      hops.push_back(registered->node_ref);
    }
    // One set over the first two hops, used both ways.
    set_key = brs0->generate_keypair();
    RouteSpecDetail route{keypair_secret_key(set_key), {}};
    // Hop order matters: index 0 is next to this node and index 1 is the far end.
    for (std::size_t h = 0; h < 2; ++h) {
      const NodeId id = node_id_of(hop_keys[h]);
      route.hops.push_back(PublicKey{id.kind, BarePublicKey(id.value.view())});
    }
    std::map<PublicKey, RouteSpecDetail> set;
    set.emplace(keypair_public_key(set_key), std::move(route));
    DirectionSet both;
    both.insert(Direction::Inbound);
    both.insert(Direction::Outbound);
    OrderingSet orderings;
    orderings.insert(Ordering::Unordered);
    auto detail = new_route_set_spec_detail(std::move(set), both, Stability::LowLatency, orderings, true);
    if (!detail) fail();
    auto id = generate_allocated_route_id(*detail, *brs0);
    if (!id) fail();
    set_id = *id;
    // Both locks are held across the two updates, so the cache and the content change together.
    std::unique_lock a(store().content_lock);
    std::unique_lock b(store().cache_lock);
    // This must precede the next call, which moves `detail` away.
    if (!cache_add_allocated_route_set(store().cache, set_id, *detail, {hops[0], hops[1]})) fail();
    add_detail(store().content, set_id, std::move(*detail));
  }
  // Teardown reverses setup: node references go before their table, the routing table ends before
  // the table store it was started on, and the folder is deleted last.
  ~RouteStoreNode() {
    hops.clear();
    run(table->terminate());
    run(registry->lookup<TableStore>()->terminate());
    table.reset();
    registry->release_components();
    std::filesystem::remove_all(dir);
  }
  // A copy would terminate the same table and delete the same folder twice.
  RouteStoreNode(const RouteStoreNode&) = delete;
  RouteStoreNode& operator=(const RouteStoreNode&) = delete;

  RouteSpecStore& store() { return table->route_spec_store(); }
};

}  // namespace route_fuzz
