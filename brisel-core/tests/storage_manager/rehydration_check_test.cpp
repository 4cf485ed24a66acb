// The rehydration check over a started storage manager with a scripted network inspection: which
// locally stored subkeys are queued as offline writes against the network's numbers and consensus
// counts, every subkey when the network shows no descriptor, and the refusals (offline, in a
// transaction, a record neither open nor stored, a record written within a transaction).
#include <gtest/gtest.h>

#include <mutex>

#include "brisel-core/tests/record_store/record_store_test_support.hpp"
#include "brisel-core/tests/storage_manager/txn_node_fixture.hpp"

namespace brisel {
namespace {

using namespace txn_test;

ValueSubkeyRangeSet rhc_set(std::initializer_list<ValueSubkey> list) {
  ValueSubkeyRangeSet out;
  for (auto s : list) out.insert(s);
  return out;
}

// What the scripted network answers, and what it was asked.
struct RhcNetwork {
  std::mutex mutex;
  std::vector<std::optional<ValueSeqNum>> seqs;
  std::vector<std::size_t> consensus;
  bool with_descriptor = true;
  std::vector<ValueSubkeyRangeSet> asked;
};

struct RhcNode {
  std::shared_ptr<RhcNetwork> network = std::make_shared<RhcNetwork>();
  ItmNode node{std::nullopt, [net = network](StorageManagerOptions& o) {
                 o.rehydration_inspection = [net](OpaqueRecordKey, ValueSubkeyRangeSet subkeys, SafetySelection)
                     -> boost::asio::awaitable<APIResult<OutboundInspectValueOutcome>> {
                   std::lock_guard lock(net->mutex);
                   net->asked.push_back(subkeys);
                   OutboundInspectValueOutcome out;
                   out.inspection.subkeys = subkeys;
                   std::size_t i = 0;
                   for (const auto& [first, last] : subkeys.ranges()) {
                     for (std::uint64_t s = first; s <= last; ++s, ++i) {
                       out.inspection.seqs.push_back(i < net->seqs.size() ? net->seqs[i] : std::nullopt);
                       ValueFanoutResult r;
                       r.kind = ValueFanoutKind::Consensus;
                       const std::size_t n = i < net->consensus.size() ? net->consensus[i] : 0;
                       for (std::size_t k = 0; k < n; ++k) r.consensus_nodes.push_back(itm_node(static_cast<std::uint8_t>(k + 1)));
                       r.value_nodes = r.consensus_nodes;
                       out.subkey_results.push_back(std::move(r));
                     }
                   }
                   if (net->with_descriptor) out.inspection.descriptor = std::make_shared<SignedValueDescriptor>();
                   co_return out;
                 };
               }};
  StorageManager& m() { return *node.manager; }

  // A record of `count` subkeys created here, with a local value of `seq` at each subkey listed.
  RecordKey record(std::uint16_t count, std::initializer_list<ValueSubkey> stored, ValueSeqNum seq) {
    auto created = itm_run(m().create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{count}, std::nullopt,
                                             Sequencing::PreferOrdered, std::nullopt));
    EXPECT_TRUE(created.has_value());
    for (auto s : stored) {
      EXPECT_TRUE(itm_run(m().store_local_subkey(created->key.opaque_record_key(), s, rs_test::value(seq, 8))).has_value());
    }
    return created->key;
  }
  APIResult<RehydrationReport> check(const RecordKey& key, ValueSubkeyRangeSet subkeys, std::uint64_t consensus) {
    return itm_run(m().check_record_rehydration(key.opaque_record_key(), std::move(subkeys), consensus, StopToken{}));
  }
  ValueSubkeyRangeSet queued(const RecordKey& key) {
    auto table = m().offline_subkey_writes();
    const auto* entry = table.find(key.opaque_record_key());
    return entry ? entry->subkeys : ValueSubkeyRangeSet{};
  }
  void online() { m().on_routing_domain_ready({RoutingDomain::PublicInternet, true, true}); }
};

TEST(RehydrationCheck, QueuesWhatTheNetworkLacksAtTheConsensusCount) {
  RhcNode n;
  n.online();
  // Local seq 7 everywhere; consensus count 3. The network: 7 on 2 nodes, 8 on 1, 6 on 5, none,
  // 7 on 3, 8 on 3.
  const auto key = n.record(6, {0, 1, 2, 3, 4, 5}, 7);
  {
    std::lock_guard lock(n.network->mutex);
    n.network->seqs = {7, 8, 6, std::nullopt, 7, 8};
    n.network->consensus = {2, 1, 5, 0, 3, 3};
  }
  auto report = n.check(key, {}, 3);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->subkeys, subkey_range_set_full());  // an empty request covers every subkey
  EXPECT_EQ(report->rehydrated, rhc_set({0, 1, 2, 3}));
  EXPECT_EQ(n.queued(key), rhc_set({0, 1, 2, 3}));
  // Only the stored subkeys were asked about.
  EXPECT_EQ(n.network->asked.back(), rhc_set({0, 1, 2, 3, 4, 5}));
}

