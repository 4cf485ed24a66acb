// Log keys, log facility declarations and the per-node facility table.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"

namespace brisel {
namespace {

// Checks four process-wide logging pieces: interned log keys, validation of facility names and
// tags, the table that maps a log key to its facilities, and the loggers that timed operations
// report through. Keys built by make_log_key share one pool with intern_text, and a table entry
// begins as a copy of the default map that declarations then extend. Because the table, the log
// sink and the maximum level outlive a test, the tests use keys of their own, unregister them and
// put the former sink and level back.
TEST(LogKey, ProgramNameAloneOrWithNamespaceAndInterned) {
  EXPECT_EQ(make_log_key("p", ""), "p");
  EXPECT_EQ(make_log_key("p", "n"), "p|n");
  // Equal text would not prove interning, so the data pointers are compared: two separate calls
  // must give the same storage.
  EXPECT_EQ(make_log_key("p", "").data(), make_log_key("p", "").data());
  EXPECT_EQ(make_log_key("p", "n").data(), make_log_key("p", "n").data());
  EXPECT_EQ(intern_text("p|n").data(), make_log_key("p", "n").data());
}

TEST(LogFacilityDeclaration, NamesAndTagsPassTheChecksFirstFailureWins) {
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::optional<BriselAPIError> error;
  };
  // An error carries the text that failed. A tag without '#' is quoted whole, while one that fails
  // the character check is quoted without its '#', so "#-x" gives "-x". In that same case "#a b"
  // is bad too, but only the earlier tag is reported.
  const std::vector<Case> cases = {
      {"pstore", {"#common"}, std::nullopt},
      {"net:rpc-x", {"#common", "#net:rpc-x", "#9x"}, std::nullopt},
      {"", {}, BriselAPIError::parse_error("log facility name can not be empty", "")},
      {"-x", {}, BriselAPIError::parse_error("first character of log facility name must be ASCII alphanumeric or '_'", "-x")},
      {"a b", {}, BriselAPIError::parse_error("characters of log facility name must be ASCII alphanumeric or one of '-_:'", "a b")},
      {"errors", {}, BriselAPIError::parse_error("log facility name can not start with a reserved name", "errors")},
      {"tstore", {"common"}, BriselAPIError::parse_error("log facility tags must begin with '#'", "common")},
      {"tstore", {"#"}, BriselAPIError::parse_error("log facility tag can not be empty", "#")},
      {"tstore", {"#common", "#-x", "#a b"},
       BriselAPIError::parse_error("first character of log facility name must be ASCII alphanumeric or '_'", "-x")},
      {"tstore", {"#brisel"}, BriselAPIError::parse_error("log facility tag can not be a reserved tag", "#brisel")},
  };
  for (const auto& c : cases) {
    // The views point into the strings of c.tags, which outlive the try_new call below.
    std::vector<std::string_view> views(c.tags.begin(), c.tags.end());
    // try_new takes an initializer list; build the call for up to three tags.
    Result<LogFacility, BriselAPIError> r =
        views.size() == 0   ? LogFacility::try_new(c.name, {})
        : views.size() == 1 ? LogFacility::try_new(c.name, {views[0]})
        : views.size() == 2 ? LogFacility::try_new(c.name, {views[0], views[1]})
                            : LogFacility::try_new(c.name, {views[0], views[1], views[2]});
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->tags, c.tags);
    }
  }
}

// Builds the facility directly instead of through try_new, so the table tests depend on merging
// alone and not on the name checks.
LogFacility facility(std::string name, std::vector<std::string> tags) { return LogFacility{std::move(name), std::move(tags)}; }

