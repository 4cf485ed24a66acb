// Reading rules of the question, answer and statement details, routes and signals: short data
// sections, absent pointers, discriminants outside the schema, range order and field rules.
#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"

namespace brisel::rpc_test {
namespace {

// Sends hand-built messages through the decoders and compares either the decoded value or the
// error kind and text. The fixture's helpers let a callback fill in a root struct, serialize it
// and decode the detail with the shared context. Where the generated builders cannot produce a
// state, such as an unknown variant or a struct shorter than the schema, the tests write raw data
// and pointer sections instead. Decoding and validation are separate steps, so several tests first
// show that a value decodes and then that its validation refuses it.
class Details : public CoderFixture {
 protected:
  // The root is a whole Question, but its detail is what gets decoded, so tests leave the
  // respond-to part alone. Fields the callback does not touch stay at their defaults.
  template <class F>
  RPCResult<RPCQuestionDetail> question(F&& edit) {
    auto bytes = write_root<rs::Question>(edit);
    return read_root<rs::Question>(bytes, [&](auto r) { return RPCQuestionDetail::decode(context, r); });
  }
  template <class F>
  RPCResult<RPCAnswerDetail> answer(F&& edit) {
    auto bytes = write_root<rs::Answer>(edit);
    return read_root<rs::Answer>(bytes, [&](auto r) { return RPCAnswerDetail::decode(context, r); });
  }
  template <class F>
  RPCResult<RPCStatementDetail> statement(F&& edit) {
    auto bytes = write_root<rs::Statement>(edit);
    return read_root<rs::Statement>(bytes, [&](auto r) { return RPCStatementDetail::decode(context, r); });
  }
};

// Writes the 16-bit tag low byte first, as on the wire, at a byte offset into the struct's data
// section, which must reach byte + 1. Going through the raw section allows values for which no
// generated setter exists.
void set_discriminant(capnp::AnyStruct::Builder s, unsigned byte, std::uint16_t v) {
  auto data = s.getDataSection();
  data[byte] = static_cast<capnp::byte>(v & 0xff);
  data[byte + 1] = static_cast<capnp::byte>(v >> 8);
}

TEST_F(Details, EmptyStructsReadAsTheirFirstVariant) {
  auto q = question([](rs::Question::Builder) {});
  ASSERT_TRUE(q);
  // All tags are zero, which selects the first variant, and its absent pointer reads as no status.
  EXPECT_EQ(std::get<RPCOperationStatusQ>(q->value).node_status, std::nullopt);
  auto a = answer([](rs::Answer::Builder) {});
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<RPCOperationStatusA>(a->value), RPCOperationStatusA{});
  // The first statement variant cannot do without its dial info, so here the empty struct is
  // refused.
  EXPECT_EQ(outcome(statement([](rs::Statement::Builder) {})), "Ignore:missing dial_info");
}

TEST_F(Details, DiscriminantsOutsideTheSchema) {
  // In a Question the detail's tag sits at byte 2, after the respond-to tag at byte 0. The value 9
  // is one above the 8 used for the transaction command further down.
  EXPECT_EQ(outcome(question([](auto b) { set_discriminant(capnp::toAny(b), 2, 9); })), "Ignore:not in schema");
  EXPECT_EQ(outcome(answer([](auto b) { set_discriminant(capnp::toAny(b), 0, 9); })), "Ignore:not in schema");
  EXPECT_EQ(outcome(statement([](auto b) { set_discriminant(capnp::toAny(b), 0, 6); })), "Ignore:not in schema");
  // Byte 16 is the start of the third data word of an Operation, where the kind's tag lies.
  auto op = write_root<rs::Operation>([](auto b) { set_discriminant(capnp::toAny(b), 16, 3); });
  EXPECT_EQ(outcome(decode_operation_from_bytes(op, context)), "Ignore:not in schema");
  auto respond = write_root<rs::Operation>([](rs::Operation::Builder b) {
    // Selecting the question first makes the outer kind valid, so the error can come from the
    // respond-to tag alone.
    set_discriminant(capnp::toAny(b.initKind().initQuestion()), 0, 2);
  });
  EXPECT_EQ(outcome(decode_operation_from_bytes(respond, context)), "Ignore:not in schema");
}

TEST_F(Details, ShortOperationReadsZeros) {
  capnp::MallocMessageBuilder message;
  // A root with no data words and no pointers. Cap'n Proto reads fields beyond a struct's end as
  // their defaults, so the ids are zero and the nested tags select a status question.
  message.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 0);
  const Bytes bytes = *message_to_single_segment_bytes(message);
  auto op = decode_operation_from_bytes(bytes, context);
  ASSERT_TRUE(op) << op.error();
  EXPECT_EQ(op->op_id, 0u);
  EXPECT_EQ(op->sender_peer_info.target_node_info_ts, 0u);
  EXPECT_EQ(op->kind.desc(), "StatusQ");
}

