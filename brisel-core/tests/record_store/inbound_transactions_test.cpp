// Other nodes' transactions on a real remote store (SQLite files): begin admission by writer and
// store-wide caps, seqs from the begin snapshot, staging rules, end's lock and snapshot check,
// commit writing all staged values at once (and refusing to overwrite a newer write), expiry and
// its lock, and a seeded model run of several signers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/tests/record_store/inbound_transaction_fixture.hpp"

namespace brisel {
namespace {

using namespace rs_test;
using boost::asio::awaitable;

// A DFLT or SMPL descriptor (owner public_key(1)); members' keys are member_id(fill)'s bytes.
std::shared_ptr<const SignedValueDescriptor> smpl_descriptor(std::uint16_t o_cnt,
                                                             std::vector<std::pair<std::uint8_t, std::uint16_t>> members) {
  auto d = std::make_shared<SignedValueDescriptor>();
  d->owner = public_key(1);
  DHTSchemaSMPL s{o_cnt, {}};
  for (auto [fill, count] : members) s.members.push_back(DHTSchemaSMPLMember{BareMemberId(Bytes(32, fill)), count});
  d->schema_data = encode_dht_schema(DHTSchema{s});
  d->signature = signature(1);
  return d;
}

NodeId itx_node(std::uint8_t fill) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, fill))}; }

struct ItxStore {
  explicit ItxStore(RecordStoreLimits limits = txn_limits(), InboundTransactionCaps caps = {})
      : store(*test::run(RemoteRecordStore::open("remote", limits, *tables.record_table, *tables.subkey_table,
                                                 "node-rs", locks))),
        ctx(txn_context(clock, caps)) {}

  APIResult<InboundBeginOutcome> begin(const OpaqueRecordKey& key, InboundBeginParams params) {
    return test::run(begin_inbound_transaction(store, key, std::move(params), ctx));
  }
  // The id of an opened transaction (0 when the begin did not open one).
  InboundTransactionId open(const OpaqueRecordKey& key, MemberId signer,
                            std::shared_ptr<const SignedValueDescriptor> descriptor = {},
                            std::optional<NodeId> sender = std::nullopt) {
    auto r = begin(key, begin_params(std::move(signer), std::move(descriptor), false, std::move(sender)));
    if (!r) return 0;
    const auto* opened = std::get_if<InboundBeginOpened>(&*r);
    return opened ? opened->transaction_id : 0;
  }
  APIResult<TransactCommandOutcome<InboundCommandOutcome>> command(const OpaqueRecordKey& key, InboundTransactionId id,
                                                                   TransactCommand c,
                                                                   std::optional<ValueSubkey> subkey = std::nullopt,
                                                                   std::optional<SharedSignedValueData> v = std::nullopt) {
    return test::run(run_inbound_transact_command(store, key, id, c, subkey, std::move(v), ctx));
  }
  // The command's outcome, with "not open" read as NotValid.
  InboundCommandOutcome outcome(const OpaqueRecordKey& key, InboundTransactionId id, TransactCommand c,
                                std::optional<ValueSubkey> subkey = std::nullopt,
                                std::optional<SharedSignedValueData> v = std::nullopt) {
    auto r = command(key, id, c, subkey, std::move(v));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r || std::holds_alternative<TransactNotOpen>(*r)) return InboundCommandNotValid{};
    return std::get<InboundCommandOutcome>(*r);
  }
  bool done(const InboundCommandOutcome& o) { return std::holds_alternative<InboundCommandDone>(o); }
  std::optional<ValueSeqNum> stored_seq(const OpaqueRecordKey& key, ValueSubkey subkey) {
    auto r = test::run(store.get_subkey(key, subkey, false));
    if (!r || !*r || !(*r)->value) return std::nullopt;
    return value_seq(**(*r)->value);
  }
  bool allocated(InboundTransactionId id) { return *store.is_transaction_id_allocated(id); }
  std::optional<InboundTransactionId> lock_of(const OpaqueRecordKey& key) {
    return store.with_inner([&](auto&, auto&, InboundTransactions& t) -> std::optional<InboundTransactionId> {
      const auto* list = t.record_transactions_get(key);
      return list ? list->lock : std::nullopt;
    });
  }
  void write(const OpaqueRecordKey& key, ValueSubkey subkey, SharedSignedValueData v) {
    ASSERT_TRUE(test::run(store.set_subkey(key, subkey, std::move(v), InboundWatchUpdateMode::NoUpdate, std::nullopt,
                                           false))
                    .has_value());
  }
  void add_record(const OpaqueRecordKey& key, std::uint16_t o_cnt) {
    ASSERT_TRUE(test::run(store.new_record(key, new_record(o_cnt))).has_value());
  }

  StoreTables tables;
  std::shared_ptr<RecordStoreRecordLockTable> locks = std::make_shared<RecordStoreRecordLockTable>("node-rs");
  RemoteRecordStore store;
  TxnClock clock;
  InboundTransactionContext ctx;
};