TEST(LogFacilityTable, KeysStartWithTheDefaultMapAndGainTheirDeclarations) {
  const std::string key = "facility-test|defaults";
  // An empty declaration list still creates the entry, which then holds just the default map.
  ASSERT_TRUE(register_log_facilities(key, {}));
  const auto& defaults = default_log_facility_map();
  ASSERT_EQ(defaults.size(), 8u);
  for (const char* name : {"attach", "corectx", "compression", "registry", "brisel_core", "brisel_tools",
                           "brisel_core::*", "brisel_tools::*"}) {
    EXPECT_EQ(defaults.at(name), (std::set<std::string>{"#common", "#brisel"})) << name;
  }
  EXPECT_EQ(log_facility_table()->at(key), defaults);

  // Declarations add to the sets; a name declared twice keeps one set.
  ASSERT_TRUE(register_log_facilities(key, {{facility("pstore", {"#common"})},
                                            {facility("pstore", {"#store"}), facility("tstore", {})}}));
  auto snapshot = log_facility_table();
  // Neither declaration names "#brisel", yet the set has it, so registering adds that tag itself.
  // For tstore, declared without tags, it is the only one.
  EXPECT_EQ(snapshot->at(key).at("pstore"), (std::set<std::string>{"#brisel", "#common", "#store"}));
  EXPECT_EQ(snapshot->at(key).at("tstore"), (std::set<std::string>{"#brisel"}));
  // Eight defaults plus pstore and tstore make 10; the second pstore declaration adds no entry.
  EXPECT_EQ(snapshot->at(key).size(), 10u);

  // A snapshot stays as it was while writers replace the table.
  ASSERT_TRUE(unregister_log_facilities(key));
  EXPECT_TRUE(snapshot->contains(key));
  EXPECT_FALSE(log_facility_table()->contains(key));
  EXPECT_TRUE(unregister_log_facilities(key));  // absent: fine
}

// Four threads register ten keys each, 40 in all. If a writer replaced the table from a stale
// copy, another writer's key would vanish and the lookup after the joins would miss it.
TEST(LogFacilityTable, ConcurrentWritersOfDifferentKeysAreNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string key = "facility-race|" + std::to_string(t) + "-" + std::to_string(r);
        // A failed assertion here leaves only this thread's lambda; the main thread goes on to the
        // joins and the lookups.
        ASSERT_TRUE(register_log_facilities(key, {{facility("net", {"#common"})}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto table = log_facility_table();
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string key = "facility-race|" + std::to_string(t) + "-" + std::to_string(r);
      EXPECT_TRUE(table->contains(key)) << key;
      // Removal changes the live table, not the snapshot being searched, so the remaining lookups
      // still hold.
      unregister_log_facilities(key);
    }
  }
}

TEST(TimedOperationLoggers, LogTheLabelAtDebugUnderTheComponentsTargetAndKey) {
  struct Seen {
    LogLevel level;
    std::string target, message, key;
  };
  std::vector<Seen> seen;
  auto previous_level = max_log_level();
  set_max_log_level(LogLevel::Debug);
  // The sink captures seen by reference, so it must be taken out before seen goes out of scope.
  // That happens ahead of the assertions, since a failing ASSERT_EQ would leave the test early.
  auto previous = set_log_sink([&](const LogEvent& e) {
    seen.push_back({e.level, std::string(e.target), std::string(e.message), std::string(e.log_key)});
  });
  duration_limit_logger("rpc", make_log_key("app", "x"), "RPCProcessor::question render_signed_operation")(
      "Duration limit exceeded: 200.000ms");
  // The time is in microseconds: 1'200'000 is printed as 1.200s.
  slow_operation_reporter("net", make_log_key("app", "x"), "NetworkManager::build_envelope")(1'200'000);
  set_log_sink(previous);
  set_max_log_level(previous_level);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, LogLevel::Debug);
  EXPECT_EQ(seen[0].target, "rpc");
  EXPECT_EQ(seen[0].message, "RPCProcessor::question render_signed_operation: Duration limit exceeded: 200.000ms");
  EXPECT_EQ(seen[0].key, "app|x");
  EXPECT_EQ(seen[1].target, "net");
  EXPECT_EQ(seen[1].message, "NetworkManager::build_envelope slow: 1.200s");
  EXPECT_EQ(seen[1].key, "app|x");
  EXPECT_EQ(rpc_timeout_limit(), 5'000'000u);
}

}  // namespace
}  // namespace brisel
