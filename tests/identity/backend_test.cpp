// Backend start and job requests over the stand-in queue: full and closed queues, the mailbox
// cadence on a fake monotonic clock, the 129th mailbox, node folders and the worker's join; and
// the root-operation commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contacts.hpp"
#include "src/backend/job_requests.hpp"
#include "src/root_operations/root_commit.hpp"

namespace zantle {
namespace {

using namespace std::chrono_literals;

// The argument goes into the last text and the last number, so equal arguments describe the same
// mailbox and different ones separate mailboxes with separate schedules.
MailboxDescription mailbox(int n) {
  MailboxDescription m;
  m.texts = {"ZZZ0", "ZZZ1", "ZZZ2", std::to_string(n)};
  m.numbers = {1, 2, 3, static_cast<std::uint64_t>(n)};
  return m;
}

// A worker that waits until told to end, then closes the queue (through start_backend's wrapper).
struct GatedWorker {
  // Both promises are shared with the copy inside the worker's function, so the test can release
  // the worker and read its configuration across threads.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<ConfigResult>> seen = std::make_shared<std::promise<ConfigResult>>();
  bool throw_at_end = false;
  bool cleanup_fails = false;
  // The two flags are copied when this is called, so they must be set before; changing them on a
  // worker already started has no effect.
  BackendWorkerEntry entry() {
    return [release = release, seen = seen, t = throw_at_end, c = cleanup_fails](BackendWorkerContext ctx) {
      // Published before the wait, so a test can read the configuration while the worker is still
      // running.
      seen->set_value(ctx.config);
      // The wait ends after 30 s even without a release, so a test that stops early cannot hang
      // the run for good.
      release->get_future().wait_for(30s);
      // Set before the throw, so that the join finds both facts when a worker fails in both ways.
      if (c) ctx.cleanup_incomplete->store(true);
      if (t) throw std::runtime_error("worker fault");
    };
  }
};

class BackendTest : public ::testing::Test {
 protected:
  // A promise can be set once and a second set_value throws, hence the flag. The release comes
  // before the join, which would otherwise sit out the worker's 30 s wait.
  void TearDown() override {
    if (!released) worker.release->set_value();
    (void)join_backend_worker(handle);
  }
  void end_worker() {
    worker.release->set_value();
    released = true;
  }
  GatedWorker worker;
  bool released = false;
  // Starts the worker while the fixture is being built, so worker must be declared above. It takes
  // no jobs from the queue, so what a test pushes stays there until the test pops it.
  BackendHandle handle = start_backend_in(std::filesystem::path("/zzz0/local"), worker.entry());
  Clock::time_point now = Clock::time_point(1000s);
  // The function reads the member at each call, so a test moves time forward by adding to now.
  void use_fake_clock() {
    handle.now = [this] { return now; };
  }
};

TEST_F(BackendTest, FullAndClosedQueues) {
  for (std::size_t i = 0; i < kBackendQueueCapacity; ++i)
    ASSERT_TRUE(queue_mailbox_poll(handle, i, mailbox(1)).has_value());
  // A roster refresh shares the queue with the mailbox polls, and a full queue refuses it at once,
  // without waiting for room.
  EXPECT_EQ(queue_roster_refresh(handle, "BRS0:ZZZ0", SecretString("k")).error(),
            "Could not queue the Brisel roster refresh: sending on a full channel");
  end_worker();
  ASSERT_TRUE(join_backend_worker(handle).has_value());
  // The test took nothing out of the full queue, yet the message now says closed: that is reported
  // ahead of full.
  EXPECT_EQ(queue_mailbox_poll(handle, 1, mailbox(1)).error(),
            "Could not queue a Brisel mailbox poll: sending on a closed channel");
}

TEST_F(BackendTest, CommandsCarryTheirPurpose) {
  ASSERT_TRUE(queue_roster_check_for_recovery(handle, "BRS0:ZZZ0", SecretString("k"), 7).has_value());
  ASSERT_TRUE(queue_contact_roster_refresh(handle, 4, "BRS0:ZZZ1", SecretString("k2")).has_value());
  // The deadline is already the present moment, so this takes what is there without waiting.
  auto first = handle.queue->pop_until(Clock::now());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->command.kind, BackendCommandKind::RosterLookup);
  EXPECT_EQ(first->command.purpose.recovery, 7u);
  // The recovery number is filled in and the other purpose stays empty, so the answer can be
  // handed to the right flow.
  EXPECT_FALSE(first->command.purpose.pairing_approval.has_value());
  EXPECT_EQ(first->job_class, 2);
  auto second = handle.queue->pop_until(Clock::now());
  EXPECT_EQ(second->command.kind, BackendCommandKind::PeerRosterLookup);
  EXPECT_EQ(second->job_class, 3);
  EXPECT_EQ(backend_job_name(second->command.kind), "Peer device-roster lookup");
}

TEST_F(BackendTest, MailboxCadence) {
  use_fake_clock();
  // A mailbox not seen before is due at once. Call this moment t = 0; the poll 2 s later is too
  // early for the 8 s interval, and the one at t = 8 is due.
  EXPECT_EQ(*schedule_mailbox_poll(handle, 1, mailbox(1), 8s), true);
  now += 2s;
  EXPECT_EQ(*schedule_mailbox_poll(handle, 2, mailbox(1), 8s), false);
  now += 6s;
  EXPECT_EQ(*schedule_mailbox_poll(handle, 3, mailbox(1), 8s), true);
  // A send opens 30 s of 1 s polls and acknowledgement checks for its mailbox only.
  ASSERT_TRUE(queue_mailbox_send(handle, 4, mailbox(1), {1, 2, 3}).has_value());
  now += 1s;
  // At t = 9 just 1 s has passed since the last poll, which is enough because of the send at t =
  // 8. The acknowledgement check below is due at the same instant, as it keeps its own time.
  EXPECT_EQ(*schedule_mailbox_poll(handle, 5, mailbox(1), 8s), true);
  EXPECT_EQ(*schedule_ack_checks(handle, 6, mailbox(1), {1}, 8s), true);
  // The send window shortens an interval but does not lengthen one: 500 ms stays 500 ms. No time
  // has passed since the last poll here; half a second later it is due.
  EXPECT_EQ(*schedule_mailbox_poll(handle, 7, mailbox(1), 500ms), false);  // a shorter interval stays
  now += 500ms;
  EXPECT_EQ(*schedule_mailbox_poll(handle, 8, mailbox(1), 500ms), true);
  EXPECT_EQ(*schedule_mailbox_poll(handle, 9, mailbox(2), 8s), true);
  now += 1s;
  // After 1 s this mailbox is still held to its 8 s, so the window opened for mailbox 1 does not
  // reach it.
  EXPECT_EQ(*schedule_mailbox_poll(handle, 10, mailbox(2), 8s), false);
  now += 29s;  // the window has closed
  // Now t = 39.5, and the window from t = 8 ended at 38. The check is due because the last one was
  // at t = 9. One second later it is not, which shows the 8 s interval is back.
  EXPECT_EQ(*schedule_ack_checks(handle, 11, mailbox(1), {1}, 8s), true);
  now += 1s;
  EXPECT_EQ(*schedule_ack_checks(handle, 12, mailbox(1), {1}, 8s), false);
}

TEST_F(BackendTest, RefusedPushLeavesTheInstantAndTheOldestMailboxIsForgotten) {
  use_fake_clock();
  // The queue is filled for mailbox 0, so mailbox 1 has no history when its first check is
  // refused.
  for (std::size_t i = 0; i < kBackendQueueCapacity; ++i) ASSERT_TRUE(queue_mailbox_poll(handle, i, mailbox(0)));
  EXPECT_EQ(schedule_ack_checks(handle, 1, mailbox(1), {1}, 8s).error(),
            "Could not queue Brisel mailbox acknowledgement checks: sending on a full channel");
  (void)handle.queue->pop_until(Clock::now());
  EXPECT_EQ(*schedule_ack_checks(handle, 1, mailbox(1), {1}, 8s), true);  // not marked by the refusal
  // 129 mailboxes: the least recently used is pushed out and is due again.
  MailboxSchedule schedule;
  // The entries are made in order, so mailbox 0 is the oldest when the 129th arrives and takes its
  // place.
  for (int i = 0; i < 129; ++i) cadence_entry(schedule, mailbox_schedule_key(mailbox(i))).last_poll_queued = now;
  EXPECT_EQ(schedule.entries.size(), kMailboxScheduleCapacity);
  EXPECT_FALSE(cadence_entry(schedule, mailbox_schedule_key(mailbox(0))).last_poll_queued.has_value());
}

TEST_F(BackendTest, NodeFoldersAndNamespace) {
  // Waits until the worker thread has published its configuration. A promise gives out its future
  // once, so this is the one place in the test that asks for it.
  auto config = worker.seen->get_future().get();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->protected_store.directory, "/zzz0/local/Brisel-node/protected_store");
  EXPECT_EQ(config->table_store.directory, "/zzz0/local/Brisel-node/table_store");
  EXPECT_EQ(config->network.tls.certificate_path, "/zzz0/local/Brisel-node/config/ssl/certs/server.crt");
  EXPECT_EQ(config->namespace_, node_profile_namespace("/zzz0/local/Brisel-node"));
  EXPECT_EQ(config->namespace_.size(), 15u + 64u);
  // The namespace is derived from the folder, so two installations in different folders do not
  // share one.
  EXPECT_NE(node_profile_namespace("/zzz0/a"), node_profile_namespace("/zzz0/b"));
  EXPECT_EQ(node_configuration(std::filesystem::path("relative")).error(), "The node-data folder must be an absolute path.");
  EXPECT_EQ(node_configuration(std::nullopt).error(), "The current user's node-data folder is unavailable.");
}

