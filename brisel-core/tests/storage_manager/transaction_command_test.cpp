// A transaction command to a record's node transactions on an injected clock, each node answering
// when the test says: the grace deadline after the required confirmations (3 x the slowest of the
// fastest), later answers kept until it, a second wave to the silent nodes only, no further wave
// without progress, a background command reporting every node Skipped, an error ending the whole
// command, and the result ordered by XOR distance to the record key.
#include <gtest/gtest.h>

#include <map>

#include "brisel-core/src/storage_manager/transaction_command.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/waitable_value.hpp"
#include "brisel-tools/tests/stepped_runtime.hpp"

namespace brisel {
namespace {

constexpr TimestampDuration kTcTimeout = 5'000'000;

// The test's clock and the deadlines armed on it; a deadline whose handle was dropped never fires.
struct TcClock {
  Timestamp now = 1'000'000;
  std::multimap<Timestamp, std::pair<std::weak_ptr<void>, std::function<void()>>> deadlines;
  std::size_t armed() const {
    std::size_t n = 0;
    for (const auto& [t, d] : deadlines) n += d.first.expired() ? 0 : 1;
    return n;
  }
  void advance_to(Timestamp t) {
    now = t;
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      auto [live, fire] = std::move(deadlines.begin()->second);
      deadlines.erase(deadlines.begin());
      if (!live.expired()) fire();
    }
  }
};

// Each node's calls, answered by the test: one pending answer per call.
struct TcNodes {
  std::map<std::uint64_t, std::vector<WaitableValue<TransactCommandNodeOutcome>>> calls;
  std::size_t calls_to(std::uint64_t lnxid) const {
    auto it = calls.find(lnxid);
    return it == calls.end() ? 0 : it->second.size();
  }
  void answer(std::uint64_t lnxid, TransactCommandNodeOutcome outcome) { calls.at(lnxid).back().set(std::move(outcome)); }
};

TransactCommandNode tc_node(std::uint64_t lnxid, std::uint8_t id_byte) {
  TransactCommandNode n;
  n.lnxid = LocalNodeTransactionId{lnxid};
  n.rnxid = RemoteNodeTransactionId{NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, id_byte))}, lnxid * 100};
  return n;
}

OutboundTransactCommandPerNodeResult tc_valid(std::uint64_t lnxid, std::uint8_t id_byte, TimestampDuration rtt) {
  OutboundTransactCommandPerNodeResult r;
  r.lnxid = LocalNodeTransactionId{lnxid};
  r.rnxid = tc_node(lnxid, id_byte).rnxid;
  r.disposition = TransactCommandDisposition::Valid;
  r.opt_rtt = rtt;
  r.opt_expiration = 99;
  return r;
}

struct TcFixture {
  testing::SteppedRuntime io;
  TcClock clock;
  TcNodes nodes;
  std::vector<int> background;
  std::vector<TimestampDuration> background_bounds;
  std::shared_ptr<TransactCommandEnv> env = std::make_shared<TransactCommandEnv>();
  // Node ids: lnxid n has the id byte id_bytes[n]; the record key is all zeros, so a smaller id
  // byte is nearer.
  std::map<std::uint64_t, std::uint8_t> id_bytes{{1, 0x50}, {2, 0x10}, {3, 0x40}, {4, 0x20}, {5, 0x30}};

  TcFixture() {
    env->log_key = "node-tc";
    env->monotonic_now = [this] { return clock.now; };
    env->timeout_us = [] { return kTcTimeout; };
    env->at_deadline = [this](Timestamp t, std::function<void()> fire) -> std::shared_ptr<void> {
      auto handle = std::make_shared<int>(0);
      clock.deadlines.emplace(t, std::pair{std::weak_ptr<void>(handle), std::move(fire)});
      return handle;
    };
    env->node_call = [this](SharedTransactCommandParams,
                            TransactCommandNode n) -> boost::asio::awaitable<TransactCommandNodeOutcome> {
      WaitableValue<TransactCommandNodeOutcome> answer;
      nodes.calls[n.lnxid.lnxid].push_back(answer);
      co_return co_await answer.wait();
    };
    env->queue_background = [this](boost::asio::awaitable<void>, TimestampDuration bound) {
      background.push_back(1);
      background_bounds.push_back(bound);
      return true;
    };
  }
  ~TcFixture() {
    // Calls a command stopped waiting for end here, so no frame outlives the runtime.
    for (auto& [id, list] : nodes.calls) {
      for (auto& call : list) call.set(TransactCommandNodeOutcome(std::nullopt));
    }
    clock.advance_to(~Timestamp{0});
    io.settle();
  }
  SharedTransactCommandParams params(std::size_t count, std::size_t required, std::size_t initial = 0,
                                     TransactCommandKind kind = TransactCommandKind::End) {
    auto p = std::make_shared<OutboundTransactCommandParams>();
    for (std::uint64_t i = 1; i <= count; ++i) p->node_transactions.push_back(tc_node(i, id_bytes.at(i)));
    p->record_key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0))};
    p->command.kind = kind;
    p->required_consensus_count = required;
    p->initial_consensus_count = initial;
    return p;
  }
  std::vector<std::pair<std::uint64_t, TransactCommandDisposition>> order(const OutboundTransactCommandResult& r) {
    std::vector<std::pair<std::uint64_t, TransactCommandDisposition>> out;
    for (const auto& n : r.results) out.emplace_back(n.lnxid.lnxid, n.disposition);
    return out;
  }
};

