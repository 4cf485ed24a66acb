// The component registry: lifecycle order, roll-back, refusals, lookups and log keys, with small
// components that record what the registry asks of them.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/testing/call_journal.hpp"

namespace brisel {
namespace {

using Journal = brisel::testing::CallJournal;

// Script for one test component: what it is called, which steps fail, and where init has to wait.
// Components of one test share the journal, so their calls end up in a single list whose order can
// be compared.
struct Behaviour {
  std::shared_ptr<Journal> journal;
  std::string name;
  // When set, init still writes its journal entry and then returns this error.
  std::optional<ComponentError> init_error;
  std::optional<ComponentError> post_init_error;
  std::vector<LogFacility> facilities;
  // Both gate pointers are borrowed, so the timer and the flag must outlive the init that uses
  // them.
  boost::asio::steady_timer* init_gate = nullptr;  // init waits until the gate is cancelled
  WaitableValue<bool>* at_gate = nullptr;          // set when init reaches the gate
};

// Component that writes each lifecycle call to the journal before doing anything else, so a call
// that later fails or waits is still on record.
class Recording : public BriselComponent {
 public:
  Recording(const BriselComponentRegistry& registry, Behaviour b) : BriselComponent(registry), b_(std::move(b)) {}
  // The view points into b_.name and is valid as long as the component lives.
  std::string_view name() const override { return b_.name; }
  std::vector<LogFacility> log_facilities() const override { return b_.facilities; }
  boost::asio::awaitable<ComponentResult> init() override {
    b_.journal->add("init " + b_.name);
    if (b_.init_gate) {
      // Raised before the wait begins, so a test that sees the flag knows init has started and has
      // not finished.
      if (b_.at_gate) b_.at_gate->set(true);
      boost::system::error_code ec;
      // Cancelling the timer ends the wait with an error. It is redirected into ec, since a plain
      // use_awaitable would throw it, and it is then ignored because cancellation is the signal to
      // go on.
      co_await b_.init_gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    // Checked after the gate, so a component can be held first and fail afterwards.
    if (b_.init_error) co_return Err(*b_.init_error);
    co_return ComponentResult{};
  }
  // The journal entry precedes the error, which is why a failing component shows a post_init entry
  // in the expected lists.
  boost::asio::awaitable<ComponentResult> post_init() override {
    b_.journal->add("post_init " + b_.name);
    if (b_.post_init_error) co_return Err(*b_.post_init_error);
    co_return ComponentResult{};
  }
  boost::asio::awaitable<void> pre_terminate() override {
    b_.journal->add("pre_terminate " + b_.name);
    co_return;
  }
  boost::asio::awaitable<void> terminate() override {
    b_.journal->add("terminate " + b_.name);
    co_return;
  }

 private:
  Behaviour b_;
};

// Distinct concrete types, as the registry keys components by type.
struct A : Recording { using Recording::Recording; };
struct B : Recording { using Recording::Recording; };
struct C : Recording { using Recording::Recording; };
// Stays out of the registries in these tests, so asking for it gives a miss.
struct NeverRegistered : Recording { using Recording::Recording; };

// Owned copies of a log event's fields, so that they can be read after the sink call has returned.
struct CoreRegistryCaptured {
  LogLevel level;
  std::string target;
  std::string message;
  std::string log_key;
};

// Collects log events for as long as it lives and then puts the previous sink back. The installed
// sink holds this object's address, so the object must not be moved or copied while it is active.
class CoreRegistryLogCapture {
 public:
  CoreRegistryLogCapture() {
    previous_ = set_log_sink([this](const LogEvent& e) {
      // Events may arrive from a runtime thread while the test thread reads the list.
      std::lock_guard lock(mutex_);
      events_.push_back({e.level, std::string(e.target), std::string(e.message), std::string(e.log_key)});
    });
  }
  ~CoreRegistryLogCapture() { set_log_sink(previous_); }
  // Returns a copy taken under the lock, so callers can walk the list while logging goes on.
  std::vector<CoreRegistryCaptured> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Must not take the lock itself: events() already locks mutex_, and a std::mutex cannot be
  // locked twice by one thread.
  std::vector<std::string> messages(LogLevel level) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<CoreRegistryCaptured> events_;
  LogSink previous_;
};

// Builds options without running validation. The program name and namespace decide the node's log
// key: "app" with "ns" gives "app|ns", while an empty namespace leaves the program name alone.
BriselStartupOptions options(std::string program, std::string ns = "") {
  auto config = new_default_config(program, "org", "org", "/tmp/brisel-registry-test", "/tmp/brisel-registry-test");
  config.namespace_ = std::move(ns);
  return BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(config))};
}

class RegistryTest : public ::testing::Test {
 protected:
  // A component that succeeds at each step. The last member, at_gate, is left out of the list and
  // takes its null default.
  Behaviour make(std::string name) { return Behaviour{journal, std::move(name), {}, {}, {}, nullptr}; }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // Blocks the test thread until the operation has finished, so the checks after a call see its
    // complete effect.
    return runtime.block_on(std::move(op));
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Runtime runtime{1};
  // Declared last and therefore destroyed first: the previous sink is back in place before the
  // runtime and the journal go away.
  CoreRegistryLogCapture logs;
};

TEST_F(RegistryTest, StartAndShutdownVisitComponentsInOrderAndReverse) {
  BriselComponentRegistry registry(options("order"));
  registry.register_with<A>(make("A"));
  registry.register_with<B>(make("B"));
  registry.register_with<C>(make("C"));

  struct Ping {};
  // The result of post tells whether the bus is running: refused before init, accepted after it,
  // and refused again once the registry has terminated.
  EXPECT_FALSE(registry.event_bus().post(Ping{}));  // the bus starts with the node
  ASSERT_TRUE(run(registry.registry_init()));
  EXPECT_TRUE(registry.event_bus().post(Ping{}));
  ASSERT_TRUE(run(registry.registry_post_init()));
  run(registry.registry_pre_terminate());
  run(registry.registry_terminate());
  EXPECT_FALSE(registry.event_bus().post(Ping{}));

  // Each phase runs through the whole list before the next one starts. The two start phases follow
  // registration order and the two stop phases run backwards, so a component stops before those
  // registered ahead of it.
  EXPECT_EQ(journal->take(),
            (std::vector<std::string>{"init A", "init B", "init C", "post_init A", "post_init B", "post_init C",
                                      "pre_terminate C", "pre_terminate B", "pre_terminate A", "terminate C",
                                      "terminate B", "terminate A"}));
  // A clean run gives no warnings, which also shows that the registry's own references are not
  // reported as extra ones.
  EXPECT_TRUE(logs.messages(LogLevel::Warn).empty());
  EXPECT_TRUE(logs.messages(LogLevel::Error).empty());
  registry.release_components();
}

TEST_F(RegistryTest, FailingInitRollsBackTheInitialisedOnesAndReturnsItsError) {
  BriselComponentRegistry registry(options("rollback"));
  auto b = make("B");
  // An API error is stored as a component error here; the checks below show that it comes out of
  // registry_init still recognisable as an API error.
  b.init_error = BriselAPIError::try_again("disk busy");
  registry.register_with<A>(make("A"));
  registry.register_with<B>(std::move(b));
  registry.register_with<C>(make("C"));

  auto result = run(registry.registry_init());
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is_api_error());
  EXPECT_EQ(*result.error().api_error(), BriselAPIError::try_again("disk busy"));
  // Only A had finished its init, so only A is terminated. B failed in its own init and gets no
  // terminate, and C was not reached.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"init A", "init B", "terminate A"}));

