// The fanout queue: closeness order, adds, disqualification, the hand-out of work with and without
// the slow-node throttle, bulk transitions and the printable histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "brisel-core/src/rpc_processor/fanout/fanout_queue.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

using S = FanoutNodeState;
constexpr Timestamp kNow = 1'700'000'000'000'000;

// A node whose id is `first` followed by zeros: with the all-zero key, smaller first bytes are closer.
RPCNodeRefPtr node(std::uint8_t first) {
  Bytes b(32, 0);
  b[0] = first;
  NodeIdGroup ids;
  ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(b)});
  return std::make_shared<testing::FakeRPCNodeRef>(ids, RoutingDomainSet::all(), RoutingDomain::PublicInternet);
}
NodeId id_of(const RPCNodeRefPtr& n) { return n->node_ids().items[0]; }
HashCoordinate zero_key() { return HashCoordinate{CRYPTO_KIND_BRS0, BareHashCoordinate(Bytes(32, 0))}; }

// The time work requests are stamped with.
std::shared_ptr<std::atomic<Timestamp>> g_request_time = std::make_shared<std::atomic<Timestamp>>(kNow);

FanoutQueue make_queue(std::size_t consensus, std::size_t node_count, std::optional<TimestampDuration> threshold = {}) {
  *g_request_time = kNow;
  return FanoutQueue("ZZZ0", "k", CRYPTO_KIND_BRS0, fanout_distance_sort(zero_key()), consensus, node_count, threshold,
                     [t = g_request_time] { return t->load(); });
}

// Synchronously takes what a lane got (the reply is sent before request_work returns or later).
std::optional<RPCNodeRefPtr> taken(Runtime& rt, OneShot<FanoutWork>::Receiver& r) {
  auto got = rt.block_on(timeout(50, r.recv()));
  if (!got || !*got) return std::nullopt;
  return (*got)->node_ref;
}

std::vector<S> states(const FanoutQueue& q) {
  std::vector<S> out;
  for (const auto& id : q.sorted_nodes()) out.push_back(q.state(id));
  return out;
}

TEST(RpcFanoutQueue, OrderIsTheXorDistanceOrderOfRandomIds) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Bytes key(32);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    const HashCoordinate coordinate{CRYPTO_KIND_BRS0, BareHashCoordinate(key)};
    FanoutQueue q("ZZZ0", "k", CRYPTO_KIND_BRS0, fanout_distance_sort(coordinate), 1, 0, std::nullopt);
    std::vector<NodeId> ids;
    std::vector<RPCNodeRefPtr> batch;
    for (int i = 0; i < 40; ++i) {
      Bytes b(32);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4);  // many shared prefixes
      NodeIdGroup g;
      g.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(b)});
      if (std::find(ids.begin(), ids.end(), g.items[0]) != ids.end()) continue;
      ids.push_back(g.items[0]);
      batch.push_back(std::make_shared<testing::FakeRPCNodeRef>(g, RoutingDomainSet::all(), RoutingDomain::PublicInternet));
      if (batch.size() == 7) {
        q.add(batch, kNow);
        batch.clear();
      }
    }
    q.add(batch, kNow);
    // Brute force: the distance bytes as a big-endian number.
    auto distance = [&](const NodeId& id) {
      Bytes d(32);
      for (int i = 0; i < 32; ++i) d[i] = id.value.bytes[i] ^ key[i];
      return d;
    };
    std::sort(ids.begin(), ids.end(), [&](const NodeId& a, const NodeId& b) { return distance(a) < distance(b); });
    EXPECT_EQ(q.sorted_nodes(), ids);
  }
}

