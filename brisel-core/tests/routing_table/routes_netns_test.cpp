// Whole nodes in namespaces the test makes (root only) send over routes: a StatusQ leaves A over
// A's safety route, enters B's private route and is answered over A's own private route. In the
// first tests the route sets are given to the stores directly, so each hop is fixed: A's route runs
// over node 2, B's over node 3. The others run a bootstrapped network on the nodes' own routing
// domains, where the stores allocate 2-hop routes over whole nodes, keep them across a restart and
// notice hops that stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/routing_table/tasks/route_tests.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/rpc_processor/destination.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;
using testing::RtNetnsCluster;
using testing::WiredNode;

class RoutesNetns : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(net.stop()) << "a namespace was left"; }

  void make_bootstrapped(std::size_t n) {
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
    ASSERT_EQ(net.start_bootstrapped(n), "");
    ASSERT_TRUE(net.wait_each_held(BucketEntryState::Unreliable, std::chrono::seconds(90))) << "the nodes did not converge";
  }

  // Node i's questions from now on time out after `timeout`; those already waiting keep theirs.
  // A test that stops a hop shortens the asker's time-out only then, so that the stop is noticed
  // soon. Before it, on a loaded machine, a routed round trip of several hops takes longer than a
  // short time-out: the set-up's questions would be lost with their answers on the way, and the
  // nodes' own route tests would fail and release routes that work.
  void answer_within(std::size_t i, std::chrono::milliseconds timeout) {
    net.nodes[i]->registry->lookup<RPCProcessor>()->set_timeout(
        static_cast<TimestampDuration>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
  }
  // Node i's questions time out after the tuning record's time-out again.
  void answer_within_tuned(std::size_t i) {
    answer_within(i, std::chrono::milliseconds(builtin_internal_config().network.rpc.timeout_ms));
  }

  void make(std::size_t n) {
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    ASSERT_EQ(net.start(n), "");
    // Every node may be a hop: it offers routing in its published peer info.
    for (std::size_t i = 0; i < n; ++i) {
      net.nodes[i]->public_internet_capabilities = {Capability("ROUT"), Capability("APPM")};
      net.publish(i);
    }
    // Each node knows every other and has had an answer from it.
    ASSERT_EQ(net.introduce_all(), "");
    ASSERT_TRUE(net.all_hold_all(BucketEntryState::Unreliable));
  }

  std::shared_ptr<RoutingTable> table(std::size_t i) { return net.nodes[i]->registry->lookup<RoutingTable>(); }

  // Gives node `owner` a route set over the listed nodes (first element next to the owner); its key.
  PublicKey give_route_set(std::size_t owner, std::vector<std::size_t> over) {
    auto t = table(owner);
    const KeyPair pair = net.nodes[owner]->registry->lookup<Crypto>()->brs0()->generate_keypair();
    RouteSpecDetail route{keypair_secret_key(pair), {}};
    std::vector<NodeRef> refs;
    for (auto h : over) {
      const NodeId id = net.ids[h];
      route.hops.push_back(PublicKey{id.kind, BarePublicKey(id.value.view())});
      auto found = t->lookup_node_ref(id);
      EXPECT_TRUE(found.has_value() && found->has_value());
      refs.push_back(**found);
    }
    std::map<PublicKey, RouteSpecDetail> set;
    set.emplace(keypair_public_key(pair), std::move(route));
    DirectionSet both;
    both.insert(Direction::Inbound);
    both.insert(Direction::Outbound);
    OrderingSet orderings;
    orderings.insert(Ordering::Unordered);
    orderings.insert(Ordering::Ordered);
    auto detail = new_route_set_spec_detail(std::move(set), both, Stability::LowLatency, orderings, true);
    auto id = generate_allocated_route_id(*detail, *net.nodes[owner]->registry->lookup<Crypto>()->brs0());
    auto& store = t->route_spec_store();
    std::unique_lock a(store.content_lock);
    std::unique_lock b(store.cache_lock);
    EXPECT_TRUE(cache_add_allocated_route_set(store.cache, *id, *detail, refs).has_value());
    add_detail(store.content, *id, std::move(*detail));
    return keypair_public_key(pair);
  }

  RtNetnsCluster net;
};

