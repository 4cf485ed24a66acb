// The outbound DHT calls between test nodes on the in-process wire: the frame's refusals and
// checks in order, the closer-peer rule, each call's reply and descriptor resolution, the
// watch id checks, expirations, the texts of the question lines, and the TransactCommand seqs
// that never leave.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "brisel-core/src/attachment_manager/types/attachment_state.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

using testing::RpcWiredNode;

// Makes inspect, watch and transact calls from node a to node b over a shared in-process wire, and
// compares the outcome, the question b received and the log lines. b_answers installs a handler on
// b that records question and signer in seen_ and returns a prepared answer; the test then makes
// its call and reads last_question or last_signer. Refusals made before sending show as a count of
// questions that has not moved. Tests without nodes cover text forms and expiration arithmetic,
// and the last test uses promises to place a cancellation in the middle of a send.
RPCProcessorOptions dht_call_options() {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = 5000};
  return o;
}

// The key whose distance ordering the test decides: b's own id with the last byte flipped, so
// that b is one byte from the key and almost any other node is farther.
OpaqueRecordKey key_near(const NodeId& id) {
  // Only the lowest bit of the last byte changes, 0x40 to 0x41 or 0x41 to 0x40, so the key is
  // close to b's id but cannot equal it.
  Bytes bytes = id.value.bytes;
  bytes.back() ^= 0x01;
  // The kind keeps its default, which has to match the nodes' ids: a call looks up the peer's node
  // id by the key's kind.
  OpaqueRecordKey k;
  k.value = BareOpaqueRecordKey(std::move(bytes));
  return k;
}

// Both ends are included: subkeys(0, 3) holds four subkeys and prints as [0..=3].
ValueSubkeyRangeSet subkeys(ValueSubkey a, ValueSubkey b) {
  ValueSubkeyRangeSet s;
  s.insert_range(a, b);
  return s;
}

// Turns the three ways a call can end into one string: "error: " for an RPC error, the kind and
// text for a network result without a value, and "value". A failed comparison then shows the
// reason and not just a false.
template <class T>
std::string outcome_text(const RPCResult<NetworkResult<T>>& r) {
  if (!r) return "error: " + r.error().to_string();
  // Indexed by the numeric value of the result's kind, so the names must stay in the order of that
  // enumeration.
  static constexpr std::string_view kNames[] = {"Timeout", "ServiceUnavailable", "NoConnection", "AlreadyExists",
                                                "InvalidMessage", "value"};
  if (r->is_value()) return "value";
  return std::string(kNames[static_cast<int>(r->kind())]) + ": " + std::string(r->text());
}

// The system is built on the first call and shared by later ones, so each fixture can draw its
// watcher keys without making a system of its own.
KeyPair fresh_keypair() {
  static Brs0CryptoSystem system;
  return system.generate_keypair();
}

