// Allocated route sets in the route store: route ids (checked with b3sum), secret lookups, the
// cache's add with its hop bookkeeping, release, selection and the dead-route report; and the
// route statistics updates with the dead rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_stats.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"

namespace brisel::rt_test {
namespace {

// Fills all 32 bytes with n, as rss_secret and the fixture's id_of do, so a test can name a set's
// key, secret and id from one small number. The public key is not derived from the secret: the
// pairs serve for lookups and comparisons, not for encrypting. The kind is part of the key, so the
// same bytes under two kinds make two different keys.
PublicKey rss_key(std::uint8_t n, CryptoKind kind = CRYPTO_KIND_BRS0) { return PublicKey{kind, BarePublicKey(Bytes(32, n))}; }
SecretKey rss_secret(std::uint8_t n, CryptoKind kind = CRYPTO_KIND_BRS0) {
  return SecretKey{kind, BareSecretKey(Bytes(32, n))};
}
const DirectionSet kRssBoth = set_of<DirectionSet>(Direction::Inbound, Direction::Outbound);
const OrderingSet kRssUno = set_of<OrderingSet>(Ordering::Unordered);
const OrderingSet kRssBothOrderings = set_of<OrderingSet>(Ordering::Unordered, Ordering::Ordered);

// Holds a started node with six registered peers, plus a content and a cache that begin empty for
// each test. Tests name hops by their index in `nodes` (0 to 5). `add` fills content and cache
// together; tests that need the two to disagree write to one of them directly.
class RouteSpecStoreSets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.start().has_value());
    for (std::uint32_t i = 0; i < 6; ++i) {
      // Both arguments change with i, (4, 1) up to (9, 6), so the six peers are registered under
      // separate ids and no two indices stand for the same hop.
      auto ref = node.table->register_node_with_id(id_in_bucket(node.own_id(), 4 + i, i + 1), kStart);
      ASSERT_TRUE(ref.has_value());
      nodes.push_back(*ref);
    }
  }

  // A stored set of one BRS0 route over the given hops.
  RouteSetSpecDetail detail_over(std::uint8_t key, const std::vector<std::size_t>& hops, bool automatic = true,
                                 OrderingSet orderings = kRssUno) {
    std::map<PublicKey, RouteSpecDetail> set;
    RouteSpecDetail route{rss_secret(key), {}};
    for (auto h : hops) {
      const NodeId id = nodes[h].best_node_id();
      // The hop's public key takes over the kind and bytes of the node id, so the stored hops and
      // the node refs from refs() name the same nodes.
      route.hops.push_back(PublicKey{id.kind, BarePublicKey(id.value.view())});
    }
    set.emplace(rss_key(key), std::move(route));
    auto d = new_route_set_spec_detail(std::move(set), kRssBoth, Stability::Reliable, orderings, automatic);
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  }
  // Keeps the order given: the last element is the one counted as the route's end node, and the
  // hop cache key is made from the whole sequence. An empty list gives an empty vector, which the
  // "no hops" case relies on.
  std::vector<NodeRef> refs(const std::vector<std::size_t>& hops) const {
    std::vector<NodeRef> out;
    for (auto h : hops) out.push_back(nodes[h]);
    return out;
  }
  // A made-up id rather than the hash of the keys, so that a test can write down the id it
  // expects. `add(k, ...)` stores under id_of(k) a set whose single key is rss_key(k).
  RouteId id_of(std::uint8_t n) const { return RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, n))}; }

  // Adds to both the content and the cache.
  AllocatedRouteSetPtr add(std::uint8_t key, const std::vector<std::size_t>& hops, bool automatic = true,
                           OrderingSet orderings = kRssUno) {
    auto d = detail_over(key, hops, automatic, orderings);
    // The cache reads the detail before add_detail takes it by move. In the other order the cache
    // would be given a moved-from detail.
    auto set = cache_add_allocated_route_set(cache, id_of(key), d, refs(hops));
    EXPECT_TRUE(set.has_value());
    add_detail(content, id_of(key), std::move(d));
    return set ? *set : nullptr;
  }
  // Counts are kept per route length: `hops` is the length of the routes to count, not a position
  // within a route. used(0, 3) asks how many 3-hop routes run over node 0.
  std::uint64_t used(std::size_t node, std::uint64_t hops) const {
    return used_node_count(cache, node_id_list(node), hops);
  }
  std::vector<NodeId> node_id_list(std::size_t n) const { return nodes[n].node_ids().items; }

  RtNode node;
  std::vector<NodeRef> nodes;
  RouteSpecStoreContentData content;
  RouteSpecStoreCache cache;
};