TEST(InboundTransactBegin, WriterLimitsAndSeqs) {
  ItxStore s;
  const auto key = record_key(1);
  // SMPL with o_cnt 2 and members of 3 and 4 subkeys, not held here: 9 absent seqs.
  const auto d = smpl_descriptor(2, {{2, 3}, {3, 4}});
  auto need = s.begin(key, begin_params(member_id(2)));
  ASSERT_TRUE(need.has_value());
  EXPECT_TRUE(std::holds_alternative<InboundBeginNeedDescriptor>(*need));
  auto first = s.begin(key, begin_params(member_id(2), d));
  ASSERT_TRUE(first.has_value());
  const auto& opened = std::get<InboundBeginOpened>(*first);
  EXPECT_EQ(opened.seqs, std::vector<std::optional<ValueSeqNum>>(9));
  EXPECT_NE(opened.transaction_id, 0u);
  EXPECT_EQ(opened.opt_descriptor, nullptr);  // kept, not sent back unasked

  struct Case {
    const char* what;
    MemberId signer;
    bool opens;
  };
  // Member limit 1 per member (owner included), public limit 4 shared by every non-member.
  const std::vector<Case> cases{
      {"member 2 again", member_id(2), false},
      {"member 3", member_id(3), true},
      {"owner", owner_member(), true},
      {"owner again", owner_member(), false},
      {"public a", member_id(0x40), true},
      {"public b", member_id(0x41), true},
      {"public a again", member_id(0x40), true},
      {"public c", member_id(0x42), true},
      {"fifth public", member_id(0x43), false},
  };
  for (const auto& c : cases) {
    auto r = s.begin(key, begin_params(c.signer, d));
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(std::holds_alternative<InboundBeginOpened>(*r), c.opens) << c.what;
    if (!c.opens) {
      EXPECT_TRUE(std::holds_alternative<InboundBeginLimitReached>(*r)) << c.what;
    }
  }

  // A held record: its own descriptor and stored seqs, the descriptor sent back when wanted.
  const auto held = record_key(2);
  s.add_record(held, 5);
  s.write(held, 1, value(4, 10));
  s.write(held, 3, value(9, 10));
  auto wanted = s.begin(held, begin_params(member_id(0x50), nullptr, true));
  ASSERT_TRUE(wanted.has_value());
  const auto& w = std::get<InboundBeginOpened>(*wanted);
  EXPECT_EQ(w.seqs, (std::vector<std::optional<ValueSeqNum>>{std::nullopt, 4, std::nullopt, 9, std::nullopt}));
  ASSERT_NE(w.opt_descriptor, nullptr);
  EXPECT_EQ(*w.opt_descriptor, *descriptor(5));
}

