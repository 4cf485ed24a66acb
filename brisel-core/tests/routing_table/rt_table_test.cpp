// The routing table component over a real table store: keys, buckets, lookups, registration,
// node references and kicks, searches, persistence across restarts, and health.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry_document.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel::rt_test {
namespace {

std::size_t count_containing(const testing::LogCapture& logs, std::string_view target, std::string_view text) {
  std::size_t n = 0;
  for (const auto& m : logs.messages(target))
    if (m.find(text) != std::string::npos) ++n;
  return n;
}

class RtTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.start().has_value()); }
  RtNode node;
};

// ---- keys ----

TEST(RtKeys, FirstStartMakesKeysAndTheNextFindsThem) {
  testing::LogCapture logs;
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  const auto rtab = logs.messages("rtab");
  const std::vector<std::string> want{"pulling public_key_BRS0 from storage", "public_key_BRS0 not found in storage",
                                      "pulling node_id_BRS0 from deprecated storage",
                                      "node_id_BRS0 not found in deprecated storage"};
  auto it = std::search(rtab.begin(), rtab.end(), want.begin(), want.end());
  EXPECT_NE(it, rtab.end());
  EXPECT_EQ(std::count(rtab.begin(), rtab.end(), "generating new node BRS0 keypair"), 1);
  const PublicKey first = node.table->public_key(CRYPTO_KIND_BRS0);
  // A 32-byte key is its own node id.
  EXPECT_EQ(node.own_id().value.bytes, first.value.bytes);
  const std::string text = typed_key_display(first);
  EXPECT_TRUE(logs.contains("rtab", "Public Keys: [" + text + "]"));
  EXPECT_TRUE(logs.contains("rtab", "Node Ids: [" + text + "]"));

  node.stop();
  logs.clear();
  ASSERT_TRUE(node.start().has_value());
  EXPECT_EQ(node.table->public_key(CRYPTO_KIND_BRS0), first);
  EXPECT_TRUE(logs.contains("rtab", "public_key_BRS0 found in storage"));
  EXPECT_TRUE(logs.contains("rtab", "secret_key_BRS0 found in storage"));
  EXPECT_EQ(count_containing(logs, "rtab", "generating new node"), 0u);
}

TEST(RtKeys, MismatchedConfiguredKeysFailInitWithoutTheSecret) {
  RtNode donor;
  ASSERT_TRUE(donor.start().has_value());
  const SecretKey secret = donor.table->secret_key(CRYPTO_KIND_BRS0);
  RtNode other;
  ASSERT_TRUE(other.start().has_value());
  const PublicKey wrong = other.table->public_key(CRYPTO_KIND_BRS0);

  testing::LogCapture logs;
  RtNode node;
  node.configure = [&](BriselConfig& c) {
    typed_key_group_add(c.network.routing_table.public_keys, wrong);
    typed_key_group_add(c.network.routing_table.secret_keys, secret);
  };
  auto r = node.start();
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().to_string();
  EXPECT_NE(text.find("secret_key and public_key don't match:\npublic_key: " + typed_key_display(wrong)), std::string::npos);
  EXPECT_EQ(text.find(bare_key_to_text(secret.value.view())), std::string::npos);
  EXPECT_EQ(count_containing(logs, "rtab", "Public Keys:"), 0u);
  // Terminate after the failed init still completes.
  node.stop();
  EXPECT_EQ(count_containing(logs, "rtab", "finished routing table terminate"), 1u);
}

// ---- lookups and registration ----

TEST_F(RtTable, LookupRefusals) {
  EXPECT_EQ(node.table->lookup_node_ref(node.own_id()).error(), "can't look up own node id in routing table");
  EXPECT_EQ(node.table->lookup_node_ref(NodeId{CryptoKind("ZZZ0"), BareNodeId(Bytes(32, 1))}).error(),
            "can't look up node id with invalid crypto kind");
  EXPECT_EQ(node.table->lookup_node_ref(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(20, 1))}).error(),
            "NodeId should be hashed down to BUCKET_COUNT bits");
  auto none = node.table->lookup_node_ref(id_in_bucket(node.own_id(), 3, 1));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(node.table->matches_own_node_id({}));
  EXPECT_TRUE(node.table->matches_own_node_id({id_in_bucket(node.own_id(), 3, 1), node.own_id()}));
}

TEST_F(RtTable, CreateNodeRefFilesOnlyValidKindsAndCountsReferences) {
  const NodeId a = id_in_bucket(node.own_id(), 5, 1);
  const NodeId other{CryptoKind("ZZZ0"), BareNodeId(Bytes(32, 9))};
  node.table->take_kick_queue();
  auto ref = node.table->create_node_ref({other, a});
  ASSERT_TRUE(ref.has_value()) << ref.error();
  EXPECT_EQ(node.table->bucket_entry_counts(CRYPTO_KIND_BRS0)[5], 1u);
  EXPECT_EQ(node.table->take_kick_queue(), (std::set<BucketIndex>{{CRYPTO_KIND_BRS0, 5}}));
  EXPECT_EQ(ref->entry()->ref_count(), 1u);
  {
    auto again = node.table->create_node_ref({a});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->same_entry(*ref));
    EXPECT_EQ(ref->entry()->ref_count(), 2u);
    auto found = node.table->lookup_node_ref(a);
    EXPECT_EQ(ref->entry()->ref_count(), 3u);
  }
  // Registering the same ids again queues no kick.
  EXPECT_TRUE(node.table->take_kick_queue().empty());
  EXPECT_EQ(ref->entry()->ref_count(), 1u);
  // Dropping the last reference queues the node's bucket once.
  ref.value() = *node.table->create_node_ref({a});
  { auto moved = std::move(*ref); }
  EXPECT_EQ(node.table->take_kick_queue(), (std::set<BucketIndex>{{CRYPTO_KIND_BRS0, 5}}));

  EXPECT_EQ(node.table->create_node_ref({}).error(), "Can't create node with no node id");
  EXPECT_EQ(node.table->create_node_ref({node.own_id()}).error(), "can't register own node");
  EXPECT_EQ(node.table->create_node_ref({other}).error(), "Not registering node with no supported node ids");
}

