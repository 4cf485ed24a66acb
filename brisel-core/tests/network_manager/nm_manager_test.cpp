// The network manager's start, shutdown and envelope sending, over platform networks without
// sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {
namespace {

using testing::LogCapture;
using testing::NmNode;
using testing::NmNodeConfig;
using testing::nm_flow;
using nmtest::text_bytes;
using nmtest::v6;

std::string io_message(const NetworkResult<UniqueFlow>& r) { return r.io_error() ? r.io_error()->message : std::string(); }

TEST(NetworkManagerSend, RefusalsAreDataWithNoContactMethod) {
  Runtime runtime{2};
  NmNode a;
  NmNode b;
  auto entry = a.routing->add_node(b.node_id());
  NetFilteredNodeRef target{entry};

  auto not_started = runtime.block_on(a.manager->send_envelope(target, std::nullopt, text_bytes("x")));
  ASSERT_TRUE(not_started);
  EXPECT_EQ(io_message(not_started->network_result), "network is not started");
  EXPECT_EQ(not_started->network_result.io_error()->kind, IoErrorKind::Other);
  EXPECT_EQ(not_started->node_contact_method_result, NodeContactMethodResultKind::NoContactMethod);

  ASSERT_TRUE(runtime.block_on(a.manager->startup()).has_value());
  entry->set_envelope_support({FourCC("ZZZ0")});
  auto unsupported = runtime.block_on(a.manager->send_envelope(target, std::nullopt, text_bytes("x")));
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(io_message(unsupported->network_result),
            "can't talk to this node " + typed_key_display(b.node_id()) +
                "+PreferUnordered because we dont support its envelope versions");
  // The target's text carries its filter too.
  NetFilteredNodeRef filtered{entry};
  filtered.sequencing = Sequencing::EnsureOrdered;
  filtered.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::TCP));
  auto unsupported_filtered = runtime.block_on(a.manager->send_envelope(filtered, std::nullopt, text_bytes("x")));
  ASSERT_TRUE(unsupported_filtered);
  EXPECT_EQ(io_message(unsupported_filtered->network_result),
            "can't talk to this node " + filtered.to_string() + " because we dont support its envelope versions");
  EXPECT_NE(filtered.to_string().find("+EnsureOrdered/TCP"), std::string::npos) << filtered.to_string();
  EXPECT_TRUE(a.recorder()->sent().empty());
  runtime.block_on(a.manager->shutdown());
}

TEST(NetworkManagerSend, EnvelopeReachesThePeerIntact) {
  Runtime runtime{2};
  NmNode a;
  NmNode b;
  ASSERT_TRUE(runtime.block_on(a.manager->startup()).has_value());
  ASSERT_TRUE(runtime.block_on(b.manager->startup()).has_value());
  auto entry = a.routing->add_node(b.node_id());
  entry->set_envelope_support({kEnvelopeMagicEnv0});
  entry->set_dial_info(RoutingDomain::PublicInternet, {DialInfoUDP{SocketAddress{v6(2), 5150}}});

  Bytes body(1000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  auto sent = runtime.block_on(a.manager->send_envelope(NetFilteredNodeRef{entry}, std::nullopt, body));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->network_result.is_value());
  EXPECT_EQ(sent->node_contact_method_result, NodeContactMethodResultKind::Resolved);
  auto out = a.recorder()->sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(dial_info_socket_address(out[0].dial_info), (SocketAddress{v6(2), 5150}));

  // B takes it off the wire: the body reaches its RPC stand-in, from A.
  auto r = runtime.block_on(b.manager->on_recv_envelope(out[0].data, nm_flow(ProtocolType::UDP, v6(1))));
  ASSERT_TRUE(r && *r);
  auto got = b.rpc->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].envelope.sender_id(), a.node_id());

  // Through a relay dial info: sent there, whatever the node's own dial info.
  const DialInfo relay = DialInfoTCP{SocketAddress{v6(9), 5151}};
  ASSERT_TRUE(runtime.block_on(a.manager->send_envelope(NetFilteredNodeRef{entry}, relay, body)));
  EXPECT_EQ(a.recorder()->sent().back().dial_info, relay);
  runtime.block_on(a.manager->shutdown());
  runtime.block_on(b.manager->shutdown());
}