TEST(RehydrationCheck, NoDescriptorOnTheNetworkQueuesEveryStoredSubkey) {
  RhcNode n;
  n.online();
  const auto key = n.record(4, {1, 3}, 2);
  {
    std::lock_guard lock(n.network->mutex);
    n.network->seqs = {9, 9};
    n.network->consensus = {9, 9};
    n.network->with_descriptor = false;
  }
  auto report = n.check(key, rhc_set({0, 1, 2, 3}), 3);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->rehydrated, rhc_set({1, 3}));
  EXPECT_EQ(n.queued(key), rhc_set({1, 3}));

  // Nothing stored: nothing asked of the network, nothing queued.
  const auto empty = n.record(2, {}, 1);
  const auto asked = n.network->asked.size();
  auto none = n.check(empty, {}, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rehydrated.empty());
  EXPECT_EQ(n.network->asked.size(), asked);
}

TEST(RehydrationCheck, Refusals) {
  RhcNode n;
  const auto key = n.record(2, {0}, 1);
  // Offline: TryAgain after the local look, before any network traffic.
  auto offline = n.check(key, {}, 3);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error(), BriselAPIError::try_again("offline, try again later"));
  EXPECT_TRUE(n.network->asked.empty());
  n.online();

  // In an outbound transaction: TryAgain, and the request is filed again by the task.
  const auto handle = n.m().with_outbound_transactions([&](OutboundTransactionManager& book) {
    OutboundTransactionRecordParams params;
    params.record_key = key;
    return *book.create_transaction({params}, OutboundTransactionKind::Foreground);
  });
  auto busy = n.check(key, {}, 3);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), BriselAPIError::try_again("not rehydrating while records is in transaction"));
  n.m().with_outbound_transactions([&](OutboundTransactionManager& book) {
    auto state = book.drop_outbound_transaction(handle);
    ASSERT_TRUE(state.has_value());
    take_outbound_transaction_state(std::move(*state));
  });

  // Neither open nor stored.
  const OpaqueRecordKey stranger{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0x5A))};
  auto unknown = itm_run(n.m().check_record_rehydration(stranger, {}, 3, StopToken{}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), BriselAPIError::key_not_found(stranger));

  // Written within a transaction: rehydrated with its transaction's records inside a background
  // transaction, never through the record's own inspection (this node has no network to begin on).
  auto local = n.m().local_record_store();
  ASSERT_TRUE(local.has_value());
  auto marked = local->with_inner([&](auto& index, auto&, auto&) {
    return index.update_cached_record(RecordTableKey{key.opaque_record_key()}, [&](LocalRecord& record) {
      record.detail.transaction_membership = TransactionMembership{{key.opaque_record_key()}, itm_brs0().generate_keypair()};
    });
  });
  ASSERT_TRUE(marked.has_value() && *marked);
  std::size_t asked_before = 0;
  {
    std::lock_guard lock(n.network->mutex);
    asked_before = n.network->asked.size();
  }
  auto member = n.check(key, {}, 3);
  ASSERT_FALSE(member.has_value());
  EXPECT_NE(member.error().kind(), BriselAPIError::Kind::Unimplemented);
  std::lock_guard lock(n.network->mutex);
  EXPECT_EQ(n.network->asked.size(), asked_before);
}

}  // namespace
}  // namespace brisel