// Member order matters here: the wire comes before the two nodes that join it, and watcher before
// descriptor, whose owner is the watcher's public key. The constructor body runs after them all
// and fills in a_to_b and key, which need nodes that exist.
class DhtCalls : public ::testing::Test {
 protected:
  DhtCalls() {
    for (auto* n : {&a, &b}) {
      n->publish_peer_info();
      EXPECT_TRUE(n->node.start_rpc().has_value());
    }
    // The reference to b is kept because each direct destination is built from it; b's reference
    // to a is not used by the tests.
    a_to_b = a.know(b);
    b.know(a);
    key = key_near(b.id());
  }
  // b answers every question of `kind` with `answer` and notes the question it got.
  void b_answers(std::string_view kind, RPCAnswerDetail answer) {
    // The processor stores the handler, so the handler holds the processor weakly. A shared
    // pointer here would make a cycle that keeps b's processor alive for good.
    std::weak_ptr<RPCProcessor> weak = b.node.rpc;
    // Captured as a shared pointer of its own, so the handler does not reach through the fixture
    // to record what it sees.
    auto seen = seen_;
    b.node.rpc->set_operation_handler(
        kind, [weak, answer, seen](RPCMessage m) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
          auto rpc = weak.lock();
          {
            // The lock ends with this block, before the co_await: the coroutine may resume on
            // another thread, and a mutex must be unlocked by the thread that locked it. The
            // question is copied here because m is moved into the reply below.
            std::lock_guard lock(seen->mutex);
            seen->questions.push_back(std::get<RPCQuestion>(m.operation.kind.value).detail);
            seen->signers.push_back(m.opt_signer);
          }
          // A copy of the prepared answer, since the handler may be asked more than once.
          RPCAnswer out{answer};
          co_return co_await rpc->answer(std::move(m), std::move(out));
        });
  }
  // At least one question must have been recorded, as back() on an empty vector is undefined. The
  // detail is returned by value because a reference would outlive the lock.
  RPCQuestionDetail last_question() {
    std::lock_guard lock(seen_->mutex);
    return seen_->questions.back();
  }
  // Empty when the last question came unsigned; like last_question, it needs a recorded question.
  std::optional<PublicKey> last_signer() {
    std::lock_guard lock(seen_->mutex);
    return seen_->signers.back();
  }
  // Counts since the fixture was made. A test that expects no sending compares it with zero or
  // with a count taken just before.
  std::size_t questions_seen() {
    std::lock_guard lock(seen_->mutex);
    return seen_->questions.size();
  }
  Destination to_b() { return Destination::direct(a_to_b, Sequencing::PreferUnordered); }
  // With the default mode no descriptor is held and the question asks for one; passing a
  // descriptor turns that request off.
  auto inspect(DescriptorMode mode = std::nullopt) {
    return a.node.run(a.node.rpc->rpc_call_inspect_value(to_b(), key, subkeys(0, 3), std::move(mode)));
  }
  // expiration is a point in time, which the call turns into a duration for the question. A count
  // of 0 asks for a cancel and needs an id, while an id with a higher count renews a watch.
  auto watch(Timestamp expiration, std::uint32_t count, std::optional<std::uint64_t> id) {
    return a.node.run(a.node.rpc->rpc_call_watch_value(to_b(), key, subkeys(0, 3), expiration, count, watcher, id));
  }

  // Filled by b's handlers and read by the test's thread, hence the mutex. Both vectors grow under
  // one lock, so equal indices belong to the same question.
  struct Seen {
    std::mutex mutex;
    std::vector<RPCQuestionDetail> questions;
    std::vector<std::optional<PublicKey>> signers;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  RpcWiredNode a{wire, dht_call_options()};
  RpcWiredNode b{wire, dht_call_options()};
  std::shared_ptr<testing::FakeRPCNodeRef> a_to_b;
  OpaqueRecordKey key;
  KeyPair watcher = fresh_keypair();
  // The signature is left empty. The test in which a descriptor travels in answers and questions
  // makes a signed one of its own.
  SignedValueDescriptor descriptor{keypair_public_key(watcher), Bytes{'D', 'F', 'L', 'T', 1, 0}, Signature{}};
};

TEST_F(DhtCalls, FrameRefusalsComeFirstAndSendNothing) {
  // A stopped processor.
  RpcWiredNode idle{wire, dht_call_options()};
  // idle is on the wire and knows b, but start_rpc was not called on it, so the call ends at the
  // startup check.
  auto know = idle.know(b);
  auto r = idle.node.run(idle.node.rpc->rpc_call_inspect_value(Destination::direct(know), key, subkeys(0, 1), std::nullopt));
  EXPECT_EQ(outcome_text(r), "error: [RPCError: TryAgain(not started up: Not started)]");
  // Private routes, per call.
  auto route = std::make_shared<const PrivateRoute>();
  // A default route is enough, because the calls refuse this type of destination whatever the
  // route holds.
  auto pr = Destination::private_route(route, Sequencing::PreferUnordered);
  auto desc = std::make_shared<const SignedValueDescriptor>(descriptor);
  EXPECT_EQ(outcome_text(a.node.run(a.node.rpc->rpc_call_inspect_value(pr, key, {}, std::nullopt))),
            "error: [RPCError: Internal(Never send inspect value requests over private routes)]");
  EXPECT_EQ(outcome_text(a.node.run(a.node.rpc->rpc_call_transact_begin(pr, key, TransactDescriptorMode::want(), watcher))),
            "error: [RPCError: Internal(Never send transact value requests over private routes)]");
  EXPECT_EQ(outcome_text(a.node.run(a.node.rpc->rpc_call_transact_command(pr, key, desc, 1, DHTTransactCommand::End,
                                                                         std::nullopt, std::nullopt, nullptr))),
            "error: [RPCError: Internal(Never send transact command requests over private routes)]");
  EXPECT_EQ(outcome_text(a.node.run(a.node.rpc->rpc_call_watch_value(pr, key, {}, 0, 1, watcher, std::nullopt))),
            "error: [RPCError: Internal(Never send watch value requests over private routes)]");
  // Another crypto kind: the inspect call refuses the kind itself, the others find no node id.
  OpaqueRecordKey other = key;
  other.kind = CryptoKind{"ZZZ0"};
  EXPECT_EQ(outcome_text(a.node.run(a.node.rpc->rpc_call_inspect_value(to_b(), other, {}, std::nullopt))),
            "error: [RPCError: Internal(Generic: invalid crypto kind)]");
  EXPECT_EQ(outcome_text(a.node.run(a.node.rpc->rpc_call_transact_begin(to_b(), other, TransactDescriptorMode::want(), watcher))),
            "error: [RPCError: Internal(No node id for crypto kind)]");
  // Checked at both ends: b recorded no question, and a's script, tested next, recorded no message
  // that might have been lost on the way.
  EXPECT_EQ(questions_seen(), 0u);
  EXPECT_TRUE(a.script->sent.empty() || a.script->sent.size() == 0);
}

