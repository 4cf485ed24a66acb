// The record guard, its background close and the clean-up scope, over a test node: a record a
// job leaves open is still closed, once; inside a scope the close is awaited and its failure
// withholds the job's output; errors never carry the record's key text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brisel-core/testing/log_capture.hpp"
#include "src/mailbox/cleanup_scope.hpp"
#include "src/mailbox/poll_job.hpp"
#include "src/mailbox/send_job.hpp"
#include "tests/mailbox/mailbox_test_support.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using brisel::testing::InMemoryStorageManager;
using testing::TwoNodes;

class MailboxRecordAccess : public ::testing::Test, public TwoNodes {
 protected:
  void SetUp() override {
    records.emplace(run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value());
    rc.emplace(*a_api->routing_context());
  }
  std::size_t open_records() const {
    return (*a_api->core_context()).lookup<InMemoryStorageManager>()->open_record_count();
  }
  // The background close runs on the runtime's threads: wait for its effect, bounded.
  bool wait_closed() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (open_records() != 0) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
  boost::asio::awaitable<OpenedRecord> open(JobContext context) {
    auto opened = co_await open_record(context, *rc, records->mailbox_key, records->writer, records->mailbox_schema,
                                       CreateIfMissing::Yes, nullptr);
    co_return std::move(opened.value());
  }

  std::optional<PairwiseRecords> records;
  std::optional<brisel::RoutingContext> rc;
};

TEST_F(MailboxRecordAccess, ADroppedGuardClosesItsRecordInTheBackground) {
  {
    auto opened = run(open(*a_context));
    EXPECT_TRUE(opened.created);
    EXPECT_EQ(open_records(), 1u);
  }
  EXPECT_TRUE(wait_closed());
  // A closed guard closes nothing more: a second close answers success without calling the node
  // (which would refuse a record that is not open).
  auto closed_twice = [&]() -> boost::asio::awaitable<bool> {
    auto opened = co_await open(*a_context);
    const bool first = (co_await opened.guard.close()).has_value();
    const bool second = (co_await opened.guard.close()).has_value();
    co_return first && second && !opened.guard.is_open();
  };
  EXPECT_TRUE(run(closed_twice()));
  EXPECT_EQ(open_records(), 0u);
}

TEST_F(MailboxRecordAccess, TheScopeAwaitsBackgroundClosesAndReportsTheirFailure) {
  // A job that leaves its record open: the scope's drain closes it before handing the output on.
  auto leaves_open = [&](std::shared_ptr<RecordCleanupJobs> jobs) -> boost::asio::awaitable<int> {
    JobContext scoped = *a_context;
    scoped.cleanup = std::move(jobs);
    auto opened = co_await open(scoped);
    co_return 7;
  };
  auto complete = run(run_with_record_cleanup<int>(leaves_open));
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(*complete, 7);
  EXPECT_EQ(open_records(), 0u);

  // The record is closed under the guard, so the guard's background close fails: incomplete.
  auto close_fails = [&](std::shared_ptr<RecordCleanupJobs> jobs) -> boost::asio::awaitable<int> {
    JobContext scoped = *a_context;
    scoped.cleanup = std::move(jobs);
    auto opened = co_await open(scoped);
    (void)co_await rc->close_dht_record(records->mailbox_key);
    co_return 7;
  };
  EXPECT_FALSE(run(run_with_record_cleanup<int>(close_fails)).has_value());
}

TEST_F(MailboxRecordAccess, AckPublicationTaskSendsItsOutcomeOnlyWhenCleanUpCompleted) {
  std::vector<std::pair<std::uint64_t, std::string>> events;
  auto sink = [&](std::uint64_t token, const TextResult<void>& outcome) {
    events.emplace_back(token, outcome ? "ok" : outcome.error());
  };
  // The runner stands in for the worker's wrapper: here it ends every job with its time-out text
  // without running it.
  auto timed_out = [](std::string_view label, std::chrono::seconds limit,
                      boost::asio::awaitable<TextResult<void>>) -> boost::asio::awaitable<TextResult<void>> {
    co_return TextResult<void>(brisel::Err(fmt::format("{} timed out after {} s", label, limit.count())));
  };
  AckPublicationRequest request{pair_of(b, a), DeliveryAck{}, 0, 42};
  EXPECT_FALSE(run(run_ack_publication_task(std::move(request), *b_context, timed_out, sink)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::uint64_t, std::string>{42, "Mailbox acknowledgement publication timed out after 120 s"}));

  // A real run: the mailbox does not exist, so the job fails at its open with nothing to close.
  auto runs = [](std::string_view, std::chrono::seconds,
                 boost::asio::awaitable<TextResult<void>> job) -> boost::asio::awaitable<TextResult<void>> {
    co_return co_await std::move(job);
  };
  DeliveryAck ack{};
  ack.sequence = 1;
  ack.status = kAckDelivered;
  EXPECT_FALSE(run(run_ack_publication_task(AckPublicationRequest{pair_of(b, a), ack, 0, 43}, *b_context, runs, sink)));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, 43u);
  EXPECT_TRUE(events[1].second.starts_with("Could not open the sender's Brisel mailbox: ")) << events[1].second;
}

TEST_F(MailboxRecordAccess, ErrorTextsAndLogsNeverCarryTheKeyText) {
  brisel::testing::LogCapture logs;
  const std::string key_text = brisel::encode_base64url(records->locator_key.view());
  const std::string full = brisel::record_key_display(records->mailbox_key);
  ASSERT_NE(full.find(key_text), std::string::npos);
  const auto error = brisel::BriselAPIError::invalid_argument("record not open", "record_key", full);
  const std::string embedded = api_error_text(error, records->locator_key);
  EXPECT_EQ(embedded.find(key_text), std::string::npos);
  EXPECT_NE(embedded.find("record not open"), std::string::npos);

  // A full round of jobs, with failures on the way, leaves no key text in any log line.
  EXPECT_FALSE(run(poll_mailbox(*b_context, pair_of(b, a), now)).value().size());
  auto sealed = seal_message_packet(Bytes(10, 1), PacketMetadata{{}, {}, 1, now, now + 60}, records->packet_key).value();
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), sealed, 0, now)));
  auto other = seal_message_packet(Bytes(10, 2), PacketMetadata{{}, {}, 2, now, now + 60}, records->packet_key).value();
  EXPECT_FALSE(run(send_mailbox_packet(*a_context, pair_of(a, b), other, 0, now)));
  ASSERT_EQ(run(poll_mailbox(*b_context, pair_of(b, a), now)).value().size(), 1u);
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(key_text), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(brisel::encode_base64url(records->packet_key.view())), std::string::npos) << e.message;
  }
}

}  // namespace
}  // namespace zantle::mailbox
