#pragma once
// Default listening addresses and the parsing of a listen-address setting.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brisel-tools/src/result.hpp"

namespace brisel {

// 0.0.0.0, then :: when the host can use IPv6.
std::vector<boost::asio::ip::address> default_listen_ips();

// ":port" or "port" listens on every default address; anything else with a ':' is resolved as
// host and port by the system resolver (a text without ':' gets ":0" appended first).
Result<std::vector<boost::asio::ip::udp::endpoint>, std::string> parse_listen_address(std::string_view text);

}  // namespace brisel
