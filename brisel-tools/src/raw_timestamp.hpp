#pragma once
// Microsecond wall-clock timestamps and their text forms.
//
// A Timestamp is data (records, logs, routine arguments): it follows the system clock, which may
// step back. Whether periodic work is due is measured on the monotonic clock instead (see
// tick_task.hpp / sleep.hpp), so a clock set back stalls nothing.
#include <cstdint>
#include <functional>
#include <string>

#include "brisel-tools/src/result.hpp"

namespace brisel {

// Microseconds since 1970-01-01 00:00:00 UTC.
using Timestamp = std::uint64_t;
// A span in microseconds.
using TimestampDuration = std::uint64_t;

// The system clock as seconds * 1,000,000 + nanoseconds / 1,000 since the epoch. A clock before
// the epoch is a broken invariant ("SystemTime before UNIX_EPOCH!").
Timestamp get_raw_timestamp();

// get_raw_timestamp raised to the largest value handed out so far in the process: never goes back.
Timestamp get_monotonic_timestamp();

// Strictly greater than every value handed out before in the process: the clock, or the last
// value plus one when the clock has not passed it.
Timestamp get_unique_timestamp();

// The time from `start` to get_monotonic_timestamp(); 0 when `start` lies ahead.
TimestampDuration timestamp_elapsed(Timestamp start);

// UTC date and time, shortened by how close it lies to the current date:
// [YYYY/][MM/][DD-]HH:MM:SS.mmmm (the milliseconds printed with four digits).
std::string format_timestamp(Timestamp ts);
// Same, relative to the given "now" (the caller's notion of the current instant).
std::string format_timestamp_at(Timestamp ts, Timestamp now);

// Human form of a duration: "1.500ms" below one second, else "1d2h3m4.005s" with zero
// day/hour/minute parts left out.
std::string format_duration(TimestampDuration us);

// Whole milliseconds, or an error text "could not convert to milliseconds: ..." when they do
// not fit 32 bits.
Result<std::uint32_t, std::string> duration_to_ms_checked(TimestampDuration us);

// Replaces the wall-clock source of get_raw_timestamp (tests); an empty function restores the
// system clock. Returns the previous source (empty when it was the system clock). The values
// handed out by get_monotonic_timestamp and get_unique_timestamp are tracked per installed
// source: a stand-in starts afresh, and restoring the system clock resumes its own marks.
using WallClockSource = std::function<Timestamp()>;
WallClockSource set_wall_clock_source(WallClockSource source);

}  // namespace brisel
