/*
 * Converts between bootstrap dial-info texts and dial infos. Going in, the short form is rewritten
 * as a URL and passed to the URL reader, so both forms share one path of checks and host
 * resolution, and that path blocks the calling thread while a name resolves. Going out, url_of and
 * short_url_of do the blocking reverse lookups, and two coroutines run them on a separate thread
 * and hand back the text. The forward resolver and the reverse lookup are set at construction,
 * with the system functions of this code as fallback.
 */
#include "brisel-core/src/network_manager/bootstrap/dial_info_converter.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "brisel-core/src/network_manager/bootstrap/caller_namespace.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-tools/src/network_interfaces/ip_address.hpp"
#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/split_url.hpp"
#include "brisel-tools/src/utf8.hpp"
#include "platform/src/dns_query.hpp"

namespace brisel {

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:5150" gives host
// "::1" and port "5150". The brackets come off since getaddrinfo expects a bare literal.
Result<std::vector<SocketAddress>, std::string> system_resolve_host_port(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return Err("no port in " + host_port);
  std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing the same address once per type. Only address
  // and port are read from the entries, so the result serves tcp and ws as well as udp.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) return Err(std::string(gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // An entry that gives no IP address is skipped, so a successful lookup can still return an
    // empty list.
    const auto ip = sockaddr_ip_address(a->ai_addr);
    if (!ip) continue;
    std::uint16_t p = 0;
    // The port sits in network byte order in both sockaddr forms, hence ntohs.
    if (a->ai_family == AF_INET) p = ntohs(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_port);
    if (a->ai_family == AF_INET6) p = ntohs(reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_port);
    out.push_back(SocketAddress{address_from_asio(*ip), p});
  }
  ::freeaddrinfo(list);
  return out;
}

DialInfoConverter::DialInfoConverter(Resolver resolver, PtrLookup ptr_lookup)
    : resolver_(std::move(resolver)), ptr_lookup_(std::move(ptr_lookup)) {
  // Calling an empty std::function throws, so both members are filled here and the methods below
  // call them without a test.
  if (!resolver_) resolver_ = system_resolve_host_port;
  if (!ptr_lookup_) ptr_lookup_ = system_ptr_lookup;
}

std::string reverse_lookup_name(const Address& address) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  if (address.type == AddressType::IPV4) {
    for (int i = 3; i >= 0; --i) name += std::to_string(address.octets[static_cast<std::size_t>(i)]) + ".";
    return name + "in-addr.arpa";
  }
  // The whole address is written backwards, so within each byte the low nibble goes first: a last
  // byte of 0x1f starts the name with "f.1.".
  for (int i = 15; i >= 0; --i) {
    const std::uint8_t b = address.octets[static_cast<std::size_t>(i)];
    name += kHex[b & 0x0f];
    name += '.';
    name += kHex[b >> 4];
    name += '.';
  }
  return name + "ip6.arpa";
}

Result<std::string, std::string> system_ptr_lookup(const Address& address) {
  auto names = zantle::platform::dns_query_ptr(reverse_lookup_name(address), {});
  if (!names) return Err("Failed to resolve PTR record: " + names.error());
  // Names that are not UTF-8 are passed over. When none is left, the result is the same error as
  // for an empty answer.
  for (const auto& n : *names) {
    if (is_valid_utf8(n)) return n;
  }
  return Err(std::string("No records returned"));
}

namespace {

// An IP-literal host replaced by its reverse-lookup name, when there is one.
void dic_name_host(SplitUrl& url, const DialInfoConverter::PtrLookup& ptr_lookup) {
  // Stays empty when the host is already a name, and then no lookup is made. A failed lookup
  // leaves the literal in place.
  std::optional<Address> address;
  if (url.host.is_ipv4()) address = address_from_asio(boost::asio::ip::address(std::get<Ipv4Addr>(url.host.value)));
  if (url.host.is_ipv6()) address = address_from_asio(boost::asio::ip::address(std::get<Ipv6Addr>(url.host.value)));
  if (!address) return;
  if (auto name = ptr_lookup(*address)) url.host = UrlHost(UrlHost::Value(std::move(*name)));
}

}  // namespace

