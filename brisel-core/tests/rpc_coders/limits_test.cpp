// Every list and length limit at its bounds, with the exact kind and text of each refusal.
#include <functional>

#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"

namespace brisel::rpc_test {
namespace {

using OpWriter = std::function<void(rs::Operation::Builder)>;

// Writes through the raw builder instead of the operation constructors, which refuse oversized
// lists themselves. That is how over-limit messages can reach the readers at all.
Bytes op_bytes(const OpWriter& write) { return write_root<rs::Operation>(write); }

void key_into(rs::TypedKey::Builder b) { write_typed_key(sample_record_key(), b); }

// Fills the list with single-subkey ranges that leave a gap: 0-0, 2-2, 4-4 and so on. They are in
// order and neither touch nor overlap, so n entries stay n distinct ranges.
void ranges_into(capnp::List<rs::SubkeyRange>::Builder list) {
  for (unsigned i = 0; i < list.size(); ++i) {
    list[i].setStart(i * 2);
    list[i].setEnd(i * 2);
  }
}

void seqs_into(capnp::List<std::uint32_t>::Builder list) {
  for (unsigned i = 0; i < list.size(); ++i) list.set(i, i);
}

// One message and the exact outcome its decoding must give. The name only labels a failure.
struct LimitCase {
  std::string name;
  OpWriter write;
  std::string expected;  // "ok" or "Kind:text"
};

// Wraps a writer for one question detail into a writer for a whole operation. The writer is
// captured by value because the returned closure outlives this call. Fields of the question
// outside the detail keep their defaults.
OpWriter question(std::function<void(rs::Question::Detail::Builder)> f) {
  return [f](rs::Operation::Builder root) { f(root.initKind().initQuestion().initDetail()); };
}
// Same wrapping as question, with the detail placed under a statement.
OpWriter statement(std::function<void(rs::Statement::Detail::Builder)> f) {
  return [f](rs::Operation::Builder root) { f(root.initKind().initStatement().initDetail()); };
}
// Same wrapping as question, with the detail placed under an answer.
OpWriter answer(std::function<void(rs::Answer::Detail::Builder)> f) {
  return [f](rs::Operation::Builder root) { f(root.initKind().initAnswer().initDetail()); };
}

// Builds the table of messages at and just past each limit. Every case fills its other fields with
// acceptable values, so that the length alone decides between "ok" and a refusal.
std::vector<LimitCase> size_cases() {
  std::vector<LimitCase> cases;
  // Both bounds are inclusive: 130 and 1380 pass, while 129 and 1381 sit one step outside. For 129
  // the pieces below combine to "rcpt_reader length < RCP0_MIN_RECEIPT_SIZE", for 1381 to the ">"
  // and "MAX" form.
  for (std::size_t n : {129u, 130u, 1380u, 1381u}) {
    const std::string tag = std::to_string(n);
    const std::string bad = n < 130 ? "<" : ">";
    const std::string bound = n < 130 ? "MIN" : "MAX";
    const bool good = n == 130 || n == 1380;
    cases.push_back({"ValidateDialInfo receipt " + tag, statement([n](auto d) {
                       auto v = d.initValidateDialInfo();
                       (void)encode_dial_info(udp_dial({10, 0, 0, 1}, 1), v.initDialInfo());
                       // The temporary buffer lives until the end of this statement, which is
                       // enough because the setter copies the bytes into the message.
                       v.setReceipt(as_data(filled(n)));
                     }),
                     good ? "ok" : "Ignore:rcpt_reader length " + bad + " RCP0_" + bound + "_RECEIPT_SIZE"});
    // The receipt rule is the same as above, but the text starts with "rr" instead of
    // "rcpt_reader", so the two expected strings can't be shared.
    cases.push_back({"ReturnReceipt " + tag, statement([n](auto d) { d.initReturnReceipt().setReceipt(as_data(filled(n))); }),
                     good ? "ok" : "Ignore:rr length " + bad + " RCP0_" + bound + "_RECEIPT_SIZE"});
  }
  // The three app payloads share the value 32768 but each refusal names its own constant, so each
  // has its own case.
  for (std::size_t n : {32768u, 32769u}) {
    const bool good = n == 32768;
    cases.push_back({"AppCallQ " + std::to_string(n), question([n](auto d) { d.initAppCallQ().setMessage(as_data(filled(n))); }),
                     good ? "ok" : "Ignore:mr length > MAX_APP_CALL_Q_MESSAGE_LEN"});
    cases.push_back({"AppCallA " + std::to_string(n), answer([n](auto d) { d.initAppCallA().setMessage(as_data(filled(n))); }),
                     good ? "ok" : "Ignore:mr length > MAX_APP_CALL_A_MESSAGE_LEN"});
    cases.push_back({"AppMessage " + std::to_string(n),
                     statement([n](auto d) { d.initAppMessage().setMessage(as_data(filled(n))); }),
                     good ? "ok" : "Ignore:mr length > MAX_APP_MESSAGE_MESSAGE_LEN"});
  }
  // The limit counts ranges, not the subkeys they cover.
  for (unsigned n : {512u, 513u}) {
    const bool good = n == 512;
    cases.push_back({"WatchValueQ ranges " + std::to_string(n), question([n](auto d) {
                       auto w = d.initWatchValueQ();
                       key_into(w.initKey());
                       ranges_into(w.initSubkeys(n));
                       // A nonzero count keeps this an ordinary watch request rather than a
                       // cancel, which would need a watch id.
                       w.setCount(1);
                     }),
                     good ? "ok" : "Ignore:sk_reader length > MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN"});
    cases.push_back({"InspectValueQ ranges " + std::to_string(n), question([n](auto d) {
                       auto w = d.initInspectValueQ();
                       key_into(w.initKey());
                       ranges_into(w.initSubkeys(n));
                     }),
                     good ? "ok" : "Ignore:sk_reader length > MAX_INSPECT_VALUE_Q_SUBKEY_RANGES_LEN"});
    cases.push_back({"ValueChanged ranges " + std::to_string(n), statement([n](auto d) {
                       auto w = d.initValueChanged();
                       key_into(w.initKey());
                       ranges_into(w.initSubkeys(n));
                       // A value change needs a nonzero watch id; left at zero, the case of 512
                       // ranges could not be expected to pass.
                       w.setWatchId(1);
                     }),
                     good ? "ok" : "Ignore:sk_reader length > MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN"});
  }
  for (unsigned n : {1024u, 1025u}) {
    const bool good = n == 1024;
    cases.push_back({"TransactCommandQ seqs " + std::to_string(n), question([n](auto d) {
                       auto c = d.initTransactCommandQ();
                       key_into(c.initKey());
                       // Zero is not a valid transaction id, so one has to be set for the length
                       // to be what is tested.
                       c.setTransactionId(1);
                       seqs_into(c.initSeqs(n));
                       // An unset field would read as 0, so the marker constant is written
                       // explicitly.
                       c.setSubkey(kInvalidValueSeqNum);
                     }),
                     good ? "ok" : "Ignore:seqs_reader length > MAX_TRANSACT_COMMAND_Q_SEQS_LEN"});
    cases.push_back({"InspectValueA seqs " + std::to_string(n), answer([n](auto d) {
                       auto a = d.initInspectValueA();
                       seqs_into(a.initSeqs(n));
                       // Creates an empty list, so the peers pointer is present in the message
                       // instead of null.
                       a.initPeers(0);
                     }),
                     good ? "ok" : "Ignore:seqs_reader length > MAX_INSPECT_VALUE_A_SEQS_LEN"});
    cases.push_back({"TransactBeginA seqs " + std::to_string(n), answer([n](auto d) {
                       auto a = d.initTransactBeginA();
                       // Sequence numbers belong to an accepted answer, and an accepted answer
                       // needs a nonzero transaction id. Both are set so that 1024 entries can
                       // pass.
                       a.setAccepted(true);
                       a.setTransactionId(3);
                       seqs_into(a.initSeqs(n));
                     }),
                     good ? "ok" : "Ignore:seqs_reader length > MAX_TRANSACT_BEGIN_A_SEQS_LEN"});
    cases.push_back({"TransactCommandA seqs " + std::to_string(n), answer([n](auto d) {
                       auto a = d.initTransactCommandA();
                       // An answer marked as not valid may not carry fields, so the flag has to be
                       // true before sequence numbers are allowed.
                       a.setTransactionValid(true);
                       seqs_into(a.initSeqs(n));
                     }),
                     good ? "ok" : "Ignore:seqs_reader length > MAX_TRANSACT_COMMAND_A_SEQS_LEN"});
  }
  for (unsigned n : {64u, 65u}) {
    cases.push_back({"FindNodeQ capabilities " + std::to_string(n), question([n](auto d) {
                       auto f = d.initFindNodeQ();
                       key_into(f.initNodeId());
                       // Capabilities are 32-bit numbers on the wire, so the sequence number
                       // helper can fill them; only their count matters here.
                       seqs_into(f.initCapabilities(n));
                     }),
                     n == 64 ? "ok" : "Ignore:cap_reader length > MAX_CAPABILITIES"});
  }
  return cases;
}

class Limits : public CoderFixture {};

TEST_F(Limits, ReadersHoldEachLengthAtItsBounds) {
  for (const auto& c : size_cases()) {
    // The outcome is compared as text, so the kind and the message are both pinned. EXPECT lets
    // the loop carry on, and one run reports every limit that has moved.
    auto r = decode_operation_from_bytes(op_bytes(c.write), context);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
}

// Covers two different reactions to a bad peer list: too many entries refuse the whole answer,
// while a single peer refused with Ignore is dropped and the answer survives.
TEST_F(Limits, PeerListsHoldTwentyAndDropPeersRefusedWithIgnore) {
  std::vector<PeerInfoPtr> peers;
  for (int i = 0; i < 21; ++i) peers.push_back(sample_peer());
  // Encodes the first n peers, with n at most 21, the number built above. The peer at index
  // unsigned_at loses its signatures; -1 matches no index and leaves them all intact.
  auto write_find_node = [&](std::size_t n, int unsigned_at) {
    return op_bytes(answer([&](auto d) {
      auto list = d.initFindNodeA().initPeers(static_cast<unsigned>(n));
      for (unsigned i = 0; i < n; ++i) {
        (void)encode_peer_info(*peers[i], list[i]);
        // Edits the encoded peer rather than the source object, so the shared peers stay whole for
        // the comparisons below.
        if (static_cast<int>(i) == unsigned_at) capnp::toAny(list[i]).getPointerSection()[1].clear();
      }
    }));
  };
  auto twenty = decode_operation_from_bytes(write_find_node(20, -1), context);
  ASSERT_TRUE(twenty) << twenty.error();
  EXPECT_EQ(outcome(decode_operation_from_bytes(write_find_node(21, -1), context)),
            "Ignore:peers_reader length > MAX_FIND_NODE_A_PEERS_LEN");

  // The peer without signatures is left out; the others stand in list order.
  const int before = verifier.calls();
  auto dropped = decode_operation_from_bytes(write_find_node(5, 2), context);
  ASSERT_TRUE(dropped) << dropped.error();
  const auto& got = std::get<RPCOperationFindNodeA>(std::get<RPCAnswer>(dropped->kind.value).detail.value).peers;
  ASSERT_EQ(got.size(), 4u);
  // With index 2 dropped from five, the survivors are 0, 1, 3 and 4, so position 2 now holds the
  // original peer 3.
  EXPECT_EQ(*got[2], *peers[3]);
  // Five peers cost four verifier calls, so the unsigned one is dropped before any signature
  // check. The difference is used because the earlier decode of twenty peers may already have
  // raised the counter.
  EXPECT_EQ(verifier.calls() - before, 4);
}

// Pins the kind and text of each refusal when operations are built locally. The kinds differ
// between siblings: an oversized AppCallQ gives Internal, an oversized AppCallA gives Ignore. A
// change that makes them uniform will fail here.
TEST_F(Limits, ConstructorsRefuseWhatTheReadersRefuse) {
  const auto key = sample_record_key();
  // Twenty-one copies of one peer pointer are enough, since only the count is tested.
  std::vector<PeerInfoPtr> peers21(21, sample_peer());
  // Each pair holds the actual outcome and the expected one; turning results into text lets
  // different operation types share a table. All the create calls run while the table is built,
  // before any comparison. The "ok" rows mark where a rule stops: a watch id of 5 lifts the "can't
  // cancel zero watch id" refusal, and a begin answer that was not accepted may still carry peers,
  // though not a transaction id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {outcome(RPCOperationFindNodeQ::create({}, std::vector<Capability>(65))), "Internal:capabilities length too long"},
      {outcome(RPCOperationAppCallQ::create(filled(32769))), "Internal:AppCallQ message too long to set"},
      {outcome(RPCOperationAppCallA::create(filled(32769))), "Ignore:AppCallA message too long to set"},
      {outcome(RPCOperationAppMessage::create(filled(32769))), "Internal:AppMessage message too long to set"},
      {outcome(RPCOperationWatchValueQ::create(key, {}, 0, 0, std::nullopt)), "Internal:can't cancel zero watch id"},
      {outcome(RPCOperationWatchValueQ::create(key, {}, 0, 0, 5)), "ok"},
      {outcome(RPCOperationTransactCommandQ::create(key, 0, DHTTransactCommand::End, {}, {}, {})),
       "Protocol:invalid transaction id"},
      {outcome(RPCOperationTransactCommandQ::create(key, 1, DHTTransactCommand::End, ValueSeqNumList(1025), {}, {})),
       "Protocol:encoded TransactCommandQ seqs length too long"},
      {outcome(RPCOperationTransactBeginQ::create(key, sample_descriptor(), true)),
       "Protocol:want_descriptor but already provided"},
      {outcome(RPCOperationFindNodeA::create(peers21)), "Internal:encoded find node peers length too long"},
      {outcome(RPCOperationGetValueA::create(true, {}, peers21, {})), "Protocol:encoded GetValueA peers length too long"},
      {outcome(RPCOperationSetValueA::create(true, false, {}, peers21)), "Internal:encoded SetValueA peers length too long"},
      {outcome(RPCOperationWatchValueA::create(true, 0, peers21, 1)), "Internal:WatchValueA peers length too long"},
      {outcome(RPCOperationInspectValueA::create(true, ValueSeqNumList(1025), {}, {})),
       "Protocol:encoded InspectValueA seqs length too long"},
      {outcome(RPCOperationInspectValueA::create(true, {}, peers21, {})),
       "Protocol:encoded InspectValueA peers length too long"},
      {outcome(RPCOperationTransactBeginA::create(false, false, {}, 7, 0, {}, {})),
       "Internal:not accepted but fields provided"},
      {outcome(RPCOperationTransactBeginA::create(true, true, sample_descriptor(), 7, 0, {}, {})),
       "Internal:need_descriptor but already provided"},
      {outcome(RPCOperationTransactBeginA::create(true, false, {}, 0, 0, {}, {})), "Internal:invalid transaction id"},
      {outcome(RPCOperationTransactBeginA::create(false, false, {}, {}, 0, {}, {sample_peer()})), "ok"},
      {outcome(RPCOperationTransactCommandA::create(false, 0, {}, 1, {})), "Internal:not valid but fields provided"},
      {outcome(RPCOperationTransactCommandA::create(true, 0, ValueSeqNumList(1025), {}, {})),
       "Protocol:encoded TransactCommandA seqs length too long"},
      {outcome(RPCOperationValidateDialInfo::create(udp_dial({1, 1, 1, 1}, 1), filled(129), false)),
       "Internal:ValidateDialInfo receipt too short to set"},
      {outcome(RPCOperationValidateDialInfo::create(udp_dial({1, 1, 1, 1}, 1), filled(1381), false)),
       "Internal:ValidateDialInfo receipt too long to set"},
      {outcome(RPCOperationReturnReceipt::create(filled(129))), "Protocol:ReturnReceipt receipt too short to set"},
      {outcome(RPCOperationReturnReceipt::create(filled(1381))), "Protocol:ReturnReceipt receipt too long to set"},
      {outcome(RPCOperationValueChanged::create(key, {}, 0, 0, {})), "Internal:ValueChanged needs a nonzero watch id"},
      {outcome(RPCOperationValueChanged::create(key, {}, 0, 1, sample_value())),
       "Internal:ValueChanged with a value must have subkeys"},
      {outcome(RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::PreferOrdered,
                                       std::vector<Signature>(4), Nonce{}, {})),
       "Protocol:too many signatures"},
  };
  // The index counts from 0 in table order, so inserting a row shifts the numbers shown for later
  // failures.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

// Checks the limit of three on both paths: signatures added one at a time to an existing
// operation, and a list decoded from a message.
TEST_F(Limits, RoutedOperationTakesAtMostThreeSignatures) {
  // Starts with two signatures, so the next addition reaches the limit and the one after it
  // exceeds it.
  auto op = *RoutedOperation::create(RoutingDomain::LocalNetwork, Sequencing::PreferUnordered, std::vector<Signature>(2),
                                     Nonce(filled(24)), {});
  EXPECT_TRUE(op.add_signature(Signature{}));
  EXPECT_EQ(outcome(op.add_signature(Signature{})), "Protocol:too many signatures");
  // The refused addition must leave the list as it was, at three.
  EXPECT_EQ(op.signatures.size(), 3u);

  // Four on the wire; an entry without bytes is skipped and the rest fit.
  for (bool one_bad : {false, true}) {
    auto bytes = write_root<rs::RoutedOperation>([&](rs::RoutedOperation::Builder b) {
      b.setSequencing(four_cc_to_u32(kSequencingPreferOrdered));
      auto list = b.initSignatures(4);
      for (unsigned i = 0; i < 4; ++i) {
        // With one_bad set, entry 1 still takes a place in the list of four but holds no key
        // bytes, which leaves three usable signatures.
        if (!(one_bad && i == 1)) write_typed_key(Signature{CRYPTO_KIND_BRS0, BareSignature(filled(64))}, list[i]);
      }
      b.initNonce().setValue(as_data(filled(24)));
      b.setData(as_data(Bytes{1}));
    });
    auto r = read_root<rs::RoutedOperation>(bytes, [&](auto reader) { return RoutedOperation::decode(context, reader); });
    if (one_bad) {
      ASSERT_TRUE(r) << r.error();
      // The limit applies to the signatures that were kept, not to the length of the list on the
      // wire. Checking the raw length of four up front would refuse this message.
      EXPECT_EQ(r->signatures.size(), 3u);
      // The message built above sets no routing domain, so this value is supplied during decoding.
      EXPECT_EQ(r->origin_routing_domain, RoutingDomain::PublicInternet);
    } else {
      // With four usable entries the whole operation is refused; the list is not cut down to
      // three.
      EXPECT_EQ(outcome(r), "Protocol:too many signatures");
    }
  }
}

}  // namespace
}  // namespace brisel::rpc_test
