// The keepalive processor of outbound transactions: the deadline rule (a third of the lifetime at
// most, a tenth at least, three round trips before the granted expiration), dispatch on an
// injected clock (due entries in order, the next deadline filed at dispatch), what an answer does
// (recorded; none granted or lost in the book: dropped everywhere), and the loop on a runtime from
// a filing to its stop, which ends the calls under way, a real keepalive question to a node that
// never answers among them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/storage_manager/outbound_transaction_manager/transaction_keepalive_processor.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

constexpr TimestampDuration kKaTtl = 10'000'000;  // an RPC time-out of 5000 ms
constexpr Timestamp kKaT = 1'000'000'000;

OutboundTransactionKeepaliveParams ka_params(std::uint64_t lnxid) {
  OutboundTransactionKeepaliveParams p;
  p.lnxid = LocalNodeTransactionId{lnxid};
  p.opaque_record_key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 3))};
  p.rnxid = RemoteNodeTransactionId{NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, static_cast<std::uint8_t>(lnxid)))},
                                    lnxid * 10};
  return p;
}

TEST(TransactionKeepalive, DeadlineRule) {
  struct Case {
    const char* what;
    std::optional<Timestamp> expiration;
    std::optional<TimestampDuration> rtt;
    Timestamp deadline;
  };
  const std::vector<Case> cases{
      {"no expiration yet", std::nullopt, std::nullopt, kKaT + 3'333'333},
      {"expiration t+10 s, rtt unknown (1 s)", kKaT + 10'000'000, std::nullopt, kKaT + 3'333'333},
      {"expiration t+2 s: raised to a tenth", kKaT + 2'000'000, std::nullopt, kKaT + 1'000'000},
      {"expiration t+20 s, rtt 100 ms: capped at a third", kKaT + 20'000'000, 100'000, kKaT + 3'333'333},
      {"expiration t+1 s, rtt 100 ms: raised to a tenth", kKaT + 1'000'000, 100'000, kKaT + 1'000'000},
      {"expiration t+2.5 s, rtt 100 ms: three round trips before", kKaT + 2'500'000, 100'000, kKaT + 2'200'000},
      {"huge rtt saturates", kKaT + 2'500'000, ~TimestampDuration{0}, kKaT + 1'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransactionKeepaliveProcessor::next_deadline(kKaT, kKaTtl, c.expiration, c.rtt), c.deadline) << c.what;
  }
  EXPECT_EQ(TransactionKeepaliveProcessor::next_deadline(~Timestamp{0} - 5, kKaTtl, std::nullopt, std::nullopt),
            ~Timestamp{0});
}

struct KaBook {
  std::set<std::uint64_t> held{1, 2, 3};
  std::vector<std::pair<std::uint64_t, Timestamp>> recorded;
  bool fail = false;
};

KeepaliveProcessorHooks ka_hooks(KaBook& book, Timestamp& now) {
  KeepaliveProcessorHooks h;
  h.ttl = kKaTtl;
  h.log_key = "node-ka";
  h.now = [&now] { return now; };
  h.still_held = [&book](LocalNodeTransactionId id) { return book.held.contains(id.lnxid); };
  h.record_result = [&book](LocalNodeTransactionId id, Timestamp expiration,
                            std::optional<TimestampDuration>) -> APIResult<bool> {
    if (book.fail) return Err(BriselAPIError::internal("record state not found"));
    if (!book.held.contains(id.lnxid)) return false;
    book.recorded.emplace_back(id.lnxid, expiration);
    return true;
  };
  return h;
}

TEST(TransactionKeepalive, DispatchAndAnswers) {
  KaBook book;
  Timestamp now = kKaT;
  auto ka = std::make_shared<TransactionKeepaliveProcessor>(ka_hooks(book, now));
  // Filed as if the begin's grant were a keepalive answer without a round trip (1 s counted).
  ka->add_keepalive(ka_params(1), kKaT + 2'000'000);
  ka->add_keepalive(ka_params(2), kKaT + 2'000'000);
  ka->add_keepalive(ka_params(3), kKaT + 10'000'000);
  ka->add_keepalive(ka_params(4), kKaT);  // expires now: nothing to keep alive
  EXPECT_EQ(ka->deadlines_of(LocalNodeTransactionId{1}), (std::vector<Timestamp>{kKaT + 1'000'000}));
  EXPECT_EQ(ka->deadlines_of(LocalNodeTransactionId{3}), (std::vector<Timestamp>{kKaT + 3'333'333}));
  EXPECT_EQ(ka->scheduled_count(), 3u);

  // Due within 1 ms: both of the same deadline, in filing order; each filed again at once, a
  // tenth on (the grant is less than three round trips away).
  now = kKaT + 1'000'000;
  auto due = ka->take_due(now);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].lnxid.lnxid, 1u);
  EXPECT_EQ(due[1].lnxid.lnxid, 2u);
  EXPECT_EQ(ka->deadlines_of(LocalNodeTransactionId{1}), (std::vector<Timestamp>{now + 1'000'000}));
  EXPECT_EQ(ka->scheduled_count(), 3u);

  // 1 is granted t + 3.5 s after 100 ms: recorded; its next dispatch files three round trips before.
  ka->apply_result(due[0], std::optional<KeepaliveAnswer>(KeepaliveAnswer{kKaT + 3'500'000}), now, now + 100'000);
  EXPECT_EQ(book.recorded, (std::vector<std::pair<std::uint64_t, Timestamp>>{{1, kKaT + 3'500'000}}));
  // 2 grants nothing more: gone from every list.
  ka->apply_result(due[1], std::optional<KeepaliveAnswer>(KeepaliveAnswer{std::nullopt}), now, now + 100'000);
  EXPECT_TRUE(ka->deadlines_of(LocalNodeTransactionId{2}).empty());
  // An unanswered call changes nothing; an error is logged and changes nothing.
  {
    test::LogCapture logs;
    ka->apply_result(due[0], std::optional<KeepaliveAnswer>{}, now, now);
    ka->apply_result(due[0], Err(BriselAPIError::internal("No keepalive result")), now, now);
    EXPECT_EQ(logs.count("Keepalive processor error: error=", LogLevel::Error), 1u);
  }
  now = kKaT + 2'000'000;
  due = ka->take_due(now);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(ka->deadlines_of(LocalNodeTransactionId{1}), (std::vector<Timestamp>{kKaT + 3'200'000}));

  // The book lost 3 (its transaction ended): dropped at dispatch, never asked.
  book.held.erase(3);
  now = kKaT + 3'333'333;
  due = ka->take_due(now);
  ASSERT_EQ(due.size(), 1u);  // 1 again, three round trips before its grant
  EXPECT_EQ(due[0].lnxid.lnxid, 1u);
  EXPECT_TRUE(ka->deadlines_of(LocalNodeTransactionId{3}).empty());

  // Recording fails (the record is gone): logged and dropped.
  book.fail = true;
  test::LogCapture logs;
  ka->apply_result(ka_params(1), std::optional<KeepaliveAnswer>(KeepaliveAnswer{kKaT + 9'000'000}), now, now);
  EXPECT_EQ(logs.count("Keepalive result recording failed: keepalive=lnxid-1"), 1u);
  EXPECT_EQ(ka->scheduled_count(), 0u);
  // Draining an id that holds nothing is fine.
  ka->drain_node_transaction_entries(LocalNodeTransactionId{77});
}

// A node whose keepalives all go unanswered is still asked before the expiration it granted at
// the begin: the third try keeps three (unmeasured, 1 s) round trips clear of it, lifted to a
// tenth after the second.
TEST(TransactionKeepalive, UnansweredKeepalivesAreRetriedBeforeTheBeginsGrantRunsOut) {
  KaBook book;
  Timestamp now = kKaT;
  auto ka = std::make_shared<TransactionKeepaliveProcessor>(ka_hooks(book, now));
  ka->add_keepalive(ka_params(1), kKaT + 10'000'000);
  std::vector<Timestamp> asked_at;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ka->earliest_deadline().has_value());
    now = *ka->earliest_deadline();
    ASSERT_EQ(ka->take_due(now).size(), 1u);
    asked_at.push_back(now);
  }
  EXPECT_EQ(asked_at, (std::vector<Timestamp>{kKaT + 3'333'333, kKaT + 6'666'666, kKaT + 7'666'666}));
}

// A call still waiting for its node when the processor stops is cancelled, and stop() returns only
// once it has ended: nothing of the processor is touched after it is released.
TEST(TransactionKeepalive, TheLoopAsksWhatIsDueAndStopEndsTheCallUnderWay) {
  brisel::Runtime runtime(2);  // first: the gate keeps one of its executors
  struct Gate {
    std::mutex mutex;
    std::atomic<int> asked{0};
    std::atomic<bool> ended{false};
    boost::asio::steady_timer* timer = nullptr;
    std::optional<boost::asio::any_io_executor> executor;
  };
  auto gate = std::make_shared<Gate>();
  KaBook book;
  std::atomic<Timestamp> clock{kKaT};
  Timestamp unused = 0;
  auto hooks = ka_hooks(book, unused);
  hooks.now = [&clock] { return clock.load(); };
  hooks.call = [gate](OutboundTransactionKeepaliveParams) -> boost::asio::awaitable<APIResult<std::optional<KeepaliveAnswer>>> {
    const auto g = gate;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    {
      std::lock_guard lock(g->mutex);
      g->timer = &timer;
      g->executor = timer.get_executor();
    }
    ++g->asked;
    testing::test_notifier().notify();
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    {
      std::lock_guard lock(g->mutex);
      g->timer = nullptr;
    }
    g->ended = true;
    testing::test_notifier().notify();
    co_return std::optional<KeepaliveAnswer>{};  // silent: retried at the deadline filed at dispatch
  };
  auto ka = std::make_shared<TransactionKeepaliveProcessor>(std::move(hooks));
  ka->start(runtime.executor());
  ka->add_keepalive(ka_params(1), kKaT + 2'000'000);  // due at t + 1 s
  clock = kKaT + 1'000'000;
  // Each filing wakes the loop: at t + 1 s only the first is due.
  ka->add_keepalive(ka_params(2), kKaT + 60'000'000);
  ka->add_keepalive(ka_params(3), kKaT + 60'000'000);
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return gate->asked.load() >= 1; }, std::chrono::seconds(5)));
  {
    test::LogCapture logs;
    runtime.block_on(ka->stop());
    EXPECT_EQ(logs.count("Transaction keepalive processor stopped. 3 deadlines remaining."), 1u);
  }
  EXPECT_TRUE(gate->ended.load()) << "stop() returned with the call still waiting for its node";
  EXPECT_EQ(gate->asked.load(), 1);
  // Released; a call that had outlived stop() resumes now, into the freed processor.
  ka.reset();
  {
    std::lock_guard lock(gate->mutex);
    if (gate->timer) {
      boost::asio::post(*gate->executor, [gate] {
        std::lock_guard inner(gate->mutex);
        if (gate->timer) gate->timer->cancel();
      });
    }
  }
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return gate->ended.load(); }, std::chrono::seconds(5)));
}

