// Every detail built through its constructor survives encode -> single-segment bytes -> decode.
#include <functional>

#include <capnp/serialize.h>

#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"
#include "value_data.capnp.h"

namespace brisel::rpc_test {
namespace {

// Sends operations and values through encoding and decoding and compares what comes out with what
// went in. Three functions supply one sample for each question, statement and answer detail; their
// order matters, because names and schema members are checked by index.
// RoundTrip::expect_round_trip takes an operation to bytes and back under the fixture's context.
// The other tests look below equality: which union member was set, whether a pointer stayed null,
// how many segments come out, whether an earlier message shows through a later one, and the exact
// bytes of an encoded value.
ValueSubkeyRangeSet ranges(std::initializer_list<std::pair<ValueSubkey, ValueSubkey>> rs_) {
  ValueSubkeyRangeSet s;
  for (auto [a, b] : rs_) s.insert_range(a, b);
  return s;
}

// Takes the value out of a constructor's result so that it can stand inside an initializer list,
// with the error text recorded as a test failure. ASSERT would not compile here, since it returns
// void and ok returns T.
template <class T>
T ok(RPCResult<T> r) {
  EXPECT_TRUE(r) << r.error();
  return std::move(*r);
}

// Nine samples, in the order that question_members repeats further down. Adding or moving one
// shifts the positions checked in EveryDetailReadsBackEqual, where TransactCommandQ is 8 and the
// statements begin at 9.
std::vector<RPCQuestionDetail> question_details() {
  const auto key = sample_record_key();
  // Several samples are shaped to catch a loss: the watch has two ranges with a gap, 0 to 3 and 9
  // to 12, and the command's seqs {1, nullopt, 3} have a hole in the middle that must come back as
  // absent and not as a number.
  return {
      {RPCOperationStatusQ{NodeStatus{}}},
      {ok(RPCOperationFindNodeQ::create(HashCoordinate{CRYPTO_KIND_BRS0, BareHashCoordinate(filled(32, 8))},
                                        {FourCC{"ZZZ0"}, FourCC{"ABCD"}}))},
      {ok(RPCOperationAppCallQ::create(Bytes{1, 2, 3}))},
      {RPCOperationGetValueQ{key, 4, true}},
      {RPCOperationSetValueQ{key, 5, sample_value(), sample_descriptor()}},
      {ok(RPCOperationWatchValueQ::create(key, ranges({{0, 3}, {9, 12}}), 60000000, 3, 77))},
      {RPCOperationInspectValueQ{key, ranges({{1, 1}}), true}},
      {ok(RPCOperationTransactBeginQ::create(key, sample_descriptor(), false))},
      {ok(RPCOperationTransactCommandQ::create(key, 99, DHTTransactCommand::Set,
                                               ValueSeqNumList{1, std::nullopt, 3}, 2,
                                               std::make_shared<const SignedValueData>(sample_value())))},
  };
}

// Six samples, which take the positions 9 to 14 once the three lists are joined.
std::vector<RPCStatementDetail> statement_details() {
  const auto peer = sample_peer();
  const PublicKey route_key{CRYPTO_KIND_BRS0, BarePublicKey(filled(32, 6))};
  // A known first hop with sealed data for the rest, so next_hop is filled here, where a stub
  // route leaves it empty.
  PrivateRoute private_route{route_key, RouteHop{peer, RouteHopData{Nonce(filled(24, 1)), Bytes{9, 9}}}};
  auto safety = std::make_shared<const SafetyRoute>(SafetyRoute{route_key, private_route});
  return {
      {ok(RPCOperationValidateDialInfo::create(udp_dial({192, 168, 1, 2}, 5150), filled(130), true))},
      {RPCOperationRoute{safety, ok(RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::EnsureOrdered,
                                                            {Signature{CRYPTO_KIND_BRS0, BareSignature(filled(64))}},
                                                            Nonce(filled(24)), Bytes{1, 2}))}},
      {ok(RPCOperationValueChanged::create(sample_record_key(), ranges({{2, 2}}), 4, 55, sample_value()))},
      {RPCOperationSignal{SignalInfo{SignalInfoHolePunch{filled(200), peer, udp_dial({10, 0, 0, 1}, 5150)}}}},
      {ok(RPCOperationReturnReceipt::create(filled(1380)))},
      {ok(RPCOperationAppMessage::create(Bytes{'h', 'i'}))},
  };
}

// Optional parts appear both present and absent: GetValueA has a descriptor and InspectValueA has
// none, FindNodeA lists two peers and SetValueA an empty list. TransactCommandA carries a seq list
// that is present but empty, which must not read back as no list.
std::vector<RPCAnswerDetail> answer_details() {
  const auto peer = sample_peer();
  return {
      {RPCOperationStatusA{NodeStatus{}, SenderInfo{SocketAddress{Address::ipv4({1, 2, 3, 4}), 5150}}}},
      {ok(RPCOperationFindNodeA::create({peer, sample_peer()}))},
      {ok(RPCOperationAppCallA::create(Bytes{4, 5}))},
      {ok(RPCOperationGetValueA::create(true, sample_value(), {peer}, sample_descriptor()))},
      {ok(RPCOperationSetValueA::create(false, true, sample_value(), {}))},
      {ok(RPCOperationWatchValueA::create(true, 1000, {peer}, 42))},
      {ok(RPCOperationInspectValueA::create(true, {1, std::nullopt}, {peer}, std::nullopt))},
      {ok(RPCOperationTransactBeginA::create(true, false, sample_descriptor(), 12, 3000, {5}, {peer}))},
      {ok(RPCOperationTransactCommandA::create(true, 10, ValueSeqNumList{}, 7,
                                               std::make_shared<const SignedValueData>(sample_value())))},
  };
}

class RoundTrip : public CoderFixture {
 protected:
  // ASSERT returns from this helper only, so when one operation fails, the caller's loop still
  // goes on to the others.
  void expect_round_trip(const RPCOperation& op) {
    auto bytes = encode_operation_to_bytes(op);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = decode_operation_from_bytes(*bytes, context);
    ASSERT_TRUE(back) << op.kind.desc() << ": " << back.error();
    // Equality has to look through the shared pointers: the decoder builds its own peers and
    // routes, so a comparison of addresses would fail even for a perfect copy.
    EXPECT_EQ(*back, op) << op.kind.desc();
  }
};

// Questions and answers travel with a sender peer info and statements with an empty one, so both
// forms of that field are covered along the way.
TEST_F(RoundTrip, EveryDetailReadsBackEqual) {
  const SenderPeerInfo sender{sample_peer(), 1234};
  std::vector<std::string> names;
  // The range-for keeps the returned vector alive for the whole loop, which is why each detail can
  // be moved out through a mutable reference.
  for (auto& d : question_details()) {
    auto op = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, std::move(d)}, sender);
    names.emplace_back(op.kind.desc());
    expect_round_trip(op);
  }
  for (auto& d : statement_details()) {
    auto op = rpc_operation_new_statement(RPCStatement{std::move(d)}, SenderPeerInfo{});
    names.emplace_back(op.kind.desc());
    expect_round_trip(op);
  }
  for (auto& d : answer_details()) {
    // Answers are assembled directly with the fixed op id 17, while questions and statements come
    // from functions that take no id from the caller.
    RPCOperation op{17, sender, RPCOperationKind{RPCAnswer{std::move(d)}}};
    names.emplace_back(op.kind.desc());
    expect_round_trip(op);
  }
  // Nine questions, six statements and nine answers.
  EXPECT_EQ(names.size(), 24u);
  EXPECT_EQ(names[8], "TransactCommandQ");
  // Nine questions come first, and ValueChanged is the third statement, at offset 2.
  EXPECT_EQ(names[9 + 2], "ValueChanged");
  EXPECT_EQ(names[23], "TransactCommandA");
}

