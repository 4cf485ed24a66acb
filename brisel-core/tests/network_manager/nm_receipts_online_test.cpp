// The receipt manager (expiry order, cancellation, matching), the online detector and the
// network manager's record of the time it was offline.
#include <gtest/gtest.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/network_manager/online_detector.hpp"
#include "brisel-core/src/network_manager/receipt_manager.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/nm_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

// The manager reads time through a lambda over the fixture's own clock, so a test moves time by
// storing a number. The clock is declared before the manager so that it is built first and
// destroyed last. Nothing is started here: a test calls startup itself when it needs a running
// manager.
struct ReceiptFixture : ::testing::Test {
  BriselComponentRegistry registry{BriselStartupOptions{}};
  std::atomic<Timestamp> clock{1000};
  ReceiptManager manager{registry, [this] { return clock.load(); }};
  Runtime runtime{1};

  // Equal n gives equal receipts, so a test can build the recorded receipt afresh to return it. n
  // fills only the nonce; the sender is fixed, and a test that wants a mismatch under the same
  // nonce changes the sender or the extra data afterwards.
  static Receipt receipt(std::uint8_t n) {
    Receipt r;
    r.nonce = Nonce(Bytes(24, n));
    r.sender_id = BareNodeId(Bytes(32, 7));
    return r;
  }
  // Records a receipt with no expectation given and returns the waiter its outcome arrives on.
  ReceiptWaiter record(std::uint8_t n, Timestamp expires_at) {
    OneShotCompletion c;
    // The waiter has to be taken first, because the completion is moved into the manager on the
    // next line.
    auto w = c.waiter();
    manager.record_single_shot_receipt(receipt(n), expires_at, std::move(c));
    return w;
  }
  // Polls without blocking: nullopt means the receipt is still pending. A finished waiter can be
  // asked again and gives the same outcome, which the test of repeated returns relies on.
  std::optional<ReceiptOutcomeKind> kind(const ReceiptWaiter& w) {
    auto v = w.try_get();
    if (!v) return std::nullopt;
    return v->kind;
  }
};

// A record made before startup is not kept for later: its waiter completes inside the recording
// call and the manager holds nothing.
TEST_F(ReceiptFixture, NotStartedCancelsAtOnce) {
  auto w = record(1, 5000);
  EXPECT_EQ(kind(w), ReceiptOutcomeKind::Cancelled);
  EXPECT_EQ(manager.record_count(), 0u);
}

// The records go in out of order (3000, 2000, 2500), so the earliest expiry has to come from their
// times and not from the order of insertion. The pass at 2499 takes only the one at 2000, which
// leaves 2500 as the next.
TEST_F(ReceiptFixture, ExpiryInOrderOfTimeAndBoundaryOnTheTick) {
  ASSERT_TRUE(manager.startup());
  auto late = record(1, 3000);
  auto early = record(2, 2000);
  auto edge = record(3, 2500);
  EXPECT_EQ(manager.earliest_expiration(), Timestamp{2000});
  manager.expire_receipts(2499);
  EXPECT_EQ(kind(early), ReceiptOutcomeKind::Expired);
  EXPECT_FALSE(kind(edge).has_value());
  EXPECT_EQ(manager.earliest_expiration(), Timestamp{2500});
  manager.expire_receipts(2500);  // equal to the expiry time: expires
  EXPECT_EQ(kind(edge), ReceiptOutcomeKind::Expired);
  EXPECT_FALSE(kind(late).has_value());
  EXPECT_EQ(manager.earliest_expiration(), Timestamp{3000});
  // The tick starts the pass only when it is due.
  auto tick = [&] {
    // The tick is called from inside a coroutine, so it runs on the runtime and not on the test's
    // own thread. The lambda is a temporary, but block_on returns before the full expression ends,
    // so its captures stay valid for the whole run.
    runtime.block_on([&]() -> Task<void> {
      manager.receipt_tick();
      co_return;
    }());
  };
  // One short of the remaining expiry at 3000, so the tick has nothing due; at 3000 exactly it
  // has.
  clock = 2999;
  tick();
  EXPECT_FALSE(kind(late).has_value());
  clock = 3000;
  tick();
  // The tick hands back nothing to wait on, so the tasks are stopped first and the outcome is read
  // only after that.
  runtime.block_on(manager.stop_tasks());
  EXPECT_EQ(kind(late), ReceiptOutcomeKind::Expired);
  EXPECT_EQ(manager.earliest_expiration(), std::nullopt);
  runtime.block_on(manager.shutdown());
}