TEST_F(RoutesNetns, SafeStatusOverAPrivateRouteIsAnsweredOverTheQuestionersRoute) {
  make(4);
  if (IsSkipped() || HasFatalFailure()) return;
  give_route_set(0, {2});
  const PublicKey b_key = give_route_set(1, {3});
  auto& b = *net.nodes[1];
  auto assembled = b.run(table(1)->route_spec_store().assemble_route_for_key(b_key));
  ASSERT_TRUE(assembled.has_value()) << assembled.error();

  testing::LogCapture logs;
  const int answered_before = b.status_answers->load();
  auto& a = *net.nodes[0];
  auto rpc = a.registry->lookup<RPCProcessor>();
  const SafetySpec spec{std::nullopt, 1, Stability::LowLatency, Sequencing::PreferUnordered};
  auto result = a.run(rpc->rpc_call_status(Destination::private_route(*assembled, spec)));
  ASSERT_TRUE(result.has_value()) << result.error();
  const bool answered = std::holds_alternative<StatusAnswered>(*result);
  EXPECT_TRUE(answered) << "index " << result->index();
  if (!answered) {
    for (const auto& e : logs.events()) {
      if (e.message.find("oute") != std::string::npos || e.message.find("Lost") != std::string::npos) {
        ADD_FAILURE() << e.log_key << " " << e.target << ": " << e.message.substr(0, 300);
      }
    }
  }
  // B answered it (the discovery pings of the other nodes count there too).
  EXPECT_GT(b.status_answers->load(), answered_before);
  // The hops opened their layers; nothing along the way asked for a route store it lacked.
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("route store is not available"), std::string::npos);
}

// A Safe StatusQ straight to a node: its end is the node's own key, so the node takes it as
// safety-routed, and answers over the questioner's private route.
TEST_F(RoutesNetns, SafeStatusToANodeEndsAtItsOwnKey) {
  make(4);
  if (IsSkipped() || HasFatalFailure()) return;
  give_route_set(0, {2, 3});
  auto& a = *net.nodes[0];
  auto b_ref = a.registry->lookup<RoutingTable>()->lookup_node_ref(net.ids[1]);
  ASSERT_TRUE(b_ref.has_value() && b_ref->has_value());
  auto rpc = a.registry->lookup<RPCProcessor>();
  const SafetySpec spec{std::nullopt, 1, Stability::LowLatency, Sequencing::PreferUnordered};
  auto target = table_rpc_node_ref(FilteredNodeRef(**b_ref, domain_filter(RoutingDomain::PublicInternet),
                                                   Sequencing::PreferUnordered));
  auto result = a.run(rpc->rpc_call_status(Destination::direct(std::move(target), spec)));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(std::holds_alternative<StatusAnswered>(*result)) << "index " << result->index();
}

RouteAllocationRequest two_hop_request() {
  RouteAllocationRequest r;
  r.crypto_kinds = {CRYPTO_KIND_BRS0};
  r.hop_count = 2;
  r.stability = Stability::LowLatency;
  r.sequencing = Sequencing::PreferUnordered;
  r.directions = DirectionSet::all();
  return r;
}

// The hops of each allocated set of a node: route id -> hop node ids.
std::map<RouteId, std::vector<NodeId>> allocated_hops(RoutingTable& table) {
  std::map<RouteId, std::vector<NodeId>> out;
  auto& store = table.route_spec_store();
  for (const auto& view : store.allocated_route_views()) out[view.id] = store.route_set_node_ids(view.id);
  return out;
}