TEST_F(Details, SubkeyRangeOrder) {
  using R = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Ends are inclusive: 0-3 and 4-9 touch without sharing a subkey and pass, while 0-3 and 3-9
  // share subkey 3 and fail. A start above its end has an error of its own, and an empty list is
  // allowed for this question.
  const std::vector<std::pair<R, std::string>> cases = {
      {{{0, 3}, {4, 9}}, "ok"},
      {{{0, 3}, {3, 9}}, "Protocol:subkey range out of order or not merged"},
      {{{4, 9}, {0, 3}}, "Protocol:subkey range out of order or not merged"},
      {{{5, 1}}, "Protocol:invalid subkey range"},
      {{}, "ok"},
  };
  for (const auto& [ranges_in, expected] : cases) {
    auto r = question([&](rs::Question::Builder b) {
      auto w = b.initDetail().initInspectValueQ();
      write_typed_key(sample_record_key(), w.initKey());
      auto list = w.initSubkeys(static_cast<unsigned>(ranges_in.size()));
      for (unsigned i = 0; i < ranges_in.size(); ++i) {
        list[i].setStart(ranges_in[i].first);
        list[i].setEnd(ranges_in[i].second);
      }
    });
    EXPECT_EQ(outcome(r), expected);
    if (r && ranges_in.size() == 2) {
      const auto& set = std::get<RPCOperationInspectValueQ>(r->value).subkeys;
      // Touching ranges are accepted on the wire but joined in memory, so 0-3 and 4-9 become 0-9.
      EXPECT_EQ(set.ranges(), (R{{0, 9}}));
    }
  }
}

TEST_F(Details, CapabilityBytesOnTheWire) {
  auto q = *RPCOperationFindNodeQ::create({}, {FourCC{"ABCD"}});
  auto bytes = write_root<rs::OperationFindNodeQ>([&](auto b) { ASSERT_TRUE(q.encode(b)); });
  // ABCD as a number is 0x41424344; little-endian order puts D first.
  const Bytes needle{0x44, 0x43, 0x42, 0x41};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()), bytes.end());
}

