// The processor's start-up and shutdown, its inbound queue and workers, and their statistics.
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "brisel-core/testing/two_processors.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"
#include "brisel-core/src/rpc_processor/rpc_channel.hpp"
#include "brisel-tools/src/resume_here.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {
namespace {

using testing::RpcTestNode;
using testing::on_two_processors;

// A count the processing step raises and the test thread waits on, bounded.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++n_;
    }
    changed_.notify_all();
  }
  int load() const {
    std::lock_guard lock(mutex_);
    return n_;
  }
  // True once the count is at least `want`; false when 5 s pass first.
  bool reaches(int want) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return n_ >= want; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int n_ = 0;
};

RPCInboundProcessor counting_inbound(std::shared_ptr<Counter> count) {
  return [count](RPCMessageEncoded) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    count->add();
    co_return NetworkResult<void>::value();
  };
}

ComponentResult enqueue_one(RPCProcessor& rpc, Bytes body = Bytes{1, 2, 3}) {
  return rpc.enqueue_direct_message(testing::rpc_test_envelope(2, 1), testing::rpc_test_node_ref(2), Flow{},
                                    RoutingDomain::PublicInternet, std::move(body));
}

// A processing step that holds the first message until the gate opens and counts what it finished.
struct HeldFirst {
  std::shared_ptr<testing::RpcGate> gate = std::make_shared<testing::RpcGate>();
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::shared_ptr<Counter> finished = std::make_shared<Counter>();
  std::future<void> busy = started->get_future();

  RPCInboundProcessor inbound() const {
    auto first = std::make_shared<std::atomic<bool>>(true);
    return [first, g = gate, s = started, f = finished](RPCMessageEncoded) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
      if (first->exchange(false)) {
        s->set_value();
        co_await g->wait();
      }
      f->add();
      co_return NetworkResult<void>::value();
    };
  }
};

TEST(RpcWorkerCount, ConfiguredOrSixteenPerHardwareThread) {
  struct Case {
    std::uint32_t concurrency;
    std::optional<unsigned> threads;
    std::uint32_t expected;
  };
  for (const Case& c : {Case{0, std::nullopt, 16}, Case{0, 8u, 128}, Case{0, 0u, 16}, Case{3, 8u, 3}}) {
    EXPECT_EQ(rpc_worker_count(c.concurrency, c.threads), c.expected);
  }
  RPCProcessorOptions o;
  o.hardware_threads = [] { return std::optional<unsigned>{}; };
  RpcTestNode node(std::move(o));
  EXPECT_EQ(node.rpc->concurrency(), 16u);
  EXPECT_EQ(node.rpc->timeout(), 5'000'000u);
  EXPECT_EQ(node.rpc->queue_size(), 1024u);
}


// The default worker count follows the processors the process may run on (its affinity mask),
// not the machine's count.
TEST(RpcWorkerCount, SixteenPerProcessorOfTheAffinityMask) {
  std::uint32_t workers = 0;
  if (!on_two_processors([&] {
        RpcTestNode node(RPCProcessorOptions{});
        workers = node.rpc->concurrency();
      })) {
    GTEST_SKIP() << "fewer than three processors available";
  }
  EXPECT_EQ(workers, 32u);
}

TEST(RpcLifecycle, SecondStartupRefusedAndFirstQueueKeepsRunning) {
  auto count = std::make_shared<Counter>();
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2};
  o.inbound = counting_inbound(count);
  RpcTestNode node(std::move(o));
  testing::LogCapture logs;
  ASSERT_TRUE(node.start_rpc().has_value());
  auto again = node.start_rpc();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Already started");
  ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  EXPECT_TRUE(count->reaches(1));
  node.run(node.rpc->shutdown());
  EXPECT_EQ(logs.messages("rpc"),
            (std::vector<std::string>{"starting rpc processor startup", "Starting 2 RPC workers",
                                      "finished rpc processor startup", "starting rpc processor startup",
                                      "starting rpc processor shutdown", "Stopping 1 RPC workers",
                                      "resetting rpc processor state", "finished rpc processor shutdown"}));
}