// The nonce is the key of a record. A second receipt under it takes the first one's place, and the
// first waiter is told so instead of being left pending.
TEST_F(ReceiptFixture, ReplacedAndShutDownRecordsAreCancelled) {
  ASSERT_TRUE(manager.startup());
  auto first = record(1, 9000);
  auto second = record(1, 4000);  // same nonce
  EXPECT_EQ(kind(first), ReceiptOutcomeKind::Cancelled);
  // Only the new time counts: the replaced record's 9000 is gone, and the earliest expiry is 4000.
  EXPECT_EQ(manager.earliest_expiration(), Timestamp{4000});
  auto other = record(2, 5000);
  runtime.block_on(manager.shutdown());
  EXPECT_EQ(kind(second), ReceiptOutcomeKind::Cancelled);
  EXPECT_EQ(kind(other), ReceiptOutcomeKind::Cancelled);
  // Started again: empty.
  ASSERT_TRUE(manager.startup());
  EXPECT_EQ(manager.record_count(), 0u);
  runtime.block_on(manager.shutdown());
}

// The first return takes the record out, so a second one finds no match and cannot change the
// outcome already delivered, even though it comes by another way.
TEST_F(ReceiptFixture, ReturnCompletesOnceAndLaterReturnsFindNothing) {
  ASSERT_TRUE(manager.startup());
  auto w = record(4, 9000);
  ASSERT_TRUE(manager.on_receipt_returned(ReceiptReturn::safety(), receipt(4)));
  EXPECT_EQ(kind(w), ReceiptOutcomeKind::Safety);
  auto again = manager.on_receipt_returned(ReceiptReturn::out_of_band(), receipt(4));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "receipt not recorded");
  EXPECT_EQ(kind(w), ReceiptOutcomeKind::Safety);
  runtime.block_on(manager.shutdown());
  // The same receipt now gets a different refusal: whether the manager is started is checked ahead
  // of the lookup, which would have failed with "receipt not recorded".
  auto stopped = manager.on_receipt_returned(ReceiptReturn::out_of_band(), receipt(4));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "receipt manager not started");
}

// Anybody who saw a receipt knows its nonce: a return counts only when it is the receipt recorded
// (so signed by this node) and comes back the way the receipt was meant to.
TEST_F(ReceiptFixture, AReturnCountsOnlyAsTheRecordedReceiptTheWayItWasMeantTo) {
  ASSERT_TRUE(manager.startup());
  const auto asked = std::make_shared<testing::NmNodeRef>(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 1))});
  const auto other = std::make_shared<testing::NmNodeRef>(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 2))});
  // An out-of-band return whose flow has a fixed remote address, so that the protocol is the only
  // thing that differs between the cases using it.
  auto over = [](ProtocolType p) {
    return ReceiptReturn::out_of_band(Flow{PeerAddress{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}, p}, std::nullopt});
  };
  // Both altered receipts keep nonce 5. The lookup therefore finds the record, and it is the
  // comparison of the rest that has to refuse them.
  auto signed_by_other = receipt(5);
  signed_by_other.sender_id = BareNodeId(Bytes(32, 8));
  auto other_extra = receipt(5);
  other_extra.extra_data = Bytes{1, 2, 3};
  struct Case {
    const char* name;
    ReceiptExpectation expectation;
    Receipt returned;
    ReceiptReturn how;
    std::string refusal;  // empty: counted
  };
  // The first two cases accept a return by any way, so only the receipt's content can refuse them.
  // The next four return the right receipt, so only the way it came can. The last three must
  // count.
  const std::vector<Case> cases = {
      {"the nonce under another signer", ReceiptExpectation::any(), signed_by_other, ReceiptReturn::safety(),
       "receipt differs from the one recorded"},
      {"the nonce with other extra data", ReceiptExpectation::any(), other_extra, ReceiptReturn::safety(),
       "receipt differs from the one recorded"},
      {"a bare receipt over UDP for a TCP dial info", ReceiptExpectation::out_of_band_over(ProtocolType::TCP), receipt(5),
       over(ProtocolType::UDP), "receipt not returned the way it was sent"},
      {"in band where out of band is meant", ReceiptExpectation::out_of_band_over(ProtocolType::UDP), receipt(5),
       ReceiptReturn::in_band(asked), "receipt not returned the way it was sent"},
      {"in band from another node", ReceiptExpectation::in_band_from(asked), receipt(5), ReceiptReturn::in_band(other),
       "receipt not returned the way it was sent"},
      {"out of band where in band is meant", ReceiptExpectation::in_band_from(asked), receipt(5), over(ProtocolType::UDP),
       "receipt not returned the way it was sent"},
      {"over the protocol checked", ReceiptExpectation::out_of_band_over(ProtocolType::TCP), receipt(5),
       over(ProtocolType::TCP), ""},
      {"in band from the node asked", ReceiptExpectation::in_band_from(asked), receipt(5), ReceiptReturn::in_band(asked), ""},
      {"any way, the receipt recorded", ReceiptExpectation::any(), receipt(5), ReceiptReturn::safety(), ""},
  };
  // Every case records nonce 5 anew on the same manager. A counted return removes the record and a
  // refused one is expired at the end of the turn, so no case inherits a record from the one
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotCompletion completion;
    auto waiter = completion.waiter();
    manager.record_single_shot_receipt(receipt(5), 9000, std::move(completion), c.expectation);
    auto returned = manager.on_receipt_returned(c.how, c.returned);
    if (c.refusal.empty()) {
      EXPECT_TRUE(returned);
      // The waiter gets the kind of the return that completed it, not a general success.
      EXPECT_EQ(kind(waiter), c.how.kind);
      EXPECT_EQ(manager.record_count(), 0u);
      continue;
    }
    ASSERT_FALSE(returned);
    EXPECT_EQ(returned.error(), c.refusal);
    // The record keeps waiting for the real return.
    EXPECT_FALSE(kind(waiter).has_value());
    EXPECT_EQ(manager.record_count(), 1u);
    // Expiring by hand at the recorded time shows that the refused return left the record whole:
    // its waiter still gets an ordinary outcome.
    manager.expire_receipts(9000);
    EXPECT_EQ(kind(waiter), ReceiptOutcomeKind::Expired);
  }
  runtime.block_on(manager.shutdown());
}