TEST(InboundTransactBegin, StoreWideCapsBoundFreshKeys) {
  InboundTransactionCaps caps;
  caps.max_open_transactions = 5;
  caps.max_transactions_per_sender = 2;
  caps.max_staged_bytes = 1'000'000;
  ItxStore s(txn_limits(), caps);
  const auto d = descriptor(3);
  // One sender under fresh keys: its third is refused, another sender goes on until the node cap.
  EXPECT_NE(s.open(record_key(10), member_id(0x40), d, itx_node(1)), 0u);
  EXPECT_NE(s.open(record_key(11), member_id(0x40), d, itx_node(1)), 0u);
  auto third = s.begin(record_key(12), begin_params(member_id(0x40), d, false, itx_node(1)));
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(std::holds_alternative<InboundBeginLimitReached>(*third));
  EXPECT_NE(s.open(record_key(13), member_id(0x40), d, itx_node(2)), 0u);
  EXPECT_NE(s.open(record_key(14), member_id(0x40), d, itx_node(2)), 0u);
  const auto last = s.open(record_key(15), member_id(0x40), d, itx_node(3));
  EXPECT_NE(last, 0u);
  auto over = s.begin(record_key(16), begin_params(member_id(0x40), d, false, itx_node(4)));
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(std::holds_alternative<InboundBeginLimitReached>(*over));
  // A rollback frees its place and its sender's count.
  EXPECT_TRUE(s.done(s.outcome(record_key(15), last, TransactCommand::Rollback)));
  EXPECT_NE(s.open(record_key(16), member_id(0x40), d, itx_node(4)), 0u);

  // Staged bytes: a set past the cap drops its transaction; at the cap no begin is admitted.
  InboundTransactionCaps small;
  small.max_staged_bytes = 2 * value_stored_size(*value(1, 1000));
  ItxStore t(txn_limits(), small);
  const auto a = t.open(record_key(1), member_id(0x40), d);
  const auto b = t.open(record_key(2), member_id(0x41), d);
  EXPECT_TRUE(t.done(t.outcome(record_key(1), a, TransactCommand::Set, 0, value(1, 1000))));
  EXPECT_TRUE(t.done(t.outcome(record_key(1), a, TransactCommand::Set, 0, value(2, 1000))));  // replaces, same size
  EXPECT_TRUE(t.done(t.outcome(record_key(2), b, TransactCommand::Set, 0, value(1, 1000))));
  auto at_cap = t.begin(record_key(3), begin_params(member_id(0x42), d));
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_TRUE(std::holds_alternative<InboundBeginLimitReached>(*at_cap));
  EXPECT_EQ(t.outcome(record_key(2), b, TransactCommand::Set, 1, value(1, 10)), InboundCommandOutcome{InboundCommandNotValid{}});
  EXPECT_FALSE(t.allocated(b));
  EXPECT_NE(t.open(record_key(3), member_id(0x42), d), 0u);  // b's bytes were released
}

// Node ids cost nothing: the address block a begin came from is capped as well, and a record a
// transaction creates is counted against the node and block that began it.
TEST(InboundTransactBegin, OneAddressBlockIsCappedWhateverNodeIdsItUses) {
  InboundTransactionCaps caps;
  caps.max_transactions_per_sender_block = 3;
  ItxStore s(txn_limits(), caps);
  const auto d = descriptor(3);
  auto from = [&](std::uint8_t key, std::uint8_t node, std::string block) {
    auto p = begin_params(member_id(0x40), d, false, itx_node(node));
    p.sender_block = std::move(block);
    auto r = s.begin(record_key(key), std::move(p));
    EXPECT_TRUE(r.has_value());
    const auto* opened = r ? std::get_if<InboundBeginOpened>(&*r) : nullptr;
    return opened ? opened->transaction_id : InboundTransactionId{0};
  };
  const std::string attacker = "203.0.113.5";
  const auto first = from(20, 1, attacker);
  EXPECT_NE(first, 0u);
  EXPECT_NE(from(21, 2, attacker), 0u);
  EXPECT_NE(from(22, 3, attacker), 0u);
  EXPECT_EQ(from(23, 4, attacker), 0u);  // a fresh node id from the same block
  EXPECT_NE(from(24, 5, "198.51.100.1"), 0u);
  // The first one commits: its place is freed and the record it made is counted against it.
  EXPECT_TRUE(s.done(s.outcome(record_key(20), first, TransactCommand::Set, 0, value(1, 10))));
  EXPECT_TRUE(s.done(s.outcome(record_key(20), first, TransactCommand::End)));
  EXPECT_TRUE(s.done(s.outcome(record_key(20), first, TransactCommand::Commit)));
  const auto creator = s.store.with_inner([](auto& index, auto&, auto&) {
    const auto* r = index.peek_record(RecordTableKey{record_key(20)});
    return r ? r->detail.creator : std::nullopt;
  });
  EXPECT_EQ(creator, (RecordCreator{itx_node(1), attacker}));
  EXPECT_NE(from(23, 4, attacker), 0u);
}

