// Addresses, dial info and their rules: IPv4-mapped addresses, unspecified addresses, WS requests,
// dial info classes, type sets and the filter text.
#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"

namespace brisel::rpc_test {
namespace {

// Encodes a dial info into a fresh root message and decodes it again, so callers see the decoder's
// verdict. A failed ASSERT_TRUE in the lambda leaves only the lambda: the test is marked failed,
// but decoding still runs on whatever was written.
RPCResult<DialInfo> round_trip(const DialInfo& d) {
  auto bytes = write_root<rs::DialInfo>([&](rs::DialInfo::Builder b) { ASSERT_TRUE(encode_dial_info(d, b)); });
  return read_root<rs::DialInfo>(bytes, [](auto r) { return decode_dial_info(r); });
}

// Tries the text as IPv4 and falls back to IPv6, so one helper serves both families. The text must
// be a literal that one of the two parsers accepts, because the fallback result is dereferenced
// directly.
SocketAddress sa(std::string_view ip, std::uint16_t port) {
  auto a = Address::parse_ipv4(ip);
  return SocketAddress{a ? *a : *Address::parse_ipv6(ip), port};
}

TEST(DialInfoCoder, MappedAddressesReadAsIPv4AndOthersStay) {
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // lambdas would have different types and could not share one initializer list.
  for (auto make : {+[](SocketAddress s) { return DialInfo{DialInfoUDP{s}}; },
                    +[](SocketAddress s) { return DialInfo{DialInfoTCP{s}}; }}) {
    auto mapped = round_trip(make(sa("::ffff:10.1.2.3", 5150)));
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ(dial_info_socket_address(*mapped), sa("10.1.2.3", 5150));
    auto v6 = round_trip(make(sa("2001:db8::7", 5150)));
    ASSERT_TRUE(v6);
    EXPECT_EQ(dial_info_socket_address(*v6), sa("2001:db8::7", 5150));
  }
}

TEST(DialInfoCoder, UnspecifiedAddressesAreRefusedOnlyAsDialInfo) {
  // The encoder accepts the unspecified address, as round_trip asserts, so the refusal comes from
  // decoding.
  EXPECT_EQ(outcome(round_trip(udp_dial({0, 0, 0, 0}, 1))),
            "Protocol:dial info with unspecified (0.0.0.0 or ::) address not allowed");
  EXPECT_EQ(outcome(round_trip(DialInfo{DialInfoTCP{sa("::", 1)}})),
            "Protocol:dial info with unspecified (0.0.0.0 or ::) address not allowed");
  // Loopback passes, so the rule covers the unspecified address and not local ones in general.
  EXPECT_TRUE(round_trip(udp_dial({127, 0, 0, 1}, 1)));
  auto sender = write_root<rs::SenderInfo>([](auto b) { encode_sender_info(SenderInfo{sa("0.0.0.0", 0)}, b); });
  EXPECT_TRUE(read_root<rs::SenderInfo>(sender, [](auto r) { return decode_sender_info(r); }));
}

TEST(DialInfoCoder, WebSocketRequestsGoThroughTryWs) {
  const DialInfo ws{DialInfoWS{sa("1.2.3.4", 8080), "example.invalid:8080/ws"}};
  auto bytes = write_root<rs::DialInfo>([&](rs::DialInfo::Builder b) { ASSERT_TRUE(encode_dial_info(ws, b)); });
  // Reads the raw text out of the message without the decoder, which shows that the scheme is
  // added on encoding. A round trip alone would not reveal it.
  auto text = read_root<rs::DialInfo>(bytes, [](rs::DialInfo::Reader r) -> RPCResult<std::string> {
    return std::string(r.getBody().as<rs::DialInfoWS>().getRequest().cStr());
  });
  EXPECT_EQ(*text, "ws://example.invalid:8080/ws");
  auto back = round_trip(ws);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ws);

  // The same request with socket port 80.
  auto wrong_port = round_trip(DialInfo{DialInfoWS{sa("1.2.3.4", 80), "example.invalid:8080/ws"}});
  ASSERT_FALSE(wrong_port);
  EXPECT_EQ(wrong_port.error().kind(), RPCError::Kind::Protocol);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left free.
  EXPECT_EQ(wrong_port.error().message().rfind("invalid WS dial info: ", 0), 0u) << wrong_port.error();

  // A request that is not UTF-8.
  auto bad = write_root<rs::DialInfo>([&](rs::DialInfo::Builder b) {
    // Starts from a valid encoding and then replaces only the request, so nothing else can cause
    // the refusal.
    ASSERT_TRUE(encode_dial_info(ws, b));
    const char raw[] = {'w', 's', ':', '/', '/', static_cast<char>(0xff), 0};
    // The length 6 leaves out the final zero of the seven-byte array, which Text::Reader needs to
    // find right after the text. The byte 0xff never occurs in UTF-8.
    b.getBody().as<rs::DialInfoWS>().setRequest(capnp::Text::Reader(raw, 6));
  });
  auto r = read_root<rs::DialInfo>(bad, [](auto reader) { return decode_dial_info(reader); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("invalid WS request string: ", 0), 0u) << r.error();
}

TEST(DialInfoCoder, TryWs) {
  auto ok = try_ws(sa("1.2.3.4", 80), "ws://1.2.3.4/ws");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<DialInfoWS>(*ok).request, "1.2.3.4/ws");
  EXPECT_EQ(try_ws(sa("1.2.3.4", 5150), "ws://1.2.3.4/ws").error().message(), "socket address port doesn't match url port");
  EXPECT_EQ(try_ws(sa("1.2.3.4", 80), "wss://1.2.3.4/ws").error().message(), "incorrect scheme for WS dialinfo");
  // The ports agree here, so the check gets as far as comparing the addresses.
  auto mismatch = try_ws(sa("1.2.3.4", 5150), "ws://5.6.7.8:5150/ws");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "request address does not match socket address: 5.6.7.8");
  EXPECT_EQ(mismatch.error().value(), "1.2.3.4:5150");
  // A host name gives no address to compare, so only the port has to match; the mapped socket
  // address comes back as plain IPv4.
  auto canonical = try_ws(sa("::ffff:1.2.3.4", 80), "ws://host.invalid/x");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(dial_info_socket_address(*canonical), sa("1.2.3.4", 80));
}

