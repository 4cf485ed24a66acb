/*
 * Tests logging, panics and secret holders by what they let out: a sink swapped in for the length
 * of a test collects log events, and secrets are formatted to show that their contents are
 * replaced by a marker.
 */
#include <gtest/gtest.h>

#include <vector>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {
namespace {

struct CapturedLog {
  LogLevel level;
  std::string target;
  std::string message;
  std::string key;
};

// The installed sink holds `this`, so a capture must stay at one address while it lives; nested
// captures must end in reverse order.
class KeyedLogCapture {
 public:
  KeyedLogCapture() {
    previous_ = set_log_sink([this](const LogEvent& e) {
      events.push_back({e.level, std::string(e.target), std::string(e.message), std::string(e.log_key)});
    });
  }
  // The body runs before `events` is destroyed, so the sink is replaced while its vector still
  // exists.
  ~KeyedLogCapture() { set_log_sink(previous_); }
  std::vector<CapturedLog> events;

 private:
  LogSink previous_;
};

TEST(Log, SinkReceivesEventsWithThreadLogKey) {
  KeyedLogCapture capture;
  BRISEL_INFO("net", "hello {}", 42);
  {
    ScopedLogKey key("node-a");
    BRISEL_WARN("rtab", "inside");
  }
  // Filtered before the sink, hence two events below from three calls.
  BRISEL_TRACE("net", "filtered out at the default level");
  ASSERT_EQ(capture.events.size(), 2u);
  EXPECT_EQ(capture.events[0].message, "hello 42");
  EXPECT_EQ(capture.events[0].key, "");
  EXPECT_EQ(capture.events[1].target, "rtab");
  EXPECT_EQ(capture.events[1].key, "node-a");
}

TEST(Panic, LogsAtErrorAndThrows) {
  KeyedLogCapture capture;
  EXPECT_THROW(panic("registry", "broken invariant"), Panic);
  ASSERT_EQ(capture.events.size(), 1u);
  EXPECT_EQ(capture.events[0].level, LogLevel::Error);
  EXPECT_EQ(capture.events[0].message, "broken invariant");
}

TEST(Secret, MoveLeavesSourceEmptyAndFormatsRedacted) {
  const std::uint8_t raw[] = {1, 2, 3};
  SecretBytes a{std::span<const std::uint8_t>(raw)};
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.size(), 3u);
  // The clone is a separate object, so equality here compares contents.
  EXPECT_EQ(b, b.clone());
  EXPECT_EQ(fmt::format("{}", b), "<redacted>");
  SecretString s("hunter2");
  EXPECT_EQ(fmt::format("{}", s), "<redacted>");
  EXPECT_EQ(s.view(), "hunter2");
}

}  // namespace
}  // namespace brisel
