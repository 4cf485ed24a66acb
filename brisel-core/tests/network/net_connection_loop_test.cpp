// The processing loop of one connection over a protocol connection the test scripts: what ends
// it (its own stop, the manager's stop, a failing step), and the order of its end (the protocol
// close first, the pending send and receive abandoned only after it), and the node's log key on
// its events.
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/connection_table.hpp"
#include "brisel-core/src/network_manager/network_connection.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/testing/stream_send_permit_for_tests.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {
namespace {

// What the scripted connection saw, in order.
struct LoopScriptLog {
  std::mutex mutex;
  std::vector<std::string> events;
  WaitableFlag send_started;
  WaitableFlag recv_started;

  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Notes when the frame it lives in is unwound.
struct LoopScriptAbandoned {
  std::shared_ptr<LoopScriptLog> log;
  const char* what;
  bool finished = false;
  ~LoopScriptAbandoned() {
    if (!finished) log->add(what);
  }
};

// A send that never completes, a receive that never completes (or fails at once when told to),
// and a close that completes at once; each leaves its trace in the log.
class LoopScriptConnection final : public ProtocolNetworkConnection {
 public:
  LoopScriptConnection(std::shared_ptr<LoopScriptLog> log, bool recv_throws)
      : log_(std::move(log)), recv_throws_(recv_throws) {}
  std::string debug_string() const override { return "LoopScript"; }
  const Flow& flow() const override { return flow_; }
  ConnectionDirection direction() const override { return ConnectionDirection::Out; }
  Task<IoResult<NetworkResult<>>> close() override {
    log_->add("close");
    co_return NetworkResult<>::value();
  }
  Task<IoResult<NetworkResult<>>> send_message(Bytes) override {
    LoopScriptAbandoned guard{log_, "send abandoned"};
    log_->send_started.set();
    co_await never_.wait();
    guard.finished = true;
    co_return NetworkResult<>::value();
  }
  Task<IoResult<NetworkResult<Bytes>>> recv() override {
    if (recv_throws_) throw std::runtime_error("ZZZ0 scripted receive failure");
    LoopScriptAbandoned guard{log_, "recv abandoned"};
    log_->recv_started.set();
    co_await never_.wait();
    guard.finished = true;
    co_return NetworkResult<Bytes>::value(Bytes{});
  }

 private:
  std::shared_ptr<LoopScriptLog> log_;
  bool recv_throws_;
  Flow flow_{PeerAddress{SocketAddress{Address::ipv4({192, 0, 2, 77}), 4077}, ProtocolType::TCP},
             SocketAddress{Address::ipv4({10, 0, 0, 1}), 5077}};
  WaitableFlag never_;
};

// A permit past the gate for whatever the test queues on `c`.
StreamSendPermit any_permit(const NetworkConnection& c) {
  return StreamSendPermitTestAccess::issue(c.flow().remote.socket_address, 1u << 20);
}

struct ConnectionLoop : ::testing::Test {
  Runtime runtime{3};
  testing::NetworkTestNode node{"ZZZ0-loop"};
  std::shared_ptr<LoopScriptLog> log = std::make_shared<LoopScriptLog>();

  std::unique_ptr<NetworkConnection> start(StopToken manager_stop, bool recv_throws = false) {
    return runtime.block_on([&]() -> Task<std::unique_ptr<NetworkConnection>> {
      co_return NetworkConnection::from_protocol(*node.manager, manager_stop,
                                                 std::make_unique<LoopScriptConnection>(log, recv_throws), 1,
                                                 std::nullopt);
    }());
  }
  // The loop has ended within a few seconds (a loop that does not end fails here, not by hanging).
  bool joined(NetworkConnection& c) {
    return runtime.block_on([&]() -> Task<bool> {
      auto ended = co_await timeout(5000, c.join());
      co_return ended.has_value();
    }());
  }
  bool waited(const WaitableFlag& flag) {
    return runtime.block_on([&]() -> Task<bool> {
      auto done = co_await timeout(5000, flag.wait());
      co_return done.has_value();
    }());
  }
};

TEST_F(ConnectionLoop, EitherStopEndsTheLoopClosingFirstAndAbandoningThePendingStepsAfter) {
  for (const bool by_manager : {false, true}) {
    SCOPED_TRACE(by_manager ? "manager stop" : "own stop");
    log = std::make_shared<LoopScriptLog>();
    std::optional<StopSource> manager_stop(std::in_place);
    auto c = start(manager_stop->token());
    // One send in progress, one receive in progress.
    ASSERT_TRUE(c->get_handle().send_async(Bytes{1, 2, 3}, any_permit(*c)).sent);
    ASSERT_TRUE(waited(log->send_started));
    ASSERT_TRUE(waited(log->recv_started));
    // A message queued behind the pending send is dropped with the loop.
    ASSERT_TRUE(c->get_handle().send_async(Bytes{4}, any_permit(*c)).sent);
    if (by_manager) {
      manager_stop.reset();
    } else {
      c->close();
    }
    ASSERT_TRUE(joined(*c));
    EXPECT_TRUE(c->is_dead());
    const auto events = log->taken();
    ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], "close");
    EXPECT_EQ(std::set<std::string>(events.begin() + 1, events.end()),
              (std::set<std::string>{"send abandoned", "recv abandoned"}));
    auto late = c->get_handle().send_async(Bytes{5, 6}, any_permit(*c));
    EXPECT_FALSE(late.sent);
    EXPECT_EQ(late.not_sent, (Bytes{5, 6}));
    c->close();
  }
}

TEST_F(ConnectionLoop, AReceiveThatFailsWithAnExceptionEndsTheConnection) {
  StopSource manager_stop;
  auto c = start(manager_stop.token(), true);
  // Nothing else would end it: the watcher's time-out is a minute and no stop fires.
  ASSERT_TRUE(joined(*c));
  EXPECT_TRUE(c->is_dead());
  EXPECT_EQ(log->taken(), (std::vector<std::string>{"close"}));
  c->close();
}

// The loop runs as tasks of its own, apart from whatever made the connection: its events still
// name the node.
TEST_F(ConnectionLoop, TheLoopsEventsCarryTheNodesLogKey) {
  const std::string key(node.manager->registry().log_key());
  ASSERT_FALSE(key.empty());
  testing::LogCapture logs;
  StopSource manager_stop;
  auto c = start(manager_stop.token(), true);
  ASSERT_TRUE(joined(*c));
  c->close();
  std::vector<std::string> loop_events;
  for (const auto& e : logs.events()) {
    if (e.target != "net") continue;
    if (e.message.starts_with("Starting process_connection loop for id=1") || e.message.starts_with("Connection loop exited flow=")) {
      loop_events.push_back(e.message);
      EXPECT_EQ(e.log_key, key) << e.message;
    }
  }
  EXPECT_EQ(loop_events.size(), 2u) << ::testing::PrintToString(loop_events);
}

}  // namespace
}  // namespace brisel
