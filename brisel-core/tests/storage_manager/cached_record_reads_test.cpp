// Every road that reads a record it holds does so through the store's in-place update, so the read
// is a use of the record: it moves to the most recently used end of the store's cache, its touched
// time is new, and the write-back is logged as an update with its size accounted again. A road
// that only peeked would leave its record where it was, the next one evicted under the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brisel-core/src/storage_manager/inbound_dht_values.hpp"
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/tasks/check_outbound_watches.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/tests/storage_manager/txn_node_fixture.hpp"

namespace brisel {
namespace {

using namespace txn_test;

// What a store shows of its records at one moment.
struct CrrView {
  std::vector<RecordTableKey> order;  // least recently used first
  std::map<RecordTableKey, Timestamp> touched;
  std::uint64_t total = 0;
  std::size_t logged = 0;
};

template <class D>
CrrView crr_view(const RecordStore<D>& store) {
  return store.with_inner([](auto& index, auto&, auto&) {
    CrrView v;
    v.order = index.record_keys_lru_order();
    for (const auto& k : v.order) v.touched[k] = index.peek_record(k)->last_touched_ts;
    v.total = index.total_storage_space();
    v.logged = index.uncommitted_record_changes().size();
    return v;
  });
}

// The records `read` moved, in the order read, to the most recently used end; each touched anew
// and logged as an update from the version before to the cached one, at an unchanged size; the
// others left as they were.
template <class D>
void crr_expect_read(const RecordStore<D>& store, const CrrView& before, const std::vector<OpaqueRecordKey>& read) {
  const CrrView after = crr_view(store);
  // Compared as key texts, which a failure prints readably.
  std::vector<std::string> expected, got;
  for (const auto& k : before.order) {
    if (std::find(read.begin(), read.end(), k.record_key) == read.end()) expected.push_back(k.to_string());
  }
  for (const auto& k : read) expected.push_back(RecordTableKey{k}.to_string());
  for (const auto& k : after.order) got.push_back(k.to_string());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(after.total, before.total);
  store.with_inner([&](auto& index, auto&, auto&) {
    const auto& log = index.uncommitted_record_changes();
    for (const auto& k : before.order) {
      const bool is_read = std::find(read.begin(), read.end(), k.record_key) != read.end();
      SCOPED_TRACE(k.to_string() + (is_read ? " (read)" : " (not read)"));
      auto it = log.find(k);
      if (!is_read) {
        EXPECT_EQ(after.touched.at(k), before.touched.at(k));
        EXPECT_EQ(it, log.end());
        continue;
      }
      EXPECT_GT(after.touched.at(k), before.touched.at(k));
      if (it == log.end()) {
        ADD_FAILURE() << "no update logged";
        continue;
      }
      const auto* update = std::get_if<RecordChangeUpdate<D>>(&it->second);
      if (!update) {
        ADD_FAILURE() << "logged, but not as an update";
        continue;
      }
      EXPECT_EQ(update->old_record.last_touched_ts, before.touched.at(k));
      EXPECT_EQ(update->new_record.last_touched_ts, after.touched.at(k));
      EXPECT_EQ(update->new_record_size, update->old_record_size);
    }
  });
}

// The change inspections the watch check hands over, only counted.
struct CrrRoutines : StorageTaskRoutines {
  boost::asio::awaitable<void> inspect_record_changes(StorageManager&, RecordKey, ValueSubkeyRangeSet) override {
    co_return;
  }
  boost::asio::awaitable<void> inspect_record_changes_in_background_transaction(StorageManager&, RecordKey,
                                                                                ValueSubkeyRangeSet,
                                                                                TransactionMembership) override {
    co_return;
  }
};

struct CrrBench {
  ItmNode node;
  CrrRoutines routines;
  std::optional<OutboundTransactionHandle> transaction;
  StorageManager& m() { return *node.manager; }
  LocalRecordStore local() { return *m().local_record_store(); }
  RemoteRecordStore remote() { return *m().remote_record_store(); }
  const Crypto& crypto() { return *node.registry->lookup<Crypto>(); }

