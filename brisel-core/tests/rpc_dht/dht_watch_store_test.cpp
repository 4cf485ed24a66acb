// The inbound watch store behind the WatchValue handler: admission within the per-record limits,
// changes and cancels by the watcher that placed the watch only, id checks, and the sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "brisel-core/src/storage_manager/record_store/inbound_watch_admission.hpp"

namespace brisel {
namespace {

OpaqueRecordKey record(std::uint8_t fill) {
  OpaqueRecordKey k;
  k.value = BareOpaqueRecordKey(Bytes(32, fill));
  return k;
}

MemberId member(std::uint8_t fill) {
  MemberId m;
  m.value = BareMemberId(Bytes(32, fill));
  return m;
}

Target node_target(std::uint8_t fill) {
  NodeId id;
  id.value = BareNodeId(Bytes(32, fill));
  return id;
}

ValueSubkeyRangeSet range(ValueSubkey a, ValueSubkey b) {
  ValueSubkeyRangeSet s;
  s.insert_range(a, b);
  return s;
}

InboundWatchParameters params(std::uint8_t watcher, std::uint8_t target, Timestamp expiration = 1000,
                              std::uint32_t count = 5) {
  return InboundWatchParameters{range(0, 5), expiration, count, member(watcher), node_target(target)};
}

template <class Alt>
bool is(const APIResult<InboundWatchOutcome>& r) {
  return r.has_value() && std::holds_alternative<Alt>(r->value);
}

// Members are watchers 1 and 2 (say the owner and a schema member); anyone else is public.
class DhtWatchStore : public ::testing::Test {
 protected:
  APIResult<InboundWatchOutcome> add(std::uint8_t watcher, std::uint8_t target, std::uint32_t public_limit = 32,
                                     std::uint32_t member_limit = 8) {
    return add_inbound_watch(watches, key, params(watcher, target), is_member, public_limit, member_limit);
  }
  InboundWatchId added_id(const APIResult<InboundWatchOutcome>& r) {
    EXPECT_TRUE(is<InboundWatchOutcome::Added>(r));
    return r && is<InboundWatchOutcome::Added>(r) ? std::get<InboundWatchOutcome::Added>(r->value).id : 0;
  }

  std::uint64_t next_random = 100;
  InboundWatches watches{[this] { return next_random; }};
  OpaqueRecordKey key = record(7);
  WatcherMembershipTest is_member = [](const MemberId& m) { return m == member(1) || m == member(2); };
};

TEST_F(DhtWatchStore, LimitsPerClassAndDuplicateTargets) {
  // A member's second watch with the same target is refused while its limit has room.
  EXPECT_TRUE(is<InboundWatchOutcome::Added>(add(1, 50)));
  ++next_random;
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(add(1, 50)));
  // With a member limit of 1 the member's other target is refused; another member still fits.
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(add(1, 51, 32, 1)));
  EXPECT_TRUE(is<InboundWatchOutcome::Added>(add(2, 51, 32, 1)));
  // Non-members share the public limit (members not counted), and never repeat a target.
  EXPECT_TRUE(is<InboundWatchOutcome::Added>(add(10, 60, 2)));
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(add(11, 60, 2)));
  EXPECT_TRUE(is<InboundWatchOutcome::Added>(add(11, 61, 2)));
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(add(12, 62, 2)));
  EXPECT_EQ(watches.watch_count(), 4u);
}

TEST_F(DhtWatchStore, DefaultLimits32And8) {
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_TRUE(is<InboundWatchOutcome::Added>(add(1, 100 + i))) << int(i);
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(add(1, 120)));
  EXPECT_TRUE(is<InboundWatchOutcome::Added>(add(2, 120)));
  for (std::uint8_t i = 0; i < 32; ++i) EXPECT_TRUE(is<InboundWatchOutcome::Added>(add(30 + i, 130 + i))) << int(i);
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(add(99, 200)));
}

