// Dial info: the WebSocket constructor's refusals, the validity test of registered dial info, the
// ordering for ordered transports, and the text forms.
#include <gtest/gtest.h>

#include <algorithm>

#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"

namespace brisel {
namespace {

SocketAddress sa(std::string_view ip, std::uint16_t port) {
  auto a = ip.find(':') == std::string_view::npos ? Address::parse_ipv4(ip) : Address::parse_ipv6(ip);
  return SocketAddress{*a, port};
}

struct TryWsCase {
  const char* ip;
  std::uint16_t port;
  const char* url;
  const char* error;  // null: accepted
  const char* request_or_value;
};

TEST(DialInfoTryWs, RefusalsAndRequests) {
  const TryWsCase cases[] = {
      {"1.2.3.4", 80, "ws://1.2.3.4/ws", nullptr, "1.2.3.4/ws"},
      {"1.2.3.4", 5150, "ws://1.2.3.4/ws", "socket address port doesn't match url port", "ws://1.2.3.4/ws"},
      {"1.2.3.4", 5150, "wss://1.2.3.4:5150/ws", "incorrect scheme for WS dialinfo", "wss://1.2.3.4:5150/ws"},
      {"1.2.3.4", 5150, "ws://5.6.7.8:5150/ws", "request address does not match socket address: 5.6.7.8",
       "1.2.3.4:5150"},
      {"1.2.3.4", 5150, "ws://node.test:5150/ws", nullptr, "node.test:5150/ws"},
      // Anything that would end or extend the HTTP request line.
      {"1.2.3.4", 5150, "ws://1.2.3.4:5150/ws\r\nX-ZZZ0: 1", "invalid character in WS url", nullptr},
      {"1.2.3.4", 5150, "ws://1.2.3.4:5150/w s", "invalid character in WS url", nullptr},
      {"1.2.3.4", 5150, "ws://1.2.3.4:5150/ws\n", "invalid character in WS url", nullptr},
      {"1.2.3.4", 5150, "ws://1.2.3.4:5150/w\x01", "invalid character in WS url", nullptr},
      {"1.2.3.4", 5150, "ws://1.2.3.4:5150/w\x7f", "invalid character in WS url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = try_ws(sa(c.ip, c.port), c.url);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(std::get<DialInfoWS>(*r).request, c.request_or_value);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    if (c.request_or_value) {
      EXPECT_NE(r.error().to_string().find(c.request_or_value), std::string::npos);
    }
  }
}

TEST(DialInfoIsValid, AcceptedAndRefusedAddressClasses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", false},     {"127.255.0.9", false},   {"0.0.0.0", false},       {"192.0.2.7", false},
      {"198.51.100.1", false},  {"203.0.113.9", false},   {"198.18.0.1", false},    {"240.0.0.1", false},
      {"255.255.255.255", false}, {"224.0.0.1", false},   {"239.1.2.3", false},     {"10.0.0.1", true},
      {"172.16.5.4", true},     {"192.168.1.10", true},   {"169.254.3.3", true},    {"100.64.0.1", true},
      {"192.0.0.9", true},      {"192.0.0.77", true},     {"1.2.3.4", true},        {"::1", false},
      {"::", false},            {"2001:db8::1", false},   {"ff02::1", false},       {"3fff::1", true},
      {"2a00:1::5", true},      {"fe80::1", true},        {"fec0::1", true},        {"fd00::1", true},
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", true},
  };
  for (const auto& [ip, valid] : cases) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(is_valid(DialInfo{DialInfoUDP{sa(ip, 5150)}}), valid);
  }
  EXPECT_FALSE(is_valid(DialInfo{DialInfoTCP{sa("1.2.3.4", 0)}}));
  EXPECT_TRUE(is_valid(DialInfo{DialInfoWS{sa("3fff::2", 80), "[3fff::2]/ws"}}));
}

