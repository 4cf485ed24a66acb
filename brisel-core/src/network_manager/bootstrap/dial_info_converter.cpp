#include "brisel-core/src/network_manager/bootstrap/dial_info_converter.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-tools/src/network_interfaces/ip_address.hpp"
#include "brisel-tools/src/split_url.hpp"

namespace brisel {

Result<std::vector<SocketAddress>, std::string> system_resolve_host_port(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return Err("no port in " + host_port);
  std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) return Err(std::string(gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const auto ip = sockaddr_ip_address(a->ai_addr);
    if (!ip) continue;
    std::uint16_t p = 0;
    if (a->ai_family == AF_INET) p = ntohs(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_port);
    if (a->ai_family == AF_INET6) p = ntohs(reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_port);
    out.push_back(SocketAddress{address_from_asio(*ip), p});
  }
  ::freeaddrinfo(list);
  return out;
}

DialInfoConverter::DialInfoConverter(Resolver resolver) : resolver_(std::move(resolver)) {
  if (!resolver_) resolver_ = system_resolve_host_port;
}

APIResult<std::vector<DialInfo>> DialInfoConverter::url_to_dial_info_list(std::string_view url) const {
  auto split = split_url_parse(url);
  if (!split) return Err(BriselAPIError::parse_error("unable to split url: " + split.error().to_string(), std::string(url)));
  const std::string& scheme = split->scheme;
  if (scheme != "udp" && scheme != "tcp" && scheme != "ws") {
    return Err(BriselAPIError::parse_error("Invalid dial info url scheme", scheme));
  }
  std::uint16_t port = 80;
  if (scheme == "ws") {
    if (split->port) port = *split->port;
  } else {
    if (!split->port) return Err(BriselAPIError::parse_error("Missing port in udp url", std::string(url)));
    port = *split->port;
  }
  std::vector<SocketAddress> addresses;
  if (split->host.is_ipv4()) {
    addresses.push_back(SocketAddress{address_from_asio(std::get<Ipv4Addr>(split->host.value)), port});
  } else if (split->host.is_ipv6()) {
    addresses.push_back(SocketAddress{address_from_asio(std::get<Ipv6Addr>(split->host.value)), port});
  } else {
    auto resolved = resolver_(std::get<std::string>(split->host.value) + ":" + std::to_string(port));
    if (!resolved) return Err(BriselAPIError::parse_error("couldn't resolve hostname in url", std::string(url)));
    addresses = std::move(*resolved);
  }
  std::vector<DialInfo> out;
  for (const SocketAddress& raw : addresses) {
    const SocketAddress s = socket_address_to_canonical(raw);
    if (scheme == "udp") {
      out.emplace_back(DialInfoUDP{s});
    } else if (scheme == "tcp") {
      out.emplace_back(DialInfoTCP{s});
    } else {
      auto ws = try_ws(s, url);
      if (!ws) return Err(ws.error());
      out.push_back(std::move(*ws));
    }
  }
  return out;
}

APIResult<std::vector<DialInfo>> DialInfoConverter::short_to_dial_info_list(std::string_view short_text,
                                                                            std::string_view host) const {
  if (short_text.size() < 2) return Err(BriselAPIError::parse_error("invalid short url length", std::string(short_text)));
  std::string_view scheme;
  switch (short_text[0]) {
    case 'T': scheme = "tcp"; break;
    case 'U': scheme = "udp"; break;
    case 'W': scheme = "ws"; break;
    default: return Err(BriselAPIError::parse_error("invalid short url type", std::string(short_text)));
  }
  const std::string url = std::string(scheme) + "://" + std::string(host) + ":" + std::string(short_text.substr(1));
  return url_to_dial_info_list(url);
}

}  // namespace brisel