TEST_F(DhtCalls, InspectReplyAndTheQuestionItSent) {
  // Capture starts before the call, so that both the outgoing and the incoming line are in it.
  testing::LogCapture logs;
  auto ans = RPCOperationInspectValueA::create(true, {1, std::nullopt, 3}, {b.peer_info}, std::nullopt);
  ASSERT_TRUE(ans.has_value());
  b_answers("InspectValueQ", RPCAnswerDetail{*ans});
  auto r = inspect();
  ASSERT_EQ(outcome_text(r), "value");
  const auto& reply = (**r).reply;
  EXPECT_TRUE(reply.accepted);
  EXPECT_EQ(reply.seqs, (ValueSeqNumList{1, std::nullopt, 3}));
  ASSERT_EQ(reply.peers.size(), 1u);  // b itself: at exactly b's distance, which passes
  EXPECT_FALSE(reply.descriptor);
  EXPECT_GT((**r).reply_context.send_ts, 0u);
  const auto q = std::get<RPCOperationInspectValueQ>(last_question().value);
  EXPECT_TRUE(q.want_descriptor);
  EXPECT_EQ(q.subkeys, subkeys(0, 3));
  // An inspect goes out unsigned, where watch and transact begin are signed by the watcher.
  EXPECT_FALSE(last_signer());
  const auto lines = logs.messages("dht");
  ASSERT_GE(lines.size(), 2u);
  // rfind with position 0 tries only the start of the string, so this is a prefix test; the rest
  // of the line is left open.
  EXPECT_EQ(lines[0].rfind(fmt::format("OUT ==> InspectValueQ({} #[0..=3]+wantdesc) => ", typed_key_display(key)), 0), 0u)
      << lines[0];
  EXPECT_TRUE(logs.contains("dht", fmt::format("OUT <== InspectValueA({}  +accept peers=1) <= {} seqs:[1,-,3]",
                                               typed_key_display(key), destination_display(to_b()))));
  EXPECT_TRUE(logs.contains("dht", fmt::format("Peers: [\n    \"{}\",\n]", typed_key_display(b.id()))));
  // With a descriptor held nothing stands between the subkeys and ")".
  logs.clear();
  // The same answer, which carries no descriptor, serves again: the caller now holds one, and the
  // question must not ask for it.
  auto held = inspect(descriptor);
  ASSERT_EQ(outcome_text(held), "value");
  EXPECT_FALSE(std::get<RPCOperationInspectValueQ>(last_question().value).want_descriptor);
  // The log was cleared before this call, so index 0 is its own question line.
  EXPECT_EQ(logs.messages("dht")[0].rfind(fmt::format("OUT ==> InspectValueQ({} #[0..=3]) => ", typed_key_display(key)), 0), 0u);
}