TEST_F(RouteSpecStoreSets, RouteIdIsTheBlake3OfTheKeysAsB3sumComputesIt) {
  // The hops and the secret go into the detail but not into the file hashed below, so equal
  // digests show that the id depends on the public key bytes alone.
  auto d = detail_over(7, {0, 1});
  auto crypto = node.registry->lookup<Crypto>();
  auto id = generate_allocated_route_id(d, *crypto->get(CRYPTO_KIND_BRS0));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->kind, CRYPTO_KIND_BRS0);
  const auto path = node.dir->path() / "route_keys.bin";
  {
    // The inner block closes the stream, and so flushes it, before b3sum opens the file. Without
    // it the 32 bytes could still sit in the buffer and b3sum would hash an empty file.
    std::ofstream out(path, std::ios::binary);
    const Bytes keys(32, 7);
    out.write(reinterpret_cast<const char*>(keys.data()), static_cast<std::streamsize>(keys.size()));
  }
  const std::string cmd = "/usr/bin/b3sum --no-names " + path.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Room for the 64 hex digits, the newline and the terminator.
  char buf[128] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  std::string hex;
  // Two digits per byte, with a leading zero where needed (7 becomes "07"), so 32 bytes give the
  // 64 characters compared below.
  for (auto b : id->value.view()) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(std::string(buf, 64), hex);
  // A set without keys has nothing to hash for the requested kind, and is refused with an error
  // rather than given the hash of no input.
  RouteSetSpecDetail empty;
  EXPECT_EQ(generate_allocated_route_id(empty, *crypto->get(CRYPTO_KIND_BRS0)).error(),
            BriselAPIError::internal("no compatible crypto kinds in route"));
}

TEST_F(RouteSpecStoreSets, SecretLookupByKey) {
  auto set = add(3, {0});
  ASSERT_TRUE(set);
  auto s = route_secret_key_for_public_key(*set, rss_key(3));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, rss_secret(3));
  auto other_bytes = route_secret_key_for_public_key(*set, rss_key(4));
  ASSERT_FALSE(other_bytes.has_value());
  EXPECT_EQ(other_bytes.error().message(), "route set key not found: " + typed_key_display(rss_key(4)));
}

TEST_F(RouteSpecStoreSets, CacheAddRefusesBeforeChangingAnything) {
  add(1, {0, 1});
  // Copies, taken once a valid set is in, so the tables are not empty and a partly applied add
  // would show as a difference.
  const auto hop_cache_before = cache.hop_cache;
  const auto used_before = cache.used_nodes;
  struct Case {
    const char* what;
    std::function<RouteSetSpecDetail()> make;
    std::vector<std::size_t> hops;
    // Only the start of the message is compared, since several of the messages go on with the id.
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no keys", [] { return RouteSetSpecDetail{}; }, {2}, "route set keys should not be empty: id="},
      {"secret of another kind",
       [&] {
         auto d = detail_over(2, {2});
         // The map key stays BRS0 while its secret now says ZZZ0, so the two kind sets differ
         // although both have one element.
         d.route_set.begin()->second.secret_key = rss_secret(2, CryptoKind("ZZZ0"));
         return d;
       },
       {2},
       "route set secrets should have the same kinds as route set keys: id="},
      {"no hops", [&] { return detail_over(2, {}); }, {}, "hop node refs should not be empty: id="},
      {"duplicate second key",
       [&] {
         // Ends with two keys of the same bytes: ZZZ0 key 1, which is new, and BRS0 key 1, which
         // the set added at the start already owns. Each secret has its key's kind, so the kind
         // check passes and the duplicate is what gets refused. Key 2 only served to build the
         // detail and is erased.
         auto d = detail_over(2, {2});
         d.route_set.emplace(rss_key(1, CryptoKind("ZZZ0")), RouteSpecDetail{rss_secret(1, CryptoKind("ZZZ0")), {}});
         d.route_set.emplace(rss_key(1), RouteSpecDetail{rss_secret(9), {}});
         d.route_set.erase(rss_key(2));
         return d;
       },
       {2},
       "route with duplicate public key: key=" + typed_key_display(rss_key(1))},
  };
  for (const auto& c : cases) {
    auto r = cache_add_allocated_route_set(cache, id_of(2), c.make(), refs(c.hops));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), BriselAPIError::Kind::Internal) << c.what;
    // rfind with position 0 can match only at the start, so this tests for a prefix; a mismatch
    // gives npos.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error().message();
    EXPECT_EQ(cache.hop_cache, hop_cache_before) << c.what;
    EXPECT_EQ(cache.used_nodes, used_before) << c.what;
    EXPECT_EQ(cache.allocated_routes.size(), 1u) << c.what;
  }
}

