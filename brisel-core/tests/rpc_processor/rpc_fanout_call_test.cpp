// The fanout engine on a clock the test moves, with scripted per-node routines: how a run ends
// (done check, lanes running out, time-out, cancellation, a lane's error), the verdicts and their
// effect on the queue, the order nodes are asked in, the caps that keep a fanout fed by its peers
// bounded, and that a dropped run lets go of every node reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "brisel-core/src/rpc_processor/fanout/fanout_call.hpp"
#include "brisel-core/src/rpc_processor/rpc_log.hpp"
#include "brisel-core/src/rpc_processor/rpc_spawn.hpp"
#include "brisel-core/src/rpc_processor/rpc_transact_begin_fanout.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_fanout_double.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"

namespace brisel {
namespace {

using testing::RpcWiredNode;

// What a node's routine does when asked.
struct Script {
  NodeCallDisposition disposition = NodeCallDisposition::Accepted;
  // Fills of test nodes the answer names (peer infos made for them).
  std::vector<std::uint8_t> names;
  bool hang = false;
  std::optional<RPCError> error;
  // The hang ignores the call's cancellation: it ends only when the gate opens.
  bool unstoppable = false;
  // The answer waits until an unstoppable hang has begun (its call can no longer be stopped).
  bool after_unstoppable = false;
  // Just before it answers, the routine opens the gate of the node with this fill.
  std::optional<std::uint8_t> opens = std::nullopt;
};

class RpcFanoutCall : public ::testing::Test {
 protected:
  RpcFanoutCall() {
    RPCProcessorOptions o;
    o.tuning = BriselConfigInternalRPC{.concurrency = 1};
    node.emplace(nullptr, std::move(o), 2);
  }

  std::shared_ptr<FanoutCall> make_call(std::uint64_t fanout, std::uint64_t consensus_count,
                                        std::uint64_t consensus_width, TimestampDuration timeout_us) {
    auto call = std::make_shared<FanoutCall>();
    call->name = "test_fanout(1)";
    call->routing_table = node->services;
    call->hash_coordinate = HashCoordinate{CRYPTO_KIND_BRS0, BareHashCoordinate(Bytes(32, 0))};
    call->node_info_filter = [](const PeerInfoPtr&) { return true; };
    call->node_routine = [this](RPCNodeRefPtr n) -> boost::asio::awaitable<RPCResult<NodeCallOutput>> {
      const NodeId id = *n->best_node_id();
      Script s;
      {
        std::lock_guard lock(mutex);
        asked.push_back(id);
        if (auto it = scripts.find(id); it != scripts.end()) s = it->second;
      }
      testing::test_notifier().notify();
      std::shared_ptr<testing::RpcGate> gate;
      {
        std::lock_guard lock(mutex);
        if (auto it = gates.find(id); it != gates.end()) gate = it->second;
      }
      if (gate) co_await gate->wait();
      if (s.after_unstoppable) co_await unstoppable_begun->wait();
      if (s.hang) {
        if (s.unstoppable) {
          co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
          unstoppable_begun->open();
        }
        co_await hold->wait();
      }
      if (s.error) co_return Err(*s.error);
      if (s.opens) {
        std::shared_ptr<testing::RpcGate> other;
        {
          std::lock_guard lock(mutex);
          if (auto it = gates.find(testing::rpc_test_node_id(*s.opens)); it != gates.end()) other = it->second;
        }
        if (other) other->open();
      }
      NodeCallOutput out;
      out.disposition = s.disposition;
      for (auto f : s.names) out.peers.push_back(peer_of(f));
      // What the answer adds to the caller's side: counted where the lane files it.
      out.fold = [this, id, d = s.disposition] {
        std::lock_guard lock(mutex);
        ++folded[id];
        return NodeCallFold{d, true};
      };
      co_return out;
    };
    call->check_done = [](const FanoutResult&) { return FanoutDoneResult::Continue; };
    call->node_count = 20;
    call->fanout = fanout;
    call->consensus_count = consensus_count;
    call->consensus_width = consensus_width;
    call->timeout_us = timeout_us;
    call->clock = clock.clock();
    return call;
  }

  // A peer info (public internet, no dial info) for a node id whose bytes are all `fill`.
  PeerInfoPtr peer_of(std::uint8_t fill) {
    std::lock_guard lock(mutex);
    auto& pi = peers[fill];
    if (!pi) {
      auto p = std::make_shared<PeerInfo>();
      p->routing_domain = RoutingDomain::PublicInternet;
      p->node_ids.items.push_back(testing::rpc_test_node_id(fill));
      pi = p;
    }
    return pi;
  }

  std::future<RPCResult<FanoutResult>> start(std::shared_ptr<FanoutCall> call, std::vector<std::uint8_t> seeds,
                                             StopToken stop = {}, bool no_throttle = true) {
    std::vector<RPCNodeRefPtr> init;
    for (auto f : seeds) init.push_back(node->services->node(testing::rpc_test_node_id(f)));
    return node->node.start(fanout_call_run(std::move(call), std::move(init), std::move(stop), no_throttle));
  }

  std::size_t lines(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& m : logs.messages(kFanoutTarget)) n += m.find(part) != std::string::npos;
    return n;
  }
  // Every lane has asked for work after its last verdict: `calls` verdicts and `lanes` lanes.
  bool idle(std::size_t calls, std::size_t lanes) {
    return testing::test_notifier().wait_until(
        [&] { return lines("Requesting work") >= calls + lanes && asked_count() >= calls && clock.sleepers() >= 2; },
        std::chrono::seconds(5));
  }
  // Every lane has ended (the queue had nothing left to hand out).
  bool lanes_done(std::size_t lanes) {
    return testing::test_notifier().wait_until([&] { return lines("]: Lane done") >= lanes; }, std::chrono::seconds(5));
  }
  std::string log_dump() const {
    std::string out;
    for (const auto& e : logs.events()) out += "\n  " + e.target + ": " + e.message;
    return out;
  }
  std::size_t asked_count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
  static std::vector<NodeId> ids_of(const std::vector<RPCNodeRefPtr>& refs) {
    std::vector<NodeId> out;
    for (const auto& r : refs) out.push_back(*r->best_node_id());
    return out;
  }