TEST_F(DhtCalls, AFartherPeerFailsTheWholeAnswer) {
  // a is farther from the key than b: b may not name it.
  auto ans = RPCOperationInspectValueA::create(true, {}, {b.peer_info, a.peer_info}, std::nullopt);
  // b's own entry passed alone in the test before, so a's is the one that fails here, and it takes
  // the acceptable entry down with it: the list is refused, not filtered.
  b_answers("InspectValueQ", RPCAnswerDetail{*ans});
  EXPECT_EQ(outcome_text(inspect()), "InvalidMessage: non-closer peers returned");
  // An empty list passes.
  auto empty = RPCOperationInspectValueA::create(false, {}, {}, std::nullopt);
  // Setting a handler for the same kind again takes the place of the first; the accepted flag of
  // false below shows that the new one answered.
  b_answers("InspectValueQ", RPCAnswerDetail{*empty});
  auto r = inspect();
  ASSERT_EQ(outcome_text(r), "value");
  // A peer that declines still gives a value: not being accepted is part of the reply and not a
  // failure of the call.
  EXPECT_FALSE((**r).reply.accepted);
}

TEST_F(DhtCalls, AnswersOfAnotherKind) {
  auto wrong = RPCOperationWatchValueA::create(true, 0, {}, 0);
  // The handler is registered under the question's kind, yet the answer it gives belongs to
  // another question.
  b_answers("InspectValueQ", RPCAnswerDetail{*wrong});
  // The processor holds an answer to its question's context first: a watch answer has none to
  // be held to, so it reaches the call and is refused by kind.
  EXPECT_EQ(outcome_text(inspect()), "InvalidMessage: not an inspectvalue answer");
}

TEST_F(DhtCalls, WatchIdChecksAndExpiration) {
  // The answer's fields come first, then the id and count of the question, then the outcome text.
  struct Row {
    std::string name;
    bool accepted;
    TimestampDuration duration;
    std::uint64_t answer_id;
    std::optional<std::uint64_t> question_id;
    std::uint32_t count;
    std::string expected;
  };
  // Two rules apply to an accepted answer: its id must equal the question's id if there was one,
  // and it must not be zero. Id 0 in reply to 77 gives the mismatch text, so the match is checked
  // first; the zero rule shows when the question had no id. The last row is not accepted, and id 0
  // against 77 passes.
  const Row rows[] = {
      {"new watch", true, 600'000'000, 77, std::nullopt, 5, "value"},
      {"renewal names another id", true, 600'000'000, 78, 77, 5,
       "InvalidMessage: answer watch id=78 doesn't match question watch id=77"},
      {"zero id with a duration", true, 600'000'000, 0, std::nullopt, 5,
       "InvalidMessage: zero watch id returned on accepted or cancelled watch"},
      {"confirmed cancel", true, 0, 77, 77, 0, "value"},
      {"cancel answered with id 0", true, 0, 0, 77, 0, "InvalidMessage: answer watch id=0 doesn't match question watch id=77"},
      {"not accepted passes any id", false, 0, 0, 77, 5, "value"},
  };
  for (const Row& row : rows) {
    auto ans = RPCOperationWatchValueA::create(row.accepted, row.duration, {}, row.answer_id);
    ASSERT_TRUE(ans.has_value());
    b_answers("WatchValueQ", RPCAnswerDetail{*ans});
    auto r = watch(0, row.count, row.question_id);
    EXPECT_EQ(outcome_text(r), row.expected) << row.name;
    // A refused row has no reply to look into.
    if (row.expected != "value") continue;
    const auto& reply = (**r).reply;
    // A duration of 0 gives an expiration of 0, not the time of sending.
    if (row.duration == 0) {
      EXPECT_EQ(reply.expiration, 0u) << row.name;
    } else {
      // Worked out again from the send time and latency the call reports, so the comparison is
      // exact and needs no tolerance for the clock.
      EXPECT_EQ(reply.expiration, dht_answer_expiration(row.duration, (**r).reply_context.send_ts, (**r).latency));
      EXPECT_GE(reply.expiration, (**r).reply_context.send_ts + row.duration);
    }
  }
  // The question went out signed by the watcher; expiration 0 sends duration 0, a past one too.
  EXPECT_EQ(last_signer(), keypair_public_key(watcher));
  // This is the question of the last row, since the handler records each one in turn and every row
  // passed expiration 0.
  EXPECT_EQ(std::get<RPCOperationWatchValueQ>(last_question().value).duration, 0u);
  auto ans = RPCOperationWatchValueA::create(false, 0, {}, 0);
  b_answers("WatchValueQ", RPCAnswerDetail{*ans});
  (void)watch(1, 1, std::nullopt);
  // Time 1 is long past on the monotonic clock. The time left must stop at 0: a plain unsigned
  // subtraction would wrap round to an enormous duration.
  EXPECT_EQ(std::get<RPCOperationWatchValueQ>(last_question().value).duration, 0u);
  const Timestamp later = get_monotonic_timestamp() + 60'000'000;
  (void)watch(later, 1, std::nullopt);
  const auto sent = std::get<RPCOperationWatchValueQ>(last_question().value).duration;
  // The duration is worked out a little after later was fixed, so it cannot exceed 60'000'000. The
  // lower bound leaves 10'000'000 for a slow machine.
  EXPECT_GT(sent, 50'000'000u);
  EXPECT_LE(sent, 60'000'000u);
}

