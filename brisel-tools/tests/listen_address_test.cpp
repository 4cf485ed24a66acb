/*
 * Checks how parse_listen_address turns text into UDP endpoints, comparing most of them as printed
 * address and port pairs. A bare port expands to the wildcard addresses, a malformed port yields
 * an exact error message, and a host is resolved with or without a port. The wildcard expectation
 * depends on the machine, since it asks probe_ipv6_support first.
 */
#include <gtest/gtest.h>

#include "brisel-tools/src/listen_address.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

// Brackets around an IPv6 address keep its own colons apart from the one before the port.
std::vector<std::string> texts(const std::vector<boost::asio::ip::udp::endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) {
    out.push_back(e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                                      : e.address().to_string() + ":" + std::to_string(e.port()));
  }
  return out;
}

TEST(ListenAddress, PortOnlyListensOnEveryDefaultAddress) {
  std::vector<std::string> expected = {"0.0.0.0:5150"};
  // The IPv6 wildcard is expected only where the probe finds support, and after the IPv4 one
  // because the vectors are compared in order.
  if (probe_ipv6_support()) expected.push_back("[::]:5150");
  for (const char* text : {":5150", "5150", ":+5150"}) {
    auto r = parse_listen_address(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(texts(*r), expected) << text;
  }
}

TEST(ListenAddress, BadPortsCarryTheParserMessage) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {":", "Invalid port format in udp listen address: cannot parse integer from empty string"},
      {":70000", "Invalid port format in udp listen address: number too large to fit in target type"},
      {":5x", "Invalid port format in udp listen address: invalid digit found in string"},
      {":+", "Invalid port format in udp listen address: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_listen_address(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ListenAddress, HostsAreResolvedLocally) {
  auto literal = parse_listen_address("127.0.0.1:9000");
  ASSERT_TRUE(literal);
  EXPECT_EQ(texts(*literal), std::vector<std::string>{"127.0.0.1:9000"});
  auto v6 = parse_listen_address("[::1]:9001");
  ASSERT_TRUE(v6);
  EXPECT_EQ(texts(*v6), std::vector<std::string>{"[::1]:9001"});
  // No colon: port 0 is appended; "localhost" comes from the hosts file.
  auto host = parse_listen_address("localhost");
  ASSERT_TRUE(host);
  for (const auto& e : *host) {
    EXPECT_EQ(e.port(), 0);
    EXPECT_TRUE(e.address().is_loopback());
  }
  // An out-of-range port after a host gives a resolve error, unlike ":70000" with no host, which
  // gets the port format message.
  auto bad = parse_listen_address("127.0.0.1:99999");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Unable to resolve address: "));
}

}  // namespace
}  // namespace brisel
