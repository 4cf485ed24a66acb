// The backend worker over a test node: start-up notice and early shutdown, the job texts and
// events, a running acknowledgement publication beside other owners' sends, its failed clean-up,
// and a restart. Job time limits run on deadlines the test passes by hand.
#include "src/backend/backend_worker.hpp"

#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>

#include <thread>

#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/testing/scratch_folder.hpp"
#include "brisel-core/testing/test_node.hpp"
#include "brisel-tools/src/waitable_value.hpp"
#include "src/backend/job_requests.hpp"
#include "tests/backend/backend_support.hpp"

namespace zantle {
namespace {

using namespace std::chrono_literals;
template <class T>
using TextResult = brisel::Result<T, std::string>;

using backend_testing::pair_of;

// Job time limits that pass only when the test says so.
struct HandDeadlines {
  std::mutex mutex;
  std::condition_variable armed;
  // Deadlines armed since the last pass_all, in arming order, each with the limit the job asked
  // for. `mutex` guards the list, because the worker adds to it while the test thread counts and
  // empties it.
  std::vector<std::pair<std::chrono::seconds, brisel::StopSource>> pending;
  // The returned function keeps a plain pointer to this object, so the object must outlive every
  // worker started with it. The limit is only recorded and no clock runs on it, so real time
  // cannot expire a job, however slow the machine is.
  JobDeadline hook() {
    return [this](std::chrono::seconds limit) {
      std::lock_guard lock(mutex);
      pending.emplace_back(limit, brisel::StopSource());
      armed.notify_all();
      return pending.back().second.token();
    };
  }
  // True once `n` deadlines are armed, waiting at most `limit`.
  bool wait_for_count(std::size_t n, std::chrono::seconds limit) {
    // The predicate is checked before the first wait, so deadlines armed earlier count too and no
    // wake-up is lost. On a time-out the result is that of one last check.
    std::unique_lock lock(mutex);
    return armed.wait_for(lock, limit, [&] { return pending.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return pending.size();
  }
  // Leaves the list empty, so wait_for_count starts again from zero afterwards.
  // TimeOutAndShutdownTexts relies on this: it waits for 3 before the call and for 1 after it.
  void pass_all() {
    std::vector<std::pair<std::chrono::seconds, brisel::StopSource>> firing;
    {
      std::lock_guard lock(mutex);
      firing.swap(pending);
    }
  }
};

// Events other than a status give an empty string, so callers can compare or search the text of
// any event without checking its kind first.
std::string text_of(const BackendEvent& e) {
  if (auto* s = std::get_if<event::Status>(&e)) return s->text;
  return {};
}

class BackendWorkerTest : public ::testing::Test {
 protected:
  // Ends the worker while the fixture's members still exist, since the start and deadline hooks
  // reach them through `this`. The join result is dropped: a worker that ends with an error does
  // not fail a test here, and tests that care about the result join for themselves.
  void TearDown() override {
    if (handle.shutdown_requested) {
      request_backend_shutdown(handle);
      (void)join_backend_worker(handle);
    }
  }

  // Set `options` and `start_hold` before calling this, because both are read here. It may be
  // called again once the earlier worker has ended: channel, receiver and handle are then
  // replaced, while `events` keeps its old content until the test clears it.
  void start() {
    auto [tx, rx] = backend_event_channel();
    receiver = std::move(rx);
    options.deadline = deadlines.hook();
    options.runtime_threads = 2;
    // The running test's name makes the node's program name differ from test to test. A second
    // start() within one test gets the same name again.
    const std::string program = "ZZZ0-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A copy, so the start hook shares ownership of the flag and does not depend on the fixture
    // member later on.
    auto hold = start_hold;
    options.start_node = [this, program, hold](brisel::UpdateCallback cb, brisel::BriselConfig) {
      return start_node(cb, program, hold, node.components());
    };
    handle = start_backend_in(scratch.path(), std::move(tx), options);
  }

  // A static coroutine that takes everything by value: its frame then owns the callback, name,
  // flag and component function across each suspension. The hook in start() is a plain lambda that
  // only calls it, so nothing here refers back to the lambda's captures.
  static boost::asio::awaitable<brisel::APIResult<brisel::BriselAPI>> start_node(
      brisel::UpdateCallback cb, std::string program, std::shared_ptr<brisel::WaitableFlag> hold,
      std::function<void(brisel::BriselComponentRegistry&)> components) {
    // Without a hold flag the node starts at once. With one, start-up stays suspended until the
    // test sets the flag, which lets a test act while the node is still starting.
    if (hold) co_await hold->wait();
    co_return co_await brisel::api_startup_with(std::move(cb), brisel::testing::test_node_config(program, program),
                                                std::move(components));
  }

  // Collects events until one satisfies `pred` (at most 20 s); true when one did.
  template <class Pred>
  bool wait_for(Pred pred) {
    // One end time covers the whole search, so a stream of events that do not match cannot stretch
    // the 20 s.
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto e = receiver.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!e) return false;
      // Each event is stored before it is tested, so on success events.back() is the match. Later
      // calls look only at new events: waits must follow the order of arrival, and an event that
      // an earlier wait passed over can be found only in `events`.
      events.push_back(std::move(*e));
      if (pred(events.back())) return true;
    }
    return false;
  }
  bool wait_for_text(const std::string& text) {
    return wait_for([&](const BackendEvent& e) { return text_of(e) == text; });
  }
  std::size_t count_text(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto& e) { return text_of(e) == text; }));
  }
  // Position of the first match, or events.size() when there is none, so check the result before
  // using it as an index.
  std::size_t index_of_text(const std::string& text) const {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (text_of(events[i]) == text) return i;
    return events.size();
  }
  // The "unavailable" status is the usual outcome here, not a failure: report_attachment posts it
  // whenever the public internet is not ready. The tests take it as the sign that the attach has
  // been reported and go on to queue jobs, which run all the same.
  bool wait_ready() {
    return wait_for([](const BackendEvent& e) { return text_of(e).starts_with("Brisel public network unavailable"); });
  }
  void wait_for_deadlines(std::size_t n) {
    // A failing ASSERT leaves only this helper. The calling test is marked as failed but carries
    // on with its next line.
    ASSERT_TRUE(deadlines.wait_for_count(n, 20s));
  }

  // The node-data folder; outlives the worker, which the handle stops first.
  brisel::testing::ScratchFolder scratch{"zantle-backend-"};
  brisel::testing::TestNode node;
  HandDeadlines deadlines;
  BackendWorkerOptions options;
  std::shared_ptr<brisel::WaitableFlag> start_hold;
  BackendEventReceiver receiver;
  std::vector<BackendEvent> events;
  // Declared last and so destroyed first, while the node, the deadlines and the scratch folder are
  // still there for the worker.
  BackendHandle handle;
};

