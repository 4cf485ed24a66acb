// Node start-up and shutdown: identities, log keys, callbacks, refusals and roll-back, with small
// recording components in place of the real ones.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <variant>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/component.hpp"
#include "brisel-core/src/logging/api_callbacks.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/testing/call_journal.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

using Journal = brisel::testing::CallJournal;

// The start-up line's list form, built here by hand: each name quoted, ", " between, in brackets.
std::string features_line() {
  std::string line = "Features:     [";
  // After the first name the line ends in a quote, not a bracket, so the separator goes before
  // later names and no trailing one has to be removed. Names a and b give ["a", "b"], and no names
  // give [].
  for (const auto& name : framework_feature_names()) {
    if (line.back() != '[') line += ", ";
    line += '"' + name + '"';
  }
  return line + "]";
}

// Script for one Stub: where it records its calls and which step fails. An unset error means that
// step succeeds, so a default Plan describes a component that always works, once it has been given
// a journal.
struct Plan {
  std::shared_ptr<Journal> journal;
  std::optional<ComponentError> init_error;
  std::optional<ComponentError> post_init_error;
};

// N gives each instantiation its own type and its own name, so two can be registered in the same
// registry. Lifecycle calls are written to the journal before the outcome is decided, which is why
// a failing init or post_init still shows up in the expected call lists.
template <int N>
class Stub final : public BriselComponent {
 public:
  // The body reads plan_ because the parameter has already been moved from. The journal pointer
  // must be set by now, as it is dereferenced at once.
  Stub(const BriselComponentRegistry& registry, Plan plan) : BriselComponent(registry), plan_(std::move(plan)) {
    plan_.journal->add("new " + std::string(name()));
  }
  std::string_view name() const override {
    // The static keeps the string alive for the returned view, and each N has its own copy.
    static const std::string n = "Stub" + std::to_string(N);
    return n;
  }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override {
    plan_.journal->add("init " + std::string(name()));
    if (plan_.init_error) co_return Err(*plan_.init_error);
    co_return ComponentResult{};
  }
  boost::asio::awaitable<ComponentResult> post_init() override {
    plan_.journal->add("post_init " + std::string(name()));
    if (plan_.post_init_error) co_return Err(*plan_.post_init_error);
    co_return ComponentResult{};
  }
  boost::asio::awaitable<void> pre_terminate() override {
    plan_.journal->add("pre_terminate " + std::string(name()));
    co_return;
  }
  boost::asio::awaitable<void> terminate() override {
    plan_.journal->add("terminate " + std::string(name()));
    co_return;
  }

 private:
  Plan plan_;
};

// Takes over the log sink for its own lifetime and puts the previous one back when destroyed.
// Strings are copied out of the event, so a captured entry does not depend on storage owned by the
// logging call.
class StartupLogCapture {
 public:
  struct Event {
    LogLevel level;
    std::string target;
    std::string message;
    std::string log_key;
  };
  StartupLogCapture() {
    // The sink holds a pointer to this object, so the capture must stay at one address while it is
    // installed.
    previous_ = set_log_sink([this](const LogEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back({e.level, std::string(e.target), std::string(e.message), std::string(e.log_key)});
    });
  }
  ~StartupLogCapture() { set_log_sink(previous_); }
  // Hands over the events and leaves the list empty, so a second call returns just what was logged
  // since the first. Tests rely on this to separate start-up lines from shutdown lines.
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  LogSink previous_;
};

// Builds and runs nodes made of two stubs that share one journal, one shutdown counter and one log
// capture. Since logs is the last member it is destroyed first, so the previous sink is back
// before the runtime goes away.
class StartupTest : public ::testing::Test {
 protected:
  BriselConfig config(std::string program, std::string ns = "") {
    auto c = new_default_config(program, "org", "org", "/tmp/brisel-startup-test", "/tmp/brisel-startup-test");
    c.namespace_ = std::move(ns);
    return c;
  }

  // Stub1 always works and the argument scripts Stub2, so an injected failure comes after Stub1
  // has already passed the same step. The journal is filled in here, which lets callers leave it
  // null in their Plan; the lambda is mutable because it writes to its captured copy.
  std::function<void(BriselComponentRegistry&)> components(Plan second = {}) {
    return [this, second](BriselComponentRegistry& r) mutable {
      r.register_with<Stub<1>>(Plan{journal, {}, {}});
      second.journal = journal;
      r.register_with<Stub<2>>(second);
    };
  }