// A reference still held when the table terminates (a task that outlived the shutdown order) is
// released harmlessly: the table knows no own id then, and no kick is queued. Such a task's
// lookups and registrations are refused.
TEST_F(RtTable, AReferenceReleasedAfterTerminateQueuesNothing) {
  const NodeId id = id_in_bucket(node.own_id(), 5, 1);
  auto created = node.table->create_node_ref({id});
  ASSERT_TRUE(created.has_value()) << created.error();
  std::optional<NodeRef> ref(std::move(*created));
  node.table->take_kick_queue();
  run(node.table->pre_terminate());
  run(node.table->terminate());
  ref.reset();
  EXPECT_EQ(node.table->kick_queue_len(), 0u);
  EXPECT_EQ(node.table->lookup_node_ref(id).error(), "routing table is not initialized");
  EXPECT_EQ(node.table->create_node_ref({id}).error(), "routing table is not initialized");
  ASSERT_TRUE(run(node.table->init()).has_value());
}

TEST_F(RtTable, PeerInfoRegistrationChecks) {
  const NodeId a = id_in_bucket(node.own_id(), 2, 7);
  auto own_pi = peer_info(node.own_id(), RoutingDomain::PublicInternet, {udp({1, 2, 3, 4}, 5150)});
  node.domains.public_internet->own_peer_info = own_pi;

  auto relayed = public_peer(a, 1);
  auto mutable_relayed = std::make_shared<PeerInfo>(*relayed);
  RelayInfo relay;
  relay.node_ids.items.push_back(a);
  mutable_relayed->node_info.relay_info_list.push_back(relay);
  EXPECT_EQ(node.table->register_node_with_peer_info(mutable_relayed, false).error(), "node can not be its own relay");

  // Same address and port as our own dial info (the protocol does not matter).
  auto clash = peer_info(a, RoutingDomain::PublicInternet,
                         {DialInfoDetail{DialInfoClass::Direct, DialInfoTCP{SocketAddress{Address::ipv4({1, 2, 3, 4}), 5150}}}});
  EXPECT_NE(node.table->register_node_with_peer_info(clash, false).error().find("because its dial info matches our own"),
            std::string::npos);

  auto unsigned_pi = peer_info(a, RoutingDomain::PublicInternet, {udp({5, 6, 7, 8}, 1)}, kStart, false);
  EXPECT_NE(node.table->register_node_with_peer_info(unsigned_pi, false).error().find("has no valid signature"),
            std::string::npos);
  EXPECT_TRUE(node.table->register_node_with_peer_info(unsigned_pi, true).has_value());

  auto wrong_domain = peer_info(a, RoutingDomain::LocalNetwork, {udp({5, 6, 7, 8}, 1)});
  EXPECT_NE(node.table->register_node_with_peer_info(wrong_domain, false).error().find("not valid in the LocalNetwork routing domain"),
            std::string::npos);

  // Node ids that do not follow from the node info's keys are refused.
  auto forged = std::make_shared<PeerInfo>(*public_peer(a, 3));
  forged->node_ids.items[0] = id_in_bucket(node.own_id(), 9, 1);
  EXPECT_NE(node.table->register_node_with_peer_info(forged, false).error().find("do not match its keys"),
            std::string::npos);

  auto ok = node.table->register_node_with_peer_info(public_peer(a, 4, kStart + 5), false);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->filter.routing_domain_set.bits, 2);
  EXPECT_EQ(ok->filter.dial_info_filter.protocol_type_set.bits, 7);
  EXPECT_EQ(ok->sequencing, Sequencing::PreferUnordered);
}

TEST_F(RtTable, FindNodeAnswerRegistersWhatItCanInOrder) {
  testing::LogCapture logs;
  const NodeId a = id_in_bucket(node.own_id(), 1, 1);
  const NodeId b = id_in_bucket(node.own_id(), 1, 2);
  const NodeId c = id_in_bucket(node.own_id(), 1, 3);
  auto refs = node.table->register_nodes_with_peer_info_list(
      {public_peer(a, 1), peer_info(b, RoutingDomain::PublicInternet, {}), public_peer(c, 3),
       public_peer(node.own_id(), 4)});
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].best_node_id(), a);
  EXPECT_EQ(refs[1].best_node_id(), c);
  EXPECT_EQ(count_containing(logs, "rtab", "failed to register node with peer info from find node answer"), 1u);
}

TEST_F(RtTable, RelayPeerInfoChangeRepublishesOnce) {
  const NodeId r = id_in_bucket(node.own_id(), 4, 1);
  auto first = node.table->register_node_with_peer_info(public_peer(r, 1, kStart), false);
  ASSERT_TRUE(first.has_value());
  node.domains.public_internet->relays = {first->node_ref, first->node_ref};
  node.domains.public_internet->journal.clear();
  // Same timestamp: no change, nothing republished.
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(r, 1, kStart), false).has_value());
  EXPECT_TRUE(node.domains.public_internet->journal.empty());
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(r, 2, kStart + 1), false).has_value());
  EXPECT_EQ(node.domains.public_internet->journal,
            (std::vector<std::string>{"reset_cached_peer_info", "publish_peer_info"}));
  node.domains.public_internet->relays.clear();
}

