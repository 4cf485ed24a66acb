// Malformed input is refused with a Protocol error and never crashes: truncated, ragged,
// misaligned and wrongly typed messages, nesting beyond the limit, and aliased pointers that try
// to make a small message expand. Every struct reader given a body with fewer pointers, a shorter
// data section or shorter lists than its schema refuses it with its own value: the library's
// bounds checks on section and list indexing run only in its debug mode, so a reader that reached
// one would read past the message in a release build (here the check throws, and its text is not
// the expected refusal).
#include <cstring>
#include <functional>
#include <random>

#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"

namespace brisel::rpc_test {
namespace {

class Malformed : public CoderFixture {
 protected:
  Bytes valid_operation() {
    auto op = rpc_operation_new_question(
        RPCQuestion{RespondTo{RespondToSender{}},
                    {*RPCOperationFindNodeQ::create(HashCoordinate{CRYPTO_KIND_BRS0, BareHashCoordinate(filled(32))},
                                                    {FourCC{"ZZZ0"}})}},
        SenderPeerInfo{sample_peer(), 5});
    return *encode_operation_to_bytes(op);
  }
};

TEST_F(Malformed, TruncatedRaggedAndEmptyInputIsProtocol) {
  const Bytes good = valid_operation();
  ASSERT_TRUE(decode_operation_from_bytes(good, context));
  EXPECT_EQ(outcome(decode_operation_from_bytes(Bytes{}, context)), "Protocol:message is empty");
  EXPECT_EQ(outcome(decode_operation_from_bytes(Bytes(good.begin(), good.end() - 3), context)),
            "Protocol:message is not a whole number of words");
  for (std::size_t cut = 8; cut < good.size(); cut += 8) {
    auto r = decode_operation_from_bytes(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)), context);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind(), RPCError::Kind::Protocol) << cut << " " << r.error();
  }
  // Bytes after a whole message are ignored.
  Bytes longer = good;
  longer.resize(good.size() + 16, 0xee);
  EXPECT_TRUE(decode_operation_from_bytes(longer, context));
}

TEST_F(Malformed, MisalignedInputIsCopiedToWords) {
  const Bytes good = valid_operation();
  Bytes shifted(good.size() + 1);
  std::copy(good.begin(), good.end(), shifted.begin() + 1);
  auto r = decode_operation_from_bytes(ByteView(shifted).subspan(1), context);
  EXPECT_TRUE(r) << r.error();
}

TEST_F(Malformed, WronglyTypedPointersAreProtocol) {
  // A list where the Question struct belongs.
  auto bytes = write_root<rs::Operation>([](rs::Operation::Builder b) {
    b.initKind().initQuestion();
    capnp::toAny(b).getPointerSection()[1].initAsAnyList(capnp::ElementSize::FOUR_BYTES, 2);
  });
  auto r = decode_operation_from_bytes(bytes, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RPCError::Kind::Protocol) << r.error();

  // A struct where the AppCallQ message Data belongs.
  auto data = write_root<rs::Operation>([](rs::Operation::Builder b) {
    auto a = b.initKind().initQuestion().initDetail().initAppCallQ();
    capnp::toAny(a).getPointerSection()[0].initAsAnyStruct(1, 0);
  });
  auto d = decode_operation_from_bytes(data, context);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), RPCError::Kind::Protocol) << d.error();
}