// Public watchers share a full record's places by source block: ids are free to mint, so the
// oldest watch of the block holding the most gives way to a block holding at least two fewer;
// blocks about even keep theirs, and members neither count nor give way.
TEST_F(DhtWatchStore, FullPublicPlacesAreSharedBySourceBlock) {
  struct Case {
    const char* name;
    // Each step a new public watcher (step i: watcher 30 + i, target 100 + i) from the block named
    // by its letter ('m': a member, block A), and whether it is placed.
    std::vector<std::pair<char, bool>> steps;
    // The steps whose watches remain, in the record's order.
    std::vector<std::size_t> remaining;
  };
  const std::vector<Case> cases = {
      {"one block fills the places and no more",
       {{'A', true}, {'A', true}, {'A', true}, {'A', true}, {'A', false}},
       {0, 1, 2, 3}},
      {"a watcher of another block takes the full block's oldest place",
       {{'A', true}, {'A', true}, {'A', true}, {'A', true}, {'B', true}, {'A', false}, {'C', true}},
       {2, 3, 4, 6}},
      {"two even blocks take nothing from each other",
       {{'A', true}, {'B', true}, {'A', true}, {'B', true}, {'A', false}, {'B', false}},
       {0, 1, 2, 3}},
      {"the fullest of several gives way, oldest first, until all are even",
       {{'A', true}, {'B', true}, {'A', true}, {'A', true}, {'C', true}, {'D', true}, {'E', false}, {'B', false}},
       {1, 3, 4, 5}},
      {"a third block takes from the first of two even heaviest",
       {{'B', true}, {'A', true}, {'B', true}, {'A', true}, {'C', true}},
       {1, 2, 3, 4}},
      {"members hold no public place and never give theirs",
       {{'m', true}, {'A', true}, {'A', true}, {'A', true}, {'A', true}, {'m', true}, {'B', true}},
       {0, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InboundWatches place{[n = std::uint64_t{100}]() mutable { return n++; }};
    std::vector<InboundWatchId> ids;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto [block, placed] = c.steps[i];
      const bool is_member_step = block == 'm';
      auto p = params(is_member_step ? 1 : static_cast<std::uint8_t>(30 + i), static_cast<std::uint8_t>(100 + i));
      p.source_block = std::string(1, is_member_step ? 'A' : block);
      auto r = add_inbound_watch(place, key, std::move(p), is_member, 4, 8);
      EXPECT_EQ(is<InboundWatchOutcome::Added>(r), placed) << i;
      ids.push_back(r && is<InboundWatchOutcome::Added>(r) ? std::get<InboundWatchOutcome::Added>(r->value).id : 0);
    }
    std::vector<std::size_t> remaining;
    for (const auto& w : *place.record_watches_get(key)) {
      remaining.push_back(static_cast<std::size_t>(std::find(ids.begin(), ids.end(), w.id) - ids.begin()));
    }
    EXPECT_EQ(remaining, c.remaining);
    // A watch that gave way has its id released: its renewal is refused.
    EXPECT_EQ(place.watch_count(), c.remaining.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == 0 || std::find(remaining.begin(), remaining.end(), i) != remaining.end()) continue;
      EXPECT_TRUE(is<InboundWatchOutcome::Refused>(change_inbound_watch(
                      place, key, params(static_cast<std::uint8_t>(30 + i), static_cast<std::uint8_t>(100 + i)), ids[i]))) << i;
    }
  }
}

TEST_F(DhtWatchStore, ChangeKeepsIdAndChangesOnlyTheWatchersOwn) {
  const InboundWatchId id = added_id(add(10, 60));
  watches.mark_subkey_changed(key, 3, std::nullopt);
  // Another watcher's renewal of this id is refused and changes nothing.
  auto other = change_inbound_watch(watches, key, params(11, 61, 5000, 9), id);
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(other));
  EXPECT_EQ(watches.record_watches_get(key)->front().params.expiration, 1000u);
  auto own = change_inbound_watch(watches, key, params(10, 60, 5000, 9), id);
  ASSERT_TRUE(is<InboundWatchOutcome::Updated>(own));
  EXPECT_EQ(std::get<InboundWatchOutcome::Updated>(own->value).expiration, 5000u);
  const auto& w = watches.record_watches_get(key)->front();
  EXPECT_EQ(w.id, id);
  EXPECT_EQ(w.params.count, 9u);
  EXPECT_TRUE(w.changed_subkeys.contains(3));
  // Unknown id, unknown record: refused. Count 0 and expiration 0 are the caller's faults.
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(change_inbound_watch(watches, key, params(10, 60), id + 1)));
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(change_inbound_watch(watches, record(8), params(10, 60), id)));
  EXPECT_EQ(change_inbound_watch(watches, key, params(10, 60, 1000, 0), id).error(),
            BriselAPIError::internal("cancel watch should not have gotten here"));
  EXPECT_EQ(change_inbound_watch(watches, key, params(10, 60, 0, 1), id).error(),
            BriselAPIError::internal("zero expiration should have been resolved to max by now"));
}

