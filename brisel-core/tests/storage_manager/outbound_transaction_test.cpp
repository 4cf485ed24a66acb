// The outbound transaction book: handles and local ids, registration and tear-down, the stage
// consensus of records and transactions, begin and command bookkeeping, per-node results and the
// value tallies, expirations, reports and re-attachment at start-up.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "brisel-core/src/rpc_processor/coders/typed_key.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_manager.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"
#include "brisel-core/tests/crypto_test_support.hpp"

namespace brisel {
namespace {

using crypto_test::run;
using TS = TransactionStage;

// Begin needs this many node transactions before it is recorded. It is larger than the strict
// count of 3 that params_for gives each record, so the two thresholds can be told apart: three
// accepting nodes would satisfy a write, but a begin with three is refused with
// required_consensus=4.
constexpr std::size_t kOtbSetCount = 4;
// The count a prepared get asks for. params_for puts 2 in the record's own
// required_get_consensus_count, so a get that reports 3 shows that the manager's number was used.
constexpr std::size_t kOtbGetCount = 3;

// Stands in for the keepalive processor and only takes notes: no timer runs and no node is
// contacted. Tests compare the order and content of what the manager filed and drained, so both
// lists keep call order and repeated ids.
class OtbKeepalives final : public OutboundTransactionKeepaliveProcessorAPI {
 public:
  // Of the parameters only the local id is kept, paired with the expiration; the rest is
  // discarded, so a test that needs another field has to record it here first.
  void add_keepalive(OutboundTransactionKeepaliveParams params, Timestamp expiration) override {
    filed.emplace_back(params.lnxid, expiration);
  }
  void drain_node_transaction_entries(LocalNodeTransactionId lnxid) override { drained.push_back(lnxid); }
  // The body of a coroutine starts when it is awaited or spawned, so stops counts completed runs
  // and not mere calls. A terminator that is obtained but not run leaves it at 0.
  boost::asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  std::vector<std::pair<LocalNodeTransactionId, Timestamp>> filed;
  std::vector<LocalNodeTransactionId> drained;
  int stops = 0;
};

// Fills all 32 bytes with n, so equal numbers name the same node and different numbers different
// nodes. Two accept calls whose id ranges overlap would therefore reuse nodes.
NodeId otb_node_id(std::uint8_t n) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))}; }

// Holds what the managers of one test share: a clock, a table of reachable nodes, one owner and
// one record. The services read the clock and the table through the fixture, so a test steers a
// manager by changing these fields. Managers are locals of the test body and are gone before the
// fixture is.
class OutboundTransactionBook : public ::testing::Test {
 protected:
  OutboundTransactionBook() {
    auto services = std::make_shared<OutboundTransactionServices>();
    services->log_key = "otb";
    // Read at each call and not copied, so a change to the clock field is seen by a manager that
    // already exists.
    services->now = [this] { return clock; };
    // Gives the three outcomes a caller must tell apart: an error when lookup_fails is set, a null
    // reference for a node missing from known_nodes, and otherwise the reference registered last
    // for that id.
    services->lookup_node_ref = [this](const NodeId& id) -> Result<RPCNodeRefPtr, std::string> {
      if (lookup_fails) return Err(std::string("lookup failed"));
      auto it = known_nodes.find(id);
      return it == known_nodes.end() ? RPCNodeRefPtr{} : it->second;
    };
    registry = services;
    // The order matters: make_descriptor signs with owner, and the record key is a hash over the
    // finished descriptor's owner and schema. Changing owner later would leave descriptor and key
    // belonging to the old pair.
    owner = node.brs0->generate_keypair();
    // Three subkeys, 0 to 2. That is why sequence lists in these tests have three entries and why
    // subkey 3 is the first one out of range.
    descriptor = make_descriptor(DHTSchemaDFLT{3});
    key = record_key_of(*descriptor);
  }

  // Besides returning the reference it registers it in known_nodes, replacing an earlier one with
  // the same id. A second call for node 1 thus makes later lookups return a different object,
  // which the start-up test relies on.
  RPCNodeRefPtr node_ref(std::uint8_t n) {
    auto id = otb_node_id(n);
    NodeIdGroup ids;
    ids.items.push_back(id);
    auto ref = std::make_shared<testing::FakeRPCNodeRef>(ids, RoutingDomainSet::all(), RoutingDomain::PublicInternet);
    known_nodes[id] = ref;
    return ref;
  }

  // The signature covers the schema bytes alone and is made with the owner's secret key. Two
  // schemas of the same owner give two validly signed descriptors that belong to different
  // records.
  std::shared_ptr<const SignedValueDescriptor> make_descriptor(const DHTSchema& schema) {
    SignedValueDescriptor d{keypair_public_key(owner), encode_dht_schema(schema), {}};
    d.signature = *node.brs0->sign(keypair_public_key(owner), keypair_secret_key(owner), d.schema_data);
    return std::make_shared<const SignedValueDescriptor>(std::move(d));
  }

  // Hashes the crypto kind, then the owner's public key, then the schema bytes. The order has to
  // match what check_transaction_descriptor computes, or each checked() call would fail. A schema
  // with 2 subkeys and one with 3 yield different keys for the same owner.
  OpaqueRecordKey record_key_of(const SignedValueDescriptor& d) {
    Bytes input(CRYPTO_KIND_BRS0.bytes.begin(), CRYPTO_KIND_BRS0.bytes.end());
    input.insert(input.end(), d.owner.value.bytes.begin(), d.owner.value.bytes.end());
    input.insert(input.end(), d.schema_data.begin(), d.schema_data.end());
    return OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(node.brs0->generate_hash(input).value.view())};
  }

  // The signature is left at its default, so such a value suits the book's comparisons of seq and
  // data but not a path that verifies the writer. Two calls with the same seq and different text
  // give the conflicting values the tallies need.
  SharedSignedValueData value(ValueSeqNum seq, std::string_view text = "v") {
    auto data = EncryptedValueData::create(seq, crypto_test::text_view(text), keypair_public_key(owner), std::nullopt);
    EXPECT_TRUE(data.has_value());
    return std::make_shared<const SignedValueData>(SignedValueData{*data, Signature{}});
  }

  // Local values default to three empty slots, one for each subkey of the fixture's schema; a
  // caller passing its own list should keep that length. The strict count defaults to 3, one below
  // the four nodes begun() uses, so one node can drop out without losing consensus.
  OutboundTransactionRecordParams params_for(const OpaqueRecordKey& k, std::size_t strict = 3,
                                             std::vector<std::optional<SharedSignedValueData>> local = {{}, {}, {}}) {
    OutboundTransactionRecordParams p;
    p.record_key = RecordKey{k.kind, k.value, std::nullopt};
    p.signing_keypair = owner;
    p.required_strict_consensus_count = strict;
    p.required_get_consensus_count = 2;
    p.safety_selection = Sequencing::EnsureOrdered;
    auto snap = std::make_shared<RecordSnapshot>();
    snap->all_value_data = std::move(local);
    p.local_snapshot = snap;
    return p;
  }

  // Each manager starts its ids afresh, at handle 0 and local id 1,000,000,000, although all share
  // the registry. A test can therefore build a second or third manager and use the same otb_lnx
  // numbers again.
  OutboundTransactionManager make_manager() { return OutboundTransactionManager(registry, kOtbSetCount, kOtbGetCount); }

  // Adds `n` accepting nodes (ids first..first+n-1) for the record.
  void accept(OutboundTransactionManager& m, OutboundTransactionHandle h, const OpaqueRecordKey& k, std::uint8_t first,
              std::size_t n, std::vector<std::optional<ValueSeqNum>> seqs = {}) {
    // Local ids are given out in loop order, so on a fresh manager the node numbered first gets
    // otb_lnx(0), the next otb_lnx(1), and so on. A failed ASSERT here leaves this helper only;
    // the calling test carries on.
    for (std::size_t i = 0; i < n; ++i) {
      OutboundTransactBeginNodeAnswer a;
      a.transaction_handle = h;
      a.record_key = k;
      // Remote ids run from 100 and differ per node. The expiration is 1000 past the clock, which
      // makes each of these node transactions alive and eligible for a keepalive. seqs goes into
      // the node's own begin list, apart from the merged list in a begin result.
      a.node = NodeTransactionData{node_ref(static_cast<std::uint8_t>(first + i)), 100 + i, clock + 1000, seqs, 5};
      a.dest = TransactionDestination{a.node.node_ref, Sequencing::EnsureOrdered};
      a.descriptor = descriptor;
      ASSERT_TRUE(m.add_node_transaction(std::move(a)).has_value());
    }
  }

  // Goes through the real descriptor check, because a begin result carries a
  // CheckedRecordDescriptor and not a bare one. The descriptor must hash to k, so pass the key it
  // was made for, even when the result is then filed under another record.
  CheckedRecordDescriptor checked(std::shared_ptr<const SignedValueDescriptor> d, const OpaqueRecordKey& k) {
    auto c = run(check_transaction_descriptor(std::move(d), k, node.brs0));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    return std::move(*c);
  }

  // The begin's parameters, prepared before any node accepts (as the begin flow does).
  std::shared_ptr<const OutboundTransactBeginParams> begin_params(OutboundTransactionManager& m,
                                                                  OutboundTransactionHandle h) {
    // Works while the transaction is still in Init; once a begin is recorded the call is refused
    // with "stage was Begin, wanted Init". The list has one entry per record, and at(0) suffices
    // as the callers here open one record.
    auto params = m.prepare_transact_begin_params(h);
    EXPECT_TRUE(params.has_value()) << (params ? "" : params.error().to_string());
    return params ? params->at(0) : nullptr;
  }

  // The descriptor is checked against the key inside the parameters, so this builds results whose
  // descriptor fits their record. A mismatching one has to be put together by hand, as the
  // descriptor test does.
  OutboundTransactBeginResult begin_result(const std::shared_ptr<const OutboundTransactBeginParams>& p,
                                           std::vector<std::optional<ValueSeqNum>> seqs,
                                           std::vector<HeldRouteRef> routes = {}) {
    return OutboundTransactBeginResult{p, nullptr, std::move(seqs),
                                       checked(descriptor, p->record_params.record_key.opaque_record_key()),
                                       std::move(routes)};
  }

  // One record begun at 4 nodes (lnxids 1e9..1e9+3).
  OutboundTransactionHandle begun(OutboundTransactionManager& m) {
    // Follows the real order: create, prepare the parameters, let nodes accept, then record the
    // result. Recording moves the record to Begin, which get, set and end preparation need. Four
    // nodes are the smallest number that passes kOtbSetCount.
    auto h = m.create_transaction({params_for(key)}, OutboundTransactionKind::Foreground);
    EXPECT_TRUE(h.has_value());
    auto params = begin_params(m, *h);
    accept(m, *h, key, 1, 4, {5, std::nullopt, 7});
    std::vector<OutboundTransactBeginResult> results;
    results.push_back(begin_result(params, {5, std::nullopt, 7}));
    auto r = m.record_transact_begin_results(std::move(results));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return *h;
  }

  // Returns a reference into the manager's own state. Tests keep it across later calls to see what
  // those calls changed, and write through it to set up stages; it must not be used after the
  // transaction is dropped.
  OutboundTransactionRecordState& record(OutboundTransactionManager& m, OutboundTransactionHandle h) {
    return (*m.get_transaction_state(h))->record_states.at(0);
  }

  crypto_test::CryptoNode node;
  KeyPair owner;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  OpaqueRecordKey key;
  // Far from zero, so that both clock - 1 and clock + 1000 are ordinary times.
  Timestamp clock = 1'000'000;
  // Turns lookups into errors, which differs from removing a node from known_nodes: that yields a
  // successful lookup with a null reference.
  bool lookup_fails = false;
  std::map<NodeId, RPCNodeRefPtr> known_nodes;
  OutboundTransactionRegistry registry;
};