TEST_F(Details, TransactCommandQRules) {
  // Starts from a command that decodes, so a test changes just the field it is about.
  auto command = [&](auto edit) {
    return question([&](rs::Question::Builder b) {
      auto c = b.initDetail().initTransactCommandQ();
      write_typed_key(sample_record_key(), c.initKey());
      c.setTransactionId(5);
      // This marker means that no subkey is given. Left at zero, the field would read as subkey 0
      // being present, as the short command below shows.
      c.setSubkey(kInvalidValueSeqNum);
      edit(c);
    });
  };
  EXPECT_EQ(outcome(command([](auto c) {
              // Two faults at once: an unknown command at byte 8 and a zero transaction id. The
              // expected error is the first, so the command is checked before the id.
              set_discriminant(capnp::toAny(c), 8, 5);
              c.setTransactionId(0);
            })),
            "Ignore:not in schema");
  EXPECT_EQ(outcome(command([](auto c) { c.setTransactionId(0); })), "Protocol:transaction id must not be zero");
  EXPECT_EQ(outcome(command([](auto c) { c.setCommand(rs::DHTTransactCommand::SET); })), "Protocol:set requires value");

  // A Get carrying a value: the pointer is never followed.
  auto get = command([](auto c) {
    c.setCommand(rs::DHTTransactCommand::GET);
    // A byte list where a struct belongs: following it would fail.
    capnp::toAny(c).getPointerSection()[2].initAsAnyList(capnp::ElementSize::BYTE, 3);
  });
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(std::get<RPCOperationTransactCommandQ>(get->value).value, nullptr);

  // One data word: command End, subkey 0 present, which validation refuses.
  auto short_cmd = question([](rs::Question::Builder b) {
    set_discriminant(capnp::toAny(b), 2, 8);
    // Slot 1 of a Question's pointers holds the detail body. One data word has room for the
    // transaction id but not for the command at byte 8, which therefore reads as zero, End.
    auto body = capnp::toAny(b).getPointerSection()[1].initAsAnyStruct(1, 1);
    body.getDataSection()[0] = 5;
    write_typed_key(sample_record_key(), body.getPointerSection()[0].initAs<rs::TypedKey>());
  });
  ASSERT_TRUE(short_cmd) << short_cmd.error();
  const auto& sc = std::get<RPCOperationTransactCommandQ>(short_cmd->value);
  EXPECT_EQ(sc.command, DHTTransactCommand::End);
  // The subkey also lies beyond the short data section and reads as zero, not as the marker for
  // none. Decoding accepts that, and validate is where it fails.
  EXPECT_EQ(sc.subkey, std::optional<ValueSubkey>(0));
  EXPECT_EQ(outcome(sc.validate()), "Protocol:subkey must not be specified for this command");

  // Seqs empty stays empty, absent stays absent.
  auto empty = command([](auto c) { c.initSeqs(0); });
  ASSERT_TRUE(empty);
  // The two cases must stay distinct: an empty list counts as seqs being given, so End refuses it
  // in the validation below, while an absent one is no value at all.
  EXPECT_EQ(std::get<RPCOperationTransactCommandQ>(empty->value).seqs, ValueSeqNumList{});
  auto none = command([](auto) {});
  EXPECT_EQ(std::get<RPCOperationTransactCommandQ>(none->value).seqs, std::nullopt);
  EXPECT_EQ(outcome(std::get<RPCOperationTransactCommandQ>(empty->value).validate()),
            "Protocol:seqs must not be specified for this command");
}

TEST_F(Details, QuestionFieldRules) {
  // Asking for a descriptor while sending one contradicts itself and is refused during decoding.
  EXPECT_EQ(outcome(question([](rs::Question::Builder b) {
              auto t = b.initDetail().initTransactBeginQ();
              write_typed_key(sample_record_key(), t.initKey());
              encode_signed_value_descriptor(sample_descriptor(), t.initDescriptor());
              t.setWantDescriptor(true);
            })),
            "Protocol:want_descriptor but already provided");
  auto set = question([](rs::Question::Builder b) {
    auto t = b.initDetail().initSetValueQ();
    write_typed_key(sample_record_key(), t.initKey());
    write_signed_value_data(sample_value(), t.initValue());
  });
  ASSERT_TRUE(set) << set.error();
  // The descriptor is optional when setting a value; leaving its pointer unset is not an error.
  EXPECT_EQ(std::get<RPCOperationSetValueQ>(set->value).descriptor, std::nullopt);
  EXPECT_EQ(outcome(question([](rs::Question::Builder b) {
              auto w = b.initDetail().initWatchValueQ();
              write_typed_key(sample_record_key(), w.initKey());
              // An empty subkey list turns the watch question into a cancellation, which needs the
              // id of an existing watch; the id is still zero here.
              w.initSubkeys(0);
            })),
            "Internal:can't cancel zero watch id");
  EXPECT_EQ(outcome(question([](rs::Question::Builder b) { b.initDetail().initGetValueQ(); })), "Ignore:missing key");
  EXPECT_EQ(outcome(question([](rs::Question::Builder b) { b.initDetail().initFindNodeQ(); })), "Ignore:missing node_id");
}