  // A record created (and so opened) here.
  RecordKey create() {
    auto created = itm_run(m().create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt,
                                             Sequencing::PreferOrdered, std::nullopt));
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().to_string());
    return created->key;
  }
  // A record another node wrote here.
  OpaqueRecordKey hold(const ItmRecord& r) {
    auto stored = itm_run(inbound_set_value(remote(), crypto(), r.key, 0, r.value(0, 1, {'Z', 'Z', 'Z', '0'}),
                                            r.descriptor, Target{itm_node(9)}));
    EXPECT_TRUE(stored.has_value() && stored->is_value());
    return r.key;
  }
};

struct CrrCase {
  const char* name;
  bool remote;
  // Sets the node up; returns the records the road reads, in the order it reads them.
  std::function<std::vector<OpaqueRecordKey>(CrrBench&)> arrange;
  std::function<void(CrrBench&, const std::vector<OpaqueRecordKey>&)> drive;
};

TEST(CachedRecordReads, EachRoadMovesWhatItReadsToTheRecentlyUsedEnd) {
  const std::vector<CrrCase> cases{
      {"rehydration check: the record's transaction membership", false,
       [](CrrBench& b) -> std::vector<OpaqueRecordKey> {
         const RecordKey t = b.create();
         // In an outbound transaction: the check stops after its first look.
         b.m().with_outbound_transactions([&](OutboundTransactionManager& book) {
           OutboundTransactionRecordParams params;
           params.record_key = t;
           auto created = book.create_transaction({params}, OutboundTransactionKind::Foreground);
           EXPECT_TRUE(created.has_value());
           if (created) b.transaction = *created;
         });
         return {t.opaque_record_key()};
       },
       [](CrrBench& b, const std::vector<OpaqueRecordKey>& keys) {
         auto out = itm_run(b.m().check_record_rehydration(keys[0], {}, 3, StopToken{}));
         ASSERT_FALSE(out.has_value());
         EXPECT_EQ(out.error(), BriselAPIError::try_again("not rehydrating while records is in transaction"));
         if (!b.transaction) return;
         b.m().with_outbound_transactions([&](OutboundTransactionManager& book) {
           auto state = book.drop_outbound_transaction(*b.transaction);
           ASSERT_TRUE(state.has_value());
           take_outbound_transaction_state(std::move(*state));
         });
       }},
      {"background transaction: the trigger's safety selection, then each member's signer", false,
       [](CrrBench& b) -> std::vector<OpaqueRecordKey> {
         const RecordKey trigger = b.create();
         const RecordKey member = b.create();
         const RecordKey outsider = b.create();
         // A trigger that is not open is read from the store.
         EXPECT_TRUE(itm_run(b.m().close_record(trigger)).has_value());
         auto marked = b.local().with_inner([&](auto& index, auto&, auto&) {
           return index.update_cached_record(RecordTableKey{member.opaque_record_key()}, [&](LocalRecord& record) {
             record.detail.transaction_membership =
                 TransactionMembership{{member.opaque_record_key()}, itm_brs0().generate_keypair()};
           });
         });
         EXPECT_TRUE(marked.has_value() && *marked);
         return {trigger.opaque_record_key(), member.opaque_record_key(), outsider.opaque_record_key()};
       },
       [](CrrBench& b, const std::vector<OpaqueRecordKey>& keys) {
         // The outsider has no signer: the run ends after reading it, before any begin.
         auto out = itm_run(b.m().run_background_transaction(
             TransactionMembership{{keys[1], keys[2]}, itm_brs0().generate_keypair()}, keys[0],
             [](OutboundTransactionHandle, std::vector<RecordKey>) -> boost::asio::awaitable<APIResult<ValueSubkeyRangeSet>> {
               co_return ValueSubkeyRangeSet{};
             }));
         ASSERT_FALSE(out.has_value());
         EXPECT_EQ(out.error(), BriselAPIError::generic("background transaction member has no stored operation signer: " +
                                                        typed_key_display(keys[2])));
       }},
      {"watch check: a due change inspection's transaction membership", false,
       [](CrrBench& b) -> std::vector<OpaqueRecordKey> {
         const RecordKey t = b.create();
         b.m().with_outbound_watches([&](OutboundWatchManager& book) {
           book.needs_change_inspection[t] = ChangeInspectionRequest{subkey_range_set_single(0), 0};
         });
         return {t.opaque_record_key()};
       },
       [](CrrBench& b, const std::vector<OpaqueRecordKey>&) {
         run_outbound_watch_check(b.m(), b.routines, get_monotonic_timestamp());
         EXPECT_TRUE(b.m().with_outbound_watches([](OutboundWatchManager& book) { return book.needs_change_inspection.empty(); }));
       }},
      {"value-changed notice: whether the record is in a transaction", false,
       [](CrrBench& b) -> std::vector<OpaqueRecordKey> {
         const RecordKey t = b.create();
         b.m().with_outbound_watches([&](OutboundWatchManager& book) {
           const PerNodeKey per_node{t, itm_node(4)};
           OutboundWatchPerNodeState st;
           st.watch_id = 7;
           st.count = 3;
           book.per_node_states[per_node] = st;
           OutboundWatchState state;
           state.nodes = {per_node};
           book.outbound_watches[t.opaque_record_key()] = OutboundWatch{t, state, std::nullopt};
         });
         return {t.opaque_record_key()};
       },
       [](CrrBench& b, const std::vector<OpaqueRecordKey>& keys) {
         // No subkeys: the notice ends right after the look.
         auto out = itm_run(b.m().inbound_value_changed(keys[0], {}, 2, nullptr, itm_node(4), 7));
         ASSERT_TRUE(out.has_value()) << out.error().to_string();
         EXPECT_TRUE(out->is_value());
         b.m().with_outbound_watches([&](OutboundWatchManager& book) {
           book.outbound_watches.clear();
           book.per_node_states.clear();
         });
       }},
      {"transaction begin: the record's descriptor", false,
       [](CrrBench& b) -> std::vector<OpaqueRecordKey> { return {b.create().opaque_record_key()}; },
       [](CrrBench& b, const std::vector<OpaqueRecordKey>& keys) {
         auto params = std::make_shared<OutboundTransactBeginParams>();
         params->record_params.record_key = RecordKey{keys[0].kind, keys[0].value, std::nullopt};
         // This node has no network: the fanout after the look fails.
         auto out = itm_run(b.m().outbound_transact_begin(params));
         EXPECT_FALSE(out.has_value());
       }},
      {"transaction command: the record's descriptor", false,
       [](CrrBench& b) -> std::vector<OpaqueRecordKey> { return {b.create().opaque_record_key()}; },
       [](CrrBench& b, const std::vector<OpaqueRecordKey>& keys) {
         auto p = std::make_shared<OutboundTransactCommandParams>();
         p->record_key = keys[0];
         p->command.kind = TransactCommandKind::End;
         p->required_consensus_count = 1;
         auto out = itm_run(b.m().outbound_transact_command(p));
         if (!out) {
           EXPECT_NE(out.error(), BriselAPIError::internal("record does not exist in transaction"));
         }
       }},
      {"inbound watch: the record's descriptor", true,
       [](CrrBench& b) -> std::vector<OpaqueRecordKey> { return {b.hold(ItmRecord{})}; },
       [](CrrBench& b, const std::vector<OpaqueRecordKey>& keys) {
         InboundWatchParameters params;
         params.subkeys = subkey_range_set_single(0);
         params.count = 1;
         params.watcher_member_id = itm_member(3);
         params.target = Target{itm_node(5)};
         auto out = itm_run(inbound_watch_value(b.remote(), b.crypto(), keys[0], params, std::nullopt));
         ASSERT_TRUE(out.has_value()) << out.error().to_string();
         ASSERT_TRUE(out->is_value());
         EXPECT_TRUE(std::holds_alternative<InboundWatchOutcome::Added>(out->get().value));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrrBench b;
    const auto read = c.arrange(b);
    // Written after the arrangement, so everything the road reads starts behind it.
    if (c.remote) {
      b.hold(ItmRecord{});
    } else {
      b.create();
    }
    auto view = [&] { return c.remote ? crr_view(b.remote()) : crr_view(b.local()); };
    ASSERT_TRUE(itm_run(c.remote ? b.remote().flush() : b.local().flush()).has_value());
    const CrrView before = view();
    ASSERT_EQ(before.logged, 0u);
    ASSERT_EQ(before.order.size(), read.size() + 1);
    ASSERT_NE(before.order.back().record_key, read.back());
    c.drive(b, read);
    if (c.remote) {
      crr_expect_read(b.remote(), before, read);
    } else {
      crr_expect_read(b.local(), before, read);
    }
  }
}

}  // namespace
}  // namespace brisel