// Local ids start at this base, so n is the position in which the manager handed them out.
// otb_lnx(4) is the fifth node transaction of a manager, whichever transaction it belongs to.
LocalNodeTransactionId otb_lnx(std::uint64_t n) { return LocalNodeTransactionId{1'000'000'000 + n}; }

// ---- ids and registration ----

TEST_F(OutboundTransactionBook, HandlesAndLocalIdsAreHandedOutSkippingThoseInUse) {
  auto m = make_manager();
  std::vector<OpaqueRecordKey> keys;
  for (std::uint8_t i = 0; i < 7; ++i) keys.push_back(OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, i))});
  // Seven creates on a fresh manager give handles 0 to 6 in order, each for a different record,
  // since a record can be in one open transaction at a time.
  for (std::uint64_t i = 0; i < 7; ++i) {
    auto h = m.create_transaction({params_for(keys[i])}, OutboundTransactionKind::Foreground);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->txid, i);
  }
  // Handles 0 to 4 are dropped and 5 and 6 stay open. Moving the counter back to 5 then makes the
  // next create walk past both: it returns 7 and leaves the counter at 8. Without the skip it
  // would hand out 5 twice.
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(m.drop_outbound_transaction({i}).has_value());
  m.next_txid = 5;  // 5 and 6 still open
  // The key of the first transaction can be used again because dropping handle 0 released its
  // record. The kind differs from the others so that transaction_kind can be seen to report what
  // was passed.
  auto h = m.create_transaction({params_for(keys[0])}, OutboundTransactionKind::Background);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->txid, 7u);
  EXPECT_EQ(m.next_txid, 8u);
  EXPECT_EQ(m.transaction_kind(*h), OutboundTransactionKind::Background);
  EXPECT_EQ(m.transaction_kind({99}), std::nullopt);

  accept(m, *h, keys[0], 1, 2);
  EXPECT_TRUE(m.local_node_transaction_mappings.contains(otb_lnx(0)));
  EXPECT_TRUE(m.local_node_transaction_mappings.contains(otb_lnx(1)));
}

TEST_F(OutboundTransactionBook, ExhaustedIdSpacesAreRefusedWithTheCounterAdvanced) {
  auto m = make_manager();
  // The space is a first id and a number of ids: 10, 11 and 12. With all three open the fourth
  // create finds no free one and must answer try_again instead of reusing or running past 12.
  m.txid_space = {10, 3};
  m.next_txid = 10;
  std::vector<OutboundTransactionHandle> handles;
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto h = m.create_transaction({params_for(OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, i))})},
                                  OutboundTransactionKind::Foreground);
    ASSERT_TRUE(h.has_value());
    handles.push_back(*h);
  }
  EXPECT_EQ(handles.back().txid, 12u);
  auto full = m.create_transaction({params_for(key)}, OutboundTransactionKind::Foreground);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), BriselAPIError::try_again("no free transaction handles available"));
  // The refused create must leave no trace: if the record stayed registered, it would count as
  // busy although no transaction holds it.
  EXPECT_FALSE(m.record_transaction_handle_get(key).has_value());

  // Room for two local ids, both used up by the accept that follows. The next node is refused
  // although the transaction and record exist, so the error can come from nothing but the id
  // space.
  m.lnxid_space = {1'000'000'000, 2};
  accept(m, handles[0], OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0))}, 1, 2);
  OutboundTransactBeginNodeAnswer a;
  a.transaction_handle = handles[0];
  a.record_key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0))};
  a.node = NodeTransactionData{node_ref(9), 1, std::nullopt, {}, std::nullopt};
  auto r = m.add_node_transaction(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BriselAPIError::try_again("no free local node transaction ids available"));
  // Dropping the transaction frees both ids again.
  ASSERT_TRUE(m.drop_outbound_transaction(handles[0]).has_value());
  // Both ids belonged to the dropped transaction, so an empty mapping shows that they can be given
  // out again.
  EXPECT_TRUE(m.local_node_transaction_mappings.empty());
}

TEST_F(OutboundTransactionBook, CreateRefusesRecordsAlreadyInATransactionAndRepeatedRecords) {
  auto m = make_manager();
  auto first = m.create_transaction({params_for(key)}, OutboundTransactionKind::Foreground);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(m.record_transaction_handle_get(key), *first);

  const auto other = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0xaa))};
  // The free record is listed first on purpose. The create must still fail as a whole and register
  // nothing for it; the single entry in handles_by_key further down confirms this.
  auto busy = m.create_transaction({params_for(other), params_for(key)}, OutboundTransactionKind::Foreground);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), BriselAPIError::Kind::Generic);
  EXPECT_EQ(busy.error().message(), "Record " + typed_key_display(key) + " already has a a transaction open");
  EXPECT_EQ(m.next_txid, 1u);  // no handle consumed

  // A record repeated within one request passes the check against open transactions and is caught
  // later, while the state is built. That is why the counter moves from 1 to 2 here but stayed at
  // 1 for the busy record. The half-built transaction is still discarded: one transaction and one
  // key remain.
  auto twice = m.create_transaction({params_for(other), params_for(other)}, OutboundTransactionKind::Foreground);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), BriselAPIError::internal("record info already exists"));
  EXPECT_EQ(m.next_txid, 2u);  // a handle consumed
  EXPECT_EQ(m.transactions.size(), 1u);
  EXPECT_EQ(m.handles_by_key.size(), 1u);

  auto keys = m.transaction_record_keys(*first);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].opaque_record_key(), key);
}

// A begin result prints field by field; its signing key pair shows the public key, never the secret.
TEST_F(OutboundTransactionBook, BeginResultPrintsFieldByFieldWithoutTheSecret) {
  auto m = make_manager();
  auto h = m.create_transaction({params_for(key)}, OutboundTransactionKind::Foreground);
  ASSERT_TRUE(h.has_value());
  auto params = begin_params(m, *h);
  ASSERT_TRUE(params);
  const std::string params_form = debug_form(*params);
  // rfind with position 0 can match only at the start, so comparing with 0 tests for a prefix. The
  // fields after the strict count are not pinned down, and adding one there does not break this
  // check.
  EXPECT_EQ(params_form.rfind("OutboundTransactBeginParams { transaction_handle: " + debug_form(*h) +
                                  ", record_params: OutboundTransactionRecordParams { record_key: " +
                                  debug_form(params->record_params.record_key) + ", signing_keypair: " +
                                  debug_form(owner) + ", required_strict_consensus_count: 3, ",
                              0),
            0u)
      << params_form;
  // Searches the whole form, including the part the prefix check does not cover, for the text of
  // the secret key.
  EXPECT_EQ(params_form.find(bare_key_to_text(owner.value.secret.view())), std::string::npos) << params_form;
  // A route reference prints as an opaque RouteRef(..), so its content does not reach the form.
  // The null fanout result prints as None, like a missing sequence number.
  const std::string form = debug_form(begin_result(params, {5, std::nullopt}, {std::make_shared<int>(1)}));
  EXPECT_EQ(form, "OutboundTransactBeginResult { params: " + params_form +
                      ", fanout_result: None, seqs: [Some(5), None], descriptor: " + debug_form(*descriptor) +
                      ", route_refs: [RouteRef(..)] }");
}

