// The record guard, its background close and the clean-up scope, over a test node: a record a
// job leaves open is still closed, once; inside a scope the close is awaited and its failure
// withholds the job's output; errors never carry the record's key text.
#include <gtest/gtest.h>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "src/mailbox/ack_jobs.hpp"
#include "src/mailbox/cleanup_scope.hpp"
#include "src/mailbox/poll_job.hpp"
#include "src/mailbox/send_job.hpp"
#include "tests/mailbox/mailbox_test_support.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using brisel::testing::DhtFault;
using brisel::testing::DhtHold;
using brisel::testing::InMemoryStorageManager;
using testing::TwoNodes;

class MailboxRecordAccess : public ::testing::Test, public TwoNodes {
 protected:
  void SetUp() override {
    records.emplace(run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value());
    rc.emplace(*a_api->routing_context());
  }
  InMemoryStorageManager& storage(const brisel::BriselAPI& api) const {
    return *(*api.core_context()).lookup<InMemoryStorageManager>();
  }
  std::size_t open_records() const { return storage(*a_api).open_record_count() + storage(*b_api).open_record_count(); }
  // A background close holds the record's lock until it has ended: taking the lock waits for it.
  void settle(const JobContext& context) { auto lock = run(lock_record(context, records->mailbox_key)); }
  DeliveryAck ack_of(const Bytes& packet, std::uint64_t sequence) {
    const PacketMetadata m{{}, {}, sequence, now, now + 60};
    return DeliveryAck{m.message_id, m.conversation_id, sequence, packet_digest(packet), kAckDelivered};
  }
  Bytes send_one() {
    auto sealed = seal_message_packet(Bytes(10, 1), PacketMetadata{{}, {}, 1, now, now + 60}, records->packet_key).value();
    EXPECT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), sealed, 0, now)));
    return sealed;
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
  settle(*a_context);
  EXPECT_EQ(open_records(), 0u);
  EXPECT_EQ(storage(*a_api).close_calls(), 1u);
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

  // The guard's background close fails: incomplete, the output is withheld.
  a_node.dht->script(DhtFault{DhtFault::Operation::Close, {}, brisel::BriselAPIError::generic("ZZZ0 close"), 1});
  EXPECT_FALSE(run(run_with_record_cleanup<int>(leaves_open)).has_value());
  EXPECT_EQ(a_node.dht->pending_faults(), 0u);
}

TEST_F(MailboxRecordAccess, AJobHeldInAReadPastItsTimeOutStillClosesItsRecord) {
  send_one();
  const std::size_t closes = storage(*b_api).close_calls();
  auto hold = std::make_shared<DhtHold>();
  a_node.dht->script(DhtFault{DhtFault::Operation::Get, kMailboxIndexSubkey, hold, 1});
  auto polled = run(testing::run_until_held(hold, poll_mailbox(*b_context, pair_of(b, a), now)));
  EXPECT_FALSE(polled);
  EXPECT_TRUE(hold->was_reached());
  settle(*b_context);
  EXPECT_EQ(open_records(), 0u);
  EXPECT_EQ(storage(*b_api).close_calls() - closes, 1u);

  // Held in one of a group's four slot reads: the whole group is cancelled with the job.
  auto in_group = std::make_shared<DhtHold>();
  a_node.dht->script(DhtFault{DhtFault::Operation::Get, 0, in_group, 1});
  EXPECT_FALSE(run(testing::run_until_held(in_group, poll_mailbox(*b_context, pair_of(b, a), now))));
  EXPECT_TRUE(in_group->was_reached());
  settle(*b_context);
  EXPECT_EQ(open_records(), 0u);
  EXPECT_EQ(storage(*b_api).close_calls() - closes, 2u);
  // The next poll runs as usual.
  EXPECT_EQ(run(poll_mailbox(*b_context, pair_of(b, a), now)).value().size(), 1u);
}

