#include "brisel-tools/src/igd/location.hpp"

#include <arpa/inet.h>

#include <array>
#include <optional>

#include "brisel-tools/src/text_tools.hpp"

namespace brisel {
namespace {

std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text) {
  const std::string s(text);
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) {
    return boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  }
  if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return boost::asio::ip::address_v6(b);
  return std::nullopt;
}

}  // namespace

Result<IgdLocation, std::string> parse_igd_location(std::string_view value) {
  constexpr std::string_view kScheme = "http://";
  if (value.size() < kScheme.size() || value.substr(0, kScheme.size()) != kScheme) {
    return std::unexpected(std::string("not an http url"));
  }
  const std::string_view rest = value.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  IgdLocation out;
  out.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("unterminated ipv6 literal"));
    host = authority.substr(1, close - 1);
    if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  std::uint16_t port = 80;
  if (port_text) {
    auto p = parse_igd_u16(*port_text);
    if (!p) return std::unexpected(std::string("invalid port"));
    port = *p;
  }
  auto ip = parse_ip_literal(host);
  if (!ip) return std::unexpected(std::string("host is not an ip literal"));
  out.address = boost::asio::ip::tcp::endpoint(*ip, port);
  return out;
}

std::optional<std::uint16_t> parse_igd_u16(std::string_view text) {
  auto value = parse_decimal_u16(text);
  return value ? std::optional<std::uint16_t>(*value) : std::nullopt;
}

bool igd_same_host(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  const auto plain = [](const boost::asio::ip::address& x) -> boost::asio::ip::address {
    if (x.is_v6()) {
      auto v6 = x.to_v6();
      if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
      v6.scope_id(0);
      return v6;
    }
    return x;
  };
  return plain(a) == plain(b);
}

}  // namespace brisel