  auto events = logs.events();
  // Exactly one event: the failure is logged and the roll-back adds nothing of its own.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].target, "registry");
  EXPECT_EQ(events[0].message, "Error initializing component 'B': TryAgain: disk busy");
  EXPECT_EQ(events[0].log_key, "rollback");

  // Still not initialised: terminating only complains.
  run(registry.registry_terminate());
  // An empty journal shows that A, already terminated by the roll-back, is not terminated a second
  // time.
  EXPECT_TRUE(journal->take().empty());
  EXPECT_EQ(logs.messages(LogLevel::Error).back(), "not initialized");
  registry.release_components();
}

TEST_F(RegistryTest, FailingPostInitPreTerminatesThePostInitialisedOnesInReverse) {
  BriselComponentRegistry registry(options("postfail"));
  auto c = make("C");
  c.post_init_error = ComponentError::message("no route");
  registry.register_with<A>(make("A"));
  registry.register_with<B>(make("B"));
  registry.register_with<C>(std::move(c));

  ASSERT_TRUE(run(registry.registry_init()));
  // Takes out the init entries, so the next comparison starts with the post_init phase.
  journal->take();
  auto result = run(registry.registry_post_init());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ComponentError::message("no route"));
  // C failed its own post_init, so pre_terminate goes to B and A alone, last one first.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"post_init A", "post_init B", "post_init C",
                                                       "pre_terminate B", "pre_terminate A"}));
  // Unlike a failing init, this failure is handed to the caller without an error in the log.
  EXPECT_TRUE(logs.messages(LogLevel::Error).empty());
  // Still initialised: the caller terminates.
  run(registry.registry_terminate());
  // C is terminated as well: its init had succeeded, and terminate pairs with init, not with
  // post_init.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"terminate C", "terminate B", "terminate A"}));
  registry.release_components();
}

