#pragma once
// Shared pieces of the crypto tests: a node registry holding the Crypto component, hex helpers and
// a runner for awaitables on a one-thread io_context.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"

namespace brisel::crypto_test {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

inline std::string to_hex(ByteView bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

inline ByteView text_view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One node's registry with the Crypto component registered.
struct CryptoNode {
  BriselComponentRegistry registry{BriselStartupOptions{}};
  std::shared_ptr<Crypto> crypto;
  CryptoSystemPtr brs0;
  CryptoNode() {
    registry.register_component<Crypto>();
    crypto = registry.lookup<Crypto>();
    brs0 = crypto->get(CRYPTO_KIND_BRS0);
  }
  ~CryptoNode() {
    brs0.reset();
    crypto.reset();
    registry.release_components();
  }
};

// Runs one awaitable to completion on a fresh single-threaded io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace brisel::crypto_test
