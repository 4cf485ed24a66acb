// Scenario: two people chat. Each creates an identity in a program of their own; they exchange
// rich contact codes as text, compare and accept each other's safety number and start the secure
// conversation (e2e/tests/chat_pair.hpp); the first sends, the second reads and replies, and both
// see the delivery state of their messages change. Screenshots of both windows end the run (and
// any failed stage).
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/tests/chat_pair.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class E2eScenario : public ChatPairTest {
 protected:
  std::string run_tag() const override { return "chat"; }
};

// True once the row of `text` shows the delivery state word `state` (after the time and " · ").
bool chat_meta_says(const json& rows, const std::string& text, const std::string& state) {
  const std::string meta = chat_meta_of(rows, text);
  return meta.find("\u00b7 " + state) != std::string::npos;
}

TEST_F(E2eScenario, TwoPeopleCreateIdentitiesExchangeCardsAndChat) {
  establish_pair();
  if (HasFatalFailure()) return;

  // Ann sends; Ben reads it; Ben replies; Ann reads the reply.
  const std::string hello = "Hello Ben, this is ZZZ0.";
  const std::string reply = "Hi Ann, ZZZ1 received.";
  ASSERT_TRUE(ann().call("send_message", json::array({ben_at_ann_, hello})));
  json ann_rows;
  ASSERT_TRUE(ann().wait_property("message_rows", [&](const json& v) { return chat_has_message(v, hello, true); }, 30s,
                                  &ann_rows))
      << stage_failed("Ann's message shown as sent");
  const std::string first_meta = chat_meta_of(ann_rows, hello);
  ASSERT_TRUE(ben().call("open_chat", json::array({ann_at_ben_})));
  ASSERT_TRUE(ben().wait_property("message_rows", [&](const json& v) { return chat_has_message(v, hello, false); }, 300s))
      << stage_failed("Ann's message received by Ben");
  ASSERT_TRUE(ben().call("send_message", json::array({ann_at_ben_, reply})));
  json ben_rows;
  ASSERT_TRUE(ben().wait_property("message_rows", [&](const json& v) { return chat_has_message(v, reply, true); }, 30s,
                                  &ben_rows))
      << stage_failed("Ben's reply shown as sent");
  const std::string reply_meta = chat_meta_of(ben_rows, reply);
  ASSERT_TRUE(ann().wait_property("message_rows", [&](const json& v) { return chat_has_message(v, reply, false); }, 300s))
      << stage_failed("Ben's reply received by Ann");

  // Each sees the delivery state of their own message move on to "delivered" once the other's
  // program acknowledged it; each message is shown once.
  json ann_later, ben_later;
  EXPECT_TRUE(ann().wait_property("message_rows", [&](const json& v) { return chat_meta_says(v, hello, "delivered"); },
                                  300s, &ann_later))
      << stage_failed("delivery state of Ann's message changed") << "\n  it stayed '" << first_meta << "'";
  EXPECT_TRUE(ben().wait_property("message_rows", [&](const json& v) { return chat_meta_says(v, reply, "delivered"); },
                                  300s, &ben_later))
      << stage_failed("delivery state of Ben's reply changed") << "\n  it stayed '" << reply_meta << "'";
  std::printf("  Ann's message: '%s' -> '%s'\n", first_meta.c_str(), chat_meta_of(ann_later, hello).c_str());
  std::printf("  Ben's reply:   '%s' -> '%s'\n", reply_meta.c_str(), chat_meta_of(ben_later, reply).c_str());
  EXPECT_NE(chat_meta_of(ann_later, hello), first_meta);
  EXPECT_EQ(chat_count_of(ann_later, hello), 1u);
  EXPECT_EQ(chat_count_of(ben_later, reply), 1u);

  EXPECT_TRUE(ann().shot((shots_ / "chat-ann.png").string())) << ann().last_error();
  EXPECT_TRUE(ben().shot((shots_ / "chat-ben.png").string())) << ben().last_error();
}

}  // namespace
}  // namespace zantle::e2e