// Eight nodes bootstrapped from one TXT record, each allocating routes on its own: B allocates a
// 2-hop private route over two live nodes besides A and itself and assembles it, A registers it
// and a Safe StatusQ over a 2-hop safety route of A's own enters it and is answered. A is then
// restarted: the sets it held come back from its stored content with the same ids and hops, and
// another Safe StatusQ into B's route is answered.
TEST_F(RoutesNetns, TwoHopRoutesOverALiveNetworkAndAcrossARestart) {
  constexpr std::size_t kNodes = 8;
  constexpr std::size_t kA = 2, kB = 3;
  make_bootstrapped(kNodes);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& a = *net.nodes[kA];
  auto& b = *net.nodes[kB];

  auto b_table = table(kB);
  // Without the exclusion A is as good a hop as any other node: which one B picks then depends on
  // the latencies it measured.
  RouteAllocationRequest request = two_hop_request();
  request.excluded_nodes = {net.ids[kA]};
  auto allocated = b.run(b_table->route_spec_store().allocate_route_set(request));
  ASSERT_TRUE(allocated.has_value()) << allocated.error();
  const std::vector<NodeId> b_hops = b_table->route_spec_store().route_set_node_ids(allocated->id);
  ASSERT_EQ(b_hops.size(), 2u);
  for (const auto& hop : b_hops) {
    EXPECT_NE(hop, net.ids[kA]);
    EXPECT_NE(hop, net.ids[kB]);
    std::printf("B's route %s hop %s\n", typed_key_display(allocated->id).c_str(), typed_key_display(hop).c_str());
  }
  EXPECT_NE(b_hops[0], b_hops[1]);
  auto assembled = b.run(b_table->route_spec_store().assemble_route_for_key(allocated->public_keys.front()));
  ASSERT_TRUE(assembled.has_value()) << assembled.error();

  const SafetySpec spec{std::nullopt, 2, Stability::LowLatency, Sequencing::PreferUnordered};
  // One Safe StatusQ into B's route; a question lost on a loaded machine is asked again (bounded).
  std::string last_outcome;
  auto status_over_b_route = [&]() -> bool {
    auto a_table = table(kA);
    auto registered = a_table->route_spec_store().register_remote_private_route(*assembled);
    if (!registered) {
      last_outcome = "registration refused: " + registered.error().to_string();
      return false;
    }
    auto rpc = a.registry->lookup<RPCProcessor>();
    const int before = b.status_answers->load();
    auto result = a.run(rpc->rpc_call_status(Destination::private_route(*assembled, spec)));
    if (!result.has_value()) {
      last_outcome = result.error().to_string();
      return false;
    }
    last_outcome = "outcome index " + std::to_string(result->index());
    return std::holds_alternative<StatusAnswered>(*result) && b.status_answers->load() > before;
  };
  ASSERT_TRUE(net.wait_until([&] { return status_over_b_route(); }, std::chrono::seconds(60)))
      << "no Safe StatusQ into B's route was answered: " << last_outcome;

  const auto before = allocated_hops(*table(kA));
  std::size_t two_hop = 0;
  for (const auto& [id, hops] : before) {
    std::printf("A holds %s over %zu hops\n", typed_key_display(id).c_str(), hops.size());
    two_hop += hops.size() == 2;
    for (const auto& hop : hops) EXPECT_NE(hop, net.ids[kA]);
  }
  EXPECT_GE(two_hop, 1u) << "A's Safe StatusQ left no 2-hop set";

  a.shutdown();
  ASSERT_TRUE(a.start().has_value());
  // Read before the node attaches: nothing has tested, released or allocated a route yet.
  const auto after = allocated_hops(*table(kA));
  for (const auto& [id, hops] : before) {
    SCOPED_TRACE(typed_key_display(id));
    auto found = after.find(id);
    ASSERT_NE(found, after.end()) << "a set was not kept across the restart";
    EXPECT_EQ(found->second, hops);
  }
  ASSERT_TRUE(a.attach());
  EXPECT_TRUE(net.wait_until([&] { return status_over_b_route(); }, std::chrono::seconds(60)))
      << "no Safe StatusQ into B's route was answered after A's restart: " << last_outcome;
}

// Whether `owner` still holds the route set `id` it allocated, for a failure's message: an owner
// whose own tests of the set went unanswered marks it dead and releases it, and a route handed
// over before that can never be answered again.
std::string still_held(RouteSpecStore& owner, const RouteId& id) {
  const auto set = owner.allocated_route_set(id);
  if (!set) return "released by its owner";
  return set->dead.load() ? "held, marked dead" : "held";
}

// B's AppMessage updates carrying `payload` over the route `id`.
bool app_message_over(const BriselUpdate& u, const Bytes& payload, const RouteId& id) {
  const auto* m = std::get_if<BriselAppMessage>(&u.detail);
  return m && m->message == payload && m->route_id == id && !m->sender;
}

