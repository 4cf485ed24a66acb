// Route tests on a scripted route store: the probes built for allocated route sets and remote
// routes, what assembly failures mean, the outcome handlers (with the node offline or online), and
// lost-question accounting.
#include <gtest/gtest.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/routing_table/tasks/route_tests.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rt_probe_doubles.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel::rt_test {
namespace {

using Journal = std::vector<std::string>;
using testing::route_id_of;
using testing::route_key_of;

// Has to agree with the IPv4 address that flow() builds, because make_reliable files a flow from
// flow() under this key.
constexpr TransportKey kUdp4{ProtocolType::UDP, AddressType::IPV4};

UniqueFlow flow(ProtocolType p) {
  return UniqueFlow{Flow{PeerAddress{SocketAddress{Address::ipv4({192, 0, 2, 7}), 5150}, p}, std::nullopt}, std::nullopt};
}

// Runs a real routing table against a scripted route store and scripted online state. Probes
// travel from test_routes or record_lost_question through the table's ping queue, whose receiving
// end the fixture keeps, so a test reads them with batches() instead of having them sent. What the
// code asks of the store or the online detector ends up as text in the two journals, store and
// script, which tests compare in order. The outcome handlers are called directly with a made-up
// result, since no processor runs here to produce one.
class RtRouteTests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto slot = receiver_slot;
    // Stands in for the processor: it parks the receiver in the shared slot and returns a task
    // that finishes at once. Nothing else reads the queue, so batches wait there until batches()
    // takes them.
    node.ping_processor = [slot](const BriselComponentRegistry&, StopToken, PingValidationQueue::Receiver r) {
      slot->emplace(std::move(r));
      return spawn([]() -> boost::asio::awaitable<void> { co_return; }());
    };
    node.route_store = store;
    auto s = script;
    node.extra_components = [s](BriselComponentRegistry& r) { r.register_with<testing::ScriptedProbeServices>(s); };
    ASSERT_TRUE(node.start().has_value());
    ASSERT_TRUE(run(node.table->startup()).has_value());
    // These two nodes become the hops of each set made by add_set, which is where the expected hop
    // count of 2 comes from. They sit in different buckets, 2 and 3.
    hops.push_back(*node.table->create_node_ref({id_in_bucket(node.own_id(), 2, 1)}));
    hops.push_back(*node.table->create_node_ref({id_in_bucket(node.own_id(), 3, 2)}));
  }
  // The references go before the tasks are stopped. Members are destroyed in reverse order, so
  // node, declared after hops, goes first; references still held in hops would outlive it.
  void TearDown() override {
    hops.clear();
    run(node.table->stop_tasks());
  }
  // One seed byte gives both the route id and the key, so route n belongs to key n throughout.
  // That lets a test work out the journal text for a set from its number.
  void add_set(std::uint8_t b, OrderingSet orderings) {
    store->add_route_set(route_id_of(b), RouteSetProbeInfo{hops, route_key_of(b), orderings});
  }
  // Drains without waiting and stops at the first empty read, so a second call returns just what
  // was queued since. Needs the slot filled, which SetUp's startup has to have done.
  std::vector<PingValidationBatch> batches() {
    std::vector<PingValidationBatch> out;
    while (auto b = (*receiver_slot)->try_receive()) out.push_back(std::move(*b));
    return out;
  }
  // Doubles as a check: std::get throws if the destination is not a route target or its safety
  // selection holds no SafetySpec, and the test then fails. The reference points into p, so p must
  // outlive it.
  static const SafetySpec& spec_of(const PingValidation& p) {
    return std::get<SafetySpec>(std::get<PingRouteTarget>(p.destination.value).safety_selection);
  }
  std::uint32_t failed_sends(const NodeRef& n) {
    return n.operate([](const BucketEntryLiveState& st) { return st.rpc_stats.failed_to_send; });
  }

  // Shared between the fixture and the processor lambda, which holds its own copy of the pointer.
  // The inner optional stays empty until the processor is called with a receiver.
  std::shared_ptr<std::optional<PingValidationQueue::Receiver>> receiver_slot =
      std::make_shared<std::optional<PingValidationQueue::Receiver>>();
  std::shared_ptr<testing::RtRouteStoreDouble> store = std::make_shared<testing::RtRouteStoreDouble>();
  std::shared_ptr<testing::ProbeScript> script = std::make_shared<testing::ProbeScript>();
  std::vector<NodeRef> hops;
  RtNode node;
};