  testing::LogCapture logs;
  testing::ManualFanoutClock clock;
  std::optional<RpcWiredNode> node;
  std::mutex mutex;
  std::map<NodeId, Script> scripts;
  std::map<std::uint8_t, PeerInfoPtr> peers;
  std::vector<NodeId> asked;
  // How often each node's answer was added to the caller's side.
  std::map<NodeId, int> folded;
  // A node with a gate answers once the test opens it.
  std::map<NodeId, std::shared_ptr<testing::RpcGate>> gates;
  // Emplaced again for a case that opens it.
  std::optional<testing::RpcGate> hold{std::in_place};
  std::optional<testing::RpcGate> unstoppable_begun{std::in_place};
};

NodeId id(std::uint8_t f) { return testing::rpc_test_node_id(f); }

struct EndCase {
  std::string name;
  std::uint64_t fanout;
  std::uint64_t consensus_count;
  std::uint64_t consensus_width;
  TimestampDuration timeout_us;
  std::vector<std::uint8_t> seeds;
  std::map<std::uint8_t, NodeCallDisposition> dispositions;
  // Nodes whose routine never ends.
  std::vector<std::uint8_t> hang;
  // The done check.
  std::function<FanoutDoneResult(const FanoutResult&)> check;
  // Verdicts to wait for before the clock moves (none: the run ends by itself).
  std::optional<std::size_t> verdicts_then_advance;
  TimestampDuration advance_us;
  FanoutResultKind kind;
  std::vector<std::uint8_t> consensus;
  std::vector<std::uint8_t> values;
  bool finished_line;
  bool timeout_line;
  // Nodes each node's answer names.
  std::map<std::uint8_t, std::vector<std::uint8_t>> names;
};

TEST_F(RpcFanoutCall, HowRunsEnd) {
  const auto cont = [](const FanoutResult&) { return FanoutDoneResult::Continue; };
  const auto two_then_terminate = [](const FanoutResult& r) {
    return r.consensus_nodes.size() >= 2 ? FanoutDoneResult::Terminate : FanoutDoneResult::Continue;
  };
  const auto complete_on_exhausted = [](const FanoutResult& r) {
    return r.kind == FanoutResultKind::Exhausted ? FanoutDoneResult::Complete : FanoutDoneResult::Continue;
  };
  using D = NodeCallDisposition;
  using K = FanoutResultKind;
  const auto consensus_completes = [](const FanoutResult& r) {
    return r.kind == FanoutResultKind::Consensus ? FanoutDoneResult::Complete : FanoutDoneResult::Continue;
  };
  const std::vector<EndCase> cases = {
      {"done at seeding: no lane starts", 2, 1, 5, 1'000'000, {1, 2}, {}, {},
       [](const FanoutResult&) { return FanoutDoneResult::Complete; }, std::nullopt, 0, K::Incomplete, {}, {}, false,
       false, {}},
      {"no lanes: the ticker finds none left", 0, 1, 5, 10'000'000, {1}, {}, {}, cont, 0, 100'000, K::Incomplete, {},
       {}, true, false, {}},
      {"time-out 0: unfinished nodes time out", 1, 1, 5, 0, {1, 2}, {}, {1}, cont, std::nullopt, 0, K::Timeout, {}, {},
       false, true, {}},
      {"terminate after two accepts", 1, 2, 5, 10'000'000, {1, 2, 3}, {}, {}, two_then_terminate, std::nullopt, 0,
       K::Consensus, {1, 2}, {1, 2}, true, false, {}},
      {"consensus count 0 is consensus at once", 1, 0, 0, 1'000'000, {1}, {}, {}, consensus_completes, std::nullopt, 0,
       K::Consensus, {}, {}, false, false, {}},
      {"width 0: exhausted, never incomplete", 1, 1, 0, 1'000'000, {1, 2}, {}, {}, complete_on_exhausted, std::nullopt,
       0, K::Exhausted, {}, {}, false, false, {}},
      {"a Complete answer ends the run once every task ended", 1, 1, 1, 1'000'000, {1}, {{1, D::Rejected}}, {},
       complete_on_exhausted, std::nullopt, 0, K::Exhausted, {}, {}, true, false, {}},
      {"at the time-out a Complete answer keeps the kind", 1, 1, 1, 1'000'000, {1}, {}, {1}, complete_on_exhausted, 0,
       1'000'000, K::Exhausted, {}, {}, false, true, {}},
      // Node 2 accepts, then the closer node 1 it names pushes it beyond the width. Nothing is left
      // to ask: the lane ends, and the run with the ticker's next step.
      {"accepted beyond the width counts as value only", 1, 3, 1, 1'000'000, {2}, {{1, D::Stale}}, {}, cont, 2,
       100'000, K::Exhausted, {}, {1, 2}, true, false, {{2, {1}}}},
      // Every node answered and the check still says not done: no answer can bring more nodes, so
      // the lanes end and the run finishes at the ticker's next step instead of at its time-out.
      {"a drained queue ends the run before its time-out", 2, 3, 5, 10'000'000, {1, 2}, {}, {}, cont, 2, 100'000,
       K::Exhausted, {1, 2}, {1, 2}, true, false, {}},
      // A node still in flight keeps the other lane waiting: only the time-out ends the run.
      {"a node in flight keeps the run until its time-out", 2, 3, 5, 1'000'000, {1, 2}, {}, {1}, cont, 1, 1'000'001,
       K::Timeout, {2}, {2}, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    {
      std::lock_guard lock(mutex);
      asked.clear();
      scripts.clear();
      for (const auto& [f, d] : c.dispositions) scripts[id(f)].disposition = d;
      for (auto f : c.hang) scripts[id(f)].hang = true;
      for (const auto& [f, n] : c.names) scripts[id(f)].names = n;
    }
    // A clock of its own: no sleep of an earlier case counts.
    clock = testing::ManualFanoutClock();
    auto call = make_call(c.fanout, c.consensus_count, c.consensus_width, c.timeout_us);
    call->check_done = c.check;
    auto pending = start(call, c.seeds);
    if (c.verdicts_then_advance) {
      ASSERT_TRUE(idle(*c.verdicts_then_advance, c.fanout)) << log_dump();
      // A run that finishes by itself does so once its lanes have ended.
      if (c.finished_line) {
        ASSERT_TRUE(lanes_done(c.fanout)) << log_dump();
      }
      clock.advance(c.advance_us);
    }
    ASSERT_TRUE(testing::rpc_ready(pending));
    auto r = pending.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(fanout_result_kind_name(r->kind), fanout_result_kind_name(c.kind));
    std::vector<NodeId> consensus, values;
    for (auto f : c.consensus) consensus.push_back(id(f));
    for (auto f : c.values) values.push_back(id(f));
    EXPECT_EQ(ids_of(r->consensus_nodes), consensus);
    EXPECT_EQ(ids_of(r->value_nodes), values);
    EXPECT_EQ(lines(": Finished FanoutQueue:") > 0, c.finished_line);
    EXPECT_EQ(lines(": Timeout FanoutQueue:") > 0, c.timeout_line);
  }
}

// A throttled run (the slow-node threshold on) hands out no node beyond a closest run of answers
// that holds the consensus count. Once nothing is in flight nothing more can come: the run ends
// then, with the held-back nodes disqualified, instead of waiting out its time-out. Nodes that
// timed out or refused do not count towards the run, so the throttle lets farther nodes out.
TEST_F(RpcFanoutCall, ThrottledRunsEndWhenNothingMoreCanCome) {
  using D = NodeCallDisposition;
  using K = FanoutResultKind;
  // A read's done check: done for every kind but Incomplete.
  const auto done_unless_incomplete = [](const FanoutResult& r) {
    return r.kind == FanoutResultKind::Incomplete ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
  };
  const auto cont = [](const FanoutResult&) { return FanoutDoneResult::Continue; };
  struct Case {
    std::string name;
    std::map<std::uint8_t, D> dispositions;
    std::function<FanoutDoneResult(const FanoutResult&)> check;
    // A done check that never says done: the lanes end, the run with the ticker's next step.
    bool ticker_ends;
    std::vector<std::uint8_t> asked;
    K kind;
    std::vector<std::uint8_t> consensus;
    std::vector<std::uint8_t> values;
  };
  const std::vector<Case> cases = {
      {"the closest nodes hold nothing: the run ends at once", {}, done_unless_incomplete, false, {1, 2}, K::Exhausted,
       {}, {1, 2}},
      {"a time-out and a refusal are passed over", {{1, D::Timeout}, {2, D::Rejected}}, done_unless_incomplete, false,
       {1, 2, 3, 4}, K::Exhausted, {}, {3, 4}},
      {"a check that is never done: the lanes end", {}, cont, true, {1, 2}, K::Exhausted, {}, {1, 2}},
      {"a consensus the check does not stop on", {{1, D::Accepted}, {2, D::Accepted}}, cont, true, {1, 2},
       K::Consensus, {1, 2}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    {
      std::lock_guard lock(mutex);
      asked.clear();
      scripts.clear();
      for (std::uint8_t f = 1; f <= 6; ++f) scripts[id(f)].disposition = D::Stale;
      for (const auto& [f, d] : c.dispositions) scripts[id(f)].disposition = d;
    }
    clock = testing::ManualFanoutClock();
    // One lane, consensus 2 of the 6 closest; the clock moves only where a case says so.
    auto call = make_call(1, 2, 6, 10'000'000);
    call->check_done = c.check;
    auto pending = start(call, {1, 2, 3, 4, 5, 6}, StopToken{}, false);
    if (c.ticker_ends) {
      ASSERT_TRUE(lanes_done(1)) << log_dump();
      // The ticker asleep beside the run's time-out: a step taken before it sleeps would pass it by.
      ASSERT_TRUE(testing::test_notifier().wait_until([&] { return clock.sleepers() >= 2; }, std::chrono::seconds(5)))
          << log_dump();
      clock.advance(100'000);
    }
    ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
    auto r = pending.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(fanout_result_kind_name(r->kind), fanout_result_kind_name(c.kind));
    std::vector<NodeId> want_asked, consensus, values;
    for (auto f : c.asked) want_asked.push_back(id(f));
    for (auto f : c.consensus) consensus.push_back(id(f));
    for (auto f : c.values) values.push_back(id(f));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(asked, want_asked);
    }
    EXPECT_EQ(ids_of(r->consensus_nodes), consensus);
    EXPECT_EQ(ids_of(r->value_nodes), values);
    EXPECT_GT(lines(": Finished FanoutQueue:"), 0u);
    EXPECT_EQ(lines(": Timeout FanoutQueue:"), 0u);
    // The nodes never asked are listed as cut off, not as timed out.
    EXPECT_GT(lines("Disqualified<--Queued"), 0u) << log_dump();
    EXPECT_EQ(lines("Timeout<--Queued"), 0u);
  }
}

// A node the throttle still lets out keeps the run going until it answers, though nothing else is
// in flight and the closest run is one answer short.
TEST_F(RpcFanoutCall, AThrottledRunWaitsForTheNodeItReleased) {
  using D = NodeCallDisposition;
  {
    std::lock_guard lock(mutex);
    scripts[id(1)].disposition = D::Rejected;
    scripts[id(2)].disposition = D::Stale;
    scripts[id(3)].disposition = D::Stale;
    scripts[id(3)].hang = true;
    scripts[id(4)].disposition = D::Stale;
  }
  auto call = make_call(1, 2, 6, 10'000'000);
  call->check_done = [](const FanoutResult& r) {
    return r.kind == FanoutResultKind::Incomplete ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
  };
  auto pending = start(call, {1, 2, 3, 4}, StopToken{}, false);
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return asked_count() == 3; }, std::chrono::seconds(5)))
      << log_dump();
  // The clock stands still: only node 3's answer can end the run.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(lines("Queue has no more work"), 0u);
  hold->open();
  ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->kind, FanoutResultKind::Exhausted);
  EXPECT_EQ(ids_of(r->value_nodes), (std::vector<NodeId>{id(2), id(3)}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, (std::vector<NodeId>{id(1), id(2), id(3)}));
}

// How many questions a value fanout puts out. Every lane starts with a node; after each answer
// that leaves the fanout short of its consensus the lane asks for the next node at once (no tick:
// the clock never moves here), and the answer that completes the consensus starts none. With
// every node agreeing that is the lanes plus one fewer than the consensus count: ten for a set
// (six lanes, five to agree), seven for a get (five lanes, three). An answer that does not count
// (refused, timed out, disqualified, stale) starts one more, until the closest run of stale and
// accepted answers holds the consensus count: then the throttle holds the next node back.
TEST_F(RpcFanoutCall, EachAnswerShortOfConsensusStartsOneQuestion) {
  using D = NodeCallDisposition;
  struct Case {
    std::string name;
    std::uint64_t fanout;
    std::uint64_t consensus_count;
    // The verdicts of the closest nodes, answered closest first; the others accept.
    std::vector<D> verdicts;
    // Nodes handed out after each answer but the last, which ends the run.
    std::vector<std::size_t> handed_out;
  };
  const std::vector<Case> cases = {
      {"set counts", 6, 5, {}, {7, 8, 9, 10}},
      {"get counts", 5, 3, {}, {6, 7}},
      {"answers that do not count", 5, 3, {D::Rejected, D::Timeout, D::Disqualified, D::Stale},
       {6, 7, 8, 9, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    clock = testing::ManualFanoutClock();
    std::vector<std::uint8_t> seeds;
    {
      std::lock_guard lock(mutex);
      asked.clear();
      scripts.clear();
      gates.clear();
      for (std::uint8_t f = 1; f <= 12; ++f) {
        seeds.push_back(f);
        gates[id(f)] = std::make_shared<testing::RpcGate>();
        if (f <= c.verdicts.size()) scripts[id(f)].disposition = c.verdicts[f - 1];
      }
    }
    auto call = make_call(c.fanout, c.consensus_count, 12, 10'000'000);
    call->rpc_timeout_ms = 5000;
    call->check_done = [](const FanoutResult& r) {
      return r.kind == FanoutResultKind::Incomplete ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
    };
    // Throttled, as the value fanouts run.
    auto pending = start(call, seeds, StopToken{}, false);
    ASSERT_TRUE(testing::test_notifier().wait_until([&] { return asked_count() == c.fanout; }, std::chrono::seconds(5)))
        << log_dump();
    EXPECT_EQ(lines("Queue sent more work"), c.fanout);
    for (std::size_t k = 0; k < c.handed_out.size(); ++k) {
      SCOPED_TRACE(k + 1);
      std::shared_ptr<testing::RpcGate> gate;
      {
        std::lock_guard lock(mutex);
        gate = gates[id(static_cast<std::uint8_t>(k + 1))];
      }
      gate->open();
      // The lane that had the answer asks for work again, and gets the node due then, if any.
      ASSERT_TRUE(testing::test_notifier().wait_until(
          [&] {
            return lines("Requesting work") >= c.fanout + k + 1 && lines("Queue sent more work") >= c.handed_out[k] &&
                   asked_count() >= c.handed_out[k];
          },
          std::chrono::seconds(5)))
          << log_dump();
      EXPECT_EQ(lines("Queue sent more work"), c.handed_out[k]) << log_dump();
    }
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    {
      std::lock_guard lock(mutex);
      gates[id(static_cast<std::uint8_t>(c.handed_out.size() + 1))]->open();
    }
    ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
    auto r = pending.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->kind, FanoutResultKind::Consensus);
    EXPECT_EQ(r->consensus_nodes.size(), c.consensus_count);
    // Nothing more went out before the answer that ended the run was filed (what its stopped
    // lanes log as they wind down comes after).
    std::size_t before_done = 0;
    for (const auto& m : logs.messages(kFanoutTarget)) {
      if (m.find("Fanout done") != std::string::npos) break;
      before_done += m.find("Queue sent more work") != std::string::npos;
    }
    EXPECT_EQ(before_done, c.handed_out.back()) << log_dump();
    // The run awaited its lanes: every node asked was one of those handed out, the closest.
    std::lock_guard lock(mutex);
    std::vector<NodeId> expected;
    for (std::size_t f = 1; f <= c.handed_out.back(); ++f) expected.push_back(id(static_cast<std::uint8_t>(f)));
    std::vector<NodeId> got = asked;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
}

// Two answers in hand at once: the first lane to file one does not ask another node while the
// other answer waits to be filed, and that answer completes the consensus, so no third node is
// asked. Node 2 answers at once and lets node 1 answer, so both answers are in before either is
// filed. Once with the answers made in the lanes' own tasks, once as the node's calls bring
// theirs: from a call body run as a task of its own, which takes a turn on the run's strand before
// its lane files the answer.
TEST_F(RpcFanoutCall, AnswersInHandAreFiledBeforeANewQuestionStarts) {
  ASSERT_TRUE(node->node.start_rpc().has_value());
  for (const bool own_task : {false, true}) {
    SCOPED_TRACE(own_task ? "call bodies as tasks of their own" : "answers made in the lanes");
    logs.clear();
    {
      std::lock_guard lock(mutex);
      asked.clear();
      scripts.clear();
      gates.clear();
      gates[id(1)] = std::make_shared<testing::RpcGate>();
      scripts[id(2)].opens = 1;
    }
    auto call = make_call(2, 2, 12, 10'000'000);
    call->rpc_timeout_ms = 5000;
    call->check_done = [](const FanoutResult& r) {
      return r.kind == FanoutResultKind::Incomplete ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
    };
    if (own_task) {
      call->node_routine = [this, scripted = call->node_routine](
                               RPCNodeRefPtr n) -> boost::asio::awaitable<RPCResult<NodeCallOutput>> {
        auto entered = node->node.rpc->enter();
        if (!entered) co_return Err(RPCError::internal("not started"));
        co_return co_await rpc_spawn_and_await<NodeCallOutput>(std::move(*entered), scripted(std::move(n)));
      };
    }
    auto pending = start(call, {1, 2, 3, 4}, StopToken{}, false);
    ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
    auto r = pending.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->kind, FanoutResultKind::Consensus);
    EXPECT_EQ(ids_of(r->consensus_nodes), (std::vector<NodeId>{id(1), id(2)}));
    std::size_t before_done = 0;
    for (const auto& m : logs.messages(kFanoutTarget)) {
      if (m.find("Fanout done") != std::string::npos) break;
      before_done += m.find("Queue sent more work") != std::string::npos;
    }
    EXPECT_EQ(before_done, 2u) << log_dump();
    std::lock_guard lock(mutex);
    std::vector<NodeId> got = asked;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<NodeId>{id(1), id(2)})) << log_dump();
  }
}