TEST_F(RouteSpecStoreSets, ThreeHopReleaseCountsOutEveryHopAndTheLastAsEnd) {
  // Node 0 is in both sets, but in a 3-hop route here and a 2-hop route in the next, so its two
  // counts can be told apart after the release.
  add(1, {0, 1, 2}, /*automatic=*/false);
  add(2, {0, 3}, true);
  EXPECT_EQ(used(0, 3), 1u);
  EXPECT_EQ(used(2, 3), 1u);
  // Only the last hop counts as the end: node 2 of the 3-hop route, and not node 1 in its middle.
  EXPECT_EQ(cache.used_end_nodes.count({node_id_list(2)[0], 3}), 1u);
  EXPECT_EQ(cache.used_end_nodes.count({node_id_list(1)[0], 3}), 0u);
  testing::LogCapture logs;
  ASSERT_TRUE(release_allocated_route_locked(content, cache, id_of(1)));
  EXPECT_EQ(used(0, 3), 0u);
  EXPECT_EQ(used(1, 3), 0u);
  EXPECT_EQ(used(2, 3), 0u);
  EXPECT_TRUE(cache.used_end_nodes.count({node_id_list(3)[0], 2}) == 1);
  EXPECT_EQ(used(0, 2), 1u);  // the other length is untouched
  EXPECT_FALSE(cache.allocated_routes_by_key.contains(rss_key(1)));
  EXPECT_FALSE(content.id_by_key.contains(rss_key(1)));
  // Set 1 was added with automatic = false, which is why its release is collected for the report.
  EXPECT_EQ(cache.dead_routes, std::vector<RouteId>{id_of(1)});
  EXPECT_TRUE(logs.messages("rtab::route").empty());
  // Twice: false, nothing logged.
  const auto lines = logs.events().size();
  EXPECT_FALSE(release_allocated_route_locked(content, cache, id_of(1)));
  EXPECT_EQ(logs.events().size(), lines);
  // An automatic set is not reported.
  ASSERT_TRUE(release_allocated_route_locked(content, cache, id_of(2)));
  std::shared_mutex lock;
  // Taking the update also empties what was collected, so the second call below has nothing to
  // return.
  auto update = take_route_change_update(lock, cache);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->dead_routes, std::vector<RouteId>{id_of(1)});
  EXPECT_FALSE(take_route_change_update(lock, cache).has_value());
}

TEST_F(RouteSpecStoreSets, SharedHopSequenceKeepsItsHopCacheEntryUntilTheLastRelease) {
  add(1, {0, 1});
  add(2, {0, 1});
  // The key comes from the crypto kind and the hop sequence, not from the route's own key, so both
  // sets share one entry with count 2. Each release takes one off, and at zero the entry is erased
  // rather than kept as 0.
  const Bytes key = make_cache_key(CRYPTO_KIND_BRS0, refs({0, 1}));
  EXPECT_EQ(cache.hop_cache.at(key), 2u);
  ASSERT_TRUE(release_allocated_route_locked(content, cache, id_of(1)));
  EXPECT_EQ(cache.hop_cache.at(key), 1u);
  ASSERT_TRUE(release_allocated_route_locked(content, cache, id_of(2)));
  EXPECT_FALSE(cache.hop_cache.contains(key));
  EXPECT_TRUE(cache.used_nodes.empty());
}

