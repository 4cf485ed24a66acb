// Relay management and the ping validations over a routing table whose PublicInternet domain is
// the real controller: which nodes may relay, how kept relays are ranked, the random pick among
// the fastest, the compilation builder, whole passes with their commits, and the keepalives.
#include <gtest/gtest.h>

#include "brisel-core/src/node/routing_domains_discovery_bridge.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/routing_table/routing_domains/text_forms.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"

namespace brisel::rd_relays_test {
namespace {

using rt_test::kStart;
using test::run;

constexpr TransportKey kRelayUdp6{ProtocolType::UDP, AddressType::IPV6};

Address relay_v6(std::uint16_t group) {
  auto a = *Address::parse_ipv6("2a01::1");
  a.octets[2] = static_cast<std::uint8_t>(group >> 8);
  a.octets[3] = static_cast<std::uint8_t>(group);
  return a;
}

DialInfoDetail relay_detail(DialInfoClass c, DialInfo d) { return DialInfoDetail{c, std::move(d)}; }

// A routing table with the real controllers, a moved clock, a scripted random draw and a ping queue
// the test reads.
struct RelayNode {
  std::shared_ptr<test::ScratchDir> dir = std::make_shared<test::ScratchDir>();
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<std::atomic<Timestamp>> clock = std::make_shared<std::atomic<Timestamp>>(kStart);
  std::shared_ptr<std::atomic<std::uint32_t>> draw = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::optional<PingValidationQueue::Receiver>> receiver =
      std::make_shared<std::optional<PingValidationQueue::Receiver>>();
  std::function<std::vector<PingDestination>()> watchers;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<TableStore> store;
  std::shared_ptr<RoutingTable> table;