TEST_F(RpcFanoutCall, VerdictsMoveTheQueueAndPeersJoinIt) {
  using D = NodeCallDisposition;
  {
    std::lock_guard lock(mutex);
    scripts[id(1)] = Script{D::Accepted, {4, 5}, false, std::nullopt};
    // A timed-out node's names still join the queue.
    scripts[id(2)] = Script{D::Timeout, {6}, false, std::nullopt};
    scripts[id(3)] = Script{D::AcceptedSupersede, {}, false, std::nullopt};
    scripts[id(4)] = Script{D::AcceptedRequeue, {}, false, std::nullopt};
    scripts[id(5)] = Script{D::Disqualified, {}, false, std::nullopt};
    scripts[id(6)] = Script{D::Stale, {}, false, std::nullopt};
  }
  auto pending = start(make_call(1, 10, 10, 1'000'000), {1, 2, 3});
  // One lane, closest first: 3 supersedes 1 (Stale); 4 requeues 3, which is asked again and
  // supersedes 4. Then nothing is left to ask: the lane ends, the run at the ticker's next step.
  ASSERT_TRUE(idle(7, 1));
  ASSERT_TRUE(lanes_done(1));
  clock.advance(100'000);
  ASSERT_TRUE(testing::rpc_ready(pending));
  auto r = pending.get();
  ASSERT_TRUE(r.has_value());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<NodeId>{id(1), id(2), id(3), id(4), id(3), id(5), id(6)}));
  }
  EXPECT_EQ(r->kind, FanoutResultKind::Exhausted);
  EXPECT_EQ(ids_of(r->consensus_nodes), (std::vector<NodeId>{id(3)}));
  EXPECT_EQ(ids_of(r->value_nodes), (std::vector<NodeId>{id(1), id(3), id(4), id(6)}));
  // The peers named went through the table's third-party registration, once per answer.
  std::lock_guard lock(node->script->mutex);
  EXPECT_EQ(node->script->registered_lists.size(), 2u);
}

