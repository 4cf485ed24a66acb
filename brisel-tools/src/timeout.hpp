#pragma once
// Bounding an operation by a time limit or by a stop token. The operation is cancelled (its
// pending wait completes as aborted and its frame unwinds) when the bound comes first.
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

// The time limit of timeout() passed first.
struct TimeoutError {
  friend bool operator==(const TimeoutError&, const TimeoutError&) = default;
};

namespace detail {
// Runs `op` against a timer of `ms` milliseconds; true when `op` finished first. An exception of
// `op` is rethrown.
boost::asio::awaitable<bool> run_with_deadline(std::uint32_t ms, boost::asio::awaitable<void> op);
// Runs `op` against the token; true when `op` finished first.
boost::asio::awaitable<bool> run_until_stopped(StopToken token, boost::asio::awaitable<void> op);

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, Slot<T>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    slot = true;
  } else {
    slot.emplace(co_await std::move(op));
  }
}
}  // namespace detail

// The operation's output, or TimeoutError when `ms` milliseconds pass first.
template <class T>
boost::asio::awaitable<Result<T, TimeoutError>> timeout(std::uint32_t ms, boost::asio::awaitable<T> op) {
  detail::Slot<T> slot{};
  const bool finished = co_await detail::run_with_deadline(ms, detail::store_into(std::move(op), slot));
  if (!finished) co_return Err(TimeoutError{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, TimeoutError>{};
  } else {
    co_return std::move(*slot);
  }
}

// The operation's output, or TimedOutError when the token fires first.
template <class T>
boost::asio::awaitable<Result<T, TimedOutError>> timeout_at_stop_token(StopToken token, boost::asio::awaitable<T> op) {
  detail::Slot<T> slot{};
  const bool finished = co_await detail::run_until_stopped(std::move(token), detail::store_into(std::move(op), slot));
  if (!finished) co_return Err(TimedOutError{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, TimedOutError>{};
  } else {
    co_return std::move(*slot);
  }
}

}  // namespace brisel

template <>
struct fmt::formatter<brisel::TimeoutError> : fmt::formatter<std::string_view> {
  auto format(const brisel::TimeoutError&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("Timeout", ctx);
  }
};