// Two sets with orderings {Unordered, Ordered} and {Ordered} give 2 + 1 = 3 probes, gathered in a
// single batch.
TEST_F(RtRouteTests, AllocatedRouteSetsGetOneLoopbackProbePerOrdering) {
  add_set(1, set_of<OrderingSet>(Ordering::Unordered, Ordering::Ordered));
  add_set(2, set_of<OrderingSet>(Ordering::Ordered));
  run(test_routes(*node.table, {route_id_of(1), route_id_of(2)}, kStart, 0));
  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].name, "RouteTest");
  const auto& p = b[0].validations;
  ASSERT_EQ(p.size(), 3u);
  // The index counts orderings within one set, so it runs 0, 1 for route 1 and starts again at 0
  // for route 2. Unordered maps to a mere preference, while Ordered becomes EnsureOrdered, so that
  // probe cannot pass by falling back to an unordered transport.
  const struct {
    std::uint8_t route;
    std::uint64_t index;
    Sequencing sequencing;
  } want[] = {{1, 0, Sequencing::PreferUnordered}, {1, 1, Sequencing::EnsureOrdered}, {2, 0, Sequencing::EnsureOrdered}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The index is what keeps route 1's two probes apart. With equal keys the second would be
    // refused as a repeat, as PingValidationState does in the destination ping test below.
    EXPECT_TRUE(p[i].key == PingValidationKey::route(route_id_of(want[i].route), want[i].index));
    EXPECT_EQ(spec_of(p[i]).sequencing, want[i].sequencing);
    EXPECT_EQ(spec_of(p[i]).hop_count, 2u);
    EXPECT_EQ(spec_of(p[i]).stability, Stability::Reliable);
    // The probe is sent out over the very route it is addressed to, which makes it a loopback: an
    // answer proves that route and not some other one.
    EXPECT_EQ(spec_of(p[i]).preferred_route, route_id_of(want[i].route));
    EXPECT_EQ(p[i].kind, static_cast<std::uint8_t>(PingValidationKind::RouteTest));
    EXPECT_TRUE(p[i].callback);
  }
  const auto k1 = typed_key_display(route_key_of(1));
  const auto k2 = typed_key_display(route_key_of(2));
  // Assembly happens once per set, not per probe: route 1 has two probes but one assemble and one
  // sent entry. The form is full because neither set has answered yet.
  EXPECT_EQ(store->take_journal(), (Journal{"assemble " + k1 + " full", "sent " + k1, "assemble " + k2 + " full", "sent " + k2}));

  // A set that has answered once is assembled in the short form; keepalives are their own kind.
  store->route_sets[route_id_of(1)].worked = true;
  // The set has both orderings, but the target asks for Ordered alone, so one probe comes back.
  // The final true selects the Keepalive kind.
  auto keep = run(build_route_probes(store, kStart, RouteProbeTarget{route_id_of(1), set_of<OrderingSet>(Ordering::Ordered), true}, 0));
  ASSERT_EQ(keep.size(), 1u);
  EXPECT_EQ(keep[0].kind, static_cast<std::uint8_t>(PingValidationKind::Keepalive));
  EXPECT_EQ(store->take_journal(), (Journal{"assemble " + k1 + " short", "sent " + k1}));
}

