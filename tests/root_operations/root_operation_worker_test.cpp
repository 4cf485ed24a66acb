// The root-operation worker and its commit handshake, with the test thread as the UI thread:
// one operation at a time, the counter's end, the UI asked once per operation, a save only after
// approval, cancellation at commit points and within one 100 ms wait, late answers ignored.
#include "src/root_operations/root_operation_worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "src/address_book/address_book_file.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every wait here is bounded: a fault fails in seconds.
constexpr auto kRootTestBound = std::chrono::seconds(10);

// Polls the result channel from the test thread and gives nothing once the bound has passed, which
// leaves the reporting to the caller.
std::optional<RootOperationMessage> next_root_message(RootOperationController& c) {
  const auto end = Clock::now() + kRootTestBound;
  while (Clock::now() < end) {
    if (auto m = c.results().try_receive()) return m;
    std::this_thread::yield();
  }
  return std::nullopt;
}

// Takes the next message and requires it to be of type T. A missing or different message is
// recorded as a failure and a default T is returned, so the test goes on with empty values. A
// message of the wrong type is consumed and not put back, so the calls in a test must follow the
// order in which the worker sends.
template <class T>
T expect_root_message(RootOperationController& c) {
  auto m = next_root_message(c);
  EXPECT_TRUE(m.has_value()) << "no message in time";
  if (!m) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*m)) << "message index " << m->index();
  if (!std::holds_alternative<T>(*m)) return T{};
  return std::move(std::get<T>(*m));
}

// Gives a completed outcome a text of its own, so a comparison with an expected failure shows
// plainly that the operation went through.
std::string failed_text(const RootOperationOutcome& o) {
  if (const auto* f = std::get_if<RootOperationOutcome::Failed>(&o.value)) return f->message;
  return "(completed)";
}

// Gives each test its own directory, protector and controller. The controller keeps a pointer to
// the protector, so the protector is declared and created first and outlives it.
class RootOperationWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests apart, and a
    // directory left by an earlier run is removed before use.
    dir = fs::temp_directory_path() / ("root-operation-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    protector.emplace(dir / "user");
    controller.emplace(dir / "address-book.dat", &*protector);
  }
  void TearDown() override {
    // The controller goes before the directory, so that it no longer uses the address book path
    // when the files are deleted.
    controller.reset();
    fs::remove_all(dir);
  }
  AddressBook book_named(const std::string& name) {
    AddressBook b;
    b.profile.name = name;
    return b;
  }
  brisel::Result<void, std::string> start(RootOperationBody body, std::uint8_t reply_kind = 3) {
    // The first digest byte 7 and the generations 11 and 12 are distinct marks: a header with two
    // fields swapped would fail the comparisons.
    std::array<std::uint8_t, 32> digest{};
    digest[0] = 7;
    return controller->start_root_operation(digest, 11, 12, reply_kind, book_named("ZZZ0 copy"), std::move(body));
  }
  // The last worker's thread has ended (it sends Finished before it ends, and a start while it is
  // still ending is refused), bounded.
  bool worker_ended_in_time() {
    const auto end = Clock::now() + kRootTestBound;
    while (!controller->worker_ended()) {
      const auto now = Clock::now();
      if (now >= end) return false;
      // Waits for the time that is left, not the full bound again, so repeated wakeups cannot
      // stretch the total beyond ten seconds.
      controller->wait_for_change(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    }
    return true;
  }
  // Saves at two commit points and completes with the saved copy.
  static RootOperationOutcome saving_twice(AddressBook& copy, RootWorkerState& state) {
    if (auto saved = state.commit_and_save_address_book(copy); !saved) return {RootOperationOutcome::Failed{saved.error()}};
    copy.profile.phone = "ZZZ0 second";
    if (auto saved = state.commit_and_save_address_book(copy); !saved) return {RootOperationOutcome::Failed{saved.error()}};
    return {RootOperationOutcome::Completed{state.take_persisted(), root_result::Done{"ZZZ0 done"}}};
  }

  fs::path dir;
  std::optional<platform::UserKeyDataProtector> protector;
  std::optional<RootOperationController> controller;
};