  RelayNode() {
    auto config = std::make_shared<BriselConfig>(new_default_config("rd-relays", "", "", dir->str()));
    config->table_store.directory = (dir->path() / "tables").string();
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(TableStoreOptions{secrets, [] { return std::uint64_t{1}; }});
    auto c = clock;
    auto r = draw;
    RoutingDomainsOptions options;
    options.clock = [c] { return c->load(); };
    options.random = [r] { return r->load(); };
    options.active_watch_nodes = [this] { return watchers ? watchers() : std::vector<PingDestination>{}; };
    RoutingTableOptions rt;
    rt.controller_factory = routing_domain_controller_factory(options);
    rt.clock = [c] { return c->load(); };
    auto slot = receiver;
    rt.ping_validation_processor = [slot](const BriselComponentRegistry&, StopToken, PingValidationQueue::Receiver q) {
      slot->emplace(std::move(q));
      return spawn([]() -> boost::asio::awaitable<void> { co_return; }());
    };
    registry->register_with<RoutingTable>(std::move(rt));
    registry->register_component<RoutingDomainsDiscoveryBridge>();
    store = registry->lookup<TableStore>();
    table = registry->lookup<RoutingTable>();
    EXPECT_TRUE(run(store->init()).has_value());
    EXPECT_TRUE(run(table->init()).has_value());
    EXPECT_TRUE(run(table->startup()).has_value());
  }
  ~RelayNode() {
    run(table->stop_tasks());
    run(table->pre_terminate());
    run(table->terminate());
    table.reset();
    run(store->pre_terminate());
    run(store->terminate());
    store.reset();
    registry->release_components();
  }
  std::shared_ptr<PublicInternetRoutingDomainController> pi() const {
    return std::dynamic_pointer_cast<PublicInternetRoutingDomainController>(
        table->routing_domain_controller(RoutingDomain::PublicInternet));
  }
  std::vector<PingValidationBatch> batches() {
    std::vector<PingValidationBatch> out;
    while (auto b = (*receiver)->try_receive()) out.push_back(std::move(*b));
    return out;
  }
  NodeId id(unsigned bucket, std::uint32_t salt) const {
    return rt_test::id_in_bucket(table->node_id(CRYPTO_KIND_BRS0), bucket, salt);
  }
  // A relay candidate: RLAY, IPv6 dial info of the given kinds, answering steadily over UDP/IPv6
  // with the given tm90.
  NodeRef candidate(std::uint32_t n, TimestampDuration tm90, bool with_tcp = true) {
    const Address a = relay_v6(static_cast<std::uint16_t>(n));
    std::vector<DialInfoDetail> details = {relay_detail(DialInfoClass::Direct, DialInfoUDP{SocketAddress{a, 5150}})};
    if (with_tcp) details.push_back(relay_detail(DialInfoClass::Direct, DialInfoTCP{SocketAddress{a, 5150}}));
    auto info = rt_test::peer_info(id(10 + n % 200, n), RoutingDomain::PublicInternet, details, kStart, true,
                                   {Capability("RLAY")});
    auto ref = table->register_node_with_peer_info(info, false);
    EXPECT_TRUE(ref.has_value());
    ref->node_ref.operate_mut([&](BucketEntryLiveState& st) {
      st.answer_rcvd(kStart - 2'000'000, kStart - 1'000'000, 1, kRelayUdp6);
      st.peer_stats.latency = LatencyStats{tm90, tm90, tm90, tm90, tm90, tm90, tm90};
    });
    return ref->node_ref;
  }
  // An IPv4-only node on 11.0.0.1: every IPv6 transport and ordering needs a relay.
  void configure_ipv4_only() {
    auto editor = pi()->edit();
    editor->changes().push_back(SetInterfaceAddressesChange{
        {IfAddress{Ifv4Addr{Ipv4Addr({11, 0, 0, 1}), Ipv4Addr({255, 0, 0, 0}), std::nullopt}}}});
    editor->setup_network({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}});
    const Address v4 = Address::ipv4({11, 0, 0, 1});
    editor->add_dial_info_detail(relay_detail(DialInfoClass::Direct, DialInfoUDP{SocketAddress{v4, 5150}}));
    editor->add_dial_info_detail(relay_detail(DialInfoClass::Direct, DialInfoTCP{SocketAddress{v4, 5150}}));
    editor->set_confirmed(true);
    editor->commit();
  }
  // Adds direct IPv6 dial info of every kind (and WS over IPv4) to the IPv4-only node: no
  // transport needs a relay any more.
  void make_directly_reachable() {
    auto editor = pi()->edit();
    editor->changes().push_back(SetInterfaceAddressesChange{
        {IfAddress{Ifv4Addr{Ipv4Addr({11, 0, 0, 1}), Ipv4Addr({255, 0, 0, 0}), std::nullopt}},
         IfAddress{Ifv6Addr{Ipv6Addr(relay_v6(0x7777).octets), Ipv6Addr(Address::parse_ipv6("ffff:ffff::")->octets),
                            std::nullopt}}}});
    for (const auto& d : {DialInfo{DialInfoUDP{SocketAddress{relay_v6(0x7777), 5150}}},
                          DialInfo{DialInfoTCP{SocketAddress{relay_v6(0x7777), 5150}}}}) {
      editor->add_dial_info_detail(relay_detail(DialInfoClass::Direct, d));
    }
    editor->add_dial_info_detail(relay_detail(
        DialInfoClass::Direct,
        *try_ws(SocketAddress{relay_v6(0x7777), 5150}, "ws://[" + relay_v6(0x7777).to_string() + "]:5150/ws")));
    editor->add_dial_info_detail(relay_detail(
        DialInfoClass::Direct, *try_ws(SocketAddress{Address::ipv4({11, 0, 0, 1}), 5150}, "ws://11.0.0.1:5150/ws")));
    editor->commit();
  }
  std::shared_ptr<const RelayCompilation> compilation() const {
    return pi()->with_detail([](const RoutingDomainDetail& d) { return d.relay_compilation(); });
  }
};

// ---- the pure parts, on snapshots of real entries ----

class RelaySnapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    node.configure_ipv4_only();
    node.candidate(1, 1'000);
    auto set = node.table->take_entry_snapshot(kStart, BucketEntryState::Punished);
    ASSERT_EQ(set->size(), 1u);
    base = std::make_shared<EntrySnapshot>((*set)[0]);
    base->state_reason = BucketEntryStateReason::reliable();
    ctx = node.pi()->relay_candidate_context();
  }
  RelayNode node;
  std::shared_ptr<EntrySnapshot> base;
  RelayCandidateContext ctx;
};