// ---- kicks ----

TEST_F(RtTable, KickDropsTheWorstUnreferencedAndSparesExempt) {
  const unsigned bucket = 7;  // keeps 2
  std::vector<NodeId> ids;
  for (std::uint32_t i = 0; i < 4; ++i) {
    ids.push_back(id_in_bucket(node.own_id(), bucket, i + 1));
    node.advance(1000);
    ASSERT_TRUE(node.table->create_node_ref({ids.back()}).has_value());
  }
  // ids[0] and ids[3] are Dead; ids[3] is the newer of the two, so it goes first.
  for (int i : {0, 3}) {
    auto ref = **node.table->lookup_node_ref(ids[i]);
    ref.operate_mut([](BucketEntryLiveState& st) {
      for (int k = 0; k < 9; ++k) st.failed_send(1, false, {ProtocolType::UDP, AddressType::IPV4});
    });
  }
  auto held = **node.table->lookup_node_ref(ids[1]);
  std::map<CryptoKind, std::set<BareNodeId>> exempt{{CRYPTO_KIND_BRS0, {ids[2].value}}};
  node.table->kick_buckets({{CRYPTO_KIND_BRS0, bucket}}, exempt);
  // Excess 2, candidates ids[0], ids[3] (Dead) only.
  EXPECT_EQ(node.table->bucket_entry_counts(CRYPTO_KIND_BRS0)[bucket], 2u);
  EXPECT_TRUE(node.table->lookup_node_ref(ids[1])->has_value());
  EXPECT_TRUE(node.table->lookup_node_ref(ids[2])->has_value());
  EXPECT_EQ(node.table->live_entry_count(), 2u);
  // Everything referenced or exempt: nothing more goes.
  node.table->kick_buckets({{CRYPTO_KIND_BRS0, bucket}}, exempt);
  EXPECT_EQ(node.table->bucket_entry_counts(CRYPTO_KIND_BRS0)[bucket], 2u);
}

// Two Dead entries and one Reliable over a depth of 2: the newer Dead entry goes, though the older
// files first in key order and the Reliable one is the newest of all.
TEST_F(RtTable, KickTakesTheNewestEntryOfTheWorstState) {
  const unsigned bucket = 7;  // keeps 2
  std::vector<NodeId> ids;
  for (std::uint32_t salt = 1; salt <= 3; ++salt) ids.push_back(id_in_bucket(node.own_id(), bucket, salt));
  std::sort(ids.begin(), ids.end(), [](const NodeId& a, const NodeId& b) { return a.value.bytes < b.value.bytes; });
  for (const auto& id : ids) {
    node.advance(1000);
    ASSERT_TRUE(node.table->create_node_ref({id}).has_value());
  }
  // Oldest first, in key order too: Dead, Dead, Reliable.
  for (int i : {0, 1}) {
    auto ref = **node.table->lookup_node_ref(ids[i]);
    ref.operate_mut([](BucketEntryLiveState& st) {
      for (int k = 0; k < 9; ++k) st.failed_send(1, false, {ProtocolType::UDP, AddressType::IPV4});
    });
  }
  {
    auto ref = **node.table->lookup_node_ref(ids[2]);
    const Timestamp now = node.clock->load();
    // Answering steadily for over a minute.
    ref.operate_mut([&](BucketEntryLiveState& st) {
      st.answer_rcvd(now - 100'000'000, now - 90'000'000, 1, {ProtocolType::UDP, AddressType::IPV4});
    });
    ASSERT_EQ(ref.state(now), BucketEntryState::Reliable);
  }
  node.table->kick_buckets({{CRYPTO_KIND_BRS0, bucket}}, {});
  EXPECT_TRUE(node.table->lookup_node_ref(ids[0])->has_value());
  EXPECT_FALSE(node.table->lookup_node_ref(ids[1])->has_value());
  EXPECT_TRUE(node.table->lookup_node_ref(ids[2])->has_value());
}

// A saved bucket's pairs that name no saved entry (an empty slot, an index past the list) or an
// entry without that id are dropped with their lines; the others load.
TEST_F(RtTable, BucketLoadSkipsPairsWithoutTheirEntry) {
  const NodeId a = id_in_bucket(node.own_id(), 3, 1);
  const NodeId b = id_in_bucket(node.own_id(), 3, 2);
  Bucket source(*node.registry, CRYPTO_KIND_BRS0);
  const std::vector<BucketEntryPtr> saved{source.add_new_entry(a.value, kStart), nullptr};
  SerializedBucketData data;
  data.entries = {{a.value, 0}, {b.value, 1}, {b.value, 2}, {b.value, 0}};
  testing::LogCapture logs;
  Bucket loaded(*node.registry, CRYPTO_KIND_BRS0);
  ASSERT_TRUE(loaded.load_bucket(write_serialized_bucket_data(data), saved).has_value());
  ASSERT_EQ(loaded.len(), 1u);
  EXPECT_EQ(loaded.entry(a.value), saved[0]);
  EXPECT_EQ(logs.messages("rtab"),
            (std::vector<std::string>{"bucket references missing entry index 1", "bucket references missing entry index 2",
                                      "dropping bucket entry with no node id for BRS0:" + bare_key_to_text(b.value.view())}));
}

// ---- closest nodes ----