TEST_F(RouteSpecStoreSets, StoredButNotCachedIsReleasedFromTheContentWithAnError) {
  add_detail(content, id_of(5), detail_over(5, {0}));
  testing::LogCapture logs;
  // The release still succeeds, because the content did hold the set. The missing cache side shows
  // only in the second log line.
  EXPECT_TRUE(release_allocated_route_locked(content, cache, id_of(5)));
  const auto lines = logs.messages("rtab");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("releasing allocated route ", 0), 0u);
  EXPECT_EQ(lines[1], "hop cache should have contained cache key");
  EXPECT_TRUE(content.details.empty());
}

TEST_F(RouteSpecStoreSets, AddDetailOverwriteLogsOnceAndRebuildDropsAClaimedKey) {
  testing::LogCapture logs;
  add_detail(content, id_of(1), detail_over(1, {0}));
  add_detail(content, id_of(1), detail_over(1, {1}));
  EXPECT_EQ(logs.messages("rtab::route").size(), 1u);
  EXPECT_EQ(content.details.size(), 1u);
  // A second detail claiming key 1: dropped by the rebuild, key 1 stays with the first.
  content.details.emplace(id_of(9), detail_over(1, {2}));
  // With the index empty, the rebuild has to settle from the details alone which of the two sets
  // owns key 1.
  content.id_by_key.clear();
  auto dropped = rebuild_id_by_key(content);
  EXPECT_EQ(dropped, std::vector<RouteId>{id_of(9)});
  EXPECT_EQ(content.id_by_key.at(rss_key(1)), id_of(1));
  EXPECT_FALSE(content.details.contains(id_of(9)));
}

TEST_F(RouteSpecStoreSets, SelectionRotatesAmongFreshStableSets) {
  std::atomic<std::uint64_t> counter{0};
  for (std::uint8_t k : {1, 2, 3}) {
    auto set = add(k, {static_cast<std::size_t>(k - 1)});
    // The recorded test success is what makes a set fresh here. The next test leaves it out and
    // gets the fastest set instead of a rotation.
    record_test_success(set->stats.stats, Ordering::Unordered, kStart);
  }
  RouteSelectionRequest req;
  req.directions = kRssBoth;
  std::set<RouteId> seen;
  for (int i = 0; i < 3; ++i) {
    auto pick = select_allocated_route(cache, req, counter, kStart + 1000);
    ASSERT_TRUE(pick.has_value());
    seen.insert(pick->id);
  }
  EXPECT_EQ(seen.size(), 3u);
  // The counter belongs to the caller and goes up by one for each rotating pick: three picks,
  // three different sets.
  EXPECT_EQ(counter.load(), 3u);
}

TEST_F(RouteSpecStoreSets, WithoutFreshSetsTheFastestStableOneEveryTime) {
  std::atomic<std::uint64_t> counter{0};
  for (std::uint8_t k : {1, 2, 3}) {
    auto set = add(k, {static_cast<std::size_t>(k - 1)});
    // Averages are 51, 10 and 53 for keys 1, 2 and 3, so set 2 is the fastest and is neither the
    // first nor the last added.
    set->stats.stats.latency.average = (k == 2) ? 10 : 50 + k;
  }
  RouteSelectionRequest req;
  req.directions = kRssBoth;
  req.stability = Stability::Reliable;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(select_allocated_route(cache, req, counter, kStart)->id, id_of(2));
  // Picking by latency leaves the rotation counter alone.
  EXPECT_EQ(counter.load(), 0u);
}