TEST_F(RelaySnapshots, RelayFilterRefusesEachMissingCondition) {
  auto with_info = [](EntrySnapshot s, const std::function<void(PeerInfo&)>& change) {
    auto copy = std::make_shared<PeerInfo>(*s.public_internet.peer_info);
    change(*copy);
    s.public_internet.peer_info = copy;
    return s;
  };
  const PeerInfoPtr own = ctx.own_peer_info;
  const struct {
    const char* name;
    std::function<EntrySnapshot(EntrySnapshot)> change;
    bool accepted;
  } cases[] = {
      {"suitable", [](EntrySnapshot s) { return s; }, true},
      {"unreliable", [](EntrySnapshot s) { s.state_reason = BucketEntryStateReason::unreliable(); return s; }, true},
      {"initial", [](EntrySnapshot s) { s.state_reason = BucketEntryStateReason::initial(); return s; }, false},
      {"on the local network",
       [](EntrySnapshot s) { s.local_network.peer_info = s.public_internet.peer_info; return s; }, false},
      {"protected span tm90 exactly 20 s",
       [](EntrySnapshot s) { s.protected_drop_span = LatencyStats{0, 0, 0, 20'000'000, 0, 0, 0}; return s; }, true},
      {"protected span tm90 19.999999 s",
       [](EntrySnapshot s) { s.protected_drop_span = LatencyStats{0, 0, 0, 19'999'999, 0, 0, 0}; return s; }, false},
      {"no public peer info", [](EntrySnapshot s) { s.public_internet.peer_info = nullptr; return s; }, false},
      {"relays through us",
       [&](EntrySnapshot s) {
         return with_info(s, [&](PeerInfo& p) {
           RelayInfo r;
           r.node_ids = own->node_ids;
           p.node_info.relay_info_list.push_back(r);
         });
       },
       false},
      {"no RLAY", [&](EntrySnapshot s) { return with_info(s, [](PeerInfo& p) { p.node_info.capabilities.clear(); }); }, false},
      {"missing our envelope version",
       [&](EntrySnapshot s) { return with_info(s, [](PeerInfo& p) { p.node_info.envelope_support = {FourCC("ZZZ0")}; }); },
       false},
      {"no steady transport", [](EntrySnapshot s) { s.per_transport_stats.clear(); return s; }, false},
      {"a lost question on its transport",
       [](EntrySnapshot s) { s.per_transport_stats[kRelayUdp6].recent_lost_questions = 1; return s; }, false},
      {"only a port-restricted dial info",
       [&](EntrySnapshot s) {
         return with_info(s, [](PeerInfo& p) {
           for (auto& d : p.node_info.dial_info_detail_list) d.class_ = DialInfoClass::PortRestrictedNAT;
         });
       },
       false},
      {"only a Mapped WS dial info, steady over UDP alone",
       [&](EntrySnapshot s) {
         return with_info(s, [](PeerInfo& p) {
           p.node_info.dial_info_detail_list = {
               relay_detail(DialInfoClass::Mapped, DialInfoWS{SocketAddress{relay_v6(1), 5150}, "[2a01:1::1]:5150/ws"})};
         });
       },
       false},
      {"an address in our own IPv4 block",
       [&](EntrySnapshot s) {
         return with_info(s, [](PeerInfo& p) {
           p.node_info.dial_info_detail_list.push_back(
               relay_detail(DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({11, 0, 0, 1}), 6000}}));
         });
       },
       false},
      {"another IPv4 address",
       [&](EntrySnapshot s) {
         return with_info(s, [](PeerInfo& p) {
           p.node_info.dial_info_detail_list.push_back(
               relay_detail(DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({11, 0, 0, 2}), 6000}}));
         });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_node_filter(ctx, c.change(*base)), c.accepted);
  }
  // IPv6 blocks are /56: an own address in the candidate's /56 refuses it, one outside does not.
  auto own_v6 = [&](const char* text) {
    RelayCandidateContext c = ctx;
    auto info = std::make_shared<PeerInfo>(*c.own_peer_info);
    info->node_info.dial_info_detail_list.push_back(
        relay_detail(DialInfoClass::Direct, DialInfoUDP{SocketAddress{*Address::parse_ipv6(text), 5150}}));
    c.own_peer_info = info;
    return c;
  };
  EXPECT_FALSE(relay_node_filter(own_v6("2a01:1:0:ff::9"), *base));
  EXPECT_TRUE(relay_node_filter(own_v6("2a01:1:0:100::9"), *base));
  // Until the node has its own peer info it cannot rule out a candidate that relays through it or
  // shares its block, so it takes none.
  RelayCandidateContext no_own = ctx;
  no_own.own_peer_info = nullptr;
  EXPECT_FALSE(relay_node_filter(no_own, *base));
}

TEST_F(RelaySnapshots, RankingAndTheFastestShareOfTheDraw) {
  // 21 candidates with tm90 1..21 ms, all Reliable, fastest first.
  for (std::uint32_t i = 2; i <= 21; ++i) node.candidate(i, i * 1'000);
  auto taken = node.table->take_entry_snapshot(kStart, BucketEntryState::Punished);
  EntrySnapshotSet all(taken->begin(), taken->end());
  ASSERT_EQ(all.size(), 21u);
  for (auto& s : all) s.state_reason = BucketEntryStateReason::reliable();
  std::sort(all.begin(), all.end(), [](const EntrySnapshot& a, const EntrySnapshot& b) { return a.latency->tm90 < b.latency->tm90; });
  auto first = [&](std::size_t n) { return EntrySnapshotSet(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)); };

  auto set7 = first(7);
  auto rank_of = [&](const EntrySnapshotSet& set, std::size_t i) {
    return relay_relative_performance(set, ctx, set[i].node_ids.items[0]);
  };
  ASSERT_TRUE(rank_of(set7, 2));
  EXPECT_EQ(rank_of(set7, 2)->rank, 2u);
  EXPECT_EQ(rank_of(set7, 2)->total, 7u);
  EXPECT_NEAR(rank_of(set7, 2)->percent, 71.43f, 0.005f);
  EXPECT_NEAR(rank_of(set7, 3)->percent, 57.14f, 0.005f);
  EXPECT_EQ(rank_of(set7, 0)->percent, 100.0f);
  EXPECT_FALSE(relay_relative_performance(set7, ctx, node.id(61, 1)));
  // A Reliable candidate ranks before an Unreliable one however fast that one is.
  auto mixed = first(3);
  mixed[0].state_reason = BucketEntryStateReason::unreliable();
  EXPECT_EQ(rank_of(mixed, 0)->rank, 2u);

  // Which candidates a draw can reach: the fastest 1 of 7, 2 of 8, 4 of 21.
  for (const auto& [n, reachable] : {std::pair{7u, 1u}, std::pair{8u, 2u}, std::pair{21u, 4u}}) {
    SCOPED_TRACE(n);
    const auto set = first(n);
    std::set<std::size_t> picked;
    for (std::uint32_t r = 0; r < 50; ++r) {
      auto pick = select_relay_node(*node.table, set, {}, ctx, kRelaySelectionPercentile, [r] { return r; });
      ASSERT_TRUE(pick);
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (set[i].node_ref.same_entry(*pick)) picked.insert(i);
      }
    }
    std::set<std::size_t> expected;
    for (std::size_t i = 0; i < reachable; ++i) expected.insert(i);
    EXPECT_EQ(picked, expected);
  }
  // Excluded ids are never drawn; nothing left is none.
  std::set<NodeId> excluded{all[0].node_ids.items[0]};
  auto pick = select_relay_node(*node.table, first(7), excluded, ctx, kRelaySelectionPercentile, [] { return 0u; });
  ASSERT_TRUE(pick);
  EXPECT_TRUE(pick->same_entry(all[1].node_ref));
  for (const auto& s : set7) excluded.insert(s.node_ids.items[0]);
  EXPECT_FALSE(select_relay_node(*node.table, set7, excluded, ctx, kRelaySelectionPercentile, [] { return 0u; }));
}