const std::string kNotice =
    "Brisel startup is taking longer than 60s; waiting for core initialization to finish safely…";

TEST_F(BackendWorkerTest, SlowStartupNoticeOnceThenTheAttachSequence) {
  start_hold = std::make_shared<brisel::WaitableFlag>();
  // The text in kNotice names 60s although the delay is cut to 30 ms, so the wording does not
  // follow this option.
  options.startup_notice_after = 30ms;
  start();
  ASSERT_TRUE(wait_for_text(kNotice));
  start_hold->set();
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(count_text(kNotice), 1u);
  // NodeState 0 and the "Starting" status come first, and the notice was posted before the network
  // report, so at least three events must be there.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::get<event::NodeState>(events[0]).state, 0);
  EXPECT_EQ(text_of(events[1]), "Starting the local Brisel node…");
  request_backend_shutdown(handle);
  ASSERT_TRUE(join_backend_worker(handle));
  // Events posted before the join are still in the channel and can be read after it. NodeState 2
  // is waited for second because it follows the stop text; in the opposite order the first wait
  // would swallow the text.
  ASSERT_TRUE(wait_for_text("Brisel node stopped."));
  ASSERT_TRUE(wait_for([](auto& e) { return std::holds_alternative<event::NodeState>(e); }));
  EXPECT_EQ(std::get<event::NodeState>(events.back()).state, 2);
  // The worker closed its queue.
  EXPECT_EQ(queue_roster_refresh(handle, "ZZZ0", brisel::SecretString("k")).error(),
            "Could not queue the Brisel roster refresh: sending on a closed channel");
}