TEST_F(RootOperationWorker, ApprovedOnceSavesAtEveryCommitPoint) {
  ASSERT_TRUE(start(saving_twice));
  EXPECT_TRUE(controller->pending());
  EXPECT_EQ(controller->current_operation(), 1u);

  // The worker stops at its first commit point until this request is answered, so nothing is saved
  // while the test inspects the header.
  auto request = expect_root_message<root_message::CommitRequest>(*controller);
  EXPECT_EQ(request.header.operation_id, 1u);
  EXPECT_EQ(request.header.context_digest[0], 7);
  EXPECT_EQ(request.header.pairing_generation, 11u);
  EXPECT_EQ(request.header.network_generation, 12u);
  EXPECT_EQ(request.header.reply_kind, 3);
  controller->answer_commit(request, true);
  // The approval itself sets this mark, before a Persisted message has been received, and
  // finish_current clears it later.
  EXPECT_TRUE(controller->protected_update_pending());

  // Two Persisted messages and no second CommitRequest.
  auto first = expect_root_message<root_message::Persisted>(*controller);
  EXPECT_EQ(first.book.profile.name, "ZZZ0 copy");
  auto second = expect_root_message<root_message::Persisted>(*controller);
  EXPECT_EQ(second.book.profile.phone, "ZZZ0 second");
  auto finished = expect_root_message<root_message::Finished>(*controller);
  auto* done = std::get_if<RootOperationOutcome::Completed>(&finished.outcome.value);
  // A fatal check, because the pointer is null for a failed outcome and is followed on the next
  // lines.
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->saved);
  EXPECT_EQ(done->saved->profile.phone, "ZZZ0 second");
  // Reads the file back from disk, which shows that the second save replaced the first and not
  // merely that the messages said so.
  auto loaded = load_address_book(dir / "address-book.dat", &*protector);
  EXPECT_EQ(loaded.book.profile.phone, "ZZZ0 second");

  // Receiving Finished does not end the pending state; this call does, and a new start is refused
  // until then.
  controller->finish_current();
  EXPECT_FALSE(controller->pending());
  EXPECT_FALSE(controller->protected_update_pending());
  // The next start joins the ended thread first and gets the next id.
  ASSERT_TRUE(worker_ended_in_time());
  ASSERT_TRUE(start([](AddressBook&, RootWorkerState&) {
    return RootOperationOutcome{RootOperationOutcome::Failed{"ZZZ0 second run"}};
  }));
  EXPECT_EQ(controller->current_operation(), 2u);
  EXPECT_EQ(failed_text(expect_root_message<root_message::Finished>(*controller).outcome), "ZZZ0 second run");
}

TEST_F(RootOperationWorker, RefusedStartsChangeNothing) {
  std::promise<void> release;
  // A shared future can be copied, so the lambda captures it by value and stays copyable itself.
  std::shared_future<void> released = release.get_future().share();
  // Holds the first operation open until the test sets the promise, so the second start surely
  // meets a running one. The wait inside is bounded too, in case the test leaves early.
  ASSERT_TRUE(start([released](AddressBook&, RootWorkerState&) {
    (void)released.wait_for(kRootTestBound);
    return RootOperationOutcome{RootOperationOutcome::Failed{"ZZZ0 first"}};
  }));
  auto second = start([](AddressBook&, RootWorkerState&) {
    ADD_FAILURE() << "a refused operation ran";
    return RootOperationOutcome{};
  });
  EXPECT_EQ(second.error(),
            "Another Windows verification or root operation is still pending. Finish it before retrying.");
  // The refused start has not used up an id: the current operation is still 1.
  EXPECT_EQ(controller->current_operation(), 1u);
  release.set_value();
  EXPECT_EQ(failed_text(expect_root_message<root_message::Finished>(*controller).outcome), "ZZZ0 first");
  controller->finish_current();
  ASSERT_TRUE(worker_ended_in_time());

  // With the counter at its maximum there is no next id. The start is refused instead of wrapping
  // to 0, and no operation is left pending.
  controller->set_counter_for_testing(std::numeric_limits<std::uint64_t>::max());
  auto exhausted = start([](AddressBook&, RootWorkerState&) { return RootOperationOutcome{}; });
  EXPECT_EQ(exhausted.error(), "The root-operation counter is exhausted.");
  EXPECT_FALSE(controller->pending());
  EXPECT_FALSE(controller->current_operation());
}