// Reliable first, then XOR distance as a big-endian number; stable on the snapshot order.
std::vector<NodeId> brute_force_closest(const EntrySnapshotSet& set, const HashCoordinate& target, std::size_t n) {
  std::vector<const EntrySnapshot*> v;
  for (const auto& s : set) v.push_back(&s);
  std::stable_sort(v.begin(), v.end(), [&](const EntrySnapshot* a, const EntrySnapshot* b) {
    const bool ra = a->state() == BucketEntryState::Reliable, rb = b->state() == BucketEntryState::Reliable;
    if (ra != rb) return ra;
    return distance(a->node_id(CRYPTO_KIND_BRS0)->value.bytes, target.value.bytes) <
           distance(b->node_id(CRYPTO_KIND_BRS0)->value.bytes, target.value.bytes);
  });
  std::vector<NodeId> out;
  for (std::size_t i = 0; i < v.size() && i < n; ++i) out.push_back(*v[i]->node_id(CRYPTO_KIND_BRS0));
  return out;
}

TEST_F(RtTable, ClosestNodesEqualABruteForceSortOnSeededTables) {
  std::mt19937 rng(1234);
  std::vector<NodeRef> keep;
  for (std::size_t n : {1u, 7u, 150u, 2000u}) {
    keep.clear();
    for (std::size_t i = 0; i < n; ++i) {
      Bytes b(32);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      const NodeId id{CRYPTO_KIND_BRS0, BareNodeId(b)};
      if (node.table->matches_own_node_id({id})) continue;
      auto ref = node.table->create_node_ref({id});
      ASSERT_TRUE(ref.has_value());
      const auto kind = rng() % 4;
      ref->operate_mut([&](BucketEntryLiveState& st) {
        if (kind == 1) st.answer_rcvd(kStart - 100'000'000, kStart - 90'000'000, 1, {ProtocolType::UDP, AddressType::IPV4});
        if (kind == 2) st.answer_rcvd(kStart - 1, kStart, 1, {ProtocolType::UDP, AddressType::IPV4});
        if (kind == 3) st.failed_send(kStart, false, {ProtocolType::UDP, AddressType::IPV4});
      });
      keep.push_back(std::move(*ref));
    }
    for (int t = 0; t < 5; ++t) {
      Bytes tb(32);
      for (auto& x : tb) x = static_cast<std::uint8_t>(rng());
      const HashCoordinate target{CRYPTO_KIND_BRS0, BareHashCoordinate(tb)};
      auto set = node.table->take_entry_snapshot(kStart, BucketEntryState::Initial);
      const auto want = brute_force_closest(*set, target, 20);
      const auto got = node.table->find_closest_nodes(20, target, {});
      std::vector<NodeId> got_ids;
      for (const auto& r : got) got_ids.push_back(r.best_node_id());
      EXPECT_EQ(got_ids, want) << "table of " << n;
      // A filter turning down the nearest entries: the search goes on past them until 20 pass.
      const auto odd_first_byte = [](Candidate c, Timestamp) { return c && (c->node_ids.items[0].value.bytes[0] & 1) != 0; };
      EntrySnapshotSet odd;
      for (const auto& s : *set)
        if (odd_first_byte(&s, kStart)) odd.push_back(s);
      std::vector<NodeId> filtered_ids;
      for (const auto& r : node.table->find_closest_nodes(20, target, {odd_first_byte})) filtered_ids.push_back(r.best_node_id());
      EXPECT_EQ(filtered_ids, brute_force_closest(odd, target, 20)) << "filtered, table of " << n;
    }
  }
}

// The closest-peer searches against a stable sort of the whole snapshot set: every candidate that
// passes, reliable first, then by distance, ties in snapshot order, the own node last among equals.
std::vector<PeerInfoPtr> stable_sorted_peers(const EntrySnapshotSet& set, RoutingDomain d, const HashCoordinate& target,
                                             const std::vector<Capability>& caps, const PeerInfoPtr& own_pi,
                                             const NodeId& own_id, bool closer_only) {
  struct Candidate {
    const EntrySnapshot* snapshot;
    PeerInfoPtr pi;
  };
  std::vector<Candidate> v;
  const auto own_d = distance(own_id.value.bytes, target.value.bytes);
  for (const auto& s : set) {
    const auto& pi = s.peer_info(d);
    auto id = s.node_id(target.kind);
    if (!id || !pi || !node_info_has_capabilities(pi->node_info, caps)) continue;
    if (closer_only && (s.state() != BucketEntryState::Reliable || !(distance(id->value.bytes, target.value.bytes) < own_d)))
      continue;
    v.push_back({&s, pi});
  }
  if (!closer_only && own_pi && node_info_has_capabilities(own_pi->node_info, caps)) v.push_back({nullptr, own_pi});
  auto key = [&](const Candidate& c) {
    return distance(c.snapshot ? c.snapshot->node_id(target.kind)->value.bytes : own_id.value.bytes, target.value.bytes);
  };
  std::stable_sort(v.begin(), v.end(), [&](const Candidate& a, const Candidate& b) {
    const bool ra = a.snapshot && a.snapshot->state() == BucketEntryState::Reliable;
    const bool rb = b.snapshot && b.snapshot->state() == BucketEntryState::Reliable;
    if (ra != rb) return ra;
    return key(a) < key(b);
  });
  std::vector<PeerInfoPtr> out;
  for (std::size_t i = 0; i < v.size() && i < kMaxFindNodeCount; ++i) out.push_back(v[i].pi);
  return out;
}

