/*
 * Pins down the address helpers and the interface table with literal inputs built in memory.
 * Classification, netmask, sockaddr and sorted-insert checks come first, since the table tests
 * lean on the same address classes. Short parsers turn text into addresses, and the entry builders
 * wrap those into interface entries for the table cases. Each test makes its own data, so the
 * cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include "brisel-tools/src/network_interfaces/interface_table.hpp"
#include "brisel-tools/src/network_interfaces/ip_address.hpp"

namespace brisel {
namespace {

// These parsers throw on malformed text, so a mistyped literal fails the test instead of comparing
// a default address.
Ipv4Addr v4(const char* s) { return boost::asio::ip::make_address_v4(s); }
Ipv6Addr v6(const char* s) { return boost::asio::ip::make_address_v6(s); }
IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }

TEST(NetifIpClasses, Ipv4GlobalTable) {
  const std::pair<const char*, bool> cases[] = {
      {"192.0.0.9", true},      {"192.0.0.10", true},     {"192.0.0.8", false},     {"192.0.2.1", false},
      {"192.0.1.1", true},      {"10.1.2.3", false},      {"127.0.0.1", false},     {"172.15.0.1", true},
      {"172.16.0.1", false},    {"172.31.255.255", false}, {"172.32.0.1", true},    {"192.168.4.4", false},
      {"169.254.1.1", false},   {"169.253.0.1", true},    {"255.255.255.255", false}, {"100.63.255.255", true},
      {"100.64.0.1", false},    {"100.127.255.255", false}, {"100.128.0.1", true},  {"198.51.100.7", false},
      {"198.51.101.7", true},   {"198.18.0.1", false},    {"198.19.255.255", false}, {"198.20.0.1", true},
      {"203.0.113.9", false},   {"203.0.114.9", true},    {"240.0.0.1", false},     {"239.1.1.1", true},
      {"0.1.2.3", false},       {"8.8.8.8", true},        {"1.2.3.4", true},
  };
  for (const auto& [text, global] : cases) EXPECT_EQ(ipv4addr_is_global(v4(text)), global) << text;
}

TEST(NetifIpClasses, Ipv6GlobalAndOtherClasses) {
  const std::pair<const char*, bool> cases[] = {
      {"ff0e::1", false}, {"ff02::c", false},  {"fc00::1", false}, {"fd12::1", false},     {"fe80::1", false},
      {"febf::1", false}, {"fec0::1", true},   {"::1", false},     {"::", false},          {"2001:db8::1", false},
      {"2001:db9::1", true}, {"::ffff:10.0.0.1", true}, {"2a00::1", true},
  };
  for (const auto& [text, global] : cases) EXPECT_EQ(ipv6addr_is_global(v6(text)), global) << text;

  EXPECT_TRUE(ipv4addr_in_private_range(v4("10.0.0.1")));
  EXPECT_TRUE(ipv4addr_in_private_range(v4("172.20.0.1")));
  EXPECT_TRUE(ipv4addr_in_private_range(v4("192.168.0.1")));
  EXPECT_FALSE(ipv4addr_in_private_range(v4("100.64.0.1")));
  EXPECT_FALSE(ipv4addr_in_private_range(v4("172.32.0.1")));

  EXPECT_TRUE(ipaddr_is_loopback_address(ip("127.9.9.9")));
  EXPECT_TRUE(ipaddr_is_loopback_address(ip("::1")));
  // The mapped form is not unwrapped, so only ::1 matches among the IPv6 inputs.
  EXPECT_FALSE(ipaddr_is_loopback_address(ip("::ffff:127.0.0.1")));
  EXPECT_FALSE(ipaddr_is_loopback_address(ip("128.0.0.1")));

  EXPECT_TRUE(ipaddr_within_network(ip("10.1.2.3"), ip("10.1.0.0"), ip("255.255.0.0")));
  EXPECT_FALSE(ipaddr_within_network(ip("10.2.2.3"), ip("10.1.0.0"), ip("255.255.0.0")));
  // An address, network and mask of mixed families give false rather than an error.
  EXPECT_FALSE(ipaddr_within_network(ip("10.1.2.3"), ip("10.1.0.0"), ip("ffff:ffff::")));
  EXPECT_FALSE(ipaddr_within_network(ip("10.1.2.3"), ip("::"), ip("255.255.0.0")));
  EXPECT_TRUE(ipaddr_within_network(ip("fe80::1:2"), ip("fe80::"), ip("ffff:ffff:ffff:ffff::")));
}

TEST(NetifIpClasses, IfAddressDisplayAndNetwork) {
  // The extra parentheses are needed because braces do not shield commas from the macro's argument
  // splitting.
  EXPECT_EQ((IfAddress{Ifv4Addr{v4("192.168.1.10"), v4("255.255.255.0"), std::nullopt}}).to_string(),
            "192.168.1.10/24");
  // The one bits are not contiguous, so there is no prefix length and the mask itself is printed.
  // An all-zero mask is contiguous and prints as /0.
  EXPECT_EQ((IfAddress{Ifv4Addr{v4("192.168.1.10"), v4("255.0.255.0"), std::nullopt}}).to_string(),
            "192.168.1.10/(invalid netmask=255.0.255.0)");
  EXPECT_EQ((IfAddress{Ifv4Addr{v4("192.168.1.10"), v4("0.0.0.0"), std::nullopt}}).to_string(), "192.168.1.10/0");
  EXPECT_EQ((IfAddress{Ifv6Addr{v6("fe80::1"), v6("ffff:ffff:ffff:ffff::"), std::nullopt}}).to_string(),
            "fe80::1/64");
  EXPECT_EQ((IfAddress{Ifv6Addr{v6("::1"), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), std::nullopt}}).to_string(),
            "::1/128");

  const IfAddress a{Ifv4Addr{v4("192.168.1.10"), v4("255.255.255.0"), v4("192.168.1.255")}};
  const IfAddress n = if_address_network(a);
  EXPECT_EQ(n.ip(), ip("192.168.1.0"));
  // Only the address is masked; the broadcast is carried over unchanged.
  EXPECT_EQ(std::get<Ifv4Addr>(n.value).broadcast, v4("192.168.1.255"));
  EXPECT_EQ(if_address_network(IfAddress{Ifv6Addr{v6("2001:db8::1:2"), v6("ffff:ffff::"), std::nullopt}}).ip(),
            ip("2001:db8::"));
}

TEST(NetifIpClasses, SockaddrConversion) {
  EXPECT_EQ(sockaddr_ip_address(nullptr), std::nullopt);
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  // The field is in network byte order: 0x0A000102 is 10.0.1.2.
  s4.sin_addr.s_addr = htonl(0x0A000102);
  EXPECT_EQ(sockaddr_ip_address(reinterpret_cast<sockaddr*>(&s4)), ip("10.0.1.2"));
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_addr.s6_addr[15] = 1;
  EXPECT_EQ(sockaddr_ip_address(reinterpret_cast<sockaddr*>(&s6)), ip("::1"));
  // A family other than IPv4 or IPv6 yields no address, as a null pointer does.
  sockaddr_un su{};
  su.sun_family = AF_UNIX;
  EXPECT_EQ(sockaddr_ip_address(reinterpret_cast<sockaddr*>(&su)), std::nullopt);
}

TEST(NetifIpClasses, InsertSortedAddressKeepsOrderAndDropsDuplicates) {
  std::vector<IpAddr> list;
  for (const char* a : {"::1", "10.0.0.2", "10.0.0.1", "::1", "fe80::1", "10.0.0.2", "1.1.1.1"}) {
    insert_sorted_address(list, ip(a));
  }
  // IPv4 sorts before IPv6, and by value within a family.
  const std::vector<IpAddr> expected = {ip("1.1.1.1"), ip("10.0.0.1"), ip("10.0.0.2"), ip("::1"), ip("fe80::1")};
  EXPECT_EQ(list, expected);
}

InterfaceAddressEntry entry4(const char* a, const char* mask = "255.255.255.0") {
  return InterfaceAddressEntry{IfAddress{Ifv4Addr{v4(a), v4(mask), std::nullopt}}, {}, std::nullopt};
}
InterfaceAddressEntry entry6(const char* a) {
  return InterfaceAddressEntry{IfAddress{Ifv6Addr{v6(a), v6("ffff:ffff:ffff:ffff::"), std::nullopt}}, {}, std::nullopt};
}

TEST(NetifInterfaceTable, KeepStableAddresses) {
  std::map<std::string, HostInterface> interfaces;
  interfaces["eth0"] = HostInterface{"eth0", false, true, false,
                                     {entry4("8.8.4.4"), entry4("9.9.9.9"), entry4("192.168.1.2"), entry6("fe80::1"),
                                      entry6("2a00::5"), entry6("2a00::6")}};
  interfaces["wan1"] = HostInterface{"wan1", false, true, false, {entry4("1.1.1.1")}};
  interfaces["ll"] = HostInterface{"ll", false, true, false, {entry6("fe80::2")}};

  // The filter edits the map in place, so each half of the test works on its own copy.
  auto kept = interfaces;
  keep_stable_addresses(kept, v4("9.9.9.9"), v6("2a00::6"));
  // Checked before the subscripts below, because operator[] would insert a missing interface.
  ASSERT_EQ(kept.size(), 2u);  // wan1 lost its only address
  const std::vector<InterfaceAddressEntry> eth0 = {entry4("9.9.9.9"), entry4("192.168.1.2"), entry6("fe80::1"),
                                                   entry6("2a00::6")};
  EXPECT_EQ(kept["eth0"].addresses, eth0);
  EXPECT_EQ(kept["ll"].addresses.size(), 1u);  // link-local only: kept

  auto no_route = interfaces;
  // With no address given for either family, no global address is kept.
  keep_stable_addresses(no_route, std::nullopt, std::nullopt);
  const std::vector<InterfaceAddressEntry> eth0_private = {entry4("192.168.1.2"), entry6("fe80::1")};
  EXPECT_EQ(no_route["eth0"].addresses, eth0_private);
  EXPECT_EQ(no_route.count("wan1"), 0u);
}

TEST(NetifInterfaceTable, AddressSupportLooksAtRunningNonLoopbackOnly) {
  InterfaceTable table;
  EXPECT_EQ(table.address_support(), (AddressSupport{false, false, false}));
  EXPECT_TRUE(table.cached_addresses()->ip_addresses.empty());

  table.with_record([&](InterfaceTable::Record& r) {
    // The global 2a00:: addresses on the loopback and the stopped interface must not count.
    r.interfaces["lo"] = HostInterface{"lo", true, true, false, {entry4("127.0.0.1"), entry6("::1"), entry6("2a00::1")}};
    r.interfaces["down"] = HostInterface{"down", false, false, false, {entry4("10.0.0.1"), entry6("2a00::2")}};
    r.interfaces["eth0"] = HostInterface{"eth0", false, true, false, {entry4("0.0.0.0"), entry4("127.0.0.2"), entry6("fe80::1")}};
  });
  EXPECT_EQ(table.address_support(), (AddressSupport{false, true, false}));

  auto snapshot = table.cached_addresses();
  table.with_record([&](InterfaceTable::Record& r) {
    r.interfaces["eth0"].addresses.push_back(entry4("10.0.0.5"));
    r.interfaces["eth0"].addresses.push_back(entry6("2a00::9"));
    // The pointer is replaced and the old object left untouched, so the snapshot taken above still
    // shows an empty list.
    r.cached = std::make_shared<const CachedAddresses>(CachedAddresses{{ip("10.0.0.5")}, {}});
  });
  EXPECT_EQ(table.address_support(), (AddressSupport{true, true, true}));
  EXPECT_TRUE(snapshot->ip_addresses.empty());  // a reader keeps its snapshot
  EXPECT_EQ(table.cached_addresses()->ip_addresses.size(), 1u);
}

}  // namespace
}  // namespace brisel