TEST_F(RpcFanoutCall, OneLaneAsksInBruteForceXorOrder) {
  // Random ids; the key random too. Each node accepts and names nothing.
  std::mt19937_64 rng(0x5eed);
  Bytes key(32);
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  std::vector<NodeId> ids;
  std::vector<RPCNodeRefPtr> refs;
  for (int i = 0; i < 40; ++i) {
    Bytes v(32);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    NodeId n{CRYPTO_KIND_BRS0, BareNodeId(v)};
    ids.push_back(n);
    refs.push_back(node->services->node(n));
  }
  auto call = make_call(1, 100, 100, 1'000'000);
  call->hash_coordinate = HashCoordinate{CRYPTO_KIND_BRS0, BareHashCoordinate(key)};
  auto pending = node->node.start(fanout_call_run(call, refs, StopToken{}, true));
  ASSERT_TRUE(idle(40, 1));
  clock.advance(1'000'001);
  ASSERT_TRUE(testing::rpc_ready(pending));
  ASSERT_TRUE(pending.get().has_value());
  // Brute force: the XOR distance as a 256-bit big-endian number.
  std::vector<NodeId> expected = ids;
  std::sort(expected.begin(), expected.end(), [&](const NodeId& a, const NodeId& b) {
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned da = a.value.bytes[i] ^ key[i];
      const unsigned db = b.value.bytes[i] ^ key[i];
      if (da != db) return da < db;
    }
    return false;
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, expected);
}