TEST(RpcFanoutQueue, AddsKeepOneEntryPerNodeAndSkipOtherKinds) {
  testing::LogCapture logs;
  auto q = make_queue(1, 0);
  auto a = node(5), b = node(3);
  q.add({a, b}, kNow);
  q.add({a}, kNow + 10);
  EXPECT_EQ(q.len(), 2u);
  EXPECT_EQ(q.sorted_nodes(), (std::vector<NodeId>{id_of(b), id_of(a)}));
  const auto msgs = logs.messages("fanout");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].rfind("ZZZ0: FanoutQueue::update:\nnew_nodes:\n    ", 0), 0u) << msgs[1];
  // An add moves `last` of the unfinished nodes.
  EXPECT_EQ(q.entry(id_of(a)).history.last, kNow + 10);
  NodeIdGroup other;
  other.items.push_back(NodeId{FourCC{"ZZZ9"}, BareNodeId(Bytes(32, 1))});
  q.add({std::make_shared<testing::FakeRPCNodeRef>(other, RoutingDomainSet::all(), RoutingDomain::PublicInternet)}, kNow);
  EXPECT_EQ(q.len(), 2u);
  q.add({}, kNow + 20);
  EXPECT_EQ(logs.messages("fanout").back().rfind("ZZZ0: FanoutQueue::update:\nnodes:\n", 0), 0u);
}

TEST(RpcFanoutQueue, NodeCountDisqualifiesTheFarthest) {
  for (std::size_t node_count : {std::size_t{3}, std::size_t{0}}) {
    auto q = make_queue(1, node_count);
    q.add({node(1), node(2), node(3), node(4), node(5)}, kNow);
    if (node_count == 3) {
      EXPECT_EQ(states(q), (std::vector<S>{S::Queued, S::Queued, S::Queued, S::Disqualified, S::Disqualified}));
      EXPECT_TRUE(q.entry(q.sorted_nodes()[3]).stop_token.stop_requested());
    } else {
      EXPECT_EQ(states(q), std::vector<S>(5, S::Queued));
    }
  }
}

TEST(RpcFanoutQueue, RunsOfRejectionsCutTheRest) {
  Runtime rt(1);
  struct Case {
    std::vector<S> finished;  // the two finished nodes' results, at positions 0 and 2
    std::vector<S> expected;
  };
  for (const Case& c : {Case{{S::Rejected, S::Rejected}, {S::Rejected, S::InProgress, S::Rejected, S::Disqualified}},
                        Case{{S::Accepted, S::Rejected}, {S::Accepted, S::InProgress, S::Rejected, S::Queued}}}) {
    auto q = make_queue(2, 0);
    auto n = std::vector<RPCNodeRefPtr>{node(1), node(2), node(3), node(4)};
    q.add(n, kNow);
    // Three lanes take the three closest.
    std::vector<OneShot<FanoutWork>::Receiver> lanes;
    for (int i = 0; i < 3; ++i) lanes.push_back(q.request_work(fmt::format("lane#{}", i)));
    for (auto& l : lanes) ASSERT_TRUE(taken(rt, l).has_value());
    auto report = [&](const RPCNodeRefPtr& x, S s) {
      if (s == S::Rejected) q.rejected(x, kNow + 1);
      if (s == S::Accepted) q.accepted(x, kNow + 1);
    };
    report(n[0], c.finished[0]);
    report(n[2], c.finished[1]);
    EXPECT_EQ(states(q), c.expected);
  }
  // With a run of one, the node between two rejections ends the run: only the farthest is cut.
  auto q = make_queue(2, 0);
  auto n = std::vector<RPCNodeRefPtr>{node(1), node(2), node(3), node(4)};
  q.add(n, kNow);
  auto l0 = q.request_work("lane#0");
  ASSERT_TRUE(taken(rt, l0));
  q.rejected(n[0], kNow);
  EXPECT_EQ(states(q), (std::vector<S>{S::Rejected, S::Queued, S::Queued, S::Queued}));
  // A report for a node that is not in progress is refused and cuts nothing.
  testing::LogCapture logs;
  q.rejected(n[3], kNow);
  EXPECT_TRUE(logs.contains("fanout", "rejected: node should be in progress"));
  EXPECT_EQ(states(q), (std::vector<S>{S::Rejected, S::Queued, S::Queued, S::Queued}));
}

