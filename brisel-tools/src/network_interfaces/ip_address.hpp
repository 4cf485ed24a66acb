#pragma once
// Classification of IP addresses and the records of interface addresses.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

struct sockaddr;

namespace brisel {

using IpAddr = boost::asio::ip::address;
using Ipv4Addr = boost::asio::ip::address_v4;
using Ipv6Addr = boost::asio::ip::address_v6;

bool ipv4addr_is_global(const Ipv4Addr& addr);
bool ipv6addr_is_global(const Ipv6Addr& addr);
// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool ipv4addr_in_private_range(const Ipv4Addr& addr);
// 127.0.0.0/8 or ::1.
bool ipaddr_is_loopback_address(const IpAddr& addr);
// Whether addr AND netmask equals network AND netmask; false when the families differ.
bool ipaddr_within_network(const IpAddr& addr, const IpAddr& network, const IpAddr& netmask);

// IPv4 before IPv6, then bytewise (scope ids are not compared).
bool ip_address_less(const IpAddr& a, const IpAddr& b);

struct Ifv4Addr {
  Ipv4Addr ip;
  Ipv4Addr netmask;
  std::optional<Ipv4Addr> broadcast;
  bool operator==(const Ifv4Addr&) const = default;
};

struct Ifv6Addr {
  Ipv6Addr ip;
  Ipv6Addr netmask;
  std::optional<Ipv6Addr> broadcast;
  bool operator==(const Ifv6Addr&) const = default;
};

struct IfAddress {
  std::variant<Ifv4Addr, Ifv6Addr> value;

  bool operator==(const IfAddress&) const = default;
  bool is_v4() const { return std::holds_alternative<Ifv4Addr>(value); }
  IpAddr ip() const;
  IpAddr netmask() const;
  // "192.168.1.10/24"; a netmask that is not one run of one-bits prints as
  // "192.168.1.10/(invalid netmask=255.0.255.0)".
  std::string to_string() const;
};

// The same record with `ip` replaced by ip AND netmask.
IfAddress if_address_network(const IfAddress& address);

// The IP address of an OS socket address; nothing for null or a family other than IPv4/IPv6.
std::optional<IpAddr> sockaddr_ip_address(const sockaddr* address);

// Adds `address` keeping the list sorted (ip_address_less) and free of duplicates.
void insert_sorted_address(std::vector<IpAddr>& list, const IpAddr& address);

}  // namespace brisel