TEST_F(RpcFanoutCall, PeersFeedingPeersAreHeldToTheQueueCapAndThreeTimeOuts) {
  // Every node answers 50 ms later, accepting and naming 20 nodes never seen before, each closer to
  // the key than any before (so that the cap keeps them and drops the farthest): each answer
  // restarts the inactivity deadline, yet the queue never holds more than 160 nodes and the run
  // ends three time-outs after it started.
  auto call = make_call(1, 1000, 1000, 1'000'000);
  std::uint32_t counter = 0;
  std::size_t calls = 0;
  const Timestamp started = clock.now();
  call->node_routine = [&](RPCNodeRefPtr) -> boost::asio::awaitable<RPCResult<NodeCallOutput>> {
    ++calls;
    // Past the three time-outs the clock stands: answers that arrive before the run notices (as
    // many as the machine's load lets in) do not move it further.
    if (clock.now() - started < 3'050'000) clock.advance(50'000);
    NodeCallOutput out;
    out.disposition = NodeCallDisposition::Accepted;
    for (int k = 0; k < 20; ++k) {
      ++counter;
      Bytes v(32, 0x01);
      v[0] = 0;
      const std::uint32_t closer = 0xffff - counter;
      v[1] = static_cast<std::uint8_t>(closer >> 8);
      v[2] = static_cast<std::uint8_t>(closer);
      auto p = std::make_shared<PeerInfo>();
      p->routing_domain = RoutingDomain::PublicInternet;
      p->node_ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(v)});
      out.peers.push_back(std::move(p));
    }
    co_return out;
  };
  auto pending = start(call, {0xff});
  // Some sixty answers, each merging twenty peers into a full queue: on a loaded machine under the
  // sanitizers this takes longer than the usual 5 s wait, so this one wait is longer.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->kind, FanoutResultKind::Timeout);
  EXPECT_GE(clock.now() - started, 3'000'000u);
  // The clock moves only with answers, and stands once the run is due to end.
  EXPECT_LE(clock.now() - started, 3'150'000u);
  EXPECT_GE(calls, 58u);
  EXPECT_LE(r->value_nodes.size(), kFanoutMaxQueueNodes);
}