TEST_F(RegistryTest, LifecycleRefusalsInTheWrongState) {
  BriselComponentRegistry registry(options("states"));
  registry.register_with<A>(make("A"));

  auto early = run(registry.registry_post_init());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), ComponentError::message("not initialized"));
  run(registry.registry_pre_terminate());
  run(registry.registry_terminate());
  // The two stop calls return nothing, so their refusal can be seen in the log alone, with one
  // line for each call.
  EXPECT_EQ(logs.messages(LogLevel::Error), (std::vector<std::string>{"not initialized", "not initialized"}));

  ASSERT_TRUE(run(registry.registry_init()));
  auto again = run(registry.registry_init());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ComponentError::message("already initialized"));
  // A plain message has no API kind of its own and is turned into an internal error with the same
  // text.
  EXPECT_EQ(api_error_from_report(again.error()), BriselAPIError::internal("already initialized"));
  run(registry.registry_terminate());
  // The refused second init did not reach the component. Terminating straight after init also
  // works, without post_init or pre_terminate in between.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"init A", "terminate A"}));
  registry.release_components();
}

TEST_F(RegistryTest, OverlappingLifecycleOperationsAreRefusedNotQueued) {
  BriselComponentRegistry registry(options("overlap"));
  // Set to the latest possible time so that it does not run out by itself; cancel() is what opens
  // the gate.
  boost::asio::steady_timer gate(runtime.executor(), boost::asio::steady_timer::time_point::max());
  auto a = make("A");
  WaitableValue<bool> at_gate;
  a.init_gate = &gate;
  a.at_gate = &at_gate;
  registry.register_with<A>(std::move(a));

  // The coroutine uses the lambda's captures, and the lambda is a temporary. That holds because
  // run blocks within the same full expression, which keeps the lambda alive until the coroutine
  // is done.
  auto outcome = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    // Spawned so that the first init stays in progress while this coroutine makes the competing
    // calls.
    auto first = spawn(registry.registry_init());
    std::vector<std::string> seen;
    // A limited wait, so an init that does not get to the gate fails the test without hanging it.
    if (!co_await timeout(10'000, at_gate.wait())) {
      ADD_FAILURE() << "init never reached the gate";
      // The spawned init uses the registry and the gate, so it is released and joined before this
      // coroutine gives up.
      gate.cancel();
      (void)co_await first.join();
      co_return seen;
    }
    // Awaited directly while the first init is held at the gate. If the registry queued the call,
    // it would wait for an init that ends only after the cancel further down.
    auto post = co_await registry.registry_post_init();
    seen.push_back(post ? "ok" : post.error().to_string());
    auto second = co_await registry.registry_init();
    seen.push_back(second ? "ok" : second.error().to_string());
    co_await registry.registry_terminate();
    gate.cancel();
    auto done = co_await timeout(10'000, first.join());
    // Two layers of result: done is empty when the time ran out, and *done is the outcome of the
    // first init.
    if (!done) {
      ADD_FAILURE() << "the first init did not end once the gate opened";
      co_return seen;
    }
    seen.push_back(*done ? "ok" : done->error().to_string());
    co_return seen;
  }());
  // Two refusals and then "ok": the competing calls did not disturb the init in progress. The
  // refused post_init uses the same wording as the refused init.
  EXPECT_EQ(outcome, (std::vector<std::string>{"init should only happen one at a time",
                                               "init should only happen one at a time", "ok"}));
  // terminate has no return value, so its refusal is looked for in the log.
  EXPECT_EQ(logs.messages(LogLevel::Error), (std::vector<std::string>{"terminate should only happen one at a time"}));
  // The first init did complete, so this time the registry is initialised and terminates normally.
  run(registry.registry_terminate());
  registry.release_components();
}

