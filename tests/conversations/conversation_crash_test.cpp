// Crash safety of the rich pump for real: a child process queues rich texts and pumps them into
// sealed packets in a loop and is killed with SIGKILL after a seeded number of ticks. After each
// reopening every promoted intent has exactly one receipt and one outbox row (or was
// acknowledged), and no receipt or row exists without its promoted intent.
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "brisel-core/testing/crash_writer.hpp"
#include "src/rich/rich_records.hpp"
#include "tests/conversations/rich_pair.hpp"

namespace zantle::conversation_testing {
namespace {

std::string crash_message_id(std::uint64_t n) { return fmt::format("7b7e6d8c-1f2a-4c3b-9d4e-{:012x}", n); }

class ConversationCrash : public RichPair {
 protected:
  [[noreturn]] void pump_loop(int report_fd, std::uint64_t start) {
    a.store = a.open(a.store_fill);  // a connection of its own, never the parent's
    for (std::uint64_t i = start + 1;; ++i) {
      auto q = queue_rich_intent(a.book, a.contact(), a.store, crash_message_id(i),
                                 RichEvent{RichEvent::Text{"crash " + std::to_string(i)}});
      if (!q) ::_exit(3);
      if (!pump_rich_session(a.book, a.contact(), a.store, groups, files)) ::_exit(4);
      if (::write(report_fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(5);
    }
  }
};

TEST_F(ConversationCrash, EachPromotedIntentHasOneReceiptAndOneRow) {
  negotiate();
  const std::uint32_t seed = brisel::testing::crash_seed();
  SCOPED_TRACE("ZANTLE_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string scope = rich::rich_scope(a.book.identity_id, a.book.device_id);
  std::uint64_t queued = 0;
  std::size_t acknowledged = 0;  // packets carried to b and acknowledged, each once
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The rounds stay under the per-peer send rate of 120 an hour (the test clock stands still).
  for (int round = 0; round < 6 && std::chrono::steady_clock::now() < deadline; ++round) {
    a.store.db = brisel::sqlite::Database();  // no connection crosses the fork
    const auto kill = brisel::testing::run_crash_round([&](int fd) { pump_loop(fd, queued); }, 1 + rng() % 10,
                                                       std::chrono::seconds(10));
    ASSERT_TRUE(kill.error.empty()) << kill.error;
    ASSERT_TRUE(kill.killed) << "child ended on its own with " << kill.exit_code;
    a.store = a.open(a.store_fill);
    const std::uint64_t reported = kill.last();

    std::map<std::string, rich::Intent> intents;
    std::set<std::string> receipts;
    auto all = secure_store::list_extension_records(a.store, scope);
    ASSERT_TRUE(all) << all.error();
    for (auto& [id, bytes] : *all) {
      if (id.starts_with("intent-")) {
        auto intent = records::decode_record_json<rich::Intent>(bytes.view());
        ASSERT_TRUE(intent) << id;
        intents.emplace(intent->envelope.message_id, *intent);
      } else if (id.starts_with("receipt-")) {
        receipts.insert(id.substr(8));
      }
    }
    std::map<std::string, int> rows;
    for (auto& d : outbox(a)) ++rows[d.delivery.message_id];
    std::size_t promoted = 0;
    for (auto& [id, intent] : intents) {
      if (!intent.promoted) {
        EXPECT_FALSE(receipts.contains(id)) << id;
        EXPECT_FALSE(rows.contains(id)) << id;
        continue;
      }
      ++promoted;
      EXPECT_TRUE(receipts.contains(id)) << "promoted without its receipt: " << id;
      EXPECT_EQ(rows[id], carried.contains(id) ? 0 : 1) << "one outbox row until acknowledged: " << id;
    }
    for (const auto& id : receipts) {
      if (!id.starts_with("7b7e6d8c-")) continue;  // the negotiation frames have receipts of their own
      EXPECT_TRUE(intents.contains(id) && intents[id].promoted) << "receipt without its promoted intent: " << id;
    }
    EXPECT_GE(promoted, reported) << "a reported tick was lost";
    EXPECT_LE(intents.size(), reported + 1) << "more than one unreported intent";
    // What is left queued goes out once with the next tick after the restart.
    ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, files));
    queued = std::max<std::uint64_t>(reported, intents.size());
    acknowledged += pump_and_carry(a);
    auto index = rich::load_rich_index(a.store, scope);
    ASSERT_TRUE(index);
    EXPECT_TRUE(!*index || (*index)->pending.empty()) << "no intent stays behind";
    EXPECT_TRUE(outbox(a).empty());
  }
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(acknowledged, queued) << "every intent went out exactly once";
  for (std::uint64_t i = 1; i <= queued; ++i) {
    ASSERT_TRUE(shown_message(b, crash_message_id(i))) << i;
  }
}

}  // namespace
}  // namespace zantle::conversation_testing