// The detail coders pick the schema member by the record's place in its variant: each record must
// travel under its own member, named here apart from that order.
TEST_F(RoundTrip, EveryDetailTravelsUnderItsOwnSchemaMember) {
  using QW = rs::Question::Detail;
  using AW = rs::Answer::Detail;
  // Listed in the order of question_details(), because the loop pairs the two by index. A plain
  // round trip would not notice two members swapped alike in the encoder and the decoder.
  const std::vector<QW::Which> question_members{QW::STATUS_Q,      QW::FIND_NODE_Q,     QW::APP_CALL_Q,
                                                QW::GET_VALUE_Q,   QW::SET_VALUE_Q,     QW::WATCH_VALUE_Q,
                                                QW::INSPECT_VALUE_Q, QW::TRANSACT_BEGIN_Q, QW::TRANSACT_COMMAND_Q};
  const std::vector<AW::Which> answer_members{AW::STATUS_A,      AW::FIND_NODE_A,     AW::APP_CALL_A,
                                              AW::GET_VALUE_A,   AW::SET_VALUE_A,     AW::WATCH_VALUE_A,
                                              AW::INSPECT_VALUE_A, AW::TRANSACT_BEGIN_A, AW::TRANSACT_COMMAND_A};
  const auto questions = question_details();
  // The loop runs to questions.size() and indexes question_members with it, so the sizes have to
  // agree before it starts.
  ASSERT_EQ(questions.size(), question_members.size());
  for (std::size_t i = 0; i < questions.size(); ++i) {
    auto bytes = write_root<rs::Question>([&](auto b) { ASSERT_TRUE(questions[i].encode(b)); });
    // The tag is read straight from the message, so the detail decoder has no part in the verdict.
    auto which = read_root<rs::Question>(bytes, [](auto r) -> RPCResult<QW::Which> { return r.getDetail().which(); });
    ASSERT_TRUE(which) << which.error();
    EXPECT_EQ(*which, question_members[i]) << "question detail " << i;
  }
  // Answers have a union of their own, so the question half says nothing about them and the check
  // is made again.
  const auto answers = answer_details();
  ASSERT_EQ(answers.size(), answer_members.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto bytes = write_root<rs::Answer>([&](auto b) { ASSERT_TRUE(answers[i].encode(b)); });
    auto which = read_root<rs::Answer>(bytes, [](auto r) -> RPCResult<AW::Which> { return r.getDetail().which(); });
    ASSERT_TRUE(which) << which.error();
    EXPECT_EQ(*which, answer_members[i]) << "answer detail " << i;
  }
}