// How often the updates name `id` among the dead routes of their RouteChanges: the owner's own
// (`remote` false) or those it had been handed (`remote` true).
std::size_t route_change_reports(testing::WiredUpdates& updates, const RouteId& id, bool remote) {
  std::lock_guard lock(updates.mutex);
  std::size_t n = 0;
  for (const auto& u : updates.updates) {
    if (const auto* change = std::get_if<BriselRouteChange>(&u.detail)) {
      const auto& routes = remote ? change->dead_remote_routes : change->dead_routes;
      n += static_cast<std::size_t>(std::count(routes.begin(), routes.end(), id));
    }
  }
  return n;
}

// Eight nodes bootstrapped from one TXT record. B allocates and assembles a 2-hop private route;
// A registers it and sends a 1 KiB and a 30 KiB AppMessage and an AppCall over a 2-hop safety set
// of its own: B's application sees each payload with the route's id, and B's reply comes back; a
// StatusQ over the same set is answered. Then the hop next to A stops, A's questions timing out
// after 1 s: A marks the set dead and releases it, and a StatusQ is answered over another set.
TEST_F(RoutesNetns, AppTrafficOverTwoHopRoutes) {
  constexpr std::size_t kNodes = 8;
  constexpr std::size_t kA = 2, kB = 3;
  make_bootstrapped(kNodes);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& a = *net.nodes[kA];
  auto& b = *net.nodes[kB];
  auto a_table = table(kA);
  auto b_table = table(kB);
  auto& a_store = a_table->route_spec_store();

  auto& b_store = b_table->route_spec_store();

  RouteAllocationRequest b_request = two_hop_request();
  b_request.excluded_nodes = {net.ids[kA]};
  auto b_set = b.run(b_store.allocate_route_set(b_request));
  ASSERT_TRUE(b_set.has_value()) << b_set.error();
  std::vector<NodeId> b_hops = b_store.route_set_node_ids(b_set->id);
  ASSERT_EQ(b_hops.size(), 2u);
  std::printf("B's route %s\n", typed_key_display(b_set->id).c_str());
  auto assembled = b.run(b_store.assemble_route_for_key(b_set->public_keys.front()));
  ASSERT_TRUE(assembled.has_value()) << assembled.error();
  auto registered = a_store.register_remote_private_route(*assembled);
  ASSERT_TRUE(registered.has_value()) << registered.error();
  // The route id A knows B's route by is the one B allocated: both hash the same keys.
  EXPECT_EQ(*registered, b_set->id);

  // A's own safety set, clear of B and B's hops.
  RouteAllocationRequest a_request = two_hop_request();
  a_request.excluded_nodes = {net.ids[kB], b_hops[0], b_hops[1]};
  auto a_set = a.run(a_store.allocate_route_set(a_request));
  ASSERT_TRUE(a_set.has_value()) << a_set.error();
  std::vector<NodeId> a_hops = a_store.route_set_node_ids(a_set->id);
  ASSERT_EQ(a_hops.size(), 2u);
  std::printf("A's safety set %s\n", typed_key_display(a_set->id).c_str());
  SafetySpec over_a_set{a_set->id, 2, Stability::LowLatency, Sequencing::PreferUnordered};
  auto into_b = [&] { return Destination::private_route(*assembled, over_a_set); };
  auto rpc = a.registry->lookup<RPCProcessor>();

  // What the applications do when the node reports a route of theirs dead (a RouteChange naming
  // it) or its owner released it: B makes a new private route and hands it to A, A makes a new
  // safety set. On a loaded machine a routed round trip (8 hop traversals here) can outlast the
  // 5-s question time-out for a while, and the owners then release routes that work by their own
  // rule; a route handed over once would never be answered again. Each returns what failed, or "".
  int renewed = 0;
  auto renew_b_route = [&]() -> std::string {
    if (b_store.allocated_route_set(b_set->id) && route_change_reports(*b.updates, b_set->id, false) == 0) return "";
    std::printf("B's route %s %s; B hands over a new one\n", typed_key_display(b_set->id).c_str(),
                still_held(b_store, b_set->id).c_str());
    b_request.excluded_nodes = {net.ids[kA], a_hops[0], a_hops[1]};
    auto fresh = b.run(b_store.allocate_route_set(b_request));
    if (!fresh) return "B made no new route: " + fresh.error().to_string();
    auto fresh_route = b.run(b_store.assemble_route_for_key(fresh->public_keys.front()));
    if (!fresh_route) return "B assembled no new route: " + fresh_route.error().to_string();
    if (auto again = a_store.register_remote_private_route(*fresh_route); !again) return again.error().to_string();
    b_set = std::move(fresh);
    assembled = std::move(fresh_route);
    b_hops = b_store.route_set_node_ids(b_set->id);
    ++renewed;
    return "";
  };
  auto renew_a_set = [&]() -> std::string {
    if (a_store.allocated_route_set(a_set->id) && route_change_reports(*a.updates, a_set->id, false) == 0) return "";
    std::printf("A's set %s %s; A makes a new one\n", typed_key_display(a_set->id).c_str(),
                still_held(a_store, a_set->id).c_str());
    a_request.excluded_nodes = {net.ids[kB], b_hops[0], b_hops[1]};
    auto fresh = a.run(a_store.allocate_route_set(a_request));
    if (!fresh) return "A made no new set: " + fresh.error().to_string();
    a_set = std::move(fresh);
    a_hops = a_store.route_set_node_ids(a_set->id);
    over_a_set.preferred_route = a_set->id;
    ++renewed;
    return "";
  };
  auto renew = [&]() -> std::string {
    if (auto failed = renew_b_route(); !failed.empty()) return failed;
    return renew_a_set();
  };

  // Statements are not acknowledged: one lost on a loaded machine is sent again (bounded).
  for (const std::size_t size : {std::size_t{1024}, std::size_t{30 * 1024}}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
    bool seen = false;
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
      const std::string renewal = renew();
      ASSERT_EQ(renewal, "");
      auto message = RPCOperationAppMessage::create(payload);
      ASSERT_TRUE(message.has_value());
      auto sent = a.run(rpc->statement(into_b(), RPCStatement{RPCStatementDetail{std::move(*message)}}));
      ASSERT_TRUE(sent.has_value()) << sent.error();
      ASSERT_TRUE(sent->is_value()) << "the AppMessage did not leave";
      seen = b.updates->wait_for([&](const BriselUpdate& u) { return app_message_over(u, payload, b_set->id); },
                                 std::chrono::seconds(3));
    }
    EXPECT_TRUE(seen) << "B's application saw no AppMessage of " << size << " bytes over its route";
  }

  // The AppCall: B's application replies from another thread while A waits for the answer.
  {
    const Bytes question = {'Z', 'Z', 'Z', '0'};
    const Bytes reply = {'Z', 'Z', 'Z', '1', 0xff};
    bool answered = false;
    std::string outcome;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      const std::string renewal = renew();
      ASSERT_EQ(renewal, "");
      // Earlier attempts' calls are gone before the replier looks, so that it answers this one.
      {
        std::lock_guard lock(b.updates->mutex);
        std::erase_if(b.updates->updates, [](const BriselUpdate& u) { return std::holds_alternative<BriselAppCall>(u.detail); });
      }
      std::atomic<bool> stop{false};
      std::thread replier([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::optional<std::uint64_t> call_id;
        while (!call_id && !stop.load() && std::chrono::steady_clock::now() < deadline) {
          b.updates->wait_for(
              [&](const BriselUpdate& u) {
                const auto* c = std::get_if<BriselAppCall>(&u.detail);
                if (!c || c->message != question || c->route_id != b_set->id) return false;
                call_id = c->call_id;
                return true;
              },
              std::chrono::milliseconds(100));
        }
        if (call_id) (void)b.registry->lookup<RPCProcessor>()->app_call_reply(*call_id, reply);
      });
      auto result = a.run([](std::shared_ptr<RPCProcessor> processor, BriselComponentRegistry registry, Destination dest,
                             Bytes payload) -> boost::asio::awaitable<std::string> {
        auto respond_to = co_await reply_target_for_destination(registry, dest);
        if (!respond_to || !respond_to->is_value()) co_return "no reply target";
        auto call = RPCOperationAppCallQ::create(std::move(payload));
        if (!call) co_return "no AppCallQ";
        // Named before each co_await: g++ 12 destroys a temporary of the awaited call twice.
        RPCQuestion call_q{std::move(**respond_to), RPCQuestionDetail{std::move(*call)}};
        auto sent = co_await processor->question(dest, std::move(call_q));
        if (!sent || !sent->is_value()) co_return "not sent";
        WaitableReply waitable = std::move(**sent);
        std::string label = "AppCall over B's route";
        auto waited = co_await processor->wait_for_reply(std::move(waitable), std::move(label));
        if (!waited || !waited->is_value()) co_return "no answer";
        const auto* answer = std::get_if<RPCAnswer>(&(*waited)->value.operation.kind.value);
        const auto* app = answer ? std::get_if<RPCOperationAppCallA>(&answer->detail.value) : nullptr;
        if (!app) co_return "another answer";
        co_return std::string(app->message.begin(), app->message.end());
      }(rpc, *a.registry, into_b(), question));
      stop.store(true);
      replier.join();
      outcome = result;
      answered = result == std::string(reply.begin(), reply.end());
    }
    EXPECT_TRUE(answered) << "the AppCall over B's route did not return B's reply: " << outcome << "; B's route "
                          << still_held(b_store, b_set->id) << ", A's set " << still_held(a_store, a_set->id);
  }

  // A StatusQ over A's set is answered.
  // B's route is registered again first: a lost question charges it too, and A may have dropped it.
  auto status_into_b = [&](const SafetySpec& spec) -> std::string {
    if (auto failed = renew_b_route(); !failed.empty()) return failed;
    if (auto again = a_store.register_remote_private_route(*assembled); !again) return again.error().to_string();
    const int before = b.status_answers->load();
    auto result = a.run(rpc->rpc_call_status(Destination::private_route(*assembled, spec)));
    if (!result) return result.error().to_string();
    if (std::holds_alternative<StatusAnswered>(*result)) return b.status_answers->load() > before ? "answered" : "not B";
    return std::holds_alternative<StatusNoAnswer>(*result) ? "no answer" : "not sent";
  };
  std::string outcome;
  ASSERT_TRUE(net.wait_until(
      [&] {
        if (outcome = renew_a_set(); !outcome.empty()) return false;
        return (outcome = status_into_b(over_a_set)) == "answered";
      },
      std::chrono::seconds(30)))
      << "no StatusQ over A's set was answered: " << outcome << "; B's route " << still_held(b_store, b_set->id)
      << ", A's set " << still_held(a_store, a_set->id);

  // The hop next to A stops. The questions A keeps asking over the set are lost, and their route
  // tests fail: the unordered one goes unanswered, the ordered one cannot connect (a send failure
  // charged to the set's ordered results). A marks the set dead and releases it, and a later
  // StatusQ, still naming the set it preferred, is answered over another set.
  // A set released under load since the StatusQ is made again first: the stop needs one A holds.
  if (const std::string renewal = renew_a_set(); !renewal.empty()) FAIL() << renewal;
  std::printf("routes made again under load before the stop: %d\n", renewed);
  const NodeId stopped = a_hops.front();
  const auto stopped_at = std::find(net.ids.begin(), net.ids.end(), stopped);
  ASSERT_NE(stopped_at, net.ids.end());
  // Held when the hop stops (a set its asker already gave up under load cannot show the stop).
  const std::string before_stop = still_held(a_store, a_set->id);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto subscription = a.registry->event_bus().subscribe<RouteAllocationEvent>(
      [released, id = a_set->id](std::shared_ptr<const RouteAllocationEvent> e) -> boost::asio::awaitable<void> {
        if (std::find(e->released.begin(), e->released.end(), id) != e->released.end()) released->store(true);
        co_return;
      });
  testing::LogCapture logs;
  answer_within(kA, std::chrono::seconds(1));
  net.stop_node(static_cast<std::size_t>(stopped_at - net.ids.begin()));
  const bool gone = net.wait_until(
      [&] {
        outcome = status_into_b(over_a_set);
        return released->load();
      },
      std::chrono::seconds(60));
  a.registry->event_bus().unsubscribe(subscription);
  if (!gone) {
    for (const auto& v : a_store.allocated_route_views()) {
      if (v.id != a_set->id) continue;
      for (const auto& [ordering, st] : v.answer_by_ordering) {
        ADD_FAILURE() << ordering_display(ordering, false) << ": failures " << st.failure_count << ", lost to "
                      << st.lost_questions.size() << " destinations, dead " << v.dead << ", in use " << v.in_use;
      }
    }
  }
  ASSERT_TRUE(gone) << "A did not release its set with the stopped hop; last StatusQ: " << outcome
                    << "; A's set before the stop: " << before_stop;
  const std::string dead_line = "Marking dead route for release: " + typed_key_display(a_set->public_keys.front());
  bool logged_dead = false;
  for (const auto& e : logs.events()) logged_dead = logged_dead || e.message.find(dead_line) != std::string::npos;
  EXPECT_TRUE(logged_dead) << "the set was released, but not as a dead route";
  EXPECT_EQ(a_store.allocated_route_set(a_set->id), nullptr);
  // The stop was noticed; the question over another set is given the usual time.
  answer_within_tuned(kA);
  ASSERT_TRUE(net.wait_until([&] { return (outcome = status_into_b(over_a_set)) == "answered"; }, std::chrono::seconds(60)))
      << "no StatusQ was answered after the set's release: " << outcome;
}