TEST(RpcFanoutQueue, UnthrottledHandOutGivesTheClosestToTheOldestRequest) {
  Runtime rt(1);
  auto q = make_queue(1, 0);
  // Requests wait first; then the nodes come.
  auto r0 = q.request_work("lane#0");
  auto r1 = q.request_work("lane#1");
  auto r2 = q.request_work("lane#2");
  EXPECT_EQ(q.waiting_requests(), 3u);
  auto n = std::vector<RPCNodeRefPtr>{node(9), node(1), node(5), node(7)};
  q.add(n, kNow);
  q.update(kNow);
  EXPECT_EQ(id_of(*taken(rt, r0)), id_of(n[1]));
  EXPECT_EQ(id_of(*taken(rt, r1)), id_of(n[2]));
  EXPECT_EQ(id_of(*taken(rt, r2)), id_of(n[3]));
  EXPECT_EQ(q.state(id_of(n[0])), S::Queued);
}

TEST(RpcFanoutQueue, ALaneThatStoppedListeningIsPassedOver) {
  Runtime rt(1);
  auto q = make_queue(1, 0);
  { auto gone = q.request_work("lane#0"); }
  auto r1 = q.request_work("lane#1");
  q.add({node(1)}, kNow);
  q.update(kNow);
  EXPECT_EQ(id_of(*taken(rt, r1)), id_of(node(1)));
  EXPECT_EQ(q.waiting_requests(), 0u);
}

TEST(RpcFanoutQueue, TheSlowNodeThrottle) {
  Runtime rt(1);
  const TimestampDuration threshold = 1'650'000;
  {
    // Accepted, Accepted, Queued: the leading run holds the consensus, nothing is handed out.
    auto q = make_queue(2, 0, threshold);
    auto n = std::vector<RPCNodeRefPtr>{node(1), node(2), node(3)};
    q.add(n, kNow);
    auto a = q.request_work("a");
    auto b = q.request_work("b");
    ASSERT_TRUE(taken(rt, a));
    ASSERT_TRUE(taken(rt, b));
    q.accepted(n[0], kNow);
    q.accepted(n[1], kNow);
    auto c = q.request_work("c");
    EXPECT_FALSE(taken(rt, c).has_value());
    EXPECT_EQ(q.waiting_requests(), 1u);
  }
  {
    // InProgress (not slow), Accepted, Accepted, Queued: the queued node goes out; once the first
    // node is slow it no longer ends the run, and nothing more goes out.
    auto q = make_queue(2, 0, threshold);
    auto n = std::vector<RPCNodeRefPtr>{node(1), node(2), node(3), node(4), node(5)};
    q.add(n, kNow);
    std::vector<OneShot<FanoutWork>::Receiver> lanes;
    for (int i = 0; i < 3; ++i) lanes.push_back(q.request_work("l"));
    for (auto& l : lanes) ASSERT_TRUE(taken(rt, l));
    q.accepted(n[1], kNow);
    q.accepted(n[2], kNow);
    auto d = q.request_work("d");
    EXPECT_EQ(id_of(*taken(rt, d)), id_of(n[3]));
    q.accepted(n[3], kNow);
    *g_request_time = kNow + threshold + 1;
    auto e = q.request_work("e");
    // The slow first node adds to the allowance but is not counted: run 4 (slow, A, A, A) >= 1 + 2.
    EXPECT_FALSE(taken(rt, e).has_value());
  }
}