TEST_F(OutboundTransactionBook, DroppingFreesRecordsMappingsAndKeepalives) {
  auto m = make_manager();
  auto keepalives = std::make_shared<OtbKeepalives>();
  // Has to come before begun(): a keepalive is filed at the moment a node transaction is added,
  // and the test expects four of them.
  m.prepare_outbound_transactions(keepalives);
  auto h = begun(m);
  ASSERT_EQ(keepalives->filed.size(), 4u);
  EXPECT_EQ(keepalives->filed[0].second, clock + 1000);  // the expiration the node granted
  {
    testing::LogCapture logs;
    // An unknown handle gives an error and must not disturb the open transaction, whose four ids
    // are still drained in order by the drop that follows.
    EXPECT_FALSE(m.drop_outbound_transaction({77}).has_value());
  }
  auto state = m.drop_outbound_transaction(h);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(m.handles_by_key.empty());
  EXPECT_TRUE(m.local_node_transaction_mappings.empty());
  EXPECT_EQ(keepalives->drained, (std::vector<LocalNodeTransactionId>{otb_lnx(0), otb_lnx(1), otb_lnx(2), otb_lnx(3)}));
  // The record is free as soon as the transaction is dropped, even though the caller still holds
  // the returned state.
  EXPECT_TRUE(m.create_transaction({params_for(key)}, OutboundTransactionKind::Foreground).has_value());
  // Consumes the state and hands back the route references it held. There are none, as begun()
  // passes no routes.
  EXPECT_TRUE(take_outbound_transaction_state(std::move(*state)).empty());

  // Taking the terminator detaches the processor from the manager and running it stops the
  // processor. The second round finds nothing attached, so it must complete without a second stop.
  run(m.take_keepalive_terminator());
  EXPECT_EQ(keepalives->stops, 1);
  EXPECT_EQ(m.opt_keepalive_processor, nullptr);
  run(m.take_keepalive_terminator());  // none left: finishes at once
  EXPECT_EQ(keepalives->stops, 1);
}

TEST_F(OutboundTransactionBook, ANodeThatGrantsNoTimeAddsTheNodeTransactionButNoKeepalive) {
  auto m = make_manager();
  auto keepalives = std::make_shared<OtbKeepalives>();
  m.prepare_outbound_transactions(keepalives);
  auto h = m.create_transaction({params_for(key)}, OutboundTransactionKind::Foreground);
  OutboundTransactBeginNodeAnswer a;
  a.transaction_handle = *h;
  a.record_key = key;
  // No expiration was granted, so there is no time to keep alive. The node transaction is still
  // entered and mapped, since commands can be sent to it.
  a.node = NodeTransactionData{node_ref(1), 1, std::nullopt, {}, std::nullopt};
  ASSERT_TRUE(m.add_node_transaction(a).has_value());
  EXPECT_TRUE(keepalives->filed.empty());
  EXPECT_TRUE(m.local_node_transaction_mappings.contains(otb_lnx(0)));

  // The same remote transaction again is refused, another remote id at the same node is not.
  auto again = m.add_node_transaction(a);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), BriselAPIError::Kind::Internal);
  // The pair of node and remote id identifies the duplicate, not the local id: the message names
  // the existing lnxid together with node 1's remote id 1. Changing xid to 2 below makes it a
  // different transaction at the same node.
  EXPECT_EQ(again.error().message(), "node transaction already exists: lnxid=lnxid-1000000000, rnxid=rnxid-" +
                                        typed_key_display(otb_node_id(1)) + ":1");
  EXPECT_TRUE(typed_key_display(otb_node_id(1)).starts_with("BRS0:"));
  // The refused duplicate leaves no mapping behind. A leftover one would point at a node
  // transaction no record contains.
  EXPECT_FALSE(m.local_node_transaction_mappings.contains(otb_lnx(1)));
  a.node.xid = 2;
  EXPECT_TRUE(m.add_node_transaction(a).has_value());
  a.transaction_handle = {42};
  // The same answer is sent with an unknown handle, then with a known handle and a foreign record.
  // The two errors are of different kinds: a missing transaction is reported as not found, a
  // missing record within a known transaction as internal.
  EXPECT_EQ(m.add_node_transaction(a).error(), BriselAPIError::transaction_not_found("missing transaction"));
  a.transaction_handle = *h;
  a.record_key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 3))};
  EXPECT_EQ(m.add_node_transaction(a).error(), BriselAPIError::internal("missing record state"));
}

TEST_F(OutboundTransactionBook, KeepaliveResultsRefreshOnlyOpenStagesAndAnswerYesAtBegin) {
  auto m = make_manager();
  auto h = begun(m);
  auto& rs = record(m, h);
  struct Case {
    TS stage;
    bool answer;
    bool refreshed;
  };
  // The answer and the refresh are separate rules. Begin answers true and takes the new
  // expiration; End takes the new expiration but answers false; Commit, Rollback and Failed do
  // neither. The round-trip time is recorded in all five.
  for (const Case c : {Case{TS::Begin, true, true}, Case{TS::End, false, true}, Case{TS::Commit, false, false},
                       Case{TS::Rollback, false, false}, Case{TS::Failed, false, false}}) {
    auto& nt = rs.node_transactions_by_id.at(otb_lnx(0));
    nt.stage = c.stage;
    // Set back to 50 in each round, because the 900 stored by an earlier case would otherwise look
    // like a refresh.
    nt.opt_expiration = 50;
    auto r = m.record_keepalive_result(otb_lnx(0), 900, 33);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.answer) << transaction_stage_name(c.stage);
    EXPECT_EQ(nt.opt_expiration, c.refreshed ? std::optional<Timestamp>(900) : std::optional<Timestamp>(50));
    EXPECT_EQ(nt.opt_last_rtt, std::optional<TimestampDuration>(33));
  }
  m.background_drop_node_transactions(h, {otb_lnx(0)});
  // An answer may arrive after its node transaction was dropped. That is an ordinary false and not
  // an error.
  EXPECT_EQ(m.record_keepalive_result(otb_lnx(0), 900, std::nullopt), APIResult<bool>(false));
}

TEST_F(OutboundTransactionBook, BackgroundDropSkipsAnIdOfAnotherTransaction) {
  auto m = make_manager();
  auto h = begun(m);
  const auto other_key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0xbb))};
  auto other = m.create_transaction({params_for(other_key)}, OutboundTransactionKind::Foreground);
  // The four nodes of the first transaction took otb_lnx(0) to otb_lnx(3), so this one gets
  // otb_lnx(4).
  accept(m, *other, other_key, 20, 1);
  testing::LogCapture logs;
  // One own id and one foreign id in the same list: otb_lnx(1) is dropped from its record and from
  // the mapping, otb_lnx(4) keeps both and is logged. In the message txid-1 is the owner of the
  // foreign id and txid-0 the transaction the drop was asked for.
  m.background_drop_node_transactions(h, {otb_lnx(1), otb_lnx(4)});
  EXPECT_FALSE(record(m, h).node_transactions_by_id.contains(otb_lnx(1)));
  EXPECT_TRUE(record(m, *other).node_transactions_by_id.contains(otb_lnx(4)));
  EXPECT_TRUE(m.local_node_transaction_mappings.contains(otb_lnx(4)));
  EXPECT_FALSE(m.local_node_transaction_mappings.contains(otb_lnx(1)));
  EXPECT_TRUE(logs.contains("stor", "Mismatched transaction handle txid-1 for node transaction lnxid-1000000004 for "
                                    "transaction txid-0 in background drop"));
}

// ---- stage consensus ----

TEST_F(OutboundTransactionBook, RecordStageConsensusTable) {
  // One row is one record: its node stages, its strict count and whether it has a descriptor,
  // followed by the expected stage and the ids to roll back and to drop.
  struct Case {
    const char* name;
    std::vector<TS> stages;  // lnxid i has stages[i]
    std::size_t count;
    bool with_descriptor;
    std::optional<TS> stage;
    std::set<std::uint64_t> rollback;
    std::set<std::uint64_t> drop;
  };
  // Nodes out of step with the agreed stage are dropped, and rolled back too unless already in
  // Rollback: with four at End, Begin node 4 is in both sets and Rollback node 5 just in drop.
  // When the record itself fails, its open nodes are rolled back and drop stays empty. One Commit
  // among three Begins is such a failure although three reach the count.
  const std::vector<Case> cases = {
      {"empty", {}, 3, true, std::nullopt, {}, {}},
      {"4 Begin + 1 Failed", {TS::Begin, TS::Begin, TS::Begin, TS::Begin, TS::Failed}, 3, true, TS::Begin, {4}, {4}},
      {"4 End, 1 Begin, 1 Rollback", {TS::End, TS::End, TS::End, TS::End, TS::Begin, TS::Rollback}, 3, true, TS::End, {4}, {4, 5}},
      {"3 Begin + 1 Commit", {TS::Begin, TS::Begin, TS::Begin, TS::Commit}, 3, true, TS::Failed, {0, 1, 2}, {}},
      {"two stages reach the count", {TS::Begin, TS::Begin, TS::End, TS::End}, 2, true, TS::Failed, {0, 1, 2, 3}, {}},
      {"count 0: every stage qualifies", {TS::Begin, TS::End}, 0, true, TS::Failed, {0, 1}, {}},
      {"Begin without descriptor", {TS::Begin, TS::Begin, TS::Begin}, 3, false, TS::Failed, {0, 1, 2}, {}},
      {"all Commit", {TS::Commit, TS::Commit, TS::Commit}, 3, true, TS::Commit, {}, {}},
      {"none reaches the count", {TS::Begin, TS::Rollback, TS::Commit}, 3, true, TS::Failed, {0}, {}},
  };
  for (const auto& c : cases) {
    OutboundTransactionRecordState rs;
    rs.record_params.required_strict_consensus_count = c.count;
    if (c.with_descriptor) rs.descriptor = descriptor;
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      // Node i gets the plain id i, so the numbers in a row's sets are positions in its stage
      // list.
      NodeTransaction nt;
      nt.stage = c.stages[i];
      rs.node_transactions_by_id.emplace(LocalNodeTransactionId{i}, std::move(nt));
    }
    const auto r = rs.record_stage_consensus();
    // Collected into sets because the rule concerns which nodes are named, not in which order.
    std::set<std::uint64_t> rollback, drop;
    for (auto id : r.rollback_nodes) rollback.insert(id.lnxid);
    for (auto id : r.drop_nodes) drop.insert(id.lnxid);
    EXPECT_EQ(r.opt_stage, c.stage) << c.name;
    EXPECT_EQ(rollback, c.rollback) << c.name;
    EXPECT_EQ(drop, c.drop) << c.name;
  }
}

