/*
 * Checks the small utilities one by one: duration and timestamp text, clock reads, host probes,
 * random bytes, unwrapping with a log entry, network results, log facility names, flap detection,
 * state history and duplicate removal. The clock tests replace a wall clock source that outlives a
 * single call, so they put the previous one back before they end. Tests that expect log output
 * create a LogCapture first, run the code and then inspect the captured events. Expected results
 * are mostly exact values, and the tests with threads gather results in per-thread storage and
 * compare them after joining.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <cerrno>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "brisel-tools/src/flap_detector.hpp"
#include "brisel-tools/src/log_facility.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/remove_duplicates.hpp"
#include "brisel-tools/src/state_history.hpp"
#include "brisel-tools/src/tools.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

using testing::LogCapture;

// 2024-03-05 12:34:56.789 UTC
constexpr Timestamp kMarch5 = 1709642096789000ull;
constexpr Timestamp kDay = 86'400'000'000ull;

// Replaces the wall clock for one scope. The source reads through the pointer on each call, so a
// test moves time by assigning to its own variable. That variable must outlive this object:
// declare it first, so that it is destroyed last.
class WallClockOverride {
 public:
  explicit WallClockOverride(Timestamp* now) {
    previous_ = set_wall_clock_source([now] { return *now; });
  }
  ~WallClockOverride() { set_wall_clock_source(previous_); }

 private:
  // The source that was active before, restored by the destructor, so overrides in nested scopes
  // unwind in the right order.
  WallClockSource previous_;
};

TEST(FormatDuration, Table) {
  // Input is in microseconds. The text switches from ms to seconds at exactly 1'000'000, and zero
  // units are left out between larger ones and the seconds: one hour is "1h0.000s", not
  // "1h0m0.000s". The last row is 86'400 + 3'600 + 60 + 1.001 seconds, one of each unit.
  struct Case {
    TimestampDuration us;
    const char* text;
  } cases[] = {
      {0, "0.000ms"},          {1'500, "1.500ms"},          {999'999, "999.999ms"},
      {1'000'000, "1.000s"},   {61'000'000, "1m1.000s"},    {61'500'000, "1m1.500s"},
      {3'600'000'000, "1h0.000s"}, {86'400'000'000, "1d0.000s"}, {90'061'001'000, "1d1h1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.us), c.text) << c.us;
}

TEST(FormatTimestamp, ShortensByDistanceToNow) {
  // The digits after the dot are milliseconds padded to four places, not a decimal fraction of the
  // second: 789 ms prints as 0789.
  EXPECT_EQ(format_timestamp_at(kMarch5, kMarch5), "12:34:56.0789");
  EXPECT_EQ(format_timestamp_at(kMarch5, kMarch5 + 2 * kDay), "05-12:34:56.0789");
  EXPECT_EQ(format_timestamp_at(kMarch5, kMarch5 + 40 * kDay), "03/05-12:34:56.0789");
  // 365 days on is 5 March 2025. Month and day are the same as in the timestamp, yet the full date
  // with the year is printed.
  EXPECT_EQ(format_timestamp_at(kMarch5, kMarch5 + 365 * kDay), "2024/03/05-12:34:56.0789");
  // 7 ms prints with four digits.
  EXPECT_EQ(format_timestamp_at(kMarch5 - 782'000, kMarch5), "12:34:56.0007");
}

TEST(Timestamps, MonotonicAndUniqueSurviveAClockSetBack) {
  Timestamp now = 4'000'000'000'000'000ull;
  WallClockOverride clock(&now);
  EXPECT_EQ(get_raw_timestamp(), now);
  const Timestamp m1 = get_monotonic_timestamp();
  const Timestamp u1 = get_unique_timestamp();
  now -= 5'000'000;  // the wall clock steps back 5 s
  EXPECT_EQ(get_raw_timestamp(), now);
  // The raw reading follows the clock back, but the monotonic one holds at its highest value, and
  // the unique one keeps counting up by one from its last value.
  EXPECT_EQ(get_monotonic_timestamp(), m1);
  EXPECT_EQ(get_unique_timestamp(), u1 + 1);
  EXPECT_EQ(get_unique_timestamp(), u1 + 2);
  // A timestamp later than the current time gives zero; the unsigned subtraction must not wrap
  // round to a huge duration.
  EXPECT_EQ(timestamp_elapsed(m1 + 10), 0u);  // ahead
  now += 8'000'000;
  // The clock went back 5 s and then forward 8 s, so it now stands 3 s past m1.
  EXPECT_EQ(timestamp_elapsed(m1), 3'000'000u);
}

// The monotonic and unique readings remember the highest value given out. If a far-future test
// clock left its mark behind, later real readings in the same process would be stuck in 2096.
TEST(Timestamps, AStandInClockLeavesNoHighWaterMarkBehind) {
  constexpr Timestamp kFar = 4'000'000'000'000'000ull;  // 2096
  const Timestamp unique_before = get_unique_timestamp();
  for (int round = 0; round < 2; ++round) {  // each stand-in starts afresh
    Timestamp now = kFar;
    WallClockOverride clock(&now);
    EXPECT_EQ(get_monotonic_timestamp(), kFar) << "round " << round;
    // Were the mark from round 0 kept, round 1 would get kFar + 1 here.
    EXPECT_EQ(get_unique_timestamp(), kFar) << "round " << round;
  }
  // Back on the system clock: its own marks resume, untouched by the fake date.
  const Timestamp real = get_raw_timestamp();
  // Also guards the unsigned subtraction kFar - real at the end of the test, which would wrap if
  // the real clock were past kFar.
  ASSERT_LT(real, kFar);
  const Timestamp monotonic = get_monotonic_timestamp();
  EXPECT_GE(monotonic, real);
  EXPECT_LT(monotonic, kFar);
  const Timestamp unique = get_unique_timestamp();
  EXPECT_GT(unique, unique_before);
  EXPECT_LT(unique, kFar);
  // A monotonic mark left at kFar could make this elapsed time as large as kFar - real.
  EXPECT_LT(timestamp_elapsed(real), kFar - real);
}

// Threads that ask at once on a stopped clock still each get their own values, one after another
// with no gap and none twice: the marks are taken by compare-and-swap, not read and then written.
TEST(Timestamps, UniqueValuesTakenAtOnceByManyThreadsAreAllDistinct) {
  constexpr Timestamp kFar = 4'000'000'000'000'000ull;
  constexpr int kThreads = 4;
  constexpr int kEach = 5'000;
  const WallClockSource previous = set_wall_clock_source([] { return kFar; });
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own element without a lock.
  std::vector<std::vector<Timestamp>> taken(kThreads);
  // Holds every thread until all four have arrived, so that the calls really overlap.
  std::latch start(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          // On a stopped clock each call has to advance the unique mark by one. A wrong monotonic
          // reading is recorded below as an extra 0, which makes the total size check fail.
          taken[t].push_back(get_unique_timestamp());
          // The monotonic mark stays where the stopped clock is.
          if (get_monotonic_timestamp() != kFar) taken[t].push_back(0);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  // Restored only after the joins, so no thread sees the source change while it is taking values.
  set_wall_clock_source(previous);
  std::vector<Timestamp> all;
  for (const auto& v : taken) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(all.front(), kFar);
  // 4 × 5'000 values starting at kFar must end at kFar + 19'999. With the count, the first value
  // and the absence of duplicates, this proves there are no gaps.
  EXPECT_EQ(all.back(), kFar + kThreads * kEach - 1);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Microseconds are cut down to whole milliseconds, not rounded: 1'999 gives 1. The largest input
// that fits is 4'294'967'295'999, whose result is the 32-bit maximum; one microsecond more gives
// 2^32 ms and so an error instead of a wrapped value.
TEST(Timestamps, DurationToMsChecked) {
  EXPECT_EQ(duration_to_ms_checked(1'999).value(), 1u);
  EXPECT_EQ(duration_to_ms_checked(4'294'967'295'999ull).value(), 4'294'967'295u);
  auto err = duration_to_ms_checked(4'294'967'296'000ull);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "could not convert to milliseconds: number too large to fit in target type");
}

TEST(HostFacts, ConcurrencyFallsBackToOneWithWarning) {
  LogCapture log;
  EXPECT_EQ(concurrency_or_single_core(8u), 8u);
  // A usable count passes through silently; only the fallback below logs.
  EXPECT_EQ(log.events().size(), 0u);
  EXPECT_EQ(concurrency_or_single_core(Err(std::string("boom"))), 1u);
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(events[0].target, "brisel_tools::tools");
  EXPECT_EQ(events[0].message, "unable to get concurrency defaulting to single core: boom");
  EXPECT_GE(get_concurrency(), 1u);
}

TEST(HostFacts, ProbesAreCachedAndLoopbackV4Works) {
  EXPECT_TRUE(probe_ipv4_support());
  EXPECT_EQ(probe_ipv6_support(), probe_ipv6_support());
  auto mem = total_physical_memory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(*mem, 0u);
}

// Capacity is the size rounded up to a multiple of 8, while size stays as asked: 9 bytes give size
// 9 and capacity 16, and 0 gives capacity 0. The address is checked only for a non-empty buffer,
// since an empty one need not point at storage.
TEST(HostFacts, UninitBuffers) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 1000u}) {
    auto a = uninit_bytes_aligned8(n);
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(a.capacity() % 8, 0u);
    EXPECT_LT(a.capacity(), n + 8);
    if (n) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 8, 0u);
    }
    EXPECT_EQ(uninit_bytes(n).size(), n);
  }
}

TEST(Random, FillsAndDiffers) {
  std::vector<std::uint8_t> a(64), b(64);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(get_random_u64(), get_random_u64());
  random_bytes({});  // empty buffer is fine
}

// The generator is kept per thread: no two threads, and no forked child and its parent, may go on
// with the same stream, and one long draw never repeats a block.
TEST(Random, ThreadsForkedChildrenAndLongDrawsNeverRepeatAStream) {
  std::vector<std::uint8_t> warm(16);
  // Drawing before the fork makes sure that the generator state exists and is copied into the
  // child. Without it each process might set up its own state afterwards, and the test would prove
  // nothing.
  random_bytes(warm);  // the parent's stream holds bytes not yet handed out
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only draws, writes to the pipe and leaves through _exit, so it neither goes on to
  // run the remaining tests nor runs the parent's exit handlers.
  if (child == 0) {
    std::array<std::uint8_t, 64> drawn{};
    random_bytes(drawn);
    const bool written = ::write(fds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::vector<std::uint8_t> in_parent(64), in_child(64);
  // The parent's first draw after the fork, to be compared with the child's first draw: both would
  // start from the same copied state.
  random_bytes(in_parent);
  std::size_t got = 0;
  // A pipe read may return fewer bytes than asked, hence the loop. The parent has already closed
  // its write end, so if the child dies early, read returns 0 and the loop ends instead of
  // blocking.
  while (got < in_child.size()) {
    const auto n = ::read(fds[0], in_child.data() + got, in_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, in_child.size());
  EXPECT_NE(in_parent, in_child) << "a forked child repeated its parent's stream";

  std::vector<std::vector<std::uint8_t>> per_thread(4, std::vector<std::uint8_t>(64));
  std::latch start(static_cast<std::ptrdiff_t>(per_thread.size()));
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&start, &out] {
      start.arrive_and_wait();
      random_bytes(out);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < per_thread.size(); ++i) {
    // Compares every pair once, six pairs for four threads.
    for (std::size_t j = i + 1; j < per_thread.size(); ++j) EXPECT_NE(per_thread[i], per_thread[j]) << i << " " << j;
  }

  // Many refills' worth in one draw: every 32-byte piece is new.
  std::vector<std::uint8_t> longer(64 * 1024);
  random_bytes(longer);
  std::set<std::vector<std::uint8_t>> pieces;
  // 64 KiB gives 2'048 pieces. The set refuses a piece it already holds, so a false `second` means
  // a repeat anywhere in the draw, not just between neighbours.
  for (std::size_t at = 0; at + 32 <= longer.size(); at += 32) {
    EXPECT_TRUE(pieces.emplace(longer.begin() + static_cast<std::ptrdiff_t>(at),
                               longer.begin() + static_cast<std::ptrdiff_t>(at + 32))
                    .second)
        << "a piece repeated at " << at;
  }
}

TEST(LogUnwrap, ResultFailureLogsLocationAndPanics) {
  LogCapture log;
  Result<int, std::string> bad = Err(std::string("disk gone"));
  try {
    (void)unwrap_or_log(std::move(bad));
    // Reached only if the unwrap returned normally.
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "called `Result::unwrap_or_log()` on an `Err` value: disk gone");
  }
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].target, "brisel_tools::log_unwrap");
  EXPECT_NE(events[0].message.find("unwrap.filepath="), std::string::npos);
  // The logged location is that of the caller, so it names this test file rather than the helper's
  // own source.
  EXPECT_NE(events[0].message.find("tools_basics_test.cpp"), std::string::npos);
  EXPECT_NE(events[0].message.find("unwrap.lineno="), std::string::npos);
}

TEST(LogUnwrap, OptionAndSuccessPaths) {
  LogCapture log;
  EXPECT_EQ(unwrap_or_log(std::optional<int>(4)), 4);
  EXPECT_EQ(unwrap_or_log(Result<int, int>(5)), 5);
  EXPECT_THROW((void)unwrap_or_log(std::optional<int>()), Panic);
  // Only the empty optional produces this message; the two successful unwraps above return their
  // value and add no such entry.
  EXPECT_EQ(log.count("called `Option::unwrap_or_log()` on a `None` value"), 1u);
}

TEST(NetworkResult, PrintableForms) {
  EXPECT_EQ(NetworkResult<int>::timeout().to_string(), "Timeout");
  EXPECT_EQ(NetworkResult<int>::service_unavailable("busy").to_string(), "ServiceUnavailable(busy)");
  // The printed form shows the error's kind, not its message. The message is still kept and can be
  // read through io_error(), as the last check of this test shows.
  EXPECT_EQ(network_result_no_connection_other<int>("gone").to_string(), "NoConnection(Other)");
  EXPECT_EQ(NetworkResult<>::already_exists(IoError::from_errno(EADDRINUSE)).to_string(), "AlreadyExists(AddrInUse)");
  EXPECT_EQ(network_result_invalid_message("bad frame").to_string(), "InvalidMessage(bad frame)");
  // A value prints only as "Value", so its content does not reach logs through this form.
  EXPECT_EQ(NetworkResult<std::string>::value("secret").to_string(), "Value");
  EXPECT_EQ(fmt::format("{}", NetworkResult<int>::timeout()), "Timeout");
  auto v = NetworkResult<std::string>::value("x");
  ASSERT_TRUE(v.is_value());
  EXPECT_EQ(*v, "x");
  EXPECT_EQ(network_result_no_connection_other("gone").io_error()->message, "gone");
}

// Errors that are expected in network use become a NetworkResult, and the rest stay I/O errors.
// Most rows are decided by the error's kind or errno. The two rows with kind Other and a number
// are classified by that number alone, since Other with no number, as in the last row, stays an
// error.
TEST(NetworkResult, IoErrorClassification) {
  struct Case {
    IoError error;
    std::optional<NetworkResultKind> kind;  // nothing: stays an I/O error
  } cases[] = {
      {IoError::from_errno(ECONNREFUSED), NetworkResultKind::NoConnection},
      {IoError::from_errno(ECONNRESET), NetworkResultKind::NoConnection},
      {IoError::from_errno(ECONNABORTED), NetworkResultKind::NoConnection},
      {IoError::from_errno(ENOTCONN), NetworkResultKind::NoConnection},
      {IoError::from_errno(EPIPE), NetworkResultKind::NoConnection},
      {IoError::from_errno(EINVAL), NetworkResultKind::NoConnection},
      {IoError::of_kind(IoErrorKind::UnexpectedEof, "eof"), NetworkResultKind::NoConnection},
      {IoError::from_errno(EHOSTUNREACH), NetworkResultKind::NoConnection},
      {IoError::from_errno(ENETUNREACH), NetworkResultKind::NoConnection},
      {IoError::from_errno(EADDRINUSE), NetworkResultKind::AlreadyExists},
      {IoError::from_errno(EADDRNOTAVAIL), NetworkResultKind::AlreadyExists},
      {IoError::of_kind(IoErrorKind::InvalidData, "bad"), NetworkResultKind::InvalidMessage},
      {IoError::from_errno(ETIMEDOUT), NetworkResultKind::Timeout},
      {IoError{IoErrorKind::Other, "x", 10051}, NetworkResultKind::NoConnection},
      {IoError{IoErrorKind::Other, "x", 118}, NetworkResultKind::NoConnection},
      {IoError::from_errno(EACCES), std::nullopt},
      {IoError::other("plain"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = io_error_to_network_result(IoResult<int>(Err(c.error)));
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << c.error.to_string();
      EXPECT_EQ(r->kind(), *c.kind) << c.error.to_string();
    } else {
      EXPECT_FALSE(r.has_value()) << c.error.to_string();
    }
  }
  auto ok = io_error_to_network_result(IoResult<int>(7));
  ASSERT_TRUE(ok && ok->is_value());
  // The first dereference opens the IoResult, the second the NetworkResult inside it.
  EXPECT_EQ(**ok, 7);
  auto invalid = io_error_to_network_result(IoResult<void>(Err(IoError::of_kind(IoErrorKind::InvalidData, "bad"))));
  // For invalid data the I/O error's message is carried over as the result's text.
  EXPECT_EQ(invalid->text(), "bad");
}

TEST(NetworkResult, LogOnlyNonValueUnderItsTarget) {
  LogCapture log;
  log_network_result(NetworkResult<int>::value(1), "op");
  log_network_result(network_result_no_connection_other<int>("refused"), "connect", " extra");
  auto events = log.events();
  // The value logged first leaves no event, so the single one belongs to the failed connect.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "network_result");
  EXPECT_EQ(events[0].level, LogLevel::Debug);
  EXPECT_TRUE(events[0].message.starts_with("No connection(refused) at "));
  // The extra text is appended exactly as passed, so the caller supplies the leading space.
  EXPECT_TRUE(events[0].message.ends_with(" in connect extra"));
  EXPECT_NE(events[0].message.find("tools_basics_test.cpp@"), std::string::npos);
}

// A name is refused when it begins with a reserved word, even if it goes on: "errors" and
// "enabled_x" fail. "al" and "enable_x" pass because they stop short of or differ from the
// reserved word, and "Error" passes because the match is case-sensitive.
TEST(LogFacility, NamesRefusedByReservedPrefix) {
  const char* ok[] = {"net", "stor::record_index", "contact_method", "dht", "al", "e", "enable_x", "Error"};
  for (auto n : ok) EXPECT_TRUE(log_facility_from_str(n)) << n;
  const char* reserved[] = {"allocations", "errors",   "debugger", "infos",     "tracer",
                            "warnings",    "commonality", "defaults", "enabled_x", "bristle"};
  for (auto n : reserved) {
    auto r = log_facility_from_str(n);
    // The one entry in this list that must be accepted: a near miss that shares only its first
    // letters with "brisel".
    if (std::string_view(n) == "bristle") {
      EXPECT_TRUE(r) << n;
      continue;
    }
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), (LogFacilityParseError{"log facility name can not start with a reserved name", n}));
  }
  auto syntax = log_facility_from_str("-net");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message, "first character of log facility name must be ASCII alphanumeric or '_'");
  EXPECT_EQ(log_facility_from_str("").error().message, "log facility name can not be empty");
  EXPECT_EQ(log_facility_from_str("ne t").error().message,
            "characters of log facility name must be ASCII alphanumeric or one of '-_:'");
}

// Unlike names, tags are compared as a whole: "#all" is refused but "#alls" passes, and "#common"
// is allowed although the name "commonality" is not.
TEST(LogFacility, TagsRefusedOnlyWhole) {
  for (auto t : {"#common", "#verbose", "#dht", "#alls", "#debugging"}) EXPECT_TRUE(log_facility_tag_from_str(t)) << t;
  for (auto t : {"#all", "#brisel", "#unspecified", "#warning", "#error", "#external"}) {
    auto r = log_facility_tag_from_str(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error(), (LogFacilityParseError{"log facility tag can not be a reserved tag", t}));
  }
  EXPECT_EQ(log_facility_tag_from_str("#").error().message, "log facility tag can not be empty");
  EXPECT_EQ(log_facility_tag_from_str("common").error().message, "log facility tags must begin with '#'");
  // The name check's error carries the name without '#'.
  EXPECT_EQ(log_facility_tag_from_str("#-x").error().value, "-x");
}

TEST(FlapDetector, SameInstantChangesReportOnceAtThreshold) {
  // Threshold 3 and a half-life of 30 s in microseconds. Each change of value adds 1 to the
  // penalty; the first observation only sets the starting value.
  FlapDetector<int> d(3, 30e6);
  EXPECT_FALSE(d.update(1000, 0));  // first observation
  EXPECT_FALSE(d.update(1000, 1));
  EXPECT_FALSE(d.update(1000, 0));
  EXPECT_TRUE(d.update(1000, 1));
  EXPECT_DOUBLE_EQ(d.penalty(), 3.0);
  // The penalty still grows to 4, but the detector has already reported and stays silent until
  // decay clears that state.
  EXPECT_FALSE(d.update(1000, 0));
  EXPECT_DOUBLE_EQ(d.penalty(), 4.0);
  // 60 s later: decays to 1, clears the latch, ends at 2 without a report.
  EXPECT_FALSE(d.update(1000 + 60'000'000, 1));
  EXPECT_NEAR(d.penalty(), 2.0, 1e-9);
  EXPECT_FALSE(d.flapping());
  // The penalty goes from 2 back to 3 and the latch was cleared, so a second report is due.
  EXPECT_TRUE(d.update(1000 + 60'000'000, 0));
}

TEST(FlapDetector, OneChangePerSecondReportsOnFourth) {
  FlapDetector<int> d(3, 30e6);
  d.update(1, 0);
  std::vector<double> penalties;
  bool reported_at[5] = {};
  for (int i = 1; i <= 4; ++i) {
    // i % 2 alternates 1, 0, 1, 0, so each call is a change from the one before.
    reported_at[i] = d.update(static_cast<std::uint64_t>(i) * 1'000'000, i % 2);
    penalties.push_back(d.penalty());
  }
  // One second of decay multiplies the penalty by 2^(-1/30), about 0.977, before 1 is added: 1,
  // 1.977, 2.932, 3.865. The threshold of 3 is therefore passed on the fourth change, not the
  // third. This vector counts from 0 and reported_at from 1, so penalties[3] belongs to
  // reported_at[4].
  EXPECT_NEAR(penalties[1], 1.977, 1e-3);
  EXPECT_NEAR(penalties[2], 2.932, 1e-3);
  EXPECT_NEAR(penalties[3], 3.865, 1e-3);
  EXPECT_FALSE(reported_at[3]);
  EXPECT_TRUE(reported_at[4]);
  // Repeated equal observation changes nothing.
  const auto before = d.last_change_us();
  d.update(9'000'000, 0);
  EXPECT_EQ(d.last_change_us(), before);
}

// A half-life of 0 turns decay off: two changes about 11.6 days apart still add up to exactly 2.
TEST(FlapDetector, ZeroHalfLifeNeverDecays) {
  FlapDetector<int> d(10, 0);
  d.update(1, 0);
  d.update(1, 1);
  d.update(1'000'000'000'000, 0);
  EXPECT_DOUBLE_EQ(d.penalty(), 2.0);
}

// Each transition moves the current state into `previous` and closes it at the time the new one
// begins: state 1 covers 10 to 20, state 2 covers 20 to 35, and state 3 is open from 35. The
// initial state has no predecessor, which ends the chain.
TEST(StateHistory, TransitionsChain) {
  StateHistory h(1, 10);
  h.transition(2, 20);
  h.transition(3, 35);
  EXPECT_EQ(h.state, 3);
  EXPECT_EQ(h.since_us, 35u);
  ASSERT_TRUE(h.previous);
  EXPECT_EQ(h.previous->state, 2);
  EXPECT_EQ(h.previous->since_us, 20u);
  EXPECT_EQ(h.previous->until_us, 35u);
  ASSERT_TRUE(h.previous->previous);
  EXPECT_EQ(h.previous->previous->state, 1);
  EXPECT_EQ(h.previous->previous->until_us, 20u);
  EXPECT_FALSE(h.previous->previous->previous);
}

TEST(RemoveDuplicates, KeepsFirstOccurrencesInOrder) {
  std::vector<int> empty;
  remove_duplicates(empty);
  EXPECT_TRUE(empty.empty());
  std::vector<std::string> unique = {"b", "a", "c"};
  remove_duplicates(unique);
  EXPECT_EQ(unique, (std::vector<std::string>{"b", "a", "c"}));
  // Duplicates need not be adjacent: the later 3s and the second 1 go, and the rest keep the order
  // of first appearance without being sorted.
  std::vector<int> dups = {3, 1, 3, 2, 1, 3};
  remove_duplicates(dups);
  EXPECT_EQ(dups, (std::vector<int>{3, 1, 2}));
}

}  // namespace
}  // namespace brisel