TEST_F(BackendWorkerTest, ShutdownBeforeStartupEndsStopsTheNodeAndRunsNoJob) {
  start_hold = std::make_shared<brisel::WaitableFlag>();
  start();
  ASSERT_TRUE(wait_for_text("Starting the local Brisel node…"));
  // The flag goes up while start-up is still held, and only then is the hold released. The worker
  // therefore finds the shutdown request as soon as the node is up and must stop it without
  // reporting a network state.
  request_backend_shutdown(handle);
  start_hold->set();
  ASSERT_TRUE(join_backend_worker(handle));
  ASSERT_TRUE(wait_for_text("Brisel node stopped."));
  for (auto& e : receiver.drain()) events.push_back(std::move(e));  // the worker has ended: all is in
  for (const auto& e : events) EXPECT_FALSE(text_of(e).starts_with("Brisel public network")) << text_of(e);
}

TEST_F(BackendWorkerTest, ReleasingTheHandleWaitsBoundedThenDetaches) {
  start_hold = std::make_shared<brisel::WaitableFlag>();
  start();
  ASSERT_TRUE(wait_for_text("Starting the local Brisel node…"));
  // The assignment below waits at most this long for the held worker. The 5 s limit checked after
  // it is loose on purpose, so a slow machine does not fail the test.
  handle.shutdown_wait = std::chrono::milliseconds(100);
  const auto before = std::chrono::steady_clock::now();
  handle = BackendHandle();  // the worker is stuck in start-up: waited for, then detached
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(handle.worker);
  // Let the detached worker finish: it sees the flag, stops the node and ends.
  start_hold->set();
  // The empty handle can no longer join the worker, so its end can be followed only through the
  // events. The receiver belongs to the fixture and still gets them.
  ASSERT_TRUE(wait_for_text("Brisel node stopped."));
  ASSERT_TRUE(wait_for([](auto& e) {
    auto* n = std::get_if<event::NodeState>(&e);
    return n && n->state == 2;
  }));
}

TEST_F(BackendWorkerTest, JobTextsAndEvents) {
  options.operations.publish_roster = [](mailbox::JobContext, const command::PublishRoster&) -> BackendOp<std::string> {
    co_return std::string("ZZZ0-record-key");
  };
  // Serves both queued lookups below. The same error "x" must come out in two forms: as a status
  // for the plain refresh, and as an OwnRosterLookupFailed that carries the check number 41.
  options.operations.lookup_roster = [](mailbox::JobContext, std::string, std::string, bool) -> BackendOp<std::string> {
    co_return brisel::Err(std::string("x"));
  };
  start();
  ASSERT_TRUE(wait_ready());
  command::PublishRoster roster;
  roster.identity_id = "ZZZ0";
  roster.roster.body.revision = 7;
  ASSERT_TRUE(queue_roster_publication(handle, std::move(roster)));
  ASSERT_TRUE(wait_for_text("Signed device roster revision 7 published to Brisel."));
  const auto progress = index_of_text("Publishing signed device roster revision 7 to Brisel…");
  const auto done = index_of_text("Signed device roster revision 7 published to Brisel.");
  // Proves that both texts were found and that an event lies between them, so events[progress + 1]
  // is in range. If the progress text were missing, its index would be events.size() and this
  // check would fail.
  ASSERT_LT(progress + 1, done);
  auto* published = std::get_if<event::RosterPublished>(&events[progress + 1]);
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->revision, 7u);
  EXPECT_EQ(published->roster_record_key.view(), "ZZZ0-record-key");

  // A plain refresh reports its failure as a status; a tagged check as a lookup failure.
  ASSERT_TRUE(queue_roster_refresh(handle, "ZZZ0", brisel::SecretString("k")));
  ASSERT_TRUE(wait_for_text("Device-roster lookup failed: x"));
  ASSERT_TRUE(queue_roster_check_for_approval(handle, "ZZZ0", brisel::SecretString("k"), 41));
  ASSERT_TRUE(wait_for([](auto& e) { return std::holds_alternative<event::OwnRosterLookupFailed>(e); }));
  const auto& failed = std::get<event::OwnRosterLookupFailed>(events.back());
  EXPECT_EQ(failed.approval_check, 41u);
  EXPECT_EQ(failed.error, "Device-roster lookup failed: x");
}

