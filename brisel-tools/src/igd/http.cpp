#include "brisel-tools/src/igd/http.hpp"

// g++ 12 reports the coroutine frame's sized delete as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/igd/location.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string host_header(const asio::ip::tcp::endpoint& address) {
  if (address.address().is_v6()) {
    auto v6 = address.address().to_v6();
    v6.scope_id(0);
    return fmt::format("[{}]:{}", v6.to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

struct Hop {
  http::verb method;
  asio::ip::tcp::endpoint address;
  std::string path;
  bool with_body;
};

asio::awaitable<Result<http::response<http::string_body>, std::string>> exchange(
    const Hop& hop, const IgdHttpRequest& request, std::chrono::steady_clock::time_point deadline) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(deadline);
  auto [connect_ec] = co_await stream.async_connect(hop.address, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return std::unexpected(connect_ec.message());

  http::request<http::string_body> req{hop.method, hop.path, 11};
  req.set(http::field::host, host_header(hop.address));
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (hop.with_body) req.body() = request.body;
  req.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return std::unexpected(write_ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kIgdMaxResponseHeaderBytes));
  parser.body_limit(kIgdMaxResponseBodyBytes);
  parser.eager(true);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (read_ec) co_return std::unexpected(read_ec.message());
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return parser.release();
}

asio::awaitable<Result<IgdHttpResponse, std::string>> run(const IgdHttpRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + kIgdHttpTimeout;
  Hop hop{request.post ? http::verb::post : http::verb::get, request.address, request.path, request.post};
  for (unsigned redirects = 0;; ++redirects) {
    auto response = co_await exchange(hop, request, deadline);
    if (!response) co_return std::unexpected(std::move(response.error()));
    const unsigned status = response->result_int();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect) co_return IgdHttpResponse{status, std::move(response->body())};
    if (redirects == kIgdMaxRedirects) co_return std::unexpected(fmt::format("too many redirects (more than {})", kIgdMaxRedirects));
    const auto location = (*response)[http::field::location];
    if (location.empty()) co_return std::unexpected(fmt::format("redirect {} without a location", status));
    const std::string_view target(location.data(), location.size());
    if (target.front() == '/') {
      hop.path = std::string(target);
    } else {
      auto parsed = parse_igd_location(target);
      if (!parsed) co_return std::unexpected("redirect location refused: " + parsed.error());
      // Requests stay with the gateway that was found; a redirect cannot send them to another host.
      if (!igd_same_host(parsed->address.address(), hop.address.address())) {
        co_return std::unexpected("redirect location refused: another host " + parsed->address.address().to_string());
      }
      hop.address = parsed->address;
      hop.path = parsed->path;
    }
    if (status != 307 && status != 308) {
      hop.method = http::verb::get;
      hop.with_body = false;
    }
  }
}

}  // namespace

std::string igd_url(const asio::ip::tcp::endpoint& address, std::string_view path) {
  return fmt::format("http://{}{}", host_header(address), path);
}

Result<IgdHttpResponse, std::string> igd_http_request(const IgdHttpRequest& request) {
  asio::io_context ioc;
  std::optional<Result<IgdHttpResponse, std::string>> outcome;
  asio::co_spawn(ioc, run(request), [&](std::exception_ptr e, Result<IgdHttpResponse, std::string> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        outcome = std::unexpected(std::string(ex.what()));
      } catch (...) {
        outcome = std::unexpected(std::string("request failed"));
      }
      return;
    }
    outcome = std::move(r);
  });
  ioc.run();
  if (!outcome) return std::unexpected(std::string("request did not complete"));
  return std::move(*outcome);
}

}  // namespace brisel
