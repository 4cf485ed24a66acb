// How the node decides whether a dial info is usable: the filter's match test (protocol type and
// address type both in the filter), and the WebSocket dial info's serialised fields, of which an
// unknown one is ignored.
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/serialize_helpers/serialize_json.hpp"

namespace brisel {
namespace {

DialInfoFilter nc_filter(std::initializer_list<ProtocolType> protocols, std::initializer_list<AddressType> addresses) {
  DialInfoFilter f;
  f.protocol_type_set = ProtocolTypeSet::from_bits(0);
  f.address_type_set = AddressTypeSet::from_bits(0);
  for (auto p : protocols) f.protocol_type_set.insert(p);
  for (auto a : addresses) f.address_type_set.insert(a);
  return f;
}

TEST(NodeContactUtilities, AFilterMatchesOnlyWhenProtocolAndAddressTypeAreBothIn) {
  const Address v6 = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const DialInfo ws6 = DialInfoWS{SocketAddress{v6, 443}, "[2001:db8::1]:443/ws"};
  const DialInfo udp4 = DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 7}), 5150}};
  struct Case {
    const char* what;
    DialInfo dial_info;
    DialInfoFilter filter;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"WS over IPv6 in {WS} x {IPV6}", ws6, nc_filter({ProtocolType::WS}, {AddressType::IPV6}), true},
      {"WS over IPv6 in {WS, TCP} x {IPV4}", ws6, nc_filter({ProtocolType::WS, ProtocolType::TCP}, {AddressType::IPV4}), false},
      {"protocol missing", ws6, nc_filter({ProtocolType::TCP}, {AddressType::IPV6}), false},
      {"everything", udp4, DialInfoFilter{}, true},
      {"empty filter", udp4, nc_filter({}, {}), false},
      {"UDP over IPv4 in {UDP} x {IPV4, IPV6}", udp4, nc_filter({ProtocolType::UDP}, {AddressType::IPV4, AddressType::IPV6}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(dial_info_filter_matches(c.filter, c.dial_info), c.matches) << c.what;
}

TEST(NodeContactUtilities, TheWebSocketFormKeepsItsTwoFieldsAndIgnoresAnExtraOne) {
  auto read = deserialize_json<DialInfo>(
      R"({"kind":"WS","zzz0":17,"socket_address":{"address":{"IPV4":"192.0.2.7"},"port":80},"request":"192.0.2.7:80/ws","zzz1":"x"})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const auto* ws = std::get_if<DialInfoWS>(&*read);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->request, "192.0.2.7:80/ws");
  EXPECT_EQ(ws->socket_address.port, 80);
  // Written back: the two known fields only, in their order.
  EXPECT_EQ(serialize_json(*read),
            R"({"kind":"WS","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":80},"request":"192.0.2.7:80/ws"})");
  // Without its request it is no WebSocket dial info.
  EXPECT_FALSE(deserialize_json<DialInfo>(R"({"kind":"WS","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":80}})")
                   .has_value());
}

}  // namespace
}  // namespace brisel
