#include "brisel-core/src/logging/duration_recorder.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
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

struct DeadlineWatcher::Impl {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<Id, std::function<void()>> entries;
  std::uint64_t next_sequence = 0;
  // The deadline the thread sleeps for; max() while it waits for an entry.
  Clock::time_point armed = Clock::time_point::max();
  bool stop = false;
  std::uint64_t wake_ups = 0;
  std::thread thread;

  // The entries due at `now`, earliest first; called with the mutex held.
  std::vector<std::function<void()>> take_due(Clock::time_point now) {
    std::vector<std::function<void()>> due;
    while (!entries.empty() && entries.begin()->first.deadline <= now) {
      due.push_back(std::move(entries.begin()->second));
      entries.erase(entries.begin());
    }
    return due;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stop) {
      auto due = take_due(Clock::now());
      if (!due.empty()) {
        lock.unlock();
        for (auto& on_due : due) on_due();
        // The callbacks' captures go outside the lock too.
        due.clear();
        lock.lock();
        continue;
      }
      // A deadline that has gone (its watch ended) stays armed: later entries with later
      // deadlines then need no wake-up of their own.
      armed = entries.empty() ? Clock::time_point::max() : entries.begin()->first.deadline;
      if (armed == Clock::time_point::max()) {
        wake.wait(lock);
      } else {
        wake.wait_until(lock, armed);
      }
      ++wake_ups;
    }
  }
};

DeadlineWatcher::DeadlineWatcher(bool with_thread) : impl_(std::make_unique<Impl>()) {
  if (with_thread) impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

DeadlineWatcher::~DeadlineWatcher() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->wake.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
}

DeadlineWatcher::Id DeadlineWatcher::add(Clock::time_point deadline, std::function<void()> on_due) {
  bool earlier = false;
  Id id;
  {
    std::lock_guard lock(impl_->mutex);
    id = Id{deadline, impl_->next_sequence++};
    impl_->entries.emplace(id, std::move(on_due));
    if (deadline < impl_->armed) {
      impl_->armed = deadline;
      earlier = true;
    }
  }
  if (earlier && impl_->thread.joinable()) impl_->wake.notify_one();
  return id;
}

void DeadlineWatcher::remove(Id id) {
  std::function<void()> dropped;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return;
  dropped = std::move(it->second);
  impl_->entries.erase(it);
  // `dropped` is destroyed after the lock is released (declared before it).
}

std::size_t DeadlineWatcher::fire_due(Clock::time_point now) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(impl_->mutex);
    due = impl_->take_due(now);
  }
  for (auto& on_due : due) on_due();
  return due.size();
}

std::size_t DeadlineWatcher::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

std::uint64_t DeadlineWatcher::wake_ups() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->wake_ups;
}

DeadlineWatcher& DeadlineWatcher::process() {
  static DeadlineWatcher* const watcher = new DeadlineWatcher(true);
  return *watcher;
}

struct DurationLimitWatch::State {
  std::mutex mutex;
  bool done = false;
  TimestampDuration limit = 0;
  std::uint32_t ms = 0;
  Timestamp start = 0;
  DurationLogger logger;
  // The entry in the process's watcher while the operation runs (production timing only).
  std::optional<DeadlineWatcher::Id> entry;

  // The limit passed while the operation still runs.
  void on_timer() {
    std::lock_guard lock(mutex);
    if (done) return;
    logger("Duration limit exceeded: " + format_duration(limit));
  }

  // Ends the watch: no report from the timer after this returns.
  void end() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    if (entry) DeadlineWatcher::process().remove(*std::exchange(entry, std::nullopt));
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

DurationLimitWatch::~DurationLimitWatch() { state_->end(); }

boost::asio::awaitable<void> DurationLimitWatch::start() {
  auto timing = current_timing();
  auto state = state_;
  if (timing.sleep) {
    auto executor = co_await boost::asio::this_coro::executor;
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
  state->entry = DeadlineWatcher::process().add(
      DeadlineWatcher::Clock::now() + std::chrono::milliseconds(state->ms), [state] { state->on_timer(); });
}

void DurationLimitWatch::finish() {
  const Timestamp now = duration_now();
  const TimestampDuration elapsed = now > state_->start ? now - state_->start : 0;
  state_->end();
  if (elapsed > state_->limit) state_->logger("Excessive duration: " + format_duration(elapsed));
}

}  // namespace detail
}  // namespace brisel