// When a worker both throws and leaves its cleanup unfinished, the cleanup message wins. The last
// row is a normal end, where the join succeeds.
TEST(BackendJoin, WorkerFateBecomesTheMessage) {
  for (auto [throws, cleanup, expected] :
       {std::tuple{true, false, "The Brisel worker stopped unexpectedly; reopen Zantle to restart safely."},
        std::tuple{true, true, "The Brisel worker could not complete record cleanup; reopen Zantle to restart safely."},
        std::tuple{false, false, ""}}) {
    GatedWorker w;
    w.throw_at_end = throws;
    w.cleanup_fails = cleanup;
    auto h = start_backend_in(std::filesystem::path("/zzz0"), w.entry());
    w.release->set_value();
    auto joined = join_backend_worker(h);
    if (std::string(expected).empty()) {
      EXPECT_TRUE(joined.has_value());
    } else {
      EXPECT_EQ(joined.error(), expected);
    }
    // Holds for each of the three endings: the queue is closed even when the worker threw, so
    // later requests are refused and do not pile up unread.
    EXPECT_TRUE(h.queue->closed());
  }
}

// ---- root-operation commit ----

class RootCommitTest : public ::testing::Test {
 protected:
  // The folder name carries the process id and the test name, so parallel runs do not meet, and
  // anything left by an earlier run under the same name is removed first.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("identity-commit-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    context.book_path = dir / kAddressBookFileName;
    context.protector = &protector;
    book.device_id = "BRS0:ZZZ0";
    (void)add_contact(book, "Ann", "", "", "BRS0:ZZZ1");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  // The key sits beside dir and not inside it, so clearing the test folder does not remove it.
  platform::UserKeyDataProtector protector{std::filesystem::temp_directory_path() /
                                           ("identity-commit-key-" + std::to_string(::getpid()))};
  RootOperationContext context;
  AddressBook book;
};