TEST_F(RootOperationWorker, RefusedOrStaleAnswersSaveNothing) {
  ASSERT_TRUE(start(saving_twice));
  auto request = expect_root_message<root_message::CommitRequest>(*controller);
  // A refusal travels back to the waiting worker, which turns it into the failure text; the
  // missing file shows that the refusal came before the save.
  controller->answer_commit(request, false);
  EXPECT_FALSE(controller->protected_update_pending());
  EXPECT_EQ(failed_text(expect_root_message<root_message::Finished>(*controller).outcome), kRootCommitRefused);
  // Pins the length of the message, so an accidental change to its wording is noticed.
  EXPECT_EQ(std::string(kRootCommitRefused).size(), 128u);
  EXPECT_FALSE(fs::exists(dir / "address-book.dat"));
  controller->finish_current();

  // A request carrying an earlier operation's id is refused even when the state still applies.
  ASSERT_TRUE(worker_ended_in_time());
  ASSERT_TRUE(start(saving_twice));
  auto late = expect_root_message<root_message::CommitRequest>(*controller);
  // The running operation has id 2, so 1 belongs to the one that finished above. The answer is
  // true, yet the id mismatch turns it into a refusal.
  late.header.operation_id = 1;
  controller->answer_commit(late, true);
  EXPECT_FALSE(controller->protected_update_pending());
  EXPECT_EQ(failed_text(expect_root_message<root_message::Finished>(*controller).outcome), kRootCommitRefused);
  EXPECT_FALSE(fs::exists(dir / "address-book.dat"));
}

TEST_F(RootOperationWorker, ClosingTheWindowCancels) {
  // While the worker waits for the answer: it notices within one wait and saves nothing.
  ASSERT_TRUE(start(saving_twice));
  // Receiving the request shows that the worker has reached the wait for an answer, so the stop
  // below interrupts that wait and not some earlier step.
  auto request = expect_root_message<root_message::CommitRequest>(*controller);
  const auto before = Clock::now();
  controller->stop_root_operation_worker();  // sets the flag, then joins
  // The limit is far above one 100 ms wait, to allow for a slow machine, and far below the
  // ten-second bound used elsewhere.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  // Messages sent before the worker ended can still be received after the join.
  EXPECT_EQ(failed_text(expect_root_message<root_message::Finished>(*controller).outcome), kRootCommitRefused);
  EXPECT_FALSE(fs::exists(dir / "address-book.dat"));
}

TEST_F(RootOperationWorker, ClosedBeforeTheFirstCommitPoint) {
  ASSERT_TRUE(start([](AddressBook& copy, RootWorkerState& state) {
    // Spins until the stop flag is visible and then asks to commit, so cancellation is found at
    // the commit point itself and no request is sent. That gives a different text from the one for
    // a cancelled wait.
    const auto end = Clock::now() + kRootTestBound;
    while (!state.cancelled() && Clock::now() < end) std::this_thread::yield();
    auto saved = state.commit_and_save_address_book(copy);
    return RootOperationOutcome{RootOperationOutcome::Failed{saved ? "saved" : saved.error()}};
  }));
  controller->stop_root_operation_worker();
  EXPECT_EQ(failed_text(expect_root_message<root_message::Finished>(*controller).outcome),
            "The window closed; this root operation was canceled before persistence.");
  EXPECT_FALSE(fs::exists(dir / "address-book.dat"));
}

TEST_F(RootOperationWorker, PanicBecomesAFailureText) {
  // The return type is spelled out because a body that only throws would be deduced as void. The
  // exception must be caught inside the worker, since one that leaves a thread function ends the
  // process.
  ASSERT_TRUE(start([](AddressBook&, RootWorkerState&) -> RootOperationOutcome { throw std::runtime_error("ZZZ0"); }));
  EXPECT_EQ(failed_text(expect_root_message<root_message::Finished>(*controller).outcome),
            "The root-operation worker stopped unexpectedly. Retry the action.");
}

TEST_F(RootOperationWorker, UiGoneBeforeTheRequest) {
  // Works on the channel directly, without a thread: the receiver is created and destroyed in its
  // own scope, which marks the UI side as gone while the sender still exists.
  auto channel = std::make_shared<detail::RootChannelState>();
  RootOperationSender sender(channel);
  { RootOperationReceiver gone(channel); }
  // The cancel flag is false, so the error below can come only from the closed channel and not
  // from a cancellation.
  RootWorkerState state(sender, RootOperationHeader{}, std::make_shared<std::atomic<bool>>(false), dir / "book.dat",
                        &*protector);
  EXPECT_EQ(state.await_root_commit().error(), "The window closed before the root operation could commit.");
}

}  // namespace
}  // namespace zantle
