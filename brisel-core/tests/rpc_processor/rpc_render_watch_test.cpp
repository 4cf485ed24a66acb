// The watch around rendering an outbound operation: a rendering held past the 200 ms limit logs
// "Duration limit exceeded" once while it runs and "Excessive duration" when it ends, and the send
// goes on; a quick one logs neither. The watch's clock and timer are the test's: the timer fires
// when the test says so, and the clock reads what the test set.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"

namespace brisel {
namespace {

using namespace std::chrono_literals;
using testing::RpcWiredNode;

constexpr Timestamp kStart = 1'000'000'000'000;
constexpr TimestampDuration kMs = 1000;

// Every timer the watches start waits until the test fires the ones pending at that moment; the
// timers left at the end are released (their watches are done by then and log nothing).
struct TestTimers {
  std::mutex mutex;
  std::vector<std::uint32_t> requested_ms;
  std::vector<OneShot<int>::Sender> pending;

  // The timers are shared with every sleep, which may outlive the test's last look at them.
  static DurationTiming timing(std::shared_ptr<TestTimers> self, std::shared_ptr<std::atomic<Timestamp>> now) {
    return DurationTiming{[now] { return now->load(); },
                          [self](std::uint32_t ms) -> boost::asio::awaitable<void> {
                            auto timers = self;
                            auto [tx, rx] = OneShot<int>::make();
                            {
                              std::lock_guard lock(timers->mutex);
                              timers->requested_ms.push_back(ms);
                              timers->pending.push_back(std::move(tx));
                            }
                            testing::test_notifier().notify();
                            (void)co_await rx.recv();
                          }};
  }
  std::size_t requested() {
    std::lock_guard lock(mutex);
    return requested_ms.size();
  }
  void fire_pending() {
    std::vector<OneShot<int>::Sender> fired;
    {
      std::lock_guard lock(mutex);
      fired.swap(pending);
    }
    for (auto& s : fired) (void)s.send(1);
  }
};

std::size_t count_lines(const testing::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.message == text ? 1 : 0;
  return n;
}

std::size_t count_containing(const testing::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

RPCProcessorOptions two_workers() {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2};
  return o;
}

class RpcRenderWatch : public ::testing::Test {
 protected:
  RpcRenderWatch() {
    for (auto* n : {&a, &b}) {
      n->publish_peer_info();
      EXPECT_TRUE(n->node.start_rpc().has_value());
    }
    a_to_b = a.know(b);
    b.know(a);
    previous_ = set_duration_timing(TestTimers::timing(timers, now));
  }
  ~RpcRenderWatch() override {
    set_duration_timing(std::move(previous_));
    timers->fire_pending();
  }

  // A StatusQ from a to b, answered; runs on a's runtime.
  std::future<RPCResult<NetworkResult<WaitedOp<RPCMessage>>>> ask(Destination d, RPCQuestion q) {
    return a.node.start([](RPCProcessor& rpc, Destination dest, RPCQuestion question)
                            -> boost::asio::awaitable<RPCResult<NetworkResult<WaitedOp<RPCMessage>>>> {
      auto reply = co_await rpc.question(std::move(dest), std::move(question));
      if (!reply) co_return Err(std::move(reply.error()));
      if (!reply->is_value()) co_return reply->template cast<WaitedOp<RPCMessage>>();
      co_return co_await rpc.wait_for_reply(std::move(**reply), "StatusQ");
    }(*a.node.rpc, std::move(d), std::move(q)));
  }

  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  RpcWiredNode a{wire, two_workers()};
  RpcWiredNode b{wire, two_workers()};
  std::shared_ptr<testing::FakeRPCNodeRef> a_to_b;
  std::shared_ptr<std::atomic<Timestamp>> now = std::make_shared<std::atomic<Timestamp>>(kStart);
  std::shared_ptr<TestTimers> timers = std::make_shared<TestTimers>();