// A temporary failure is silent and keeps the set, an invalid target logs and releases it, and
// another error logs but keeps it. In each case no probe goes out and nothing is marked as sent.
TEST_F(RtRouteTests, AssemblyFailuresDecideWhatHappensToTheRouteSet) {
  const struct {
    const char* name;
    BriselAPIError error;
    std::optional<std::string> log;
    bool released;
  } cases[] = {
      {"try again", BriselAPIError::try_again("unable to assemble route until we have published peerinfo"), std::nullopt, false},
      {"invalid target", BriselAPIError::invalid_target("route key does not exist"),
       "Route " + typed_key_display(route_id_of(1)) + " is dead (invalid target), releasing", true},
      {"invalid argument", BriselAPIError::invalid_argument("no hop public key for route hop", "crypto_kind", "BRS0"),
       "Error assembling route " + typed_key_display(route_id_of(1)) +
           ": Invalid argument: 'no hop public key for route hop' for 'crypto_kind' with value 'BRS0'",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added afresh for each case, since the invalid target case has the set released.
    add_set(1, set_of<OrderingSet>(Ordering::Unordered));
    // Queues the error as the result of the set's next assembly.
    store->route_sets[route_id_of(1)].assembly.push_back(Err(c.error));
    store->take_journal();
    testing::LogCapture logs;
    run(test_routes(*node.table, {route_id_of(1)}, kStart, 0));
    EXPECT_TRUE(batches().empty());
    const auto lines = logs.messages("rtab");
    if (c.log) {
      EXPECT_EQ(lines, (Journal{*c.log}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    const auto j = store->take_journal();
    // Counts matching entries instead of comparing the whole journal, so other store calls made on
    // the way do not matter here.
    EXPECT_EQ(std::count(j.begin(), j.end(), "release " + typed_key_display(route_id_of(1))), c.released ? 1 : 0);
    EXPECT_EQ(std::count_if(j.begin(), j.end(), [](const std::string& s) { return s.starts_with("sent"); }), 0);
  }
}

TEST_F(RtRouteTests, RemoteRoutesAreTestedWhileRecentlyUsedAndUnknownRoutesAreSkipped) {
  auto pr = std::make_shared<PrivateRoute>();
  pr->public_key = route_key_of(7);
  // Times are in microseconds: route 7 was used 10 s ago and route 8 300 s ago, which fall on
  // either side of the limit for recent use. Route 9 is never given to the store.
  store->remote_routes[route_id_of(7)] = {pr, kStart - 10'000'000};
  store->remote_routes[route_id_of(8)] = {pr, kStart - 300'000'000};
  testing::LogCapture logs;
  run(test_routes(*node.table, {route_id_of(7), route_id_of(8), route_id_of(9)}, kStart, 10));
  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].validations.size(), 1u);
  const auto& p = b[0].validations[0];
  // Routes 7 and 8 share one PrivateRoute object, so the key has to come from the requested route
  // id. A remote route gets a single probe, hence index 0.
  EXPECT_TRUE(p.key == PingValidationKey::route(route_id_of(7), 0));
  EXPECT_EQ(p.priority, 10u);
  // No preferred route is named, unlike the loopback probes: here the remote route is under test,
  // and the choice of our own route is left open.
  EXPECT_EQ(spec_of(p), (SafetySpec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered}));
  EXPECT_EQ(logs.messages("rtab"),
            (Journal{"Could not build allocated route test for " + typed_key_display(route_id_of(8)),
                     "Could not build allocated route test for " + typed_key_display(route_id_of(9))}));
  // Every route failing: no batch at all.
  run(test_routes(*node.table, {route_id_of(9)}, kStart, 0));
  EXPECT_TRUE(batches().empty());
}

// Just an answer, or a missing answer while online, changes the store's statistics. An RPC error
// or an unsent probe says nothing about the route, so it is logged and not counted. Silence while
// offline is dropped without even a log line.
TEST_F(RtRouteTests, LoopbackOutcomesByResultAndOnlineState) {
  const std::string id = typed_key_display(route_id_of(1));
  const std::string key = typed_key_display(route_key_of(1));
  const struct {
    const char* name;
    PingStatusResult result;
    bool offline;
    Journal store_calls;
    Journal logs;
    // Expected rise of failed_to_send on each hop. It needs a known transport: with a flow or dial
    // info the hops are charged 1, with neither the route's failure still counts but the hops are
    // charged 0.
    std::uint32_t hop_charges;
  } cases[] = {
      {"rpc error", RPCError::internal("ZZZ0"), false, {}, {"Deferring route loopback failure (RPC error): " + id + " (uno) - " + RPCError::internal("ZZZ0").to_string()}, 0},
      {"answered", PingAnswered{}, false, {"success " + key + " uno"}, {}, 0},
      {"no answer offline", PingNoAnswer{flow(ProtocolType::UDP), std::nullopt}, true, {}, {}, 0},
      {"no answer over udp", PingNoAnswer{flow(ProtocolType::UDP), std::nullopt}, false,
       {"failure " + key + " uno", "dead? " + key}, {"Route loopback FAILED: " + id + " (uno via UDP/IPV4)"}, 1},
      {"no answer, dial info only", PingNoAnswer{std::nullopt, DialInfo{DialInfoTCP{SocketAddress{Address::ipv4({192, 0, 2, 9}), 1}}}}, false,
       {"failure " + key + " uno", "dead? " + key}, {"Route loopback FAILED: " + id + " (uno via TCP/IPV4)"}, 1},
      {"no answer, no transport", PingNoAnswer{}, false, {"failure " + key + " uno", "dead? " + key},
       {"Route loopback FAILED with no transport recorded: " + id + " (uno)"}, 0},
      {"not sent", PingNotSent{"Timeout"}, false, {}, {"Route loopback not sent: " + id + " (uno) - Timeout"}, 0},
  };
  add_set(1, set_of<OrderingSet>(Ordering::Unordered, Ordering::Ordered));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->offline = c.offline;
    store->take_journal();
    // One baseline serves both hops. It works because they start equal and are charged in step:
    // the UDP and the dial info case each add 1 to both.
    const std::uint32_t before = failed_sends(hops[0]);
    testing::LogCapture logs;
    auto handler = route_loopback_outcome_handler(store, RouteLoopbackOutcome{hops, route_key_of(1), route_id_of(1), Ordering::Unordered});
    EXPECT_TRUE(handler(*node.registry, c.result).empty());
    EXPECT_EQ(store->take_journal(), c.store_calls);
    EXPECT_EQ(logs.messages("rtab"), c.logs);
    EXPECT_EQ(failed_sends(hops[0]) - before, c.hop_charges);
    EXPECT_EQ(failed_sends(hops[1]) - before, c.hop_charges);
  }
}

