#pragma once
// Dial info from the texts that name bootstrap nodes: a dial-info URL ("udp://host:port",
// "tcp://host:port", "ws://host[:port]/path") or the short form of the bootstrap records (a
// protocol letter and the rest of the URL, completed with a host name given beside it). Host names
// are resolved, so one text can give several dial infos.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/types/api_error.hpp"

namespace brisel {

class DialInfoConverter {
 public:
  // Host and port text ("name:5150") to socket addresses in the resolver's order; an error text
  // when the name does not resolve. The system resolver when empty.
  using Resolver = std::function<Result<std::vector<SocketAddress>, std::string>(const std::string& host_port)>;

  explicit DialInfoConverter(Resolver resolver = {});

  // "T", "U" or "W" followed by the port (and for "W" optionally "/" and the path), with the host.
  APIResult<std::vector<DialInfo>> short_to_dial_info_list(std::string_view short_text, std::string_view host) const;
  APIResult<std::vector<DialInfo>> url_to_dial_info_list(std::string_view url) const;

 private:
  Resolver resolver_;
};

// The system resolver (getaddrinfo) for "host:port" texts.
Result<std::vector<SocketAddress>, std::string> system_resolve_host_port(const std::string& host_port);

}  // namespace brisel