TEST_F(RtTable, ClosestAndCloserPeersEqualAStableSortOfTheWholeTable) {
  std::mt19937 rng(98765);
  const Capability wanted("ZZZ0");
  std::vector<NodeRef> keep;
  auto own_pi = peer_info(node.own_id(), RoutingDomain::PublicInternet, {udp({1, 2, 3, 4}, 5150)}, kStart, true, {wanted});
  std::uint32_t next = 1;
  // Tables below, at and well above the answer's 20 peers.
  for (std::size_t grow : {5u, 16u, 40u, 400u}) {
    for (std::size_t i = 0; i < grow; ++i, ++next) {
      Bytes b(32);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      // Some ids share the own id's first bits, so the own node has entries on both sides of it.
      if (rng() % 3 == 0) std::copy_n(node.own_id().value.bytes.begin(), 1 + rng() % 3, b.begin());
      const NodeId id{CRYPTO_KIND_BRS0, BareNodeId(b)};
      if (node.table->matches_own_node_id({id})) continue;
      std::vector<Capability> caps;
      if (rng() % 2 == 0) caps.push_back(wanted);
      auto reg = node.table->register_node_with_peer_info(public_peer(id, next, kStart, caps), false);
      ASSERT_TRUE(reg.has_value()) << reg.error();
      const auto kind = rng() % 4;
      reg->node_ref.operate_mut([&](BucketEntryLiveState& st) {
        if (kind == 1) st.answer_rcvd(kStart - 100'000'000, kStart - 90'000'000, 1, {ProtocolType::UDP, AddressType::IPV4});
        if (kind == 2) st.answer_rcvd(kStart - 1, kStart, 1, {ProtocolType::UDP, AddressType::IPV4});
        if (kind == 3) st.failed_send(kStart, false, {ProtocolType::UDP, AddressType::IPV4});
      });
      keep.push_back(reg->node_ref);
    }
    std::vector<HashCoordinate> targets{as_typed_coordinate(node.own_id())};
    for (int t = 0; t < 6; ++t) {
      Bytes tb(32);
      for (auto& x : tb) x = static_cast<std::uint8_t>(rng());
      targets.push_back(HashCoordinate{CRYPTO_KIND_BRS0, BareHashCoordinate(tb)});
    }
    // A target at an entry: distance zero.
    targets.push_back(as_typed_coordinate(keep[rng() % keep.size()].best_node_id()));
    for (const auto& pi : {own_pi, PeerInfoPtr{}}) {
      node.domains.public_internet->own_peer_info = pi;
      for (const auto& target : targets) {
        for (const auto& caps : {std::vector<Capability>{}, std::vector<Capability>{wanted}}) {
          auto set = node.table->take_entry_snapshot(kStart, BucketEntryState::Initial);
          const std::string where = "table of " + std::to_string(set->size()) + (pi ? ", own peer info" : "") +
                                    (caps.empty() ? "" : ", with capability");
          EXPECT_EQ(node.table->find_closest_peers(RoutingDomain::PublicInternet, target, caps),
                    stable_sorted_peers(*set, RoutingDomain::PublicInternet, target, caps, pi, node.own_id(), false))
              << where;
          auto closer = node.table->find_closer_peers(RoutingDomain::PublicInternet, target, caps);
          ASSERT_TRUE(closer.is_value()) << where;
          EXPECT_EQ(*closer, stable_sorted_peers(*set, RoutingDomain::PublicInternet, target, caps, pi, node.own_id(), true))
              << where;
          // The other domain holds none of these peers.
          EXPECT_TRUE(node.table->find_closest_peers(RoutingDomain::LocalNetwork, target, caps).empty()) << where;
        }
      }
    }
  }
  node.domains.public_internet->own_peer_info = nullptr;
}

TEST_F(RtTable, CloserPeersRefuseForeignKeysAndKeepOnlyReliableCloserOnes) {
  const HashCoordinate foreign{CryptoKind("ZZZ0"), BareHashCoordinate(Bytes(32, 3))};
  auto r = node.table->find_closer_peers(RoutingDomain::PublicInternet, foreign, {});
  EXPECT_EQ(r.kind(), NetworkResultKind::InvalidMessage);

  // A target next to our own id: nothing is closer than us.
  const HashCoordinate near_self = as_typed_coordinate(id_in_bucket(node.own_id(), 200, 1));
  const NodeId far_peer = id_in_bucket(node.own_id(), 0, 1);
  auto ref = node.table->register_node_with_peer_info(public_peer(far_peer, 1), false);
  ASSERT_TRUE(ref.has_value());
  ref->node_ref.operate_mut(
      [](BucketEntryLiveState& st) { st.answer_rcvd(kStart - 100'000'000, kStart - 90'000'000, 1, {ProtocolType::UDP, AddressType::IPV4}); });
  auto none = node.table->find_closer_peers(RoutingDomain::PublicInternet, near_self, {});
  ASSERT_TRUE(none.is_value());
  EXPECT_TRUE(none->empty());
  // A target at the peer: the Reliable peer is closer than we are.
  auto some = node.table->find_closer_peers(RoutingDomain::PublicInternet, as_typed_coordinate(far_peer), {});
  ASSERT_TRUE(some.is_value());
  ASSERT_EQ(some->size(), 1u);

  // check_closer_peers: empty and equal-distance lists pass; kind mismatch is an error.
  const HashCoordinate own = as_typed_coordinate(node.own_id());
  EXPECT_TRUE(*check_closer_peers(own, near_self, {}));
  EXPECT_EQ(check_closer_peers(own, foreign, {}).error(), "keys all need the same cryptosystem");
  EXPECT_FALSE(*check_closer_peers(own, near_self, {public_peer(far_peer, 1)}));
}

