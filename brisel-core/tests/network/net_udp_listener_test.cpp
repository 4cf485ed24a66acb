// The UDP listener task: one receive loop per handler it starts with and per handler sent to it
// later, a loop that gives up asks for a network restart while the others go on, and the task
// ends once the network stops. Datagrams go between two loopback nodes; receive failures are
// injected on one handler's socket.
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/tests/network/net_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {
namespace {

using nettest::eventually;
using nettest::pattern;
using testing::LogCapture;
using testing::LoopbackListenConfig;
using testing::NetworkTestNode;

// UDP only; two sockets on the loopback address when `two` (each binds a port of its own).
LoopbackListenConfig udp_only(bool two) {
  LoopbackListenConfig c;
  c.addresses = {testing::loopback_v4()};
  if (two) c.addresses.push_back(testing::loopback_v4());
  c.tcp = false;
  c.ws = false;
  return c;
}

std::size_t count_of(const std::vector<std::string>& messages, std::string_view text) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

std::size_t count_starting(const std::vector<std::string>& messages, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [prefix](const std::string& m) { return m.starts_with(prefix); }));
}

// Errors taken in place of the socket's receives, each batch once the node has taken a given
// number of messages: keyed to the loop's own progress, so a batch never runs ahead of the
// datagram that precedes it.
struct FaultScript {
  std::mutex mutex;
  std::map<std::size_t, std::deque<IoError>> after;
  std::shared_ptr<testing::NetworkScript> network;
  std::optional<IoError> next() {
    const std::size_t taken = network->received_messages().size();
    std::lock_guard lock(mutex);
    auto it = after.find(taken);
    if (it == after.end() || it->second.empty()) return std::nullopt;
    IoError e = it->second.front();
    it->second.pop_front();
    return e;
  }
};

struct UdpListener : ::testing::Test {
  Runtime runtime{3};
  NetworkTestNode sender{"ZZZ0-ls"};
  NetworkTestNode node{"ZZZ0-ln"};

  void SetUp() override {
    // The sender's listener has begun before a test looks at the listener's messages.
    LogCapture logs;
    auto rs = runtime.block_on(sender.start(udp_only(false)));
    ASSERT_TRUE(rs) << rs.error();
    ASSERT_TRUE(eventually([&] { return logs.contains("net", "UDP listener task spawned"); }));
  }
  void TearDown() override {
    runtime.block_on(sender.stop());
    runtime.block_on(node.stop());
  }
  // Sends one message to `to` and waits until the node has taken `received` messages in all.
  void deliver(const SocketAddress& to, std::size_t size, std::size_t received) {
    auto sent = runtime.block_on(sender.platform->send_data_to_dial_info(DialInfoUDP{to}, pattern(size), UdpSendFor::no_node()));
    ASSERT_TRUE(sent && sent->is_value()) << (sent ? sent->to_string() : sent.error().message);
    ASSERT_TRUE(node.network->wait_received(received))
        << "message " << received << " to " << socket_address_to_string(to) << ", "
        << node.network->received_messages().size() << " taken";
    EXPECT_EQ(node.network->received_messages().back().message, pattern(size));
    EXPECT_EQ(node.network->received_messages().back().flow.local, to);
  }
};

TEST_F(UdpListener, ServesTheHandlersItStartsWithAndOnesSentLaterUntilTheNetworkStops) {
  LogCapture logs;
  auto started = runtime.block_on(node.start(udp_only(true)));
  ASSERT_TRUE(started) << started.error();
  const auto initial = node.platform->udp_handler_addresses();
  ASSERT_EQ(initial.size(), 2u);
  // A handler made while the network runs goes to the listener over its channel.
  auto added = runtime.block_on([&]() -> boost::asio::awaitable<Result<Bound<void>, NetworkError>> {
    co_return node.platform->create_udp_protocol_handler(SocketAddress{testing::loopback_v4(), 0});
  }());
  ASSERT_TRUE(added && *added);
  ASSERT_TRUE(eventually([&] { return logs.contains("net", "UDP recv-loop added"); }));
  const auto all = node.platform->udp_handler_addresses();
  ASSERT_EQ(all.size(), 3u);
  std::size_t received = 0;
  for (const SocketAddress& to : all) deliver(to, 2000, ++received);
  EXPECT_EQ(count_of(logs.messages("net"), "UDP listener task spawned"), 1u);

  runtime.block_on(node.stop());
  const auto messages = logs.messages("net");
  EXPECT_EQ(count_of(messages, "UDP recv-loop stopped"), 3u);
  EXPECT_EQ(count_of(messages, "UDP listener command channel closed"), 1u);
  ASSERT_EQ(count_of(messages, "UDP listener task stopped"), 1u);
  // The task ends after its last member.
  std::size_t last_member = 0;
  std::size_t stopped_at = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i] == "UDP recv-loop stopped" || messages[i] == "UDP listener command channel closed") last_member = i;
    if (messages[i] == "UDP listener task stopped") stopped_at = i;
  }
  EXPECT_GT(stopped_at, last_member);
  EXPECT_FALSE(node.platform->restart_requested());
}

