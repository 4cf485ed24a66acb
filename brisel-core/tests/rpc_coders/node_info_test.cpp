// Node info and peer info reading rules: list limits, skipped elements, duplicates, relays, and the
// hand-off to the routing table's check.
#include <functional>

#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"

namespace brisel::rpc_test {
namespace {

using NodeInfoEdit = std::function<void(rs::NodeInfo::Builder)>;

// A valid node info with one BRS0 key, then `edit` applied on top.
Bytes node_info_bytes(const NodeInfoEdit& edit) {
  // The key is fresh on every call, so the bytes differ from run to run; tests may rely on how the
  // message reads, not on its exact content.
  const KeyPair key = brs0().generate_keypair();
  return write_root<rs::NodeInfo>([&](rs::NodeInfo::Builder b) {
    // A fatal assertion returns only from the function it stands in, so this callback has to
    // return void. If encoding fails, the edit is skipped, the test is marked failed and the
    // helper still returns bytes.
    ASSERT_TRUE(encode_node_info(sample_node_info(key), b));
    // The edit runs last because encoding would overwrite it. An init call replaces the encoded
    // list and the other fields stay valid, so a refusal can be traced to the edited field.
    edit(b);
  });
}

std::string read_node_info(const Bytes& bytes) {
  return outcome(read_root<rs::NodeInfo>(bytes, [](auto r) { return decode_node_info(r); }));
}

// Writes into a list that already exists: it needs at least as many slots as there are values, and
// slots past the last value stay zero.
void codes(capnp::List<std::uint32_t>::Builder list, std::vector<FourCC> values) {
  for (unsigned i = 0; i < values.size(); ++i) list.set(i, four_cc_to_u32(values[i]));
}

void fill_dial_info_details(capnp::List<rs::DialInfoDetail>::Builder list) {
  for (unsigned i = 0; i < list.size(); ++i) {
    (void)encode_dial_info_detail(
        {DialInfoClass::Direct, udp_dial({11, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 5150)},
        list[i]);
  }
}

// Each case changes one field of a valid node info, and the full refusal text is compared, so a
// case cannot pass because some other check refused first. Limits are tried on both sides where
// possible, such as 64 and 65 capabilities.
TEST(NodeInfoCoder, ListLimitsAndSkippedElements) {
  struct Case {
    std::string name;
    NodeInfoEdit edit;
    std::string expected;
  };
  // Sixteen is the longest list accepted. The repeated ENV9 entries cause no duplicate error
  // although a repeated ENV0 does, so unrecognised versions are dropped before duplicates are
  // looked for.
  std::vector<FourCC> sixteen(15, FourCC{"ENV9"});
  sixteen.push_back(FourCC{"ENV0"});
  const std::vector<Case> cases = {
      {"no envelope versions", [](auto b) { b.initEnvelopeSupport(0); }, "Ignore:es_reader length < 1"},
      {"16 versions, one ENV0", [&](auto b) { codes(b.initEnvelopeSupport(16), sixteen); }, "ok"},
      {"17 versions", [](auto b) { b.initEnvelopeSupport(17); }, "Ignore:es_reader length > MAX_ENVELOPE_VERSIONS"},
      {"ENV0 twice", [](auto b) { codes(b.initEnvelopeSupport(2), {FourCC{"ENV0"}, FourCC{"ENV0"}}); },
       "Protocol:duplicate envelope versions"},
      {"missing envelope_support", [](auto b) { capnp::toAny(b).getPointerSection()[0].clear(); },
       "Ignore:missing envelope_support"},
      {"no crypto infos", [](auto b) { b.initCryptoInfoList(0); }, "Ignore:cs_reader length < 1"},
      {"four crypto infos", [](auto b) { b.initCryptoInfoList(4); }, "Ignore:cs_reader length > MAX_CRYPTO_KINDS"},
      {"BRS0 twice",
       [](auto b) {
         // Just the kind is set and the key is left null; the reader still reaches the duplicate
         // check. A repeated kind gives Protocol for the whole node info rather than the loss of
         // one element.
         auto l = b.initCryptoInfoList(2);
         for (unsigned i = 0; i < 2; ++i) l[i].setKind(four_cc_to_u32(CRYPTO_KIND_BRS0));
       },
       "Protocol:duplicate crypto kind"},
      {"65 capabilities", [](auto b) { b.initCapabilities(65); }, "Ignore:cap_reader length > MAX_CAPABILITIES"},
      {"64 capabilities", [](auto b) { b.initCapabilities(64); }, "ok"},
      // Each dial info is an address a connect-back or a ping may be aimed at on the peer's word.
      {"64 dial info details", [](auto b) { fill_dial_info_details(b.initDialInfoDetailList(64)); }, "ok"},
      {"65 dial info details", [](auto b) { fill_dial_info_details(b.initDialInfoDetailList(65)); },
       "Ignore:did_reader length > MAX_DIAL_INFO_DETAILS"},
      {"1,000 dial info details", [](auto b) { fill_dial_info_details(b.initDialInfoDetailList(1000)); },
       "Ignore:did_reader length > MAX_DIAL_INFO_DETAILS"},
      {"missing relay_info_list", [](auto b) { capnp::toAny(b).getPointerSection()[6].clear(); },
       "Ignore:missing relay_info_list"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_node_info(node_info_bytes(c.edit)), c.expected) << c.name;
}

// An Ignore error from a single element drops that element and reading goes on, whereas an Ignore
// about the list itself, such as a length over its limit, refuses the node info. Good and bad
// elements are mixed here and the survivors counted.
TEST(NodeInfoCoder, ElementsRefusedWithIgnoreAreLeftOut) {
  auto bytes = node_info_bytes([](rs::NodeInfo::Builder b) {
    // The length check counts entries as sent, so one unknown version passes it and leaves an
    // empty result. A list sent with no entries is refused instead.
    codes(b.initEnvelopeSupport(1), {FourCC{"ENV7"}});
    auto cs = b.initCryptoInfoList(1);
    cs[0].setKind(four_cc_to_u32(FourCC{"ZZZ0"}));
    // Capabilities written as a list of structs read as none.
    capnp::toAny(b).getPointerSection()[2].initAs<capnp::List<rs::SubkeyRange>>(2);
    // A repeated protocol is harmless because the result is a bit set: both pTCP entries set bit
    // 0x2 and the unknown pXXX adds nothing.
    codes(b.initOutboundProtocols(3), {FourCC{"pTCP"}, FourCC{"pTCP"}, FourCC{"pXXX"}});
    auto details = b.initDialInfoDetailList(2);
    (void)encode_dial_info_detail({DialInfoClass::Mapped, udp_dial({1, 2, 3, 4}, 9)}, details[0]);
    (void)encode_dial_info_detail({DialInfoClass::Mapped, udp_dial({1, 2, 3, 5}, 9)}, details[1]);
    // The entry is encoded whole first and then given an unknown class, so the class is the sole
    // reason it is dropped.
    details[1].setClass(four_cc_to_u32(FourCC{"dicZ"}));
    auto relays = b.initRelayInfoList(3);
    for (unsigned i = 0; i < 3; ++i) {
      NodeIdGroup ids;
      typed_key_group_add(ids, NodeId{CRYPTO_KIND_BRS0, BareNodeId(filled(32, static_cast<std::uint8_t>(i)))});
      (void)encode_relay_info(
          relay_info_new(5, ids, ProtocolTypeSet::all(), AddressTypeSet::all(),
                         {DialInfoDetail{DialInfoClass::Blocked, udp_dial({9, 9, 9, 9}, 1)},
                          DialInfoDetail{DialInfoClass::Direct, udp_dial({8, 8, 8, 8}, 1)}},
                         RelayKind::Outbound),
          relays[i]);
    }
    // Byte 11 falls in the second data word, bytes 8 to 15, where the kind is stored. The rest of
    // this relay stays valid.
    capnp::toAny(relays[1]).getDataSection()[11] = 0;  // relay kind no longer recognised
    // The id is dropped for want of bytes, which leaves the relay without ids, and that in turn
    // drops the relay.
    capnp::toAny(relays[2].getNodeIds()[0]).getPointerSection()[0].clear();  // only node id without bytes
  });
  auto r = read_root<rs::NodeInfo>(bytes, [](auto reader) { return decode_node_info(reader); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->envelope_support.empty());
  EXPECT_TRUE(r->crypto_info_list.empty());
  EXPECT_TRUE(r->capabilities.empty());
  EXPECT_EQ(r->outbound_protocols, ProtocolTypeSet::from_bits(0x2));
  ASSERT_EQ(r->dial_info_detail_list.size(), 1u);
  // Relay 0 is the survivor: relay 1 lost its kind and relay 2 its only id.
  ASSERT_EQ(r->relay_info_list.size(), 1u);
  ASSERT_EQ(r->relay_info_list[0].dial_info_detail_list.size(), 1u);
  // Of the Blocked and Direct entries given to relay_info_new, the Direct one is what remains
  // after reading.
  EXPECT_EQ(r->relay_info_list[0].dial_info_detail_list[0].class_, DialInfoClass::Direct);
}

// Reads relays on their own, which exposes the refusal texts that a node info hides when it skips
// a bad relay.
TEST(NodeInfoCoder, RelayErrors) {
  auto relay_bytes = [](auto edit) {
    return write_root<rs::RelayInfo>([&](rs::RelayInfo::Builder b) {
      NodeIdGroup ids;
      typed_key_group_add(ids, NodeId{CRYPTO_KIND_BRS0, BareNodeId(filled(32))});
      ASSERT_TRUE(encode_relay_info(relay_info_new(1, ids, {}, {}, {}, RelayKind::Inbound), b));
      edit(b);
    });
  };
  auto read = [](const Bytes& b) { return outcome(read_root<rs::RelayInfo>(b, [](auto r) { return decode_relay_info(r); })); };
  // Baseline: the unedited relay, with empty protocol and address sets and no dial infos, must
  // read, or the refusals below would prove nothing about their edits.
  EXPECT_EQ(read(relay_bytes([](auto) {})), "ok");
  EXPECT_EQ(read(relay_bytes([](auto b) { capnp::toAny(b.getNodeIds()[0]).getPointerSection()[0].clear(); })),
            "Ignore:no node ids for relay");
  // Here the list pointer itself is null, which counts as a missing field. In the case before, the
  // list was present but none of its ids was usable.
  EXPECT_EQ(read(relay_bytes([](auto b) { capnp::toAny(b).getPointerSection()[0].clear(); })), "Ignore:missing node_ids");
  // A relay's dial infos are bounded as a node's own are; a node info skips such a relay.
  EXPECT_EQ(read(relay_bytes([](auto b) { fill_dial_info_details(b.initDialInfoDetailList(64)); })), "ok");
  EXPECT_EQ(read(relay_bytes([](auto b) { fill_dial_info_details(b.initDialInfoDetailList(65)); })),
            "Ignore:did_reader length > MAX_DIAL_INFO_DETAILS");
  // A data section of one word has no relay kind.
  Bytes one_word = write_root<rs::RelayInfo>([](rs::RelayInfo::Builder b) {
    // The kind is never set and so reads as zero, which is no known relay kind. The lists are all
    // written, even the empty ones, so that an absent field cannot be what refuses the relay.
    auto ids = b.initNodeIds(1);
    write_typed_key(NodeId{CRYPTO_KIND_BRS0, BareNodeId(filled(32))}, ids[0]);
    b.initOutboundProtocols(0);
    b.initAddressTypes(0);
    b.initDialInfoDetailList(0);
  });
  EXPECT_EQ(read(one_word), "Ignore:unsupported relay kind");
}

// Peer info tests need the fixture for its read context, which decode_peer_info takes; reading a
// bare node info needs none.
class PeerInfoCoder : public CoderFixture {};

TEST_F(PeerInfoCoder, SignatureListRules) {
  const KeyPair key = brs0().generate_keypair();
  const PeerInfo peer = testing::make_signed_peer_info(sample_node_info(key), key);
  // Writes n signature slots and leaves the one at index without_bytes blank; -1 matches no index,
  // so every slot is filled.
  auto with_signatures = [&](unsigned n, int without_bytes) {
    return write_root<rs::PeerInfo>([&](rs::PeerInfo::Builder b) {
      b.setNodeInfoMessage(as_data(peer.node_info_message));
      auto list = b.initSignatures(n);
      for (unsigned i = 0; i < n; ++i) {
        if (static_cast<int>(i) != without_bytes) write_typed_key(*peer.signatures.begin(), list[i]);
      }
    });
  };
  auto read = [&](const Bytes& b) {
    return read_root<rs::PeerInfo>(b, [&](auto r) { return decode_peer_info(context, r); });
  };
  EXPECT_EQ(outcome(read(with_signatures(4, -1))), "Ignore:sigs_reader length > MAX_CRYPTO_KINDS");
  // Three is the longest list accepted. Slot 1 is blank and is skipped, while slots 0 and 2 hold
  // the same signature, which is not refused as a duplicate.
  auto three = read(with_signatures(3, 1));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ((*three)->node_info, peer.node_info);
  // Nothing in the written message names a routing domain; it comes from the check made through
  // the context.
  EXPECT_EQ((*three)->routing_domain, RoutingDomain::PublicInternet);
  EXPECT_EQ(outcome(read(with_signatures(0, -1))), "Ignore:no valid crypto kinds and routing domains for peer info");

  // The signatures pointer is never set, so it is null and refused as missing. The empty list
  // above is present, gets as far as the check and yields no valid kind.
  auto no_sigs = write_root<rs::PeerInfo>([&](auto b) { b.setNodeInfoMessage(as_data(peer.node_info_message)); });
  EXPECT_EQ(outcome(read(no_sigs)), "Ignore:missing signatures");
}

TEST_F(PeerInfoCoder, CheckFailuresBecomeProtocolAndDomainMismatchIgnore) {
  const KeyPair key = brs0().generate_keypair();
  PeerInfo peer = testing::make_signed_peer_info(sample_node_info(key), key);
  peer.node_info_message.back() ^= 1;  // the signature no longer holds
  auto bytes = write_root<rs::PeerInfo>([&](auto b) { ASSERT_TRUE(encode_peer_info(peer, b)); });
  auto r = read_root<rs::PeerInfo>(bytes, [&](auto reader) { return decode_peer_info(context, reader); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RPCError::Kind::Protocol);
  // Searching backwards from position 0 can match only at the start, so this pins the prefix and
  // leaves the check's own wording after it free.
  EXPECT_EQ(r.error().message().rfind("can't create peerinfo from wire: ", 0), 0u) << r.error();

  // Valid only in LocalNetwork, arriving from PublicInternet: nothing.
  testing::StandInPeerInfoVerifier local_only(RoutingDomainSet::from_bits(1));
  RPCReadContext public_context{local_only, RoutingDomain::PublicInternet};
  // A newly signed, unaltered peer, so the domain is the one thing that can refuse it.
  const PeerInfo good = testing::make_signed_peer_info(sample_node_info(key), key);
  auto good_bytes = write_root<rs::PeerInfo>([&](auto b) { ASSERT_TRUE(encode_peer_info(good, b)); });
  EXPECT_EQ(outcome(read_root<rs::PeerInfo>(good_bytes, [&](auto reader) { return decode_peer_info(public_context, reader); })),
            "Ignore:no valid crypto kinds and routing domains for peer info");
}

TEST_F(PeerInfoCoder, AMalformedNodeInfoInsideFailsTheWholeAnswer) {
  const KeyPair key = brs0().generate_keypair();
  NodeInfo info = sample_node_info(key);
  Bytes message = write_root<rs::NodeInfo>([&](rs::NodeInfo::Builder b) {
    ASSERT_TRUE(encode_node_info(info, b));
    capnp::toAny(b).getPointerSection()[0].clear();
  });
  // Signing comes after the field was cleared, so the signature covers the damaged bytes and the
  // failure must come from reading the node info, not from a bad signature.
  auto sig = brs0().sign(keypair_public_key(key), keypair_secret_key(key), message);
  SignatureGroup sigs;
  typed_key_group_add(sigs, *sig);
  PeerInfo bad{RoutingDomain::PublicInternet, {}, info, message, sigs};
  auto bytes = write_root<rs::OperationFindNodeA>([&](rs::OperationFindNodeA::Builder b) {
    auto list = b.initPeers(2);
    // A valid peer goes first to show that the answer fails as a whole instead of coming back with
    // the good peer alone.
    ASSERT_TRUE(encode_peer_info(*sample_peer(), list[0]));
    ASSERT_TRUE(encode_peer_info(bad, list[1]));
  });
  auto r = read_root<rs::OperationFindNodeA>(bytes, [&](auto reader) { return RPCOperationFindNodeA::decode(context, reader); });
  ASSERT_FALSE(r);
  // Read directly, a node info without envelope_support gives Ignore, which a list reader would
  // skip. Inside a peer info it becomes Protocol, with the inner text kept in the message.
  EXPECT_EQ(r.error().kind(), RPCError::Kind::Protocol);
  EXPECT_NE(r.error().message().find("missing envelope_support"), std::string::npos) << r.error();
}

TEST(NodeInfoCoder, WriteThenReadGivesTheSameNodeInfo) {
  const KeyPair key = brs0().generate_keypair();
  NodeIdGroup relay_ids;
  typed_key_group_add(relay_ids, NodeId{CRYPTO_KIND_BRS0, BareNodeId(filled(32, 1))});
  // The values differ from field to field, and the bit sets 5 and 2 are partial, so a swapped
  // field or a lost bit shows up. Entries the reader would drop, such as unknown classes, must
  // stay out or the comparison at the end fails.
  const NodeInfo info = node_info_new(
      99, {FourCC{"ENV0"}}, {CryptoInfo{CRYPTO_KIND_BRS0, key.value.key}}, {FourCC{"ZZZ0"}},
      ProtocolTypeSet::from_bits(5), AddressTypeSet::from_bits(2),
      {DialInfoDetail{DialInfoClass::Direct, DialInfo{DialInfoWS{SocketAddress{Address::ipv4({1, 2, 3, 4}), 8080}, "1.2.3.4:8080/ws"}}},
       DialInfoDetail{DialInfoClass::Mapped, DialInfo{DialInfoTCP{SocketAddress{*Address::parse_ipv6("2001:db8::1"), 5150}}}}},
      {relay_info_new(7, relay_ids, ProtocolTypeSet::all(), AddressTypeSet::all(),
                      {DialInfoDetail{DialInfoClass::FullConeNAT, udp_dial({5, 6, 7, 8}, 1)}}, RelayKind::Inbound)});
  auto bytes = testing::node_info_message_bytes(info);
  auto back = read_root<rs::NodeInfo>(bytes, [](auto r) { return decode_node_info(r); });
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, info);
}

}  // namespace
}  // namespace brisel::rpc_test