// The samples above ask with RespondToSender; this covers the other choice, a private route to
// answer through, here with its hops sealed.
TEST_F(RoundTrip, QuestionWithPrivateRouteRespondTo) {
  const PublicKey route_key{CRYPTO_KIND_BRS0, BarePublicKey(filled(32, 6))};
  auto route = std::make_shared<const PrivateRoute>(PrivateRoute{route_key, RouteHopData{Nonce(filled(24)), Bytes{7}}});
  expect_round_trip(rpc_operation_new_question(RPCQuestion{RespondTo{route}, {RPCOperationStatusQ{}}}, {}));
}

TEST_F(RoundTrip, SenderRespondToLeavesThePrivateRoutePointerNull) {
  auto op = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, {RPCOperationStatusQ{}}}, {});
  auto bytes = encode_operation_to_bytes(op);
  ASSERT_TRUE(bytes);
  auto r = read_root<rs::Operation>(*bytes, [](rs::Operation::Reader root) -> RPCResult<bool> {
    // isSender tells which choice was set, but not whether a pointer was written as well. toAny
    // views the question as a plain struct, whose pointer section gives the raw slots, and slot 0
    // must be null.
    return root.getKind().getQuestion().getRespondTo().isSender() &&
           capnp::toAny(root.getKind().getQuestion()).getPointerSection()[0].isNull();
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

// The two questions are alike in every argument, so the ids can differ only by what
// rpc_operation_new_question draws itself.
TEST_F(RoundTrip, QuestionsDrawIndependentIds) {
  auto a = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, {RPCOperationStatusQ{}}}, {});
  auto b = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, {RPCOperationStatusQ{}}}, {});
  EXPECT_NE(a.op_id, b.op_id);
}