TEST_F(RegistryTest, RegisteringATypeTwiceKeepsItsFirstPlaceWithTheNewerInstance) {
  BriselComponentRegistry registry(options("twice"));
  registry.register_with<A>(make("A1"));
  registry.register_with<B>(make("B"));
  registry.register_with<A>(make("A2"));
  // The second registration is reported as an error but still takes effect, as the lookups below
  // show.
  EXPECT_EQ(logs.messages(LogLevel::Error), (std::vector<std::string>{"should not register same component twice"}));

  EXPECT_EQ(registry.lookup<A>()->name(), "A2");
  auto list = registry.init_order_components();
  ASSERT_EQ(list.size(), 2u);
  // A2 takes over the slot of A1 at the front and is not appended after B, so a replacement keeps
  // its place in the start and stop order.
  EXPECT_EQ(list[0]->name(), "A2");
  EXPECT_EQ(list[1]->name(), "B");
  // Drops the handles in the list before the registry releases its components.
  list.clear();
  registry.release_components();
}

TEST_F(RegistryTest, LookupAndTypedAccessors) {
  BriselComponentRegistry registry(options("app", "ns"));
  registry.register_with<A>(make("A"));
  registry.register_with<B>(make("B"));

  EXPECT_EQ(registry.lookup<NeverRegistered>(), nullptr);
  EXPECT_TRUE(logs.events().empty());  // a plain miss logs nothing

  auto a = registry.lookup<A>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(registry.lookup<A>().get(), a.get());
  // A component reaches the others through the registry; a missing one is a broken invariant.
  EXPECT_EQ(a->crypto<B>().get(), registry.lookup<B>().get());
  // A plain lookup returns null on a miss, whereas a typed accessor logs an error and throws
  // Panic. Code that uses an accessor therefore relies on the component being registered.
  EXPECT_THROW(a->table_store<NeverRegistered>(), Panic);
  auto errors = logs.messages(LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(kOptionUnwrapMessage)) << errors[0];
  EXPECT_NE(errors[0].find("core_registry_test.cpp"), std::string::npos) << errors[0];  // the caller's place

  EXPECT_EQ(a->log_key(), "app|ns");
  // Compares addresses and not just text: making the key again for the same program and namespace
  // yields the very same characters in memory.
  EXPECT_EQ(a->log_key().data(), make_log_key("app", "ns").data());
  EXPECT_EQ(a->config()->program_name, "app");
  EXPECT_TRUE(a->registry().same_registry(registry));
  a.reset();
  registry.release_components();
}

// An interface some components implement, found by lookup_component_as.
struct Marked {
  // The virtual destructor makes the type polymorphic, which the dynamic_cast calls in the tests
  // below need.
  virtual ~Marked() = default;
};
// Recording and Marked are unrelated bases, so going from one to the other takes a dynamic_cast on
// the complete object.
struct MarkedA : Recording, Marked { using Recording::Recording; };
struct MarkedB : Recording, Marked { using Recording::Recording; };

// The component found for an interface is remembered, and forgotten whenever the components change.
TEST_F(RegistryTest, InterfaceLookupFollowsRegistrationsAndReleasesItsComponent) {
  BriselComponentRegistry registry(options("iface"));
  registry.register_with<A>(make("A"));
  EXPECT_EQ(lookup_component_as<Marked>(registry), nullptr);  // none yet, and a miss is not kept
  // MarkedB goes in before MarkedA on purpose, so that "first in init order" differs from the
  // order in which the types are declared.
  registry.register_with<MarkedB>(make("B1"));
  registry.register_with<MarkedA>(make("A1"));
  auto first = lookup_component_as<Marked>(registry);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(dynamic_cast<Recording&>(*first).name(), "B1");  // the first in init order
  // Asking again without a change in between gives the same object.
  EXPECT_EQ(lookup_component_as<Marked>(registry).get(), first.get());
  registry.register_with<MarkedB>(make("B2"));  // replaces B1 in its place
  // The earlier answer was B1. Registering B2 has to discard it, or this lookup would still return
  // the replaced component.
  auto second = lookup_component_as<Marked>(registry);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(dynamic_cast<Recording&>(*second).name(), "B2");
  std::weak_ptr<Marked> weak = second;
  // Both handles must go before the release, since either one would keep its component alive and
  // hide what the registry holds on to.
  first.reset();
  second.reset();
  registry.release_components();
  EXPECT_TRUE(weak.expired()) << "the registry keeps nothing after release";
  EXPECT_EQ(lookup_component_as<Marked>(registry), nullptr);
}

