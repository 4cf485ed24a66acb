#include "brisel-tools/src/raw_timestamp.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

// A wall-clock source with the high-water marks of the values handed out from it. The system
// clock keeps one for the whole process; each installed stand-in gets a fresh one, so a test's
// fake date never holds back the timestamps read after it. The marks move by compare-and-swap:
// every RPC step and duration watch reads the clock, and a lock there made each read a point of
// contention between the runtime's threads.
struct ClockSource {
  WallClockSource read;  // empty: the system clock
  std::atomic<Timestamp> last_monotonic{0};
  std::atomic<Timestamp> last_unique{0};
};

struct ClockState {
  std::mutex mutex;
  std::shared_ptr<ClockSource> system = std::make_shared<ClockSource>();
  std::shared_ptr<ClockSource> current = system;
  // Set while a stand-in is installed; until then a read goes to the system source without the
  // mutex or a reference count.
  std::atomic<bool> stand_in{false};
};

ClockState& clock_state() {
  static ClockState s;
  return s;
}

// The source a read uses, kept alive for the read: the system source (which lives as long as the
// process's clock state) without a count, a stand-in by reference.
struct SourceRef {
  std::shared_ptr<ClockSource> held;
  ClockSource* source = nullptr;
  ClockSource* operator->() const { return source; }
};

SourceRef current_source() {
  auto& s = clock_state();
  if (!s.stand_in.load(std::memory_order_acquire)) return SourceRef{nullptr, s.system.get()};
  std::lock_guard lock(s.mutex);
  SourceRef ref{s.current, nullptr};
  ref.source = ref.held.get();
  return ref;
}

Timestamp system_clock_micros() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) panic("brisel_tools::raw_timestamp", "SystemTime before UNIX_EPOCH!");
  return static_cast<Timestamp>(ts.tv_sec) * 1'000'000u + static_cast<Timestamp>(ts.tv_nsec) / 1'000u;
}

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second, millisecond;
};

CivilTime to_civil(Timestamp ts) {
  using namespace std::chrono;
  const sys_days days{std::chrono::days{static_cast<std::int64_t>(ts / 86'400'000'000u)}};
  const year_month_day ymd{days};
  std::uint64_t in_day = ts % 86'400'000'000u;
  CivilTime c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(in_day / 3'600'000'000u);
  in_day %= 3'600'000'000u;
  c.minute = static_cast<unsigned>(in_day / 60'000'000u);
  in_day %= 60'000'000u;
  c.second = static_cast<unsigned>(in_day / 1'000'000u);
  c.millisecond = static_cast<unsigned>((in_day % 1'000'000u) / 1'000u);
  return c;
}

}  // namespace

WallClockSource set_wall_clock_source(WallClockSource source) {
  auto& s = clock_state();
  std::shared_ptr<ClockSource> next = s.system;
  if (source) {
    next = std::make_shared<ClockSource>();
    next->read = std::move(source);
  }
  std::lock_guard lock(s.mutex);
  auto prev = std::exchange(s.current, std::move(next));
  s.stand_in.store(s.current != s.system, std::memory_order_release);
  return prev->read;
}

namespace {
Timestamp read(const ClockSource& source) { return source.read ? source.read() : system_clock_micros(); }
}  // namespace

Timestamp get_raw_timestamp() { return read(*current_source().source); }

Timestamp get_monotonic_timestamp() {
  const auto source = current_source();
  const Timestamp now = read(*source.source);
  Timestamp last = source->last_monotonic.load(std::memory_order_relaxed);
  while (now > last && !source->last_monotonic.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
  }
  return now > last ? now : last;
}

Timestamp get_unique_timestamp() {
  const auto source = current_source();
  const Timestamp now = read(*source.source);
  Timestamp last = source->last_unique.load(std::memory_order_relaxed);
  Timestamp next = 0;
  do {
    next = now > last ? now : last + 1;
  } while (!source->last_unique.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

TimestampDuration timestamp_elapsed(Timestamp start) {
  const Timestamp now = get_monotonic_timestamp();
  return now > start ? now - start : 0;
}

std::string format_timestamp(Timestamp ts) { return format_timestamp_at(ts, get_raw_timestamp()); }

std::string format_timestamp_at(Timestamp ts, Timestamp now) {
  const CivilTime t = to_civil(ts);
  const CivilTime n = to_civil(now);
  const bool year_differs = t.year != n.year;
  const bool month_differs = year_differs || t.month != n.month;
  const bool day_differs = month_differs || t.day != n.day;
  std::string out;
  if (year_differs) out += fmt::format("{:04}/", t.year);
  if (month_differs) out += fmt::format("{:02}/", t.month);
  if (day_differs) out += fmt::format("{:02}-", t.day);
  out += fmt::format("{:02}:{:02}:{:02}.{:04}", t.hour, t.minute, t.second, t.millisecond);
  return out;
}

std::string format_duration(TimestampDuration us) {
  const std::uint64_t days = us / 86'400'000'000u;
  us %= 86'400'000'000u;
  const std::uint64_t hours = us / 3'600'000'000u;
  us %= 3'600'000'000u;
  const std::uint64_t minutes = us / 60'000'000u;
  us %= 60'000'000u;
  const std::uint64_t seconds = us / 1'000'000u;
  us %= 1'000'000u;
  const std::uint64_t millis = us / 1'000u;
  const std::uint64_t micros = us % 1'000u;
  if (days == 0 && hours == 0 && minutes == 0 && seconds == 0) {
    return fmt::format("{}.{:03}ms", millis, micros);
  }
  std::string out;
  if (days != 0) out += fmt::format("{}d", days);
  if (hours != 0) out += fmt::format("{}h", hours);
  if (minutes != 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}.{:03}s", seconds, millis);
  return out;
}

Result<std::uint32_t, std::string> duration_to_ms_checked(TimestampDuration us) {
  const std::uint64_t ms = us / 1000u;
  if (ms > 0xFFFF'FFFFu) {
    return Err(std::string("could not convert to milliseconds: number too large to fit in target type"));
  }
  return static_cast<std::uint32_t>(ms);
}

}  // namespace brisel
