#pragma once
// Dial info from the texts that name bootstrap nodes: a dial-info URL ("udp://host:port",
// "tcp://host:port", "ws://host[:port]/path") or the short form of the bootstrap records (a
// protocol letter and the rest of the URL, completed with a host name given beside it). Host names
// are resolved, so one text can give several dial infos.
#include <functional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/types/api_error.hpp"

namespace brisel {

class DialInfoConverter {
 public:
  // Host and port text ("name:5150") to socket addresses in the resolver's order; an error text
  // when the name does not resolve. The system resolver when empty.
  using Resolver = std::function<Result<std::vector<SocketAddress>, std::string>(const std::string& host_port)>;

  // An address to the host name its PTR records give; an error text when there is none. The
  // system resolver when empty.
  using PtrLookup = std::function<Result<std::string, std::string>(const Address& address)>;

  explicit DialInfoConverter(Resolver resolver = {}, PtrLookup ptr_lookup = {});

  // "T", "U" or "W" followed by the port (and for "W" optionally "/" and the path), with the host.
  APIResult<std::vector<DialInfo>> short_to_dial_info_list(std::string_view short_text, std::string_view host) const;
  APIResult<std::vector<DialInfo>> url_to_dial_info_list(std::string_view url) const;
  // The dial info back as a URL, its address replaced by the address's host name when a reverse
  // lookup gives one. The lookup runs on the blocking threads; the result never fails.
  boost::asio::awaitable<std::string> dial_info_to_url(DialInfo dial_info) const;
  // The dial info as (host name, short text), the host name by reverse lookup or else the address.
  boost::asio::awaitable<std::pair<std::string, std::string>> dial_info_to_short_url(DialInfo dial_info) const;

 private:
  // Both forms with the lookups already done (on the calling thread).
  std::string url_of(const DialInfo& dial_info) const;
  std::pair<std::string, std::string> short_url_of(const DialInfo& dial_info) const;

  Resolver resolver_;
  PtrLookup ptr_lookup_;
};

// The reverse-lookup name of an address: "4.3.2.1.in-addr.arpa", or the 32 nibbles of an IPv6
// address last first, then "ip6.arpa".
std::string reverse_lookup_name(const Address& address);
// The first PTR target of the address's reverse name that is valid UTF-8, from the host's resolver
// configuration: "Failed to resolve PTR record: " + the resolver's error, or "No records returned".
Result<std::string, std::string> system_ptr_lookup(const Address& address);

// The system resolver (getaddrinfo) for "host:port" texts.
Result<std::vector<SocketAddress>, std::string> system_resolve_host_port(const std::string& host_port);

}  // namespace brisel