TEST_F(RtTable, ClosestPeersMayIncludeTheOwnPeerInfoBehindReliableEntries) {
  auto own_pi = peer_info(node.own_id(), RoutingDomain::PublicInternet, {udp({1, 2, 3, 4}, 5150)});
  node.domains.public_internet->own_peer_info = own_pi;
  const NodeId far_peer = id_in_bucket(node.own_id(), 0, 5);
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(far_peer, 1), false).has_value());
  auto peers = node.table->find_closest_peers(RoutingDomain::PublicInternet, as_typed_coordinate(node.own_id()), {});
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], own_pi);
  // A capability we lack keeps our own peer info out.
  auto with_cap = node.table->find_closest_peers(RoutingDomain::PublicInternet, as_typed_coordinate(node.own_id()),
                                                 {Capability("DHTV")});
  EXPECT_TRUE(with_cap.empty());
  node.domains.public_internet->own_peer_info = nullptr;
}

// ---- persistence ----

TEST(RtPersistence, ThreeHundredPeersSurviveARestartInTheirBuckets) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  std::vector<NodeId> ids;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const NodeId id = id_in_bucket(node.own_id(), i % 40, i + 1);
    if (!node.table->register_node_with_peer_info(public_peer(id, i), false).has_value()) continue;
    ids.push_back(id);
  }
  const auto counts = node.table->bucket_entry_counts(CRYPTO_KIND_BRS0);
  const auto entries = node.table->live_entry_count();
  run(node.table->flush());
  node.stop();
  ASSERT_TRUE(node.start().has_value());
  EXPECT_EQ(node.table->bucket_entry_counts(CRYPTO_KIND_BRS0), counts);
  EXPECT_EQ(node.table->live_entry_count(), entries);
  for (const auto& id : ids) {
    auto found = node.table->lookup_node_ref(id);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_TRUE((*found)->operate([](const BucketEntryLiveState& st) { return st.public_internet.peer_info != nullptr; }));
  }
}

TEST(RtPersistence, EmptyTableStoresTwoHundredFiftySixEmptyBuckets) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  run(node.table->flush());
  auto db = run(node.store->open("routing_table", 1));
  ASSERT_TRUE(db.has_value());
  auto map = run(db->load(0, test::bv("serialized_bucket_map")));
  ASSERT_TRUE(map.has_value() && map->has_value());
  const std::string text((*map)->begin(), (*map)->end());
  const std::string empty_bucket = "[123,34,101,110,116,114,105,101,115,34,58,91,93,125]";  // {"entries":[]}
  std::string want = "{\"BRS0\":[";
  for (int i = 0; i < 256; ++i) want += (i ? "," : "") + empty_bucket;
  want += "]}";
  EXPECT_EQ(text, want);
  auto entries = run(db->load(0, test::bv("all_entry_bytes")));
  ASSERT_TRUE(entries.has_value() && entries->has_value());
  EXPECT_EQ(std::string((*entries)->begin(), (*entries)->end()), "[]");
}

// A store that can no longer open its tables (its folder gone, as on a full or failing disk): the
// flush logs why for each table and goes on; the route store's error is the one read after the
// open failed, so it must still be whole when logged.
TEST(RtPersistence, AFlushWhoseTablesCannotOpenLogsWhy) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  const std::filesystem::path tables = node.dir->path() / "tables";
  const std::filesystem::path away = node.dir->path() / "tables-away";
  std::filesystem::rename(tables, away);
  std::ofstream(tables) << "ZZZ0";
  testing::LogCapture log;
  run(node.table->flush());
  std::filesystem::remove(tables);
  std::filesystem::rename(away, tables);
  std::vector<std::string> lines;
  for (const auto& m : log.messages("brisel_core::routing_table"))
    if (m.starts_with("couldn't save route spec store: ")) lines.push_back(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to create folder"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(tables.string()), std::string::npos) << lines[0];
}

TEST(RtPersistence, TheGatheredMapListsEachEntryOnceInBucketOrder) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  const std::string empty_bucket = R"({"entries":[]})";
  const auto empty = node.table->serialize_bucket_map();
  ASSERT_EQ(empty.bucket_map.size(), 1u);
  ASSERT_EQ(empty.bucket_map.at(CRYPTO_KIND_BRS0).size(), 256u);
  EXPECT_TRUE(empty.entries.empty());
  // Entries in buckets 5 and 0: bucket 0's comes first in the entry list.
  for (const auto& [bucket, salt] : {std::pair{5u, 1u}, std::pair{0u, 2u}}) {
    ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(id_in_bucket(node.own_id(), bucket, salt), salt),
                                                         false));
  }
  const auto saved = node.table->serialize_bucket_map();
  const auto& buckets = saved.bucket_map.at(CRYPTO_KIND_BRS0);
  ASSERT_EQ(buckets.size(), 256u);
  ASSERT_EQ(saved.entries.size(), 2u);
  for (std::size_t i = 0; i < buckets.size(); ++i) EXPECT_EQ(buckets[i] == empty_bucket, i != 0 && i != 5) << i;
  const NodeId in_order[] = {id_in_bucket(node.own_id(), 0, 2), id_in_bucket(node.own_id(), 5, 1)};
  for (std::size_t i = 0; i < 2; ++i) {
    auto entry = read_bucket_entry(saved.entries[i]);
    ASSERT_TRUE(entry.has_value()) << saved.entries[i];
    EXPECT_TRUE(typed_key_group_contains(entry->node_ids, in_order[i])) << i;
  }
}