TEST_F(OutboundTransactionBook, TransactionStageConsensusAndDisagreement) {
  // Each record needs its own first_id, since the results of all records are merged into one set.
  // The second record starts at 10, so an id shows at once which record it came from. The strict
  // count is 2.
  auto make = [&](std::vector<TS> stages, std::uint64_t first_id) {
    OutboundTransactionRecordState rs;
    rs.record_params.required_strict_consensus_count = 2;
    rs.descriptor = descriptor;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      NodeTransaction nt;
      nt.stage = stages[i];
      rs.node_transactions_by_id.emplace(LocalNodeTransactionId{first_id + i}, std::move(nt));
    }
    return rs;
  };
  // No records at all, and records without any node transaction, both mean that there is no stage
  // yet. That differs from Failed, which needs at least one record that has a stage.
  EXPECT_EQ(stage_consensus({}).opt_stage, std::nullopt);
  EXPECT_EQ(stage_consensus({make({}, 0), make({}, 0)}).opt_stage, std::nullopt);

  auto commit = stage_consensus({make({TS::Commit, TS::Commit}, 0), make({TS::Commit, TS::Commit, TS::Failed}, 10)});
  EXPECT_EQ(commit.opt_stage, TS::Commit);
  // The failed node 12 does not spoil the Commit, since the other two nodes of its record reach
  // the count; it is merely listed for roll-back.
  EXPECT_EQ(commit.rollback_nodes, (std::set<LocalNodeTransactionId>{{12}}));

  // Begin (with a failed node to roll back), then End: Failed; the earlier record's rollbacks, every node dropped.
  auto split = stage_consensus({make({TS::Begin, TS::Begin, TS::Failed}, 0), make({TS::End, TS::End}, 10)});
  EXPECT_EQ(split.opt_stage, TS::Failed);
  EXPECT_EQ(split.rollback_nodes, (std::set<LocalNodeTransactionId>{{2}}));
  // The drop set covers both records, including nodes 10 and 11, which are absent from the
  // roll-back set although they are at End. A caller cannot derive one set from the other.
  EXPECT_EQ(split.drop_nodes, (std::set<LocalNodeTransactionId>{{0}, {1}, {2}, {10}, {11}}));

  // A record without a stage among records with one.
  EXPECT_EQ(stage_consensus({make({}, 0), make({TS::Begin, TS::Begin}, 10)}).opt_stage, TS::Failed);
  EXPECT_EQ(stage_consensus({make({TS::Begin, TS::Begin}, 10), make({}, 0)}).opt_stage, TS::Failed);
}

// ---- begin ----

TEST_F(OutboundTransactionBook, BeginNeedsSetValueCountNodeTransactionsAndKeepsRouteRefsOfAFailure) {
  auto m = make_manager();
  auto h = m.create_transaction({params_for(key)}, OutboundTransactionKind::Foreground);
  ASSERT_TRUE(h.has_value());
  // Until a begin is recorded there are no network sequence numbers to report, so inspection is
  // refused even for a record that belongs to the transaction.
  EXPECT_EQ(m.inspect_transaction_record(*h, key, std::nullopt).error(), BriselAPIError::generic("transaction not started"));
  auto params = begin_params(m, *h);
  // Three nodes, one fewer than begin needs. The message reports the 3 found and the 4 required;
  // the record's own strict count of 3 would have been met.
  accept(m, *h, key, 1, kOtbSetCount - 1);
  auto route = std::make_shared<int>(1);
  std::vector<OutboundTransactBeginResult> results;
  // The route goes in with a result that will be refused. It must still be stored in the
  // transaction, as it has to stay locked until the transaction ends: the use count of 2 is this
  // test's pointer plus the stored one.
  results.push_back(begin_result(params, {5, std::nullopt, 7}, {route}));
  auto r = m.record_transact_begin_results(std::move(results));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BriselAPIError::try_again(fmt::format(
                           "did not get consensus of transaction ids in begin (rec={}, count=3, required_consensus=4)",
                           typed_key_display(key))));
  EXPECT_EQ((*m.get_transaction_state(*h))->route_refs.size(), 1u);
  EXPECT_EQ(route.use_count(), 2);

  // The refused begin can be repeated with the same parameters once a fourth node has accepted, so
  // the failure did not move the transaction out of Init.
  accept(m, *h, key, 10, 1);
  results.clear();
  results.push_back(begin_result(params, {5, std::nullopt, 7}));
  ASSERT_TRUE(m.record_transact_begin_results(std::move(results)).has_value());
  EXPECT_EQ(record(m, *h).begin_network_seqs, (std::vector<std::optional<ValueSeqNum>>{5, std::nullopt, 7}));
  // An empty list of results is accepted and changes nothing.
  EXPECT_TRUE(m.record_transact_begin_results({}).has_value());

  auto again = m.prepare_transact_begin_params(*h);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), BriselAPIError::transaction_not_found("stage was Begin, wanted Init"));

  // The same descriptor again passes and merges the seqs; another descriptor is refused.
  results.clear();
  results.push_back(begin_result(params, {6, 3, std::nullopt}));
  ASSERT_TRUE(m.record_transact_begin_results(std::move(results)).has_value());
  // Merged subkey by subkey, the higher number winning and a missing one giving way: 5 and 6 give
  // 6, none and 3 give 3, 7 and none give 7.
  EXPECT_EQ(record(m, *h).begin_network_seqs, (std::vector<std::optional<ValueSeqNum>>{6, 3, 7}));
  EXPECT_EQ(m.prepare_transact_begin_params({5}).error(), BriselAPIError::transaction_not_found("missing transaction"));

  // Taking the state apart releases the route lock; dropping an untaken state reports it.
  auto state = m.drop_outbound_transaction(*h);
  {
    // The inner braces destroy the state while the log capture is alive, so the report can be
    // seen. Afterwards the use count is 1: the lock is reported and also released.
    testing::LogCapture logs;
    { auto dropped = std::move(*state); }
    EXPECT_TRUE(logs.contains("stor", "OutboundTransactionState dropped with 1 locked safety routes still held"));
  }
  EXPECT_EQ(route.use_count(), 1);
}

TEST_F(OutboundTransactionBook, BeginStoresOnlyADescriptorCheckedForThatRecord) {
  auto m = make_manager();
  // Same owner, different schema: the descriptor is properly signed but hashes to another record
  // key.
  auto other_descriptor = make_descriptor(DHTSchemaDFLT{2});
  const auto other_key = record_key_of(*other_descriptor);
  // A descriptor does not pass the check under a key it does not hash to.
  EXPECT_FALSE(run(check_transaction_descriptor(other_descriptor, key, node.brs0)).has_value());

  auto h = m.create_transaction({params_for(key)}, OutboundTransactionKind::Foreground);
  auto params = begin_params(m, *h);
  accept(m, *h, key, 1, kOtbSetCount);
  std::vector<OutboundTransactBeginResult> results;
  // The descriptor passed its check under its own key, while the parameters name the fixture's
  // record. Recording must compare the two; relying on the check alone would store a foreign
  // schema here. The two sequence numbers match the foreign schema's two subkeys, so the list
  // length is not what gets it refused.
  results.push_back(OutboundTransactBeginResult{params, nullptr, {1, 1},
                                                checked(other_descriptor, other_key), {}});
  auto r = m.record_transact_begin_results(std::move(results));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BriselAPIError::Kind::Internal);
  EXPECT_EQ(record(m, *h).descriptor, nullptr);

  // A validly signed descriptor of another schema stored for the record already is refused.
  auto& rs = record(m, *h);
  // Written straight into the state, as recording would refuse it. The next result carries the
  // record's proper descriptor, and the stored one must not be overwritten even then.
  rs.descriptor = other_descriptor;
  results.clear();
  results.push_back(begin_result(params, {1, 2, 3}));
  r = m.record_transact_begin_results(std::move(results));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("mismatched descriptor ")) << r.error().to_string();
}