// The handler's calls as the double's store counts them; the dead-route rule itself is the real
// store's, tested there (RouteSpecStoreOps.ARouteSetTestedForBothOrderingsDiesOnlyOnceEachFailed).
TEST_F(RtRouteTests, EachOrderingsOutcomeReachesTheStoreWithADeadCheckAfterEachFailure) {
  add_set(1, set_of<OrderingSet>(Ordering::Unordered, Ordering::Ordered));
  // Ends one probe of route 1 with the given result, through a new handler each time, so whatever
  // carries over between calls lives in the store.
  auto end = [&](Ordering o, PingStatusResult r) {
    auto h = route_loopback_outcome_handler(store, RouteLoopbackOutcome{hops, route_key_of(1), route_id_of(1), o});
    h(*node.registry, std::move(r));
  };
  // One failed ordering is not enough, as Ordered has not failed yet. The later answer for Ordered
  // leaves the Unordered failure standing, so a single Ordered failure then completes the pair and
  // the set is dead.
  end(Ordering::Unordered, PingNoAnswer{});
  EXPECT_FALSE(store->stats[route_key_of(1)].dead);
  end(Ordering::Ordered, PingAnswered{});
  EXPECT_FALSE(store->stats[route_key_of(1)].dead);
  EXPECT_EQ(store->stats[route_key_of(1)].failure_count[Ordering::Ordered], 0u);
  end(Ordering::Ordered, PingNoAnswer{});
  EXPECT_TRUE(store->stats[route_key_of(1)].dead);
}