TEST_F(RpcFanoutCall, CancelErrorAndThrottleRefusal) {
  // The caller's token: "fanout cancelled".
  {
    std::lock_guard lock(mutex);
    scripts[id(1)].hang = true;
  }
  std::optional<StopSource> source(std::in_place);
  auto pending = start(make_call(1, 1, 5, 10'000'000), {1}, source->token());
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return asked_count() == 1; }, std::chrono::seconds(5)))
      << log_dump();
  source.reset();
  ASSERT_TRUE(testing::rpc_ready(pending));
  EXPECT_EQ(pending.get().error(), RPCError::ignore("fanout cancelled"));

  // A routine's error ends the run with it, logged by the lane.
  {
    std::lock_guard lock(mutex);
    scripts.clear();
    asked.clear();
    scripts[id(1)].error = RPCError::internal("scripted failure");
  }
  logs.clear();
  auto failed = start(make_call(3, 1, 5, 10'000'000), {1, 2});
  ASSERT_TRUE(testing::rpc_ready(failed));
  EXPECT_EQ(failed.get().error(), RPCError::internal("scripted failure"));
  EXPECT_EQ(lines("test_fanout(1)[lane#0]: Error occurred, terminating fanout: "), 1u);

  // A throttled fanout without a consensus count would hand out one node only.
  auto refused = start(make_call(1, 0, 5, 10'000'000), {1}, StopToken{}, false);
  ASSERT_TRUE(testing::rpc_ready(refused));
  EXPECT_EQ(refused.get().error().kind(), RPCError::Kind::Internal);
}

// Node 2's answer names the closer node 1, which pushes node 3 beyond the width while node 3's call
// still runs: the queue cuts node 3, which stops that call only. Its lane goes on and asks for
// work, and both lanes end once nothing is left, though node 3 never answers.
TEST_F(RpcFanoutCall, ANodeCutWhileItsCallRunsStopsThatCallAndItsLaneGoesOn) {
  auto gate = std::make_shared<testing::RpcGate>();
  {
    std::lock_guard lock(mutex);
    gates[id(2)] = gate;
    scripts[id(2)].names = {1};
    scripts[id(3)].hang = true;
  }
  // Two nodes wide, three to agree: never done, so only the lanes running out end the run.
  auto pending = start(make_call(2, 3, 2, 10'000'000), {2, 3});
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return asked_count() == 2; }, std::chrono::seconds(5)))
      << log_dump();
  gate->open();
  ASSERT_TRUE(lanes_done(2)) << log_dump();
  EXPECT_EQ(lines("Work cancelled, lane checking for more work"), 1u) << log_dump();
  // The clock stands: the run ends at the ticker's next step.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(100'000);
  ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->kind, FanoutResultKind::Exhausted);
  EXPECT_EQ(ids_of(r->value_nodes), (std::vector<NodeId>{id(1), id(2)}));
  std::lock_guard lock(mutex);
  std::vector<NodeId> got = asked;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<NodeId>{id(1), id(2), id(3)}));
}

// One node for two lanes: the second lane waits for work while node 1's call runs. Node 1's answer
// completes the fanout, which stops the waiting lane, and the run ends at once, the clock standing.
TEST_F(RpcFanoutCall, AFanoutDoneEndsTheLanesWaitingForWork) {
  auto gate = std::make_shared<testing::RpcGate>();
  {
    std::lock_guard lock(mutex);
    gates[id(1)] = gate;
  }
  auto call = make_call(2, 1, 5, 10'000'000);
  call->check_done = [](const FanoutResult& r) {
    return r.kind == FanoutResultKind::Consensus ? FanoutDoneResult::Complete : FanoutDoneResult::Continue;
  };
  auto pending = start(call, {1});
  // Both lanes asked for work, one got node 1. The lanes share the run's strand, so the other is
  // parked before node 1's lane can resume.
  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] { return asked_count() == 1 && lines("Requesting work") == 2; }, std::chrono::seconds(5)))
      << log_dump();
  gate->open();
  ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->kind, FanoutResultKind::Consensus);
  EXPECT_EQ(ids_of(r->consensus_nodes), std::vector<NodeId>{id(1)});
  EXPECT_EQ(lines("]: Lane done"), 1u) << log_dump();
  EXPECT_EQ(lines(": Timeout FanoutQueue:"), 0u);
}

// Node 1's answer ends the run while the calls to nodes 2 and 3 still run, with nodes 4 to 6 still
// queued. The run cuts those two calls, and their lanes end: a done fanout hands out no more nodes,
// and none of the queued ones is asked.
TEST_F(RpcFanoutCall, ACutLaneOfADoneFanoutTakesNoMoreNodes) {
  auto gate = std::make_shared<testing::RpcGate>();
  {
    std::lock_guard lock(mutex);
    gates[id(1)] = gate;
    scripts[id(2)].hang = true;
    scripts[id(3)].hang = true;
  }
  auto call = make_call(3, 1, 5, 10'000'000);
  call->check_done = [](const FanoutResult& r) {
    return r.consensus_nodes.empty() ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
  };
  auto pending = start(call, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return asked_count() == 3; }, std::chrono::seconds(5)))
      << log_dump();
  gate->open();
  ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(ids_of(r->consensus_nodes), std::vector<NodeId>{id(1)});
  // The lane that ended the run, and the two it cut.
  ASSERT_TRUE(lanes_done(2)) << log_dump();
  EXPECT_EQ(lines("Queue sent more work"), 3u) << log_dump();
  std::lock_guard lock(mutex);
  std::vector<NodeId> got = asked;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<NodeId>{id(1), id(2), id(3)}));
}