TEST_F(BackendWorkerTest, FailureTextsNeverCarryTheRosterRecordKey) {
  // The node's error texts can hold a record key, whose last part is the reader key.
  options.operations.lookup_roster = [](mailbox::JobContext, std::string, std::string key, bool) -> BackendOp<std::string> {
    // Puts the key into the error text as a node error might, so the expected `<redacted>` can
    // come only from the worker's own handling. Own and contact lookups both pass through this
    // operation.
    co_return brisel::Err("Key not found: BRS0:ZZZ0:" + key);
  };
  start();
  ASSERT_TRUE(wait_ready());
  const std::string key = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo";  // 32 bytes of "Z"
  ASSERT_TRUE(queue_roster_refresh(handle, "ZZZ0", brisel::SecretString(key)));
  ASSERT_TRUE(wait_for_text("Device-roster lookup failed: Key not found: BRS0:ZZZ0:<redacted>"));
  ASSERT_TRUE(queue_contact_roster_refresh(handle, 9, "ZZZ1", brisel::SecretString(key)));
  ASSERT_TRUE(wait_for([](auto& e) { return std::holds_alternative<event::PeerRosterLookupFailed>(e); }));
  EXPECT_EQ(std::get<event::PeerRosterLookupFailed>(events.back()).error,
            "Peer device-roster lookup failed: Key not found: BRS0:ZZZ0:<redacted>");
  // text_of is empty for events that are not statuses, so this covers the status texts only. The
  // peer failure's text is compared in full above.
  for (const auto& e : events) EXPECT_EQ(text_of(e).find(key), std::string::npos);
}

// An operation that ends only when dropped.
template <class T>
BackendOp<T> never_ends(std::shared_ptr<brisel::WaitableFlag> flag) {
  // The flag is a by-value parameter, so the coroutine frame keeps it alive. The test never sets
  // it, which leaves the operation suspended here until the worker gives it up.
  co_await flag->wait();
  co_return brisel::Err(std::string("released"));
}

TEST_F(BackendWorkerTest, TimeOutAndShutdownTexts) {
  auto never = std::make_shared<brisel::WaitableFlag>();
  options.operations.send = [never](mailbox::JobContext, const command::SendMailboxPacket&, std::uint64_t) {
    return never_ends<void>(never);
  };
  options.operations.fetch_key_packages = [never](mailbox::JobContext, const command::FetchPeerKeyPackages&) {
    return never_ends<std::vector<mailbox::OpenedKeyPackage>>(never);
  };
  start();
  ASSERT_TRUE(wait_ready());
  wait_for_deadlines(2);  // attach and state lookup
  ASSERT_TRUE(queue_mailbox_send(handle, command::SendMailboxPacket{pair_of("L0", "P0"), {1}, 0, 5}));
  // The third deadline belongs to the send. Without this wait pass_all could run while only the
  // two start-up deadlines were in the list.
  wait_for_deadlines(3);
  deadlines.pass_all();
  ASSERT_TRUE(wait_for([](auto& e) { return std::holds_alternative<event::MailboxWriteFinished>(e); }));
  const auto& sent = std::get<event::MailboxWriteFinished>(events.back());
  EXPECT_EQ(sent.request_id, 5u);
  EXPECT_EQ(sent.error, "Encrypted mailbox send timed out after 120s. The durable local operation remains available "
                        "for retry.");

  ASSERT_TRUE(queue_key_package_lookup(handle, command::FetchPeerKeyPackages{pair_of("L0", "P0"), 6}));
  // The list was emptied by pass_all, so one armed deadline means the lookup has started. Shutdown
  // then meets a running job, which is the case whose text is checked.
  wait_for_deadlines(1);
  request_backend_shutdown(handle);
  ASSERT_TRUE(wait_for([](auto& e) { return std::holds_alternative<event::PeerKeyPackagesFetched>(e); }));
  const auto& fetched = std::get<event::PeerKeyPackagesFetched>(events.back());
  EXPECT_EQ(fetched.packages.error(), "Key-package lookup cancelled because Brisel shutdown was requested.");
  ASSERT_TRUE(join_backend_worker(handle));
}