// One unanswered test while online releases a remote route at once, with no failure count and no
// dead check as for our own sets. The handler is given no hops, so there are none to charge.
TEST_F(RtRouteTests, RemoteRouteOutcomes) {
  const std::string id = typed_key_display(route_id_of(7));
  const struct {
    const char* name;
    PingStatusResult result;
    bool offline;
    Journal store_calls;
    Journal logs;
  } cases[] = {
      {"rpc error", RPCError::try_again("later"), false, {}, {"Remote route test error: " + id + " - " + RPCError::try_again("later").to_string()}},
      {"answered", PingAnswered{}, false, {}, {}},
      {"no answer offline", PingNoAnswer{}, true, {}, {}},
      {"no answer online", PingNoAnswer{}, false, {"release " + id}, {"Remote route test failed (no response): " + id}},
      {"not sent", PingNotSent{"NoConnection"}, false, {}, {"Remote route test not sent: " + id + " - NoConnection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->offline = c.offline;
    testing::LogCapture logs;
    auto h = remote_route_test_outcome_handler(store, route_id_of(7));
    EXPECT_TRUE(h(*node.registry, c.result).empty());
    // Taking the journal also empties it, so the next case starts clean without a separate reset.
    EXPECT_EQ(store->take_journal(), c.store_calls);
    EXPECT_EQ(logs.messages("rtab"), c.logs);
  }
}

TEST_F(RtRouteTests, LostDirectQuestionsChargeTheTargetUnlessOfflineOrJustBackOnline) {
  auto target = hops[0];
  // A Reliable target last seen 90 s ago.
  auto make_reliable = [&] {
    // Wipes the statistics first, so a charge from the previous case cannot change the target's
    // state in the next one.
    target.operate_mut([](BucketEntryLiveState& st) {
      st.rpc_stats = RPCStats{};
      st.per_sequence_ordering_stats.clear();
      st.per_transport_stats.clear();
      st.answer_rcvd(kStart - 100'000'000, kStart - 90'000'000, 1, kUdp4);
      st.rpc_stats.last_seen_ts = kStart - 90'000'000;
      // Puts a flow back for every case; otherwise the closing check that last_flows is empty
      // would prove nothing after the first.
      st.last_flows[kUdp4] = {flow(ProtocolType::UDP).flow, kStart};
    });
  };
  auto lost = [&] { return target.operate([](const BucketEntryLiveState& st) { return st.rpc_stats.recent_lost_questions; }); };
  // Coming back online 30 s ago falls after the target's last sighting 90 s ago, and 130 s falls
  // before it. The grace for being just back covers PublicInternet but not LocalNetwork. Charge
  // and report are separate: a question without a domain is charged but not reported, one lost
  // while offline is reported but not charged.
  const struct {
    const char* name;
    bool offline;
    std::optional<Timestamp> back_online;
    std::optional<RoutingDomain> domain;
    bool with_flow;
    std::uint32_t charged;
    std::size_t reports;
  } cases[] = {
      {"online", false, std::nullopt, RoutingDomain::PublicInternet, true, 1, 1},
      {"offline", true, std::nullopt, RoutingDomain::PublicInternet, true, 0, 1},
      {"back online 30 s ago", false, kStart - 30'000'000, RoutingDomain::PublicInternet, true, 0, 1},
      {"back online 130 s ago", false, kStart - 130'000'000, RoutingDomain::PublicInternet, true, 1, 1},
      {"local network, just back", false, kStart - 30'000'000, RoutingDomain::LocalNetwork, true, 1, 1},
      {"no routing domain", false, std::nullopt, std::nullopt, true, 1, 0},
      {"no flow", false, std::nullopt, RoutingDomain::PublicInternet, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->offline = c.offline;
    script->back_online_ts = c.back_online;
    script->journal.clear();
    make_reliable();
    ASSERT_EQ(target.state(kStart), BucketEntryState::Reliable);
    const auto before = lost();
    LostQuestion q{target, c.domain, c.with_flow ? std::optional(flow(ProtocolType::UDP)) : std::nullopt, {}, {}, {}};
    run(record_lost_question(*node.table, std::move(q)));
    EXPECT_EQ(lost() - before, c.charged);
    EXPECT_EQ(script->journal.size(), c.reports);
    // Holds in every case, also where nothing is charged or no flow is known: a lost question
    // always makes the target forget its stored flows.
    EXPECT_TRUE(target.operate([](const BucketEntryLiveState& st) { return st.last_flows.empty(); }));
  }
}

TEST_F(RtRouteTests, LostRoutedQuestionsChargeTheRoutesAndTestTheSafetyRoute) {
  add_set(1, set_of<OrderingSet>(Ordering::Unordered));
  // Hop ids overlap on purpose: the safety route uses both hops, the remote route the second one
  // again. Together they name two distinct nodes, not three.
  const LostQuestionRoute safety{{route_id_of(1), {hops[0].best_node_id(), hops[1].best_node_id()}}, route_key_of(1)};
  const LostQuestionRoute remote{{route_id_of(7), {hops[1].best_node_id()}}, route_key_of(7)};
  const std::string sid = typed_key_display(route_id_of(1));
  const std::string rid = typed_key_display(route_id_of(7));
  // A reply route of its own, sharing a hop with the safety route and adding one outside the table.
  const LostQuestionRoute reply{{route_id_of(2), {hops[1].best_node_id(), NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 0x5a))}}},
                                route_key_of(2)};
  const std::string pid = typed_key_display(route_id_of(2));
  const struct {
    const char* name;
    bool offline;
    bool with_flow;
    // Null means the question had no reply route. Pointing at safety itself models a reply that
    // comes back over the same route, which must not be charged twice.
    const LostQuestionRoute* reply;
    Journal lost_calls;
    // The number is the count of distinct hops: {0, 1} with {1} gives 2, and the separate reply
    // route adds its outside node for 3. Without a flow there is no report.
    std::string report;
    // The safety route is tested even when no flow is known and nothing is charged. Being offline
    // is what suppresses the test.
    std::size_t tests;
  } cases[] = {
      {"online over udp", false, true, nullptr, {"lost " + sid + " own uno", "lost " + rid + " remote uno"},
       "report PublicInternet 2 UDP", 1},
      {"reply over the safety route is charged once", false, true, &safety,
       {"lost " + sid + " own uno", "lost " + rid + " remote uno"}, "report PublicInternet 2 UDP", 1},
      {"reply route of its own", false, true, &reply,
       {"lost " + sid + " own uno", "lost " + rid + " remote uno", "lost " + pid + " own uno"},
       "report PublicInternet 3 UDP", 1},
      {"no flow", false, false, nullptr, {}, "", 1},
      {"offline", true, true, nullptr, {}, "report PublicInternet 2 UDP", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->offline = c.offline;
    script->journal.clear();
    store->take_journal();
    testing::LogCapture logs;
    // No routing domain is given, yet the report names PublicInternet: routed questions do not
    // need one, unlike direct questions, which go unreported without it.
    LostQuestion q{hops[0], std::nullopt, c.with_flow ? std::optional(flow(ProtocolType::UDP)) : std::nullopt, safety,
                   remote, c.reply ? std::optional(*c.reply) : std::nullopt};
    run(record_lost_question(*node.table, std::move(q)));
    Journal lost_calls;
    // The out-of-band test assembles the route and leaves its own entries in the same journal, so
    // the loss entries are picked out first.
    for (const auto& j : store->take_journal())
      if (j.starts_with("lost")) lost_calls.push_back(j);
    EXPECT_EQ(lost_calls, c.lost_calls);
    // The hop ids of every route, each once, reach the online detector whenever a flow is known.
    EXPECT_EQ(script->journal, c.report.empty() ? Journal{} : Journal{c.report});
    auto b = batches();
    EXPECT_EQ(b.size(), c.tests);
    if (c.tests) {
      // One validation, because set 1 was added with one ordering. The remote and reply routes are
      // not tested along with it.
      ASSERT_EQ(b[0].validations.size(), 1u);
      EXPECT_EQ(b[0].validations[0].priority, 0u);
      EXPECT_TRUE(logs.contains("rpc", "scheduling out-of-band route test for " + sid + " after %SR timeout"));
    }
  }
}

}  // namespace
}  // namespace brisel::rt_test