TEST_F(RouteSpecStoreSets, SelectionNeverOffersUnfitSets) {
  std::atomic<std::uint64_t> counter{0};
  RouteSelectionRequest req;
  req.directions = kRssBoth;
  req.min_hop_count = 1;
  req.max_hop_count = 1;
  struct Case {
    const char* what;
    // An empty function means the case changes nothing on that side. The loop tests for that
    // first, since calling an empty std::function throws.
    std::function<void(AllocatedRouteSet&)> spoil;
    std::vector<std::size_t> hops;
    std::function<void(RouteSelectionRequest&)> ask;
  };
  const std::vector<Case> cases = {
      {"published", [](AllocatedRouteSet& s) { s.published = true; }, {0}, {}},
      {"dead", [](AllocatedRouteSet& s) { s.dead = true; }, {0}, {}},
      {"a hop too many", {}, {0, 1}, {}},
      {"uses an avoided node", {}, {0}, [&](RouteSelectionRequest& r) { r.avoid_nodes = node_id_list(0); }},
      {"only unordered for EnsureOrdered", {}, {0}, [](RouteSelectionRequest& r) { r.sequencing = Sequencing::EnsureOrdered; }},
      {"another crypto kind", {}, {0}, [](RouteSelectionRequest& r) { r.crypto_kind = CryptoKind("ZZZ0"); }},
      {"a failed ordering",
       [](AllocatedRouteSet& s) { record_send_failure(s.stats.stats, Ordering::Unordered); },
       {0},
       {}},
  };
  for (const auto& c : cases) {
    // Each case adds set 1 again. Without the reset, the second add would be refused for its
    // duplicate public key.
    content = {};
    cache = {};
    auto set = add(1, c.hops);
    if (c.spoil) c.spoil(*set);
    // A copy, so that what one case asks for does not carry over into the next.
    RouteSelectionRequest r = req;
    if (c.ask) c.ask(r);
    EXPECT_FALSE(select_allocated_route(cache, r, counter, kStart).has_value()) << c.what;
  }
}

// ---- statistics ----

TEST(RouteStatsRules, DeadRule) {
  const PublicKey dest[] = {rss_key(1), rss_key(2), rss_key(3), rss_key(4), rss_key(5)};
  {
    RouteStats s;
    // Four questions lost to four different destinations leave the route alive; the fifth
    // destination makes it dead.
    for (int i = 0; i < 4; ++i) record_question_lost(s, Ordering::Unordered, kStart, dest[i]);
    EXPECT_FALSE(is_route_dead(kRssUno, s));
    record_question_lost(s, Ordering::Unordered, kStart, dest[4]);
    EXPECT_TRUE(is_route_dead(kRssUno, s));
    // An answer clears the lost questions.
    record_answer_received(s, Ordering::Unordered, kStart, 10, 100, 0);
    EXPECT_FALSE(is_route_dead(kRssUno, s));
  }
  {
    RouteStats s;
    // Ten losses to the same destination still make one entry, so a single unreachable peer does
    // not condemn the route.
    for (int i = 0; i < 10; ++i) record_question_lost(s, Ordering::Unordered, kStart, dest[0]);
    EXPECT_FALSE(is_route_dead(kRssUno, s));
    record_question_lost(s, Ordering::Unordered, kStart, std::nullopt);  // no key, no table change
    EXPECT_EQ(s.answer_by_ordering[Ordering::Unordered].lost_questions.size(), 1u);
  }
  {
    RouteStats s;
    record_send_failure(s, Ordering::Unordered);
    // With one ordering in the set, a single send failure is enough.
    EXPECT_TRUE(is_route_dead(kRssUno, s));
    // An answer does not clear the failure count; a success does.
    record_answer_received(s, Ordering::Unordered, kStart, 0, 0, 0);
    EXPECT_TRUE(is_route_dead(kRssUno, s));
    record_send_success(s, Ordering::Unordered, kStart, 5);
    EXPECT_FALSE(is_route_dead(kRssUno, s));
    // A failed test weighs the same as a failed send, and a successful test clears it.
    record_test_failure(s, Ordering::Unordered);
    EXPECT_TRUE(is_route_dead(kRssUno, s));
    record_test_success(s, Ordering::Unordered, kStart);
    EXPECT_FALSE(is_route_dead(kRssUno, s));
  }
  {
    RouteStats s;
    record_send_failure(s, Ordering::Unordered);
    // Every ordering of the set has to be failing, and one without statistics counts as working.
    EXPECT_FALSE(is_route_dead(kRssBothOrderings, s));  // Ordered never used
    record_send_failure(s, Ordering::Ordered);
    EXPECT_TRUE(is_route_dead(kRssBothOrderings, s));
    // An empty ordering set is not dead, even though no ordering in it works.
    EXPECT_FALSE(is_route_dead(OrderingSet{}, s));
  }
}

