#include "brisel-tools/src/split_url.hpp"

#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "brisel-tools/src/text_tools.hpp"
#include "brisel-tools/src/utf8.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace brisel {
namespace {

SplitUrlError url_error(std::string text) { return SplitUrlError{std::move(text)}; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the decoder's error text for invalid UTF-8, or nothing when valid.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto fault = utf8_first_fault(s);
  if (!fault) return std::nullopt;
  if (fault->length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->index);
}

bool in_path_set(char c) {
  return is_ascii_alnum(c) || std::strchr("!$%&'()*+,-./:=@_~", c) != nullptr;
}
bool in_userinfo_set(char c) {
  return is_ascii_alnum(c) || std::strchr("!$%&'()*+,-.:;=_~", c) != nullptr;
}

template <class Keep>
std::string encode_with(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0' && keep(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::optional<boost::asio::ip::address_v4> parse_ipv4_literal(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 4> bytes{};
  if (inet_pton(AF_INET, s.c_str(), bytes.data()) != 1) return std::nullopt;
  return boost::asio::ip::address_v4(bytes);
}

std::optional<boost::asio::ip::address_v6> parse_ipv6_literal(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace

std::string SplitUrlError::to_string() const { return "SplitUrlError: " + text; }

std::string debug_form(const SplitUrlError& error, bool alternate) {
  return DebugTuple("SplitUrlError", alternate).field_debug(error.text).finish();
}

Result<std::string, SplitUrlError> percent_decode_url(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(url_error("URL is not in ASCII encoding"));
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::unexpected(url_error("Invalid URL encoding"));
    const int h = hex_value(text[i + 1]);
    const int l = hex_value(text[i + 2]);
    if (h < 0 || l < 0) return std::unexpected(url_error("Unexpected character in percent encoding"));
    out.push_back(static_cast<char>((h << 4) | l));
    i += 2;
  }
  if (auto e = utf8_error(out)) return std::unexpected(url_error("Decoded URL is not valid UTF-8: " + *e));
  return out;
}

std::string percent_encode_url(std::string_view text) { return encode_with(text, in_path_set); }

std::string percent_encode_url_userinfo(std::string_view text) {
  return encode_with(text, in_userinfo_set);
}

Result<UrlHost, SplitUrlError> UrlHost::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(url_error("Host is empty"));
  if (auto v4 = parse_ipv4_literal(text)) return UrlHost(*v4);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    auto v6 = parse_ipv6_literal(text.substr(1, text.size() - 2));
    if (!v6) return std::unexpected(url_error("Invalid ipv6 address"));
    return UrlHost(*v6);
  }
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.') return std::unexpected(url_error("Invalid hostname"));
  }
  return UrlHost(std::string(text));
}

std::string UrlHost::to_string() const {
  if (const auto* name = std::get_if<std::string>(&value)) return *name;
  if (const auto* v4 = std::get_if<boost::asio::ip::address_v4>(&value)) return v4->to_string();
  // g++ 12 reads libstdc++'s insert at the front ("text" + a temporary string) as an overlapping copy.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
  return "[" + std::get<boost::asio::ip::address_v6>(value).to_string() + "]";
  BRISEL_GCC_FALSE_POSITIVE_END
}

Result<UrlPath, SplitUrlError> UrlPath::parse(std::string_view text) {
  UrlPath out;
  std::string_view before_query = text;
  if (auto q = text.find('?'); q != std::string_view::npos) {
    out.query = std::string(text.substr(q + 1));
    before_query = text.substr(0, q);
  }
  std::string_view path_text = before_query;
  if (auto h = before_query.find('#'); h != std::string_view::npos) {
    path_text = before_query.substr(0, h);
    auto fragment = percent_decode_url(before_query.substr(h + 1));
    if (!fragment) return std::unexpected(fragment.error());
    out.fragment = std::move(*fragment);
  }
  auto path = percent_decode_url(path_text);
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  return out;
}

std::string UrlPath::to_string() const {
  if (!fragment && !query) return percent_encode_url(path);
  if (!fragment) return percent_encode_url(path) + "?" + *query;
  if (query) return percent_encode_url(path) + "#" + percent_encode_url(*fragment) + "?" + *query;
  // A fragment alone prints as stored, without encoding.
  return path + "#" + *fragment;
}

std::string SplitUrl::to_string() const {
  std::string out = scheme + "://";
  if (userinfo) out += percent_encode_url_userinfo(*userinfo) + "@";
  out += host.to_string();
  // g++ 12 reads libstdc++'s insert at the front ("text" + a temporary string) as an overlapping copy.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
  if (port) out += ":" + std::to_string(*port);
  if (path) out += "/" + path->to_string();
  BRISEL_GCC_FALSE_POSITIVE_END
  return out;
}

Result<SplitUrl, SplitUrlError> split_url_parse(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected(url_error("No scheme specified"));
  const std::string_view scheme = text.substr(0, sep);
  bool scheme_ok = !scheme.empty() && is_ascii_alpha(scheme.front());
  for (char c : scheme) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') scheme_ok = false;
  }
  if (!scheme_ok) return std::unexpected(url_error("Invalid scheme specified"));

  std::string_view rest = text.substr(sep + 3);
  std::optional<std::string> userinfo;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    auto decoded = percent_decode_url(rest.substr(0, at));
    if (!decoded) return std::unexpected(decoded.error());
    userinfo = std::move(*decoded);
    rest = rest.substr(at + 1);
  }

  std::string_view host_text;
  std::optional<std::string_view> port_text;
  std::optional<std::string_view> path_text;
  // Splits the port text off `after` (text following the port's colon) up to the next "/".
  auto take_port = [&](std::string_view after) {
    const auto slash = after.find('/');
    port_text = after.substr(0, slash);
    if (slash != std::string_view::npos) path_text = after.substr(slash + 1);
  };
  bool have_authority = false;
  if (rest.size() >= 3 && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close != std::string_view::npos && close + 2 < rest.size() && rest[close + 1] == ':') {
      host_text = rest.substr(0, close + 1);
      take_port(rest.substr(close + 2));
      have_authority = true;
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host_text = rest.substr(0, colon);
    take_port(rest.substr(colon + 1));
    have_authority = true;
  }
  if (!have_authority) {
    const auto slash = rest.find('/');
    host_text = rest.substr(0, slash);
    if (slash != std::string_view::npos) path_text = rest.substr(slash + 1);
  }

  auto host = UrlHost::parse(host_text);
  if (!host) return std::unexpected(host.error());
  std::optional<std::uint16_t> port;
  if (port_text) {
    auto p = parse_decimal_u16(*port_text);
    if (!p) return std::unexpected(url_error("Invalid port: " + p.error()));
    port = *p;
  }
  std::optional<UrlPath> path;
  if (path_text) {
    auto parsed = UrlPath::parse(*path_text);
    if (!parsed) return std::unexpected(parsed.error());
    path = std::move(*parsed);
  }
  return SplitUrl(std::string(scheme), std::move(userinfo), std::move(*host), port, std::move(path));
}

std::string split_url_host_and_port(const SplitUrl& url, std::uint16_t default_port) {
  return url.host.to_string() + ":" + std::to_string(url.port.value_or(default_port));
}

}  // namespace brisel