// A poll and an acknowledgement lookup read their slots four at a time, a group only once the one
// before it has ended: every slot's read is held, and a group is let go only when all of its reads
// were reached, so a read past the group would be held beside them. Every listed slot is read once;
// the poll hands its packets back by sequence (here the reverse of their slots), the lookup in
// request order.
TEST(MailboxSlotGroups, APollAndAnAckLookupNeverHaveMoreThanFourReadsInFlight) {
  for (const std::size_t listed : {1u, 4u, 5u, 9u, 64u}) {
    SCOPED_TRACE(::testing::Message() << listed << " listed slots");
    TwoNodes nodes;
    const auto records = nodes.run(derive_pairwise_records(*nodes.a_api, pair_of(nodes.a, nodes.b), true,
                                                           nodes.a_context->checks))
                             .value();
    std::vector<std::uint16_t> slots;
    for (std::size_t i = 0; i < listed; ++i) {
      const auto slot = static_cast<std::uint16_t>(i * kMailboxMessageSlots / listed);
      const std::uint64_t sequence = listed - i;
      auto sealed = seal_message_packet(Bytes(10, static_cast<std::uint8_t>(i)),
                                        PacketMetadata{{}, {}, sequence, nodes.now, nodes.now + 60}, records.packet_key)
                        .value();
      ASSERT_TRUE(nodes.run(send_mailbox_packet(*nodes.a_context, pair_of(nodes.a, nodes.b), sealed, slot, nodes.now)));
      slots.push_back(slot);
    }
    // Runs `job` with a hold on each of `subkeys`; the most holds reached and not yet let go at once.
    const auto most_in_flight = [&](const std::vector<std::uint32_t>& subkeys, auto job) {
      std::vector<std::shared_ptr<DhtHold>> holds;
      for (const auto subkey : subkeys) {
        holds.push_back(std::make_shared<DhtHold>());
        nodes.a_node.dht->script(DhtFault{DhtFault::Operation::Get, subkey, holds.back(), 1});
      }
      auto body = [&]() -> boost::asio::awaitable<std::size_t> {
        auto running = brisel::spawn(std::move(job));
        std::size_t most = 0;
        std::optional<std::size_t> failed;
        for (std::size_t first = 0; first < holds.size(); first += 4) {
          const std::size_t end = std::min(holds.size(), first + 4);
          for (std::size_t i = first; i < end && !failed; ++i) {
            auto waited = co_await brisel::timeout(10'000, holds[i]->reached());
            if (!waited.has_value()) failed = i;
          }
          std::size_t in_flight = 0;
          for (std::size_t i = first; i < holds.size(); ++i) in_flight += holds[i]->was_reached() ? 1 : 0;
          most = std::max(most, in_flight);
          for (std::size_t i = first; i < end; ++i) holds[i]->release();
        }
        for (auto& hold : holds) hold->release();
        (void)co_await running.join();
        if (failed) ADD_FAILURE() << "the read of position " << *failed << " was never made";
        co_return most;
      };
      return nodes.run(body());
    };

    auto polled = std::make_shared<TextResult<std::vector<ReceivedMailboxPacket>>>();
    auto poll = [&]() -> boost::asio::awaitable<void> {
      *polled = co_await poll_mailbox(*nodes.b_context, pair_of(nodes.b, nodes.a), nodes.now);
    };
    EXPECT_EQ(most_in_flight(std::vector<std::uint32_t>(slots.begin(), slots.end()), poll()), std::min<std::size_t>(listed, 4));
    ASSERT_TRUE(*polled) << polled->error();
    ASSERT_EQ((*polled)->size(), listed);
    std::vector<AckToPublish> acks;
    for (std::size_t i = 0; i < listed; ++i) {
      const auto& p = (**polled)[i];
      EXPECT_EQ(p.slot, slots[listed - 1 - i]);
      EXPECT_EQ(p.packet.metadata.sequence, i + 1);
      const auto& m = p.packet.metadata;
      acks.push_back(AckToPublish{
          DeliveryAck{m.message_id, m.conversation_id, m.sequence, packet_digest(p.packet_bytes), kAckDelivered}, p.slot});
    }
    ASSERT_TRUE(nodes.run(publish_mailbox_acks(*nodes.b_context, pair_of(nodes.b, nodes.a), acks)));

    std::vector<std::uint32_t> ack_subkeys;
    for (const auto slot : slots) ack_subkeys.push_back(*ack_slot_subkey(slot));
    auto collected = std::make_shared<TextResult<std::vector<CollectedAck>>>();
    auto lookup = [&]() -> boost::asio::awaitable<void> {
      *collected = co_await collect_mailbox_acks(*nodes.a_context, pair_of(nodes.a, nodes.b), slots);
    };
    EXPECT_EQ(most_in_flight(ack_subkeys, lookup()), std::min<std::size_t>(listed, 4));
    ASSERT_TRUE(*collected) << collected->error();
    ASSERT_EQ((*collected)->size(), listed);
    for (std::size_t i = 0; i < listed; ++i) EXPECT_EQ((**collected)[i].slot, slots[i]);
    EXPECT_EQ(nodes.a_node.dht->pending_faults(), 0u);
  }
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
  AckPublicationRequest request{pair_of(b, a), {{DeliveryAck{}, 0, 42}, {DeliveryAck{}, 1, 47}}};
  EXPECT_FALSE(run(run_ack_publication_task(std::move(request), *b_context, timed_out, sink)));
  // A job ended as a whole is the outcome of each of its acknowledgements.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::uint64_t, std::string>{42, "Mailbox acknowledgement publication timed out after 120 s"}));
  EXPECT_EQ(events[1], (std::pair<std::uint64_t, std::string>{47, "Mailbox acknowledgement publication timed out after 120 s"}));
  events.clear();

  // A real run: the mailbox does not exist, so the job fails at its open with nothing to close.
  auto runs = [](std::string_view, std::chrono::seconds,
                 boost::asio::awaitable<TextResult<void>> job) -> boost::asio::awaitable<TextResult<void>> {
    co_return co_await std::move(job);
  };
  DeliveryAck ack{};
  ack.sequence = 1;
  ack.status = kAckDelivered;
  EXPECT_FALSE(run(run_ack_publication_task(AckPublicationRequest{pair_of(b, a), {{ack, 0, 43}}}, *b_context, runs, sink)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 43u);
  EXPECT_TRUE(events[0].second.starts_with("Could not open the sender's Brisel mailbox: ")) << events[0].second;
}

// The worker's wrapper stand-in: the job ends with its time-out text once it reached `hold`.
OperationRunner times_out_at(std::shared_ptr<DhtHold> hold) {
  return [hold](std::string_view label, std::chrono::seconds,
                boost::asio::awaitable<TextResult<void>> job) -> boost::asio::awaitable<TextResult<void>> {
    auto outcome = co_await testing::run_until_held(hold, std::move(job));
    if (!outcome) co_return TextResult<void>(brisel::Err(fmt::format("{} timed out", label)));
    co_return std::move(*outcome);
  };
}
OperationRunner runs_to_its_end() {
  return [](std::string_view, std::chrono::seconds,
            boost::asio::awaitable<TextResult<void>> job) -> boost::asio::awaitable<TextResult<void>> {
    co_return co_await std::move(job);
  };
}

TEST_F(MailboxRecordAccess, AFailingBackgroundCloseInTheAckScopeSendsNoEvent) {
  const Bytes packet = send_one();
  std::vector<std::string> events;
  auto sink = [&](std::uint64_t, const TextResult<void>& outcome) { events.push_back(outcome ? "ok" : outcome.error()); };
  // The job is dropped while it reads the acknowledgement slot; its background close then fails.
  auto hold = std::make_shared<DhtHold>();
  a_node.dht->script(DhtFault{DhtFault::Operation::Get, *ack_slot_subkey(0), hold, 1});
  a_node.dht->script(DhtFault{DhtFault::Operation::Close, {}, brisel::BriselAPIError::generic("ZZZ0 close"), 1});
  AckPublicationRequest request{pair_of(b, a), {{ack_of(packet, 1), 0, 44}}};
  EXPECT_TRUE(run(run_ack_publication_task(std::move(request), *b_context, times_out_at(hold), sink)));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(a_node.dht->pending_faults(), 0u);

  // Dropped the same way, with a background close that succeeds: the time-out text goes out.
  auto again = std::make_shared<DhtHold>();
  a_node.dht->script(DhtFault{DhtFault::Operation::Get, *ack_slot_subkey(0), again, 1});
  EXPECT_FALSE(run(run_ack_publication_task(AckPublicationRequest{pair_of(b, a), {{ack_of(packet, 1), 0, 45}}}, *b_context,
                                            times_out_at(again), sink)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "Mailbox acknowledgement publication timed out");
  EXPECT_EQ(open_records(), 0u);
}

TEST_F(MailboxRecordAccess, AnAckWhoseOwnCloseFailsIsReportedOnceTheBackgroundCloseSucceeded) {
  const Bytes packet = send_one();
  std::vector<std::string> events;
  auto sink = [&](std::uint64_t, const TextResult<void>& outcome) { events.push_back(outcome ? "ok" : outcome.error()); };
  const std::size_t closes = storage(*b_api).close_calls();
  a_node.dht->script(DhtFault{DhtFault::Operation::Close, {}, brisel::BriselAPIError::generic("ZZZ0 close"), 1});
  EXPECT_FALSE(run(run_ack_publication_task(AckPublicationRequest{pair_of(b, a), {{ack_of(packet, 1), 0, 46}}}, *b_context,
                                            runs_to_its_end(), sink)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "The acknowledgement was queued, but the DHT record did not close cleanly: Generic: ZZZ0 close");
  EXPECT_EQ(storage(*b_api).close_calls() - closes, 2u);
  EXPECT_EQ(open_records(), 0u);
}

TEST_F(MailboxRecordAccess, OnePublicationOpensAndClosesTheMailboxOnceForAllItsAcknowledgements) {
  std::vector<AckPublicationItem> items;
  for (std::uint16_t s = 0; s < 3; ++s) {
    auto sealed =
        seal_message_packet(Bytes(10, 1), PacketMetadata{{}, {}, s + 1u, now, now + 60}, records->packet_key).value();
    ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), sealed, s, now)));
    items.push_back(AckPublicationItem{ack_of(sealed, s + 1u), s, 50u + s});
  }
  std::vector<std::pair<std::uint64_t, std::string>> events;
  auto sink = [&](std::uint64_t token, const TextResult<void>& outcome) {
    events.emplace_back(token, outcome ? "ok" : outcome.error());
  };
  const std::size_t closes = storage(*b_api).close_calls();
  EXPECT_FALSE(run(run_ack_publication_task(AckPublicationRequest{pair_of(b, a), items}, *b_context, runs_to_its_end(),
                                            sink)));
  EXPECT_EQ(storage(*b_api).close_calls() - closes, 1u);
  EXPECT_EQ(events, (std::vector<std::pair<std::uint64_t, std::string>>{{50, "ok"}, {51, "ok"}, {52, "ok"}}));
  EXPECT_EQ(open_records(), 0u);

  // A failing close is added to each acknowledgement's own outcome, and only to those of the record.
  events.clear();
  // Slot 1's acknowledgement subkey holds a value of another key: never overwritten.
  auto other = ack_of(Bytes(3, 3), 9);
  a_node.dht->script(DhtFault{DhtFault::Operation::Get, *ack_slot_subkey(1),
                              brisel::ValueData{1, Bytes(118, 7), brisel::keypair_public_key(a.keypair)}, 1});
  a_node.dht->script(DhtFault{DhtFault::Operation::Close, {}, brisel::BriselAPIError::generic("ZZZ0 close"), 1});
  items.push_back(AckPublicationItem{other, 64, 60});
  EXPECT_FALSE(run(run_ack_publication_task(AckPublicationRequest{pair_of(b, a), items}, *b_context, runs_to_its_end(),
                                            sink)));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].second, "The acknowledgement was queued, but the DHT record did not close cleanly: Generic: ZZZ0 close");
  EXPECT_EQ(events[1].second, "The mailbox acknowledgement was not written by the authorized recipient device.; closing "
                              "the mailbox also failed: Generic: ZZZ0 close");
  EXPECT_EQ(events[2].second, "The acknowledgement was queued, but the DHT record did not close cleanly: Generic: ZZZ0 close");
  EXPECT_EQ(events[3], (std::pair<std::uint64_t, std::string>{
                           60, "The Brisel mailbox acknowledgement slot is outside its supported range."}));
  settle(*b_context);
  EXPECT_EQ(open_records(), 0u);
}

