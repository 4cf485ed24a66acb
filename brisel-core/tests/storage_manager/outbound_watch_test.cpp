// The outbound watch book on its own: desired parameters coming and going, the per-node states
// pruned by count, expiry and liveness, the derived fields, change-inspection requests merged,
// the next-action decisions in their order with their reasons, the write-back of watch answers,
// the fallback-inspection rule and the desired-subkeys lookup.
#include <gtest/gtest.h>

#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"

namespace brisel {
namespace {

using testing::rpc_test_node_id;
using testing::rpc_test_node_ref;

// Builds small outbound watch books in memory and checks how they change as desired parameters,
// node answers and time move on. A watch pairs its desired parameters with an optional state. That
// state lists per-node keys whose details live in the manager's per_node_states map, so a test
// fills the map first and then establishes the watch that names its entries. Pruning, the
// decisions and the fallback check take the time as an argument, so a test can land exactly on a
// deadline; timestamps count microseconds, which makes this constant one second. The decisions are
// asked in a fixed order, because a later question logs a complaint when an earlier one still
// applied.
constexpr Timestamp kSec = 1'000'000;

// Only `fill` shapes the opaque part, repeated over 32 bytes. Two keys with the same fill and
// different secrets therefore share one opaque key, which is what the book's watches are looked up
// by.
RecordKey ow_key(std::uint8_t fill = 7, std::optional<std::uint8_t> secret = std::nullopt) {
  RecordKey k;
  k.opaque = BareOpaqueRecordKey(Bytes(32, fill));
  if (secret) k.encryption_key = BareSharedSecret(Bytes(32, *secret));
  return k;
}

ValueSubkeyRangeSet ow_set(std::initializer_list<ValueSubkey> subkeys) {
  ValueSubkeyRangeSet s;
  for (auto k : subkeys) s.insert(k);
  return s;
}

// Two calls with the same arguments give equal parameters, so a watch established and desired
// through this helper does not count as changed. With the default expiration of 0, a state without
// nodes has a min_expiration of 0.
OutboundWatchParameters ow_params(std::uint32_t count = 5, Timestamp expiration = 0) {
  OutboundWatchParameters p;
  p.count = count;
  p.expiration = expiration;
  p.subkeys = ow_set({0, 1});
  return p;
}

// The target must match exactly, the message only has to contain the fragment. Events gathered
// since the capture began, or since its last clear, are searched, so a test that asks twice for
// similar text has to clear in between.
bool ow_logged(const testing::LogCapture& logs, std::string_view target, std::string_view fragment) {
  for (const auto& e : logs.events()) {
    if (e.target == target && e.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// A book with one watch on `key` held by the nodes `fills` (each with the given expiration).
struct OwBook {
  OutboundWatchManager m;
  RecordKey key = ow_key();
  // Keeps the reference given to each per-node state, so that a test can hand the same node back
  // in a watch answer.
  std::map<std::uint8_t, RPCNodeRefPtr> refs;

  PerNodeKey node_key(std::uint8_t fill) const { return PerNodeKey{key, rpc_test_node_id(fill)}; }
  // Fills only the per-node map; the watch does not list the node until establish() names it. That
  // gap lets a test have a per-node state that no watch lists.
  void add_node(std::uint8_t fill, Timestamp expiration, std::uint32_t count = 5,
                std::optional<RouteId> route = std::nullopt) {
    refs[fill] = rpc_test_node_ref(fill);
    OutboundWatchPerNodeState st;
    // The id depends on the fill, so each node's entry can be told apart: node 2 gets 102.
    st.watch_id = 100 + fill;
    st.expiration = expiration;
    st.count = count;
    st.watch_node_ref = refs[fill];
    st.opt_value_changed_route = route;
    m.per_node_states[node_key(fill)] = st;
  }
  // Throws when the key has no watch, so set_desired_watch must have run first with parameters.
  OutboundWatch& watch() { return m.outbound_watches.at(key.opaque_record_key()); }
  // An established watch with these nodes listed.
  void establish(std::initializer_list<std::uint8_t> fills, OutboundWatchParameters params = ow_params()) {
    // The desired parameters come first because watch() needs the entry they create. The nodes are
    // then pushed straight into the list, which leaves the derived fields stale until recompute()
    // runs. Each listed node must already have been given to add_node(), since recompute() reads
    // its per-node state.
    set_desired_watch(m, key, params);
    auto& st = get_or_create_watch_state(watch().state, params);
    for (auto f : fills) st.nodes.push_back(node_key(f));
    // A failed assertion here leaves only establish(), not the calling test, which would go on
    // with a half-built watch.
    ASSERT_TRUE(st.recompute(m.per_node_states, ""));
  }
};

TEST(OutboundWatchBook, DesiredParametersAddKeepAndRemoveWatches) {
  OutboundWatchManager m;
  const RecordKey key = ow_key();
  // Clearing a watch that was never set must not leave an empty entry behind.
  set_desired_watch(m, key, std::nullopt);
  EXPECT_TRUE(m.outbound_watches.empty());
  set_desired_watch(m, key, ow_params());
  ASSERT_EQ(m.outbound_watches.size(), 1u);
  // No state: clearing the parameters removes the watch at once.
  set_desired_watch(m, key, std::nullopt);
  EXPECT_TRUE(m.outbound_watches.empty());
  // With a state the watch stays, without parameters, for the tick to cancel.
  set_desired_watch(m, key, ow_params());
  get_or_create_watch_state(m.outbound_watches.begin()->second.state, ow_params());
  set_desired_watch(m, key, std::nullopt);
  ASSERT_EQ(m.outbound_watches.size(), 1u);
  EXPECT_FALSE(m.outbound_watches.begin()->second.desired.has_value());
}

TEST(OutboundWatchBook, CreatedStateAndDerivedFields) {
  OwBook b;
  std::optional<OutboundWatchState> slot;
  // The function works on a bare optional, so no book is needed. Both remaining_count and
  // min_expiration start from the parameters, here 4 and 0.
  auto& st = get_or_create_watch_state(slot, ow_params(4, 0));
  EXPECT_EQ(st.remaining_count, 4u);
  EXPECT_EQ(st.min_expiration, 0u);
  EXPECT_TRUE(st.nodes.empty());
  EXPECT_GT(st.watch_established_ts, 0u);
  // An existing state is returned untouched, parameters included.
  st.remaining_count = 2;
  // The parameters differ from the first call on purpose: had they been applied, the count would
  // read 9 instead of 4 and the remaining count would have been refilled.
  auto& again = get_or_create_watch_state(slot, ow_params(9, 3));
  EXPECT_EQ(again.remaining_count, 2u);
  EXPECT_EQ(again.params.count, 4u);

  const RouteId r1{CRYPTO_KIND_BRS0, BareRouteId(Bytes{1})};
  b.add_node(1, 50 * kSec, 5, r1);
  b.add_node(2, 20 * kSec, 5, r1);
  b.add_node(3, 90 * kSec);
  // The watch's own expiration of 7 is lower than any node's end. The minimum still comes out as
  // 20 s, node 2's end, so the parameters' value takes no part while nodes are listed. Nodes 1 and
  // 2 share a route, which the set holds once, and node 3 adds none.
  b.establish({1, 2, 3}, ow_params(5, 7));
  EXPECT_EQ(b.watch().state->min_expiration, 20 * kSec);
  EXPECT_EQ(b.watch().state->value_changed_routes, std::set<RouteId>{r1});
  EXPECT_EQ(b.watch().state->watch_node_refs(b.m.per_node_states).size(), 3u);
  // No node: the parameters' expiration.
  b.watch().state->edit(b.m.per_node_states, "", [](OutboundWatchState& s) { s.nodes.clear(); });
  EXPECT_EQ(b.watch().state->min_expiration, 7u);
  EXPECT_TRUE(b.watch().state->value_changed_routes.empty());
}

TEST(OutboundWatchBook, PerNodeStatesArePrunedByCountExpiryAndLiveness) {
  OwBook b;
  b.add_node(1, 100 * kSec, 0);   // finished, though alive and far from its end
  b.add_node(2, 10 * kSec);       // expired, still listed: kept for renewal
  b.add_node(3, 10 * kSec);       // expired, unlisted: dropped
  b.add_node(4, 100 * kSec);      // not alive: leaves the watch, state kept
  b.add_node(5, 100 * kSec);      // alive, current
  b.establish({1, 2, 4, 5});
  b.m.per_node_states[b.node_key(3)].watch_node_ref = b.refs[3];
  const std::set<NodeId> not_alive{rpc_test_node_id(4)};
  // The predicate stands in for the liveness check and refuses only node 4. At 50 s the list goes
  // from 1, 2, 4, 5 to 2, 5, while the map keeps 2, 4 and 5. The expired node 2 still counts for
  // the minimum, so min_expiration is 10 s and not node 5's 100 s.
  update_per_node_states(b.m, 50 * kSec, [&](const RPCNodeRef& n, Timestamp) {
    return !not_alive.contains(*n.best_node_id());
  });
  std::vector<PerNodeKey> expect_nodes{b.node_key(2), b.node_key(5)};
  EXPECT_EQ(b.watch().state->nodes, expect_nodes);
  EXPECT_FALSE(b.m.per_node_states.contains(b.node_key(1)));
  EXPECT_TRUE(b.m.per_node_states.contains(b.node_key(2)));
  EXPECT_FALSE(b.m.per_node_states.contains(b.node_key(3)));
  EXPECT_TRUE(b.m.per_node_states.contains(b.node_key(4)));
  EXPECT_EQ(b.watch().state->min_expiration, 10 * kSec);
}

TEST(OutboundWatchBook, PrepareResolvesNodesAndDropsTheUnknown) {
  OwBook b;
  b.add_node(1, 100 * kSec);
  b.add_node(2, 100 * kSec);
  b.establish({1, 2});
  testing::LogCapture logs;
  // A node that cannot be resolved loses both its per-node state and its place in the list.
  // Removing only the state would leave a listed node without one, which a later edit treats as a
  // corrupt book.
  prepare_outbound_watches(b.m, "k", [&](const NodeId& id) -> Result<RPCNodeRefPtr, std::string> {
    if (id == rpc_test_node_id(2)) return Err(std::string("no such node"));
    return rpc_test_node_ref(1);
  });
  EXPECT_EQ(b.m.log_key, "k");
  ASSERT_EQ(b.m.per_node_states.size(), 1u);
  EXPECT_TRUE(b.m.per_node_states.begin()->second.watch_node_ref);
  EXPECT_EQ(b.watch().state->nodes, std::vector<PerNodeKey>{b.node_key(1)});
  EXPECT_TRUE(ow_logged(logs, "stor", "Error looking up outbound watch node ref: no such node"));
}

TEST(OutboundWatchBook, ChangeInspectionRequestsMergeAndNeedAState) {
  OwBook b;
  set_desired_watch(b.m, b.key, ow_params());
  // The watch has desired parameters but no state yet, so the request is dropped, not held until a
  // state appears.
  set_needs_change_inspection(b.m, b.key, ow_set({1}), 10);
  EXPECT_TRUE(b.m.needs_change_inspection.empty());
  get_or_create_watch_state(b.watch().state, ow_params());
  set_needs_change_inspection(b.m, b.key, ow_set({1}), 10);
  // The subkeys are united, while the earlier time of 7 does not bring forward the 10 already
  // queued.
  set_needs_change_inspection(b.m, b.key, ow_set({5}), 7);
  ASSERT_EQ(b.m.needs_change_inspection.size(), 1u);
  EXPECT_EQ(b.m.needs_change_inspection.at(b.key).subkeys, ow_set({1, 5}));
  EXPECT_EQ(b.m.needs_change_inspection.at(b.key).not_before, 10u);
  // Every established watch is queued at once.
  b.m.needs_change_inspection.clear();
  // The subkeys come from the watch's parameters, and a not_before of 0 means there is no waiting
  // time.
  change_inspect_all_outbound_watches(b.m);
  EXPECT_EQ(b.m.needs_change_inspection.at(b.key).subkeys, ow_set({0, 1}));
  EXPECT_EQ(b.m.needs_change_inspection.at(b.key).not_before, 0u);
}

// The decisions, in the tick's order, with the reason each logs.
TEST(OutboundWatchDecisions, OrderAndReasons) {
  // No route predicate is supplied. None of the nodes in the cases has a route, so no decision
  // here depends on it.
  const OutboundWatchDecisionContext ctx{"", {}};
  // The flags are the expected answers. A cancelled case is not asked about renewing or
  // reconciling, and a renewed one is not asked about reconciling, so those later flags go
  // unchecked. A null reason means no log line is looked for.
  struct Case {
    const char* name;
    std::function<void(OwBook&)> setup;
    Timestamp now;
    bool dead, cancel, renew, reconcile;
    const char* reason;
  };
  // Differs from ow_params() in the safety selection alone, so that one field is enough to make
  // the parameters count as changed.
  const OutboundWatchParameters changed = [] {
    auto p = ow_params();
    p.safety_selection = SafetySpec{};
    return p;
  }();
  std::vector<Case> cases{
      {"desired, no state", [](OwBook& b) { set_desired_watch(b.m, b.key, ow_params()); }, 0, false, false, false, true,
       "needs_reconcile because state is empty"},
      {"state, no desired",
       [](OwBook& b) {
         b.establish({});
         b.watch().desired.reset();
       },
       0, false, true, false, false, "needs_cancel because desired is None"},
      {"changed parameters, 2 of 3 nodes",
       [&](OwBook& b) {
         // Two nodes are fewer than the three asked for, so the changed parameters lead to a
         // reconcile, which can look for more nodes, and not to a renewal.
         b.add_node(1, 900 * kSec);
         b.add_node(2, 900 * kSec);
         b.establish({1, 2});
         b.watch().desired = changed;
       },
       kSec, false, false, false, true, "needs_reconcile because desired params have changed"},
      {"changed parameters, 3 nodes",
       [&](OwBook& b) {
         // The same change with all three nodes present is answered by renewing them.
         for (std::uint8_t f : {1, 2, 3}) b.add_node(f, 900 * kSec);
         b.establish({1, 2, 3});
         b.watch().desired = changed;
       },
       kSec, false, false, true, false, "needs_renew because desired params have changed"},
      {"inside the renew window",
       [](OwBook& b) {
         // At 90 s each node has 10 s left, which is already inside the renew window.
         for (std::uint8_t f : {1, 2, 3}) b.add_node(f, 100 * kSec);
         b.establish({1, 2, 3});
       },
       90 * kSec, false, false, true, false, "needs_renew because per_node_watch wants update"},
      {"the watch's own end inside the window",
       [](OwBook& b) {
         for (std::uint8_t f : {1, 2, 3}) b.add_node(f, 100 * kSec);
         // The node timings equal those of the previous case. Only the watch's own end at 110 s is
         // new, and it is near enough that no renewal is wanted.
         b.establish({1, 2, 3}, ow_params(5, 110 * kSec));
       },
       90 * kSec, false, false, false, false, nullptr},
      {"an expired per-node watch still listed is reconciled",
       [](OwBook& b) {
         // The case asks at exactly 100 s: an end equal to the current time already counts as
         // expired, and it is then too late to renew.
         for (std::uint8_t f : {1, 2, 3}) b.add_node(f, 100 * kSec);
         b.establish({1, 2, 3});
       },
       100 * kSec, false, false, false, true, "needs_reconcile because a per-node watch has expired"},
      {"an expired per-node watch waits for the next reconcile time",
       [](OwBook& b) {
         b.add_node(1, 100 * kSec);
         b.add_node(2, 900 * kSec);
         b.add_node(3, 900 * kSec);
         b.establish({1, 2, 3});
         // Node 1 ended at 100 s, but the reconcile time of 160 s holds the retry back at 159 s.
         // The case after this one asks at 160 s, where reaching the time is enough.
         b.watch().state->opt_next_reconcile_ts = 160 * kSec;
       },
       159 * kSec, false, false, false, false, nullptr},
      {"an expired per-node watch after the next reconcile time",
       [](OwBook& b) {
         b.add_node(1, 100 * kSec);
         b.add_node(2, 900 * kSec);
         b.add_node(3, 900 * kSec);
         b.establish({1, 2, 3});
         b.watch().state->opt_next_reconcile_ts = 160 * kSec;
       },
       160 * kSec, false, false, false, true, "needs_reconcile because a per-node watch has expired"},
      {"low node count waits for the next reconcile time",
       [](OwBook& b) {
         b.add_node(1, 900 * kSec);
         b.establish({1});
         b.watch().state->opt_next_reconcile_ts = 20 * kSec;
       },
       10 * kSec, false, false, false, false, nullptr},
      {"low node count after the next reconcile time",
       [](OwBook& b) {
         b.add_node(1, 900 * kSec);
         b.establish({1});
         b.watch().state->opt_next_reconcile_ts = 20 * kSec;
       },
       20 * kSec, false, false, false, true, "consensus count is too low 1 < 3"},
      {"missed changes force a reconcile before the next time",
       [](OwBook& b) {
         b.add_node(1, 900 * kSec);
         b.establish({1});
         b.watch().state->opt_next_reconcile_ts = 20 * kSec;
         // The flag overrides the waiting time: at 10 s a reconcile is wanted although the next
         // one is set for 20 s.
         b.watch().state->needs_forced_reconcile = true;
       },
       10 * kSec, false, false, false, true, "fallback inspection found missed changes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwBook b;
    c.setup(b);
    const OutboundWatch& w = b.watch();
    testing::LogCapture logs;
    EXPECT_EQ(w.is_dead(), c.dead);
    const bool cancel = w.needs_cancel(ctx);
    EXPECT_EQ(cancel, c.cancel);
    // Going on would ask the later questions out of order and log the "Should have checked"
    // complaint that the last check of this loop rules out.
    if (cancel) continue;
    const bool renew = w.needs_renew(ctx, 3, c.now);
    EXPECT_EQ(renew, c.renew);
    if (!renew) {
      EXPECT_EQ(w.needs_reconcile(ctx, 3, c.now), c.reconcile);
    }
    if (c.reason) {
      EXPECT_TRUE(ow_logged(logs, "watch", c.reason));
    }
    EXPECT_FALSE(ow_logged(logs, "stor", "Should have checked"));
  }
}

// A listed node whose per-node state is gone is a corrupt book: the edit logs it and stops.
TEST(OutboundWatchBook, ListedNodeWithoutPerNodeStateStopsTheEdit) {
  OwBook b;
  b.add_node(1, 50 * kSec);
  b.add_node(2, 20 * kSec);
  b.establish({1, 2});
  // Node 2 holds the lower end. A recompute that merely skipped it would raise the minimum from 20
  // s to node 1's 50 s, which the final check would catch.
  b.m.per_node_states.erase(b.node_key(2));
  testing::LogCapture logs;
  EXPECT_THROW(b.watch().state->edit(b.m.per_node_states, "",
                                     [](OutboundWatchState& s) { s.remaining_count = 1; }),
               Panic);
  EXPECT_TRUE(ow_logged(logs, "stor", "called `Option::unwrap_or_log()` on a `None` value"));
  // The derived fields were not half-rewritten from the node that was still found.
  EXPECT_EQ(b.watch().state->min_expiration, 20 * kSec);
}

TEST(OutboundWatchDecisions, OutOfOrderQuestionsWarnAndADeadRouteWantsAnUpdate) {
  OwBook dead;
  // Inserted by hand, because set_desired_watch() without parameters creates no entry. With
  // neither state nor desired parameters the watch is dead, and each later question answers no and
  // logs a warning.
  dead.m.outbound_watches[dead.key.opaque_record_key()] = OutboundWatch{dead.key, std::nullopt, std::nullopt};
  testing::LogCapture logs;
  const OutboundWatchDecisionContext ctx{"", {}};
  EXPECT_FALSE(dead.watch().needs_cancel(ctx));
  EXPECT_FALSE(dead.watch().needs_renew(ctx, 3, 0));
  EXPECT_FALSE(dead.watch().needs_reconcile(ctx, 3, 0));
  EXPECT_TRUE(ow_logged(logs, "stor", "Should have checked for is_dead first"));
  EXPECT_TRUE(ow_logged(logs, "stor", "Should have checked for is_dead, needs_cancel, needs_renew first"));

  OwBook b;
  const RouteId gone{CRYPTO_KIND_BRS0, BareRouteId(Bytes{9})};
  // Three nodes ending at 900 s leave neither the count nor the timing as a reason to update, so
  // only node 2's route can tip the answer.
  for (std::uint8_t f : {1, 2, 3}) b.add_node(f, 900 * kSec, 5, f == 2 ? std::optional<RouteId>(gone) : std::nullopt);
  b.establish({1, 2, 3});
  // The predicate says whether a route is still known; a false answer for a listed node's route
  // makes the watch want an update.
  const OutboundWatchDecisionContext known{"", [](const RouteId&) { return true; }};
  const OutboundWatchDecisionContext forgot{"", [&](const RouteId& r) { return !(r == gone); }};
  EXPECT_FALSE(b.watch().wants_per_node_watch_update(known, *b.watch().state, kSec));
  // Cleared so that the message found below can only come from the second question.
  logs.clear();
  EXPECT_TRUE(b.watch().wants_per_node_watch_update(forgot, *b.watch().state, kSec));
  EXPECT_TRUE(ow_logged(logs, "watch", "because route is dead"));
}

TEST(OutboundWatchResults, ApplyingAnswersToTheBook) {
  OwBook b;
  // Only the references are prepared. The per-node map stays empty, so the entries checked below
  // must come from the applied answers.
  for (std::uint8_t f : {1, 2, 3, 4}) b.refs[f] = rpc_test_node_ref(f);
  set_desired_watch(b.m, b.key, ow_params(5));
  // A first result: a state appears even with nothing accepted, and an inspection is queued.
  OutboundWatchValueResult none;
  none.rejected.push_back(b.refs[4]);
  apply_outbound_watch_value_result(b.m, b.key, none);
  ASSERT_TRUE(b.watch().state.has_value());
  EXPECT_TRUE(b.watch().state->nodes.empty());
  EXPECT_EQ(b.m.needs_change_inspection.size(), 1u);
  b.m.needs_change_inspection.clear();

  OutboundWatchValueResult r;
  r.accepted.push_back(AcceptedWatch{b.refs[1], 11, 100 * kSec, std::nullopt});
  r.accepted.push_back(AcceptedWatch{b.refs[2], 12, 200 * kSec, std::nullopt});
  r.accepted.push_back(AcceptedWatch{b.refs[3], 13, 0, std::nullopt});  // expiration 0: not held
  apply_outbound_watch_value_result(b.m, b.key, r);
  const std::vector<PerNodeKey> two{b.node_key(1), b.node_key(2)};
  EXPECT_EQ(b.watch().state->nodes, two);
  EXPECT_EQ(b.m.per_node_states.at(b.node_key(1)).watch_id, 11u);
  // The answers given here carry no count, so the entry takes the 5 from the watch.
  EXPECT_EQ(b.m.per_node_states.at(b.node_key(1)).count, 5u);
  EXPECT_FALSE(b.m.per_node_states.contains(b.node_key(3)));
  EXPECT_EQ(b.watch().state->min_expiration, 100 * kSec);
  // New nodes took the watch: inspected.
  EXPECT_EQ(b.m.needs_change_inspection.size(), 1u);
  b.m.needs_change_inspection.clear();

  // Known nodes, unchanged parameters: nothing queued; a replaced entry takes the new id and end.
  b.watch().state->needs_forced_reconcile = true;
  OutboundWatchValueResult renewed;
  // Node 1 already has a per-node state, so its acceptance moves the end from 100 s to 300 s
  // without queueing an inspection. Applying the result also clears the forced-reconcile flag set
  // above.
  renewed.accepted.push_back(AcceptedWatch{b.refs[1], 11, 300 * kSec, std::nullopt});
  renewed.ignored.push_back(b.refs[2]);
  apply_outbound_watch_value_result(b.m, b.key, renewed);
  EXPECT_TRUE(b.m.needs_change_inspection.empty());
  EXPECT_FALSE(b.watch().state->needs_forced_reconcile);
  EXPECT_EQ(b.m.per_node_states.at(b.node_key(1)).expiration, 300 * kSec);
  // Ignored: out of the watch, its per-node state kept.
  EXPECT_EQ(b.watch().state->nodes, std::vector<PerNodeKey>{b.node_key(1)});
  EXPECT_TRUE(b.m.per_node_states.contains(b.node_key(2)));

  // No notification left: accepted nodes are removed instead of recorded.
  b.watch().state->remaining_count = 0;
  // The same result that renewed node 1 now removes it, from the list and from the map.
  apply_outbound_watch_value_result(b.m, b.key, renewed);
  EXPECT_TRUE(b.watch().state->nodes.empty());
  EXPECT_FALSE(b.m.per_node_states.contains(b.node_key(1)));

  // Without desired parameters, or without the watch, nothing changes.
  testing::LogCapture logs;
  // The state remains, so the missing desired parameters alone stop the write-back. Had `r` been
  // applied, node 1 would be back in the map, which the last check rules out.
  b.watch().desired.reset();
  apply_outbound_watch_value_result(b.m, b.key, r);
  EXPECT_TRUE(ow_logged(logs, "stor", "Watch with result should have desired params"));
  apply_outbound_watch_value_result(b.m, ow_key(9), r);
  EXPECT_TRUE(ow_logged(logs, "stor", "Outbound watch should have still been in the table"));
  EXPECT_FALSE(b.m.per_node_states.contains(b.node_key(1)));
}

TEST(OutboundWatchResults, MergeKeepsEachListsOrder) {
  auto n1 = rpc_test_node_ref(1), n2 = rpc_test_node_ref(2), n3 = rpc_test_node_ref(3);
  OutboundWatchValueResult a;
  a.accepted.push_back(AcceptedWatch{n1, 1, 1, std::nullopt});
  OutboundWatchValueResult b;
  b.accepted.push_back(AcceptedWatch{n2, 2, 2, std::nullopt});
  b.rejected.push_back(n3);
  b.ignored.push_back(n1);
  // The other result's entries go behind those already present, list by list. Node 1 ends up both
  // accepted and ignored: merging does not settle a node that appears in two lists.
  a.merge(std::move(b));
  ASSERT_EQ(a.accepted.size(), 2u);
  EXPECT_EQ(a.accepted[1].watch_id, 2u);
  EXPECT_EQ(a.rejected, std::vector<RPCNodeRefPtr>{n3});
  EXPECT_EQ(a.ignored, std::vector<RPCNodeRefPtr>{n1});
}

TEST(OutboundWatchFallback, DueThirtySecondsAfterTheBaseWithoutANotice) {
  const Timestamp t = 1'000 * kSec;
  OutboundWatch w{ow_key(), std::nullopt, ow_params()};
  EXPECT_FALSE(fallback_inspection_due(t + 100 * kSec, w).has_value());  // no state
  get_or_create_watch_state(w.state, ow_params());
  // Creation stamps the current time, so it is overwritten to give the following checks a known
  // base.
  w.state->watch_established_ts = t;
  // One microsecond short of 30 s is too early; exactly 30 s is due.
  EXPECT_FALSE(fallback_inspection_due(t + 29'999'999, w).has_value());
  auto job = fallback_inspection_due(t + 30'000'000, w);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->subkeys, ow_set({0, 1}));
  EXPECT_EQ(job->record_key, ow_key());
  // A notice at the base time holds it back however late.
  w.state->last_value_changed_ts = t;
  EXPECT_FALSE(fallback_inspection_due(t + 1'000 * kSec, w).has_value());
  // A notice before the last fallback inspection does not: the next one comes 30 s after it.
  w.state->last_fallback_inspect_ts = t + 50 * kSec;
  EXPECT_FALSE(fallback_inspection_due(t + 79 * kSec, w).has_value());
  EXPECT_TRUE(fallback_inspection_due(t + 80 * kSec, w).has_value());
}

TEST(OutboundWatchFallback, DesiredSubkeysIgnoreTheEncryptionKey) {
  OutboundWatchManager m;
  // Stored with one secret and then looked up with another and with none: both find the watch,
  // since only the opaque part is compared.
  set_desired_watch(m, ow_key(7, 1), ow_params());
  EXPECT_EQ(desired_watch_subkeys(m.outbound_watches, ow_key(7, 2)), ow_set({0, 1}));
  EXPECT_EQ(desired_watch_subkeys(m.outbound_watches, ow_key(7)), ow_set({0, 1}));
  EXPECT_FALSE(desired_watch_subkeys(m.outbound_watches, ow_key(8)).has_value());
  // A state without desired parameters: nothing.
  get_or_create_watch_state(m.outbound_watches.begin()->second.state, ow_params());
  m.outbound_watches.begin()->second.desired.reset();
  EXPECT_FALSE(desired_watch_subkeys(m.outbound_watches, ow_key(7, 1)).has_value());
}

}  // namespace
}  // namespace brisel