// Workers start as messages arrive: none while nothing came in, as many as messages are processed
// at once, never more than the worker count; the others wait in the queue.
TEST(RpcLifecycle, WorkersStartAsMessagesArriveUpToTheCount) {
  {
    RPCProcessorOptions o;
    o.tuning = BriselConfigInternalRPC{.concurrency = 3};
    RpcTestNode idle(std::move(o));
    testing::LogCapture logs;
    ASSERT_TRUE(idle.start_rpc().has_value());
    idle.run(idle.rpc->shutdown());
    EXPECT_TRUE(logs.contains("rpc", "Starting 3 RPC workers"));
    EXPECT_TRUE(logs.contains("rpc", "Stopping 0 RPC workers"));
  }
  auto gate = std::make_shared<testing::RpcGate>();
  auto entered = std::make_shared<Counter>();
  auto finished = std::make_shared<Counter>();
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 3};
  o.inbound = [gate, entered, finished](RPCMessageEncoded) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    entered->add();
    co_await gate->wait();
    finished->add();
    co_return NetworkResult<void>::value();
  };
  RpcTestNode node(std::move(o));
  testing::LogCapture logs;
  ASSERT_TRUE(node.start_rpc().has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  // Three held at once: each message that found every started worker busy started another.
  ASSERT_TRUE(entered->reaches(3));
  gate->open();
  ASSERT_TRUE(finished->reaches(5));
  node.run(node.rpc->shutdown());
  EXPECT_EQ(entered->load(), 5);
  EXPECT_TRUE(logs.contains("rpc", "Stopping 3 RPC workers"));
}

// A worker belongs to the processor's own runtime, whichever thread's enqueue started it: a message
// handed over on another node's runtime, which then ends, leaves the worker serving and joinable.
TEST(RpcLifecycle, AWorkerStartedFromAnotherRuntimeOutlivesIt) {
  auto count = std::make_shared<Counter>();
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  o.inbound = counting_inbound(count);
  RpcTestNode node(std::move(o));
  ASSERT_TRUE(node.start_rpc().has_value());
  {
    Runtime other{1};
    auto handed = other.block_on([](RPCProcessor& rpc) -> boost::asio::awaitable<ComponentResult> {
      co_return enqueue_one(rpc);
    }(*node.rpc));
    ASSERT_TRUE(handed.has_value());
    ASSERT_TRUE(count->reaches(1));
    // The worker is parked on the queue again when the other runtime ends with its tasks.
  }
  // From a thread of no runtime at all, to the one worker there may be.
  ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  EXPECT_TRUE(count->reaches(2));
  testing::LogCapture logs;
  node.run(node.rpc->shutdown());
  EXPECT_TRUE(logs.contains("rpc", "Stopping 1 RPC workers"));
  EXPECT_TRUE(logs.contains("rpc", "finished rpc processor shutdown"));
}

TEST(RpcLifecycle, RestartHasANewQueueAndEmptyStatistics) {
  auto count = std::make_shared<Counter>();
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  o.inbound = counting_inbound(count);
  RpcTestNode node(std::move(o));
  ASSERT_TRUE(node.start_rpc().has_value());
  // One worker takes the messages in turn: the second has reached the processing step only after
  // the first one's statistics were recorded.
  ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  ASSERT_TRUE(count->reaches(2));
  EXPECT_GE(node.rpc->dequeue_latency_samples(), 1u);
  node.run(node.rpc->shutdown());
  EXPECT_EQ(enqueue_one(*node.rpc).error().to_string(), "not started up");
  ASSERT_TRUE(node.start_rpc().has_value());
  EXPECT_EQ(node.rpc->dequeue_latency_samples(), 0u);
  EXPECT_EQ(node.rpc->dequeue_latency(), LatencyStats{});
  ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  EXPECT_TRUE(count->reaches(3));
}

