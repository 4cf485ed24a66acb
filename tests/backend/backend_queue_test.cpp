// The backend command queue and the mailbox schedule: the class order, the rule that keeps jobs of
// one mailbox owner apart from a running acknowledgement publication, closing and releasing; a
// seeded run of pushes and pops against a brute-force model.
#include "src/backend/backend_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "src/backend/job_requests.hpp"
#include "tests/backend/backend_support.hpp"

namespace zantle {
namespace {

using namespace std::chrono_literals;

using backend_testing::pair_of;

// A command of `kind` that carries `tag` where the test can read it back.
BackendCommand make_command(std::size_t kind, std::uint64_t tag, const std::string& local = "L0",
                            const std::string& peer = "P0") {
  switch (kind) {
    case 0: return command::Shutdown{};
    case 1: { command::PublishRoster c; c.roster.body.revision = tag; return c; }
    case 2: { command::LookupOwnRoster c; c.recovery_check = tag; return c; }
    case 3: return command::LookupPeerRoster{tag, "ZZZ1", {}};
    case 4: { command::PublishSnapshot c; c.sequence = tag; return c; }
    case 5: { command::RefreshSnapshots c; c.identity_id = std::to_string(tag); return c; }
    case 6: return command::SendMailboxPacket{pair_of(local, peer), {1}, 0, tag};
    case 7: return command::PollMailbox{pair_of(local, peer), tag};
    case 8: return command::PublishMailboxAck{pair_of(local, peer), {}, 0, tag};
    case 9: return command::CollectMailboxAcks{pair_of(local, peer), {}, tag};
    case 10: return command::PublishKeyPackages{pair_of(local, peer), {}, tag};
    case 11: return command::FetchPeerKeyPackages{pair_of(local, peer), tag};
    case 12: return command::ClaimPeerKeyPackage{pair_of(local, peer), 0, {}, tag};
    default: return command::RefreshKeyPackageClaims{pair_of(local, peer), tag};
  }
}

std::uint64_t tag_of(const BackendCommand& c) {
  return std::visit(
      [](const auto& x) -> std::uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, command::Shutdown>) return 0;
        else if constexpr (std::is_same_v<T, command::PublishRoster>) return x.roster.body.revision;
        else if constexpr (std::is_same_v<T, command::LookupOwnRoster>) return *x.recovery_check;
        else if constexpr (std::is_same_v<T, command::PublishSnapshot>) return x.sequence;
        else if constexpr (std::is_same_v<T, command::RefreshSnapshots>) return std::stoull(x.identity_id);
        else return x.request_id;
      },
      c);
}

std::optional<BackendCommand> pop_now(BackendQueue& q, const std::optional<Key32>& running = std::nullopt) {
  auto p = pop_next_job(q, Clock::now(), running);
  return p.status == PopStatus::Command ? std::move(p.command) : std::nullopt;
}

void push_ok(BackendQueue& q, BackendCommand c) { ASSERT_TRUE(backend_queue_push(q, std::move(c)).has_value()); }

TEST(BackendQueue, FullClosedAndReleased) {
  BackendQueue q;
  for (std::uint64_t i = 0; i < kBackendQueueCapacity; ++i) push_ok(q, make_command(6, i));
  auto refused = backend_queue_push(q, make_command(7, 999));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "sending on a full channel");
  EXPECT_EQ(tag_of(refused.error().command), 999u);  // the command comes back
  EXPECT_EQ(q.size(), kBackendQueueCapacity);
  EXPECT_EQ(tag_of(*pop_now(q)), 0u);  // the first of the 128, untouched

  close_backend_queue(q);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(backend_queue_push(q, make_command(2, 1)).error().reason, "sending on a closed channel");

  // Nothing runnable and the UI side gone: stop at once, whatever the deadline.
  BackendQueue empty;
  release_backend_queue_sender(empty);
  EXPECT_EQ(pop_next_job(empty, Clock::now() + 1h, std::nullopt).status, PopStatus::Stop);
}

