/*
 * Checks the URL splitter against fixed texts: which URLs it refuses and with what message, which
 * parts it yields, and what printing those parts gives back. Parsing percent-decodes the user
 * info, path and fragment, and printing encodes them again, so several tests run both directions
 * on the same URL. The percent coding functions are then tested alone, and last the host and port
 * text with its default port. The error texts are compared in full, so rewording a message in the
 * parser breaks these tables.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brisel-tools/src/split_url.hpp"

namespace brisel {
namespace {

// One refused URL and the exact text its error must carry, without the prefix that to_string()
// adds.
struct ErrorCase {
  const char* url;
  const char* error;
};

TEST(UrlSplit, RefusesMalformedUrlsWithTheirTexts) {
  const ErrorCase cases[] = {
      {"no-scheme-here", "No scheme specified"},
      {"1ws://h", "Invalid scheme specified"},
      {"://h", "Invalid scheme specified"},
      {"w_s://h", "Invalid scheme specified"},
      {"ws://", "Host is empty"},
      {"ws://[::1]:", "Invalid hostname"},
      {"ws://host/a:b", "Invalid hostname"},  // the first colon is taken, even in the path
      {"ws://[::g]", "Invalid ipv6 address"},
      {"ws://h:65536", "Invalid port: number too large to fit in target type"},
      {"ws://h:", "Invalid port: cannot parse integer from empty string"},
      {"ws://h:+", "Invalid port: invalid digit found in string"},
      {"ws://h:8x", "Invalid port: invalid digit found in string"},
      {"ws://h:/p", "Invalid port: cannot parse integer from empty string"},
      {"ws://h:-1", "Invalid port: invalid digit found in string"},
      {"ws://u%4@h", "Invalid URL encoding"},
      {"ws://h/%zz", "Unexpected character in percent encoding"},
      {"ws://h/a#%FF", "Decoded URL is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto r = split_url_parse(c.url);
    // ASSERT rather than EXPECT, since error() may be read only when there is no value; one URL
    // wrongly accepted therefore ends the whole table.
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().text, c.error) << c.url;
  }
  EXPECT_EQ(split_url_parse("x").error().to_string(), "SplitUrlError: No scheme specified");
}

TEST(UrlSplit, SplitsPartsAndPrintsThemBack) {
  auto r = split_url_parse("ws://1.2.3.4:5150/ws");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scheme, "ws");
  EXPECT_TRUE(r->host.is_ipv4());
  EXPECT_EQ(r->port, std::optional<std::uint16_t>(5150));
  ASSERT_TRUE(r->path.has_value());
  EXPECT_EQ(r->path->path, "ws");
  EXPECT_EQ(r->to_string(), "ws://1.2.3.4:5150/ws");

  auto v6 = split_url_parse("ws://[::1]:5150");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->host.is_ipv6());
  EXPECT_EQ(v6->port, std::optional<std::uint16_t>(5150));
  EXPECT_FALSE(v6->path.has_value());
  EXPECT_EQ(v6->to_string(), "ws://[::1]:5150");

  // The colons inside the brackets belong to the address, so neither URL has a port, with or
  // without a path after the bracket.
  for (const char* no_port : {"ws://[::1]", "ws://[::1]/x"}) {
    auto p = split_url_parse(no_port);
    ASSERT_TRUE(p.has_value()) << no_port;
    EXPECT_TRUE(p->host.is_ipv6());
    EXPECT_FALSE(p->port.has_value());
    EXPECT_EQ(p->to_string(), no_port);
  }

  // A leading plus is accepted in a port but not kept: "+80" is stored as the number 80 and
  // printed as "80".
  auto plus = split_url_parse("wss://example-host.net:+80");
  ASSERT_TRUE(plus.has_value());
  EXPECT_TRUE(plus->host.is_hostname());
  EXPECT_EQ(plus->port, std::optional<std::uint16_t>(80));
  EXPECT_EQ(plus->to_string(), "wss://example-host.net:80");

  // The trailing slash gives a path that is present but empty, which differs from no path at all;
  // that is how printing knows to put the slash back.
  auto user = split_url_parse("ws://u%20v@h:1/");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->userinfo, std::optional<std::string>("u v"));
  ASSERT_TRUE(user->path.has_value());
  EXPECT_EQ(user->path->path, "");
  EXPECT_EQ(user->to_string(), "ws://u%20v@h:1/");
}

TEST(UrlSplit, PathPartsFragmentBeforeQuery) {
  auto a = UrlPath::parse("a#f?q=1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->path, "a");
  EXPECT_EQ(a->fragment, std::optional<std::string>("f"));
  EXPECT_EQ(a->query, std::optional<std::string>("q=1"));
  EXPECT_EQ(a->to_string(), "a#f?q=1");

  // Once a question mark has come first, a later '#' is ordinary query text: "a?q=1#f" has the
  // query "q=1#f" and no fragment.
  auto b = UrlPath::parse("a?q=1#f");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->path, "a");
  EXPECT_FALSE(b->fragment.has_value());
  EXPECT_EQ(b->query, std::optional<std::string>("q=1#f"));

  auto c = UrlPath::parse("a%20b?x=%20");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->path, "a b");
  EXPECT_EQ(c->query, std::optional<std::string>("x=%20"));  // the query stays undecoded
  EXPECT_EQ(c->to_string(), "a%20b?x=%20");

  // A fragment alone prints as stored.
  EXPECT_EQ(UrlPath("a b", std::string("f g"), std::nullopt).to_string(), "a b#f g");
  // Adding a query changes how the other parts print: the same path and fragment now come out
  // encoded.
  EXPECT_EQ(UrlPath("a b", std::string("f g"), std::string("q")).to_string(), "a%20b#f%20g?q");
}

TEST(UrlSplit, PercentCodingTables) {
  // When `out` is empty the input must be refused with `error`; otherwise `error` is not looked
  // at.
  struct DecodeCase {
    const char* in;
    std::optional<std::string> out;
    const char* error;
  };
  const DecodeCase decodes[] = {
      {"%41%62c", "Abc", ""},
      {"%4", std::nullopt, "Invalid URL encoding"},
      {"%", std::nullopt, "Invalid URL encoding"},
      {"%zz", std::nullopt, "Unexpected character in percent encoding"},
      {"\xC3\xA9", std::nullopt, "URL is not in ASCII encoding"},
      {"%FF", std::nullopt, "Decoded URL is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab%E2%82", std::nullopt, "Decoded URL is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"%C3%A9", "\xC3\xA9", ""},
  };
  for (const auto& d : decodes) {
    auto r = percent_decode_url(d.in);
    if (d.out) {
      ASSERT_TRUE(r.has_value()) << d.in;
      EXPECT_EQ(*r, *d.out);
    } else {
      ASSERT_FALSE(r.has_value()) << d.in;
      EXPECT_EQ(r.error().text, d.error) << d.in;
    }
  }
  // The two encoders escape different sets: '/' is escaped only in user info, and ';' only by the
  // general one.
  EXPECT_EQ(percent_encode_url(" "), "%20");
  EXPECT_EQ(percent_encode_url("/"), "/");
  EXPECT_EQ(percent_encode_url_userinfo("/"), "%2F");
  EXPECT_EQ(percent_encode_url(";"), "%3B");
  EXPECT_EQ(percent_encode_url_userinfo(";"), ";");
  EXPECT_EQ(percent_encode_url("100%"), "100%");  // an existing percent sign is let through
  // Bytes are escaped one by one, so the two-byte é becomes two escapes and the newline a third.
  EXPECT_EQ(percent_encode_url(std::string("\xC3\xA9\n", 3)), "%C3%A9%0A");
}

TEST(UrlSplit, HostAndPortWithDefault) {
  // The default 5150 fills in only for a missing port; an explicit 81 wins. An IPv6 host keeps its
  // brackets, so the port's colon stays distinct.
  EXPECT_EQ(split_url_host_and_port(*split_url_parse("ws://[::1]/x"), 5150), "[::1]:5150");
  EXPECT_EQ(split_url_host_and_port(*split_url_parse("ws://h:81"), 5150), "h:81");
}

}  // namespace
}  // namespace brisel