// A message's step wakes a task to resume on the worker's thread (as an answer wakes its asker).
// With another message already queued, the woken task runs before the worker goes on with it: the
// second step holds its thread until the task has run, which it could not if the task waited for
// the worker to park (bounded at 2 s: then the task has not run and the check fails).
TEST(RpcQueue, ATaskAMessageWokeRunsBeforeTheWorkerTakesTheNextMessage) {
  auto enqueued_second = std::make_shared<testing::RpcGate>();
  auto asker_gate = std::make_shared<testing::RpcGate>();
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto resumed = std::make_shared<bool>(false);
  auto seen_before_second = std::make_shared<bool>(false);
  auto done = std::make_shared<Counter>();
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  o.inbound = [=](RPCMessageEncoded message) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    if (message.data.contents == Bytes{1}) {
      co_await enqueued_second->wait();
      const ResumeHere here;
      asker_gate->open();
    } else {
      std::unique_lock lock(*m);
      *seen_before_second = cv->wait_for(lock, std::chrono::seconds(2), [&] { return *resumed; });
    }
    done->add();
    co_return NetworkResult<void>::value();
  };
  RpcTestNode node(std::move(o));
  ASSERT_TRUE(node.start_rpc().has_value());
  // The task parks on its gate before the first message comes: it is woken by that message only.
  auto parking = std::make_shared<Counter>();
  auto asker = node.start([](std::shared_ptr<testing::RpcGate> gate, std::shared_ptr<std::mutex> mm,
                             std::shared_ptr<std::condition_variable> c, std::shared_ptr<bool> flag,
                             std::shared_ptr<Counter> parked) -> boost::asio::awaitable<void> {
    parked->add();
    co_await gate->wait();
    {
      std::lock_guard lock(*mm);
      *flag = true;
    }
    c->notify_all();
  }(asker_gate, m, cv, resumed, parking));
  ASSERT_TRUE(parking->reaches(1));
  ASSERT_TRUE(enqueue_one(*node.rpc, Bytes{1}).has_value());
  ASSERT_TRUE(enqueue_one(*node.rpc, Bytes{2}).has_value());
  enqueued_second->open();
  ASSERT_TRUE(done->reaches(2));
  ASSERT_TRUE(testing::rpc_ready(asker));
  EXPECT_TRUE(*seen_before_second) << "the woken task ran only after the worker had finished the next message";
}

// The same order on the thread that processed the message, with no other thread free to take
// either: the woken task runs before the worker starts on the next message. One of the runtime's
// two threads is held by a handler that blocks until the end, so the order is the runtime queue's
// alone (a step back posted ahead of the woken task would start the second message first).
TEST(RpcQueue, TheWokenTaskRunsOnTheWorkersThreadBeforeItsNextMessage) {
  struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    bool holding = false;
    bool released = false;
    void release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  auto enqueued_second = std::make_shared<testing::RpcGate>();
  auto asker_gate = std::make_shared<testing::RpcGate>();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto seen_at_second = std::make_shared<std::atomic<int>>(-1);
  auto done = std::make_shared<Counter>();
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  o.inbound = [=](RPCMessageEncoded message) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    if (message.data.contents == Bytes{1}) {
      co_await enqueued_second->wait();
      const ResumeHere here;
      asker_gate->open();
    } else {
      seen_at_second->store(resumed->load() ? 1 : 0);
    }
    done->add();
    co_return NetworkResult<void>::value();
  };
  RpcTestNode node(std::move(o), 2);
  ASSERT_TRUE(node.start_rpc().has_value());
  struct Release {
    std::shared_ptr<Hold> h;
    ~Release() { h->release(); }
  } release{hold};
  boost::asio::post(node.runtime.executor(), [hold] {
    std::unique_lock lock(hold->mutex);
    hold->holding = true;
    hold->cv.notify_all();
    (void)hold->cv.wait_for(lock, std::chrono::seconds(10), [&] { return hold->released; });
  });
  {
    std::unique_lock lock(hold->mutex);
    ASSERT_TRUE(hold->cv.wait_for(lock, std::chrono::seconds(5), [&] { return hold->holding; }));
  }
  auto parking = std::make_shared<Counter>();
  auto asker = node.start([](std::shared_ptr<testing::RpcGate> gate, std::shared_ptr<std::atomic<bool>> flag,
                             std::shared_ptr<Counter> parked) -> boost::asio::awaitable<void> {
    parked->add();
    co_await gate->wait();
    flag->store(true);
  }(asker_gate, resumed, parking));
  ASSERT_TRUE(parking->reaches(1));
  ASSERT_TRUE(enqueue_one(*node.rpc, Bytes{1}).has_value());
  ASSERT_TRUE(enqueue_one(*node.rpc, Bytes{2}).has_value());
  enqueued_second->open();
  ASSERT_TRUE(done->reaches(2));
  ASSERT_TRUE(testing::rpc_ready(asker));
  EXPECT_EQ(seen_at_second->load(), 1) << "the worker took the next message before the task it woke had run";
}

