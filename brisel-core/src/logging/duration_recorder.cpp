#include "brisel-core/src/logging/duration_recorder.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {
namespace {

struct TimingSlot {
  std::mutex mutex;
  DurationTiming timing;
};

TimingSlot& timing_slot() {
  static TimingSlot slot;
  return slot;
}

DurationTiming current_timing() {
  auto& slot = timing_slot();
  std::lock_guard lock(slot.mutex);
  return slot.timing;
}

}  // namespace

DurationTiming set_duration_timing(DurationTiming timing) {
  auto& slot = timing_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.timing, std::move(timing));
}

Timestamp duration_now() {
  auto timing = current_timing();
  return timing.now ? timing.now() : get_monotonic_timestamp();
}

// ---- DurationRecorder ----

DurationRecorder::DurationRecorder(std::string_view name) : name_(name), start_ts_(duration_now()) {}

DurationRecorder::~DurationRecorder() {
  if (!finished_) {
    BRISEL_ERROR("brisel_core::logging::duration_recorder", "DurationRecorder dropped with no recording: {}",
                 debug_string());
  }
}

DurationRecorder::DurationRecorder(DurationRecorder&& other) noexcept
    : name_(other.name_), start_ts_(other.start_ts_), finished_(std::exchange(other.finished_, true)) {}

DurationRecorder& DurationRecorder::operator=(DurationRecorder&& other) noexcept {
  if (this != &other) {
    // The recorder being replaced is dropped.
    DurationRecorder dropped(std::move(*this));
    name_ = other.name_;
    start_ts_ = other.start_ts_;
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

TimestampDuration DurationRecorder::record() {
  const Timestamp now = duration_now();
  finished_ = true;
  return now > start_ts_ ? now - start_ts_ : 0;
}

std::string DurationRecorder::debug_string() const {
  return fmt::format("DurationRecorder {{ name: {:?}, start_ts: {}, finished: {} }}", name_, start_ts_, finished_);
}

// ---- with_duration_limit ----

namespace detail {

struct DurationLimitWatch::State {
  std::mutex mutex;
  bool done = false;
  TimestampDuration limit = 0;
  std::uint32_t ms = 0;
  Timestamp start = 0;
  DurationLogger logger;
  // The production timer and the strand it lives on (cancelled from other threads via the strand).
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;

  // The limit passed while the operation still runs.
  void on_timer() {
    std::lock_guard lock(mutex);
    if (done) return;
    logger("Duration limit exceeded: " + format_duration(limit));
  }
};

DurationLimitWatch::DurationLimitWatch(TimestampDuration limit, DurationLogger logger)
    : state_(std::make_shared<State>()) {
  state_->limit = limit;
  state_->logger = std::move(logger);
  state_->start = duration_now();
  // The timer counts whole milliseconds in 32 bits.
  Result<std::uint32_t, std::string> ms =
      limit / 1000u <= 0xFFFF'FFFFu
          ? Result<std::uint32_t, std::string>(static_cast<std::uint32_t>(limit / 1000u))
          : Result<std::uint32_t, std::string>(
                Err(std::string("could not convert to milliseconds: number too large to fit in target type")));
  state_->ms = unwrap_or_log(std::move(ms));
}

DurationLimitWatch::~DurationLimitWatch() {
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  if (state_->timer && state_->strand) {
    boost::asio::post(*state_->strand, [timer = state_->timer] { timer->cancel(); });
  }
}

boost::asio::awaitable<void> DurationLimitWatch::start() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto timing = current_timing();
  auto state = state_;
  if (timing.sleep) {
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<State> s, std::function<boost::asio::awaitable<void>(std::uint32_t)> sleep)
            -> boost::asio::awaitable<void> {
          co_await sleep(s->ms);
          s->on_timer();
        }(state, timing.sleep),
        boost::asio::detached);
    co_return;
  }
  state->strand.emplace(boost::asio::make_strand(executor));
  state->timer = std::make_shared<boost::asio::steady_timer>(*state->strand, std::chrono::milliseconds(state->ms));
  boost::asio::co_spawn(
      *state->strand,
      [](std::shared_ptr<State> s) -> boost::asio::awaitable<void> {
        boost::system::error_code ec;
        co_await s->timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (!ec) s->on_timer();
      }(state),
      boost::asio::detached);
}

void DurationLimitWatch::finish() {
  const Timestamp now = duration_now();
  const TimestampDuration elapsed = now > state_->start ? now - state_->start : 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  if (elapsed > state_->limit) state_->logger("Excessive duration: " + format_duration(elapsed));
}

}  // namespace detail
}  // namespace brisel
