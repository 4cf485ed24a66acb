#pragma once
// The location of a gateway description: "http://" address literal, optional port, path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "brisel-tools/src/result.hpp"

namespace brisel {

struct IgdLocation {
  boost::asio::ip::tcp::endpoint address;
  std::string path;
};

// Fails with the reason ("not an http url", "unterminated ipv6 literal", "invalid port",
// "host is not an ip literal"). Names are not resolved.
Result<IgdLocation, std::string> parse_igd_location(std::string_view value);

// Whether two addresses name one host (an IPv4-mapped IPv6 address is its IPv4 address; IPv6
// scopes are not compared, a link-local answer carries its interface's scope).
bool igd_same_host(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

// A decimal port or code as gateways write them: an optional '+', digits, at most 65535.
std::optional<std::uint16_t> parse_igd_u16(std::string_view text);

}  // namespace brisel