TEST_F(Details, AnswerFieldRules) {
  // The same absence is handled in two ways: a find-node answer must carry a peer list, while a
  // set-value answer without one reads as an empty list.
  EXPECT_EQ(outcome(answer([](rs::Answer::Builder b) { b.initDetail().initFindNodeA(); })), "Ignore:missing peers");
  auto set = answer([](rs::Answer::Builder b) { b.initDetail().initSetValueA(); });
  ASSERT_TRUE(set);
  EXPECT_TRUE(std::get<RPCOperationSetValueA>(set->value).peers.empty());
  auto begin = [&](auto edit) {
    return answer([&](rs::Answer::Builder b) {
      auto t = b.initDetail().initTransactBeginA();
      // The sequence list is required even in a refusal, so it is filled in here; the last
      // transact-begin case leaves it out and gets the missing-seqs error.
      t.initSeqs(0);
      edit(t);
    });
  };
  // Peers may accompany a refusal, but a transaction id may not, as the next check shows.
  EXPECT_TRUE(begin([](auto t) { t.initPeers(0); }));
  EXPECT_EQ(outcome(begin([](auto t) { t.setTransactionId(7); })), "Protocol:not accepted but fields provided");
  EXPECT_EQ(outcome(begin([](auto t) {
              t.setAccepted(true);
              t.setNeedDescriptor(true);
              encode_signed_value_descriptor(sample_descriptor(), t.initDescriptor());
            })),
            "Protocol:need_descriptor but already provided");
  // Accepted with a zero id still decodes, and the zero is turned into no id.
  auto zero_id = begin([](auto t) { t.setAccepted(true); });
  ASSERT_TRUE(zero_id);
  EXPECT_EQ(std::get<RPCOperationTransactBeginA>(zero_id->value).transaction_id, std::nullopt);
  EXPECT_EQ(outcome(answer([](rs::Answer::Builder b) { b.initDetail().initTransactBeginA(); })), "Ignore:missing seqs");

  // With the subkey marked as absent, an otherwise default answer is a proper negative one.
  auto command = answer([](rs::Answer::Builder b) { b.initDetail().initTransactCommandA().setSubkey(kInvalidValueSeqNum); });
  EXPECT_TRUE(command) << command.error();
  auto short_command = answer([](rs::Answer::Builder b) {
    set_discriminant(capnp::toAny(b), 0, 8);
    // Two pointers and no data: the valid flag reads false, but the subkey reads as 0 and so
    // counts as provided, which a negative answer does not allow.
    capnp::toAny(b).getPointerSection()[0].initAsAnyStruct(0, 2);
  });
  EXPECT_EQ(outcome(short_command), "Protocol:not valid but fields provided");

  auto watch = answer([](rs::Answer::Builder b) {
    set_discriminant(capnp::toAny(b), 0, 5);
    auto body = capnp::toAny(b).getPointerSection()[0].initAsAnyStruct(1, 1);
    // Sets the lowest bit of the body's single data word, the accepted flag. The duration and the
    // watch id then read as zero.
    body.getDataSection()[0] = 1;
    body.getPointerSection()[0].initAs<capnp::List<rs::PeerInfo>>(0);
  });
  ASSERT_TRUE(watch) << watch.error();
  const auto& w = std::get<RPCOperationWatchValueA>(watch->value);
  EXPECT_TRUE(w.accepted);
  EXPECT_EQ(w.duration, 0u);
  EXPECT_EQ(w.watch_id, 0u);

  auto inspect = answer([](rs::Answer::Builder b) {
    auto i = b.initDetail().initInspectValueA();
    // Element 0 keeps its default and is sequence number 0; element 1 holds the marker and becomes
    // an empty optional.
    i.initSeqs(2).set(1, kInvalidValueSeqNum);
    i.initPeers(0);
  });
  ASSERT_TRUE(inspect);
  EXPECT_EQ(std::get<RPCOperationInspectValueA>(inspect->value).seqs, (ValueSeqNumList{0, std::nullopt}));
}