// The storage manager's own keepalive question, over the RPC processor to a node that takes it and
// never answers: stopping the processor ends that call at once instead of holding the shutdown
// until the question times out.
TEST(TransactionKeepalive, StopEndsARealKeepaliveQuestionItsNodeNeverAnswers) {
  // Far past the bounded waits below: a call that ignored its cancellation would still be waiting.
  constexpr TimestampDuration kRpcTimeout = 120'000'000;
  auto wire = std::make_shared<testing::RpcWire>();
  RPCProcessorOptions options;
  options.tuning = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = 5000};
  testing::RpcWiredNode asker{wire, options, 2, [](BriselComponentRegistry& r) {
                                StorageManagerOptions o;
                                o.hardware_threads = 2;
                                r.register_with<StorageManager>(std::move(o));
                              }};
  testing::RpcWiredNode holder{wire, options};
  for (auto* n : {&asker, &holder}) {
    n->publish_peer_info();
    ASSERT_TRUE(n->node.start_rpc().has_value());
  }
  auto to_holder = asker.know(holder);
  holder.know(asker);
  asker.node.rpc->set_timeout(kRpcTimeout);
  auto taken = std::make_shared<std::promise<void>>();
  auto taken_now = taken->get_future();
  auto questions = std::make_shared<std::atomic<int>>(0);
  holder.node.rpc->set_operation_handler(
      "TransactCommandQ", [taken, questions](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
        if (questions->fetch_add(1) == 0) taken->set_value();
        co_return NetworkResult<void>::value();  // taken, never answered
      });

  auto manager = asker.node.registry->lookup<StorageManager>();
  ASSERT_TRUE(manager);
  KaBook book;
  std::atomic<Timestamp> clock{kKaT};
  auto hooks = manager->keepalive_processor_hooks();  // the real question
  Timestamp unused = 0;
  auto fake = ka_hooks(book, unused);
  hooks.now = [&clock] { return clock.load(); };
  hooks.still_held = fake.still_held;
  hooks.record_result = fake.record_result;
  auto ka = std::make_shared<TransactionKeepaliveProcessor>(std::move(hooks));
  ka->start(asker.node.runtime.executor());

  static Brs0CryptoSystem system;
  const KeyPair owner = system.generate_keypair();
  auto params = ka_params(1);
  params.dest = TransactionDestination{to_holder, SafetySelection(Sequencing::PreferUnordered)};
  params.descriptor = std::make_shared<const SignedValueDescriptor>(
      SignedValueDescriptor{keypair_public_key(owner), Bytes{'D', 'F', 'L', 'T', 1, 0}, Signature{}});
  ka->add_keepalive(params, kKaT + 2'000'000);  // due at t + 1 s
  clock = kKaT + 1'000'000;
  ka->add_keepalive(ka_params(2), kKaT + 60'000'000);  // wakes the loop; not due
  const bool asked = taken_now.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ASSERT_TRUE(asked) << "the keepalive question never reached its node";

  test::LogCapture logs;
  auto stopped = asker.node.start(ka->stop());
  const bool prompt = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "stop() waited for the unanswered question's time-out";
  if (!prompt) stopped.wait();  // bounded by the RPC time-out
  EXPECT_EQ(logs.count("Transaction keepalive processor stopped. 2 deadlines remaining."), 1u);
  EXPECT_EQ(questions->load(), 1);
  ka.reset();
}

}  // namespace
}  // namespace brisel