// Whether anything more can come of a run, read from the queue alone: a node in flight, or a node
// the hand-out would release. With nothing in flight it must say exactly what a lane's next
// request gets, or a run ends while the throttle would still let a node out (or waits for one it
// never will).
TEST(RpcFanoutQueue, MoreWorkIsWhatTheHandOutWouldRelease) {
  Runtime rt(1);
  const TimestampDuration threshold = 1'650'000;
  struct Row {
    std::string name;
    std::optional<TimestampDuration> threshold;
    // Verdicts of the closest nodes, handed out one by one in order (InProgress: none yet).
    std::vector<S> verdicts;
    // How long after the hand-outs the queue is asked.
    TimestampDuration later_us;
    bool more;
  };
  const std::vector<Row> rows = {
      {"nothing answered yet", threshold, {}, 0, true},
      {"one answer of the two the run needs", threshold, {S::Accepted}, 0, true},
      {"the closest run holds the consensus count", threshold, {S::Accepted, S::Accepted}, 0, false},
      {"answers without a value count towards the run", threshold, {S::Stale, S::Accepted}, 0, false},
      {"a refusal is passed over: the next node goes out", threshold, {S::Rejected, S::Stale}, 0, true},
      {"a node that timed out is passed over", threshold, {S::Timeout, S::Stale}, 0, true},
      {"passed-over nodes let the run reach past them", threshold, {S::Timeout, S::Rejected, S::Stale, S::Stale}, 0,
       false},
      {"a node in flight may still bring nodes", threshold, {S::Accepted, S::InProgress}, 0, true},
      {"a slow node in flight too", threshold, {S::InProgress, S::Accepted}, threshold + 1, true},
      {"without the throttle every queued node goes out", std::nullopt, {S::Accepted, S::Accepted}, 0, true},
      {"without the throttle: every node answered", std::nullopt,
       {S::Accepted, S::Stale, S::Rejected, S::Timeout, S::Accepted}, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto q = make_queue(2, 0, row.threshold);
    auto n = std::vector<RPCNodeRefPtr>{node(1), node(2), node(3), node(4), node(5)};
    q.add(n, kNow);
    for (std::size_t i = 0; i < row.verdicts.size(); ++i) {
      auto r = q.request_work("lane#0");
      auto got = taken(rt, r);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(id_of(*got), id_of(n[i]));
      switch (row.verdicts[i]) {
        case S::Accepted: q.accepted(n[i], kNow); break;
        case S::Stale: q.stale(n[i], kNow); break;
        case S::Rejected: q.rejected(n[i], kNow); break;
        case S::Timeout: q.timeout(n[i], kNow); break;
        default: break;
      }
    }
    const Timestamp at = kNow + row.later_us;
    EXPECT_EQ(q.has_more_work(at), row.more);
    const bool in_flight = std::count(row.verdicts.begin(), row.verdicts.end(), S::InProgress) > 0;
    if (in_flight) continue;
    // Nothing in flight: the answer is the hand-out's own.
    *g_request_time = at;
    auto next = q.request_work("lane#1");
    EXPECT_EQ(taken(rt, next).has_value(), row.more);
  }
}

TEST(RpcFanoutQueue, DisqualifyingTheQueuedNodesLeavesTheAnsweredOnesAndFiresTheTokens) {
  Runtime rt(1);
  auto q = make_queue(2, 0, 1'650'000);
  auto n = std::vector<RPCNodeRefPtr>{node(1), node(2), node(3), node(4)};
  q.add(n, kNow);
  for (int i = 0; i < 2; ++i) {
    auto r = q.request_work("lane#0");
    ASSERT_TRUE(taken(rt, r));
  }
  q.stale(n[0], kNow);
  q.accepted(n[1], kNow);
  auto held = q.request_work("lane#0");
  EXPECT_FALSE(taken(rt, held).has_value());
  EXPECT_FALSE(q.has_more_work(kNow));
  EXPECT_EQ(q.disqualify_queued(kNow + 10), 2u);
  EXPECT_EQ(states(q), (std::vector<S>{S::Stale, S::Accepted, S::Disqualified, S::Disqualified}));
  EXPECT_TRUE(q.entry(id_of(n[2])).stop_token.stop_requested());
  EXPECT_FALSE(q.entry(id_of(n[0])).stop_token.stop_requested());
  EXPECT_EQ(fmt_fanout_node_status_record(q.entry(id_of(n[3])).history).rfind("Disqualified<--Queued(", 0), 0u);
  // A waiting lane is told there is nothing for it.
  q.drop_requests();
  EXPECT_EQ(q.waiting_requests(), 0u);
  EXPECT_EQ(q.disqualify_queued(kNow + 20), 0u);
}

TEST(RpcFanoutQueue, HistoryRecordsReadInPlainMicroseconds) {
  FanoutNodeHistory queued{FanoutNodeState::Queued, 5, 5, nullptr};
  EXPECT_EQ(fmt_fanout_node_status_record(queued), "Queued@5");
  FanoutNodeHistory in_progress{FanoutNodeState::InProgress, 5, 12,
                                std::make_unique<FanoutNodeHistory>(FanoutNodeState::Queued, 5, 5, nullptr)};
  EXPECT_EQ(fmt_fanout_node_status_record(in_progress), "InProgress(7)<--Queued@5");
  // An end before the start lasts nothing.
  FanoutNodeHistory backwards{FanoutNodeState::Accepted, 9, 4, nullptr};
  EXPECT_EQ(fmt_fanout_node_status_record(backwards), "Accepted(0)@9");
  // A whole second stays a count of microseconds.
  FanoutNodeHistory second{FanoutNodeState::Stale, 1'700'000'000'000'000, 1'700'000'001'000'000, nullptr};
  EXPECT_EQ(fmt_fanout_node_status_record(second), "Stale(1000000)@1700000000000000");
}

TEST(RpcFanoutQueue, BulkTransitionsAndHistories) {
  Runtime rt(1);
  auto q = make_queue(1, 0);
  auto n = std::vector<RPCNodeRefPtr>{node(1), node(2), node(3)};
  q.add(n, kNow);
  auto r = q.request_work("lane#0");
  ASSERT_TRUE(taken(rt, r));
  q.accepted(n[0], kNow + 2000);
  EXPECT_EQ(fmt_fanout_node_status_record(q.entry(id_of(n[0])).history).rfind("Accepted<--InProgress(", 0), 0u);
  const std::string h = fmt_fanout_node_status_record(q.entry(id_of(n[0])).history);
  EXPECT_NE(h.find("<--Queued"), std::string::npos) << h;
  EXPECT_NE(h.find("@"), std::string::npos) << h;
  EXPECT_EQ(q.node_list_display().rfind("nodes:\n    BRS0:", 0), 0u);
  // Accepted nodes go back to the queue and are handed out before farther ones.
  q.all_accepted_to_queued(kNow + 3000);
  auto again = q.request_work("lane#1");
  EXPECT_EQ(id_of(*taken(rt, again)), id_of(n[0]));
  q.accepted(n[0], kNow + 4000);
  q.all_accepted_to_stale(kNow + 5000);
  q.all_unfinished_to_timeout(kNow + 6000);
  EXPECT_EQ(states(q), (std::vector<S>{S::Stale, S::Timeout, S::Timeout}));
}

TEST(RpcFanoutQueue, AVerdictForANodeTheCapDroppedIsRefusedAndLogged) {
  Runtime rt(1);
  testing::LogCapture logs;
  auto q = make_queue(1, 0);
  q.set_max_nodes(3);
  auto far = node(30);
  q.add({far}, kNow);
  auto r = q.request_work("lane#0");
  ASSERT_TRUE(taken(rt, r));
  // The lane still holds the node when the fanout times every unfinished node out and closer
  // nodes fill the queue past its cap: the farthest, no longer in progress, is dropped.
  q.all_unfinished_to_timeout(kNow + 10);
  q.add({node(1), node(2), node(3)}, kNow + 20);
  EXPECT_EQ(q.len(), 3u);
  EXPECT_EQ(std::count(q.sorted_nodes().begin(), q.sorted_nodes().end(), id_of(far)), 0);
  // The lane files its verdict: logged like any verdict for a node not in progress, nothing changes.
  logs.clear();
  q.rejected(far, kNow + 30);
  q.accepted(far, kNow + 30);
  EXPECT_EQ(logs.messages("fanout"),
            (std::vector<std::string>{"rejected: node should be in progress", "accepted: node should be in progress"}));
  EXPECT_EQ(states(q), std::vector<S>(3, S::Queued));
}

}  // namespace
}  // namespace brisel
