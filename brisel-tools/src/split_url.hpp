#pragma once
// A small URL splitter for dial information and framework URLs: scheme, optional user information,
// host, optional port and optional path part. Not a general URL library: its rules are its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "brisel-tools/src/result.hpp"

namespace brisel {

struct SplitUrlError {
  std::string text;

  // "SplitUrlError: " followed by the text.
  std::string to_string() const;
  bool operator==(const SplitUrlError&) const = default;
};
// Printable form: SplitUrlError("<text>").
std::string debug_form(const SplitUrlError& error, bool alternate = false);

// Percent-decodes; the input must be ASCII and the decoded bytes valid UTF-8.
Result<std::string, SplitUrlError> percent_decode_url(std::string_view text);
// Keeps letters, digits and the path set; writes every other byte as %XX (upper case).
std::string percent_encode_url(std::string_view text);
// The same with the user-information set.
std::string percent_encode_url_userinfo(std::string_view text);

class UrlHost {
 public:
  using Value = std::variant<std::string, boost::asio::ip::address_v4, boost::asio::ip::address_v6>;

  UrlHost() = default;
  // Copies without checks.
  explicit UrlHost(Value value) : value(std::move(value)) {}

  static Result<UrlHost, SplitUrlError> parse(std::string_view text);

  bool is_hostname() const { return std::holds_alternative<std::string>(value); }
  bool is_ipv4() const { return std::holds_alternative<boost::asio::ip::address_v4>(value); }
  bool is_ipv6() const { return std::holds_alternative<boost::asio::ip::address_v6>(value); }

  // Host name unchanged, IPv4 dotted, IPv6 in brackets.
  std::string to_string() const;
  bool operator==(const UrlHost&) const = default;

  Value value;
};

struct UrlPath {
  UrlPath() = default;
  // Copies without checks.
  UrlPath(std::string path, std::optional<std::string> fragment, std::optional<std::string> query)
      : path(std::move(path)), fragment(std::move(fragment)), query(std::move(query)) {}

  // Everything after the "/" that ends the authority.
  static Result<UrlPath, SplitUrlError> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const UrlPath&) const = default;

  std::string path;                     // percent-decoded
  std::optional<std::string> fragment;  // percent-decoded
  std::optional<std::string> query;     // kept as written
};

struct SplitUrl {
  SplitUrl() = default;
  // Copies without checks.
  SplitUrl(std::string scheme, std::optional<std::string> userinfo, UrlHost host,
           std::optional<std::uint16_t> port, std::optional<UrlPath> path)
      : scheme(std::move(scheme)), userinfo(std::move(userinfo)), host(std::move(host)),
        port(port), path(std::move(path)) {}

  // The URL text built back from the parts.
  std::string to_string() const;
  bool operator==(const SplitUrl&) const = default;

  std::string scheme;
  std::optional<std::string> userinfo;  // percent-decoded
  UrlHost host;
  std::optional<std::uint16_t> port;
  std::optional<UrlPath> path;
};

Result<SplitUrl, SplitUrlError> split_url_parse(std::string_view text);

// The host's display form, ":", and the URL's port or `default_port` when it has none.
std::string split_url_host_and_port(const SplitUrl& url, std::uint16_t default_port);

}  // namespace brisel