TEST_F(Details, StatementRules) {
  auto changed = [&](std::uint64_t watch_id, bool with_value, unsigned ranges) {
    return statement([&](rs::Statement::Builder b) {
      auto v = b.initDetail().initValueChanged();
      write_typed_key(sample_record_key(), v.initKey());
      auto list = v.initSubkeys(ranges);
      for (unsigned i = 0; i < ranges; ++i) {
        // Range i covers 4i to 4i + 3, so neighbours touch: two ranges are 0-3 and 4-7 and merge
        // into one.
        list[i].setStart(i * 4);
        list[i].setEnd(i * 4 + 3);
      }
      v.setWatchId(watch_id);
      if (with_value) write_signed_value_data(sample_value(), v.initValue());
    });
  };
  // Watch id zero is refused although a subkey range is present, and a value is refused when it
  // names no subkeys. Both come back as Internal.
  EXPECT_EQ(outcome(changed(0, false, 1)), "Internal:ValueChanged needs a nonzero watch id");
  EXPECT_EQ(outcome(changed(3, true, 0)), "Internal:ValueChanged with a value must have subkeys");
  auto merged = changed(3, true, 2);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(std::get<RPCOperationValueChanged>(merged->value).subkeys.range_count(), 1u);

  // Validation of a statement built in memory.
  RPCOperationValueChanged bad_id = std::get<RPCOperationValueChanged>(merged->value);
  bad_id.watch_id = 0;
  // The same rule in validate has another kind and text than in decoding, so callers that sort
  // errors by kind see the two differently.
  EXPECT_EQ(outcome(RPCStatement{{bad_id}}.validate()), "Protocol:ValueChanged does not have a valid id");

  auto routed = statement([](rs::Statement::Builder b) {
    auto r = b.initDetail().initRoute();
    auto sr = r.initSafetyRoute();
    write_typed_key(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(filled(32))}, sr.initPublicKey());
    // The nonce in the hops has 23 bytes and the one in the operation 24. The operation's
    // sequencing is never set, and that is what the decoder reports.
    sr.initHops().initData().initNonce().setValue(as_data(filled(23)));
    sr.getHops().getData().setBlob(as_data(Bytes{1}));
    auto op = r.initOperation();
    op.initSignatures(0);
    op.initNonce().setValue(as_data(filled(24)));
    op.setData(as_data(Bytes{}));
  });
  EXPECT_EQ(outcome(routed), "Ignore:unsupported sequencing");
}

TEST_F(Details, RouteRules) {
  const PublicKey key{CRYPTO_KIND_BRS0, BarePublicKey(filled(32, 5))};
  // Empty with a pointer present reads as Empty.
  auto empty = write_root<rs::PrivateRoute>([&](rs::PrivateRoute::Builder b) {
    write_typed_key(key, b.initPublicKey());
    b.initHops().initData();
    // Must come after initData, which sets the tag to the data variant itself; tag 2 then selects
    // Empty while the data pointer stays in the message.
    set_discriminant(capnp::toAny(b), 0, 2);
  });
  auto pr = read_root<rs::PrivateRoute>(empty, [&](auto r) { return decode_private_route(context, r); });
  ASSERT_TRUE(pr) << pr.error();
  EXPECT_TRUE(std::holds_alternative<PrivateRouteEmpty>(pr->hops));

  // With no hops written the tag is zero and the data variant is read, so the complaint is about
  // its nonce. Without a key, the key is reported first.
  auto bare = write_root<rs::SafetyRoute>([&](rs::SafetyRoute::Builder b) { write_typed_key(key, b.initPublicKey()); });
  EXPECT_EQ(outcome(read_root<rs::SafetyRoute>(bare, [&](auto r) { return decode_safety_route(context, r); })),
            "Ignore:missing nonce");
  auto no_key = write_root<rs::SafetyRoute>([](rs::SafetyRoute::Builder) {});
  EXPECT_EQ(outcome(read_root<rs::SafetyRoute>(no_key, [&](auto r) { return decode_safety_route(context, r); })),
            "Ignore:missing public_key");

  // A first hop without next-hop data splits into its node and an Empty route.
  const PrivateRoute route{key, RouteHop{NodeId{CRYPTO_KIND_BRS0, BareNodeId(filled(32, 1))}, std::nullopt}};
  // The split returns the first node and a remaining route as new values; the last check confirms
  // that the input still has its hop.
  auto [node, rest] = split_private_route_first_hop(route);
  ASSERT_TRUE(node);
  EXPECT_TRUE(std::holds_alternative<NodeId>(*node));
  EXPECT_TRUE(std::holds_alternative<PrivateRouteEmpty>(rest.hops));
  EXPECT_TRUE(std::holds_alternative<RouteHop>(route.hops));

  // A next hop that cannot be read.
  auto hop = write_root<rs::RouteHop>([](rs::RouteHop::Builder b) {
    write_typed_key(NodeId{CRYPTO_KIND_BRS0, BareNodeId(filled(32))}, b.initNode().initNodeId());
    // Allocates the next hop without filling it. A present but empty pointer is an error, unlike
    // an absent one, and the inner message is kept behind a prefix that says where it arose.
    b.initNextHop();
  });
  EXPECT_EQ(outcome(read_root<rs::RouteHop>(hop, [&](auto r) { return decode_route_hop(context, r); })),
            "Protocol:invalid next hop in route hop: missing nonce");
}

