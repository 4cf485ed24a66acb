#pragma once
// Bounding an operation by a time limit or by a stop token. The operation is cancelled (its
// pending wait completes as aborted and its frame unwinds) when the bound comes first.
#include <cstdint>
#include <memory>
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
// `op` is rethrown. Both sides have ended when it returns, also when its caller is cancelled
// (then it ends as operation_aborted).
boost::asio::awaitable<bool> run_with_deadline(std::uint32_t ms, boost::asio::awaitable<void> op);
// Runs `op` against the token; true when `op` finished first. Ends as run_with_deadline does.
boost::asio::awaitable<bool> run_until_stopped(StopToken token, boost::asio::awaitable<void> op);

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// The output goes to state the operation shares with its caller, never into the caller's frame:
// the operation runs as a task of its own and must not write into memory whose owner may be gone.
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::shared_ptr<Slot<T>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    *slot = true;
  } else {
    slot->emplace(co_await std::move(op));
  }
}

// What bounds an operation (plain types: they become members of coroutine frames, which in a
// header must not hold types without linkage).
struct DeadlineBound {
  std::uint32_t ms;
};
struct TokenBound {
  StopToken token;
};
inline boost::asio::awaitable<bool> run_bounded(DeadlineBound bound, boost::asio::awaitable<void> op) {
  return run_with_deadline(bound.ms, std::move(op));
}
inline boost::asio::awaitable<bool> run_bounded(TokenBound bound, boost::asio::awaitable<void> op) {
  return run_until_stopped(std::move(bound.token), std::move(op));
}

template <class T, class E, class Bound>
boost::asio::awaitable<Result<T, E>> bounded_output(Bound bound, boost::asio::awaitable<T> op) {
  auto slot = std::make_shared<Slot<T>>();
  // Named steps: g++ 12 mishandles some temporaries inside a co_await expression.
  auto raced = run_bounded(std::move(bound), store_into(std::move(op), slot));
  const bool finished = co_await std::move(raced);
  if (!finished) co_return Err(E{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, E>{};
  } else {
    co_return std::move(**slot);
  }
}
}  // namespace detail

// The operation's output, or TimeoutError when `ms` milliseconds pass first.
template <class T>
boost::asio::awaitable<Result<T, TimeoutError>> timeout(std::uint32_t ms, boost::asio::awaitable<T> op) {
  return detail::bounded_output<T, TimeoutError>(detail::DeadlineBound{ms}, std::move(op));
}

// The operation's output, or TimedOutError when the token fires first (at once when it already
// has: the operation then never starts).
template <class T>
boost::asio::awaitable<Result<T, TimedOutError>> timeout_at_stop_token(StopToken token, boost::asio::awaitable<T> op) {
  return detail::bounded_output<T, TimedOutError>(detail::TokenBound{std::move(token)}, std::move(op));
}

}  // namespace brisel

template <>
struct fmt::formatter<brisel::TimeoutError> : fmt::formatter<std::string_view> {
  auto format(const brisel::TimeoutError&, fmt::format_context& ctx) const {
    // The type's own name, as its debug form: "Timeout" is a network result's text.
    return fmt::formatter<std::string_view>::format("TimeoutError", ctx);
  }
};