TEST_F(OutboundTransactionBook, BeginSeqsMergeAndTheirErrors) {
  OutboundTransactionRecordState rs;
  // The length of the list is checked against the schema's subkey count, so the descriptor has to
  // be set first. With it, two numbers for three subkeys are refused.
  EXPECT_EQ(rs.set_begin_network_seqs({1}).error(), BriselAPIError::internal("should have schema before seqs"));
  ASSERT_TRUE(rs.set_record_descriptor(descriptor).has_value());
  EXPECT_EQ(rs.set_begin_network_seqs({1, 2}).error(), BriselAPIError::internal("mismatched subkey count 2 != 3"));
  ASSERT_TRUE(rs.set_begin_network_seqs({5, std::nullopt, 7}).has_value());
  // The same merge as in the begin test, here without a manager: {5, none, 7} and {6, 3, none}
  // become {6, 3, 7}.
  ASSERT_TRUE(rs.set_begin_network_seqs({6, 3, std::nullopt}).has_value());
  EXPECT_EQ(rs.begin_network_seqs, (std::vector<std::optional<ValueSeqNum>>{6, 3, 7}));
}

// ---- commands ----

TEST_F(OutboundTransactionBook, GetAndSetPreparationChecksRecordSubkeyAndTargets) {
  auto m = make_manager();
  auto h = begun(m);
  // Subkey 2 is the last of three and subkey 3 the first refused. The get goes to all four nodes
  // and takes its count from the manager, while a set below takes its count from the record's
  // strict value.
  auto get = m.prepare_transact_get_params(h, key, 2);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ((*get)->node_transactions.size(), 4u);
  EXPECT_EQ((*get)->required_consensus_count, kOtbGetCount);
  auto past = m.prepare_transact_get_params(h, key, 3);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), api_error_invalid_argument_fmt("subkey out of range", "subkey", "3"));
  const auto stranger = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0xcc))};
  EXPECT_EQ(m.prepare_transact_get_params(h, stranger, 0).error(),
            invalid_argument_typed_key("record not in transaction", "opaque_record_key", stranger));

  // One node fell to Failed: the record still reads Begin, Set leaves it out, Get and End keep it.
  record(m, h).node_transactions_by_id.at(otb_lnx(3)).stage = TS::Failed;
  auto set = m.prepare_transact_set_params(h, key, 1, value(9));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set)->node_transactions.size(), 3u);
  EXPECT_EQ((*set)->required_consensus_count, 3u);
  EXPECT_EQ((*set)->command.kind, TransactCommandKind::Set);
  EXPECT_EQ((*m.prepare_transact_get_params(h, key, 0))->node_transactions.size(), 4u);
  auto keepalives = std::make_shared<OtbKeepalives>();
  // Assigned directly instead of through prepare_outbound_transactions, which would also look up
  // each node again and drop those that are no longer alive.
  m.opt_keepalive_processor = keepalives;
  // Preparing the end already drains the keepalives, for the failed node as well. The stage does
  // not change until results are recorded, so a second preparation succeeds and a commit is still
  // refused with "stage was Begin, wanted End".
  auto end = m.prepare_transact_end_params(h);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ((*end)[0]->node_transactions.size(), 4u);
  EXPECT_EQ(keepalives->drained.size(), 4u);
  ASSERT_TRUE(m.prepare_transact_end_params(h).has_value());  // twice is harmless
  EXPECT_EQ(m.prepare_transact_commit_params(h).error(), BriselAPIError::transaction_not_found("stage was Begin, wanted End"));
}

TEST_F(OutboundTransactionBook, EndThenCommitMovesNodeTransactionsThroughTheirStages) {
  auto m = make_manager();
  auto h = begun(m);
  auto end = m.prepare_transact_end_params(h);
  ASSERT_TRUE(end.has_value());
  // The disposition is left at its default, which recording treats as success. The expirations
  // 5000 to 5002 differ per node, so a mix-up between nodes would show.
  std::vector<OutboundTransactCommandPerNodeResult> answers;
  for (std::uint64_t i = 0; i < 3; ++i) {
    OutboundTransactCommandPerNodeResult a;
    a.lnxid = otb_lnx(i);
    a.opt_expiration = 5000 + i;
    answers.push_back(a);
  }
  // lnxid 3 gave no answer: Failed.
  ASSERT_TRUE(m.record_transact_end_results(h, {OutboundTransactCommandResult{(*end)[0], answers}}).has_value());
  auto& rs = record(m, h);
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(0)).stage, TS::End);
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(2)).opt_expiration, std::optional<Timestamp>(5002));
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(3)).stage, TS::Failed);
  // A failed node also loses its expiration, so it no longer counts as having time left.
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(3)).opt_expiration, std::nullopt);
  // The stage is checked before the results are looked at: even an empty list is refused, because
  // three nodes at End have moved the record on.
  EXPECT_EQ(m.record_transact_end_results(h, {}).error(), BriselAPIError::transaction_not_found("stage was End, wanted Begin"));

  // Node 1 holds a newer written value: it alone is asked to commit; the others count in advance.
  rs.node_transactions_by_id.at(otb_lnx(1)).updated_values[0] = value(4);
  auto commit = m.prepare_transact_commit_params(h);
  ASSERT_TRUE(commit.has_value());
  ASSERT_EQ((*commit)[0]->node_transactions.size(), 1u);
  // Nodes 0, 2 and 3 have nothing staged to write and are not contacted; they make up the initial
  // count of 3. Without that head start the single answer of node 1 could not reach the required
  // consensus.
  EXPECT_EQ((*commit)[0]->node_transactions[0].lnxid, otb_lnx(1));
  EXPECT_EQ((*commit)[0]->initial_consensus_count, 3u);
  OutboundTransactCommandPerNodeResult ok;
  ok.lnxid = otb_lnx(1);
  ASSERT_TRUE(m.record_transact_commit_results(h, {OutboundTransactCommandResult{(*commit)[0], {ok}}}).has_value());
  // All four end at Commit, including the three that were not asked and node 3, which stood at
  // Failed. Expirations are cleared because a committed node transaction needs no more keepalives.
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(i)).stage, TS::Commit) << i;
    EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(i)).opt_expiration, std::nullopt) << i;
  }
  EXPECT_EQ(stage_consensus((*m.get_transaction_state(h))->record_states).opt_stage, TS::Commit);
}

// A node whose answer to a write did not come in time may have staged the value: it is asked to
// commit like the nodes that took it, never counted in advance and left holding its ended
// transaction. A later answer to a write of that subkey settles it.
TEST_F(OutboundTransactionBook, ANodeThatDidNotAnswerAWriteIsAskedToCommit) {
  auto m = make_manager();
  auto h = begun(m);
  auto set = *m.prepare_transact_set_params(h, key, 1, value(6, "mine"));
  // Builds an answer without value or subkey. For a set, Valid in this form means that the node
  // took the write, Skipped that no answer came in time, and Invalid that the node does not hold
  // the transaction.
  auto answer = [](std::uint64_t i, TransactCommandDisposition d) {
    OutboundTransactCommandPerNodeResult a;
    a.lnxid = otb_lnx(i);
    a.disposition = d;
    return a;
  };
  ASSERT_TRUE(m.record_transact_set_results(h, {set,
                                                {answer(0, TransactCommandDisposition::Valid),
                                                 answer(1, TransactCommandDisposition::Valid),
                                                 answer(2, TransactCommandDisposition::Valid),
                                                 answer(3, TransactCommandDisposition::Skipped)}})
                  .has_value());
  auto& rs = record(m, h);
  // The two questions give different answers for node 3: nothing is known to be staged there, yet
  // something may be. Commit preparation has to go by the second, or the node would be counted in
  // advance.
  EXPECT_FALSE(rs.node_transactions_by_id.at(otb_lnx(3)).has_newer_updated_values());
  EXPECT_TRUE(rs.node_transactions_by_id.at(otb_lnx(3)).may_hold_staged_values());
  // Node 3 answers the end, so it is at End like the others. Its missing write answer is then the
  // one thing that sets it apart.
  auto end = *m.prepare_transact_end_params(h);
  std::vector<OutboundTransactCommandPerNodeResult> ended;
  for (std::uint64_t i = 0; i < 4; ++i) ended.push_back(answer(i, TransactCommandDisposition::Valid));
  ASSERT_TRUE(m.record_transact_end_results(h, {OutboundTransactCommandResult{end[0], ended}}).has_value());
  auto commit = m.prepare_transact_commit_params(h);
  ASSERT_TRUE(commit.has_value());
  std::vector<LocalNodeTransactionId> asked;
  for (const auto& n : (*commit)[0]->node_transactions) asked.push_back(n.lnxid);
  EXPECT_EQ(asked, (std::vector<LocalNodeTransactionId>{otb_lnx(0), otb_lnx(1), otb_lnx(2), otb_lnx(3)}));
  // All four nodes are asked, so none may also be counted beforehand; otherwise one node would
  // count twice.
  EXPECT_EQ((*commit)[0]->initial_consensus_count, 0u);
  // Its commit answer is what moves it on.
  ASSERT_TRUE(m.record_transact_commit_results(
                   h, {OutboundTransactCommandResult{(*commit)[0], {answer(0, TransactCommandDisposition::Valid),
                                                                     answer(1, TransactCommandDisposition::Valid),
                                                                     answer(2, TransactCommandDisposition::Valid),
                                                                     answer(3, TransactCommandDisposition::Invalid)}}})
                  .has_value());
  // Invalid moves the node to Rollback and not to Failed: the node answered and holds no such
  // transaction. The three Valid answers still reach the strict count, so the commit as a whole
  // succeeds.
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(3)).stage, TS::Rollback);
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(0)).stage, TS::Commit);

  // In another transaction the node answers a second write of the subkey: nothing is left unanswered.
  auto m2 = make_manager();
  auto h2 = begun(m2);
  auto set2 = *m2.prepare_transact_set_params(h2, key, 1, value(6, "mine"));
  ASSERT_TRUE(m2.record_transact_set_results(h2, {set2,
                                                  {answer(0, TransactCommandDisposition::Valid),
                                                   answer(1, TransactCommandDisposition::Valid),
                                                   answer(2, TransactCommandDisposition::Valid),
                                                   answer(3, TransactCommandDisposition::Skipped)}})
                  .has_value());
  auto kept = answer(3, TransactCommandDisposition::Valid);
  // Node 3 now answers with a value it keeps in place of the write: seq 6 with other data. That
  // reveals what it holds, so the earlier missing answer no longer matters. A returned value must
  // name its subkey, otherwise recording refuses it.
  kept.opt_value = value(6, "theirs");
  kept.opt_subkey = 1;
  ASSERT_TRUE(m2.record_transact_set_results(h2, {set2,
                                                  {answer(0, TransactCommandDisposition::Valid),
                                                   answer(1, TransactCommandDisposition::Valid),
                                                   answer(2, TransactCommandDisposition::Valid), kept}})
                  .has_value());
  EXPECT_FALSE(record(m2, h2).node_transactions_by_id.at(otb_lnx(3)).may_hold_staged_values());
}

