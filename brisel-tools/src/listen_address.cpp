/*
 * Turns a listen setting into UDP endpoints. The port-only forms are tried first and expand to the
 * default addresses; what is left goes to resolve, which splits host from port and asks
 * getaddrinfo for the addresses. Failures come back as error text.
 */
#include "brisel-tools/src/listen_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "brisel-tools/src/text_tools.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

std::vector<boost::asio::ip::udp::endpoint> on_default_ips(unsigned short port) {
  std::vector<boost::asio::ip::udp::endpoint> out;
  for (const auto& ip : default_listen_ips()) out.emplace_back(ip, port);
  return out;
}

Result<std::vector<boost::asio::ip::udp::endpoint>, std::string> resolve(std::string_view text) {
  const std::string prefix = "Unable to resolve address: ";
  // A literal socket address ("1.2.3.4:5", "[::1]:5") needs no resolver.
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:5" close is 4, so the host is "::1" and the port text "5".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return Err(prefix + "invalid socket address");
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // Relies on the text holding a ':', which both calls in parse_listen_address ensure. The last
    // colon splits, so an IPv6 host needs brackets.
    const auto colon = text.rfind(':');
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal_u16(port_text);
  if (!port || port_text.front() == '+') return Err(prefix + "invalid port value");
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Err(prefix + ::gai_strerror(rc));
  // Frees the list on every return below; it is set up only after success, when found is valid.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
  std::vector<boost::asio::ip::udp::endpoint> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied unswapped.
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(boost::asio::ip::address_v4(b), *port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope id keeps a link-local address tied to its interface.
      out.emplace_back(boost::asio::ip::address_v6(b, sa->sin6_scope_id), *port);
    }
  }
  if (out.empty()) return Err(prefix + "no addresses found");
  return out;
}

}  // namespace

std::vector<boost::asio::ip::address> default_listen_ips() {
  std::vector<boost::asio::ip::address> out{boost::asio::ip::address_v4::any()};
  if (probe_ipv6_support()) out.emplace_back(boost::asio::ip::address_v6::any());
  return out;
}

Result<std::vector<boost::asio::ip::udp::endpoint>, std::string> parse_listen_address(std::string_view text) {
  // A leading ':' commits to the port form: a bad port fails here and never reaches the resolver.
  if (!text.empty() && text.front() == ':') {
    auto port = parse_decimal_u16(text.substr(1));
    if (!port) return Err("Invalid port format in udp listen address: " + port.error());
    return on_default_ips(*port);
  }
  // Tried before any host lookup, so "80" is a port, not a host name.
  if (auto port = parse_decimal_u16(text)) return on_default_ips(*port);
  if (text.find(':') != std::string_view::npos) return resolve(text);
  // Port 0 lets the system pick a free port at bind time.
  return resolve(std::string(text) + ":0");
}

}  // namespace brisel