// The slots of one publication are written side by side: the second slot's write goes out while
// the first slot's read is still held. One after another, the second would never be reached.
TEST_F(MailboxRecordAccess, TheSlotsOfOnePublicationAreWrittenTogether) {
  std::vector<AckToPublish> acks;
  for (std::uint16_t s = 0; s < 2; ++s) {
    auto sealed =
        seal_message_packet(Bytes(10, 1), PacketMetadata{{}, {}, s + 1u, now, now + 60}, records->packet_key).value();
    ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), sealed, s, now)));
    acks.push_back(AckToPublish{ack_of(sealed, s + 1u), s});
  }
  auto first_read = std::make_shared<DhtHold>();
  auto second_write = std::make_shared<DhtHold>();
  a_node.dht->script(DhtFault{DhtFault::Operation::Get, *ack_slot_subkey(0), first_read, 1});
  a_node.dht->script(DhtFault{DhtFault::Operation::Set, *ack_slot_subkey(1), second_write, 1});
  auto both_held = [&]() -> boost::asio::awaitable<std::optional<std::vector<TextResult<void>>>> {
    auto job = brisel::spawn(publish_mailbox_acks(*b_context, pair_of(b, a), acks));
    const bool first = static_cast<bool>(co_await brisel::timeout(10'000, first_read->reached()));
    const bool second = static_cast<bool>(co_await brisel::timeout(10'000, second_write->reached()));
    first_read->release();
    second_write->release();
    auto published = co_await job.join();
    if (!first || !second || !published) co_return std::nullopt;
    co_return std::move(*published);
  };
  auto outcomes = run(both_held());
  ASSERT_TRUE(outcomes) << "the second slot waited for the first";
  for (const auto& r : *outcomes) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(open_records(), 0u);
}

// The same for the slots of one send job: the second packet's write goes out while the first
// slot's read is held, and the mailbox is opened and closed once.
TEST_F(MailboxRecordAccess, TheSlotsOfOneSendAreWrittenTogether) {
  send_one();
  std::vector<PacketToSend> packets;
  for (std::uint32_t s = 1; s < 3; ++s) {
    packets.push_back(PacketToSend{
        seal_message_packet(Bytes(10, 1), PacketMetadata{{}, {}, s + 1u, now, now + 60}, records->packet_key).value(), s});
  }
  auto first_read = std::make_shared<DhtHold>();
  auto second_write = std::make_shared<DhtHold>();
  a_node.dht->script(DhtFault{DhtFault::Operation::Get, 1, first_read, 1});
  a_node.dht->script(DhtFault{DhtFault::Operation::Set, 2, second_write, 1});
  const std::size_t closes = storage(*a_api).close_calls();
  auto both_held = [&]() -> boost::asio::awaitable<std::optional<std::vector<TextResult<void>>>> {
    auto job = brisel::spawn(send_mailbox_packets(*a_context, pair_of(a, b), packets, now));
    const bool first = static_cast<bool>(co_await brisel::timeout(10'000, first_read->reached()));
    const bool second = static_cast<bool>(co_await brisel::timeout(10'000, second_write->reached()));
    first_read->release();
    second_write->release();
    auto sent = co_await job.join();
    if (!first || !second || !sent) co_return std::nullopt;
    co_return std::move(*sent);
  };
  auto outcomes = run(both_held());
  ASSERT_TRUE(outcomes) << "the second slot waited for the first";
  for (const auto& r : *outcomes) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(storage(*a_api).close_calls() - closes, 1u);
  EXPECT_EQ(open_records(), 0u);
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