TEST_F(OutboundTransactionBook, PerNodeResultsAnswerOnceAndUnansweredNodesFail) {
  auto m = make_manager();
  auto h = begun(m);
  auto get = *m.prepare_transact_get_params(h, key, 0);
  auto answer = [](std::uint64_t i, TransactCommandDisposition d) {
    OutboundTransactCommandPerNodeResult a;
    a.lnxid = otb_lnx(i);
    a.disposition = d;
    return a;
  };
  auto twice = m.record_transact_get_results(
      h, {get, {answer(0, TransactCommandDisposition::Valid), answer(0, TransactCommandDisposition::Valid)}});
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().message().starts_with("node transaction has multiple results: " + typed_key_display(key) +
                                                  " pnr=OutboundTransactCommandPerNodeResult { lnxid: lnxid-1000000000"));
  // The second answer of node 0 is found before anything is tallied. Results are checked as a
  // whole first, so the same command can be recorded again afterwards, as the next step does.
  EXPECT_EQ(record(m, h).current_consensus.count(0), 0u);  // consensus untouched by a failed recording

  // One node for each outcome: Invalid leads to Rollback, Skipped and Valid stay at Begin, and
  // node 3, which is not listed at all, becomes Failed. Skipped and absent are not the same thing.
  auto r = m.record_transact_get_results(h, {get,
                                             {answer(0, TransactCommandDisposition::Invalid),
                                              answer(1, TransactCommandDisposition::Skipped),
                                              answer(2, TransactCommandDisposition::Valid)}});
  ASSERT_TRUE(r.has_value());
  auto& rs = record(m, h);
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(0)).stage, TS::Rollback);
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(1)).stage, TS::Begin);
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(2)).stage, TS::Begin);
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(3)).stage, TS::Failed);
  ASSERT_TRUE(rs.current_consensus.at(0).has_value());
  // Only the Valid answer of node 2 is tallied. It carries no value and still counts as one
  // answer, namely that the node holds nothing for the subkey.
  EXPECT_EQ(rs.current_consensus.at(0)->loose_consensus_count, 1u);
}

TEST_F(OutboundTransactionBook, SetResultsFeedTheUpdatedOrTheCurrentConsensus) {
  auto m = make_manager();
  auto h = begun(m);
  auto written = value(6, "mine");
  auto set = *m.prepare_transact_set_params(h, key, 1, written);
  auto skipped = [&](std::uint64_t i) {
    OutboundTransactCommandPerNodeResult a;
    a.lnxid = otb_lnx(i);
    a.disposition = TransactCommandDisposition::Skipped;
    return a;
  };
  // With four skipped answers there is nothing to tally, so the write is reported as try_again.
  // The nodes stay at Begin and the wanted value is remembered, which lets the caller repeat the
  // set.
  auto none = m.record_transact_set_results(h, {set, {skipped(0), skipped(1), skipped(2), skipped(3)}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), BriselAPIError::try_again("set did not reach consensus for subkey: " + typed_key_display(key) + ":1"));
  auto& rs = record(m, h);
  // The subkey has an entry in both maps but no consensus in it. A reader has to tell this empty
  // entry from a subkey that was never touched.
  EXPECT_EQ(rs.updated_consensus.at(1), std::nullopt);
  EXPECT_EQ(rs.current_consensus.at(1), std::nullopt);
  EXPECT_EQ(rs.desired_subkeys.at(1), written);
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(0)).stage, TS::Begin);

  // A default answer without a value means that the node took the write, so four of them give a
  // strict count of 4 for the written value.
  std::vector<OutboundTransactCommandPerNodeResult> took;
  for (std::uint64_t i = 0; i < 4; ++i) {
    OutboundTransactCommandPerNodeResult a;
    a.lnxid = otb_lnx(i);
    took.push_back(a);
  }
  ASSERT_TRUE(m.record_transact_set_results(h, {set, took}).has_value());
  ASSERT_TRUE(rs.updated_consensus.at(1).has_value());
  EXPECT_EQ(rs.updated_consensus.at(1)->strict_consensus_count, 4u);
  EXPECT_TRUE(rs.node_transactions_by_id.at(otb_lnx(0)).has_newer_updated_values());
  // The write took: nothing comes back.
  auto took_outcome = transaction_set_outcome(rs, key, 1);
  ASSERT_TRUE(took_outcome.has_value()) << took_outcome.error().to_string();
  // A success with nothing inside says that the write stands. A success holding a value, as below,
  // says that the network's value stands in its place.
  EXPECT_EQ(*took_outcome, std::nullopt);

  // A node keeping a value of the same seq: a newer value met, the consensus moves to current.
  took[2].opt_value = value(6, "theirs");
  took[2].opt_subkey = 1;
  ASSERT_TRUE(m.record_transact_set_results(h, {set, took}).has_value());
  EXPECT_EQ(rs.updated_consensus.at(1), std::nullopt);
  ASSERT_TRUE(rs.current_consensus.at(1).has_value());
  // The write staged for node 2 is forgotten, since the node said that it kept its own value.
  EXPECT_FALSE(rs.node_transactions_by_id.at(otb_lnx(2)).updated_values.contains(1));
  // The write comes back with the value the network holds in its place.
  auto newer_outcome = transaction_set_outcome(rs, key, 1);
  ASSERT_TRUE(newer_outcome.has_value()) << newer_outcome.error().to_string();
  ASSERT_TRUE(newer_outcome->has_value());
  ASSERT_TRUE(rs.current_consensus.at(1)->opt_value.has_value());
  EXPECT_EQ(**newer_outcome, *rs.current_consensus.at(1)->opt_value);

  struct Bad {
    std::optional<ValueSubkey> subkey;
    ValueSeqNum seq;
    const char* message;
  };
  // The write is subkey 1 at seq 6. The rows return a value without a subkey, one for subkey 2,
  // and one at seq 5, which is older than what was written and so cannot be a reason to refuse the
  // write.
  for (const Bad b : {Bad{std::nullopt, 7, "missing subkey for value"}, Bad{2, 7, "returned subkey does not match parameter"},
                      Bad{1, 5, "returned newer value is older than current value"}}) {
    took[2].opt_value = value(b.seq);
    took[2].opt_subkey = b.subkey;
    EXPECT_EQ(m.record_transact_set_results(h, {set, took}).error(), BriselAPIError::internal(b.message));
  }

  // Two of the four nodes take a write that needs three: the write did not reach consensus, and
  // the outcome of a subkey never written is no consensus at all.
  auto m3 = make_manager();
  // A fresh manager, because the earlier steps have left consensus entries on the first one.
  auto h3 = begun(m3);
  auto set3 = *m3.prepare_transact_set_params(h3, key, 1, written);
  std::vector<OutboundTransactCommandPerNodeResult> two{took[0], took[1], skipped(2), skipped(3)};
  two[0].opt_value.reset();
  two[1].opt_value.reset();
  ASSERT_TRUE(m3.record_transact_set_results(h3, {set3, two}).has_value());
  auto& rs3 = record(m3, h3);
  ASSERT_TRUE(rs3.updated_consensus.at(1).has_value());
  EXPECT_EQ(rs3.updated_consensus.at(1)->strict_consensus_count, 2u);
  // Two of four nodes took the write and three are needed, so the caller is told to try again.
  // Subkey 0 was not written at all; asking for its outcome is a caller's mistake and is reported
  // as internal.
  EXPECT_EQ(transaction_set_outcome(rs3, key, 1).error(), BriselAPIError::try_again("set did not reach consensus"));
  EXPECT_EQ(transaction_set_outcome(rs3, key, 0).error(),
            BriselAPIError::internal("record subkey 0 should have a current consensus: " + typed_key_display(key)));
}