TEST_F(Malformed, AliasedPointersCannotAmplifyAMessage) {
  // Twenty peers in a FindNodeA whose node-info message pointers all reach one 16 KiB Data: read
  // peer by peer, a 16 KiB message would copy 320 KiB. Peers without signatures are dropped after
  // their message was copied, so only the traversal budget stops it.
  capnp::MallocMessageBuilder message;
  auto peers = message.initRoot<rs::Operation>().initKind().initAnswer().initDetail().initFindNodeA().initPeers(20);
  peers[0].setNodeInfoMessage(as_data(filled(16384)));
  Bytes bytes = *message_to_single_segment_bytes(message);
  // Element 0's Data pointer: a list pointer (tag 1) of byte elements (size code 2), 16384 long.
  std::size_t found = 0;
  for (std::size_t off = 8; off + 8 <= bytes.size(); off += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + off, 8);
    if ((w & 3) == 1 && ((w >> 32) & 7) == 2 && (w >> 35) == 16384) {
      found = off;
      break;
    }
  }
  ASSERT_NE(found, 0u);
  std::uint64_t ptr = 0;
  std::memcpy(&ptr, bytes.data() + found, 8);
  const std::int32_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(ptr)) >> 2;
  // Elements are two pointer words apart; offsets are relative to the word after the pointer.
  for (int i = 1; i < 20; ++i) {
    const std::int32_t adjusted = offset - 2 * i;
    const std::uint64_t p = (ptr & 0xffffffff00000000ull) | ((static_cast<std::uint32_t>(adjusted) << 2) | 1u);
    std::memcpy(bytes.data() + found + static_cast<std::size_t>(16 * i), &p, 8);
  }
  auto r = decode_operation_from_bytes(bytes, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RPCError::Kind::Protocol) << r.error();
  EXPECT_NE(r.error().message().find("traversal limit"), std::string::npos) << r.error();

  // The same message with one aliased peer reads (the peer is dropped for its missing signatures).
  Bytes one = bytes;
  for (int i = 2; i < 20; ++i) std::memset(one.data() + found + static_cast<std::size_t>(16 * i), 0, 8);
  auto ok = decode_operation_from_bytes(one, context);
  ASSERT_TRUE(ok) << ok.error();
}

TEST_F(Malformed, RandomMutationsNeverCrash) {
  const Bytes good = valid_operation();
  std::mt19937 rng(1234);
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    Bytes b = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto r = decode_operation_from_bytes(b, context);
    if (!r) ++refused;
  }
  EXPECT_GT(refused, 0);
}

TEST_F(Malformed, NestingBeyondTheLimitIsRefused) {
  // A chain of structs, each holding the next at pointer 0, read whole through the message reader:
  // the limit counts the levels below the root.
  auto chain = [](int depth) {
    capnp::MallocMessageBuilder message;
    auto s = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 1);
    for (int i = 0; i < depth; ++i) s = s.getPointerSection()[0].initAsAnyStruct(0, 1);
    return *message_to_single_segment_bytes(message);
  };
  auto total = [](const Bytes& bytes) -> RPCResult<std::uint64_t> {
    auto message = message_reader_from_bytes(bytes);
    if (!message) return Err(message.error());
    return capnp_guard([&]() -> RPCResult<std::uint64_t> {
      return (*message)->reader().getRoot<capnp::AnyPointer>().targetSize().wordCount;
    });
  };
  EXPECT_TRUE(total(chain(kRpcNestingLimit - 1)));
  auto deep = total(chain(kRpcNestingLimit + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), RPCError::Kind::Protocol) << deep.error();
  EXPECT_NE(deep.error().message().find("nest"), std::string::npos) << deep.error();
}

// ---- Struct bodies shorter than their schema ----

// A message whose root is a struct of `data_words` data words and `pointers` pointers, filled by `fill`.
Bytes short_root(unsigned data_words, unsigned pointers, const std::function<void(capnp::AnyStruct::Builder)>& fill = {}) {
  capnp::MallocMessageBuilder message;
  auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers);
  if (fill) fill(root);
  return *message_to_single_segment_bytes(message);
}

// A typed builder over pointer `index` of `s`, allocated at the schema's full size.
template <class T>
typename T::Builder full_at(capnp::AnyStruct::Builder s, unsigned index) {
  return s.getPointerSection()[index].initAs<T>();
}

// A valid node info's message, for the fields that hold one.
Bytes node_info_message_bytes() {
  const KeyPair key = brs0().generate_keypair();
  capnp::MallocMessageBuilder message;
  EXPECT_TRUE(encode_node_info(sample_node_info(key), message.initRoot<rs::NodeInfo>()));
  return *message_to_single_segment_bytes(message);
}