  APIResult<BriselAPI> start(BriselConfig c, Plan second = {}) {
    // The callback holds its own reference to the counter instead of pointing at the fixture.
    // Updates of other kinds are ignored.
    auto counter = shutdown_updates;
    UpdateCallback callback = [counter](BriselUpdate update) {
      if (std::holds_alternative<BriselShutdown>(update.detail)) ++*counter;
    };
    return runtime.block_on(api_startup_with(std::move(callback), std::move(c), components(std::move(second))));
  }

  // The number of shutdown updates the application received.
  int stop(const BriselAPI& api) {
    // The counter is shared by all nodes of a test, so the difference is what belongs to this
    // call: with two nodes stopped in turn, each stop gives 1 although the total reaches 2.
    const int before = *shutdown_updates;
    runtime.block_on(api.shutdown());
    return *shutdown_updates - before;
  }

  std::shared_ptr<std::atomic<int>> shutdown_updates = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Runtime runtime{2};
  StartupLogCapture logs;
};

TEST_F(StartupTest, StartLogsItsLinesAndShutdownReversesEverything) {
  auto node = start(config("zantle-start", "ns1"));
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_TRUE(node_is_running({"zantle-start", "ns1"}));
  EXPECT_TRUE(api_callback("zantle-start|ns1"));
  EXPECT_TRUE(log_facility_table()->contains("zantle-start|ns1"));

  std::vector<std::string> lines;
  for (const auto& e : logs.take()) {
    // The key is checked on events of any target, but the exact line list covers corectx alone, so
    // components may log during start-up without upsetting it.
    EXPECT_EQ(e.log_key, "zantle-start|ns1") << e.message;
    if (e.target == "corectx") lines.push_back(e.message);
  }
  // Order and label padding are part of the expectation. The version is written out as a literal
  // and has to be edited here when it changes.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Brisel API starting up", "Build Target: " + std::string(build_target()),
                       "Program Name: zantle-start", "Namespace:    ns1", features_line(),
                       "Version:      0.5.7", "Brisel API startup complete"}));

  EXPECT_EQ(stop(*node), 1);
  // Start-up steps run in registration order and both shutdown phases in reverse. Each phase
  // finishes for both stubs before the next begins, so no terminate comes before the last
  // pre_terminate.
  EXPECT_EQ(journal->take(),
            (std::vector<std::string>{"new Stub1", "new Stub2", "init Stub1", "init Stub2", "post_init Stub1",
                                      "post_init Stub2", "pre_terminate Stub2", "pre_terminate Stub1",
                                      "terminate Stub2", "terminate Stub1"}));
  std::vector<std::string> shutdown_lines;
  // No target filter this time: a line from anywhere during shutdown would fail the comparison.
  for (const auto& e : logs.take()) shutdown_lines.push_back(e.message);
  EXPECT_EQ(shutdown_lines, (std::vector<std::string>{"Brisel API shutting down", "Brisel API shutdown complete"}));
  EXPECT_FALSE(node_is_running({"zantle-start", "ns1"}));
  EXPECT_FALSE(api_callback("zantle-start|ns1"));
  EXPECT_FALSE(log_facility_table()->contains("zantle-start|ns1"));
}