TEST_F(RelaySnapshots, BuilderCoversTransportsOrderingsAndKeepalives) {
  auto relay_of = [&](std::uint32_t n, std::vector<DialInfoDetail> details) {
    auto info = rt_test::peer_info(node.id(80 + n, n), RoutingDomain::PublicInternet, std::move(details), kStart, true,
                                   {Capability("RLAY")});
    auto ref = node.table->register_node_with_peer_info(info, false);
    EXPECT_TRUE(ref.has_value());
    return make_inbound_relay(ref->node_ref);
  };
  const Address a = relay_v6(900);
  const Address b = relay_v6(901);
  auto requirements = node.pi()->with_detail([](const RoutingDomainDetail& d) { return d.relay_requirements(); });
  ASSERT_EQ(requirements->need_relay_transports.size(), 4u);  // UDP, TCP and WS over IPv6, WS over IPv4

  // A UDP-only relay covers one transport and the unordered ordering; the ordered one is left.
  RelayCompilationBuilder builder = new_relay_compilation_state(requirements);
  EXPECT_TRUE(builder.add_relay(relay_of(1, {relay_detail(DialInfoClass::Direct, DialInfoUDP{SocketAddress{a, 1}})})));
  EXPECT_FALSE(builder.finish());
  // A second UDP relay covers nothing new.
  EXPECT_FALSE(builder.add_relay(relay_of(2, {relay_detail(DialInfoClass::Direct, DialInfoUDP{SocketAddress{b, 1}})})));
  // Blocked dial info covers nothing either.
  EXPECT_FALSE(builder.add_relay(relay_of(3, {relay_detail(DialInfoClass::Blocked, DialInfoTCP{SocketAddress{b, 2}})})));
  // A TCP relay covers the ordered ordering: WS is still uncovered, which does not stop a compilation.
  EXPECT_TRUE(builder.add_relay(relay_of(4, {relay_detail(DialInfoClass::Direct, DialInfoTCP{SocketAddress{b, 3}})})));
  EXPECT_TRUE(builder.transports_left());
  auto done = builder.finish();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->relays.size(), 2u);
  // Each relay pings the first usable dial info of each ordering it has.
  EXPECT_EQ(done->relays[0].pings.size(), 1u);
  EXPECT_EQ(done->relays[0].dial_info_details.size(), 1u);
  EXPECT_EQ(done->relays[1].pings.size(), 1u);
}

// ---- text forms ----

