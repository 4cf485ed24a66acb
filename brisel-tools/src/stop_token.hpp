#pragma once
// Stop signals. A StopSource fires its tokens when it is destroyed or replaced; there is no other
// way to fire it. Tokens are cheap copies that can be tested, awaited, or raced against an
// operation (timeout_at_stop_token in timeout.hpp).
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

namespace brisel {

namespace detail {
struct StopState;
class WaitNode;
}
class StopToken;

namespace detail {
// For the races of timeout.cpp, which park on a token without a task of their own: parks `node`
// to be woken when the token fires, or returns false (nothing parked) when it has fired already.
// A default token never fires: nothing is parked and the result is true.
bool park_on_stop_token(const StopToken& token, const std::shared_ptr<WaitNode>& node);
// Takes a parked node off again (nothing when it is not parked).
void unpark_from_stop_token(const StopToken& token, const std::shared_ptr<WaitNode>& node);
// How many waits are parked on the token's source (0 for a default token).
std::size_t parked_on_stop_token(const StopToken& token);
}  // namespace detail

// The error of an operation whose stop token fired first.
struct TimedOutError {
  friend bool operator==(const TimedOutError&, const TimedOutError&) = default;
};

class StopToken {
 public:
  // A token that never fires.
  StopToken() = default;

  bool stop_requested() const;
  // Completes once the source has fired (at once if it already has).
  boost::asio::awaitable<void> wait() const;

 private:
  friend class StopSource;
  friend bool detail::park_on_stop_token(const StopToken&, const std::shared_ptr<detail::WaitNode>&);
  friend void detail::unpark_from_stop_token(const StopToken&, const std::shared_ptr<detail::WaitNode>&);
  friend std::size_t detail::parked_on_stop_token(const StopToken&);
  friend class StopBinding;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource();
  ~StopSource();
  StopSource(StopSource&& other) noexcept = default;
  // Replacing a source fires the old one.
  StopSource& operator=(StopSource&& other) noexcept;
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  StopToken token() const;

 private:
  void fire();
  std::shared_ptr<detail::StopState> state_;
};

// Runs a routine once when a token fires, for as long as the binding lives: a loop that waits many
// times binds its token once this way instead of racing it around every wait. The routine runs on
// the thread that fires the source (here, at once, when the token has fired already), outside the
// source's lock; it must own what it touches, since the binding may go while it runs.
class StopBinding {
 public:
  StopBinding(const StopToken& token, std::function<void()> on_stop);
  ~StopBinding();
  StopBinding(const StopBinding&) = delete;
  StopBinding& operator=(const StopBinding&) = delete;

  // The token has fired (its routine has started, or is about to).
  bool stopped() const;

  struct Entry;

 private:
  std::shared_ptr<detail::StopState> state_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace brisel

template <>
struct fmt::formatter<brisel::TimedOutError> : fmt::formatter<std::string_view> {
  auto format(const brisel::TimedOutError&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("timed out", ctx);
  }
};