TEST_F(BackendWorkerTest, AcknowledgementPublicationRunsBesideOtherOwners) {
  auto ack_release = std::make_shared<brisel::WaitableFlag>();
  // A lambda that is itself a coroutine reads its captures from the lambda object, so that object
  // has to stay alive as long as the operation is suspended. `sink` reports one result for each
  // item, keyed by its token; returning false means that record clean-up was completed.
  options.operations.ack_publication = [ack_release](mailbox::AckPublicationRequest r, mailbox::JobContext,
                                                     mailbox::OperationRunner, mailbox::AckPublicationSink sink)
      -> boost::asio::awaitable<bool> {
    co_await ack_release->wait();
    for (const auto& item : r.items) sink(item.request_token, TextResult<void>{});
    co_return false;
  };
  options.operations.send = [](mailbox::JobContext, const command::SendMailboxPacket&, std::uint64_t) -> BackendOp<void> {
    co_return TextResult<void>{};
  };
  options.operations.poll = [](mailbox::JobContext, const command::PollMailbox&,
                               std::uint64_t) -> BackendOp<std::vector<mailbox::ReceivedMailboxPacket>> {
    co_return std::vector<mailbox::ReceivedMailboxPacket>{};
  };
  start();
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(queue_mailbox_ack(handle, command::PublishMailboxAck{pair_of("L0", "P"), {}, 3, 1}));
  // The pair has not been polled before, so the 8 s interval does not hold the poll back and
  // value() is true. It has the same local device as the running acknowledgement, which is why it
  // must wait, while the send from "L1" may pass it.
  ASSERT_TRUE(schedule_mailbox_poll(handle, command::PollMailbox{pair_of("L0", "P"), 2}, 8s).value());
  ASSERT_TRUE(queue_mailbox_send(handle, command::SendMailboxPacket{pair_of("L1", "X"), {1}, 0, 3}));
  // The other owner's send finishes while the acknowledgement still runs; the poll waits.
  ASSERT_TRUE(wait_for([](auto& e) {
    auto* w = std::get_if<event::MailboxWriteFinished>(&e);
    return w && w->request_id == 3;
  }));
  // The acknowledgement is held until the line below, so a poll event at this point would mean
  // that the poll ran beside it.
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<event::MailboxPolled>(e));
  ack_release->set();
  ASSERT_TRUE(wait_for([](auto& e) { return std::holds_alternative<event::MailboxPolled>(e); }));
  // Searches the events already collected: the acknowledgement's result must have arrived before
  // the poll's, or it would not be in the list yet.
  const auto ack_at = std::find_if(events.begin(), events.end(), [](auto& e) {
    auto* w = std::get_if<event::MailboxWriteFinished>(&e);
    return w && w->request_id == 1;
  });
  EXPECT_NE(ack_at, events.end());
  request_backend_shutdown(handle);
  EXPECT_TRUE(join_backend_worker(handle));
}

// A poll's acknowledgements queued together are one background publication; another pair's
// waiting acknowledgement is the next one.
TEST_F(BackendWorkerTest, AcknowledgementsQueuedTogetherAreOnePublication) {
  auto requests = std::make_shared<std::vector<std::vector<std::uint64_t>>>();
  options.operations.ack_publication = [requests](mailbox::AckPublicationRequest r, mailbox::JobContext,
                                                  mailbox::OperationRunner, mailbox::AckPublicationSink sink)
      -> boost::asio::awaitable<bool> {
    std::vector<std::uint64_t> tokens;
    for (const auto& item : r.items) tokens.push_back(item.request_token);
    requests->push_back(tokens);
    for (const auto& item : r.items) sink(item.request_token, TextResult<void>{});
    co_return false;
  };
  start();
  ASSERT_TRUE(wait_ready());
  std::vector<command::PublishMailboxAck> poll_acks;
  for (std::uint16_t slot = 0; slot < 3; ++slot) poll_acks.push_back({pair_of("L0", "P"), {}, slot, 10u + slot});
  poll_acks.push_back({pair_of("L0", "Q"), {}, 0, 20});
  for (const auto& queued : queue_mailbox_acks(handle, std::move(poll_acks))) ASSERT_TRUE(queued);
  ASSERT_TRUE(wait_for([](auto& e) {
    auto* w = std::get_if<event::MailboxWriteFinished>(&e);
    return w && w->request_id == 20;
  }));
  // `requests` has no lock, so the test reads it only after the join, when the worker can no
  // longer write to it. The tokens seen there are the request ids given above.
  request_backend_shutdown(handle);
  EXPECT_TRUE(join_backend_worker(handle));
  EXPECT_EQ(*requests, (std::vector<std::vector<std::uint64_t>>{{10, 11, 12}, {20}}));
}