TEST_F(Details, SignalRules) {
  const PeerInfoPtr peer = sample_peer();
  // Builds a hole punch that is valid as it stands, with a receipt of the shortest allowed length
  // and a signed peer, then lets the test add a dial info.
  auto signal = [&](auto edit) {
    auto bytes = write_root<rs::SignalInfo>([&](rs::SignalInfo::Builder b) {
      auto hp = b.initHolePunch();
      hp.setReceipt(as_data(filled(130)));
      ASSERT_TRUE(encode_peer_info(*peer, hp.initPeerInfo()));
      edit(b, hp);
    });
    return read_root<rs::SignalInfo>(bytes, [&](auto r) { return decode_signal_info(context, r); });
  };
  auto plain = signal([](auto, auto) {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(std::get<SignalInfoHolePunch>(plain->value).opt_dial_info);
  EXPECT_TRUE(plain->validate());
  // An unspecified address is already refused in decoding, whereas an address the peer does not
  // list decodes and fails in validate.
  EXPECT_EQ(outcome(signal([](auto, auto hp) { (void)encode_dial_info(udp_dial({0, 0, 0, 0}, 1), hp.initDialInfo()); })),
            "Protocol:dial info with unspecified (0.0.0.0 or ::) address not allowed");
  auto elsewhere = signal([](auto, auto hp) { (void)encode_dial_info(udp_dial({9, 9, 9, 9}, 1), hp.initDialInfo()); });
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(outcome(elsewhere->validate()), "Protocol:Dial info not found in peer info");
  // This is the address and port that the sample node info lists.
  auto listed = signal([](auto, auto hp) { (void)encode_dial_info(udp_dial({10, 0, 0, 1}, 5150), hp.initDialInfo()); });
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->validate());

  // The lengths sit on both sides of each limit: 130 and 1380 pass, 129 and 1381 do not, with the
  // same bounds for both signal kinds.
  for (std::size_t n : {129u, 130u, 1380u, 1381u}) {
    const SignalInfo rc{SignalInfoReverseConnect{filled(n), peer}};
    const SignalInfo hp{SignalInfoHolePunch{filled(n), peer, std::nullopt}};
    const std::string want_rc = n == 129 ? "Protocol:SignalInfo ReverseConnect receipt too short"
                                : n == 1381 ? "Protocol:SignalInfo ReverseConnect receipt too long" : "ok";
    const std::string want_hp = n == 129 ? "Protocol:SignalInfo HolePunch receipt too short"
                                : n == 1381 ? "Protocol:SignalInfo HolePunch receipt too long" : "ok";
    EXPECT_EQ(outcome(rc.validate()), want_rc);
    EXPECT_EQ(outcome(hp.validate()), want_hp);
  }

  // An empty receipt survives a round trip (its limits apply later).
  const SignalInfo empty_rc{SignalInfoReverseConnect{{}, peer}};
  auto bytes = write_root<rs::SignalInfo>([&](auto b) { ASSERT_TRUE(encode_signal_info(empty_rc, b)); });
  auto back = read_root<rs::SignalInfo>(bytes, [&](auto r) { return decode_signal_info(context, r); });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, empty_rc);
}

}  // namespace
}  // namespace brisel::rpc_test