TEST_F(DhtWatchStore, CancelOnlyByTheWatcherOfThisRecord) {
  const InboundWatchId id = added_id(add(10, 60));
  // Whoever learned the id cannot cancel another's watch, nor through another record.
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(cancel_inbound_watch(watches, key, id, member(11))));
  EXPECT_TRUE(is<InboundWatchOutcome::Refused>(cancel_inbound_watch(watches, record(8), id, member(10))));
  EXPECT_EQ(watches.watch_count(), 1u);
  EXPECT_TRUE(is<InboundWatchOutcome::Cancelled>(cancel_inbound_watch(watches, key, id, member(10))));
  EXPECT_EQ(watches.watch_count(), 0u);
  EXPECT_FALSE(*is_inbound_watch_id_allocated(watches, id));
}

TEST_F(DhtWatchStore, IdsWrapPastTheTopAndZeroIsInvalid) {
  next_random = ~std::uint64_t{0};
  EXPECT_EQ(added_id(add(10, 60)), ~std::uint64_t{0});
  EXPECT_EQ(added_id(add(11, 61)), 1u);
  EXPECT_TRUE(*is_inbound_watch_id_allocated(watches, 1));
  EXPECT_FALSE(*is_inbound_watch_id_allocated(watches, 2));
  EXPECT_EQ(is_inbound_watch_id_allocated(watches, 0).error(), BriselAPIError::internal("invalid watch id"));
}

TEST_F(DhtWatchStore, SweepDropsSpentExpiredAndEmptyWatches) {
  const InboundWatchId spent = added_id(add_inbound_watch(watches, key, params(10, 60, 5000, 0), is_member, 32, 8));
  ++next_random;
  const InboundWatchId due = added_id(add_inbound_watch(watches, key, params(11, 61, 1000, 1), is_member, 32, 8));
  ++next_random;
  auto empty_params = params(12, 62, 5000, 1);
  empty_params.subkeys = {};
  const InboundWatchId empty = added_id(add_inbound_watch(watches, key, empty_params, is_member, 32, 8));
  ++next_random;
  const InboundWatchId alive = added_id(add_inbound_watch(watches, key, params(13, 63, 1001, 1), is_member, 32, 8));
  watches.drop_expired_inbound_watches(1000, "test");
  for (auto id : {spent, due, empty}) EXPECT_FALSE(*is_inbound_watch_id_allocated(watches, id)) << id;
  EXPECT_TRUE(*is_inbound_watch_id_allocated(watches, alive));
}

// Each notification names the flow its watch came in on (none for one over a route), and a renewal
// that is placed moves it to the renewal's own flow.
TEST_F(DhtWatchStore, EachNotificationCarriesTheFlowItsWatchCameOn) {
  const Flow first{PeerAddress{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}, ProtocolType::UDP}, std::nullopt};
  const Flow second{PeerAddress{SocketAddress{Address::ipv4({192, 0, 2, 1}), 40000}, ProtocolType::TCP}, std::nullopt};
  auto direct = params(10, 60);
  direct.flow = first;
  const InboundWatchId id = added_id(add_inbound_watch(watches, key, direct, is_member, 32, 8));
  ++next_random;
  ASSERT_NE(added_id(add_inbound_watch(watches, key, params(11, 61), is_member, 32, 8)), 0u);
  auto taken = [&] {
    watches.mark_subkey_changed(key, 1, std::nullopt);
    watches.mark_changed_record(key);
    std::map<std::uint8_t, std::optional<Flow>> out;
    for (const auto& c : watches.take_value_changes("test")) out[std::get<NodeId>(c.target).value.bytes[0]] = c.flow;
    return out;
  };
  EXPECT_EQ(taken(), (std::map<std::uint8_t, std::optional<Flow>>{{60, first}, {61, std::nullopt}}));
  auto renewed = params(10, 60, 2000);
  renewed.flow = second;
  ASSERT_TRUE(is<InboundWatchOutcome::Updated>(change_inbound_watch(watches, key, renewed, id)));
  EXPECT_EQ(taken(), (std::map<std::uint8_t, std::optional<Flow>>{{60, second}, {61, std::nullopt}}));
}

}  // namespace
}  // namespace brisel