TEST(RouteStatsRules, LatencyWithoutOrderingAndTheStoredForm) {
  RouteStats s;
  // Here 50 stands against 80, and the average must stay 0. In the second call, with 300 against
  // 100, a latency is recorded. Without an ordering, neither call creates an entry in
  // answer_by_ordering.
  record_answer_received(s, std::nullopt, kStart, 99, 50, 80);
  EXPECT_TRUE(s.answer_by_ordering.empty());
  EXPECT_EQ(s.latency.average, 0u);
  record_answer_received(s, std::nullopt, kStart, 99, 300, 100);
  EXPECT_GT(s.latency.slowest, 0u);
  // Creates an entry for both orderings, which is why the stored form has two.
  record_test_sent(s, kRssBothOrderings, kStart + 7);
  EXPECT_EQ(s.answer_by_ordering[Ordering::Ordered].last_test_ts, kStart + 7);
  const auto stored = route_stats_to_stored(s);
  EXPECT_EQ(stored.answer_by_ordering.size(), 2u);
  const auto back = route_stats_from_stored(stored);
  EXPECT_EQ(back.latency, s.latency);
  // The entry survives the round trip but its last test time does not; the latency does.
  EXPECT_FALSE(back.answer_by_ordering.at(Ordering::Ordered).last_test_ts.has_value());
  reset_route_stats_answers(s);
  EXPECT_TRUE(s.answer_by_ordering.empty());
}

}  // namespace

TEST(RouteSetCompanionStats, TheSixteenMostRecentCompanionRoutesAreKeptPlusOne) {
  RouteStats stats;
  auto key = [](std::uint8_t b) { return RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, b))}; };
  // Trimming to 16 comes before the lookup, and the new key is added after it, hence 17 entries.
  // Key b starts with b bytes sent.
  for (std::uint8_t b = 1; b <= 17; ++b) add_route_bytes_sent(stats, key(b), b);
  EXPECT_EQ(stats.per_route_stats.size(), 17u);
  // An eighteenth key: the least recently used goes first.
  add_route_bytes_sent(stats, key(18), 1);
  EXPECT_EQ(stats.per_route_stats.size(), 17u);
  EXPECT_FALSE(stats.per_route_stats.contains(key(1)));
  EXPECT_TRUE(stats.per_route_stats.contains(key(18)));
  // The least recently used key itself: dropped before the lookup, so it starts again empty.
  add_route_bytes_sent(stats, key(2), 500);
  EXPECT_EQ(stats.per_route_stats.size(), 17u);
  // 500 and not 502: the 2 bytes counted in the loop went with the dropped entry.
  EXPECT_EQ(stats.per_route_stats.at(key(2)).transfer_accounting.current_transfer.up, 500u);
  // A known key keeps its count (the oldest, key 3, still goes before the lookup).
  add_route_bytes_sent(stats, key(17), 3);
  // 17 from the loop plus 3.
  EXPECT_EQ(stats.per_route_stats.at(key(17)).transfer_accounting.current_transfer.up, 20u);
  EXPECT_EQ(stats.per_route_stats.at(key(17)).transfer_accounting.current_transfer.down, 0u);
  EXPECT_FALSE(stats.per_route_stats.contains(key(3)));
  // Key 3 was trimmed and key 17 was already there, so nothing was added back: 17 - 1 = 16.
  EXPECT_EQ(stats.per_route_stats.size(), 16u);
}

}  // namespace brisel::rt_test