 private:
  DurationTiming previous_;
};

TEST_F(RpcRenderWatch, RenderingHeldFor250MsLogsBothLinesAndTheSendGoesOn) {
  testing::LogCapture logs;
  // a's first route compilation (inside its question's rendering) waits for the test.
  auto compile_entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<testing::RpcGate>();
  {
    std::lock_guard lock(a.script->mutex);
    a.script->compile_hold = [compile_entered, release]() -> boost::asio::awaitable<void> {
      compile_entered->store(true);
      testing::test_notifier().notify();
      co_await release->wait();
    };
  }
  SafetySpec spec;
  spec.hop_count = 2;
  const Destination d = Destination::direct(a_to_b, spec);
  auto target = a.node.run(reply_target_for_destination(a.node.registry->registry(), d));
  ASSERT_TRUE(target.has_value() && target->is_value());

  const std::size_t timers_before = timers->requested();
  auto answered = ask(d, RPCQuestion{**target, RPCQuestionDetail{RPCOperationStatusQ{}}});
  // Whatever ends this test, the rendering is let go before the future is dropped.
  struct Release {
    std::shared_ptr<testing::RpcGate> gate;
    std::shared_ptr<TestTimers> timers;
    ~Release() {
      gate->open();
      timers->fire_pending();
    }
  } release_at_end{release, timers};

  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] { return compile_entered->load() && timers->requested() > timers_before; }, 10s))
      << "the rendering did not reach the route compilation under a watch";
  {
    std::lock_guard lock(timers->mutex);
    EXPECT_EQ(std::vector<std::uint32_t>(timers->requested_ms.begin() + static_cast<long>(timers_before),
                                         timers->requested_ms.end()),
              std::vector<std::uint32_t>{200});
  }
  const std::string exceeded = "RPCProcessor::question render_signed_operation: Duration limit exceeded: 200.000ms";
  const std::string excessive = "RPCProcessor::question render_signed_operation: Excessive duration: 250.000ms";
  EXPECT_EQ(count_lines(logs, exceeded), 0u);

  // 200 ms pass with the rendering still held: the watch reports once and keeps waiting.
  now->store(kStart + 200 * kMs);
  timers->fire_pending();
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return count_lines(logs, exceeded) == 1; }, 10s));
  EXPECT_EQ(count_lines(logs, excessive), 0u);
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout) << "the watch gave up on the rendering";

  // The rendering ends at 250 ms: the second line, and the question is sent and answered.
  now->store(kStart + 250 * kMs);
  release->open();
  ASSERT_TRUE(testing::rpc_ready(answered));
  auto r = answered.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->is_value()) << r->to_string();
  EXPECT_TRUE(std::holds_alternative<RPCAnswer>((*r)->value.operation.kind.value));
  EXPECT_EQ(count_lines(logs, exceeded), 1u);
  EXPECT_EQ(count_lines(logs, excessive), 1u);
  // b's answer rendered with the clock standing still: nothing about it.
  EXPECT_EQ(count_containing(logs, "RPCProcessor::answer render_signed_operation"), 0u);
}

TEST_F(RpcRenderWatch, QuickRenderingLogsNeitherLine) {
  testing::LogCapture logs;
  // The clock moves 199 ms during the exchange, less than the limit; no timer fires.
  std::atomic<bool> moved{false};
  {
    std::lock_guard lock(a.script->mutex);
    a.script->compile_hold = [this, &moved]() -> boost::asio::awaitable<void> {
      if (!moved.exchange(true)) now->fetch_add(199 * kMs);
      co_return;
    };
  }
  SafetySpec spec;
  spec.hop_count = 2;
  const Destination d = Destination::direct(a_to_b, spec);
  auto target = a.node.run(reply_target_for_destination(a.node.registry->registry(), d));
  ASSERT_TRUE(target.has_value() && target->is_value());
  for (Destination dest : {Destination::direct(a_to_b, Sequencing::PreferUnordered), d}) {
    const bool safe = std::holds_alternative<SafetySpec>(std::get<DestinationDirect>(dest.value).safety_selection);
    RespondTo respond_to = safe ? RespondTo(**target) : RespondTo{RespondToSender{}};
    auto answered = ask(std::move(dest), RPCQuestion{std::move(respond_to), RPCQuestionDetail{RPCOperationStatusQ{}}});
    ASSERT_TRUE(testing::rpc_ready(answered));
    auto r = answered.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->is_value()) << r->to_string();
  }
  EXPECT_TRUE(moved.load());
  EXPECT_EQ(count_containing(logs, "Duration limit exceeded"), 0u);
  EXPECT_EQ(count_containing(logs, "Excessive duration"), 0u);
}

}  // namespace
}  // namespace brisel