TEST(BackendQueue, ClassOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> kinds;      // pushed in this order, tags 0, 1, ...
    std::size_t start_index;             // the schedule index before the first pop
    std::vector<std::size_t> pop_kinds;  // expected kinds, in pop order
  } cases[] = {
      {"shutdown behind others first", {6, 7, 1, 0}, 0, {0, 6, 1, 7}},
      {"class 2 at slots 0-4", {7, 1}, 0, {1, 7}},
      {"class 3 at slot 5", {7, 1}, 5, {7, 1}},
      {"four mailbox turns then class 2", {6, 6, 6, 6, 6, 1}, 0, {6, 6, 6, 6, 1, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendQueue q;
    // Move the index to its start with pops that each take one try.
    for (std::size_t i = 0; i < c.start_index; ++i) {
      push_ok(q, make_command(i < 4 ? 6 : 1, 1000));
      (void)pop_now(q);
    }
    ASSERT_EQ(q.schedule_index(), c.start_index);
    for (std::size_t i = 0; i < c.kinds.size(); ++i) push_ok(q, make_command(c.kinds[i], i));
    std::vector<std::size_t> got;
    while (auto p = pop_now(q)) got.push_back(p->index());
    EXPECT_EQ(got, c.pop_kinds);
  }
  // Five class 1 and one class 2 from index 0: 1, 1, 1, 1, 2; the index ends at 5.
  BackendQueue q;
  for (int i = 0; i < 5; ++i) push_ok(q, make_command(9, i));
  push_ok(q, make_command(10, 5));
  std::vector<std::uint8_t> classes;
  for (int i = 0; i < 5; ++i) classes.push_back(backend_job_class(pop_now(q)->index()));
  EXPECT_EQ(classes, (std::vector<std::uint8_t>{1, 1, 1, 1, 2}));
  EXPECT_EQ(q.schedule_index(), 5u);
}

TEST(BackendQueue, RunningAcknowledgementKeepsItsOwnerApart) {
  BackendQueue q;
  const Key32 running = mailbox_owner_execution_key(pair_of("L0", "P"), true);
  push_ok(q, make_command(7, 1, "L0", "P"));    // a poll: waits
  push_ok(q, make_command(6, 2, "P", "X"));     // a send from the device whose mailbox is written: waits
  push_ok(q, make_command(2, 3));               // own-state work: waits
  push_ok(q, make_command(6, 4, "L1", "P"));    // another owner's send: runs beside
  push_ok(q, make_command(9, 5, "L2", "P"));    // another owner's acknowledgement lookup: runs beside
  std::vector<std::uint64_t> beside;
  while (auto p = pop_now(q, running)) beside.push_back(tag_of(*p));
  EXPECT_EQ(beside, (std::vector<std::uint64_t>{4, 5}));
  push_ok(q, make_command(0, 0));
  EXPECT_EQ(pop_now(q, running)->index(), 0u);
  // Once it ended: the non-mailbox job goes before the older mailbox jobs.
  auto after = pop_after_ack(q);
  ASSERT_TRUE(after);
  EXPECT_EQ(tag_of(*after), 3u);
  EXPECT_FALSE(pop_after_ack(q));
}

// An acknowledgement counts as waiting only while an equal one (pair, slot, acknowledgement) is
// queued; the request number does not matter, and once the worker took it, it waits no more.
TEST(BackendQueue, AnAcknowledgementWaitsWhileAnEqualOneIsQueued) {
  mailbox::DeliveryAck ack;
  ack.sequence = 7;
  ack.status = mailbox::kAckDelivered;
  ack.digest[0] = 0x5a;
  mailbox::DeliveryAck other_digest = ack;
  other_digest.digest[0] = 0x5b;
  mailbox::DeliveryAck expired = ack;
  expired.status = mailbox::kAckExpired;
  struct Case {
    const char* name;
    command::PublishMailboxAck asked;
    bool waiting;
  };
  const Case cases[] = {
      {"same, another request", {pair_of("L0", "P0"), ack, 3, 99}, true},
      {"another slot", {pair_of("L0", "P0"), ack, 4, 1}, false},
      {"another packet in the slot", {pair_of("L0", "P0"), other_digest, 3, 1}, false},
      {"expired instead of delivered", {pair_of("L0", "P0"), expired, 3, 1}, false},
      {"another peer device", {pair_of("L0", "P1"), ack, 3, 1}, false},
      {"another local device", {pair_of("L1", "P0"), ack, 3, 1}, false},
  };
  BackendHandle h;
  EXPECT_FALSE(mailbox_ack_waiting(h, cases[0].asked)) << "no queue";
  h.queue = std::make_shared<BackendQueue>();
  BackendQueue& q = *h.queue;
  ASSERT_TRUE(backend_queue_push(q, command::PublishMailboxAck{pair_of("L0", "P0"), ack, 3, 1}));
  ASSERT_TRUE(backend_queue_push(q, make_command(7, 2)));
  for (const auto& c : cases) EXPECT_EQ(backend_queue_holds_ack(q, c.asked), c.waiting) << c.name;
  EXPECT_TRUE(mailbox_ack_waiting(h, cases[0].asked));

  auto taken = pop_next_job(q, Clock::now(), std::nullopt);
  ASSERT_TRUE(taken.command && std::holds_alternative<command::PublishMailboxAck>(*taken.command));
  EXPECT_FALSE(backend_queue_holds_ack(q, cases[0].asked)) << "taken by the worker";
}

// A poll's acknowledgements go in together and leave together: the worker takes those of the
// same pair waiting behind the first, in order and up to its bound; other pairs' and other kinds
// stay where they were.
TEST(BackendQueue, AcknowledgementsOfOnePairLeaveTogether) {
  BackendQueue q;
  std::vector<BackendCommand> poll_acks;
  for (std::uint64_t tag : {1, 2, 3}) poll_acks.push_back(make_command(8, tag, "L0", "P"));
  EXPECT_TRUE(backend_queue_push_each(q, std::move(poll_acks)).empty());
  push_ok(q, make_command(8, 4, "L0", "Q"));   // another pair's acknowledgement
  push_ok(q, make_command(7, 5, "L0", "P"));   // the same pair's poll
  push_ok(q, make_command(8, 6, "L0", "P"));   // a later acknowledgement of the pair
  push_ok(q, make_command(8, 7, "L0", "P"));

  auto first = pop_next_job(q, Clock::now(), std::nullopt);
  ASSERT_TRUE(first.command);
  ASSERT_EQ(tag_of(*first.command), 1u);
  const auto& head = std::get<command::PublishMailboxAck>(*first.command);
  std::vector<std::uint64_t> with;
  for (const auto& a : take_waiting_acks(q, head, 3)) with.push_back(a.request_id);
  EXPECT_EQ(with, (std::vector<std::uint64_t>{2, 3, 6}));
  std::vector<std::uint64_t> left;
  while (auto p = pop_now(q)) left.push_back(tag_of(*p));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::uint64_t>{4, 5, 7}));
}