TEST_F(RootCommitTest, ConfirmedCommitSavesThenHandsOver) {
  std::optional<RootOperationCommit> received;
  context.operation = 9;
  // A default-constructed result is a success, so this stands for a window that is still open and
  // agrees to the save.
  context.confirm_persistence = [] { return brisel::Result<void, std::string>(); };
  context.send_to_ui = [&](RootOperationCommit c) {
    received = std::move(c);
    return true;
  };
  ASSERT_TRUE(commit_root_operation(context, book).has_value());
  EXPECT_TRUE(context.committed.load());
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->operation, 9u);
  EXPECT_EQ(received->book.contacts[0], book.contacts[0]);
  // Read back from disk, to show that the commit saved the book as well as handing over a copy.
  EXPECT_EQ(load_address_book(context.book_path, &protector).book.contacts.size(), 1u);
  // Until the UI adopts the copy, its own edits are refused.
  EXPECT_FALSE(ui_edit_allowed(*context.gate).has_value());
  root_commit_adopted(*context.gate);
  EXPECT_TRUE(ui_edit_allowed(*context.gate).has_value());
}

TEST_F(RootCommitTest, RefusalsSaveNothing) {
  const std::string closed = "The window closed; this root operation was canceled before persistence.";
  // Confirmation is asked for before anything is written, so refusing here must leave no file
  // behind and return this message unchanged.
  context.confirm_persistence = [&] { return brisel::Result<void, std::string>(brisel::Err(closed)); };
  bool sent = false;
  context.send_to_ui = [&](RootOperationCommit) { return sent = true; };
  EXPECT_EQ(commit_root_operation(context, book).error(), closed);
  EXPECT_FALSE(std::filesystem::exists(*context.book_path));
  // A save that fails after confirmation sends nothing.
  context.confirm_persistence = [] { return brisel::Result<void, std::string>(); };
  // The lock makes the save itself fail although confirmation was given, which reaches the step
  // between confirming and sending.
  book.storage_locked = true;
  EXPECT_EQ(commit_root_operation(context, book).error(), "Local storage could not be unlocked. Zantle will not overwrite it.");
  EXPECT_FALSE(sent);
  // A commit that failed must not leave the gate shut, as no copy will arrive for the UI to adopt.
  EXPECT_TRUE(ui_edit_allowed(*context.gate).has_value());
  // A UI that has gone away after the save: still a success.
  book.storage_locked = false;
  context.send_to_ui = [](RootOperationCommit) { return false; };
  // The book is already on disk when the hand-over fails, so reporting an error would wrongly
  // suggest that the operation did not happen.
  EXPECT_TRUE(commit_root_operation(context, book).has_value());
}

}  // namespace
}  // namespace zantle