// Remembered lookups belong to their registry and to the kind of lookup: a type asked for in one
// node is not answered from another's, a replaced component is not served stale, and asking for a
// concrete type by type and as an interface gives the same component.
TEST_F(RegistryTest, RememberedLookupsFollowTheirOwnRegistryAndReplacements) {
  // Two registries hold the same type at once, which would expose an answer remembered per type
  // without regard to the registry.
  BriselComponentRegistry one(options("one"));
  BriselComponentRegistry two(options("two"));
  one.register_with<MarkedA>(make("one-A1"));
  two.register_with<MarkedA>(make("two-A"));
  auto typed = one.lookup<MarkedA>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->name(), "one-A1");
  EXPECT_EQ(two.lookup<MarkedA>()->name(), "two-A");
  EXPECT_EQ(dynamic_cast<Recording&>(*lookup_component_as<Marked>(two)).name(), "two-A");
  // A concrete type asked for through the interface lookup gives the same object as the lookup by
  // type.
  EXPECT_EQ(lookup_component_as<MarkedA>(one).get(), typed.get());
  EXPECT_EQ(dynamic_cast<Recording&>(*lookup_component_as<Marked>(one)).name(), "one-A1");

  // The three kinds of lookup on this registry have already been answered with one-A1, so each of
  // them has to notice the replacement.
  one.register_with<MarkedA>(make("one-A2"));
  EXPECT_EQ(one.lookup<MarkedA>()->name(), "one-A2");
  EXPECT_EQ(lookup_component_as<MarkedA>(one)->name(), "one-A2");
  EXPECT_EQ(dynamic_cast<Recording&>(*lookup_component_as<Marked>(one)).name(), "one-A2");
  // The replacement in one registry leaves the answers of the other untouched.
  EXPECT_EQ(two.lookup<MarkedA>()->name(), "two-A");
  EXPECT_EQ(logs.messages(LogLevel::Error), (std::vector<std::string>{"should not register same component twice"}));

  // typed still refers to one-A1, which the registry has already replaced. The weak pointer
  // watches that old instance.
  std::weak_ptr<MarkedA> weak = typed;
  typed.reset();
  one.release_components();
  EXPECT_EQ(one.lookup<MarkedA>(), nullptr);
  EXPECT_EQ(lookup_component_as<Marked>(one), nullptr);
  EXPECT_NE(two.lookup<MarkedA>(), nullptr);
  two.release_components();
  // Once typed is gone nothing else may hold one-A1; a remembered lookup that kept a strong
  // reference would show up here.
  EXPECT_TRUE(weak.expired());
}

TEST_F(RegistryTest, AHandleStillHeldAtTerminationIsReported) {
  BriselComponentRegistry registry(options("held"));
  registry.register_with<A>(make("A"));
  registry.register_with<B>(make("B"));
  ASSERT_TRUE(run(registry.registry_init()));
  // Kept on purpose across termination: this is the one extra reference that the warning counts.
  auto kept = registry.lookup<B>();
  // Handles asked for and dropped again are no extra references, though the registry remembers
  // the lookups.
  EXPECT_NE(registry.lookup<A>(), nullptr);
  EXPECT_NE(lookup_component_as<A>(registry), nullptr);
  run(registry.registry_terminate());
  // Only B is reported. A was looked up twice, but those handles were temporaries and are gone by
  // now.
  EXPECT_EQ(logs.messages(LogLevel::Warn),
            (std::vector<std::string>{"Terminating component 'B' while still referenced (1 extra references)"}));
  // The warning does not stop anything: B is still terminated, and in its usual place ahead of A.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"init A", "init B", "terminate B", "terminate A"}));
  kept.reset();
  registry.release_components();
}

TEST_F(RegistryTest, EmptyRegistryRegistersDefaultFacilitiesAndRemovesThemAtTermination) {
  BriselComponentRegistry registry(options("empty-registry"));
  // Init succeeds with no components and still enters the node's log key in the facility table.
  ASSERT_TRUE(run(registry.registry_init()));
  auto table = log_facility_table();
  ASSERT_TRUE(table->contains("empty-registry"));
  EXPECT_EQ(table->at("empty-registry"), default_log_facility_map());
  run(registry.registry_terminate());
  // Fetches the table anew, because the one taken above describes the time before termination.
  EXPECT_FALSE(log_facility_table()->contains("empty-registry"));
}