namespace brisel::rt_test {
namespace {

TEST_F(RtRouteTests, DestinationPingsGoAsOneBatchKeyedByTheirDestinations) {
  std::vector<PingDestination> dests;
  for (const auto& hop : hops) dests.push_back(PingDestination::node(FilteredNodeRef(hop, NodeRefFilter{}, Sequencing::PreferUnordered)));
  // Repeats the first destination. Queueing does not merge it, so three validations are expected;
  // the repeat falls out later, on admission.
  dests.push_back(dests.front());
  node.table->enqueue_destination_pings("Reliability(ZZZ0)", 2, 50, dests);
  // An empty list must queue no batch at all, which the size check of 1 below confirms.
  node.table->enqueue_destination_pings("empty", 2, 50, {});
  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].name, "Reliability(ZZZ0)");
  ASSERT_EQ(b[0].validations.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(b[0].validations[i].key == PingValidationKey::ping(dests[i]));
    EXPECT_EQ(b[0].validations[i].priority, 50u);
    EXPECT_EQ(b[0].validations[i].kind, 2u);
    EXPECT_FALSE(b[0].validations[i].callback);
  }
  // The same node under the same filter is the same key; the processor drops the repeat.
  PingValidationState state;
  EXPECT_TRUE(state.admit(std::move(b[0].validations[0])));
  EXPECT_TRUE(state.admit(std::move(b[0].validations[1])));
  EXPECT_FALSE(state.admit(std::move(b[0].validations[2])));
}