// A begin's done check: one node to agree, up to two asked. Node 3's call still runs when another
// answer completes the fanout; node 3's answer then names the closer nodes 1 and 2. A lane that
// comes back for work after that still takes the node the queue hands out at once, as long as the
// run has not taken its result:
// - two nodes wide: nodes 1 and 2 push both answers out of the width, the check says not done
//   again, and node 3's lane asks node 1, whose answer completes the fanout again (instead of the
//   run ending short of its consensus with nodes still queued);
// - three nodes wide: nodes 1 and 2 push node 4, whose call hangs, beyond the width; the queue
//   cuts that call, and its lane asks node 1, a second node to agree (the begin's spare).
TEST_F(RpcFanoutCall, ALaneOfACompletedFanoutStillTakesTheNodeTheQueueHandsOut) {
  struct Case {
    std::string name;
    std::uint64_t fanout;
    std::uint64_t consensus_width;
    std::vector<std::uint8_t> seeds;
    std::vector<std::uint8_t> hang;
    std::vector<std::uint8_t> consensus;
    std::vector<std::uint8_t> asked;
    std::size_t cut_calls;
  };
  const std::vector<Case> cases = {
      {"not done again", 2, 2, {3, 4}, {}, {1}, {1, 3, 4}, 0},
      {"a call cut after the fanout completed", 3, 3, {3, 4, 5}, {4}, {1, 3}, {1, 3, 4, 5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A node of its own: the peers an earlier case's answers registered would seed this run.
    node.reset();
    RPCProcessorOptions o;
    o.tuning = BriselConfigInternalRPC{.concurrency = 1};
    node.emplace(nullptr, std::move(o), 2);
    logs.clear();
    hold.emplace();
    auto gate = std::make_shared<testing::RpcGate>();
    {
      std::lock_guard lock(mutex);
      asked.clear();
      scripts.clear();
      gates.clear();
      gates[id(3)] = gate;
      scripts[id(3)].names = {1, 2};
      for (auto f : c.hang) scripts[id(f)].hang = true;
    }
    clock = testing::ManualFanoutClock();
    auto call = make_call(c.fanout, 1, c.consensus_width, 10'000'000);
    call->check_done = [](const FanoutResult& r) { return transact_begin_check_done(transact_begin_required(1), r); };
    // Long enough that the still clock never reaches it: only the lanes end this run.
    call->completion_grace = [](const FanoutResult&) { return TimestampDuration{5'000'000}; };
    auto pending = start(call, c.seeds);
    ASSERT_TRUE(testing::test_notifier().wait_until(
        [&] {
          return lines("Fanout done, letting other lanes complete") == 1 && asked_count() == c.seeds.size();
        },
        std::chrono::seconds(5)))
        << log_dump();
    gate->open();
    ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
    auto r = pending.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(fanout_result_kind_name(r->kind), fanout_result_kind_name(FanoutResultKind::Consensus)) << log_dump();
    std::vector<NodeId> consensus, want_asked;
    for (auto f : c.consensus) consensus.push_back(id(f));
    for (auto f : c.asked) want_asked.push_back(id(f));
    EXPECT_EQ(ids_of(r->consensus_nodes), consensus);
    EXPECT_EQ(lines("Work cancelled, lane checking for more work"), c.cut_calls) << log_dump();
    std::lock_guard lock(mutex);
    std::vector<NodeId> got = asked;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want_asked);
  }
}

// Node 1 accepts and the check ends the run while node 2's call is still running and cannot be
// stopped before the gate opens. A run that awaits its stopped lanes answers only after that; one
// that leaves them behind answers at once. Node 1 answers only once node 2's call is past stopping:
// a run that ends before the other lane has taken node 2 (or while its call can still be stopped)
// has nothing to await.
TEST_F(RpcFanoutCall, StoppedLanesAreAwaitedOnlyWhereTheCallAsks) {
  for (const bool await_lanes : {true, false}) {
    SCOPED_TRACE(await_lanes ? "awaited" : "left behind");
    logs.clear();
    hold.emplace();
    unstoppable_begun.emplace();
    {
      std::lock_guard lock(mutex);
      asked.clear();
      scripts.clear();
      scripts[id(1)].after_unstoppable = true;
      scripts[id(2)].hang = true;
      scripts[id(2)].unstoppable = true;
    }
    auto call = make_call(2, 1, 5, 10'000'000);
    call->check_done = [](const FanoutResult& r) {
      return r.consensus_nodes.empty() ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
    };
    call->await_stopped_lanes = await_lanes;
    auto pending = start(call, {1, 2});
    ASSERT_TRUE(testing::test_notifier().wait_until([&] { return lines(": Finished FanoutQueue:") == 1; },
                                                    std::chrono::seconds(5)))
        << log_dump();
    if (await_lanes) {
      EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      hold->open();
      ASSERT_TRUE(testing::rpc_ready(pending));
    } else {
      ASSERT_TRUE(testing::rpc_ready(pending));
      hold->open();
    }
    auto r = pending.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(ids_of(r->consensus_nodes), std::vector<NodeId>{id(1)});
  }
}

// A lane whose call cannot be stopped answers once the run has its result: the done check froze
// it (lanes awaited or left behind), or the run's time-out did. The answer adds nothing to the
// caller's side and no node list names it, so what the caller reads agrees with the lists; and no
// verdict is filed for a node the queue already gave up on (which it would log as an error).
TEST_F(RpcFanoutCall, AnAnswerAfterTheResultIsFinalAddsNothing) {
  struct Case {
    std::string name;
    bool await_lanes;
    bool by_timeout;
  };
  for (const Case& c : {Case{"terminated, lanes awaited", true, false}, Case{"terminated, lanes left behind", false, false},
                        Case{"timed out", true, true}}) {
    SCOPED_TRACE(c.name);
    logs.clear();
    hold.emplace();
    unstoppable_begun.emplace();
    {
      std::lock_guard lock(mutex);
      asked.clear();
      folded.clear();
      scripts.clear();
      scripts[id(1)].after_unstoppable = true;
      scripts[id(2)].hang = true;
      scripts[id(2)].unstoppable = true;
      scripts[id(2)].disposition = c.by_timeout ? NodeCallDisposition::Timeout : NodeCallDisposition::Accepted;
    }
    auto call = make_call(c.by_timeout ? 1 : 2, 1, 5, 1'000'000);
    call->check_done = [](const FanoutResult& r) {
      return r.consensus_nodes.empty() ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
    };
    call->await_stopped_lanes = c.await_lanes;
    call->wind_down = std::make_shared<FanoutWindDown>();
    std::vector<std::uint8_t> seeds{1, 2};
    if (c.by_timeout) seeds = {2};
    auto pending = start(call, seeds);
    if (c.by_timeout) {
      ASSERT_TRUE(testing::test_notifier().wait_until([&] { return asked_count() == 1 && clock.sleepers() >= 2; },
                                                      std::chrono::seconds(5)))
          << log_dump();
      clock.advance(1'000'000);
    }
    const std::string_view ended = c.by_timeout ? ": Timeout FanoutQueue:" : ": Finished FanoutQueue:";
    ASSERT_TRUE(testing::test_notifier().wait_until([&] { return lines(ended) == 1; }, std::chrono::seconds(5)))
        << log_dump();
    hold->open();
    ASSERT_TRUE(testing::rpc_ready(pending));
    auto r = pending.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    // Node 2's lane has ended (a lane left behind is counted until then), and filed nothing.
    ASSERT_TRUE(call->wind_down->wait_drained(std::chrono::seconds(5)));
    EXPECT_EQ(lines("node should be in progress"), 0u) << log_dump();
    std::lock_guard lock(mutex);
    if (c.by_timeout) {
      EXPECT_EQ(r->kind, FanoutResultKind::Timeout);
      EXPECT_TRUE(r->value_nodes.empty());
      EXPECT_TRUE(folded.empty()) << log_dump();
    } else {
      EXPECT_EQ(ids_of(r->consensus_nodes), std::vector<NodeId>{id(1)});
      EXPECT_EQ(ids_of(r->value_nodes), std::vector<NodeId>{id(1)});
      EXPECT_EQ(folded, (std::map<NodeId, int>{{id(1), 1}})) << log_dump();
    }
  }
}

// Node 1's answer makes the run done, and node 2's answer comes in at that moment (node 1 lets
// it through just before it answers): whichever lane files second finds the result frozen. What
// reaches the caller's side is exactly what the result's node lists name. Node 1 answers only once
// both nodes have been asked: answering at once, it could end the run before the second lane asked.
TEST_F(RpcFanoutCall, OnlyAnswersTheResultCountsAddToTheCallersSide) {
  std::shared_ptr<testing::RpcGate> first = std::make_shared<testing::RpcGate>();
  {
    std::lock_guard lock(mutex);
    gates[id(1)] = first;
    gates[id(2)] = std::make_shared<testing::RpcGate>();
    scripts[id(1)].opens = 2;
  }
  auto call = make_call(2, 1, 5, 10'000'000);
  call->check_done = [](const FanoutResult& r) {
    return r.consensus_nodes.empty() ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
  };
  auto pending = start(call, {1, 2});
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return asked_count() == 2; }, std::chrono::seconds(5)))
      << log_dump();
  first->open();
  ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->value_nodes.size(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(folded, (std::map<NodeId, int>{{ids_of(r->value_nodes).front(), 1}})) << log_dump();
}