// Pushed together into a nearly full queue: those that fit go in, the rest come back in order.
TEST(BackendQueue, PushingSeveralRefusesOnlyWhatDoesNotFit) {
  BackendQueue q;
  for (std::uint64_t i = 0; i + 2 < kBackendQueueCapacity; ++i) push_ok(q, make_command(7, i));
  std::vector<BackendCommand> four;
  for (std::uint64_t tag : {900, 901, 902, 903}) four.push_back(make_command(8, tag));
  auto refused = backend_queue_push_each(q, std::move(four));
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(tag_of(refused[0].command), 902u);
  EXPECT_EQ(tag_of(refused[1].command), 903u);
  EXPECT_EQ(refused[0].reason, kQueueFull);
  EXPECT_EQ(q.size(), kBackendQueueCapacity);

  BackendHandle h;
  h.queue = std::make_shared<BackendQueue>();
  close_backend_queue(*h.queue);
  std::vector<command::PublishMailboxAck> one;
  one.push_back(command::PublishMailboxAck{pair_of("L0", "P"), {}, 1, 1});
  auto closed = queue_mailbox_acks(h, std::move(one));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].error(), "Could not queue a Brisel mailbox acknowledgement: sending on a closed channel");
}

TEST(MailboxCadenceMap, LeastRecentlyTouchedGoesFirstAndFingerprintsGateTheFastWindow) {
  MailboxCadenceMap s;
  std::vector<Key32> keys;
  for (int i = 0; i < 129; ++i) keys.push_back(mailbox_schedule_key(pair_of("L", "P" + std::to_string(i))));
  const Clock::time_point t0(1000s);
  for (int i = 0; i < 128; ++i) cadence_entry(s, keys[i]).last_poll = t0;
  cadence_entry(s, keys[0]);  // touched: now the most recent
  cadence_entry(s, keys[128]);
  EXPECT_EQ(s.entries.size(), 128u);
  EXPECT_TRUE(cadence_entry(s, keys[0]).last_poll.has_value());
  EXPECT_FALSE(cadence_entry(s, keys[1]).last_poll.has_value());  // pushed out, made anew

  const brisel::Bytes payload{1, 2, 3};
  const std::vector<PollItemView> items{{7, payload}};
  const auto fp = poll_fingerprint(items);
  record_poll_observation(s, keys[5], poll_fingerprint({}), false, t0);
  EXPECT_FALSE(cadence_entry(s, keys[5]).fast_poll_until);  // an empty result never opens it
  record_poll_observation(s, keys[5], fp, true, t0);
  EXPECT_EQ(cadence_entry(s, keys[5]).fast_poll_until, t0 + 30s);
  record_poll_observation(s, keys[5], fp, true, t0 + 10s);
  EXPECT_EQ(cadence_entry(s, keys[5]).fast_poll_until, t0 + 30s);  // unchanged items: not extended
  const std::vector<PollItemView> other{{8, payload}};
  record_poll_observation(s, keys[5], poll_fingerprint(other), true, t0 + 10s);
  EXPECT_EQ(cadence_entry(s, keys[5]).fast_poll_until, t0 + 40s);
}