// How often the updates name `id` among their dead remote routes.
std::size_t dead_remote_reports(testing::WiredUpdates& updates, const RouteId& id) {
  return route_change_reports(updates, id, true);
}

// Eight nodes bootstrapped from one TXT record. B allocates and assembles a 2-hop private route;
// A registers it and a Safe StatusQ into it is answered. Then the hop of B's route next to B
// stops, A's questions timing out after 1 s. A's own route management tests the remote route,
// the test gets no answer and A drops the route: A's application gets one RouteChange naming it.
// A StatusQ into the route afterwards ends without an answer, and the node carries on (a StatusQ
// straight to B is answered).
TEST_F(RoutesNetns, DeadRemoteRouteReachesTheApplicationAsOneRouteChange) {
  constexpr std::size_t kNodes = 8;
  constexpr std::size_t kA = 2, kB = 3;
  make_bootstrapped(kNodes);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& a = *net.nodes[kA];
  auto& b = *net.nodes[kB];
  auto a_table = table(kA);
  auto b_table = table(kB);
  auto& a_store = a_table->route_spec_store();

  RouteAllocationRequest b_request = two_hop_request();
  b_request.excluded_nodes = {net.ids[kA]};
  auto& b_store = b_table->route_spec_store();
  auto b_set = b.run(b_store.allocate_route_set(b_request));
  ASSERT_TRUE(b_set.has_value()) << b_set.error();
  auto assembled = b.run(b_store.assemble_route_for_key(b_set->public_keys.front()));
  ASSERT_TRUE(assembled.has_value()) << assembled.error();
  RouteId route = b_set->id;
  // Before the stop, a route B released or was told is dead (on a loaded machine a routed round
  // trip can outlast the question time-out, and owners release routes that work) is replaced as
  // B's application does: a new one, handed to A. The stop is the test's only cause of A's report.
  auto renew_b_route = [&]() -> std::string {
    if (b_store.allocated_route_set(route) && route_change_reports(*b.updates, route, false) == 0) return "";
    std::printf("B's route %s %s; B hands over a new one\n", typed_key_display(route).c_str(),
                still_held(b_store, route).c_str());
    auto fresh = b.run(b_store.allocate_route_set(b_request));
    if (!fresh) return "B made no new route: " + fresh.error().to_string();
    auto fresh_route = b.run(b_store.assemble_route_for_key(fresh->public_keys.front()));
    if (!fresh_route) return "B assembled no new route: " + fresh_route.error().to_string();
    b_set = std::move(fresh);
    assembled = std::move(fresh_route);
    route = b_set->id;
    return "";
  };

  // A reaches B over the route (a question lost on a loaded machine is asked again, bounded).
  auto rpc = a.registry->lookup<RPCProcessor>();
  const SafetySpec spec{std::nullopt, 2, Stability::LowLatency, Sequencing::PreferUnordered};
  std::string outcome;
  auto status_into_b = [&]() -> std::string {
    const int before = b.status_answers->load();
    auto result = a.run(rpc->rpc_call_status(Destination::private_route(*assembled, spec)));
    if (!result) return result.error().to_string();
    if (std::holds_alternative<StatusAnswered>(*result)) return b.status_answers->load() > before ? "answered" : "not B";
    return std::holds_alternative<StatusNoAnswer>(*result) ? "no answer" : "not sent";
  };
  ASSERT_TRUE(net.wait_until(
      [&] {
        if (outcome = renew_b_route(); !outcome.empty()) return false;
        auto registered = a_store.register_remote_private_route(*assembled);
        if (!registered) {
          outcome = "registration refused: " + registered.error().to_string();
          return false;
        }
        EXPECT_EQ(*registered, route);
        return (outcome = status_into_b()) == "answered";
      },
      std::chrono::seconds(60)))
      << "no StatusQ into B's route was answered: " << outcome << "; B's route " << still_held(b_store, route);
  const std::vector<NodeId> b_hops = b_store.route_set_node_ids(route);
  ASSERT_EQ(b_hops.size(), 2u);
  std::printf("B's route %s, its hop next to B %s\n", typed_key_display(route).c_str(),
              typed_key_display(b_hops.front()).c_str());

  // From here on nothing of the test registers the route: what A's application hears of it comes
  // from the stop. A report of a question lost to a loaded machine before it is set aside.
  ASSERT_TRUE(a_store.register_remote_private_route(*assembled).has_value());
  {
    std::lock_guard lock(a.updates->mutex);
    a.updates->updates.clear();
  }
  const auto stopped_at = std::find(net.ids.begin(), net.ids.end(), b_hops.front());
  ASSERT_NE(stopped_at, net.ids.end());
  testing::LogCapture logs;
  answer_within(kA, std::chrono::seconds(1));
  net.stop_node(static_cast<std::size_t>(stopped_at - net.ids.begin()));

  ASSERT_TRUE(net.wait_until([&] { return dead_remote_reports(*a.updates, route) > 0; }, std::chrono::seconds(60)))
      << "A's application got no RouteChange naming B's route";
  EXPECT_FALSE(a_store.is_route_id_remote(route)) << "the route was reported dead but is still cached";
  const std::string failed_line = "Remote route test failed (no response): " + typed_key_display(route);
  bool test_failed = false;
  for (const auto& e : logs.events()) test_failed = test_failed || e.message.find(failed_line) != std::string::npos;
  EXPECT_TRUE(test_failed) << "the route was dropped, but not by a failed remote route test";
  // A report now hands over anything still collected: nothing names the route a second time.
  a_store.send_route_change_update();
  EXPECT_EQ(dead_remote_reports(*a.updates, route), 1u);

  // A later send into the route ends cleanly without an answer; the node carries on. On a loaded
  // machine A may have no safety route to send it over just then ("try again"): that ends it too.
  answer_within_tuned(kA);
  outcome = status_into_b();
  EXPECT_TRUE(outcome == "no answer" || outcome == "not sent" || outcome.starts_with("[RPCError: TryAgain"))
      << outcome;
  auto b_ref = a_table->lookup_node_ref(net.ids[kB]);
  ASSERT_TRUE(b_ref.has_value() && b_ref->has_value());
  const FilteredNodeRef to_b(**b_ref, domain_filter(RoutingDomain::PublicInternet), Sequencing::PreferUnordered);
  ASSERT_TRUE(net.wait_until(
      [&] {
        auto result = a.run(rpc->rpc_call_status(Destination::direct(table_rpc_node_ref(to_b), Sequencing::PreferUnordered)));
        return result.has_value() && std::holds_alternative<StatusAnswered>(*result);
      },
      std::chrono::seconds(30)))
      << "A answered nothing more after the send into the dead route";
}

}  // namespace
}  // namespace brisel