TEST_F(OutboundTransactionBook, RollbackPreparationGroupsByRecordAndRecordingRollsBack) {
  auto m = make_manager();
  auto h = begun(m);
  // An empty set and an absent one are opposites: the first selects no node transactions and gives
  // an empty list, the second selects the whole transaction.
  EXPECT_TRUE(m.prepare_rollback_transact_value_params(h, std::set<LocalNodeTransactionId>{})->empty());
  auto all = m.prepare_rollback_transact_value_params(h, std::nullopt);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->node_transactions.size(), 4u);
  EXPECT_EQ((*all)[0]->command.kind, TransactCommandKind::Rollback);
  // Id 5 belongs to no node transaction and is passed over without an error, leaving one node to
  // roll back.
  auto some = m.prepare_rollback_transact_value_params(h, std::set<LocalNodeTransactionId>{otb_lnx(1), {5}});
  ASSERT_EQ((*some)[0]->node_transactions.size(), 1u);
  OutboundTransactCommandPerNodeResult ok;
  ok.lnxid = otb_lnx(1);
  ASSERT_TRUE(m.record_transact_rollback_results(h, {OutboundTransactCommandResult{(*some)[0], {ok}}}).has_value());
  EXPECT_EQ(record(m, h).node_transactions_by_id.at(otb_lnx(1)).stage, TS::Rollback);
  // A later rollback of the whole transaction leaves out what is no longer open.
  auto rest = m.prepare_rollback_transact_value_params(h, std::nullopt);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 1u);
  // Node 1 is already at Rollback, so three of the four remain. Asking it again would address a
  // transaction it no longer holds.
  EXPECT_EQ((*rest)[0]->node_transactions.size(), 3u);
  for (const auto& n : (*rest)[0]->node_transactions) EXPECT_NE(n.lnxid, otb_lnx(1));
  EXPECT_EQ(m.record_transact_rollback_results({9}, {}).error(), BriselAPIError::transaction_not_found("missing transaction"));
}

// A background roll-back of dropped node transactions records nothing; what is wrong in a record's
// answer is only reported: a node transaction listed twice or never asked, and the ones that did
// not take the roll-back (no answer, or the node holding no such transaction).
TEST_F(OutboundTransactionBook, PartialRollbackAnswersReportWhatDidNotTakeTheRollback) {
  auto m = make_manager();
  auto h = begun(m);
  auto all = m.prepare_rollback_transact_value_params(h, std::nullopt);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  const SharedTransactCommandParams params = (*all)[0];
  ASSERT_EQ(params->node_transactions.size(), 4u);
  // Takes the ids from the parameters and not from otb_lnx, so i is the position in the command
  // and the expected texts below follow the same order.
  auto answer = [&](std::size_t i, TransactCommandDisposition d) {
    OutboundTransactCommandPerNodeResult r;
    r.lnxid = params->node_transactions.at(i).lnxid;
    r.rnxid = params->node_transactions.at(i).rnxid;
    r.disposition = d;
    return r;
  };
  // A copy of the first node's answer under a local id the command did not contain. Being Skipped,
  // it would pass unnoticed if only dispositions were examined.
  auto stranger = answer(0, TransactCommandDisposition::Skipped);
  stranger.lnxid = LocalNodeTransactionId{77};
  const auto id = [&](std::size_t i) { return to_string(params->node_transactions.at(i).lnxid); };
  const std::string k = typed_key_display(key);
  const auto S = TransactCommandDisposition::Skipped, V = TransactCommandDisposition::Valid,
             I = TransactCommandDisposition::Invalid;
  struct Case {
    const char* name;
    std::vector<OutboundTransactCommandPerNodeResult> results;
    std::vector<std::string> problems;
  };
  // Skipped is no failure here, since nobody waits for these answers; a node is reported when it
  // answered Invalid or is missing from the list. An unasked node gets the same text as a doubled
  // one. The failed ids come in the command's order and in one line per record, after the lines
  // about odd answers.
  const std::vector<Case> cases{
      {"every node listed once, not waited for", {answer(0, S), answer(1, S), answer(2, S), answer(3, S)}, {}},
      {"answers that took it", {answer(2, V), answer(0, V), answer(1, S), answer(3, V)}, {}},
      {"a node holding no such transaction", {answer(0, S), answer(1, I), answer(2, S), answer(3, S)},
       {"Partial rollback of " + k + " failed for: " + id(1)}},
      {"nodes left without an answer", {answer(1, S), answer(2, S)},
       {"Partial rollback of " + k + " failed for: " + id(0) + ", " + id(3)}},
      {"one node listed twice", {answer(0, S), answer(1, S), answer(1, S), answer(2, S), answer(3, S)},
       {"node transaction has multiple results: " + k + " pnr=" + debug_form(answer(1, S))}},
      {"a node never asked, and one missing", {answer(0, S), answer(1, S), answer(2, I), stranger},
       {"node transaction has multiple results: " + k + " pnr=" + debug_form(stranger),
        "Partial rollback of " + k + " failed for: " + id(2) + ", " + id(3)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partial_rollback_problems(OutboundTransactCommandResult{params, c.results}), c.problems) << c.name;
  }
}

// ---- tallies ----

enum class OtbVerdict { Agree, Disagree, Replace };

// The rule as a decision table over (lead, answer).
OtbVerdict otb_verdict(const std::optional<SharedSignedValueData>& lead, const std::optional<SharedSignedValueData>& given) {
  // Nothing is returned both for an absent value and for a value without a sequence number, so
  // each branch below has to look at the value itself before drawing a conclusion.
  auto seq = [](const std::optional<SharedSignedValueData>& v) { return v ? signed_value_seq(**v) : std::nullopt; };
  auto same = [](const SharedSignedValueData& a, const SharedSignedValueData& b) { return a->value_data.data() == b->value_data.data(); };
  // When the lead is that nothing is held, another absent answer agrees and a value of whatever
  // seq takes over.
  if (!lead) return given ? OtbVerdict::Replace : OtbVerdict::Agree;
  // For a lead at seq 5, an absent answer or seq 4 disagrees and seq 6 replaces it. At seq 5 the
  // data decide: equal data agree, different data replace the lead, so among conflicting values of
  // one seq the last answer leads.
  if (seq(lead)) {
    if (!seq(given)) return OtbVerdict::Disagree;
    if (*seq(given) != *seq(lead)) return *seq(given) > *seq(lead) ? OtbVerdict::Replace : OtbVerdict::Disagree;
    return same(*lead, *given) ? OtbVerdict::Agree : OtbVerdict::Replace;
  }
  // For a lead without a sequence number, anything that differs from it replaces it, an absent
  // answer included.
  if (!given || seq(given)) return OtbVerdict::Replace;
  return same(*lead, *given) ? OtbVerdict::Agree : OtbVerdict::Replace;
}

TEST_F(OutboundTransactionBook, TalliesFollowTheirRule) {
  auto v5 = value(5, "a");
  auto v6 = value(6, "b");
  // The first answer counts as 1 strict and 1 loose, so one agreeing answer makes it 2 and 2.
  auto t = SubkeyConsensus::first(v5);
  t.add_value(v5, 2);
  EXPECT_EQ((std::pair(t.strict_consensus_count, t.loose_consensus_count)), (std::pair<std::size_t, std::size_t>(2, 2)));
  auto reached = t;
  // The same absent answer is tried against two required counts. With 2 the strict count was
  // already reached and stands; with 3 it was not, and falls to 0. The loose count stays at 2
  // either way.
  reached.add_value(std::nullopt, 2);
  EXPECT_EQ((std::pair(reached.strict_consensus_count, reached.loose_consensus_count)), (std::pair<std::size_t, std::size_t>(2, 2)));
  auto broken = t;
  broken.add_value(std::nullopt, 3);
  EXPECT_EQ((std::pair(broken.strict_consensus_count, broken.loose_consensus_count)), (std::pair<std::size_t, std::size_t>(0, 2)));
  // A newer value takes the lead with strict 0 and loose 1, and the second v6 raises only the
  // loose count. Once strict is 0 it does not recover, whatever the later answers are.
  t.add_value(v6, 2);
  t.add_value(v6, 2);
  EXPECT_EQ((std::pair(t.strict_consensus_count, t.loose_consensus_count)), (std::pair<std::size_t, std::size_t>(0, 2)));
  // Absent answers form a consensus of their own: two of them count 2 and 2. The first real value
  // then takes over and starts at 0 and 1.
  auto empty = SubkeyConsensus::first(std::nullopt);
  empty.add_value(std::nullopt, 3);
  EXPECT_EQ((std::pair(empty.strict_consensus_count, empty.loose_consensus_count)), (std::pair<std::size_t, std::size_t>(2, 2)));
  empty.add_value(v5, 3);
  EXPECT_EQ((std::pair(empty.strict_consensus_count, empty.loose_consensus_count)), (std::pair<std::size_t, std::size_t>(0, 1)));
  EXPECT_EQ(empty.opt_value, std::optional<SharedSignedValueData>(v5));
}

TEST_F(OutboundTransactionBook, TalliesAgreeWithAModelOverRandomAnswers) {
  // Answers: absent, and seqs 4..6 with two data each. (A value without a seq, all-ones, can be
  // neither made nor read.)
  std::vector<std::optional<SharedSignedValueData>> pool = {std::nullopt};
  // Two texts for each of three sequence numbers, plus the absent answer: seven choices, few
  // enough for equal answers and conflicts at one seq to turn up often.
  for (ValueSeqNum s = 4; s <= 6; ++s) {
    pool.push_back(value(s, "x"));
    pool.push_back(value(s, "y"));
  }
  // A fixed seed makes the rounds the same on each run, so the round and step printed on a failure
  // are enough to find it again.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // From 1 to 4. At 1 the first answer already reaches the strict count, so disagreement can no
    // longer clear it.
    const std::size_t count = 1 + rng() % 4;
    auto first = pool[rng() % pool.size()];
    auto tally = SubkeyConsensus::first(first);
    // The model keeps its own lead and counts and is updated from the decision table, without
    // reading anything back from the tally under test.
    std::optional<SharedSignedValueData> lead = first;
    std::size_t strict = 1, loose = 1;
    for (int step = 0; step < 8; ++step) {
      auto given = pool[rng() % pool.size()];
      tally.add_value(given, count);
      switch (otb_verdict(lead, given)) {
        case OtbVerdict::Agree:
          ++loose;
          // A strict count of 0 marks a consensus already broken and must not start growing again.
          if (strict != 0) ++strict;
          break;
        case OtbVerdict::Disagree:
          // A strict count that has reached the required number is kept; below it, a single
          // disagreement clears it.
          if (strict < count) strict = 0;
          break;
        case OtbVerdict::Replace:
          lead = given;
          // A replacing answer starts with loose 1 for itself but strict 0, because the nodes that
          // answered earlier did not hold it.
          strict = 0;
          loose = 1;
          break;
      }
      // Compared after each step and not just at the end of a round, since a wrong count could be
      // hidden by a later replacement that resets both.
      ASSERT_EQ(tally.opt_value, lead) << round << "/" << step;
      ASSERT_EQ(tally.strict_consensus_count, strict) << round << "/" << step;
      ASSERT_EQ(tally.loose_consensus_count, loose) << round << "/" << step;
    }
  }
}