TEST(DialInfoCoder, MissingPartsAndUnknownCodes) {
  // Encodes a valid UDP dial info, applies one edit to the message and returns the decoder's
  // outcome as text. Each expectation below therefore has a single cause.
  auto read = [](auto edit) {
    auto bytes = write_root<rs::DialInfo>([&](rs::DialInfo::Builder b) {
      ASSERT_TRUE(encode_dial_info(udp_dial({1, 2, 3, 4}, 5), b));
      edit(b);
    });
    return outcome(read_root<rs::DialInfo>(bytes, [](auto r) { return decode_dial_info(r); }));
  };
  // Clearing this pointer is reported as a missing socket address, one level further in, not as a
  // missing body.
  EXPECT_EQ(read([](auto b) { capnp::toAny(b).getPointerSection()[0].clear(); }), "Ignore:missing socket_address");
  EXPECT_EQ(read([](auto b) { b.setProtocol(1); }), "Ignore:unknown protocol type");
  EXPECT_EQ(read([](auto b) { b.getBody().template as<rs::DialInfoUDP>().getSocketAddress().getAddress().setType(7); }),
            "Ignore:unknown address type");
  EXPECT_EQ(read([](auto b) { capnp::toAny(b.getBody().template as<rs::DialInfoUDP>().getSocketAddress()).getPointerSection()[0].clear(); }),
            "Ignore:missing address");

  // A detail whose dial info is bad reports the dial info's error even with a bad class.
  auto detail = write_root<rs::DialInfoDetail>([](rs::DialInfoDetail::Builder b) {
    ASSERT_TRUE(encode_dial_info_detail({DialInfoClass::Direct, udp_dial({0, 0, 0, 0}, 1)}, b));
    b.setClass(12345);
  });
  EXPECT_EQ(outcome(read_root<rs::DialInfoDetail>(detail, [](auto r) { return decode_dial_info_detail(r); })),
            "Protocol:dial info with unspecified (0.0.0.0 or ::) address not allowed");
}

TEST(DialInfoCoder, CodesTravelBigEndian) {
  EXPECT_EQ(four_cc_to_u32(kProtocolCodeUDP), 0x70554450u);
  // The first character lands in the highest byte: 'A' is 0x41, 'B' 0x42, and so on, giving
  // 0x41424344.
  EXPECT_EQ(four_cc_to_u32(FourCC{"ABCD"}), 0x41424344u);
  auto bytes = write_root<rs::TypedKey>([](auto b) { write_typed_key(CRYPTO_KIND_BRS0, Bytes{}, b); });
  // Root pointer word, then the data section: "0SRB".
  ASSERT_GE(bytes.size(), 20u);
  // Cap'n Proto stores integers little-endian, so a code with 'B' in its highest byte appears
  // reversed. Eight bytes of stream framing and the eight-byte root pointer put the data at byte
  // 16.
  EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 20), "0SRB");
}

TEST(DialInfoCoder, FilterText) {
  // A full set adds nothing to the text, so two full sets give an empty string; an empty set is
  // named as a refusal.
  EXPECT_EQ(protocol_address_filter_display(ProtocolTypeSet::all(), AddressTypeSet::all()), "");
  EXPECT_EQ(protocol_address_filter_display(ProtocolTypeSet::from_bits(1), AddressTypeSet::from_bits(2)), "UDP/IPV4");
  EXPECT_EQ(protocol_address_filter_display(ProtocolTypeSet{}, AddressTypeSet::all()), "no-protocol-type");
  EXPECT_EQ(protocol_address_filter_display(ProtocolTypeSet{}, AddressTypeSet{}, true), "!PROT/!ADDR");
}

TEST(DialInfoCoder, FilterDebugForm) {
  struct Case {
    ProtocolTypeSet protocols;
    AddressTypeSet addresses;
    std::string_view form;
  };
  // In the debug form a full set prints as "*" and any other as "+" with its members, protocols
  // first. An empty set still prints, as "+EnumSet()", so it can't be mistaken for a full one.
  const Case cases[] = {
      {ProtocolTypeSet::all(), AddressTypeSet::all(), "[**]"},
      {ProtocolTypeSet::from_bits(0b011), AddressTypeSet::all(), "[+EnumSet(UDP | TCP)*]"},
      {ProtocolTypeSet::all(), AddressTypeSet::from_bits(0b10), "[*+EnumSet(IPV4)]"},
      {ProtocolTypeSet{}, AddressTypeSet{}, "[+EnumSet()+EnumSet()]"},
  };
  for (const auto& c : cases) {
    DialInfoFilter f;
    f.protocol_type_set = c.protocols;
    f.address_type_set = c.addresses;
    EXPECT_EQ(debug_form(f), c.form);
  }
}

}  // namespace
}  // namespace brisel::rpc_test
