#include "brisel-core/src/logging/duration_recorder.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {
namespace {

struct TimingSlot {
  std::mutex mutex;
  DurationTiming timing;
  // Whether a test installed a clock or a timer: until then every watch and recorder reads the
  // process's clock directly, with no lock and no copy of the timing.
  std::atomic<bool> injected{false};
};

TimingSlot& timing_slot() {
  static TimingSlot slot;
  return slot;
}

DurationTiming current_timing() {
  auto& slot = timing_slot();
  if (!slot.injected.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(slot.mutex);
  return slot.timing;
}

}  // namespace

DurationTiming set_duration_timing(DurationTiming timing) {
  auto& slot = timing_slot();
  std::lock_guard lock(slot.mutex);
  auto previous = std::exchange(slot.timing, std::move(timing));
  slot.injected.store(slot.timing.now || slot.timing.sleep, std::memory_order_release);
  return previous;
}

Timestamp duration_now() {
  if (!timing_slot().injected.load(std::memory_order_acquire)) return get_monotonic_timestamp();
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

// An entry kept inside its owner, for the watches every RPC step runs: queued and dropped
// without an allocation, in a lane of the watches with the same limit, whose deadlines come in
// the order they were queued (a short walk back orders the few that raced). Only the process's
// watcher queues them.
class WatchSlot {
 public:
  using Clock = DeadlineWatcher::Clock;
  WatchSlot() = default;
  WatchSlot(const WatchSlot&) = delete;
  WatchSlot& operator=(const WatchSlot&) = delete;
  virtual ~WatchSlot() = default;

  // The owner's reference, taken while the slot is still queued, held while on_due runs;
  // nothing when the owner is already going.
  virtual std::shared_ptr<void> pin() = 0;
  // Runs once on the watcher's thread, outside the watcher's lock.
  virtual void on_due() = 0;

  Clock::time_point deadline{};
  WatchSlot* prev = nullptr;
  WatchSlot* next = nullptr;
  void* lane = nullptr;  // null: not queued
};

struct DeadlineWatcher::Impl {
  // The slots of one limit, earliest first.
  using Slot = WatchSlot;
  struct Lane {
    Slot* head = nullptr;
    Slot* tail = nullptr;
  };
  // Something due: an entry's function, or a slot with its owner pinned.
  struct Due {
    std::function<void()> entry;
    Slot* slot = nullptr;
    std::shared_ptr<void> pinned;
  };

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<Id, std::function<void()>> entries;
  // One lane per limit the code uses (a handful of constants); a lane stays once made.
  std::map<Clock::duration, Lane> lanes;
  std::size_t queued_slots = 0;
  std::uint64_t next_sequence = 0;
  // The deadline the thread sleeps for; max() while it waits for an entry.
  Clock::time_point armed = Clock::time_point::max();
  bool stop = false;
  std::uint64_t wake_ups = 0;
  std::thread thread;

  static void unlink(Lane& lane, Slot& slot) {
    (slot.prev ? slot.prev->next : lane.head) = slot.next;
    (slot.next ? slot.next->prev : lane.tail) = slot.prev;
    slot.prev = slot.next = nullptr;
    slot.lane = nullptr;
  }

  // The earliest deadline of the entries and the lanes' heads, and the lane it heads (null: an
  // entry's, or nothing queued).
  std::pair<Clock::time_point, Lane*> earliest_with_lane() {
    Clock::time_point at = entries.empty() ? Clock::time_point::max() : entries.begin()->first.deadline;
    Lane* lane_of = nullptr;
    for (auto& [limit, lane] : lanes) {
      if (lane.head && lane.head->deadline < at) {
        at = lane.head->deadline;
        lane_of = &lane;
      }
    }
    return {at, lane_of};
  }
  Clock::time_point earliest() { return earliest_with_lane().first; }

  // What is due at `now`, earliest first; called with the mutex held.
  std::vector<Due> take_due(Clock::time_point now) {
    std::vector<Due> due;
    for (;;) {
      const auto [at, lane_of] = earliest_with_lane();
      if (at == Clock::time_point::max() || at > now) break;
      if (lane_of) {
        Slot* slot = lane_of->head;
        unlink(*lane_of, *slot);
        --queued_slots;
        // Queued means its owner has not ended it, so the owner still holds its reference.
        if (auto pinned = slot->pin()) due.push_back(Due{{}, slot, std::move(pinned)});
      } else {
        due.push_back(Due{std::move(entries.begin()->second), nullptr, nullptr});
        entries.erase(entries.begin());
      }
    }
    return due;
  }

  void add_slot(Slot& slot, Clock::time_point now, Clock::duration limit) {
    const Clock::time_point deadline = now + limit;
    bool earlier = false;
    {
      std::lock_guard lock(mutex);
      if (slot.lane != nullptr) return;
      Lane& lane = lanes[limit];
      slot.deadline = deadline;
      // Behind the last slot that is due no later (watches started at once on two threads may
      // come in the other order).
      Slot* after = lane.tail;
      while (after && after->deadline > deadline) after = after->prev;
      slot.prev = after;
      slot.next = after ? after->next : lane.head;
      (slot.next ? slot.next->prev : lane.tail) = &slot;
      (after ? after->next : lane.head) = &slot;
      slot.lane = &lane;
      ++queued_slots;
      if (deadline < armed) {
        armed = deadline;
        earlier = true;
      }
    }
    if (earlier && thread.joinable()) wake.notify_one();
  }

  void remove_slot(Slot& slot) {
    std::lock_guard lock(mutex);
    if (slot.lane == nullptr) return;
    unlink(*static_cast<Lane*>(slot.lane), slot);
    --queued_slots;
  }

  static void run_due(std::vector<Due>& due) {
    for (auto& d : due) {
      if (d.slot) {
        d.slot->on_due();
      } else {
        d.entry();
      }
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stop) {
      auto due = take_due(Clock::now());
      if (!due.empty()) {
        lock.unlock();
        run_due(due);
        // The callbacks' captures and the pinned owners go outside the lock too.
        due.clear();
        lock.lock();
        continue;
      }
      // A deadline that has gone (its watch ended) stays armed: later entries with later
      // deadlines then need no wake-up of their own.
      armed = earliest();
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
  std::vector<Impl::Due> due;
  {
    std::lock_guard lock(impl_->mutex);
    due = impl_->take_due(now);
  }
  Impl::run_due(due);
  return due.size();
}

std::size_t DeadlineWatcher::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size() + impl_->queued_slots;
}

std::uint64_t DeadlineWatcher::wake_ups() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->wake_ups;
}

namespace {
DeadlineWatcher::Impl* process_watcher_impl = nullptr;
}  // namespace

DeadlineWatcher& DeadlineWatcher::process() {
  static DeadlineWatcher* const watcher = [] {
    auto* w = new DeadlineWatcher(true);
    process_watcher_impl = w->impl_.get();
    return w;
  }();
  return *watcher;
}

namespace {
// The process's watcher's own state, for the slots only it queues.
DeadlineWatcher::Impl& process_watcher() {
  (void)DeadlineWatcher::process();
  return *process_watcher_impl;
}
}  // namespace

// The watch's state is its own slot in the process's watcher: a watch costs this one allocation.
struct DurationLimitWatch::State final : WatchSlot, std::enable_shared_from_this<State> {
  std::mutex mutex;
  bool done = false;
  TimestampDuration limit = 0;
  std::uint32_t ms = 0;
  Timestamp start = 0;
  DurationLogger logger;
  // Queued in the process's watcher while the operation runs (production timing only).
  bool queued = false;
  // The executor of the task that awaits the operation (production timing only).
  boost::asio::any_io_executor executor;

  std::shared_ptr<void> pin() override { return weak_from_this().lock(); }
  // The limit passed. The report is not made here, on the watcher's thread, while the operation
  // may be in the very step that completes it: it goes to the awaiting task's executor, where (on
  // the task's strand) it runs only between the operation's steps, and finds the watch ended when
  // the step that was running completed it. Posted under the mutex: a watch not yet ended still
  // has its task, so the executor is still there.
  void on_due() override {
    std::lock_guard lock(mutex);
    if (done) return;
    boost::asio::post(executor, [self = shared_from_this()] { self->on_timer(); });
  }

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
    if (std::exchange(queued, false)) process_watcher().remove_slot(*this);
  }
};

DurationLimitWatch::DurationLimitWatch(TimestampDuration limit, DurationLogger logger)
    : state_(std::make_shared<State>()) {
  state_->limit = limit;
  state_->logger = std::move(logger);
  state_->start = duration_now();
  // The timer counts whole milliseconds in 32 bits.
  state_->ms = unwrap_or_log(duration_to_ms_checked(limit));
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
  state->executor = co_await boost::asio::this_coro::executor;
  state->queued = true;
  process_watcher().add_slot(*state, DeadlineWatcher::Clock::now(), std::chrono::milliseconds(state->ms));
}

void DurationLimitWatch::finish() {
  const Timestamp now = duration_now();
  const TimestampDuration elapsed = now > state_->start ? now - state_->start : 0;
  state_->end();
  if (elapsed > state_->limit) state_->logger("Excessive duration: " + format_duration(elapsed));
}

}  // namespace detail
}  // namespace brisel
