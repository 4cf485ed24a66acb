// Dial infos to the operating system's socket addresses, read back with the C library's own
// address text functions, and the same addresses as the native sockets' endpoints carry them.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/routing_table/types/platform_socket_address.hpp"

namespace brisel {
namespace {

std::string text_of(const PlatformSocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &a.storage, sizeof(v4));
    inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  sockaddr_in6 v6;
  std::memcpy(&v6, &a.storage, sizeof(v6));
  inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof(buf));
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

TEST(RtPlatformSocketAddress, AddressFamiliesPortsAndBytes) {
  struct Case {
    DialInfo dial_info;
    int family;
    socklen_t length;
    std::string text;
  };
  const Address v4 = Address::ipv4({192, 0, 2, 7});
  const Address v6 = *Address::parse_ipv6("2001:db8::1:2");
  const Address mapped = *Address::parse_ipv6("::ffff:10.1.2.3");
  const Case cases[] = {
      {DialInfoUDP{SocketAddress{v4, 5150}}, AF_INET, sizeof(sockaddr_in), "192.0.2.7:5150"},
      {DialInfoTCP{SocketAddress{v4, 65535}}, AF_INET, sizeof(sockaddr_in), "192.0.2.7:65535"},
      {DialInfoUDP{SocketAddress{v6, 1}}, AF_INET6, sizeof(sockaddr_in6), "[2001:db8::1:2]:1"},
      // An IPv4-mapped address stays an IPv6 socket address: the conversion does not canonicalise.
      {DialInfoTCP{SocketAddress{mapped, 80}}, AF_INET6, sizeof(sockaddr_in6), "[::ffff:10.1.2.3]:80"},
  };
  for (const auto& c : cases) {
    const PlatformSocketAddress a = dial_info_to_socket_addr(c.dial_info);
    EXPECT_EQ(a.storage.ss_family, c.family) << c.text;
    EXPECT_EQ(a.length, c.length) << c.text;
    EXPECT_EQ(text_of(a), c.text);
    if (c.family == AF_INET6) {
      sockaddr_in6 raw;
      std::memcpy(&raw, &a.storage, sizeof(raw));
      EXPECT_EQ(raw.sin6_flowinfo, 0u) << c.text;
      EXPECT_EQ(raw.sin6_scope_id, 0u) << c.text;
    }
  }
}

TEST(RtPlatformSocketAddress, TheProtocolAndTheWsRequestPlayNoPart) {
  const SocketAddress sa{*Address::parse_ipv6("fe80::9"), 8080};
  const PlatformSocketAddress udp = dial_info_to_socket_addr(DialInfoUDP{sa});
  const PlatformSocketAddress tcp = dial_info_to_socket_addr(DialInfoTCP{sa});
  const PlatformSocketAddress ws = dial_info_to_socket_addr(DialInfoWS{sa, "[fe80::9]:8080/some/path"});
  ASSERT_EQ(tcp.length, ws.length);
  ASSERT_EQ(tcp.length, udp.length);
  EXPECT_EQ(std::memcmp(&tcp.storage, &ws.storage, tcp.length), 0);
  EXPECT_EQ(std::memcmp(&tcp.storage, &udp.storage, tcp.length), 0);
}

// The native sockets take Asio endpoints made from the dial info's socket address: what they hand
// the socket calls must be this very address, byte for byte (no canonicalised IPv4-mapped
// address, no scope id or flow information of their own).
TEST(RtPlatformSocketAddress, TheNativeSocketsEndpointsCarryTheSameAddress) {
  const Address v4 = Address::ipv4({192, 0, 2, 7});
  const Address v6 = *Address::parse_ipv6("2001:db8::1:2");
  const Address link_local = *Address::parse_ipv6("fe80::9");
  const Address mapped = *Address::parse_ipv6("::ffff:10.1.2.3");
  const DialInfo dial_infos[] = {
      DialInfoUDP{SocketAddress{v4, 5150}}, DialInfoTCP{SocketAddress{v4, 1}},
      DialInfoUDP{SocketAddress{v6, 65535}}, DialInfoTCP{SocketAddress{link_local, 8080}},
      DialInfoWS{SocketAddress{mapped, 80}, "10.1.2.3:80/ws"},
  };
  for (const auto& d : dial_infos) {
    const PlatformSocketAddress expected = dial_info_to_socket_addr(d);
    const SocketAddress& sa = dial_info_socket_address(d);
    const auto udp = to_udp_endpoint(sa);
    const auto tcp = to_tcp_endpoint(sa);
    const std::string what = dial_info_to_string(d);
    ASSERT_EQ(static_cast<socklen_t>(udp.size()), expected.length) << what;
    ASSERT_EQ(static_cast<socklen_t>(tcp.size()), expected.length) << what;
    EXPECT_EQ(std::memcmp(udp.data(), expected.get(), expected.length), 0) << what;
    EXPECT_EQ(std::memcmp(tcp.data(), expected.get(), expected.length), 0) << what;
  }
}

}  // namespace
}  // namespace brisel