TEST_F(DhtCalls, WatchConstructorRefusals) {
  const std::size_t before = questions_seen();
  // Count 0 asks for a cancel, and without an id there is no watch to name.
  EXPECT_EQ(outcome_text(watch(0, 0, std::nullopt)), "error: [RPCError: Internal(can't cancel zero watch id)]");
  ValueSubkeyRangeSet many;
  // The subkeys 0, 2, 4 up to 1024 never touch, so they stay 513 separate ranges; consecutive
  // numbers could be held as a single one.
  for (ValueSubkey i = 0; i < 513; ++i) many.insert(i * 2);
  auto r = a.node.run(a.node.rpc->rpc_call_watch_value(to_b(), key, many, 0, 1, watcher, std::nullopt));
  EXPECT_EQ(outcome_text(r), "error: [RPCError: Internal(WatchValueQ subkeys length too long)]");
  EXPECT_EQ(questions_seen(), before);
}

TEST_F(DhtCalls, WatchQuestionTexts) {
  testing::LogCapture logs;
  // Not accepted, with an id: not the short answer that has a watch asked again over a stream.
  auto ans = RPCOperationWatchValueA::create(false, 0, {}, 1);
  b_answers("WatchValueQ", RPCAnswerDetail{*ans});
  (void)watch(0, 3, std::nullopt);
  (void)watch(0, 3, 42);
  const auto lines = logs.messages("dht");
  // Answer lines and peer lists are in the capture as well, so the question lines are picked out
  // by their prefix and keep their order.
  std::vector<std::string> questions;
  for (const auto& l : lines) {
    if (l.rfind("OUT ==> WatchValueQ(", 0) == 0) questions.push_back(l);
  }
  ASSERT_EQ(questions.size(), 2u);
  const std::string k = typed_key_display(key);
  // After the subkeys come the expiration, @0, and the count, +3. Without an id the key follows a
  // single space; with one, the id comes first and two spaces follow it.
  EXPECT_EQ(questions[0].rfind("OUT ==> WatchValueQ( " + k + " [0..=3]@0+3) => ", 0), 0u) << questions[0];
  EXPECT_EQ(questions[1].rfind("OUT ==> WatchValueQ(id=42  " + k + " [0..=3]@0+3) => ", 0), 0u) << questions[1];
  // Searched for anywhere in the line, as the watcher comes after the destination, whose text is
  // left open above.
  EXPECT_NE(questions[0].find(fmt::format("(watcher={}) ", typed_key_display(keypair_public_key(watcher)))),
            std::string::npos);
}