TEST_F(RoundTrip, ALargeMessageBuiltAcrossSegmentsSerializesAsOneSegment) {
  // A 32 KiB AppCallQ in a builder whose first segment holds 16 words.
  capnp::MallocMessageBuilder message(16, capnp::AllocationStrategy::FIXED_SIZE);
  // Sixteen words are 128 bytes, and FIXED_SIZE does not grow later segments beyond what one
  // object needs, so a body of 32768 bytes is certain to need a second segment.
  RPCOperation op = rpc_operation_new_question(
      RPCQuestion{RespondTo{RespondToSender{}}, {*RPCOperationAppCallQ::create(filled(32768, 0x33))}}, {});
  ASSERT_TRUE(op.encode(message.initRoot<rs::Operation>()));
  // Guards the premise: with a single segment the flattening below would have nothing to join and
  // the test would prove nothing.
  ASSERT_GT(message.getSegmentsForOutput().size(), 1u);
  auto bytes = message_to_single_segment_bytes(message);
  ASSERT_TRUE(bytes);
  // The segment table announces one segment: a count of segments minus one of zero.
  ASSERT_GE(bytes->size(), 8u);
  // The four bytes ORed together give zero just when each of them is zero, so the byte order of
  // the count does not matter.
  EXPECT_EQ((*bytes)[0] | (*bytes)[1] | (*bytes)[2] | (*bytes)[3], 0);
  auto back = decode_operation_from_bytes(*bytes, context);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, op);
}

// What a fresh builder of the library's own makes of an operation: the encoding to match.
Bytes fresh_encoding(const RPCOperation& op) {
  // This builder has zeroed memory of its own, so its output owes nothing to messages encoded
  // earlier on the thread. Its default first segment of 1024 words, 8192 bytes, leaves room for
  // the 6000 byte body used below, which matters because the encoder's output to compare with is a
  // single segment.
  capnp::MallocMessageBuilder message;
  EXPECT_TRUE(op.encode(message.initRoot<rs::Operation>()));
  auto flat = capnp::messageToFlatArray(message);
  return Bytes(flat.asBytes().begin(), flat.asBytes().end());
}

TEST_F(RoundTrip, EachEncodingStartsFromACleanSegmentWhateverCameBefore) {
  // The encoder reuses one first segment a thread: what an earlier message wrote there (a large
  // one, a failed one, one nested inside another's encoding) must not show through a later one.
  const RPCOperation small =
      rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, {RPCOperationStatusQ{NodeStatus{}}}}, {});
  // Written before: a sender peer info (a pointer the later message leaves unset) and 6000 bytes
  // of ones where the later message's fields go.
  const RPCOperation large = rpc_operation_new_question(
      RPCQuestion{RespondTo{RespondToSender{}}, {*RPCOperationAppCallQ::create(filled(6000, 0xff))}},
      SenderPeerInfo{sample_peer(), 12345});
  const Bytes expected = fresh_encoding(small);
  // run leaves its traces in the thread's segment, and before names the case when the encoding
  // after it differs.
  struct Case {
    const char* before;
    std::function<void()> run;
  };
  const std::vector<Case> cases{
      {"a large message", [&] { ASSERT_TRUE(encode_operation_to_bytes(large)); }},
      {"a failed encoding", [&] {
         // The callback fills the root with the large message and only then reports an error: no
         // bytes come out, yet the segment has been written to, so the next encoding must start
         // clean after this path too.
         auto failed = encode_single_segment<rs::Operation>([&](rs::Operation::Builder root) -> RPCResult<void> {
           (void)large.encode(root);
           return Err(RPCError::protocol("stopped half way"));
         });
         ASSERT_FALSE(failed);
       }},
      {"a nested encoding", [&] {
         auto outer = encode_single_segment<rs::Operation>([&](rs::Operation::Builder root) -> RPCResult<void> {
           // The inner encoding begins while the outer one is open and its root still unfilled.
           // Neither may write into the other's message, so each result is compared with a fresh
           // encoding.
           auto inner = encode_operation_to_bytes(large);
           EXPECT_TRUE(inner);
           if (inner) {
             EXPECT_EQ(*inner, fresh_encoding(large));
           }
           return large.encode(root);
         });
         ASSERT_TRUE(outer);
         EXPECT_EQ(*outer, fresh_encoding(large));
       }},
  };
  for (const auto& c : cases) {
    c.run();
    // The same small operation is encoded on the same thread after each case. Comparing bytes
    // shows leftovers that a decoder could pass over, such as ones in places no field covers.
    auto bytes = encode_operation_to_bytes(small);
    ASSERT_TRUE(bytes) << c.before;
    EXPECT_EQ(*bytes, expected) << "after " << c.before;
  }
}