// ---- expirations, values, reports, re-attachment ----

TEST_F(OutboundTransactionBook, ConsensusExpirationIsTheLatestTheRequiredNodesReach) {
  using Result = std::optional<std::variant<OutboundTransactionRecordState::TooFew, Timestamp>>;
  // Three outcomes: nothing at all, too few nodes with time left, or a time.
  auto make = [&](std::size_t count) {
    OutboundTransactionRecordState rs;
    rs.record_params.required_strict_consensus_count = count;
    // Of the four nodes, a and b count, b being at End and still open. The one at Commit is left
    // out although its 900 is the latest time, and bare is left out because it has no expiration.
    NodeTransaction a, b, gone, bare;
    a.opt_expiration = 100;
    b.opt_expiration = 200;
    b.stage = TS::End;
    gone.opt_expiration = 900;
    gone.stage = TS::Commit;
    rs.node_transactions_by_id.emplace(LocalNodeTransactionId{1}, a);
    rs.node_transactions_by_id.emplace(LocalNodeTransactionId{2}, b);
    rs.node_transactions_by_id.emplace(LocalNodeTransactionId{3}, gone);
    rs.node_transactions_by_id.emplace(LocalNodeTransactionId{4}, bare);
    return rs;
  };
  // The counted times are 200 and 100, latest first, and the required count picks the position: 1
  // node reaches 200, 2 nodes reach 100, and for 3 there are too few.
  EXPECT_EQ(make(1).consensus_expiration(), Result(Timestamp{200}));
  EXPECT_EQ(make(2).consensus_expiration(), Result(Timestamp{100}));
  EXPECT_TRUE(std::holds_alternative<OutboundTransactionRecordState::TooFew>(*make(3).consensus_expiration()));
  EXPECT_EQ(make(0).consensus_expiration(), Result(Timestamp{200}));  // 0 reads as 1
  OutboundTransactionRecordState none;
  // Without any node transactions the answer is empty and not TooFew, so a record that has not
  // started is not mistaken for one that ran out of nodes.
  EXPECT_EQ(none.consensus_expiration(), Result());
}

TEST_F(OutboundTransactionBook, TransactionValuesAndLocalCommitResults) {
  OutboundTransactionRecordState rs;
  rs.record_params = params_for(key, 3, {value(5, "local0"), std::nullopt, value(5, "local2")});
  ASSERT_TRUE(rs.set_record_descriptor(descriptor).has_value());
  // Puts one network answer straight into the current consensus. The three subkeys then cover
  // local 5 against network 5, no local value against 3, and local 5 against 4.
  auto net = [&](ValueSubkey s, SharedSignedValueData v) { rs.current_consensus[s] = SubkeyConsensus::first(v); };
  net(0, value(5, "net0"));
  net(1, value(3, "net1"));
  net(2, value(4, "net2"));
  EXPECT_EQ(rs.get_transaction_value(0)->first, rs.current_consensus[0]->opt_value);  // equal seqs: the network's
  // The local value at seq 5 is newer than the network's 4, so the local one is returned here.
  EXPECT_EQ(rs.get_transaction_value(2)->first, rs.record_params.local_snapshot->all_value_data[2]);
  EXPECT_EQ(rs.get_transaction_value(3).error(), api_error_invalid_argument_fmt("subkey out of range", "subkey", "3"));
  // A write inside the transaction, at seq 1, below both the local 5 and the network's 4. It must
  // still be committed locally, so written subkeys are taken without comparing sequence numbers.
  rs.updated_consensus[2] = SubkeyConsensus::first(value(1, "mine"));
  auto commit = rs.local_commit_results();
  ASSERT_TRUE(commit.has_value());
  std::vector<ValueSubkey> subkeys;
  for (const auto& [s, v] : *commit) subkeys.push_back(s);
  // 0: network not newer; 1: no local value; 2: written in the transaction though older.
  EXPECT_EQ(subkeys, (std::vector<ValueSubkey>{1, 2}));
}

TEST_F(OutboundTransactionBook, InspectReportsLocalAndBeginSeqsWithinTheSchema) {
  auto m = make_manager();
  auto h = m.create_transaction({params_for(key, 3, {value(9), std::nullopt, value(2)})}, OutboundTransactionKind::Foreground);
  auto params = begin_params(m, *h);
  accept(m, *h, key, 1, 4);
  std::vector<OutboundTransactBeginResult> results;
  results.push_back(begin_result(params, {5, std::nullopt, 7}));
  ASSERT_TRUE(m.record_transact_begin_results(std::move(results)).has_value());
  auto whole = m.inspect_transaction_record(*h, key, std::nullopt);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(whole->subkeys.len(), 3u);
  // Local numbers come from the snapshot given at create and network numbers from the recorded
  // begin. A subkey without a value keeps its place as an empty entry, so both lists line up with
  // the subkeys.
  EXPECT_EQ(whole->local_seqs, (std::vector<std::optional<ValueSeqNum>>{9, std::nullopt, 2}));
  EXPECT_EQ(whole->network_seqs, (std::vector<std::optional<ValueSeqNum>>{5, std::nullopt, 7}));
  ValueSubkeyRangeSet asked;
  // The range reaches far past the schema and is cut down to what exists, leaving subkey 2 alone.
  // A request that lies wholly outside, such as subkey 5 below, has nothing left and is an invalid
  // argument.
  asked.insert_range(2, 40);
  auto part = m.inspect_transaction_record(*h, key, asked);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->subkeys.len(), 1u);
  ValueSubkeyRangeSet beyond;
  beyond.insert(5);
  EXPECT_EQ(m.inspect_transaction_record(*h, key, beyond).error().kind(), BriselAPIError::Kind::InvalidArgument);

  // With no sequence number to compare against, all four node transactions count, even though
  // accept was given no begin lists for them.
  EXPECT_EQ(m.count_node_transactions_with_seq(*h, key, 0, std::nullopt), APIResult<std::size_t>(4));
  record(m, *h).node_transactions_by_id.at(otb_lnx(0)).begin_seqs = {6};
  record(m, *h).node_transactions_by_id.at(otb_lnx(1)).begin_seqs = {4, 8, 8};
  // Counts nodes whose own begin list has at least the given number: at subkey 0, node 0 has 6 and
  // node 1 has 4, so one node reaches 5. Nodes 2 and 3 have no list.
  EXPECT_EQ(m.count_node_transactions_with_seq(*h, key, 0, 5), APIResult<std::size_t>(1));
  EXPECT_EQ(m.count_node_transactions_with_seq(*h, key, 2, 8), APIResult<std::size_t>(1));  // a short list does not hold it
}

TEST_F(OutboundTransactionBook, StartUpKeepsOnlyLiveNodeTransactionsOfKnownNodes) {
  auto m = make_manager();
  auto h = begun(m);
  auto& rs = record(m, h);
  // A node transaction whose expiration equals the current time is still alive; one unit earlier
  // it has expired. One without an expiration is not kept either.
  rs.node_transactions_by_id.at(otb_lnx(0)).opt_expiration = clock;      // kept
  rs.node_transactions_by_id.at(otb_lnx(1)).opt_expiration = clock - 1;  // expired
  rs.node_transactions_by_id.at(otb_lnx(2)).opt_expiration = std::nullopt;
  // The lookup now succeeds with a null reference, so this node transaction is dropped although
  // its expiration is still ahead.
  known_nodes.erase(otb_node_id(4));  // lnxid 3's node
  // Registers a new object under node 1's id. The surviving node transaction must point at it
  // afterwards, since references are looked up anew at start-up and not carried over.
  auto fresh = node_ref(1);
  auto keepalives = std::make_shared<OtbKeepalives>();
  m.prepare_outbound_transactions(keepalives);
  EXPECT_EQ(rs.node_transactions_by_id.size(), 1u);
  EXPECT_EQ(rs.node_transactions_by_id.at(otb_lnx(0)).node_ref, fresh);
  // The local ids of the three removed node transactions leave the mapping too. Otherwise a late
  // keepalive answer could be led to an entry that is gone.
  EXPECT_EQ(m.local_node_transaction_mappings.size(), 1u);
  EXPECT_EQ(m.opt_keepalive_processor, keepalives);

  // Works on a copy of the survivor, whose expiration passes at this clock and whose node is
  // known. The failing lookup is then the one reason left for the false, which shows that a lookup
  // error counts as not revived.
  NodeTransaction nt = rs.node_transactions_by_id.at(otb_lnx(0));
  lookup_fails = true;
  EXPECT_FALSE(nt.revive_node_transaction(registry, clock));
}

}  // namespace
}  // namespace brisel