TEST_F(StartupTest, FeatureNamesAreSixteenDistinctNamesInOrderAndTheVersionHasThreeNumbers) {
  const auto names = framework_feature_names();
  EXPECT_EQ(names.size(), 16u);
  // Only what the build has: no TLS transport exists.
  EXPECT_EQ(std::find(names.begin(), names.end(), "tls"), names.end());
  for (const std::string_view built : {"protocol-tcp", "protocol-udp", "protocol-ws", "private-routes", "dht"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), built), names.end()) << built;
  }
  // The predicate matches a neighbour pair whose left name is greater than or equal to the right
  // one, so finding none proves both the order and the absence of duplicates.
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end())
      << "not strictly ascending";
  EXPECT_EQ(framework_feature_names(), names) << "a fixed list";
  EXPECT_TRUE(std::regex_match(framework_version_text(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
      << framework_version_text();
}

TEST_F(StartupTest, SameIdentityTwiceIsRefusedAndTheFirstNodeRunsOn) {
  auto first = start(config("zantle-twice"));
  ASSERT_TRUE(first);
  // Drops the first node's entries, so the empty journal below speaks for the second start alone.
  journal->take();
  auto second = start(config("zantle-twice"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), BriselAPIError::already_initialized());
  EXPECT_TRUE(journal->take().empty());  // nothing was constructed for the second
  EXPECT_TRUE(node_is_running({"zantle-twice", ""}));
  // Both starts use the same key, so the refused one must not remove the callback the first one
  // registered.
  EXPECT_TRUE(api_callback("zantle-twice"));
  EXPECT_EQ(stop(*first), 1);
}

TEST_F(StartupTest, TwoNamespacesRunSideBySideUnderTheirOwnKeys) {
  auto a = start(config("app", "a"));
  auto b = start(config("app", "b"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->log_key(), "app|a");
  EXPECT_EQ(b->log_key(), "app|b");
  EXPECT_TRUE(api_callback("app|a") && api_callback("app|b"));
  for (const auto& e : logs.take()) EXPECT_TRUE(e.log_key == "app|a" || e.log_key == "app|b") << e.message;

  EXPECT_EQ(stop(*a), 1);
  EXPECT_TRUE(node_is_running({"app", "b"}));
  EXPECT_TRUE(api_callback("app|b"));
  EXPECT_FALSE(api_callback("app|a"));
  EXPECT_EQ(stop(*b), 1);
  // This looks at the whole table, not one key, so it holds only when no other node in the process
  // still has a callback registered.
  EXPECT_FALSE(api_callback_table_exists());
}

TEST_F(StartupTest, EmptyNamespaceHasNoNamespaceLineAndTheProgramNameIsTheKey) {
  auto node = start(config("zantle-plain"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->log_key(), "zantle-plain");
  for (const auto& e : logs.take()) {
    EXPECT_FALSE(e.message.starts_with("Namespace:")) << e.message;
    EXPECT_EQ(e.log_key, "zantle-plain");
  }
  stop(*node);
}

TEST_F(StartupTest, RefusedConfigurationStartsNothing) {
  auto c = config("zantle-bad");
  // One is below the accepted range of 32 to 512. The refusal has to come before the first log
  // line, before any component is constructed and before the identity is registered, as the checks
  // below show.
  c.network.max_connections = 1;
  auto node = start(std::move(c));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), BriselAPIError::generic(
                              "max connections must be in the range 32-512 in config key 'network.max_connections'"));
  EXPECT_TRUE(logs.take().empty());
  EXPECT_TRUE(journal->take().empty());
  EXPECT_FALSE(api_callback("zantle-bad"));
  EXPECT_FALSE(node_is_running({"zantle-bad", ""}));
}

TEST_F(StartupTest, FailingComponentsComeBackAsTheirErrorAndTheIdentityIsFreeAgain) {
  struct Case {
    const char* what;
    Plan plan;
    BriselAPIError expected;
    std::vector<std::string> calls;
  };
  // Stub2 fails in each case. A component whose init failed is not terminated, so only Stub1 is.
  // After a failed post_init both had been initialised and both are terminated, but pre_terminate
  // goes only to Stub1, whose post_init succeeded. An API error comes back unchanged, while a
  // plain message becomes an internal error.
  const std::vector<Case> cases = {
      {"init with API error",
       Plan{nullptr, BriselAPIError::try_again("locked"), std::nullopt},
       BriselAPIError::try_again("locked"),
       {"new Stub1", "new Stub2", "init Stub1", "init Stub2", "terminate Stub1"}},
      {"init with a message",
       Plan{nullptr, ComponentError::message("disk gone"), std::nullopt},
       BriselAPIError::internal("disk gone"),
       {"new Stub1", "new Stub2", "init Stub1", "init Stub2", "terminate Stub1"}},
      {"post_init fails",
       Plan{nullptr, std::nullopt, BriselAPIError::no_connection("offline")},
       BriselAPIError::no_connection("offline"),
       {"new Stub1", "new Stub2", "init Stub1", "init Stub2", "post_init Stub1", "post_init Stub2",
        "pre_terminate Stub1", "terminate Stub2", "terminate Stub1"}},
  };
  // All cases reuse one identity, so each later start also depends on the previous roll-back
  // having freed it.
  for (const auto& c : cases) {
    auto node = start(config("zantle-fail"), c.plan);
    ASSERT_FALSE(node) << c.what;
    EXPECT_EQ(node.error(), c.expected) << c.what;
    EXPECT_EQ(journal->take(), c.calls) << c.what;
    EXPECT_FALSE(api_callback("zantle-fail")) << c.what;
    EXPECT_FALSE(node_is_running({"zantle-fail", ""})) << c.what;
    // A failed init leaves the facilities registered; a failed post_init terminated the node.
    EXPECT_EQ(log_facility_table()->contains("zantle-fail"), !c.plan.post_init_error) << c.what;
    // Removes the entry a failed init leaves behind, so the next case begins without it.
    unregister_log_facilities("zantle-fail");
  }
  // A working start of the same identity afterwards.
  auto node = start(config("zantle-fail"));
  ASSERT_TRUE(node);
  stop(*node);
}

TEST_F(StartupTest, ShuttingDownTwiceDoesNothingTheSecondTimeAndTheIdentityCanStartAgain) {
  auto node = start(config("zantle-again"));
  ASSERT_TRUE(node);
  // A copy taken while the node runs, so that the shutdown sequence can be called directly later,
  // bypassing the API object's own check.
  BriselComponentRegistry kept = *node->core_context();
  EXPECT_EQ(stop(*node), 1);
  logs.take();
  journal->take();
  EXPECT_EQ(stop(*node), 0);  // the API is shut down already
  int updates = 0;
  runtime.block_on(core_shutdown_sequence(kept, [&](const UpdateCallback&) { ++updates; }));
  EXPECT_EQ(updates, 0);  // the identity is no longer running: nothing logged, nothing called
  for (const auto& e : logs.take()) EXPECT_NE(e.target, "corectx") << e.message;
  EXPECT_TRUE(journal->take().empty());

  auto again = start(config("zantle-again"));
  ASSERT_TRUE(again);
  // The old registry is still held by kept, so this compares two live registries and shows that a
  // restart builds a new one.
  EXPECT_FALSE(again->core_context()->same_registry(kept));
  EXPECT_EQ(stop(*again), 1);
}

TEST_F(StartupTest, ATuningSectionThatDiffersIsReportedAndIgnored) {
  auto same = config("zantle-tuned");
  // A section equal to the built-in values must pass without a warning; only a difference is
  // reported.
  same.internal = builtin_internal_config();
  auto node = start(std::move(same));
  ASSERT_TRUE(node);
  for (const auto& e : logs.take()) EXPECT_NE(e.level, LogLevel::Warn) << e.message;
  stop(*node);

  auto differing = config("zantle-tuned");
  differing.internal = builtin_internal_config();
  differing.internal->network.rpc.timeout_ms = 1;  // would fail validation if it were read
  // The start succeeds despite the invalid timeout, which shows that the section was not used.
  node = start(std::move(differing));
  ASSERT_TRUE(node);
  std::vector<std::string> warnings;
  for (const auto& e : logs.take()) {
    if (e.level == LogLevel::Warn) warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "BriselConfig.internal footgun tuning was provided but the 'footgun-config' feature is "
                          "not enabled; ignoring it and using built-in defaults"}));
  stop(*node);
}