TEST_F(RoundTrip, ReadValuesAreRebuiltIntoThisNodesEncoding) {
  // The same ValueData fields laid out by a different writer (two segments, nonce first) read back as
  // the bytes EncryptedValueData::create makes.
  const SignedValueData original = sample_value(3, 40);
  // A first segment of four words forces the objects into further segments, a layout the node's
  // own encoder does not produce.
  capnp::MallocMessageBuilder other(4, capnp::AllocationStrategy::FIXED_SIZE);
  auto root = other.initRoot<::ValueData>();
  // Objects are placed in the order of the calls, so setting the nonce before the data and the
  // writer moves them within the message without changing any field's value.
  root.initNonce().setNonce(as_data(*original.value_data.nonce()));
  root.setData(as_data(original.value_data.data()));
  auto w = root.initWriter();
  w.setKind(four_cc_to_u32(CRYPTO_KIND_BRS0));
  w.setKey(as_data(original.value_data.writer().value.bytes));
  // The same seq as the 3 given to sample_value: with another number the bytes would differ
  // because of the content and not the layout.
  root.setSeq(3);
  auto flat = capnp::messageToFlatArray(other);
  ASSERT_GT(other.getSegmentsForOutput().size(), 1u);
  const Bytes foreign(flat.asBytes().begin(), flat.asBytes().end());
  // The foreign message goes in unchanged as a data field, next to the original's signature.
  const Bytes outer = write_root<rs::SignedValueData>([&](rs::SignedValueData::Builder b) {
    b.setValueData(as_data(foreign));
    write_typed_key(original.signature, b.initSignature());
  });
  auto back = read_root<rs::SignedValueData>(outer, [](auto r) { return decode_signed_value_data(r); });
  ASSERT_TRUE(back) << back.error();
  // Comparing fields would succeed even if the foreign layout had been kept; equal message bytes
  // show that the value was built anew.
  EXPECT_EQ(back->value_data.message_bytes(), original.value_data.message_bytes());
}

TEST_F(RoundTrip, TheValueEncoderIsPinnedByGoldenBytes) {
  // A change here changes which signatures verify between nodes.
  const PublicKey writer{CRYPTO_KIND_BRS0, BarePublicKey(filled(32, 0x11))};
  // Each input has its own fill, aa bb for the data, 11 for the writer key and 22 for the nonce,
  // so a difference in the hex text can be traced to its field.
  auto v = EncryptedValueData::create(5, Bytes{0xaa, 0xbb}, writer, filled(24, 0x22));
  ASSERT_TRUE(v);
  const std::string golden =
      "000000001000000000000000010003000500000000000000090000001200000008000000010001001c00000000000100aabb0000"
      "0000000030535242000000000100000002010000111111111111111111111111111111111111111111111111111111111111111101"
      "000000c2000000222222222222222222222222222222222222222222222222";
  std::string hex;
  // Two lower-case digits a byte with a leading zero: without the padding a byte such as 0x05
  // would shorten the text and shift all that follows.
  for (auto b : v->message_bytes()) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, golden);
  // The largest value encodes alike every time and reads back through the coder's reader.
  auto big = EncryptedValueData::create(5, filled(32768), writer, filled(24, 0x22));
  auto again = EncryptedValueData::create(5, filled(32768), writer, filled(24, 0x22));
  // big and again are built separately from equal input, so equal bytes mean that the encoding
  // depends on the input alone.
  ASSERT_TRUE(big && again);
  EXPECT_EQ(big->message_bytes(), again->message_bytes());
  const SignedValueData value{*big, Signature{CRYPTO_KIND_BRS0, BareSignature(filled(64))}};
  auto bytes = write_root<rs::SignedValueData>([&](auto b) { write_signed_value_data(value, b); });
  auto back = read_root<rs::SignedValueData>(bytes, [](auto r) { return decode_signed_value_data(r); });
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace brisel::rpc_test