// Sends of one pair that queue up while the worker is busy go out as one job; another pair's
// send stays a job of its own.
TEST_F(BackendWorkerTest, SendsWaitingTogetherAreOneJob) {
  auto release = std::make_shared<brisel::WaitableFlag>();
  auto entered = std::make_shared<std::promise<void>>();
  auto singles = std::make_shared<std::vector<std::uint64_t>>();
  auto batches = std::make_shared<std::vector<std::vector<std::uint64_t>>>();
  options.operations.send = [=](mailbox::JobContext, const command::SendMailboxPacket& c,
                                std::uint64_t) -> BackendOp<void> {
    singles->push_back(c.request_id);
    // Only request 1 signals and blocks. A promise can be set once, and a second set_value would
    // throw.
    if (c.request_id == 1) {
      entered->set_value();
      co_await release->wait();
    }
    co_return TextResult<void>{};
  };
  options.operations.send_several = [=](mailbox::JobContext, const std::vector<command::SendMailboxPacket>& sends,
                                        std::uint64_t) -> BackendOp<std::vector<TextResult<void>>> {
    std::vector<std::uint64_t> ids;
    for (const auto& c : sends) ids.push_back(c.request_id);
    batches->push_back(ids);
    co_return std::vector<TextResult<void>>(sends.size(), TextResult<void>{});
  };
  start();
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(queue_mailbox_send(handle, command::SendMailboxPacket{pair_of("L0", "P"), {1}, 0, 1}));
  // Waits until the worker is inside send 1. Otherwise the later sends could reach the queue first
  // and be taken together with it.
  ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(queue_mailbox_send(handle, command::SendMailboxPacket{pair_of("L0", "P"), {2}, 1, 2}));
  ASSERT_TRUE(queue_mailbox_send(handle, command::SendMailboxPacket{pair_of("L0", "Q"), {4}, 0, 4}));
  // Queued behind the send to "Q", so the batch {2, 3} shows that sends are gathered past another
  // pair's job, in their own order.
  ASSERT_TRUE(queue_mailbox_send(handle, command::SendMailboxPacket{pair_of("L0", "P"), {3}, 2, 3}));
  release->set();
  // The ids are awaited in the expected order of completion. Were 4 reported before 3, the wait
  // for 3 would consume it and the wait for 4 would time out.
  for (std::uint64_t id : {1, 2, 3, 4}) {
    ASSERT_TRUE(wait_for([id](auto& e) {
      auto* w = std::get_if<event::MailboxWriteFinished>(&e);
      return w && w->request_id == id && !w->error;
    })) << id;
  }
  request_backend_shutdown(handle);
  EXPECT_TRUE(join_backend_worker(handle));
  EXPECT_EQ(*singles, (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(*batches, (std::vector<std::vector<std::uint64_t>>{{2, 3}}));
}

// A window of sends queued together reaches a waiting worker as one job: it cannot take the first
// alone before the others are in the queue. Each queued pair is polled fast afterwards.
TEST_F(BackendWorkerTest, SendsQueuedTogetherAreOneJobForAWaitingWorker) {
  auto singles = std::make_shared<std::vector<std::uint64_t>>();
  auto batches = std::make_shared<std::vector<std::vector<std::uint64_t>>>();
  options.operations.send = [=](mailbox::JobContext, const command::SendMailboxPacket& c,
                                std::uint64_t) -> BackendOp<void> {
    singles->push_back(c.request_id);
    co_return TextResult<void>{};
  };
  options.operations.send_several = [=](mailbox::JobContext, const std::vector<command::SendMailboxPacket>& sends,
                                        std::uint64_t) -> BackendOp<std::vector<TextResult<void>>> {
    std::vector<std::uint64_t> ids;
    for (const auto& c : sends) ids.push_back(c.request_id);
    batches->push_back(ids);
    co_return std::vector<TextResult<void>>(sends.size(), TextResult<void>{});
  };
  start();
  ASSERT_TRUE(wait_ready());
  std::uint64_t next = 1;
  // Each round waits for its last send before the next window is queued, so the worker gets a new
  // chance every time to take the first send alone. Round 0 uses ids 1 to 8, round 1 uses 9 to 16,
  // and 20 rounds give 160 sends in 20 batches of 8.
  for (int round = 0; round < 20; ++round) {
    std::vector<command::SendMailboxPacket> window;
    for (std::uint16_t slot = 0; slot < 8; ++slot) {
      window.push_back(command::SendMailboxPacket{pair_of("L0", "P"), {static_cast<std::uint8_t>(slot)}, slot, next++});
    }
    for (const auto& queued : queue_mailbox_sends(handle, std::move(window))) ASSERT_TRUE(queued);
    const std::uint64_t last = next - 1;
    ASSERT_TRUE(wait_for([last](auto& e) {
      auto* w = std::get_if<event::MailboxWriteFinished>(&e);
      return w && w->request_id == last && !w->error;
    })) << round;
  }
  const auto key = mailbox_schedule_key(pair_of("L0", "P"));
  {
    // The schedule's mutex must be held around cadence_entry here because the worker is still
    // running.
    std::lock_guard lock(handle.schedule->mutex);
    const auto& entry = cadence_entry(*handle.schedule, key);
    ASSERT_TRUE(entry.fast_poll_until.has_value());
  }
  request_backend_shutdown(handle);
  EXPECT_TRUE(join_backend_worker(handle));
  EXPECT_TRUE(singles->empty());
  ASSERT_EQ(batches->size(), 20u);
  for (const auto& b : *batches) EXPECT_EQ(b.size(), 8u);
}

TEST_F(BackendWorkerTest, FailedRecordCleanupStopsTheWorkerAndARestartRunsAgain) {
  options.operations.ack_publication = [](mailbox::AckPublicationRequest, mailbox::JobContext, mailbox::OperationRunner,
                                          mailbox::AckPublicationSink) -> boost::asio::awaitable<bool> {
    co_return true;  // clean-up incomplete: nothing is posted
  };
  start();
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(queue_mailbox_ack(handle, command::PublishMailboxAck{pair_of("L0", "P"), {}, 3, 1}));
  // No shutdown was requested: the worker ends by itself, and the join hands over the reason as
  // its error.
  EXPECT_EQ(join_backend_worker(handle).error(),
            "The Brisel worker could not complete record cleanup; reopen Zantle to restart safely.");
  ASSERT_TRUE(wait_for_text("Brisel node stopped."));
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<event::MailboxWriteFinished>(e));

  // A fresh start after the worker ended: new queue, flags and schedule; the node runs again.
  events.clear();
  options.operations.ack_publication = {};
  start();
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(queue_roster_refresh(handle, "ZZZ0", brisel::SecretString("k")));
  // Follows the queued refresh at once, so the refresh may or may not run. What counts is that the
  // new queue accepts it and that the join reports no error this time.
  request_backend_shutdown(handle);
  EXPECT_TRUE(join_backend_worker(handle));
}


// The UI's node state: connecting until the node was once ready, then unavailable when it loses
// the network; a stopping worker reports unavailable whatever the node says.
TEST(ReportAttachment, NodeStateAndStatusOfEachAttachmentUpdate) {
  // One step of a sequence, not a case of its own: was_ready carries over from step to step, so
  // their order matters. `byte` is the expected NodeState: 0 connecting, 1 ready, 2 unavailable.
  struct Case {
    bool ready;
    bool shutdown;
    std::uint8_t byte;
    bool was_ready_after;
  };
  auto [tx, rx] = backend_event_channel();
  std::atomic<bool> was_ready{false};
  std::atomic<bool> shutdown{false};
  const Case cases[] = {
      {false, false, 0, false},  // never ready: connecting
      {true, false, 1, true},    // ready
      {false, false, 2, true},   // lost after ready: unavailable
      {true, false, 1, true},    // ready again
      {true, true, 2, true},     // shutdown requested
  };
  brisel::BriselStateAttachment state;
  state.state = brisel::AttachmentState::AttachedGood;
  state.reliable_peer_count = 4;
  const auto name = brisel::attachment_state_name(state.state);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    state.public_internet_ready = c.ready;
    shutdown.store(c.shutdown);
    report_attachment(tx, state, was_ready, shutdown);
    auto posted = rx.drain();
    ASSERT_EQ(posted.size(), 2u) << i;
    EXPECT_EQ(std::get<event::NodeState>(posted[0]).state, c.byte) << i;
    EXPECT_EQ(was_ready.load(), c.was_ready_after) << i;
    // The status text follows readiness alone. In the last step the node is ready during a
    // shutdown, so the text says ready while NodeState is 2.
    EXPECT_EQ(text_of(posted[1]),
              c.ready ? fmt::format("Brisel public network ready: {} with 4 reliable peers.", name)
                      : fmt::format("Brisel public network unavailable: state {}, 4 reliable peers, public internet "
                                    "not ready.",
                                    name))
        << i;
  }
}