// The monotonic clock the envelope builds are timed on: each call hands out the next of the
// scripted readings and runs the hook given for that call, if any.
struct BuildClock {
  std::mutex mutex;
  std::vector<Timestamp> readings;
  std::map<std::size_t, std::function<void()>> hooks;
  std::size_t calls = 0;
  std::function<Timestamp()> clock() {
    return [this] {
      std::function<void()> hook;
      Timestamp t = 0;
      {
        std::lock_guard lock(mutex);
        const std::size_t i = calls++;
        t = i < readings.size() ? readings[i] : readings.back();
        if (auto it = hooks.find(i); it != hooks.end()) hook = it->second;
      }
      if (hook) hook();
      return t;
    };
  }
};

// A build that fails is refused with the stopping text, its own error only in the debug line; a
// build is logged as slow only past a second; and a shutdown that begins as a build ends lets the
// built envelope on to the send, which the shutdown refuses: the build is not reported as timed out.
TEST(NetworkManagerSend, BuildFailureSlowBuildsAndAShutdownAsTheBuildEnds) {
  Runtime runtime{2};
  auto clock = std::make_shared<BuildClock>();
  NmNodeConfig config;
  config.options.build_clock = clock->clock();
  NmNode a(config);
  NmNode b;
  ASSERT_TRUE(runtime.block_on(a.manager->startup()).has_value());
  const auto recorder = a.recorder();
  auto entry = a.routing->add_node(b.node_id());
  entry->set_envelope_support({kEnvelopeMagicEnv0});
  entry->set_dial_info(RoutingDomain::PublicInternet, {DialInfoUDP{SocketAddress{v6(2), 5150}}});
  LogCapture log;
  auto slow_lines = [&] {
    std::vector<std::string> out;
    for (const auto& m : log.messages("net")) {
      if (m.starts_with("NetworkManager::build_envelope slow: ")) out.push_back(m);
    }
    return out;
  };

  // A second exactly is not slow; a microsecond more is, shown in microseconds.
  clock->readings = {5'000'000, 6'000'000, 10'000'000, 11'000'001};
  ASSERT_TRUE(runtime.block_on(a.manager->send_envelope(NetFilteredNodeRef{entry}, std::nullopt, text_bytes("x"))));
  EXPECT_TRUE(slow_lines().empty());
  ASSERT_TRUE(runtime.block_on(a.manager->send_envelope(NetFilteredNodeRef{entry}, std::nullopt, text_bytes("x"))));
  EXPECT_EQ(slow_lines(), (std::vector<std::string>{"NetworkManager::build_envelope slow: 1000001"}));
  // The trace line names the node, the length and the timestamp, and a relay's dial info after "via".
  const DialInfo relay = DialInfoTCP{SocketAddress{v6(9), 5151}};
  ASSERT_TRUE(runtime.block_on(a.manager->send_envelope(NetFilteredNodeRef{entry}, relay, text_bytes("x"))));
  const std::string len = ", len=" + std::to_string(recorder->sent().back().data.size()) + ", timestamp=";
  std::size_t direct_lines = 0, relayed_lines = 0;
  for (const auto& e : log.events()) {
    if (e.target != "net" || e.level != LogLevel::Trace) continue;
    direct_lines += e.message.starts_with("sending envelope to " + NetFilteredNodeRef{entry}.debug_string() + len);
    relayed_lines += e.message.starts_with("sending envelope to " + NetFilteredNodeRef{entry}.debug_string() + " via " +
                                           dial_info_log_text(relay) + len);
  }
  EXPECT_EQ(direct_lines, 2u);
  EXPECT_EQ(relayed_lines, 1u);

  // A recipient of another crypto kind: the build refuses it.
  const NodeId foreign{FourCC("ZZZ0"), BareNodeId(Bytes(32, 3))};
  auto unknown_kind = a.routing->add_node(foreign);
  unknown_kind->set_envelope_support({kEnvelopeMagicEnv0});
  const std::size_t sent_before = recorder->sent().size();
  auto failed = runtime.block_on(a.manager->send_envelope(NetFilteredNodeRef{unknown_kind}, std::nullopt, text_bytes("x")));
  ASSERT_TRUE(failed);
  EXPECT_EQ(io_message(failed->network_result), "network is stopping");
  EXPECT_EQ(failed->node_contact_method_result, NodeContactMethodResultKind::NoContactMethod);
  EXPECT_TRUE(log.contains("net", "couldn't build envelope: should not have a destination with incompatible crypto here"));
  EXPECT_EQ(recorder->sent().size(), sent_before);

  // The shutdown takes the stop tokens away while the build's end is read.
  std::future<void> stopping;
  {
    std::lock_guard lock(clock->mutex);
    clock->readings = {20'000'000};
    clock->hooks[clock->calls + 1] = [&] {
      stopping = boost::asio::co_spawn(runtime.executor(), a.manager->shutdown(), boost::asio::use_future);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (a.manager->startup_lock().stop_token() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
    };
  }
  auto ended = runtime.block_on(a.manager->send_envelope(NetFilteredNodeRef{entry}, std::nullopt, text_bytes("x")));
  EXPECT_FALSE(a.manager->startup_lock().stop_token().has_value()) << "the shutdown did not begin in time";
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(io_message(ended->network_result), "network is stopping");
  EXPECT_EQ(recorder->sent().size(), sent_before);
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(NetworkManagerSend, NetworkKeyMasksEnvelopesBothWays) {
  Runtime runtime{2};
  NmNodeConfig keyed;
  keyed.network_key_password = "ZZZ0 shared password";
  LogCapture log;
  NmNode a(keyed);
  NmNode b(keyed);
  NmNode outsider;
  EXPECT_TRUE(log.contains("net", "Using network key"));
  for (auto* n : {&a, &b, &outsider}) ASSERT_TRUE(runtime.block_on(n->manager->startup()).has_value());
  auto entry = a.routing->add_node(b.node_id());
  entry->set_envelope_support({kEnvelopeMagicEnv0});
  entry->set_dial_info(RoutingDomain::PublicInternet, {DialInfoUDP{SocketAddress{v6(2), 5150}}});
  ASSERT_TRUE(runtime.block_on(a.manager->send_envelope(NetFilteredNodeRef{entry}, std::nullopt, text_bytes("ZZZ0"))));
  const Bytes wire = a.recorder()->sent().at(0).data;
  auto in_b = runtime.block_on(b.manager->on_recv_envelope(wire, nm_flow(ProtocolType::UDP, v6(1))));
  EXPECT_TRUE(in_b && *in_b);
  auto in_outsider = runtime.block_on(outsider.manager->on_recv_envelope(wire, nm_flow(ProtocolType::UDP, v6(1))));
  EXPECT_TRUE(in_outsider && !*in_outsider);
  for (auto* n : {&a, &b, &outsider}) runtime.block_on(n->manager->shutdown());
}

// The envelope build refuses a destination of another crypto kind and a version it does not write,
// and reports a body seal that took longer than half a second.
TEST(NetworkManagerSend, EnvelopeBuildRefusalsAndTheSlowSealReport) {
  Runtime runtime{2};
  NmNode a;
  NmNode b;
  ASSERT_TRUE(runtime.block_on(a.manager->startup()).has_value());
  NodeId other_kind = b.node_id();
  other_kind.kind = FourCC("ZZZ0");
  auto refused = runtime.block_on(a.manager->build_envelope(other_kind, kEnvelopeMagicEnv0, text_bytes("x"), 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "should not have a destination with incompatible crypto here");
  auto version = runtime.block_on(a.manager->build_envelope(b.node_id(), FourCC("ZZZ1"), text_bytes("x"), 1));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), "unsupported envelope version: ZZZ1");

  // Each look at the timing clock finds it 600 ms further on: only the seal is timed here.
  auto ticks = std::make_shared<std::atomic<Timestamp>>(1'000'000);
  const DurationTiming previous = set_duration_timing(DurationTiming{[ticks] { return ticks->fetch_add(600'000); }, {}});
  LogCapture log;
  auto built = runtime.block_on(a.manager->build_envelope(b.node_id(), kEnvelopeMagicEnv0, text_bytes("x"), 1));
  set_duration_timing(previous);
  ASSERT_TRUE(built);
  EXPECT_EQ(log.messages("net"), (std::vector<std::string>{"NetworkManager::build_envelope to_encrypted_data slow: " +
                                                           format_duration(600'000)}));
  runtime.block_on(a.manager->shutdown());
}

TEST(NetworkManagerLifecycle, ShutdownRunsInOrderAndTheNetworkRestarts) {
  Runtime runtime{2};
  NmNode node;
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  EXPECT_TRUE(node.manager->is_started());
  LogCapture log;
  runtime.block_on(node.manager->shutdown());
  std::vector<std::string> order;
  for (const auto& e : log.events()) {
    if (e.target == "net" || e.target == "receipt") order.push_back(e.message);
  }
  const std::vector<std::string> expected = {
      "starting network manager shutdown",
      "stopping network manager tasks",
      "stopping receipt manager tasks",
      "waiting for timeout task to stop",
      "stopping rolling transfers task",
      "stopping address filter task",
      // Relay workers start as relays arrive; this node relayed nothing.
      "Stopping 0 relay workers",
      "shutting down network components",
      "starting receipt manager shutdown",
      "finished receipt manager shutdown",
      "resetting network manager state",
      "finished network manager shutdown",
  };
  std::vector<std::string> seen;
  for (const auto& m : order) {
    if (std::find(expected.begin(), expected.end(), m) != expected.end()) seen.push_back(m);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(node.manager->is_started());
  EXPECT_FALSE(node.manager->startup_lock().is_started());

  // A second shutdown changes nothing and says why.
  LogCapture again;
  runtime.block_on(node.manager->shutdown());
  bool said = false;
  for (const auto& m : again.messages("net")) said = said || m.starts_with("should be started up");
  EXPECT_TRUE(said);

  // Started again: a new platform network, and envelopes flow.
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  EXPECT_TRUE(node.manager->is_started());
  runtime.block_on(node.manager->shutdown());
}

TEST(NetworkManagerLifecycle, BindRetryUnwindsTheStart) {
  Runtime runtime{2};
  NmNodeConfig config;
  config.options.platform_factory = [](const BriselComponentRegistry&) {
    auto p = std::make_shared<testing::NmRecordingPlatform>();
    p->bind_retry = true;
    return p;
  };
  NmNode node(config);
  auto r = runtime.block_on(node.manager->startup());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, StartupDisposition::BindRetry);
  EXPECT_FALSE(node.manager->startup_lock().is_started());
  auto queued = node.manager->enqueue_relay(RelayRequest{});
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "not started up");
}

// An entry point still running (here a held start-up guard) keeps shutdown waiting.
TEST(NetworkManagerLifecycle, AbandonedShutdownStillRunsToItsEnd) {
  Runtime runtime{3};
  NmNode node;
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  std::optional<StartupLockEnterGuard> running;
  running.emplace(std::move(*node.manager->startup_lock().enter()));

  LogCapture log;
  std::optional<StopSource> abandon(std::in_place);
  std::thread shutting([&, token = abandon->token()] {
    auto r = runtime.block_on(timeout_at_stop_token(token, node.manager->shutdown()));
    EXPECT_FALSE(r.has_value());  // abandoned by its caller
  });
  ASSERT_TRUE(nmtest::eventually([&] { return log.contains("net", "starting network manager shutdown"); }));
  abandon.reset();
  shutting.join();
  EXPECT_TRUE(node.manager->is_started());  // the body still waits for the reception

  running.reset();
  ASSERT_TRUE(nmtest::eventually([&] { return log.contains("net", "finished network manager shutdown"); }));
  EXPECT_FALSE(node.manager->startup_lock().is_started());
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  runtime.block_on(node.manager->shutdown());
}

// A relay worker belongs to the network manager's own runtime, whichever thread's enqueue started
// it: the receive path of another node's runtime, which then ends, leaves it relaying and joinable.
TEST(NetworkManagerLifecycle, ARelayWorkerStartedFromAnotherRuntimeOutlivesIt) {
  Runtime runtime{2};
  NmNode node;
  NmNode peer;
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  auto target = node.routing->add_node(peer.node_id());
  LogCapture log;
  const auto relayed = [&](std::size_t n) {
    return nmtest::eventually([&] {
      std::size_t seen = 0;
      for (const auto& m : log.messages("net")) seen += m.starts_with("failed to inbound relay envelope") ? 1 : 0;
      return seen >= n;
    });
  };
  {
    Runtime other{1};
    auto queued = other.block_on([](NetworkManager& m, NetNodeRefPtr to) -> boost::asio::awaitable<Result<void, std::string>> {
      co_return m.enqueue_relay(RelayRequest{.node_ref = std::move(to), .data = text_bytes("x")});
    }(*node.manager, target));
    ASSERT_TRUE(queued) << queued.error();
    // No flow to the target: the worker reports it and waits on the queue again, where the
    // next relay finds it (a relay that found none waiting would start a second worker).
    ASSERT_TRUE(relayed(1));
    ASSERT_TRUE(nmtest::eventually([&] { return node.manager->relay_workers_receiving() == 1; }));
  }
  ASSERT_TRUE(node.manager->enqueue_relay(RelayRequest{.node_ref = target, .data = text_bytes("y")}));
  EXPECT_TRUE(relayed(2));
  runtime.block_on(node.manager->shutdown());
  EXPECT_TRUE(log.contains("net", "Stopping 1 relay workers"));
  EXPECT_TRUE(log.contains("net", "finished network manager shutdown"));
}

TEST(RelayQueueTest, TheTwoHundredFiftySeventhIsRefused) {
  RelayQueue queue(256);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(queue.try_send(RelayRequest{})) << i;
  auto full = queue.try_send(RelayRequest{});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "sending on a full channel");
  EXPECT_EQ(queue.size(), 256u);
  queue.close();
  auto closed = queue.try_send(RelayRequest{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "sending on a closed channel");
  // What was queued still drains after the stop.
  Runtime runtime{1};
  StopSource stop;
  std::size_t drained = 0;
  while (runtime.block_on(queue.receive(stop.token()))) ++drained;
  EXPECT_EQ(drained, 256u);
}

// What the network manager asks before it starts another relay worker: more requests waiting
// than receivers waiting for them. A receive that ends, with a request or by the stop, no longer counts.
TEST(RelayQueueTest, WantsAReceiverWhileRequestsOutnumberTheReceivers) {
  RelayQueue queue(256);
  EXPECT_FALSE(queue.wants_receiver());
  ASSERT_TRUE(queue.try_send(RelayRequest{}));
  ASSERT_TRUE(queue.try_send(RelayRequest{}));
  EXPECT_TRUE(queue.wants_receiver());
  Runtime runtime{1};
  StopSource stop;
  ASSERT_TRUE(runtime.block_on(queue.receive(stop.token())));
  EXPECT_TRUE(queue.wants_receiver());
  ASSERT_TRUE(runtime.block_on(queue.receive(stop.token())));
  EXPECT_FALSE(queue.wants_receiver());
  std::optional<StopSource> stopped(std::in_place);
  const StopToken fired = stopped->token();
  stopped.reset();
  EXPECT_FALSE(runtime.block_on(queue.receive(fired)));
  ASSERT_TRUE(queue.try_send(RelayRequest{}));
  EXPECT_TRUE(queue.wants_receiver());
}

}  // namespace
}  // namespace brisel