TEST_F(DhtCalls, TransactBeginDescriptorResolution) {
  // Descriptors that travel are held to their record: this one is signed and its key derived.
  Brs0CryptoSystem system;
  SignedValueDescriptor signed_descriptor{keypair_public_key(watcher), Bytes{'D', 'F', 'L', 'T', 1, 0}, Signature{}};
  // The owner signs the schema data; changing that data afterwards would leave the signature
  // wrong.
  signed_descriptor.signature =
      *system.sign(keypair_public_key(watcher), keypair_secret_key(watcher), signed_descriptor.schema_data);
  Bytes input{'B', 'R', 'S', '0'};
  // The record key is the hash of the crypto kind, the owner's key and the schema data in this
  // order. Any other order gives another key, and the descriptor would no longer belong to its
  // record.
  input.insert(input.end(), signed_descriptor.owner.value.bytes.begin(), signed_descriptor.owner.value.bytes.end());
  input.insert(input.end(), signed_descriptor.schema_data.begin(), signed_descriptor.schema_data.end());
  const OpaqueRecordKey record_key{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(system.generate_hash(input).value.view())};
  auto desc = std::make_shared<const SignedValueDescriptor>(signed_descriptor);
  // kind says where the descriptor in the reply comes from; it is compared only in rows whose
  // outcome is "value".
  struct Row {
    std::string name;
    TransactDescriptorMode mode;
    bool accepted;
    bool need_descriptor;
    bool returns_descriptor;
    std::string expected;
    BeginDescriptor::Kind kind;
  };
  // Returned means that b sent the descriptor, and Own that the one held by the caller is used.
  // None stands where no transaction began, even when the caller holds a descriptor, as in "needs
  // it". Wanting a descriptor and getting none on an accepted answer fails the call.
  const Row rows[] = {
      {"want, returned", TransactDescriptorMode::want(), true, false, true, "value", BeginDescriptor::Kind::Returned},
      {"want, none", TransactDescriptorMode::want(), true, false, false,
       "InvalidMessage: wanted descriptor but did not get one", BeginDescriptor::Kind::None},
      {"have, none", TransactDescriptorMode::have(desc), true, false, false, "value", BeginDescriptor::Kind::Own},
      {"send, none", TransactDescriptorMode::send(desc), true, false, false, "value", BeginDescriptor::Kind::Own},
      {"needs it", TransactDescriptorMode::have(desc), true, true, false, "value", BeginDescriptor::Kind::None},
      {"not accepted", TransactDescriptorMode::want(), false, false, false, "value", BeginDescriptor::Kind::None},
  };
  for (const Row& row : rows) {
    std::optional<SignedValueDescriptor> returned;
    if (row.returns_descriptor) returned = signed_descriptor;
    std::optional<std::uint64_t> xid;
    // An id goes only with an answer that begins a transaction, accepted and not asking for the
    // descriptor, and is left absent otherwise.
    if (row.accepted && !row.need_descriptor) xid = 9;
    auto ans = RPCOperationTransactBeginA::create(row.accepted, row.need_descriptor, returned, xid, 0, {}, {});
    ASSERT_TRUE(ans.has_value()) << row.name;
    b_answers("TransactBeginQ", RPCAnswerDetail{*ans});
    // record_key and not the fixture's key, because the descriptor is held to it. The answers name
    // no peers, so the distance of b from this key plays no part.
    auto r = a.node.run(a.node.rpc->rpc_call_transact_begin(to_b(), record_key, row.mode, watcher));
    EXPECT_EQ(outcome_text(r), row.expected) << row.name;
    EXPECT_EQ(last_signer(), keypair_public_key(watcher)) << row.name;
    const auto q = std::get<RPCOperationTransactBeginQ>(last_question().value);
    // Want asks for the descriptor, Send puts it in the question, and Have does neither. These
    // checks come before the continue because even the row that fails did reach b.
    EXPECT_EQ(q.want_descriptor, row.mode.kind == TransactDescriptorMode::Kind::Want) << row.name;
    EXPECT_EQ(q.descriptor.has_value(), row.mode.kind == TransactDescriptorMode::Kind::Send) << row.name;
    if (row.expected != "value") continue;
    EXPECT_EQ((**r).reply.descriptor.kind, row.kind) << row.name;
    EXPECT_EQ((**r).reply.transaction_id, xid);
    EXPECT_EQ((**r).reply.expiration, 0u);
  }
}