TEST(RtPersistence, AFailedInitThenTerminateKeepsTheSavedTable) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  const NodeId id = id_in_bucket(node.own_id(), 3, 9);
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(id, 9), false).has_value());
  const PublicKey pk = node.table->public_key(CRYPTO_KIND_BRS0);
  node.stop();

  // A start that cannot set up its keys terminates without writing anything.
  RtNode other;
  ASSERT_TRUE(other.start().has_value());
  const PublicKey foreign = other.table->public_key(CRYPTO_KIND_BRS0);
  node.configure = [&](BriselConfig& c) {
    typed_key_group_add(c.network.routing_table.public_keys, foreign);
  };
  // Configured public key with the stored secret of another pair: mismatch.
  EXPECT_FALSE(node.start().has_value());
  node.stop();
  node.configure = {};
  ASSERT_TRUE(node.start().has_value());
  EXPECT_EQ(node.table->public_key(CRYPTO_KIND_BRS0), pk);
  EXPECT_TRUE(node.table->lookup_node_ref(id)->has_value());
}

TEST(RtPersistence, ChangedBootstrapOrPasswordEmptiesTheTable) {
  testing::LogCapture logs;
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  const NodeId id = id_in_bucket(node.own_id(), 3, 9);
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(id, 9), false).has_value());
  node.stop();
  // Pieces are length-prefixed: "ab"+"cd" is not "abcd".
  node.configure = [](BriselConfig& c) { c.network.routing_table.bootstrap = {"ab", "cd"}; };
  ASSERT_TRUE(node.start().has_value());
  EXPECT_FALSE(node.table->lookup_node_ref(id)->has_value());
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(id, 9), false).has_value());
  node.stop();
  node.configure = [](BriselConfig& c) { c.network.routing_table.bootstrap = {"abcd"}; };
  ASSERT_TRUE(node.start().has_value());
  EXPECT_FALSE(node.table->lookup_node_ref(id)->has_value());
  EXPECT_GE(count_containing(logs, "rtab", "cache validity key changed, emptying routing table"), 3u);
}

TEST(RtPersistence, RelayOnlyEntriesArePurgedOnLoad) {
  testing::LogCapture logs;
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  const NodeId direct = id_in_bucket(node.own_id(), 2, 1);
  const NodeId relayed = id_in_bucket(node.own_id(), 2, 2);
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(direct, 1), false).has_value());
  auto via_relay = peer_info(relayed, RoutingDomain::PublicInternet, {});
  auto mutable_pi = std::make_shared<PeerInfo>(*via_relay);
  RelayInfo relay;
  relay.node_ids.items.push_back(direct);
  relay.dial_info_detail_list.push_back(udp({9, 9, 9, 9}, 1));
  mutable_pi->node_info.relay_info_list.push_back(relay);
  ASSERT_TRUE(node.table->register_node_with_peer_info(mutable_pi, false).has_value()) ;
  run(node.table->flush());
  node.stop();
  ASSERT_TRUE(node.start().has_value());
  EXPECT_TRUE(node.table->lookup_node_ref(direct)->has_value());
  EXPECT_FALSE(node.table->lookup_node_ref(relayed)->has_value());
  EXPECT_TRUE(logs.contains("rtab", "Purged 1 relay-only entries on load"));
}

// ---- health ----

TEST_F(RtTable, HealthCountsAndReadinessEvents) {
  testing::LogCapture logs;
  const NodeId a = id_in_bucket(node.own_id(), 1, 1);
  auto ref = node.table->register_node_with_peer_info(
      public_peer(a, 1, kStart, {Capability("RLAY"), Capability("SGNL"), Capability("ROUT"), Capability("DIAL")}), false);
  ASSERT_TRUE(ref.has_value());
  node.domains.public_internet->inbound_ready = true;
  node.table->update_health_state(RoutingDomainSet{});
  auto h = node.table->health();
  EXPECT_EQ(h->total, 1u);
  EXPECT_EQ(h->entries_by_state.at(BucketEntryState::Initial), 1u);
  EXPECT_TRUE(logs.contains("rtab", "Ready changed: PublicInternet"));
  const auto& s = node.domains.public_internet->entry_summary;
  EXPECT_EQ(s.combined.total.any_capabilities, 1u);
  EXPECT_EQ(s.combined.live.connectivity_capabilities, 1u);
  EXPECT_EQ(s.combined.responsive.any_capabilities, 0u);
  EXPECT_FALSE(node.table->routing_domain_ready(RoutingDomain::PublicInternet));
  node.domains.public_internet->outbound_ready = true;
  node.table->update_health_state(RoutingDomainSet{});
  EXPECT_TRUE(node.table->routing_domain_ready(RoutingDomain::PublicInternet));
  logs.clear();
  node.table->update_health_state(RoutingDomainSet{});
  EXPECT_EQ(count_containing(logs, "rtab", "Ready changed"), 0u);
  node.table->update_health_state(RoutingDomainSet::all());
  EXPECT_EQ(node.domains.public_internet->low_water_mark.per_crypto_kind.count(CRYPTO_KIND_BRS0), 1u);
}

}  // namespace
}  // namespace brisel::rt_test