// Works on the table directly, without a node. The callbacks are empty because they are stored and
// never called.
TEST(ApiCallbackTable, OneCallbackPerKeyAndTheTableGoesWithItsLastEntry) {
  ASSERT_TRUE(add_api_callback("cb-one", UpdateCallback{}));
  EXPECT_EQ(add_api_callback("cb-one", UpdateCallback{}).error(), BriselAPIError::already_initialized());
  ASSERT_TRUE(add_api_callback("cb-two", UpdateCallback{}));
  // Succeeds because the refused duplicate left the original entry in place.
  ASSERT_TRUE(remove_api_callback("cb-one"));
  EXPECT_EQ(remove_api_callback("cb-one").error(), BriselAPIError::not_initialized());
  EXPECT_TRUE(api_callback_table_exists());
  ASSERT_TRUE(remove_api_callback("cb-two"));
  EXPECT_FALSE(api_callback_table_exists());
  // The answer is the same as for a missing key in an existing table, although here the table
  // itself is gone.
  EXPECT_EQ(remove_api_callback("cb-two").error(), BriselAPIError::not_initialized());
  ASSERT_TRUE(add_api_callback("cb-one", UpdateCallback{}));  // a fresh table
  EXPECT_TRUE(api_callback_table_exists());
  ASSERT_TRUE(remove_api_callback("cb-one"));
}

}  // namespace
}  // namespace brisel