using D = TransactCommandDisposition;

TEST(TransactCommand, GraceAfterTheRequiredConfirmationsAndXorOrder) {
  TcFixture f;
  test::LogCapture logs;
  auto task = f.io.start(run_outbound_transact_command(f.params(5, 3), f.env));
  f.io.settle();
  for (std::uint64_t i = 1; i <= 5; ++i) EXPECT_EQ(f.nodes.calls_to(i), 1u);
  const Timestamp t0 = f.clock.now;
  f.clock.advance_to(t0 + 40'000);
  f.nodes.answer(1, std::optional(tc_valid(1, 0x50, 40'000)));
  f.io.settle();
  f.clock.advance_to(t0 + 50'000);
  f.nodes.answer(2, std::optional(tc_valid(2, 0x10, 50'000)));
  f.io.settle();
  f.clock.advance_to(t0 + 60'000);
  f.nodes.answer(3, std::optional(tc_valid(3, 0x40, 60'000)));  // the third: deadline 180 ms on
  f.io.settle();
  f.clock.advance_to(t0 + 100'000);
  f.nodes.answer(4, std::optional(tc_valid(4, 0x20, 100'000)));  // still recorded
  f.io.settle();
  EXPECT_FALSE(task.is_finished());
  f.clock.advance_to(t0 + 60'000 + 180'000 - 1);
  f.io.settle();
  EXPECT_FALSE(task.is_finished());
  f.clock.advance_to(t0 + 60'000 + 180'000);
  auto out = f.io.join(task);
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ(f.order(**out), (std::vector<std::pair<std::uint64_t, D>>{
                                {2, D::Valid}, {4, D::Valid}, {5, D::Skipped}, {3, D::Valid}, {1, D::Valid}}));
  EXPECT_EQ(f.nodes.calls_to(5), 1u);  // no second wave after a deadline
  EXPECT_EQ(logs.count("(command: End, key: BRS0:"), 2u);  // the start and the completion line
  EXPECT_EQ(logs.count(", Ok(valid: 4/3))"), 1u);
  EXPECT_EQ(f.clock.armed(), 0u);  // the wave's deadline went with it
}

TEST(TransactCommand, NodesSilentAtTheTimeOutEndTheWaveAndAreAskedAgain) {
  TcFixture f;
  test::LogCapture logs;
  const Timestamp t0 = f.clock.now;
  auto task = f.io.start(run_outbound_transact_command(f.params(4, 3), f.env));
  f.io.settle();
  f.clock.advance_to(t0 + 10'000);
  f.nodes.answer(1, std::optional(tc_valid(1, 0x50, 10'000)));
  f.nodes.answer(2, std::optional(tc_valid(2, 0x10, 10'000)));
  f.io.settle();
  // 3 and 4 never answer: their calls are bounded by the time-out from the wave's start.
  f.clock.advance_to(t0 + kTcTimeout - 1);
  f.io.settle();
  EXPECT_EQ(f.nodes.calls_to(3), 1u);
  f.clock.advance_to(t0 + kTcTimeout);
  f.io.settle();
  // The wave made progress short of the required count: the silent nodes are asked again.
  EXPECT_EQ(f.nodes.calls_to(1), 1u);
  EXPECT_EQ(f.nodes.calls_to(3), 2u);
  EXPECT_EQ(f.nodes.calls_to(4), 2u);
  f.clock.advance_to(t0 + 2 * kTcTimeout);
  f.io.settle();
  ASSERT_TRUE(task.is_finished());
  auto out = f.io.join(task);
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ(f.order(**out), (std::vector<std::pair<std::uint64_t, D>>{
                                {2, D::Valid}, {4, D::Skipped}, {3, D::Skipped}, {1, D::Valid}}));
  EXPECT_EQ(f.nodes.calls_to(3), 2u);  // the second wave gained nothing: no third
  EXPECT_EQ(logs.count("Ok(valid: 2/3))"), 1u);
  // A late answer of a closed wave is dropped.
  f.nodes.answer(3, std::optional(tc_valid(3, 0x40, 10)));
  f.io.settle();
  EXPECT_EQ(f.clock.armed(), 0u);
}

TEST(TransactCommand, ASecondWaveAsksTheSilentNodesOnly) {
  TcFixture f;
  test::LogCapture logs;
  auto task = f.io.start(run_outbound_transact_command(f.params(4, 3), f.env));
  f.io.settle();
  f.nodes.answer(1, std::optional(tc_valid(1, 0x50, 10'000)));
  f.nodes.answer(2, std::optional(tc_valid(2, 0x10, 10'000)));
  f.nodes.answer(3, TransactCommandNodeOutcome(std::nullopt));  // no answer
  f.nodes.answer(4, TransactCommandNodeOutcome(std::nullopt));
  f.io.settle();
  // Progress without the required count: 3 and 4 are asked again, 1 and 2 are not.
  EXPECT_EQ(f.nodes.calls_to(1), 1u);
  EXPECT_EQ(f.nodes.calls_to(2), 1u);
  EXPECT_EQ(f.nodes.calls_to(3), 2u);
  EXPECT_EQ(f.nodes.calls_to(4), 2u);
  f.nodes.answer(3, TransactCommandNodeOutcome(std::nullopt));
  f.nodes.answer(4, TransactCommandNodeOutcome(std::nullopt));
  auto out = f.io.join(task);
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ(f.order(**out), (std::vector<std::pair<std::uint64_t, D>>{
                                {2, D::Valid}, {4, D::Skipped}, {3, D::Skipped}, {1, D::Valid}}));
  EXPECT_EQ(f.nodes.calls_to(3), 2u);  // no third wave without progress
  EXPECT_EQ(logs.count("Ok(valid: 2/3))"), 1u);
}

TEST(TransactCommand, BackgroundInvalidFirstAndErrors) {
  {
    // Required 0: handed to the background, every node Skipped.
    TcFixture f;
    test::LogCapture logs;
    auto out = f.io.run(run_outbound_transact_command(f.params(3, 0, 0, TransactCommandKind::Rollback), f.env));
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_EQ(f.background.size(), 3u);
    EXPECT_EQ(f.background_bounds, std::vector<TimestampDuration>(3, kTcTimeout));  // each bounded by the time-out
    for (const auto& r : (*out)->results) EXPECT_EQ(r.disposition, D::Skipped);
    EXPECT_EQ(logs.count("(command: Rollback, key: BRS0:"), 2u);
    EXPECT_EQ(logs.count(", Ok(valid: 0/0))"), 1u);
  }
  {
    // Initial count at the required one: the first answer sets the deadline; Invalid has no round
    // trip, so the grace is 0 and the command ends at once.
    TcFixture f;
    auto task = f.io.start(run_outbound_transact_command(f.params(3, 2, 2, TransactCommandKind::Commit), f.env));
    f.io.settle();
    auto invalid = tc_valid(2, 0x10, 0);
    invalid.disposition = D::Invalid;
    invalid.opt_rtt.reset();
    f.nodes.answer(2, std::optional(invalid));
    auto out = f.io.join(task);
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_EQ(f.order(**out), (std::vector<std::pair<std::uint64_t, D>>{{2, D::Invalid}, {3, D::Skipped}, {1, D::Skipped}}));
  }
  {
    // One node's error ends the command, whatever the others answered.
    TcFixture f;
    test::LogCapture logs;
    auto task = f.io.start(run_outbound_transact_command(f.params(3, 3), f.env));
    f.io.settle();
    f.nodes.answer(1, std::optional(tc_valid(1, 0x50, 10)));
    f.nodes.answer(2, TransactCommandNodeOutcome(Err(BriselAPIError::no_connection("refused"))));
    auto out = f.io.join(task);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error(), BriselAPIError::no_connection("refused"));
    EXPECT_EQ(logs.count("Error performing transaction command: "), 1u);
    f.nodes.answer(3, std::optional(tc_valid(3, 0x40, 10)));  // late: dropped
    f.io.settle();
  }
  {
    // No nodes: nothing sent, an empty result.
    TcFixture f;
    auto out = f.io.run(run_outbound_transact_command(f.params(0, 3), f.env));
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_TRUE((*out)->results.empty());
  }
}

TEST(TransactCommand, GraceTable) {
  struct Case {
    std::vector<std::optional<TimestampDuration>> valid_rtts;
    std::uint64_t required;
    TimestampDuration grace;
  };
  const std::vector<Case> cases{
      {{40'000, 50'000, 60'000}, 3, 180'000},
      {{60'000, 40'000, 50'000, 10'000}, 3, 150'000},  // the third fastest of four
      {{40'000}, 3, 120'000},                          // fewer than required: the slowest of them
      {{}, 3, 0},
      {{3'000'000}, 1, kTcTimeout},  // capped at the time-out
      {{~TimestampDuration{0}}, 1, kTcTimeout},
  };
  for (const auto& c : cases) {
    std::vector<OutboundTransactCommandPerNodeResult> results;
    std::uint64_t n = 1;
    for (const auto& rtt : c.valid_rtts) {
      auto r = tc_valid(n++, 1, 0);
      r.opt_rtt = rtt;
      results.push_back(r);
    }
    auto invalid = tc_valid(n, 1, 1);
    invalid.disposition = D::Invalid;  // never counts, whatever it carries
    results.push_back(invalid);
    EXPECT_EQ(transact_command_grace(results, c.required, kTcTimeout), c.grace);
  }
}

}  // namespace
}  // namespace brisel
