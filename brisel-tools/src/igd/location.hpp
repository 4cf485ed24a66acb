#pragma once
// The location of a gateway description: "http://" address literal, optional port, path.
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

}  // namespace brisel