TEST_F(UdpListener, SixteenFailedReceivesInARowEndOnlyThatLoopAndAskForARestart) {
  LogCapture logs;
  auto started = runtime.block_on(node.start(udp_only(true)));
  ASSERT_TRUE(started) << started.error();
  const auto handlers = node.platform->udp_handler_addresses();
  ASSERT_EQ(handlers.size(), 2u);
  const SocketAddress failing = handlers[0];
  const SocketAddress healthy = handlers[1];
  auto handler = node.platform->find_best_udp_protocol_handler(false, failing);
  ASSERT_TRUE(handler);
  const IoError fault = IoError::other("ZZZ0 receive fault");
  const IoError reset = IoError::of_kind(IoErrorKind::ConnectionReset, "ZZZ0 reset");
  auto script = std::make_shared<FaultScript>();
  script->network = node.network;
  // After the first message fifteen failures, and resets the receive skips uncounted; the second
  // message starts the count again, so another fifteen leave the loop running; after the third the
  // sixteenth in a row ends it.
  script->after[1].insert(script->after[1].end(), 15, fault);
  script->after[1].insert(script->after[1].end(), 2, reset);
  script->after[2].insert(script->after[2].end(), 15, fault);
  script->after[3].insert(script->after[3].end(), 16, fault);
  handler->set_receive_fault_for_tests([script] { return script->next(); });

  deliver(failing, 100, 1);
  deliver(failing, 100, 2);
  deliver(failing, 100, 3);
  ASSERT_TRUE(eventually([&] { return node.platform->restart_requested(); }));
  EXPECT_TRUE(logs.contains("net", "UDP listener task errored persistently (ZZZ0 receive fault), triggering network restart"));
  // The other socket is still served.
  deliver(healthy, 100, 4);
  const auto messages = logs.messages("net");
  EXPECT_EQ(count_starting(messages, "UDP recv_message transient error"), 45u);
  EXPECT_EQ(count_of(messages, "UDP recv-loop stopped"), 0u);
}

TEST(UdpListenerStart, WithoutAStopSourceItEndsAtOnceAndWithoutHandlersItWaitsForTheChannel) {
  Runtime runtime{2};
  struct Case {
    bool started;
    std::vector<std::string> logged;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {false,
       {"UDP listener task spawned", "exiting UDP listener before it starts because we encountered an error"},
       {"UDP listener task stopped", "UDP listener command channel closed"}},
      {true,
       {"UDP listener task spawned", "UDP listener command channel closed", "UDP listener task stopped"},
       {"UDP recv-loop stopped", "exiting UDP listener before it starts because we encountered an error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started ? "started, no handlers" : "not started");
    NetworkTestNode node{"ZZZ0-lq"};
    LogCapture logs;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
      if (c.started) {
        auto r = node.platform->start_core();
        EXPECT_TRUE(r);
      }
      node.platform->start_udp_listener_task();
      co_await node.platform->stop_core();
    }());
    const auto messages = logs.messages("net");
    for (const auto& text : c.logged) EXPECT_EQ(count_of(messages, text), 1u) << text;
    for (const auto& text : c.absent) EXPECT_EQ(count_of(messages, text), 0u) << text;
  }
}

// The low-level stop names each task it joins, and stops the UDP handlers, whose tokens end their
// receive loops, before the network-wide stop fires.
TEST(UdpListenerStart, StoppingEndsTheUdpHandlersBeforeTheNetworkWideStopAndNamesEachJoin) {
  Runtime runtime{2};
  NetworkTestNode node{"ZZZ0-stop"};
  LogCapture logs;
  std::optional<bool> handler_stopped_first;
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(node.platform->start_core());
    auto created = node.platform->create_udp_protocol_handler(SocketAddress{testing::loopback_v4(), 0});
    EXPECT_TRUE(created && *created);
    auto handler = node.platform->find_best_udp_protocol_handler(false, std::nullopt);
    EXPECT_TRUE(handler.has_value());
    if (!handler) co_return;
    node.platform->start_udp_listener_task();
    const StopToken handler_stop = handler->stop_token();
    StopBinding watch(node.platform->stop_token_for_tests(),
                      [&handler_stopped_first, handler_stop] { handler_stopped_first = handler_stop.stop_requested(); });
    co_await node.platform->stop_core();
  }());
  ASSERT_TRUE(handler_stopped_first.has_value());
  EXPECT_TRUE(*handler_stopped_first);
  const auto messages = logs.messages("net");
  const auto stopping = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("stopping ") && m.ends_with(" low level network tasks");
  });
  ASSERT_NE(stopping, messages.end());
  const std::size_t joins = std::count_if(messages.begin(), stopping, [](const std::string& m) {
    return m.starts_with("joining: MustJoinHandle { join_handle: Some(JoinHandle), completed: ");
  });
  EXPECT_GE(joins, 1u);
  EXPECT_EQ(*stopping, fmt::format("stopping {} low level network tasks", joins));
}

}  // namespace
}  // namespace brisel
