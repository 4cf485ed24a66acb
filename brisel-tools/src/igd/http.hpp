#pragma once
// The gateway client's blocking HTTP/1.1 requests (GET of descriptions, POST of SOAP actions).
// A small non-template interface: the HTTP implementation stays in http.cpp.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "brisel-tools/src/result.hpp"

namespace brisel {

// Bounds on what a gateway may send back.
inline constexpr std::chrono::seconds kIgdHttpTimeout{10};
inline constexpr std::size_t kIgdMaxResponseHeaderBytes = 8192;  // status line and headers
// Safe form: a body is read into memory whole, so its size is capped rather than left to the gateway.
inline constexpr std::size_t kIgdMaxResponseBodyBytes = 1 << 20;
// Safe form: ten redirects are more than any gateway needs; a longer chain only costs time and requests
// aimed wherever the gateway points.
inline constexpr unsigned kIgdMaxRedirects = 10;

struct IgdHttpRequest {
  bool post = false;  // GET otherwise
  boost::asio::ip::tcp::endpoint address;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct IgdHttpResponse {
  unsigned status = 0;
  std::string body;
};

// Sends the request within kIgdHttpTimeout overall, following redirects to http:// URLs with an
// address literal (at most kIgdMaxRedirects). The error is the client's text.
Result<IgdHttpResponse, std::string> igd_http_request(const IgdHttpRequest& request);

// "http://1.2.3.4:80" + path, or "http://[::1]:80" + path.
std::string igd_url(const boost::asio::ip::tcp::endpoint& address, std::string_view path);

}  // namespace brisel