TEST(RpcLifecycle, ShutdownWaitsForARunningReplyWait) {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  RpcTestNode node(std::move(o));
  ASSERT_TRUE(node.start_rpc().has_value());
  auto writers = std::make_shared<Counter>();
  node.rpc->reply_pool().set_wait_observer([writers](bool writer) {
    if (writer) writers->add();
  });
  auto reader = node.run(node.rpc->reply_pool().read());
  auto done = node.start(node.rpc->shutdown());
  // The shutdown reached the reply-wait lock: a writer waits, so no new reader gets in.
  ASSERT_TRUE(writers->reaches(1));
  EXPECT_FALSE(node.rpc->reply_pool().try_read().has_value());
  EXPECT_NE(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  reader.release();
  ASSERT_TRUE(testing::rpc_ready(done));
  done.get();
  EXPECT_FALSE(node.rpc->is_started());
}

TEST(RpcQueue, RefusalsBeforeTheQueue) {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  RpcTestNode node(std::move(o));
  EXPECT_EQ(enqueue_one(*node.rpc).error().to_string(), "not started up");
  ASSERT_TRUE(node.start_rpc().has_value());
  // The sender reference must be filtered to exactly the message's routing domain.
  struct Case {
    RoutingDomainSet filter;
    RoutingDomain domain;
  };
  for (const Case& c : {Case{RoutingDomainSet::all(), RoutingDomain::PublicInternet},
                        Case{RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::LocalNetwork)),
                             RoutingDomain::PublicInternet},
                        Case{RoutingDomainSet{}, RoutingDomain::LocalNetwork}}) {
    NodeIdGroup ids;
    ids.items.push_back(testing::rpc_test_node_id(2));
    auto ref = std::make_shared<testing::FakeRPCNodeRef>(ids, c.filter, c.domain);
    auto r = node.rpc->enqueue_direct_message(testing::rpc_test_envelope(2, 1), ref, Flow{}, c.domain, Bytes{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "routing domain should match peer noderef filter");
  }
}

TEST(RpcQueue, FullQueueRefusesAtOnceAndMakesRoomWhenAnEntryIsTaken) {
  HeldFirst held;
  auto processed = held.finished;
  auto gate = held.gate;
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  o.inbound = held.inbound();
  RpcTestNode node(std::move(o));
  ASSERT_TRUE(node.start_rpc().has_value());
  ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  ASSERT_TRUE(testing::rpc_ready(held.busy));
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(enqueue_one(*node.rpc).has_value()) << i;
  auto full = enqueue_one(*node.rpc);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), "failed to enqueue direct RPC message: sending on a full channel");
  RPCMessageHeaderDetailDirect direct{testing::rpc_test_envelope(2, 1), testing::rpc_test_node_ref(2), Flow{},
                                      RoutingDomain::PublicInternet};
  EXPECT_EQ(node.rpc->enqueue_safety_routed_message(direct, PublicKey{}, Sequencing::PreferOrdered, 1, Bytes{})
                .error()
                .to_string(),
            "failed to enqueue safety routed RPC message: sending on a full channel");
  EXPECT_EQ(node.rpc->enqueue_private_routed_message(direct, PublicKey{}, PublicKey{}, SafetySpec{}, 1, Bytes{})
                .error()
                .to_string(),
            "failed to enqueue private routed RPC message: sending on a full channel");
  gate->open();
  EXPECT_TRUE(processed->reaches(2));
  EXPECT_TRUE(enqueue_one(*node.rpc).has_value());
  node.run(node.rpc->shutdown());
}