// The capture begins after the first shutdown, so the line it finds can only come from the second,
// which must end normally and not hang or fail.
TEST_F(ReceiptFixture, ShutdownTwiceLogsAlreadyShutDown) {
  ASSERT_TRUE(manager.startup());
  runtime.block_on(manager.shutdown());
  testing::LogCapture log;
  runtime.block_on(manager.shutdown());
  EXPECT_TRUE(log.contains("receipt", "receipt manager is already shut down"));
}

// ---- online detector ----

struct OnlineFixture : ::testing::Test {
  // Times are in microseconds. As in the receipt fixture, the detector reads the fixture's clock,
  // which therefore has to be declared ahead of it.
  BriselComponentRegistry registry{BriselStartupOptions{}};
  std::atomic<Timestamp> clock{1'000'000'000};
  OnlineDetector detector{registry, [this] { return clock.load(); }};

  static std::vector<NodeId> ids(std::initializer_list<std::uint8_t> ns) {
    std::vector<NodeId> out;
    for (auto n : ns) out.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))});
    return out;
  }
  // An at of 0 stands for the clock's present reading, so a failure at time 0 itself can't be
  // reported through this helper.
  void fail(FramingType f, std::initializer_list<std::uint8_t> ns, Timestamp at = 0) {
    detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::failures(f, at ? at : clock.load(), ids(ns)));
  }
  OnlineState state() const { return detector.online_state(RoutingDomain::PublicInternet); }
};

// Offline takes four different nodes failing in each of the two framings. Failures add up over
// reports: at the end Message has node 4 from one report and 1, 2 and 3 from the next, which makes
// four.
TEST_F(OnlineFixture, FailuresOfEveryFramingAreNeeded) {
  fail(FramingType::Connection, {1, 2, 3, 4});
  EXPECT_EQ(state(), OnlineState::Online);
  fail(FramingType::Message, {1, 2, 3, 3});
  EXPECT_EQ(state(), OnlineState::Online);  // the same node twice counts once
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
  fail(FramingType::Message, {4});
  EXPECT_EQ(state(), OnlineState::Online);  // alive emptied the Connection failures too
  fail(FramingType::Connection, {1, 2, 3, 4});
  fail(FramingType::Message, {1, 2, 3});
  EXPECT_EQ(state(), OnlineState::Offline);
  EXPECT_TRUE(detector.public_internet_offline());
}