TEST_F(Malformed, ShortStructBodiesAreRefusedByTheirReaders) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::function<std::string(const Bytes&)> read;
    std::string expected;
  };
  // Reads the root as T with the reader `decode` (which may take the context).
  auto with = [this]<class T>(std::type_identity<T>, auto decode) {
    return [this, decode](const Bytes& bytes) {
      return outcome(read_root<T>(bytes, [&](typename T::Reader r) {
        if constexpr (std::is_invocable_v<decltype(decode), const RPCReadContext&, typename T::Reader>) {
          return decode(context, r);
        } else {
          return decode(r);
        }
      }));
    };
  };
  auto signal = with(std::type_identity<rs::SignalInfo>{},
                     [](const RPCReadContext& c, rs::SignalInfo::Reader r) { return decode_signal_info(c, r); });
  auto node_info = with(std::type_identity<rs::NodeInfo>{}, [](rs::NodeInfo::Reader r) { return decode_node_info(r); });
  auto find_node_q = with(std::type_identity<rs::OperationFindNodeQ>{}, [](const RPCReadContext& c, auto r) {
    return RPCOperationFindNodeQ::decode(c, r);
  });
  auto crypto_info =
      with(std::type_identity<rs::CryptoInfo>{}, [](rs::CryptoInfo::Reader r) { return decode_crypto_info(r); });
  auto relay_info = with(std::type_identity<rs::RelayInfo>{}, [](rs::RelayInfo::Reader r) { return decode_relay_info(r); });
  auto dial_info = with(std::type_identity<rs::DialInfo>{}, [](rs::DialInfo::Reader r) { return decode_dial_info(r); });
  auto detail = with(std::type_identity<rs::DialInfoDetail>{},
                     [](rs::DialInfoDetail::Reader r) { return decode_dial_info_detail(r); });
  auto address = with(std::type_identity<rs::Address>{}, [](rs::Address::Reader r) { return decode_address(r); });
  auto peer_info = with(std::type_identity<rs::PeerInfo>{},
                        [](const RPCReadContext& c, rs::PeerInfo::Reader r) { return decode_peer_info(c, r); });
  auto typed_key = with(std::type_identity<rs::TypedKey>{}, [](rs::TypedKey::Reader r) { return decode_typed_key_parts(r); });
  auto route_hop = with(std::type_identity<rs::RouteHop>{},
                        [](const RPCReadContext& c, rs::RouteHop::Reader r) { return decode_route_hop(c, r); });
  auto private_route = with(std::type_identity<rs::PrivateRoute>{}, [](const RPCReadContext& c, rs::PrivateRoute::Reader r) {
    return decode_private_route(c, r);
  });
  auto operation = with(std::type_identity<rs::Operation>{},
                        [](const RPCReadContext& c, rs::Operation::Reader r) { return RPCOperation::decode(c, r); });
  auto value = with(std::type_identity<rs::SignedValueData>{},
                    [](rs::SignedValueData::Reader r) { return decode_signed_value_data(r); });
  auto descriptor = with(std::type_identity<rs::SignedValueDescriptor>{},
                         [](rs::SignedValueDescriptor::Reader r) { return decode_signed_value_descriptor(r); });
  auto get_value_q = with(std::type_identity<rs::OperationGetValueQ>{}, [](const RPCReadContext& c, auto r) {
    return RPCOperationGetValueQ::decode(c, r);
  });
  auto watch_value_q = with(std::type_identity<rs::OperationWatchValueQ>{}, [](const RPCReadContext& c, auto r) {
    return RPCOperationWatchValueQ::decode(c, r);
  });
  auto value_changed = with(std::type_identity<rs::OperationValueChanged>{}, [](const RPCReadContext& c, auto r) {
    return RPCOperationValueChanged::decode(c, r);
  });
  auto routed = with(std::type_identity<rs::RoutedOperation>{},
                     [](const RPCReadContext& c, auto r) { return RoutedOperation::decode(c, r); });
  auto validate = with(std::type_identity<rs::OperationValidateDialInfo>{}, [](const RPCReadContext& c, auto r) {
    return RPCOperationValidateDialInfo::decode(c, r);
  });

  const Bytes ni_message = node_info_message_bytes();
  // The UDP dial info 10.0.0.1:5150 written at full size into `d`.
  auto write_udp = [](rs::DialInfo::Builder d) { EXPECT_TRUE(encode_dial_info(udp_dial({10, 0, 0, 1}, 5150), d)); };
  auto u32_list = [](capnp::AnyStruct::Builder s, unsigned index, std::vector<std::uint32_t> v) {
    auto l = s.getPointerSection()[index].initAs<capnp::List<std::uint32_t>>(static_cast<unsigned>(v.size()));
    for (unsigned i = 0; i < v.size(); ++i) l.set(i, v[i]);
  };
  const std::uint32_t env0 = four_cc_to_u32(FourCC{"ENV0"});

  const std::vector<Case> cases = {
      // No pointers at all.
      {"signal info, no pointers", short_root(1, 0), signal, "Ignore:missing receipt"},
      {"signal info, reverse connect, no pointers", short_root(1, 0, [](auto s) { s.getDataSection()[0] = 1; }), signal,
       "Ignore:missing receipt"},
      {"signal info, body without pointers",
       short_root(1, 1, [](auto s) { s.getPointerSection()[0].initAsAnyStruct(0, 0); }), signal,
       "Ignore:missing receipt"},
      {"signal info, receipt but no peer info",
       short_root(1, 1,
                  [](auto s) {
                    auto body = s.getPointerSection()[0].initAsAnyStruct(0, 1);
                    body.getPointerSection()[0].template initAs<capnp::Data>(8);
                  }),
       signal, "Ignore:missing peer_info"},
      {"node info, no pointers", short_root(1, 0), node_info, "Ignore:missing envelope_support"},
      {"node info, two pointers (no capabilities)",
       short_root(1, 2,
                  [&](auto s) {
                    u32_list(s, 0, {env0});
                    auto cs = s.getPointerSection()[1].template initAs<capnp::List<rs::CryptoInfo>>(1);
                    cs[0].setKind(four_cc_to_u32(CRYPTO_KIND_BRS0));
                  }),
       node_info, "Ignore:missing capabilities"},
      {"find node question, node id only",
       short_root(0, 1, [](auto s) { write_typed_key(CRYPTO_KIND_BRS0, filled(32), full_at<rs::TypedKey>(s, 0)); }),
       find_node_q, "Ignore:missing capabilities"},
      {"find node question, no pointers", short_root(0, 0), find_node_q, "Ignore:missing node_id"},
      {"peer info, no pointers", short_root(0, 0), peer_info, "Ignore:missing node_info_message"},
      {"peer info, message but no signatures",
       short_root(0, 1, [&](auto s) { s.getPointerSection()[0].template setAs<capnp::Data>(as_data(ni_message)); }),
       peer_info, "Ignore:missing signatures"},
      {"dial info, body without pointers",
       short_root(1, 1,
                  [](auto s) {
                    s.template as<rs::DialInfo>().setProtocol(four_cc_to_u32(kProtocolCodeUDP));
                    s.getPointerSection()[0].initAsAnyStruct(0, 0);
                  }),
       dial_info, "Ignore:missing socket_address"},
      {"dial info, WebSocket body without its request",
       short_root(1, 1,
                  [](auto s) {
                    s.template as<rs::DialInfo>().setProtocol(four_cc_to_u32(kProtocolCodeWS));
                    auto body = s.getPointerSection()[0].initAsAnyStruct(0, 1);
                    encode_socket_address(SocketAddress{Address::ipv4({10, 0, 0, 1}), 80},
                                          body.getPointerSection()[0].template initAs<rs::SocketAddress>());
                  }),
       dial_info, "Ignore:missing request"},
      {"route hop, no pointers", short_root(1, 0), route_hop, "Ignore:missing value"},
      {"private route, no pointers", short_root(1, 0), private_route, "Ignore:missing public_key"},
      // Every field at its default: a status question to be answered to the sender.
      {"operation, no pointers", short_root(3, 0), operation, "ok"},
      {"signed value, no pointers", short_root(0, 0), value, "Ignore:missing value_data"},
      {"descriptor, owner only",
       short_root(0, 1, [](auto s) { write_typed_key(CRYPTO_KIND_BRS0, filled(32), full_at<rs::TypedKey>(s, 0)); }),
       descriptor, "Ignore:missing schema_data"},
      {"get value question, no pointers", short_root(1, 0), get_value_q, "Ignore:missing key"},
      {"watch value question, key only",
       short_root(0, 1, [](auto s) { write_typed_key(CRYPTO_KIND_BRS0, filled(32), full_at<rs::TypedKey>(s, 0)); }),
       watch_value_q, "Ignore:missing subkeys"},
      {"value changed, no pointers", short_root(0, 0), value_changed, "Ignore:missing key"},
      {"routed operation, no pointers", short_root(1, 0), routed, "Ignore:missing signatures"},
      {"validate dial info, no pointers", short_root(1, 0), validate, "Ignore:missing dial_info"},
      // Short data sections: the fields past the section read as zero.
      {"crypto info, no data", short_root(0, 1), crypto_info, "Ignore:unknown crypto kind"},
      {"address, no data", short_root(0, 1), address, "Ignore:unknown address type"},
      {"dial info, no data", short_root(0, 1), dial_info, "Ignore:unknown protocol type"},
      {"dial info detail, no data",
       short_root(0, 1, [&](auto s) { write_udp(full_at<rs::DialInfo>(s, 0)); }), detail,
       "Ignore:unsupported dial info class"},
      {"relay info, data section without its kind",
       short_root(1, 4,
                  [&](auto s) {
                    auto ids = s.getPointerSection()[0].template initAs<capnp::List<rs::TypedKey>>(1);
                    write_typed_key(CRYPTO_KIND_BRS0, filled(32), ids[0]);
                    u32_list(s, 1, {four_cc_to_u32(kProtocolCodeUDP)});
                    u32_list(s, 2, {four_cc_to_u32(kAddressCodeIPV4)});
                    s.getPointerSection()[3].template initAs<capnp::List<rs::DialInfoDetail>>(0);
                  }),
       relay_info, "Ignore:unsupported relay kind"},
      {"typed key, no data", short_root(0, 1, [](auto s) { s.getPointerSection()[0].template initAs<capnp::Data>(4); }),
       typed_key, "ok"},
      // Short lists: empty where one element is needed, elements shorter than their schema.
      {"node info, empty envelope support", short_root(1, 2, [&](auto s) { u32_list(s, 0, {}); }), node_info,
       "Ignore:es_reader length < 1"},
      {"node info, crypto infos without data",
       short_root(1, 2,
                  [&](auto s) {
                    u32_list(s, 0, {env0});
                    s.getPointerSection()[1].initAsListOfAnyStruct(0, 0, 2);
                  }),
       node_info, "Ignore:missing capabilities"},
      {"peer info, signatures without pointers",
       short_root(0, 2,
                  [&](auto s) {
                    s.getPointerSection()[0].template setAs<capnp::Data>(as_data(ni_message));
                    s.getPointerSection()[1].initAsListOfAnyStruct(1, 0, 2);
                  }),
       peer_info, "Ignore:no valid crypto kinds and routing domains for peer info"},
      {"find node question, capabilities of bytes",
       short_root(0, 2,
                  [](auto s) {
                    write_typed_key(CRYPTO_KIND_BRS0, filled(32), full_at<rs::TypedKey>(s, 0));
                    s.getPointerSection()[1].initAsAnyList(capnp::ElementSize::BYTE, 3);
                  }),
       find_node_q, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace brisel::rpc_test