TEST(DialInfoOrder, OrderedTransportsFirstAndIpv6BeforeIpv4) {
  std::vector<DialInfo> list{DialInfoUDP{sa("1.1.1.1", 1)}, DialInfoWS{sa("1.1.1.1", 1), "1.1.1.1:1/x"},
                             DialInfoTCP{sa("1.1.1.1", 1)}};
  auto ordered = list;
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return compare_ordered(a, b) < 0; });
  EXPECT_EQ(dial_info_protocol_type(ordered[0]), ProtocolType::TCP);
  EXPECT_EQ(dial_info_protocol_type(ordered[1]), ProtocolType::WS);
  EXPECT_EQ(dial_info_protocol_type(ordered[2]), ProtocolType::UDP);
  auto derived = list;
  std::sort(derived.begin(), derived.end(), [](const auto& a, const auto& b) { return compare_dial_info(a, b) < 0; });
  EXPECT_EQ(dial_info_protocol_type(derived[0]), ProtocolType::UDP);
  EXPECT_EQ(dial_info_protocol_type(derived[2]), ProtocolType::WS);
  EXPECT_TRUE(compare_ordered(DialInfoTCP{sa("3fff::1", 9)}, DialInfoTCP{sa("1.1.1.1", 1)}) < 0);
  EXPECT_TRUE(compare_ordered(DialInfoWS{sa("1.1.1.1", 1), "a"}, DialInfoWS{sa("1.1.1.1", 1), "ab"}) < 0);
}

TEST(DialInfoForms, TextFormsAndPeerAddress) {
  EXPECT_EQ(dial_info_to_string(DialInfoUDP{sa("1.2.3.4", 5150)}), "udp|1.2.3.4:5150");
  EXPECT_EQ(dial_info_to_string(DialInfoTCP{sa("3fff::1", 5150)}), "tcp|[3fff::1]:5150");
  EXPECT_EQ(dial_info_to_string(DialInfoWS{sa("1.2.3.4", 5150), "1.2.3.4:5150/ws"}), "ws|1.2.3.4:5150/ws");
  EXPECT_EQ(dial_info_to_string(DialInfoWS{sa("1.2.3.4", 5150), "node.test:5150/ws"}), "ws|1.2.3.4|node.test:5150/ws");

  const auto mapped = to_peer_address(DialInfoUDP{sa("::ffff:192.0.2.1", 5150)});
  EXPECT_EQ(mapped.socket_address, sa("192.0.2.1", 5150));
  EXPECT_EQ(mapped.protocol_type, ProtocolType::UDP);
  EXPECT_EQ(to_peer_address(DialInfoUDP{sa("2001:db8::1", 5150)}).socket_address, sa("2001:db8::1", 5150));
  const auto ws = to_peer_address(DialInfoWS{sa("1.2.3.4", 80), "anything/at/all"});
  EXPECT_EQ(ws.protocol_type, ProtocolType::WS);
  EXPECT_EQ(ws.socket_address, sa("1.2.3.4", 80));
}

TEST(NodeRefFilterForms, EmptyWhenEverythingPasses) {
  EXPECT_EQ(node_ref_filter_to_string(RoutingDomainSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all()), "");
  const auto pub = RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet));
  EXPECT_EQ(node_ref_filter_to_string(pub, ProtocolTypeSet{}, AddressTypeSet::all()), "no-protocol-type/PublicInternet");
  EXPECT_EQ(node_ref_filter_to_string(pub, ProtocolTypeSet{}, AddressTypeSet::all(), true), "!PROT/PUB");
  const auto udp_tcp = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::UDP) | ProtocolTypeSet::bit(ProtocolType::TCP));
  const auto v4 = AddressTypeSet::from_bits(AddressTypeSet::bit(AddressType::IPV4));
  EXPECT_EQ(node_ref_filter_to_string(RoutingDomainSet::all(), udp_tcp, v4), "UDP/TCP/IPV4");
}

}  // namespace
}  // namespace brisel