namespace brisel::rt_test {
namespace {

// The RPC processor's reference to a table entry keys each message by the transport it went over,
// and every message also counts in the node-wide byte totals.
TEST(RtRpcNodeRef, MessagesCountPerTransportAndInTheNodeTotals) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  const NodeId a = id_in_bucket(node.own_id(), 5, 1);
  auto ref = node.table->create_node_ref({a});
  ASSERT_TRUE(ref.has_value()) << ref.error();
  const TableRPCNodeRef rpc_ref(FilteredNodeRef(*ref, NodeRefFilter{}, Sequencing::PreferUnordered));
  const RPCTransportType udp4{ProtocolType::UDP, AddressType::IPV4};
  const RPCTransportType tcp6{ProtocolType::TCP, AddressType::IPV6};
  rpc_ref.stats_question_rcvd(kStart + 1, 100, udp4);
  rpc_ref.stats_question_rcvd(kStart + 2, 200, tcp6);
  rpc_ref.stats_message_sent(kStart + 3, 50, true, tcp6);
  rpc_ref.stats_answer_rcvd(kStart + 3, kStart + 4, 70, tcp6);
  rpc_ref.stats_answer_sent(30, udp4);
  ref->entry()->with([&](const BucketEntryLiveState& st) {
    ASSERT_EQ(st.per_transport_stats.size(), 2u);
    EXPECT_EQ(st.per_transport_stats.at(TransportKey{ProtocolType::UDP, AddressType::IPV4}).messages_rcvd, 1u);
    // A question and an answer came over TCP/IPv6.
    EXPECT_EQ(st.per_transport_stats.at(TransportKey{ProtocolType::TCP, AddressType::IPV6}).messages_rcvd, 2u);
  });
  node.table->roll_transfers(kStart, kStart + 1'000'000);
  const TransferStatsDownUp totals = node.table->own_transfer_stats();
  EXPECT_EQ(totals.down.total, 370u);
  EXPECT_EQ(totals.up.total, 80u);
}

// An answer that came back over a route counts on the entry under that route's key alone: its
// round trip (nothing for an answer stamped before its question) and its size.
TEST(RtRpcNodeRef, RouteAnswersCountUnderTheirRouteOnTheEntry) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  auto ref = node.table->create_node_ref({id_in_bucket(node.own_id(), 5, 1)});
  ASSERT_TRUE(ref.has_value()) << ref.error();
  const TableRPCNodeRef rpc_ref(FilteredNodeRef(*ref, NodeRefFilter{}, Sequencing::PreferUnordered));
  const PublicKey r1{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0x31))};
  const PublicKey r2{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0x32))};
  rpc_ref.record_route_answer(r1, kStart, kStart + 4'000, 90);
  rpc_ref.record_route_answer(r1, kStart, kStart + 2'000, 10);
  rpc_ref.record_route_answer(r2, kStart + 5'000, kStart + 1'000, 7);
  ref->entry()->with([&](const BucketEntryLiveState& st) {
    ASSERT_EQ(st.per_route_stats.size(), 2u);
    const PerRouteStats& one = st.per_route_stats.at(r1);
    EXPECT_EQ(one.round_trip.fastest, 2'000u);
    EXPECT_EQ(one.round_trip.slowest, 4'000u);
    EXPECT_EQ(one.transfer_accounting.current_transfer.down, 100u);
    const PerRouteStats& two = st.per_route_stats.at(r2);
    EXPECT_EQ(two.round_trip.slowest, 0u);
    EXPECT_EQ(two.transfer_accounting.current_transfer.down, 7u);
    // Route answers are no direct messages of the node.
    EXPECT_TRUE(st.per_transport_stats.empty());
    EXPECT_EQ(st.rpc_stats.messages_rcvd, 0u);
  });
}

// The RPC processor reads a node's key in a domain through the table's own entry service.
TEST(RtRpcNodeRef, PublicKeyIsTheEntrysKeyForTheDomain) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  auto ref = node.table->create_node_ref({id_in_bucket(node.own_id(), 5, 1)});
  ASSERT_TRUE(ref.has_value()) << ref.error();
  const TableRPCNodeRef rpc_ref(FilteredNodeRef(*ref, NodeRefFilter{}, Sequencing::PreferUnordered));
  EXPECT_FALSE(rpc_ref.public_key_for_routing_domain(RoutingDomain::PublicInternet));
  auto info = std::make_shared<PeerInfo>();
  info->routing_domain = RoutingDomain::PublicInternet;
  info->node_info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 1))},
                                      CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 2))}};
  ref->operate_mut([&](BucketEntryLiveState& st) { st.domain(RoutingDomain::PublicInternet).peer_info = info; });
  const auto key = rpc_ref.public_key_for_routing_domain(RoutingDomain::PublicInternet);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->value.bytes, Bytes(32, 2));
  EXPECT_FALSE(rpc_ref.public_key_for_routing_domain(RoutingDomain::LocalNetwork));
}

// Without a peer info the best routing domain comes from the live last flows only: a TCP flow while
// its connection is open (no network runs here, so it is not), a UDP flow for 15 s after it was seen.
TEST(RtRpcNodeRef, BestRoutingDomainTakesOnlyLiveFlows) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  auto ref = node.table->create_node_ref({id_in_bucket(node.own_id(), 5, 1)});
  ASSERT_TRUE(ref.has_value()) << ref.error();
  const TableRPCNodeRef rpc_ref(FilteredNodeRef(*ref, NodeRefFilter{}, Sequencing::PreferUnordered));
  const Flow tcp{PeerAddress{SocketAddress{Address::ipv4({8, 8, 4, 4}), 5150}, ProtocolType::TCP}, std::nullopt};
  ref->operate_mut([&](BucketEntryLiveState& st) {
    st.last_flows[TransportKey{ProtocolType::TCP, AddressType::IPV4}] = {tcp, get_raw_timestamp()};
  });
  EXPECT_EQ(rpc_ref.best_routing_domain(), std::nullopt);
  Flow udp = tcp;
  udp.remote.protocol_type = ProtocolType::UDP;
  ref->operate_mut([&](BucketEntryLiveState& st) {
    st.last_flows[TransportKey{ProtocolType::UDP, AddressType::IPV4}] = {udp, get_raw_timestamp()};
  });
  EXPECT_EQ(rpc_ref.best_routing_domain(), std::optional<RoutingDomain>(RoutingDomain::PublicInternet));
}

}  // namespace
}  // namespace brisel::rt_test