TEST(RelayTextForms, RequirementsAndACompilationWithoutRelays) {
  auto requirements = std::make_shared<RelayRequirements>();
  requirements->ports = {LowLevelPort{ProtocolType::UDP, AddressType::IPV4, 5150}};
  requirements->protocol_to_port = {{{ProtocolType::UDP, AddressType::IPV4}, {ProtocolType::UDP, 5150}}};
  requirements->outbound_protocols.insert(ProtocolType::UDP);
  requirements->outbound_protocols.insert(ProtocolType::TCP);
  requirements->address_types.insert(AddressType::IPV4);
  requirements->need_relay_transports = {{ProtocolType::TCP, AddressType::IPV6}, {ProtocolType::UDP, AddressType::IPV6}};
  requirements->need_relay_orderings = {{true, AddressType::IPV6}};
  requirements->need_nat_keepalives = {LowLevelPort{ProtocolType::UDP, AddressType::IPV4, 5150}};
  const std::string text =
      "routing_domain: PublicInternet\n"
      "low_level_port_info:\n"
      "    Ports: [UDP/IPV4:5150]\n"
      "    Mapping: [UDP/IPV4 -> UDP:5150]\n"
      "dial_info_filter: UDP | TCP / IPV4\n"
      "need_relay_transports: [UDP/IPV6, TCP/IPV6]\n"
      "need_relay_orderings: [ordered/IPV6]\n"
      "need_nat_keepalives: [UDP/IPV4:5150]";
  EXPECT_EQ(relay_requirements_text(*requirements), text);
  EXPECT_EQ(relay_requirements_text(*requirements, true), text);

  // Each part indented under its heading; no relays reads "None" on a line of its own.
  const RelayCompilation empty{requirements, {}};
  const std::string compilation =
      "Requirements:\n"
      "    routing_domain: PublicInternet\n"
      "    low_level_port_info:\n"
      "        Ports: [UDP/IPV4:5150]\n"
      "        Mapping: [UDP/IPV4 -> UDP:5150]\n"
      "    dial_info_filter: UDP | TCP / IPV4\n"
      "    need_relay_transports: [UDP/IPV6, TCP/IPV6]\n"
      "    need_relay_orderings: [ordered/IPV6]\n"
      "    need_nat_keepalives: [UDP/IPV4:5150]\n"
      "Relays:\n"
      "    None";
  EXPECT_EQ(fmt_relay_compilation(empty), compilation);
  EXPECT_EQ(relay_manager_state_text(&empty), "Relay Compilation:\n" + indent_text(compilation));
  EXPECT_EQ(relay_manager_state_text(nullptr), "Relay Compilation:\n    None");
}

TEST_F(RelaySnapshots, ACompilationNumbersItsRelaysAndIndentsEachBelowItsNumber) {
  auto requirements = node.pi()->with_detail([](const RoutingDomainDetail& d) { return d.relay_requirements(); });
  auto builder = new_relay_compilation_state(requirements);
  // The state starts with every need of the requirements left and no relay.
  EXPECT_TRUE(builder.transports_left());
  EXPECT_TRUE(builder.relays().empty());
  NodeRef second = node.candidate(2, 2'000);
  ASSERT_TRUE(builder.add_relay(make_inbound_relay(second)));
  auto done = builder.finish();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->relays.size(), 1u);
  const RoutingDomainRelay& relay = done->relays[0];
  const std::string relay_lines = relay_text(relay);
  EXPECT_EQ(relay_lines.substr(0, relay_lines.find('\n')), "relay_id: " + typed_key_display(second.best_node_id()));
  EXPECT_NE(relay_lines.find("\nrelay_kind: Inbound\npings:\n    0: "), std::string::npos) << relay_lines;
  EXPECT_NE(relay_lines.find("\ndial_info_details:\n    0: Direct:"), std::string::npos) << relay_lines;

  const std::string text = fmt_relay_compilation(*done);
  const std::string tail = "\nRelays:\n    0:\n" + indent_text(indent_text(relay_lines));
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(text.substr(0, text.size() - tail.size()),
            "Requirements:\n" + indent_text(relay_requirements_text(*requirements)));
}

// ---- whole passes ----

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