TEST_F(DhtCalls, TransactCommandSeqsNeverLeave) {
  auto desc = std::make_shared<const SignedValueDescriptor>(descriptor);
  const std::size_t before = questions_seen();
  // An end command carries no seqs, so even a short list is refused.
  auto r = a.node.run(a.node.rpc->rpc_call_transact_command(to_b(), key, desc, 5, DHTTransactCommand::End,
                                                           ValueSeqNumList{1, 2}, std::nullopt, nullptr));
  EXPECT_EQ(outcome_text(r), "error: [RPCError: Protocol(seqs must not be specified for this command)]");
  // This list breaks two rules, being given to an end command and having 1025 entries. The length
  // text comes back, so the length is checked before the command.
  r = a.node.run(a.node.rpc->rpc_call_transact_command(to_b(), key, desc, 5, DHTTransactCommand::End,
                                                      ValueSeqNumList(1025, 1), std::nullopt, nullptr));
  EXPECT_EQ(outcome_text(r), "error: [RPCError: Protocol(encoded TransactCommandQ seqs length too long)]");
  // Transaction id 0 is refused here, where the calls around it pass with 5.
  r = a.node.run(a.node.rpc->rpc_call_transact_command(to_b(), key, desc, 0, DHTTransactCommand::End, std::nullopt,
                                                      std::nullopt, nullptr));
  EXPECT_EQ(outcome_text(r), "error: [RPCError: Protocol(invalid transaction id)]");
  EXPECT_EQ(questions_seen(), before);
  // A plain end goes out and its expiration follows the answer's duration.
  auto ans = RPCOperationTransactCommandA::create(true, 2'000'000, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(ans.has_value());
  b_answers("TransactCommandQ", RPCAnswerDetail{*ans});
  r = a.node.run(a.node.rpc->rpc_call_transact_command(to_b(), key, desc, 5, DHTTransactCommand::End, std::nullopt,
                                                      std::nullopt, nullptr));
  ASSERT_EQ(outcome_text(r), "value");
  EXPECT_TRUE((**r).reply.transaction_valid);
  // The expiration is optional in this reply, unlike in the watch and begin replies, so it is
  // tested before it is read.
  ASSERT_TRUE((**r).reply.expiration);
  EXPECT_EQ(*(**r).reply.expiration, dht_answer_expiration(2'000'000, (**r).reply_context.send_ts, (**r).latency));
}

// Pins the expiration sum at its edges and the point where a seq list breaks into lines, with
// literal inputs and no nodes.
TEST(DhtCallsForms, ExpirationRuleAndSeqLists) {
  // A duration of 0 means no expiration, whatever the send time and latency are.
  EXPECT_EQ(dht_answer_expiration(0, 1000, 9), 0u);
  // Half the latency, rounded down, is added to the send time and the duration: 1000 + 4 + 1 =
  // 1005.
  EXPECT_EQ(dht_answer_expiration(1, 1000, 9), 1005u);
  // The start is 3 below the largest value and half the latency adds 4, so the sum would wrap
  // round to a small number; it stops at the maximum.
  EXPECT_EQ(dht_answer_expiration(1, ~std::uint64_t{0} - 3, 9), ~std::uint64_t{0});
  // Here the duration is already the largest value, and adding the send time of 5 must stop there
  // as well.
  EXPECT_EQ(dht_answer_expiration(~std::uint64_t{0}, 5, 0), ~std::uint64_t{0});
  EXPECT_EQ(format_seq_list({}), "[]");
  EXPECT_EQ(format_seq_list({1, std::nullopt, 3}), "[1,-,3]");
  // Thirty-three entries are one more than a line holds: the first 32 fill a line that ends in a
  // comma, and the absent one at index 32 stands alone as "-" on the next.
  ValueSeqNumList list(33, std::optional<ValueSeqNum>(7));
  list[32] = std::nullopt;
  std::string line;
  for (int i = 0; i < 32; ++i) line += "7,";
  EXPECT_EQ(format_seq_list(list), "[\n    " + line + "\n    -\n]");
  // Exactly 32 entries still fit on one line, so the break comes only above that number.
  ValueSeqNumList full(32, std::optional<ValueSeqNum>(1));
  EXPECT_EQ(format_seq_list(full).find('\n'), std::string::npos);
  EXPECT_EQ(transact_descriptor_mode_text(TransactDescriptorMode::want()), "+wantdesc");
  // The text depends on the mode's kind alone, so a null descriptor is enough here and in the next
  // line.
  EXPECT_EQ(transact_descriptor_mode_text(TransactDescriptorMode::have(nullptr)), "");
  EXPECT_EQ(transact_descriptor_mode_text(TransactDescriptorMode::send(nullptr)), "+senddesc");
  EXPECT_EQ(transact_command_text(DHTTransactCommand::Rollback), "rollback");
}

TEST(DhtCallsForms, AttachmentStateAndSequencingTexts) {
  // The plain form of an attachment state is snake case and the # form is the enumerator's name.
  // Sequencing, further down, gives the enumerator's name in both.
  EXPECT_EQ(fmt::format("{}", AttachmentState::AttachedStrong), "attached_strong");
  EXPECT_EQ(fmt::format("{:#}", AttachmentState::AttachedStrong), "AttachedStrong");
  // A width pads nothing.
  EXPECT_EQ(fmt::format("[{:>12}]", AttachmentState::Detached), "[detached]");
  EXPECT_EQ(fmt::format("[{:<20}]", AttachmentState::Detaching), "[detaching]");
  EXPECT_EQ(fmt::format("{}", Sequencing::PreferUnordered), "PreferUnordered");
  EXPECT_EQ(fmt::format("{:#}", Sequencing::EnsureOrdered), "EnsureOrdered");
  EXPECT_EQ(fmt::format("[{:>20}]", Sequencing::PreferOrdered), "[PreferOrdered]");
}

// A call cancelled while its question is being sent ends only once the question has gone out
// whole, and the question is counted as sent: a fanout lane stopped that way leaves no question
// on the wire that its node did not count. A cancelled send would drop the question instead.
TEST_F(DhtCalls, ACallCancelledDuringItsSendEndsOnceTheQuestionLeft) {
  // b takes the question and never answers: the call can only end by its cancellation.
  auto got = std::make_shared<std::promise<void>>();
  auto got_now = got->get_future();
  // The promise records that the question arrived. It can be set once, so a second question would
  // throw. Returning a value without calling answer sends nothing back to a.
  b.node.rpc->set_operation_handler("InspectValueQ", [got](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    got->set_value();
    co_return NetworkResult<void>::value();
  });
  // Far past the waits below: a call that ignored its cancellation would still be waiting.
  a.node.rpc->set_timeout(30'000'000);

  // Tells the test that the send has begun, since a cancel before that moment would not test what
  // happens during a send.
  auto reached = std::make_shared<std::promise<void>>();
  auto reached_now = reached->get_future();
  // Held in an optional so that reset() can destroy the source at a chosen moment, which is what
  // sets off the tokens taken from it.
  std::optional<StopSource> release;
  release.emplace();
  {
    // The nodes' workers are already running and use the script too, so the hook is put in under
    // its mutex.
    std::lock_guard lock(a.script->mutex);
    // The hook suspends a's send after reporting that it was reached, and lets it go on once the
    // release source is gone.
    a.script->send_hold = [reached, token = release->token()]() -> boost::asio::awaitable<void> {
      reached->set_value();
      co_await token.wait();
    };
  }
  std::optional<StopSource> caller;
  caller.emplace();
  std::promise<bool> ended;
  auto ended_now = ended.get_future();
  // run blocks until the call ends, so the call needs a thread of its own while this one cancels
  // it. The token is taken before the thread starts, and so before caller is reset.
  std::thread asking([&, token = caller->token()] {
    auto r = a.node.run(timeout_at_stop_token(token, a.node.rpc->rpc_call_inspect_value(to_b(), key, subkeys(0, 3),
                                                                                        std::nullopt)));
    // No value means that the stop ended the call; a value means that it ended by itself, whatever
    // its result.
    ended.set_value(!r.has_value());
  });
  const bool sending = reached_now.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(sending) << "the send never began";
  // The order matters: the caller is cancelled while the send is held, and only then is the send
  // let go. The other way round, the question could be out and the call waiting for an answer by
  // the time the cancel came.
  caller.reset();
  release.reset();
  const bool finished = ended_now.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the cancelled call waited for an answer";
  // Joined before any return, because destroying a thread that is still joinable terminates the
  // program. The checks above are EXPECT for that reason: an ASSERT would leave the function
  // first.
  asking.join();
  if (!sending || !finished) return;
  EXPECT_TRUE(ended_now.get()) << "the call ended as if answered";
  // The call has ended by now, and b must still receive the question whole.
  EXPECT_EQ(got_now.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the question was dropped";
  // The sent question is counted once its send returns, on the asker's own task, which may run
  // after the answering node has it: wait for that (bounded), then check it was counted once.
  const auto counted_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (a.node.rpc->dht_questions_sent<RPCOperationInspectValueQ>() == 0 &&
         std::chrono::steady_clock::now() < counted_by) {
    std::this_thread::yield();
  }
  // The counter is kept per question type, and this test makes one inspect call on a fresh node,
  // so anything but 1 means that it was missed or counted twice.
  EXPECT_EQ(a.node.rpc->dht_questions_sent<RPCOperationInspectValueQ>(), 1u);
}

}  // namespace
}  // namespace brisel