const brisel::Result<bool, std::string> kNotDue{false};
const brisel::Result<bool, std::string> kQueued{true};

TEST(MailboxCadenceMap, SendsOpenTheFastCadenceOfTheirPair) {
  BackendHandle h;
  h.queue = std::make_shared<BackendQueue>();
  h.schedule = std::make_shared<MailboxCadenceMap>();
  Clock::time_point now(5000s);
  h.now = [&] { return now; };
  auto poll = [&] { return schedule_mailbox_poll(h, command::PollMailbox{pair_of("L", "P"), 1}, 8s); };
  EXPECT_EQ(poll(), kQueued);
  now += 2s;
  EXPECT_EQ(poll(), kNotDue);  // 8 s not yet passed
  ASSERT_TRUE(queue_mailbox_send(h, command::SendMailboxPacket{pair_of("L", "P"), {1}, 0, 2}));
  EXPECT_EQ(poll(), kQueued);  // 1 s inside the fast window
  now += 31s;
  EXPECT_EQ(poll(), kQueued);
  now += 2s;
  EXPECT_EQ(poll(), kNotDue);  // back at 8 s
  close_backend_queue(*h.queue);
  now += 60s;
  EXPECT_EQ(poll().error(), "Could not queue a Brisel mailbox poll: sending on a closed channel");
  // A refused push leaves the last queued instant as it was.
  EXPECT_EQ(cadence_entry(*h.schedule, mailbox_schedule_key(pair_of("L", "P"))).last_poll, now - 62s);
}

// The ungated forms queue whatever the cadence says and leave the cadence as it was.
TEST(MailboxCadenceMap, UngatedPollAndAckChecksIgnoreTheCadence) {
  BackendHandle h;
  h.queue = std::make_shared<BackendQueue>();
  h.schedule = std::make_shared<MailboxCadenceMap>();
  Clock::time_point now(5000s);
  h.now = [&] { return now; };
  const auto key = mailbox_schedule_key(pair_of("L", "P"));
  ASSERT_EQ(schedule_mailbox_poll(h, command::PollMailbox{pair_of("L", "P"), 1}, 8s), kQueued);
  ASSERT_EQ(schedule_ack_checks(h, command::CollectMailboxAcks{pair_of("L", "P"), {0}, 2}, 8s), kQueued);
  now += 2s;
  EXPECT_TRUE(queue_mailbox_poll(h, command::PollMailbox{pair_of("L", "P"), 3}));
  EXPECT_TRUE(queue_ack_checks(h, command::CollectMailboxAcks{pair_of("L", "P"), {0}, 4}));
  EXPECT_EQ(cadence_entry(*h.schedule, key).last_poll, now - 2s);
  EXPECT_EQ(cadence_entry(*h.schedule, key).last_ack_check, now - 2s);
  EXPECT_EQ(schedule_mailbox_poll(h, command::PollMailbox{pair_of("L", "P"), 5}, 8s), kNotDue);
  close_backend_queue(*h.queue);
  EXPECT_EQ(queue_mailbox_poll(h, command::PollMailbox{pair_of("L", "P"), 6}).error(),
            "Could not queue a Brisel mailbox poll: sending on a closed channel");
  EXPECT_EQ(queue_ack_checks(h, command::CollectMailboxAcks{pair_of("L", "P"), {0}, 7}).error(),
            "Could not queue Brisel mailbox acknowledgement checks: sending on a closed channel");
}