// Places are shared by weight: blocks that hold every place (beginning again as each deadline
// passes) make room for a lighter block, and within the one block every routed begin counts as,
// a last hop that holds the block's places makes room for another. Groups of equal weight keep
// theirs, and a transaction already ended is never the one given up.
TEST(InboundTransactBegin, HeavyBlocksAndHopsGiveWayToLighterOnes) {
  InboundTransactionCaps caps;
  caps.max_open_transactions = 8;
  caps.max_transactions_per_sender = 8;
  caps.max_transactions_per_sender_block = 4;
  ItxStore s(txn_limits(), caps);
  const auto d = descriptor(3);
  std::uint8_t next_key = 40;
  auto from = [&](std::uint8_t node, std::string block) {
    auto p = begin_params(member_id(0x40), d, false, itx_node(node));
    p.sender_block = std::move(block);
    // Each begin a moment after the last: "oldest" is by deadline, and ids are random.
    ++s.clock.now;
    auto r = s.begin(record_key(next_key++), std::move(p));
    EXPECT_TRUE(r.has_value());
    const auto* opened = r ? std::get_if<InboundBeginOpened>(&*r) : nullptr;
    return opened ? opened->transaction_id : InboundTransactionId{0};
  };
  // Two attacker blocks hold all eight places; the first one's first transaction is ended.
  std::vector<InboundTransactionId> attacker;
  for (int i = 0; i < 8; ++i) attacker.push_back(from(1, i < 4 ? "203.0.113.5" : "203.0.113.6"));
  for (auto id : attacker) ASSERT_NE(id, 0u);
  const std::uint8_t ended_key = 40;
  EXPECT_TRUE(s.done(s.outcome(record_key(ended_key), attacker[0], TransactCommand::Set, 0, value(1, 10))));
  EXPECT_TRUE(s.done(s.outcome(record_key(ended_key), attacker[0], TransactCommand::End)));
  // An honest block gets in, in the place of the oldest not ended transaction of a heaviest block.
  const auto honest = from(9, "198.51.100.1");
  EXPECT_NE(honest, 0u);
  EXPECT_TRUE(s.allocated(attacker[0]));
  EXPECT_FALSE(s.allocated(attacker[1]));
  // The attacker beginning again finds no lighter block to take from; a fresh node id of its full
  // block takes the place of one of that block's own.
  EXPECT_EQ(from(1, "203.0.113.5"), 0u);
  EXPECT_NE(from(2, "203.0.113.6"), 0u);
  EXPECT_FALSE(s.allocated(attacker[4]));
  EXPECT_TRUE(s.allocated(honest));
  // The ended transaction still commits.
  EXPECT_TRUE(s.done(s.outcome(record_key(ended_key), attacker[0], TransactCommand::Commit)));

  // Routed begins all count as one block: one last hop holding its places makes room for another.
  ItxStore r(txn_limits(), caps);
  std::uint8_t routed_key = 80;
  auto routed = [&](std::uint8_t hop) {
    auto p = begin_params(member_id(0x40), d, false, itx_node(hop));
    p.sender_block = "routed";
    ++r.clock.now;
    auto got = r.begin(record_key(routed_key++), std::move(p));
    EXPECT_TRUE(got.has_value());
    const auto* opened = got ? std::get_if<InboundBeginOpened>(&*got) : nullptr;
    return opened ? opened->transaction_id : InboundTransactionId{0};
  };
  std::vector<InboundTransactionId> over_one_hop;
  for (int i = 0; i < 4; ++i) over_one_hop.push_back(routed(21));
  for (auto id : over_one_hop) ASSERT_NE(id, 0u);
  EXPECT_NE(routed(31), 0u);
  EXPECT_FALSE(r.allocated(over_one_hop[0]));
  // Each fresh hop takes from the heaviest until every hop holds one place; then none gives way.
  EXPECT_NE(routed(32), 0u);
  EXPECT_NE(routed(33), 0u);
  EXPECT_EQ(routed(34), 0u);
  EXPECT_TRUE(r.allocated(over_one_hop[3]));
}