TEST(RelayManagement, ChoosesTheFastestAndReRanksAfterTenSeconds) {
  RelayNode node;
  node.configure_ipv4_only();
  auto pi = node.pi();
  ASSERT_EQ(pi->compute_domain_state().inbound_stage, RoutingDomainInboundStage::NeedsRelays);
  std::vector<NodeRef> candidates;
  for (std::uint32_t i = 1; i <= 8; ++i) candidates.push_back(node.candidate(i, i * 1'000));

  testing::LogCapture logs;
  const Timestamp t0 = kStart;
  pi->relay_management(t0);
  auto first = node.compilation();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->relays.size(), 1u);
  EXPECT_TRUE(first->relays[0].relay_node.node_ref.same_entry(candidates[0]));
  EXPECT_EQ(first->relays[0].relay_id, candidates[0].best_node_id());
  // UDP and TCP over IPv6 are covered through it, each pinged once.
  EXPECT_EQ(first->relays[0].dial_info_details.size(), 2u);
  EXPECT_EQ(first->relays[0].pings.size(), 2u);
  // The relay lets the domain publish, with the relay in its peer info.
  EXPECT_EQ(pi->compute_domain_state().inbound_stage, RoutingDomainInboundStage::ReadyToPublish);
  ASSERT_TRUE(pi->published_peer_info());
  ASSERT_EQ(pi->published_peer_info()->node_info.relay_info_list.size(), 1u);
  EXPECT_EQ(pi->published_peer_info()->node_info.relay_info_list[0].node_ids, candidates[0].node_ids());

  // The relay turns slow. Exactly 10 s after it was chosen it is not ranked again...
  candidates[0].operate_mut([](BucketEntryLiveState& st) { st.peer_stats.latency->tm90 = 100'000; });
  logs.clear();
  pi->relay_management(t0 + 10'000'000);
  EXPECT_EQ(count_prefix(logs.messages("rtab"), "Relay tm90 is ("), 0u);
  EXPECT_TRUE(node.compilation()->relays[0].relay_node.node_ref.same_entry(candidates[0]));
  // ...one microsecond later it is, ranks last of 8 and makes way for the next fastest.
  pi->relay_management(t0 + 10'000'001);
  const auto lines = logs.messages("rtab");
  ASSERT_EQ(count_prefix(lines, "Relay tm90 is ("), 1u);
  EXPECT_EQ(count_prefix(lines, "Relay tm90 is (12.50% < 66.00%) (7 out of 8) (latency "), 1u);
  ASSERT_EQ(node.compilation()->relays.size(), 1u);
  EXPECT_TRUE(node.compilation()->relays[0].relay_node.node_ref.same_entry(candidates[1]));
  EXPECT_EQ(count_prefix(lines, "[PublicInternet] relays changed: ["), 1u);
}

TEST(RelayManagement, DeadRelaysGoAndAnUncoveredOrderingCommitsNothing) {
  RelayNode node;
  node.configure_ipv4_only();
  auto pi = node.pi();
  // Only UDP candidates: the ordered IPv6 need stays uncovered, so no compilation at all.
  node.candidate(1, 1'000, false);
  testing::LogCapture logs;
  pi->relay_management(kStart);
  EXPECT_FALSE(node.compilation());
  EXPECT_EQ(count_prefix(logs.messages("rtab"), "[PublicInternet] relays changed"), 0u);

  // A TCP-capable candidate appears: chosen with the first.
  auto tcp = node.candidate(2, 500);
  pi->relay_management(kStart + 1);
  ASSERT_TRUE(node.compilation());
  ASSERT_EQ(node.compilation()->relays.size(), 1u);
  EXPECT_TRUE(node.compilation()->relays[0].relay_node.node_ref.same_entry(tcp));

  // It dies: dropped with its reason, and with nothing else covering the ordering the previous
  // compilation stays until a later pass can build one.
  tcp.operate_mut([](BucketEntryLiveState& st) { st.rpc_stats.unreachable = 1; });
  logs.clear();
  pi->relay_management(kStart + 2);
  const auto lines = logs.messages("rtab");
  EXPECT_EQ(count_prefix(lines, "Relay node is now Dead("), 1u);
  ASSERT_TRUE(node.compilation());
  EXPECT_TRUE(node.compilation()->relays[0].relay_node.node_ref.same_entry(tcp));

  // No longer needing relays (every IPv6 transport direct now) drops the compilation.
  node.make_directly_reachable();
  ASSERT_FALSE(pi->compute_domain_state().relays_required);
  pi->relay_management(kStart + 3);
  EXPECT_FALSE(node.compilation());
}

std::vector<std::string> relay_state_lines(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& m : logs.messages("rtab")) {
    if (m.rfind("Relay Compilation:\n", 0) == 0) out.push_back(m);
  }
  return out;
}

TEST(RelayManagement, LogsWhatItHoldsOncePerChangedCompilation) {
  RelayNode node;
  node.configure_ipv4_only();
  auto pi = node.pi();
  auto relay = node.candidate(1, 1'000);
  testing::LogCapture logs;
  pi->relay_management(kStart);
  ASSERT_TRUE(node.compilation());
  auto lines = relay_state_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], relay_manager_state_text(node.compilation().get()));
  EXPECT_NE(lines[0].find("\n    Relays:\n        0:\n            relay_id: " + typed_key_display(relay.best_node_id())),
            std::string::npos)
      << lines[0];

  // A pass that keeps the same relay says nothing more.
  logs.clear();
  pi->relay_management(kStart + 1);
  EXPECT_TRUE(relay_state_lines(logs).empty());

  // Needing no relay any more empties it, once.
  node.make_directly_reachable();
  logs.clear();
  pi->relay_management(kStart + 2);
  EXPECT_FALSE(node.compilation());
  EXPECT_EQ(relay_state_lines(logs), (std::vector<std::string>{"Relay Compilation:\n    None"}));
  logs.clear();
  pi->relay_management(kStart + 3);
  EXPECT_TRUE(relay_state_lines(logs).empty());
}

TEST(RelayManagement, UnusableDomainChangesNothing) {
  RelayNode node;
  auto pi = node.pi();
  node.candidate(1, 1'000);
  // Nothing configured: the inbound stage is below NeedsRelays.
  testing::LogCapture logs;
  pi->relay_management(kStart);
  EXPECT_FALSE(node.compilation());
  EXPECT_TRUE(logs.messages("rtab").empty());
}

TEST(PingValidations, RelayKeepalivesEveryTenSecondsAndWatchKeepalivesDeduplicated) {
  RelayNode node;
  node.configure_ipv4_only();
  auto pi = node.pi();
  auto relay = node.candidate(1, 1'000);
  pi->relay_management(kStart);
  ASSERT_TRUE(node.compilation());
  const NodeId relay_id = node.compilation()->relays[0].relay_id;

  auto watcher_a = PingDestination::node(FilteredNodeRef(relay, domain_filter(RoutingDomain::PublicInternet),
                                                         Sequencing::PreferUnordered));
  auto other = node.candidate(2, 2'000);
  auto watcher_b = PingDestination::node(FilteredNodeRef(other, domain_filter(RoutingDomain::PublicInternet),
                                                         Sequencing::PreferUnordered));
  int watch_asks = 0;
  node.watchers = [&] {
    ++watch_asks;
    return std::vector<PingDestination>{watcher_a, watcher_b, watcher_a};
  };
  auto named = [&](const std::vector<PingValidationBatch>& batches, std::string_view name) {
    std::vector<const PingValidationBatch*> out;
    for (const auto& b : batches) {
      if (b.name == name) out.push_back(&b);
    }
    return out;
  };
  node.batches();

  // 9.999999 s after the relay was chosen: no relay keepalive; the first pass keeps watches alive.
  ASSERT_TRUE(pi->ping_validations(kStart + 9'999'999).has_value());
  auto batches = node.batches();
  EXPECT_TRUE(named(batches, "RelayKeepalive(PublicInternet)").empty());
  auto watch = named(batches, "WatchKeepalive(PublicInternet)");
  ASSERT_EQ(watch.size(), 1u);
  ASSERT_EQ(watch[0]->validations.size(), 2u);
  EXPECT_EQ(watch[0]->validations[0].priority, 10u);
  EXPECT_EQ(watch[0]->validations[0].destination, watcher_a);
  EXPECT_EQ(watch[0]->validations[1].destination, watcher_b);

  // 10 s: one keepalive per ping of the relay, and its keepalive time moves.
  ASSERT_TRUE(pi->ping_validations(kStart + 10'000'000).has_value());
  batches = node.batches();
  auto keepalive = named(batches, "RelayKeepalive(PublicInternet)");
  ASSERT_EQ(keepalive.size(), 1u);
  EXPECT_EQ(keepalive[0]->validations.size(), 2u);
  EXPECT_EQ(keepalive[0]->validations[0].kind, static_cast<std::uint8_t>(PingValidationKind::Keepalive));
  EXPECT_TRUE(named(batches, "WatchKeepalive(PublicInternet)").empty());
  auto state = pi->with_detail([&](const RoutingDomainDetail& d) { return d.relay_state(relay_id); });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_keepalive, kStart + 10'000'000);
  EXPECT_EQ(state->last_optimized, kStart);

  // The watch keepalives come again 10 s after the first cycle, not before.
  ASSERT_TRUE(pi->ping_validations(kStart + 19'999'998).has_value());
  EXPECT_TRUE(named(node.batches(), "WatchKeepalive(PublicInternet)").empty());
  ASSERT_TRUE(pi->ping_validations(kStart + 19'999'999).has_value());
  EXPECT_EQ(named(node.batches(), "WatchKeepalive(PublicInternet)").size(), 1u);
  EXPECT_EQ(watch_asks, 2);
}

// A relay whose state is gone when its turn comes (relay management dropped it after the pass read
// the relay list) is skipped with its line; the other relays are kept alive as usual.
TEST(PingValidations, ARelayWithoutAStateIsSkippedAndTheOthersKeptAlive) {
  RelayNode node;
  node.configure_ipv4_only();
  auto pi = node.pi();
  node.candidate(1, 1'000);
  pi->relay_management(kStart);
  ASSERT_TRUE(node.compilation());
  const RoutingDomainRelay kept = node.compilation()->relays[0];
  ASSERT_FALSE(kept.pings.empty());
  RoutingDomainRelay dropped = kept;
  dropped.relay_id = NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 0x5a))};
  testing::LogCapture logs;
  const auto out = relay_keepalives(
      {dropped, kept},
      [&](const NodeId& id) -> std::optional<RoutingDomainRelayState> {
        if (id == kept.relay_id) return RoutingDomainRelayState{kStart, kStart};
        return std::nullopt;
      },
      kStart + 10'000'000, "ZZZ0");
  EXPECT_EQ(logs.messages("rtab"),
            std::vector<std::string>{"Relay state not found for relay " + typed_key_display(dropped.relay_id)});
  EXPECT_EQ(out.targets.size(), kept.pings.size());
  ASSERT_EQ(out.updates.size(), 1u);
  EXPECT_EQ(out.updates[0].first, kept.relay_id);
  EXPECT_EQ(out.updates[0].second, (RoutingDomainRelayState{kStart + 10'000'000, kStart}));
}

// ---- the native network's view of the domains ----

TEST(RoutingDomainsDiscoveryBridge, SurveyPeersAreFastDialValidatorsWithoutRelays) {
  const Address a = relay_v6(1);
  auto base = rt_test::peer_info(NodeId{}, RoutingDomain::PublicInternet,
                                 {relay_detail(DialInfoClass::Direct, DialInfoUDP{SocketAddress{a, 1}}),
                                  relay_detail(DialInfoClass::Mapped, DialInfoTCP{SocketAddress{a, 2}})},
                                 kStart, true, {Capability("DIAL")});
  auto changed = [&](const std::function<void(PeerInfo&)>& f) {
    auto p = std::make_shared<PeerInfo>(*base);
    f(*p);
    return PeerInfoPtr(p);
  };
  const struct {
    const char* name;
    PeerInfoPtr info;
    ProtocolType protocol;
    AddressType type;
    bool suitable;
  } cases[] = {
      {"udp over ipv6", base, ProtocolType::UDP, AddressType::IPV6, true},
      {"tcp over ipv6 (mapped)", base, ProtocolType::TCP, AddressType::IPV6, true},
      {"no ipv4 dial info", base, ProtocolType::UDP, AddressType::IPV4, false},
      {"no ws dial info", base, ProtocolType::WS, AddressType::IPV6, false},
      {"no DIAL", changed([](PeerInfo& p) { p.node_info.capabilities = {Capability("RLAY")}; }), ProtocolType::UDP,
       AddressType::IPV6, false},
      {"names a relay", changed([](PeerInfo& p) { p.node_info.relay_info_list.push_back(RelayInfo{}); }),
       ProtocolType::UDP, AddressType::IPV6, false},
      {"a restricted detail too",
       changed([&](PeerInfo& p) {
         p.node_info.dial_info_detail_list.push_back(
             relay_detail(DialInfoClass::AddressRestrictedNAT, DialInfoUDP{SocketAddress{a, 3}}));
       }),
       ProtocolType::UDP, AddressType::IPV6, false},
      {"no peer info", nullptr, ProtocolType::UDP, AddressType::IPV6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(survey_peer_suitable(c.info, c.protocol, c.type), c.suitable);
  }
}

TEST(RoutingDomainsDiscoveryBridge, ConfirmationReadsTheRealControllers) {
  RelayNode node;
  auto bridge = node.registry->lookup<RoutingDomainsDiscoveryBridge>();
  ASSERT_TRUE(bridge);
  constexpr auto kPI = RoutingDomain::PublicInternet;
  EXPECT_EQ(bridge->inbound_stage(kPI), DialInfoConfirmationStage::Invalid);
  EXPECT_EQ(bridge->inbound_stage(RoutingDomain::LocalNetwork), DialInfoConfirmationStage::Invalid);
  EXPECT_EQ(bridge->network_config(kPI), RoutingDomainNetworkConfig{});
  node.configure_ipv4_only();
  EXPECT_EQ(bridge->inbound_stage(kPI), DialInfoConfirmationStage::NeedsRelays);
  EXPECT_EQ(bridge->network_config(kPI).address_types, AddressTypeSet::all());
  EXPECT_TRUE(bridge->own_peer_info_has_dial_info(kPI));
  EXPECT_FALSE(bridge->own_peer_info_has_dial_info(RoutingDomain::LocalNetwork));

  // Peer counts come from the health figures: none before, the live count after.
  std::vector<NodeRef> peers;
  for (std::uint32_t i = 1; i <= 3; ++i) peers.push_back(node.candidate(i, i * 1'000));
  RoutingDomainSet none;
  node.table->update_health_state(none);
  const auto count = bridge->peer_count(kPI, CRYPTO_KIND_BRS0);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, node.pi()->domain_state_summary().entry_summary->per_crypto_kind.at(CRYPTO_KIND_BRS0).live.any_capabilities);
  EXPECT_FALSE(bridge->peer_count(kPI, CryptoKind("ZZZ0")));

  // Survey peers: only those offering DIAL, fastest first, at most `limit`.
  auto dial_peer = [&](std::uint32_t n, TimestampDuration latency) {
    auto info = rt_test::peer_info(node.id(100 + n, n), kPI,
                                   {relay_detail(DialInfoClass::Direct, DialInfoUDP{SocketAddress{relay_v6(500 + n), 1}})},
                                   kStart, true, {Capability("DIAL")});
    auto ref = node.table->register_node_with_peer_info(info, false);
    EXPECT_TRUE(ref.has_value());
    ref->node_ref.operate_mut([&](BucketEntryLiveState& st) {
      st.answer_rcvd(kStart - 2'000'000, kStart - 1'000'000, 1, kRelayUdp6);
      st.peer_stats.latency = LatencyStats{latency, latency, latency, latency, latency, latency, latency};
    });
    return ref->node_ref;
  };
  auto slow = dial_peer(1, 9'000);
  auto fast = dial_peer(2, 1'000);
  auto middle = dial_peer(3, 5'000);
  auto survey = bridge->find_survey_peers(ProtocolType::UDP, AddressType::IPV6, 2);
  ASSERT_EQ(survey.size(), 2u);
  EXPECT_EQ(survey[0].name, fast.to_string());
  EXPECT_EQ(survey[1].name, middle.to_string());
  EXPECT_TRUE(bridge->find_survey_peers(ProtocolType::TCP, AddressType::IPV6, 5).empty());

  bridge->unpublish_peer_info(kPI);
  EXPECT_FALSE(node.pi()->published_peer_info());
}

}  // namespace
}  // namespace brisel::rd_relays_test