// The pump asks on every 1 s tick; its ticks come a little early or late. Inside the fast window
// every tick polls, at the 8 s interval every eighth, however the ticks jitter.
TEST(MailboxCadenceMap, JitteredPumpTicksKeepTheCadence) {
  struct Case {
    const char* name;
    bool fast;
    std::vector<int> tick_offsets_ms;  // each tick's offset from its nominal whole second
    std::size_t polls;                 // of the ticks 1..16 (the first poll at tick 0 not counted)
  };
  const std::vector<Case> cases{
      {"fast, on time", true, {0}, 16},
      {"fast, early by 5 %", true, {0, -50}, 16},
      {"fast, the first tick late", true, {300, 0}, 16},
      {"fast, alternating", true, {-50, 250}, 16},
      {"slow, on time", false, {0}, 2},
      {"slow, early by 5 %", false, {0, -50}, 2},
      {"slow, alternating", false, {-50, 250}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendHandle h;
    h.queue = std::make_shared<BackendQueue>();
    h.schedule = std::make_shared<MailboxCadenceMap>();
    const Clock::time_point t0(5000s);
    Clock::time_point now = t0;
    h.now = [&] { return now; };
    auto poll = [&] { return schedule_mailbox_poll(h, command::PollMailbox{pair_of("L", "P"), 1}, 8s); };
    std::size_t polls = 0;
    for (int tick = 0; tick <= 16; ++tick) {
      const int offset = c.tick_offsets_ms[static_cast<std::size_t>(tick) % c.tick_offsets_ms.size()];
      now = t0 + std::chrono::seconds(tick) + std::chrono::milliseconds(offset);
      if (c.fast) {
        std::lock_guard lock(h.schedule->mutex);
        cadence_entry(*h.schedule, mailbox_schedule_key(pair_of("L", "P"))).fast_poll_until = now + 30s;
      }
      auto r = poll();
      ASSERT_TRUE(r.has_value());
      if (*r && tick > 0) ++polls;
    }
    EXPECT_EQ(polls, c.polls);
  }
}

// The queue against a brute-force model over seeded random pushes, pops, acknowledgement runs and
// closes.
TEST(BackendQueue, SeededRunsAgreeWithAModel) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    BackendQueue q;
    struct Item { std::size_t kind; std::uint64_t tag; std::string local, peer; };
    std::vector<Item> model;
    std::size_t index = 0;
    bool open = true;
    std::uint64_t next_tag = 1;
    const std::array<std::string, 3> devices{"A", "B", "C"};
    for (int step = 0; step < 400; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        const std::size_t kind = rng() % 14;
        const auto& local = devices[rng() % 3];
        const auto& peer = devices[rng() % 3];
        const auto tag = next_tag++;
        const bool accepted = backend_queue_push(q, make_command(kind, tag, local, peer)).has_value();
        const bool expected = open && model.size() < kBackendQueueCapacity;
        ASSERT_EQ(accepted, expected);
        if (expected) model.push_back({kind, kind == 0 ? 0 : tag, local, peer});
      } else if (op < 9) {
        std::optional<Key32> running;
        std::string running_peer;
        if (rng() % 3 == 0) {
          running_peer = devices[rng() % 3];
          running = mailbox_owner_execution_key(pair_of("Z", running_peer), true);
        }
        const bool after = running.has_value() == false && rng() % 4 == 0;
        auto runnable = [&](const Item& it) {
          if (after) return it.kind < 6 || it.kind > 9;
          if (!running) return true;
          if (it.kind == 0) return true;
          return (it.kind == 6 || it.kind == 9) && it.local != running_peer;
        };
        std::optional<std::size_t> want;
        for (std::size_t i = 0; i < model.size() && !want; ++i)
          if (backend_job_class(model[i].kind) == 0 && runnable(model[i])) want = i;
        for (int t = 0; t < 6 && !want; ++t) {
          const auto cls = kClassSchedule[index];
          index = (index + 1) % 6;
          for (std::size_t i = 0; i < model.size() && !want; ++i)
            if (backend_job_class(model[i].kind) == cls && runnable(model[i])) want = i;
        }
        auto got = after ? pop_after_ack(q) : pop_now(q, running);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
          EXPECT_EQ(got->index(), model[*want].kind);
          EXPECT_EQ(tag_of(*got), model[*want].tag);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(*want));
        }
        ASSERT_EQ(q.schedule_index(), index);
      } else if (rng() % 20 == 0) {
        close_backend_queue(q);
        model.clear();
        open = false;
      }
      ASSERT_EQ(q.size(), model.size());
    }
  }
}

}  // namespace
}  // namespace zantle