TEST(InboundTransactBegin, ExpirationSaturates) {
  RecordStoreLimits limits = txn_limits();
  limits.transaction_timeout = ~TimestampDuration{0} - 10;
  ItxStore s(limits);
  auto r = s.begin(record_key(1), begin_params(member_id(0x40), descriptor(2)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<InboundBeginOpened>(*r).expiration, ~Timestamp{0});
}

TEST(InboundTransactCommand, StageEndCommitReadsBack) {
  ItxStore s;
  const auto key = record_key(1);
  s.add_record(key, 4);
  s.write(key, 0, value(5, 10, 1));
  const auto id = s.open(key, member_id(0x40));
  ASSERT_NE(id, 0u);
  s.clock.now += 1000;
  const Timestamp later = s.clock.now + txn_limits().transaction_timeout;
  // Same seq as stored at begin: not staged, answered with the stored value; higher: staged.
  const auto same = value(5, 10, 2);
  auto refused = s.outcome(key, id, TransactCommand::Set, 0, same);
  ASSERT_TRUE(s.done(refused));
  const auto& r = std::get<InboundCommandDone>(refused);
  ASSERT_TRUE(r.opt_value && *r.opt_value);
  EXPECT_EQ(value_seq(**r.opt_value), 5u);
  EXPECT_EQ(r.expiration, later);
  EXPECT_EQ(s.outcome(key, id, TransactCommand::Set, 0, value(6, 10)),
            InboundCommandOutcome(InboundCommandDone{0, later, std::nullopt}));
  EXPECT_EQ(s.outcome(key, id, TransactCommand::Set, 2, value(1, 10)),
            InboundCommandOutcome(InboundCommandDone{2, later, std::nullopt}));
  // Gets read the record as it was at begin, never the staged values.
  auto got = s.outcome(key, id, TransactCommand::Get, 2);
  EXPECT_EQ(std::get<InboundCommandDone>(got).opt_value, std::optional<SharedSignedValueData>{});
  // Commit before end: bad lock state, dropped.
  const auto early = s.open(key, member_id(0x41));
  EXPECT_TRUE(s.done(s.outcome(key, early, TransactCommand::Set, 1, value(1, 10))));
  EXPECT_EQ(s.outcome(key, early, TransactCommand::Commit), InboundCommandOutcome{InboundCommandNotValid{}});
  EXPECT_FALSE(s.allocated(early));

  test::LogCapture logs;
  ASSERT_TRUE(s.done(s.outcome(key, id, TransactCommand::End)));
  EXPECT_EQ(s.lock_of(key), std::optional<InboundTransactionId>(id));
  ASSERT_TRUE(s.done(s.outcome(key, id, TransactCommand::End)));  // again: only extended
  EXPECT_EQ(logs.count("transaction ended twice, just extending expiration: id=" + std::to_string(id)), 1u);
  // An end while another transaction holds the record drops the later one.
  const auto other = s.open(key, member_id(0x42));
  EXPECT_TRUE(s.done(s.outcome(key, other, TransactCommand::Set, 3, value(1, 10))));
  EXPECT_EQ(s.outcome(key, other, TransactCommand::End), InboundCommandOutcome{InboundCommandNotValid{}});  // locked
  EXPECT_FALSE(s.allocated(other));

  EXPECT_EQ(s.outcome(key, id, TransactCommand::Commit), InboundCommandOutcome(InboundCommandDone{std::nullopt, 0, std::nullopt}));
  EXPECT_FALSE(s.allocated(id));
  EXPECT_FALSE(s.lock_of(key).has_value());
  EXPECT_EQ(s.stored_seq(key, 0), std::optional<ValueSeqNum>(6));
  EXPECT_EQ(s.stored_seq(key, 2), std::optional<ValueSeqNum>(1));
  EXPECT_EQ(s.stored_seq(key, 1), std::nullopt);
  EXPECT_EQ(s.locks->table().live_entries(), 0u);
}

TEST(InboundTransactCommand, ARecordNotHeldIsCreatedAtCommitAndSurvivesARestart) {
  ItxStore s;
  const auto key = record_key(7);
  const auto id = s.open(key, member_id(0x40), descriptor(3));
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(s.done(s.outcome(key, id, TransactCommand::Set, 1, value(3, 40))));
  EXPECT_TRUE(s.done(s.outcome(key, id, TransactCommand::End)));
  EXPECT_TRUE(s.done(s.outcome(key, id, TransactCommand::Commit)));
  EXPECT_TRUE(s.store.contains_record(key));
  auto reopened = *test::run(RemoteRecordStore::open("remote", txn_limits(), *s.tables.record_table,
                                                     *s.tables.subkey_table, "node-rs",
                                                     std::make_shared<RecordStoreRecordLockTable>("node-rs")));
  auto read = test::run(reopened.get_subkey(key, 1, true));
  ASSERT_TRUE(read.has_value() && read->has_value() && (*read)->value);
  EXPECT_EQ(value_seq(**(*read)->value), 3u);
}

TEST(InboundTransactCommand, WritesBetweenStepsAreNeverOverwritten) {
  ItxStore s;
  const auto key = record_key(1);
  s.add_record(key, 3);
  s.write(key, 0, value(1, 10));
  // A write between begin and end: end refuses and frees the record's lock.
  const auto a = s.open(key, member_id(0x40));
  EXPECT_TRUE(s.done(s.outcome(key, a, TransactCommand::Set, 0, value(5, 10))));
  s.write(key, 0, value(2, 10));
  {
    test::LogCapture logs;
    EXPECT_EQ(s.outcome(key, a, TransactCommand::End), InboundCommandOutcome{InboundCommandNotValid{}});
    EXPECT_EQ(logs.count("end snapshot mismatch"), 1u);
  }
  EXPECT_FALSE(s.lock_of(key).has_value());
  EXPECT_FALSE(s.allocated(a));

  // A write between end and commit (a SetValue takes no record-store transaction lock): the
  // commit compares staged with stored seqs and refuses; the newer write stays.
  const auto b = s.open(key, member_id(0x40));
  EXPECT_TRUE(s.done(s.outcome(key, b, TransactCommand::Set, 0, value(6, 10))));
  EXPECT_TRUE(s.done(s.outcome(key, b, TransactCommand::End)));
  s.write(key, 0, value(9, 10));
  test::LogCapture logs;
  EXPECT_EQ(s.outcome(key, b, TransactCommand::Commit), InboundCommandOutcome{InboundCommandNotValid{}});
  EXPECT_EQ(logs.count("commit snapshot mismatch"), 1u);
  EXPECT_EQ(s.stored_seq(key, 0), std::optional<ValueSeqNum>(9));
  EXPECT_FALSE(s.allocated(b));
  EXPECT_FALSE(s.lock_of(key).has_value());
}

TEST(InboundTransactCommand, OutOfSchemaRollbackAndExpiry) {
  ItxStore s;
  const auto key = record_key(1);
  s.add_record(key, 3);
  struct Case {
    const char* what;
    TransactCommand command;
    std::optional<SharedSignedValueData> v;
  };
  for (const auto& c : std::vector<Case>{{"get", TransactCommand::Get, std::nullopt},
                                         {"set", TransactCommand::Set, value(1, 10)}}) {
    const auto id = s.open(key, member_id(0x40));
    EXPECT_EQ(s.outcome(key, id, c.command, 3, c.v), InboundCommandOutcome{InboundCommandOutOfSchema{}}) << c.what;
    EXPECT_EQ(s.outcome(key, id, TransactCommand::Get, 0), InboundCommandOutcome{InboundCommandNotValid{}}) << c.what;
  }
  // Rollback with an id of another record: refused, the transaction stays.
  const auto id = s.open(key, member_id(0x40));
  s.add_record(record_key(2), 1);
  EXPECT_EQ(s.outcome(record_key(2), id, TransactCommand::Rollback), InboundCommandOutcome{InboundCommandNotValid{}});
  EXPECT_TRUE(s.allocated(id));
  EXPECT_EQ(s.outcome(key, id, TransactCommand::Rollback), InboundCommandOutcome(InboundCommandDone{std::nullopt, 0, std::nullopt}));
  EXPECT_FALSE(s.allocated(id));

  // A set after end drops the transaction and frees the record.
  const auto late = s.open(key, member_id(0x41));
  EXPECT_TRUE(s.done(s.outcome(key, late, TransactCommand::Set, 0, value(1, 10))));
  EXPECT_TRUE(s.done(s.outcome(key, late, TransactCommand::End)));
  EXPECT_EQ(s.outcome(key, late, TransactCommand::Set, 1, value(1, 10)), InboundCommandOutcome{InboundCommandNotValid{}});
  EXPECT_FALSE(s.allocated(late));
  EXPECT_FALSE(s.lock_of(key).has_value());

  // Expiry at exactly its time drops the lock holder and frees the record.
  const auto held = s.open(key, member_id(0x40));
  EXPECT_TRUE(s.done(s.outcome(key, held, TransactCommand::Set, 0, value(1, 10))));
  auto ended = s.outcome(key, held, TransactCommand::End);
  ASSERT_TRUE(s.done(ended));
  const Timestamp expiration = std::get<InboundCommandDone>(ended).expiration;
  s.store.with_inner([&](auto&, auto&, InboundTransactions& t) { t.drop_expired_transactions(expiration - 1, "node-rs"); });
  EXPECT_TRUE(s.allocated(held));
  s.store.with_inner([&](auto&, auto&, InboundTransactions& t) { t.drop_expired_transactions(expiration, "node-rs"); });
  EXPECT_FALSE(s.allocated(held));
  EXPECT_FALSE(s.lock_of(key).has_value());
  EXPECT_EQ(s.stored_seq(key, 0), std::nullopt);
}

// A peer that keeps asking Gets of an open transaction holds its slot (and the store's cap) for
// a bounded time: each command extends it by the time-out, never past its lifetime from the
// begin, and the expiry then frees it whatever the peer still sends.
TEST(InboundTransactCommand, GetsKeepATransactionAliveNoLongerThanItsLifetime) {
  ItxStore s;
  const auto key = record_key(1);
  s.add_record(key, 2);
  const Timestamp opened_at = s.clock.now;
  const auto id = s.open(key, member_id(0x40));
  ASSERT_NE(id, 0u);
  const TimestampDuration timeout = txn_limits().transaction_timeout;
  const Timestamp deadline = opened_at + kInboundTransactionLifetimeTimeouts * timeout;
  Timestamp expiration = 0;
  int gets = 0;
  // A Get every half time-out: each extends by a whole one until the deadline caps it.
  while (s.clock.now < deadline + timeout) {
    s.clock.now += timeout / 2;
    auto got = s.outcome(key, id, TransactCommand::Get, 0);
    if (!s.done(got)) break;
    expiration = std::get<InboundCommandDone>(got).expiration;
    EXPECT_EQ(expiration, std::min(s.clock.now + timeout, deadline)) << "get " << gets;
    ++gets;
    s.store.with_inner([&](auto&, auto&, InboundTransactions& t) { t.drop_expired_transactions(s.clock.now, "node-rs"); });
  }
  EXPECT_EQ(expiration, deadline);
  EXPECT_GE(gets, static_cast<int>(2 * kInboundTransactionLifetimeTimeouts - 1));
  s.store.with_inner([&](auto&, auto&, InboundTransactions& t) { t.drop_expired_transactions(deadline, "node-rs"); });
  EXPECT_FALSE(s.allocated(id));
  EXPECT_EQ(s.outcome(key, id, TransactCommand::Get, 0), InboundCommandOutcome{InboundCommandNotValid{}});
}

TEST(InboundTransactCommand, TwoConcurrentBeginsOnOneRecordComplete) {
  ItxStore s;
  const auto key = record_key(1);
  s.add_record(key, 2);
  auto both = test::run([&]() -> awaitable<std::pair<APIResult<InboundBeginOutcome>, APIResult<InboundBeginOutcome>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto first = boost::asio::co_spawn(ex, begin_inbound_transaction(s.store, key, begin_params(member_id(0x40)), s.ctx),
                                       boost::asio::use_awaitable);
    auto second = co_await begin_inbound_transaction(s.store, key, begin_params(member_id(0x41)), s.ctx);
    auto one = co_await std::move(first);
    co_return std::make_pair(std::move(one), std::move(second));
  }());
  ASSERT_TRUE(both.first.has_value() && both.second.has_value());
  const auto a = std::get<InboundBeginOpened>(*both.first).transaction_id;
  const auto b = std::get<InboundBeginOpened>(*both.second).transaction_id;
  EXPECT_NE(a, b);
  EXPECT_TRUE(s.allocated(a) && s.allocated(b));
}