TEST(RpcQueue, OutcomesAreLoggedByKindAndPeerErrorsAreRateLimited) {
  auto n = std::make_shared<Counter>();
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  o.inbound = [n](RPCMessageEncoded m) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    n->add();
    switch (m.data.contents.at(0)) {
      case 0: co_return Err(RPCError::ignore("dup"));
      case 1: co_return Err(RPCError::protocol("bad"));
      case 2: co_return NetworkResult<void>::invalid_message("short");
      default: co_return NetworkResult<void>::value();
    }
  };
  RpcTestNode node(std::move(o));
  testing::LogCapture logs;
  ASSERT_TRUE(node.start_rpc().has_value());
  ASSERT_TRUE(enqueue_one(*node.rpc, Bytes{0}).has_value());
  ASSERT_TRUE(enqueue_one(*node.rpc, Bytes{2}).has_value());
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(enqueue_one(*node.rpc, Bytes{1}).has_value());
  ASSERT_TRUE(enqueue_one(*node.rpc, Bytes{3}).has_value());
  // The last message logs nothing, and the shutdown lets it finish: every outcome is logged.
  EXPECT_TRUE(n->reaches(28));
  node.run(node.rpc->shutdown());

  int errors = 0;
  bool ignored = false, network = false;
  for (const auto& e : logs.events()) {
    if (e.target == "rpc" && e.level == LogLevel::Error) {
      EXPECT_EQ(e.message, "couldn't process rpc message: [RPCError: Protocol(bad)]");
      ++errors;
    }
    if (e.target == "rpc" && e.message == "ignoring rpc message: dup") {
      EXPECT_EQ(e.level, LogLevel::Debug);
      ignored = true;
    }
    if (e.target == "network_result") {
      EXPECT_EQ(e.level, LogLevel::Debug);
      EXPECT_NE(e.message.find("Invalid message(short)"), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(": msg.header=MessageHeader {"), std::string::npos) << e.message;
      network = true;
    }
  }
  EXPECT_TRUE(ignored);
  EXPECT_TRUE(network);
  // 20 a second get through; the rest are counted.
  EXPECT_EQ(errors, 20);
  EXPECT_EQ(node.rpc->peer_error_log().suppressed("rpc"), 5u);
}

TEST(RpcQueue, LatenciesOnTheSteadyClockKeepTheLastFiftySamples) {
  testing::RpcTestClock clock;
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  o.clock = clock.clock();
  auto c = clock;
  auto entered = std::make_shared<Counter>();
  o.inbound = [c, entered](RPCMessageEncoded) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    entered->add();
    c.advance(7);
    co_return NetworkResult<void>::value();
  };
  RpcTestNode node(std::move(o));
  ASSERT_TRUE(node.start_rpc().has_value());
  // One worker: when the 52nd message reaches the processing step, 51 are recorded.
  for (int i = 0; i < 52; ++i) ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  ASSERT_TRUE(entered->reaches(52));
  EXPECT_EQ(node.rpc->process_latency().slowest, 7u);
  EXPECT_EQ(node.rpc->dequeue_latency_samples(), 50u);
  const auto p = node.rpc->process_latency();
  EXPECT_EQ(p.fastest, 7u);
  EXPECT_EQ(p.average, 7u);
  node.run(node.rpc->shutdown());
}

TEST(RpcQueue, ShutdownLetsTheRunningMessageFinishAndDropsTheRest) {
  HeldFirst held;
  auto finished = held.finished;
  auto gate = held.gate;
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  o.inbound = held.inbound();
  RpcTestNode node(std::move(o));
  testing::LogCapture logs;
  ASSERT_TRUE(node.start_rpc().has_value());
  ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  ASSERT_TRUE(testing::rpc_ready(held.busy));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(enqueue_one(*node.rpc).has_value());
  auto done = node.start(node.rpc->shutdown());
  // Shutdown has begun (it names the workers it stops once it holds the start-up lock): new
  // messages are refused though the queue still exists.
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return logs.contains("rpc", "Stopping 1 RPC workers"); },
                                                  std::chrono::seconds(5)));
  EXPECT_EQ(enqueue_one(*node.rpc).error().to_string(), "not started up");
  EXPECT_NE(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  gate->open();
  ASSERT_TRUE(testing::rpc_ready(done));
  done.get();
  EXPECT_EQ(finished->load(), 1);
}

