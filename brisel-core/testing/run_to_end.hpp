#pragma once
// Runs an awaitable to its end on an io_context of its own, the runtime scope set to it, for tests,
// fuzz targets and benchmarks that call the node's coroutines from plain code. What the awaitable
// throws comes out of the call, once the context has run out of work.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "brisel-tools/src/runtime.hpp"

namespace brisel::testing {

template <class T>
T run_to_end(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  RuntimeScope scope(io.get_executor());
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_to_end(boost::asio::awaitable<void> aw) {
  boost::asio::io_context io;
  RuntimeScope scope(io.get_executor());
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brisel::testing