std::string DialInfoConverter::url_of(const DialInfo& dial_info) const {
  if (const auto* ws = std::get_if<DialInfoWS>(&dial_info)) {
    // A WS request is held without its scheme, so the scheme is put back before parsing. Port and
    // path come from the request, not from the socket address; only the host may change.
    auto url = split_url_parse("ws://" + ws->request);
    if (!url) return "ws://" + ws->request;
    dic_name_host(*url, ptr_lookup_);
    return url->to_string();
  }
  const SocketAddress& sa = dial_info_socket_address(dial_info);
  const std::string scheme = std::holds_alternative<DialInfoTCP>(dial_info) ? "tcp://" : "udp://";
  if (auto name = ptr_lookup_(sa.address)) return scheme + *name + ":" + std::to_string(sa.port);
  return scheme + socket_address_to_string(sa);
}

std::pair<std::string, std::string> DialInfoConverter::short_url_of(const DialInfo& dial_info) const {
  if (const auto* ws = std::get_if<DialInfoWS>(&dial_info)) {
    auto url = split_url_parse("ws://" + ws->request);
    if (!url) return {ws->request, "W80"};
    dic_name_host(*url, ptr_lookup_);
    // The port is written out even when the request leaves it to the default: port 8080 with path
    // "ws" gives "W8080/ws", and no port with no path gives "W80".
    std::string short_text = "W" + std::to_string(url->port.value_or(80));
    if (url->path) short_text += "/" + url->path->to_string();
    return {url->host.to_string(), std::move(short_text)};
  }
  const SocketAddress& sa = dial_info_socket_address(dial_info);
  const std::string letter = std::holds_alternative<DialInfoTCP>(dial_info) ? "T" : "U";
  auto name = ptr_lookup_(sa.address);
  return {name ? std::move(*name) : sa.address.to_string(), letter + std::to_string(sa.port)};
}

// Named steps: g++ 12 destroys some temporaries of a co_await expression twice. The reverse
// lookups run in the caller's namespace, as the node's other DNS queries do: a thread of the shared
// blocking pool may sit in another namespace (the host's, or one it was started from).
boost::asio::awaitable<std::string> DialInfoConverter::dial_info_to_url(DialInfo dial_info) const {
  // The work runs on a detached thread, so it holds its own copy of the converter and the dial
  // info and does not depend on this object staying alive. The copied lookup functions may still
  // refer to outside state, which must last until the work ends.
  std::function<std::string()> work = [self = *this, d = std::move(dial_info)] { return self.url_of(d); };
  auto done = run_in_caller_namespace(std::move(work));
  std::string url = co_await std::move(done);
  co_return url;
}

boost::asio::awaitable<std::pair<std::string, std::string>> DialInfoConverter::dial_info_to_short_url(
    DialInfo dial_info) const {
  std::function<std::pair<std::string, std::string>()> work = [self = *this, d = std::move(dial_info)] {
    return self.short_url_of(d);
  };
  auto done = run_in_caller_namespace(std::move(work));
  std::pair<std::string, std::string> short_url = co_await std::move(done);
  co_return short_url;
}

// The result is all or nothing: one address that fails to convert fails the whole URL. A resolver
// that succeeds with no addresses gives an empty list, not an error.
APIResult<std::vector<DialInfo>> DialInfoConverter::url_to_dial_info_list(std::string_view url) const {
  auto split = split_url_parse(url);
  if (!split) return Err(BriselAPIError::parse_error("unable to split url: " + split.error().to_string(), std::string(url)));
  const std::string& scheme = split->scheme;
  if (scheme != "udp" && scheme != "tcp" && scheme != "ws") {
    return Err(BriselAPIError::parse_error("Invalid dial info url scheme", scheme));
  }
  // The default of 80 is for ws alone; udp and tcp URLs must name their port.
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
    // The port goes through the resolver, and the dial infos take the port carried by each address
    // it returns. The resolver's own error text is replaced by a parse error that names the URL.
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
      // The resolved address is paired with the full original URL, so the host name as written is
      // still available to the WS dial info.
      auto ws = try_ws(s, url);
      if (!ws) return Err(ws.error());
      out.push_back(std::move(*ws));
    }
  }
  return out;
}

APIResult<std::vector<DialInfo>> DialInfoConverter::short_to_dial_info_list(std::string_view short_text,
                                                                            std::string_view host) const {
  // At least the letter and one more character are needed, which also makes the indexing and the
  // substr below valid.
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
