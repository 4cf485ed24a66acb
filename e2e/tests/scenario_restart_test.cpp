// Scenario: a restart in the middle of sending. Ann and Ben are a ready pair (chat_pair.hpp); Ann
// sends five of ten messages and her program is killed with SIGKILL while they are on their way
// (as soon as Ben has the first, or after a bounded wait); it is started again on the same home,
// Ann opens the conversation and sends the other five. Every one of the ten reaches Ben once, none
// lost and none doubled, and Ann's own window shows each once.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "e2e/tests/chat_pair.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class E2eRestart : public ChatPairTest {
 protected:
  std::string run_tag() const override { return "restart"; }
};

std::string restart_text(int n) { return fmt::format("ZZZ5 message {} of 10", n + 1); }

// Each of the ten shown exactly once (as received when `outgoing` is false, as sent when true).
bool restart_all_once(const json& rows, bool outgoing) {
  for (int n = 0; n < 10; ++n) {
    if (chat_count_of(rows, restart_text(n), outgoing) != 1) return false;
  }
  return true;
}

std::string restart_counts(const json& rows) {
  std::string out;
  for (int n = 0; n < 10; ++n) out += fmt::format(" {}", chat_count_of(rows, restart_text(n)));
  return out;
}

TEST_F(E2eRestart, KilledWhileSendingTenMessagesEachArrivesOnce) {
  establish_pair();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ben().call("open_chat", json::array({ann_at_ben_})));

  for (int n = 0; n < 5; ++n) ASSERT_TRUE(ann().call("send_message", json::array({ben_at_ann_, restart_text(n)})));
  // The kill falls while the five travel: once Ben has the first (bounded), or at the limit.
  const bool first_arrived =
      ben().wait_property("message_rows", [](const json& v) { return chat_has_message(v, restart_text(0), false); }, 120s)
          .has_value();
  std::printf("  killing Ann's program %s\n", first_arrived ? "after Ben received the first" : "before any arrived");
  ASSERT_TRUE(network_->kill_app(0)) << "Ann's program was not running";

  ASSERT_EQ(network_->start_app(0, 180s), "") << "Ann's program did not start again";
  ASSERT_TRUE(ann().wait_property("network_status", [](const json& v) { return v == "connected"; }, 180s))
      << stage_failed("Ann's restarted program connected");
  ASSERT_TRUE(ann().wait_property("contact_rows", [&](const json& v) { return contact_id_named(v, kBenName).has_value(); }, 30s))
      << stage_failed("Ann's contacts after the restart");
  ASSERT_TRUE(ann().call("open_chat", json::array({ben_at_ann_})));
  ASSERT_TRUE(ann().wait_property("rich_ready", [](const json& v) { return v == true; }, 120s))
      << stage_failed("rich session ready again after the restart");
  for (int n = 5; n < 10; ++n) ASSERT_TRUE(ann().call("send_message", json::array({ben_at_ann_, restart_text(n)})));

  json ben_rows, ann_rows;
  EXPECT_TRUE(ben().wait_property("message_rows", [](const json& v) { return restart_all_once(v, false); }, 600s, &ben_rows))
      << stage_failed("all ten received by Ben") << "\n  counts at Ben:" << restart_counts(ben_rows);
  EXPECT_TRUE(ann().wait_property("message_rows", [](const json& v) { return restart_all_once(v, true); }, 60s, &ann_rows))
      << stage_failed("all ten shown once by Ann") << "\n  counts at Ann:" << restart_counts(ann_rows);

  // None comes twice later either: the next polls and acknowledgements (bounded watch) add nothing.
  json rows;
  const auto doubled = [](const json& v) {
    for (int n = 0; n < 10; ++n) {
      if (chat_count_of(v, restart_text(n)) > 1) return true;
    }
    return false;
  };
  if (ben().wait_property("message_rows", doubled, 30s, &rows)) {
    for (int n = 0; n < 10; ++n) {
      EXPECT_LE(chat_count_of(rows, restart_text(n)), 1u) << "message " << n + 1 << " doubled at Ben";
    }
  }
  EXPECT_TRUE(ann().shot((shots_ / "restart-ann.png").string())) << ann().last_error();
  EXPECT_TRUE(ben().shot((shots_ / "restart-ben.png").string())) << ben().last_error();
}

}  // namespace
}  // namespace zantle::e2e