// A worker binds its stop token once: firing it ends every parked receive, and a bound receive
// takes nothing once it has fired, even with entries waiting.
TEST(RpcQueue, StopBindingEndsParkedReceivesAndTakesNothingAfter) {
  Runtime rt(1);
  auto outcome = rt.block_on([]() -> boost::asio::awaitable<std::vector<std::optional<int>>> {
    auto [sender, receiver] = RPCQueue<int>::make(4);
    std::optional<StopSource> source(std::in_place);
    // `entered` is set with nothing between it and the receive parking on the empty queue: on one
    // thread, a task woken by it resumes only once the receiver is parked.
    auto bound_recv = [](RPCQueue<int>::Receiver r, StopToken t,
                         WaitableFlag entered) -> boost::asio::awaitable<std::optional<int>> {
      StopBinding stopping(t, r.waker());
      entered.set();
      co_return co_await r.recv(stopping);
    };
    WaitableFlag a_parked, b_parked;
    auto a = spawn(bound_recv(receiver, source->token(), a_parked));
    auto b = spawn(bound_recv(receiver, source->token(), b_parked));
    EXPECT_TRUE(co_await timeout(5000, a_parked.wait()));
    EXPECT_TRUE(co_await timeout(5000, b_parked.wait()));
    const StopToken fired = source->token();
    source.reset();
    std::vector<std::optional<int>> out;
    for (auto* h : {&a, &b}) {
      auto joined = co_await timeout(5000, h->join());
      out.push_back(joined ? *joined : std::optional<int>(-1));
    }
    EXPECT_TRUE(sender.try_send(7).has_value());
    out.push_back(co_await bound_recv(receiver, fired, WaitableFlag{}));
    out.push_back(receiver.try_recv());
    co_return out;
  }());
  EXPECT_EQ(outcome, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, std::nullopt, 7}));
}

// The receive path hands its message to a parked worker as a continuation: no other thread is
// woken for it, so while the receiving thread is held the worker has not run anywhere. (Once the
// receiving thread's handler returns, the worker joins the runtime's queue like any other task and
// either thread may take it; which one is not promised.)
TEST(RpcQueue, AContinuationHandOffWakesNoOtherThreadWhileTheSenderIsBusy) {
  Runtime rt(2);
  auto seen = rt.block_on([]() -> boost::asio::awaitable<std::pair<bool, bool>> {
    auto [sender, receiver] = RPCQueue<int>::make(4);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // spawn() runs the receiver on this thread up to its park before it returns.
    auto taken = spawn([](RPCQueue<int>::Receiver r, std::shared_ptr<std::atomic<bool>> resumed) -> boost::asio::awaitable<bool> {
      const bool got = co_await r.recv() == std::optional<int>(1);
      resumed->store(true);
      co_return got;
    }(receiver, ran));
    {
      const ResumeHere here_next;
      EXPECT_TRUE(sender.try_send(1).has_value());
    }
    EXPECT_TRUE(testing::hold_until_posted_work_runs_elsewhere());
    const bool ran_while_held = ran->load();
    auto joined = co_await timeout(5000, taken.join());
    co_return std::pair{ran_while_held, joined && *joined};
  }());
  EXPECT_FALSE(seen.first) << "the worker ran on another thread while the sender was busy";
  EXPECT_TRUE(seen.second);
}

TEST(RpcLogFacilities, DeclaredInOrderWithTheirTags) {
  const auto f = rpc_log_facilities();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], (LogFacility{"rpc", {"#common"}}));
  EXPECT_EQ(f[1], (LogFacility{"rpc_message", {"#dht", "#fanout", "#verbose"}}));
  EXPECT_EQ(f[2], (LogFacility{"dht", {"#dht"}}));
  EXPECT_EQ(f[3], (LogFacility{"network_result", {"#dht", "#fanout", "#verbose"}}));
  EXPECT_EQ(f[4], (LogFacility{"fanout", {"#fanout"}}));
}

}  // namespace
}  // namespace brisel
