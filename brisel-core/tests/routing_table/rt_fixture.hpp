#pragma once
// A routing table over a real table store in a scratch folder, with fake routing domains and a
// clock the test moves. The node can be stopped and started again over the same folder.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-core/testing/fake_routing_domain_controller.hpp"

namespace brisel::rt_test {

using test::run;

inline constexpr Timestamp kStart = 1'700'000'000'000'000;

// Addresses: 10.x.x.x is LocalNetwork, everything else PublicInternet.
inline bool is_local(const Address& a) { return a.type == AddressType::IPV4 && a.octets[0] == 10; }

struct RtNode {
  std::shared_ptr<test::ScratchDir> dir = std::make_shared<test::ScratchDir>();
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  testing::FakeDomains domains;
  std::shared_ptr<std::atomic<Timestamp>> clock = std::make_shared<std::atomic<Timestamp>>(kStart);
  std::function<void(BriselConfig&)> configure;
  RoutingTableTasksFactory tasks_factory;
  PingValidationProcessor ping_processor;
  std::shared_ptr<RouteTestStore> route_store;
  // Components registered after the routing table (stand-ins for the network side).
  std::function<void(BriselComponentRegistry&)> extra_components;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<TableStore> store;
  std::shared_ptr<RoutingTable> table;
  ComponentResult init_result;

  RtNode() {
    domains.local_network->contains = [](const Address& a) { return is_local(a); };
    domains.public_internet->contains = [](const Address& a) { return !is_local(a); };
  }
  ~RtNode() { stop(); }

  ComponentResult start() {
    stop();
    auto config = std::make_shared<BriselConfig>(new_default_config("rt-test", "", "", dir->str()));
    config->table_store.directory = (dir->path() / "tables").string();
    if (configure) configure(*config);
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(TableStoreOptions{secrets, [] { return std::uint64_t{1}; }});
    auto c = clock;
    registry->register_with<RoutingTable>(
        RoutingTableOptions{domains.factory(), tasks_factory, ping_processor, [c] { return c->load(); }, {}, route_store, {}});
    if (extra_components) extra_components(*registry);
    store = registry->lookup<TableStore>();
    table = registry->lookup<RoutingTable>();
    auto s = run(store->init());
    EXPECT_TRUE(s.has_value());
    init_result = run(table->init());
    return init_result;
  }

  void stop() {
    if (table) {
      run(table->pre_terminate());
      run(table->terminate());
      table.reset();
    }
    if (store) {
      run(store->pre_terminate());
      run(store->terminate());
      store.reset();
    }
    if (registry) {
      registry->release_components();
      registry.reset();
    }
  }

  void advance(TimestampDuration us) { *clock += us; }
  NodeId own_id() const { return table->node_id(CRYPTO_KIND_BRS0); }
};

// A node id at the given bucket of `own`: the first `bucket` bits equal, the next one differs, and
// the rest from `salt`.
inline NodeId id_in_bucket(const NodeId& own, unsigned bucket, std::uint32_t salt) {
  Bytes b = own.value.bytes;
  for (unsigned bit = bucket + 1; bit < 256; ++bit) {
    const std::uint32_t x = (salt * 2654435761u) ^ (bit * 40503u);
    if ((x >> 7) & 1u) b[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    salt = salt * 1103515245u + 12345u;
  }
  b[bucket / 8] ^= static_cast<std::uint8_t>(0x80u >> (bucket % 8));
  return NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(b))};
}

// An enum set holding the given values.
template <class Set, class... E>
Set set_of(E... values) {
  Set s;
  (s.insert(values), ...);
  return s;
}

inline DialInfoDetail udp(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  return DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4(a), port}}};
}

// A peer info whose one BRS0 key is the id, with the given dial infos and one (fake) signature.
inline PeerInfoPtr peer_info(const NodeId& id, RoutingDomain d, std::vector<DialInfoDetail> dials,
                             Timestamp ts = kStart, bool signed_ = true, std::vector<Capability> caps = {}) {
  auto pi = std::make_shared<PeerInfo>();
  pi->routing_domain = d;
  pi->node_ids.items.push_back(id);
  pi->node_info.timestamp = ts;
  pi->node_info.envelope_support = {EnvelopeVersion("ENV0")};
  pi->node_info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(id.value.view())}};
  pi->node_info.capabilities = std::move(caps);
  pi->node_info.outbound_protocols = ProtocolTypeSet::all();
  pi->node_info.address_types = AddressTypeSet::all();
  pi->node_info.dial_info_detail_list = std::move(dials);
  if (signed_) pi->signatures.items.push_back(Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes(64, 7))});
  return pi;
}

// A public peer at 203.0.113-like addresses derived from n (never 10.x).
inline PeerInfoPtr public_peer(const NodeId& id, std::uint32_t n, Timestamp ts = kStart,
                               std::vector<Capability> caps = {}) {
  return peer_info(id, RoutingDomain::PublicInternet,
                   {udp({static_cast<std::uint8_t>(20 + n % 200), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 1},
                        5150)},
                   ts, true, std::move(caps));
}

}  // namespace brisel::rt_test