// The clock moves 10 on before the return online, so the last transition is at start + 10.
// Failures stamped start + 9 are dropped, though there are enough of them in both framings; those
// stamped start + 10 count.
TEST_F(OnlineFixture, FailuresBeforeTheLastTransitionAreIgnored) {
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::force_offline());
  clock = clock + 10;
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
  const Timestamp transition = clock.load();
  fail(FramingType::Connection, {1, 2, 3, 4}, transition - 1);
  fail(FramingType::Message, {1, 2, 3, 4}, transition - 1);
  EXPECT_EQ(state(), OnlineState::Online);
  fail(FramingType::Connection, {1, 2, 3, 4}, transition);
  fail(FramingType::Message, {1, 2, 3, 4}, transition);
  EXPECT_EQ(state(), OnlineState::Offline);
}

TEST_F(OnlineFixture, FlappingOnTheFourthChangeAndResetForgetsIt) {
  testing::LogCapture log;
  const std::vector<OnlineReport> reports = {OnlineReport::force_offline(), OnlineReport::alive(),
                                             OnlineReport::force_offline(), OnlineReport::alive(),
                                             OnlineReport::force_offline()};
  // The clock stands still through these reports, so no time passes between the changes that make
  // up the penalty of 4.0 in the log line.
  for (const auto& r : reports) detector.update_online_state(RoutingDomain::PublicInternet, r);
  auto rec = detector.record(RoutingDomain::PublicInternet);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->flap_detector.flapping);
  EXPECT_TRUE(log.contains("net", "DEBUGWARN: PublicInternet online state FLAPPING (penalty=4.0)"));
  EXPECT_TRUE(log.contains("net", "PublicInternet offline detected"));
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
  // The plain return online comes first, so that this report is again a change to Offline. It
  // makes that change and yet leaves the penalty at zero, where the earlier forced reports had
  // built it up.
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::force_offline_reset());
  rec = detector.record(RoutingDomain::PublicInternet);
  EXPECT_EQ(rec->online_state, OnlineState::Offline);
  EXPECT_FALSE(rec->flap_detector.flapping);
  EXPECT_EQ(rec->flap_detector.penalty, 0.0);
  // LocalNetwork never gets a record and is always online.
  detector.update_online_state(RoutingDomain::LocalNetwork, OnlineReport::force_offline());
  EXPECT_FALSE(detector.record(RoutingDomain::LocalNetwork));
  EXPECT_EQ(detector.online_state(RoutingDomain::LocalNetwork), OnlineState::Online);
}

// The 120 s run from the end of the outage, not from its start. It ends at t + 5 s, is still
// reported at t + 125 s exactly, and is gone one microsecond later.
TEST_F(OnlineFixture, RecentOfflineIntervalsKeepOneHundredTwentySeconds) {
  const Timestamp t = clock.load();
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::force_offline());
  clock = t + 5'000'000;
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
  EXPECT_EQ(detector.recent_offline_end(RoutingDomain::PublicInternet), t + 5'000'000);
  clock = t + 5'000'000 + 120'000'000;
  EXPECT_EQ(detector.recent_offline_end(RoutingDomain::PublicInternet), t + 5'000'000);
  clock = t + 5'000'000 + 120'000'001;
  EXPECT_EQ(detector.recent_offline_end(RoutingDomain::PublicInternet), std::nullopt);
}