// Each road out of a start that does not reach the job loop: the text, NodeState 2 last, and a
// closed queue.
TEST_F(BackendWorkerTest, ConfigurationStartupAndAttachFailuresEndTheWorker) {
  struct Road {
    const char* what;
    // Changes the freshly reset `options`. A road that leaves start_node empty is started without
    // a folder, which is how the first one reaches its configuration error.
    std::function<void()> set_up;
    std::string text;
  };
  const Road roads[] = {
      {"no node-data folder", [] {},
       "Could not configure the local Brisel node: The current user's node-data folder is unavailable."},
      {"start-up refused",
       [this] {
         options.start_node = [](brisel::UpdateCallback, brisel::BriselConfig)
             -> boost::asio::awaitable<brisel::APIResult<brisel::BriselAPI>> {
           co_return brisel::Err(brisel::BriselAPIError::internal("ZZZ0 refused"));
         };
       },
       "Brisel startup failed: " + brisel::BriselAPIError::internal("ZZZ0 refused").to_string()},
      {"attach refused (the node is already attached)",
       [this] {
         const std::string program = "ZZZ0-attached";
         options.start_node = [this, program](brisel::UpdateCallback cb, brisel::BriselConfig)
             -> boost::asio::awaitable<brisel::APIResult<brisel::BriselAPI>> {
           auto api = co_await brisel::api_startup_with(std::move(cb), brisel::testing::test_node_config(program, program),
                                                        node.components());
           // Attaches before the worker gets the node, so the worker's own attach is the second
           // one and is refused.
           if (api) (void)co_await api->attach();
           co_return api;
         };
       },
       "Already attached"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    events.clear();
    // Drops the previous road's hooks. It has to come before set_up, and the deadline hook after
    // it, or the reset would wipe them out.
    options = BackendWorkerOptions();
    road.set_up();
    options.deadline = deadlines.hook();
    options.runtime_threads = 2;
    auto [tx, rx] = backend_event_channel();
    receiver = std::move(rx);
    handle = start_backend_in(options.start_node ? std::optional(scratch.path()) : std::nullopt, std::move(tx), options);
    // Looks for a part of the text, because for the attach failure only the words "Already
    // attached" are fixed here.
    ASSERT_TRUE(wait_for([&](const BackendEvent& e) { return text_of(e).find(road.text) != std::string::npos; }));
    request_backend_shutdown(handle);
    (void)join_backend_worker(handle);
    // After the join nothing more is posted, so draining collects the rest and events.back()
    // really is the worker's last event.
    for (auto& e : receiver.drain()) events.push_back(std::move(e));
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(std::holds_alternative<event::NodeState>(events.back()));
    EXPECT_EQ(std::get<event::NodeState>(events.back()).state, 2);
    for (const auto& e : events) EXPECT_FALSE(text_of(e).starts_with("Brisel public network")) << text_of(e);
    EXPECT_EQ(queue_roster_refresh(handle, "ZZZ0", brisel::SecretString("k")).error(),
              "Could not queue the Brisel roster refresh: sending on a closed channel");
  }
}

}  // namespace
}  // namespace zantle
