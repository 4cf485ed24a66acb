#include "brisel-tools/src/interval.hpp"

#include <optional>

#include "brisel-tools/src/one_shot_notifier.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

struct IntervalStop::State {
  std::shared_ptr<OneShotNotifier> stop_signal = OneShotNotifier::create();
  std::optional<MustJoinHandle<void>> handle;
  // A stop dropped unawaited still ends the loop, so it cannot outlive its owner's runtime.
  ~State() { stop_signal->fire(); }
};

namespace {

boost::asio::awaitable<void> interval_loop(std::uint64_t period_us, bool immediate,
                                           std::function<boost::asio::awaitable<void>()> callback,
                                           MonotonicClock clock, std::shared_ptr<OneShotNotifier> stop) {
  const std::uint64_t start = clock();
  if (immediate) co_await callback();
  for (;;) {
    const std::uint64_t now = clock();
    const std::uint64_t elapsed = now > start ? now - start : 0;
    const std::uint64_t wait_ms = (period_us - elapsed % period_us) / 1000u;
    auto stopped = co_await timeout(static_cast<std::uint32_t>(wait_ms), stop->wait());
    if (stopped) co_return;
    co_await callback();
  }
}

boost::asio::awaitable<void> stop_loop(std::unique_ptr<IntervalStop::State> state) {
  if (!state) co_return;
  state->stop_signal->fire();
  if (state->handle) co_await state->handle->join();
}

}  // namespace

IntervalStop::IntervalStop(std::unique_ptr<State> state) : state_(std::move(state)) {}
IntervalStop::IntervalStop(IntervalStop&&) noexcept = default;
IntervalStop& IntervalStop::operator=(IntervalStop&&) noexcept = default;
IntervalStop::~IntervalStop() = default;

boost::asio::awaitable<void> IntervalStop::stop() {
  // The state leaves the object before anything waits: the IntervalStop may be moved or destroyed
  // while the loop task is being joined, or before the returned wait has even begun.
  return stop_loop(std::move(state_));
}

IntervalStop interval(std::string /*name*/, std::uint32_t period_ms, bool immediate,
                      std::function<boost::asio::awaitable<void>()> callback, MonotonicClock clock) {
  auto state = std::make_unique<IntervalStop::State>();
  const std::uint64_t period_us = std::uint64_t{period_ms == 0 ? 1u : period_ms} * 1000u;
  if (!clock) clock = &steady_clock_micros;
  state->handle.emplace(
      spawn(interval_loop(period_us, immediate, std::move(callback), std::move(clock), state->stop_signal)));
  return IntervalStop(std::move(state));
}

}  // namespace brisel