// Several signers drive random commands against the store; a small model tracks what each
// transaction staged and what the store must hold. Checked: ids unique and never 0, at most one
// lock per record, every committed value readable, and every answer the model expects.
TEST(InboundTransactCommand, SeededRunsAgainstAModel) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    RecordStoreLimits limits = txn_limits();
    limits.member_transaction_limit = 2;
    ItxStore s(limits);
    const std::vector<OpaqueRecordKey> keys{record_key(1), record_key(2)};
    for (const auto& k : keys) s.add_record(k, 3);
    struct Open {
      OpaqueRecordKey key;
      std::map<ValueSubkey, ValueSeqNum> staged;
      std::map<ValueSubkey, std::optional<ValueSeqNum>> begin_seqs;
      bool ended = false;
    };
    std::map<InboundTransactionId, Open> open;
    std::set<InboundTransactionId> seen;
    std::map<std::pair<std::uint8_t, ValueSubkey>, ValueSeqNum> stored;  // (key fill, subkey) -> seq
    ValueSeqNum next_seq = 1;
    for (int step = 0; step < 120; ++step) {
      const std::size_t which = rng() % keys.size();
      const auto& key = keys[which];
      const auto fill = static_cast<std::uint8_t>(which + 1);
      const int action = static_cast<int>(rng() % 5);
      if (action == 0 || open.empty()) {
        const auto id = s.open(key, member_id(static_cast<std::uint8_t>(0x40 + rng() % 3)));
        if (id == 0) continue;
        EXPECT_TRUE(seen.insert(id).second) << "id handed out twice";
        Open o{key, {}, {}, false};
        for (ValueSubkey sk = 0; sk < 3; ++sk) {
          auto it = stored.find({fill, sk});
          o.begin_seqs[sk] = it == stored.end() ? std::nullopt : std::optional<ValueSeqNum>(it->second);
        }
        open.emplace(id, std::move(o));
        continue;
      }
      auto it = open.begin();
      std::advance(it, static_cast<long>(rng() % open.size()));
      const auto id = it->first;
      Open& o = it->second;
      const std::uint8_t ofill = o.key.value.view()[0];
      if (action == 1 && !o.ended) {
        const ValueSubkey sk = rng() % 3;
        const ValueSeqNum seq = next_seq++;
        auto r = s.outcome(o.key, id, TransactCommand::Set, sk, value(seq, 8));
        EXPECT_TRUE(s.done(r));
        o.staged[sk] = seq;
      } else if (action == 2) {
        auto r = s.outcome(o.key, id, TransactCommand::End);
        const bool other_locked = [&] {
          for (const auto& [oid, other] : open) {
            if (oid != id && other.key == o.key && other.ended) return true;
          }
          return false;
        }();
        bool changed = false;
        for (const auto& [sk, seq] : o.begin_seqs) {
          auto st = stored.find({ofill, sk});
          const std::optional<ValueSeqNum> now = st == stored.end() ? std::nullopt : std::optional<ValueSeqNum>(st->second);
          if (now != seq) changed = true;
        }
        if (o.ended) {
          EXPECT_TRUE(s.done(r));
        } else if (o.staged.empty()) {
          EXPECT_EQ(r, InboundCommandOutcome(InboundCommandDone{std::nullopt, 0, std::nullopt}));
          open.erase(it);
        } else if (other_locked || changed) {
          EXPECT_EQ(r, InboundCommandOutcome{InboundCommandNotValid{}});
          open.erase(it);
        } else {
          EXPECT_TRUE(s.done(r));
          o.ended = true;
        }
      } else if (action == 3) {
        auto r = s.outcome(o.key, id, TransactCommand::Commit);
        if (o.ended) {
          EXPECT_TRUE(s.done(r));
          for (const auto& [sk, seq] : o.staged) stored[{ofill, sk}] = seq;
        } else {
          EXPECT_EQ(r, InboundCommandOutcome{InboundCommandNotValid{}});
        }
        open.erase(it);
      } else {
        EXPECT_TRUE(s.done(s.outcome(o.key, id, TransactCommand::Rollback)));
        open.erase(it);
      }
      // One lock per record, held only by an ended transaction.
      for (const auto& k : keys) {
        auto lock = s.lock_of(k);
        if (lock) {
          auto holder = open.find(*lock);
          EXPECT_TRUE(holder != open.end() && holder->second.ended && holder->second.key == k);
        }
      }
    }
    for (const auto& [where, seq] : stored) {
      EXPECT_EQ(s.stored_seq(record_key(where.first), where.second), std::optional<ValueSeqNum>(seq));
    }
  }
}

}  // namespace
}  // namespace brisel