TEST_F(RtRouteTests, ResetEmptiesTheRouteStoreAndGivesAFreshCache) {
  // This is the table's own store, not the scripted double that the other tests use.
  auto& rss = node.table->route_spec_store();
  {
    // The lock has to end with its block, since this same thread locks the same mutex again
    // further down.
    std::unique_lock lock(rss.content_lock);
    rss.content.id_by_key[route_key_of(1)] = route_id_of(1);
    rss.content.details[route_id_of(1)] = RouteSetSpecDetail{};
  }
  {
    std::unique_lock lock(rss.cache_lock);
    rss.cache.hop_node_refs[route_id_of(1)] = hops;
    rss.cache.remote_route_sets.insert(route_id_of(2), std::make_shared<RemoteRouteSet>());
    rss.cache.dead_routes.push_back(route_id_of(3));
  }
  rss.reset();
  rss.reset();  // a second reset of an empty store changes nothing
  std::shared_lock c(rss.content_lock);
  std::shared_lock k(rss.cache_lock);
  EXPECT_TRUE(rss.content.id_by_key.empty());
  EXPECT_TRUE(rss.content.details.empty());
  EXPECT_TRUE(rss.cache.hop_node_refs.empty());
  EXPECT_TRUE(rss.cache.dead_routes.empty());
  EXPECT_TRUE(rss.cache.remote_route_sets.empty());
  // The fresh cache must keep its size limit as well as being empty.
  EXPECT_EQ(rss.cache.remote_route_sets.capacity(), 1024u);
}

// A route test queued after the table's shutdown waits in the fresh queue for the next attach.
// Its completion holds the table's own route store: the node must still be freed once its owner
// lets go, with either kind of completion waiting.
TEST(RtRouteTestLifetime, ARouteTestQueuedAfterShutdownDoesNotKeepTheNodeAlive) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote route test" : "loopback test");
    std::weak_ptr<RoutingTable> table;
    {
      RtNode node;
      // The receiver is left unnamed and dropped, as no batch is read in this test.
      node.ping_processor = [](const BriselComponentRegistry&, StopToken, PingValidationQueue::Receiver) {
        return spawn([]() -> boost::asio::awaitable<void> { co_return; }());
      };
      ASSERT_TRUE(node.start().has_value());
      ASSERT_TRUE(run(node.table->startup()).has_value());
      run(node.table->stop_tasks());
      table = node.table;
      auto store = node.table->route_test_store();
      // A handle without an owner would count 0, and the lifetime check at the end would then say
      // nothing about the completion's hold on the store.
      ASSERT_GT(store.use_count(), 0) << "the real store is owned by its table";
      std::vector<NodeRef> hops{*node.table->create_node_ref({id_in_bucket(node.own_id(), 2, 1)})};
      PingValidationCallback done =
          remote ? remote_route_test_outcome_handler(store, route_id_of(1))
                 : route_loopback_outcome_handler(store, RouteLoopbackOutcome{hops, route_key_of(1), route_id_of(1),
                                                                              Ordering::Unordered});
      std::vector<PingValidation> batch;
      // The private route is blank because the validation is only queued, never processed. What
      // matters is the completion it carries.
      batch.push_back(PingValidation{
          PingDestination::private_route(std::make_shared<const PrivateRoute>(), Sequencing::PreferUnordered),
          PingValidationKey::route(route_id_of(1), 0), 0, std::move(done),
          static_cast<std::uint8_t>(PingValidationKind::RouteTest)});
      testing::LogCapture logs;
      node.table->enqueue_ping_validations("RouteTest", std::move(batch));
      // A refused batch would be dropped along with its completion, and the expiry check below
      // would pass without testing anything.
      EXPECT_TRUE(logs.messages("rtab").empty()) << "the fresh queue takes the batch";
    }
    // By now the node and each local handle are gone. The table can survive only through a cycle:
    // table, queue, completion, store and back to the table.
    EXPECT_TRUE(table.expired()) << "the queued completion kept the routing table alive";
  }
}

}  // namespace
}  // namespace brisel::rt_test