// A lane that throws once its node has answered (here its node filter, on a peer the answer named)
// ends the run with that exception at once. It used to leave its answer counted as held: the other
// lane, after its own answer, then stepped back on the run's strand for good, and the run waited for
// an end that the throwing lane never reported.
TEST_F(RpcFanoutCall, ALaneThatThrowsEndsTheRunWithItsException) {
  {
    std::lock_guard lock(mutex);
    scripts[id(1)].names = {0x77};
  }
  auto call = make_call(2, 5, 5, 10'000'000);
  call->node_info_filter = [](const PeerInfoPtr& p) {
    if (p->node_ids.items.front() == testing::rpc_test_node_id(0x77)) throw std::runtime_error("filter failed");
    return true;
  };
  auto pending = start(call, {1, 2});
  ASSERT_TRUE(testing::rpc_ready(pending)) << log_dump();
  EXPECT_THROW((void)pending.get(), std::runtime_error);
}

TEST_F(RpcFanoutCall, ADroppedRunningFanoutLetsGoOfEveryNode) {
  {
    std::lock_guard lock(mutex);
    for (std::uint8_t f = 1; f <= 5; ++f) scripts[id(f)].hang = true;
  }
  std::vector<std::weak_ptr<const RPCNodeRef>> watched;
  std::vector<RPCNodeRefPtr> refs;
  for (std::uint8_t f = 1; f <= 5; ++f) {
    auto r = std::make_shared<testing::FakeRPCNodeRef>(NodeIdGroup{{id(f)}},
                                                       RoutingDomainSet::from_bits(RoutingDomainSet::bit(
                                                           RoutingDomain::PublicInternet)),
                                                       RoutingDomain::PublicInternet);
    watched.push_back(r);
    refs.push_back(std::move(r));
  }
  std::optional<StopSource> source(std::in_place);
  auto pending = node->node.start(fanout_call_run(make_call(3, 5, 5, 10'000'000), std::move(refs), source->token(), true));
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return asked_count() == 3; }, std::chrono::seconds(5)));
  source.reset();
  ASSERT_TRUE(testing::rpc_ready(pending));
  (void)pending.get();
  // Lanes in their routines were cancelled and awaited: nothing of the run holds a node.
  EXPECT_TRUE(testing::test_notifier().wait_until(
      [&] { return std::all_of(watched.begin(), watched.end(), [](const auto& w) { return w.expired(); }); },
      std::chrono::seconds(5)));
}

}  // namespace
}  // namespace brisel