// The network manager records the time its online detector holds the public internet offline as
// spans of kind 1 (an open span counting up to the window's end), and the liveness rules of the
// node's own entries take that time off their ages: a question lost just before the node knew it
// was cut off makes the peer Dead only once 60 s of time online have passed, not at once on the
// node's return. Only the return online tells the routing table of a change of its own network.
TEST(NetworkSpans, OfflineTimeIsKindOneAndComesOffTheAgeOfALostQuestionRun) {
  // One second in the clock's microseconds.
  constexpr TimestampDuration kS = 1'000'000;
  auto clock = std::make_shared<std::atomic<Timestamp>>(1'000'000'000);
  testing::NmNodeConfig config;
  // The lambda holds its own share of the clock, so the node can go on reading it however long it
  // keeps the option.
  config.options.online_clock = [clock] { return clock->load(); };
  testing::NmNode node(std::move(config));
  auto& detector = node.manager->online_detector();
  const Timestamp t0 = clock->load();

  // A peer that answered, then lost a question 2 s before the node went offline.
  const TransportKey udp{ProtocolType::UDP, AddressType::IPV6};
  BucketEntry entry(*node.registry, NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 7))}, t0 - 30 * kS);
  // The answer at t0 - 20 s makes this a peer that was once reachable, and the lost question
  // starts the run under test. The times are passed in by hand, so the entry's history does not
  // depend on the clock.
  entry.with_mut([&](BucketEntryLiveState& st) {
    st.question_sent(t0 - 21 * kS, 10, true, udp);
    st.answer_rcvd(t0 - 21 * kS, t0 - 20 * kS, 10, udp);
    st.question_sent(t0 - 7 * kS, 10, true, udp);
    st.question_lost(t0 - 2 * kS, udp);
  });
  // The time asked about is an argument, so the later checks look ahead while the clock itself
  // stays at t0 + 90 s.
  auto state_at = [&](Timestamp now) {
    return entry.with([&](const BucketEntryLiveState& st) { return entry.state_reason(st, now); });
  };

  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::force_offline());
  *clock = t0 + 90 * kS;
  EXPECT_EQ(node.manager->span_record().open_since(kOfflineSpanKind), t0);
  // The span is still open and the clock is already at t0 + 90 s, but the window ends at t0 + 50
  // s. Only the part from t0 to there counts, 50 s; the 10 s before t0 were online.
  EXPECT_EQ(node.manager->span_time(kOfflineSpanKind, t0 - 10 * kS, t0 + 50 * kS), 50 * kS);
  EXPECT_TRUE(node.routing->network_returns.empty());
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
  EXPECT_EQ(node.routing->network_returns, std::vector<RoutingDomain>{RoutingDomain::PublicInternet});

  using Spans = std::deque<std::pair<Timestamp, Timestamp>>;
  EXPECT_EQ(node.manager->span_record().closed_spans(kOfflineSpanKind), (Spans{{t0, t0 + 90 * kS}}));
  EXPECT_EQ(node.manager->span_record().open_since(kOfflineSpanKind), std::nullopt);
  struct Window {
    std::uint8_t kind;
    Timestamp from, to;
    TimestampDuration covered;
  };
  // Against the closed span from t0 to t0 + 90 s: a window around it gets all 90 s, one inside it
  // gets its own length, and one after it gets nothing. A window whose end lies before its start
  // gives 0, not a negative time, and kind 2 has no spans at all.
  const Window windows[] = {
      {kOfflineSpanKind, t0 - 10 * kS, t0 + 100 * kS, 90 * kS},
      {kOfflineSpanKind, t0 + 30 * kS, t0 + 40 * kS, 10 * kS},
      {kOfflineSpanKind, t0 + 100 * kS, t0 + 200 * kS, 0},
      {kOfflineSpanKind, t0 + 40 * kS, t0 + 30 * kS, 0},
      {2, t0 - 10 * kS, t0 + 100 * kS, 0},
  };
  for (const auto& w : windows) {
    EXPECT_EQ(node.manager->span_time(w.kind, w.from, w.to), w.covered) << int(w.kind) << " " << w.from - t0;
  }

  // Back online the peer is not Dead: 7 s of its lost run lie outside the outage. It turns Dead
  // once those and 53 s more have passed.
  EXPECT_EQ(state_at(t0 + 95 * kS), BucketEntryStateReason::initial());
  EXPECT_EQ(state_at(t0 + 147 * kS), BucketEntryStateReason::initial());
  // The run is counted from the loss at t0 - 2 s. Here that is 150 s, less 90 s offline, so
  // exactly 60 s; a second earlier it is 59 s. Without the deduction the check at t0 + 95 s would
  // already see 97 s.
  EXPECT_EQ(state_at(t0 + 148 * kS), BucketEntryStateReason::dead(BucketEntryDeadReason::SteadyLostQuestions));

  // A node cut off again while the oldest spans fall out keeps the latest ones.
  for (std::size_t k = 0; k < NetworkSpanRecord::kMaxSpansPerKind + 1; ++k) {
    *clock = *clock + 10 * kS;
    detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::force_offline());
    *clock = *clock + kS;
    detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
  }
  // With the 90 s outage, two more spans than the limit have been closed by now. The last one
  // ended at the clock's present reading, and the first outage must be among those dropped.
  const Spans kept = node.manager->span_record().closed_spans(kOfflineSpanKind);
  ASSERT_EQ(kept.size(), NetworkSpanRecord::kMaxSpansPerKind);
  EXPECT_EQ(kept.back().second, clock->load());
  EXPECT_GT(kept.front().first, t0 + 90 * kS);
}

}  // namespace
}  // namespace brisel