TEST_F(RegistryTest, TwoNodesSideBySideLogAndRegisterUnderTheirOwnKeys) {
  BriselComponentRegistry first(options("app", "a"));
  BriselComponentRegistry second(options("app", "b"));
  // Both nodes register the same component type under the same name, so the log key is what tells
  // their events apart.
  auto fa = make("A");
  fa.init_error = ComponentError::message("first fails");
  fa.facilities = {unwrap_or_log(LogFacility::try_new("pstore", {"#common"}))};
  auto sa = make("A");
  sa.init_error = ComponentError::message("second fails");
  sa.facilities = {unwrap_or_log(LogFacility::try_new("tstore", {"#common", "#store"}))};
  first.register_with<A>(std::move(fa));
  second.register_with<A>(std::move(sa));

  // The failure is intended: it makes each node log one error under its own key.
  EXPECT_FALSE(run(first.registry_init()));
  EXPECT_FALSE(run(second.registry_init()));
  auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].log_key, "app|a");
  EXPECT_EQ(events[0].message, "Error initializing component 'A': first fails");
  EXPECT_EQ(events[1].log_key, "app|b");
  EXPECT_EQ(events[1].message, "Error initializing component 'A': second fails");

  // A failed start leaves the facilities registered; each node has only its own.
  auto table = log_facility_table();
  // The tag "#brisel" was not in the list given to try_new; it is present in the table in addition
  // to the tags passed.
  EXPECT_EQ(table->at("app|a").at("pstore"), (std::set<std::string>{"#brisel", "#common"}));
  EXPECT_FALSE(table->at("app|a").contains("tstore"));
  EXPECT_EQ(table->at("app|b").at("tstore"), (std::set<std::string>{"#brisel", "#common", "#store"}));
  EXPECT_FALSE(table->at("app|b").contains("pstore"));
  // Removed by hand because the failed init left the entries behind, and terminating a registry
  // that is not initialised merely logs an error.
  ASSERT_TRUE(unregister_log_facilities("app|a"));
  ASSERT_TRUE(unregister_log_facilities("app|b"));
  first.release_components();
  second.release_components();
}

TEST_F(RegistryTest, PrintableFormNamesItsFieldsInOrderAndHidesPasswords) {
  auto config = new_default_config("printed", "org", "org", "/s", "/c");
  // A recognisable text, so that the search at the end would find it anywhere in the printed form.
  config.protected_store.device_encryption_key_password = SecretString("do-not-print");
  BriselComponentRegistry registry(
      BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(config))});
  registry.register_with<A>(make("A"));
  registry.register_with<B>(make("B"));
  const std::string printed = registry.debug_string();
  // Pins the nesting and the order of the fields: the type map and the init order come first,
  // followed by the startup options.
  EXPECT_TRUE(printed.starts_with("BriselComponentRegistry { unlocked_inner: BriselComponentRegistryUnlockedInner "
                                  "{ inner: Mutex { data: BriselComponentRegistryInner { type_map: {A, B}, "
                                  "init_order: [A, B] } }, startup_options: BriselConfig { config: BriselConfig {"))
      << printed;
  // With an empty namespace the log key is the program name alone, without the "|" separator.
  EXPECT_TRUE(printed.ends_with(", .. }, namespace: \"\", program_name: \"printed\", log_key: \"printed\", "
                                "event_bus: EventBus, init_lock: AsyncMutex { inner: Mutex { data: false } } } }"))
      << printed;
  EXPECT_EQ(printed.find("do-not-print"), std::string::npos);
  registry.release_components();
}

TEST_F(RegistryTest, ComponentsHoldTheirRegistryWeaklySoTheNodeIsFreed) {
  std::weak_ptr<A> watch;
  {
    BriselComponentRegistry registry(options("freed"));
    registry.register_with<A>(make("A"));
    // Assigned from a temporary handle, so the test itself adds no lasting reference.
    watch = registry.lookup<A>();
    EXPECT_FALSE(watch.expired());
  }
  // There is no release_components call here, so leaving the block has to free the component by
  // itself. A strong reference from the component back to the registry would form a cycle and keep
  // both alive.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace brisel
