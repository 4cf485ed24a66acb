// Scenario: two people chat. Each creates an identity in a program of their own; they exchange
// contact cards as text (copied from one window, pasted into the other), compare and accept each
// other's safety number; the first sends, the second reads and replies, and both see the delivery
// state of their messages change. Screenshots of both windows end the run (and any failed stage).
//
// Every step goes through the window's own callbacks or controls and reads the window's
// properties; each wait is bounded (the programs change their windows on their own timers, so a
// property is polled with a deadline). A stage that does not finish names itself, shows both
// windows' status texts and keeps the run's logs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "e2e/tests/e2e_env.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string chat_status_of(AppDriver& d) {
  std::string out;
  for (const char* p : {"status_text", "network_status", "network_detail", "identity_status", "profile_status",
                        "conversation_status", "roster_status", "secure_session_active", "contact_verified", "local_identity_id"}) {
    out += std::string("\n    ") + p + " = " + d.get(p).dump();
  }
  return out;
}

class E2eScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = e2e_network_options("chat", 20, 2);
    if (auto reason = TestNetwork::unavailable_reason(options_)) GTEST_SKIP() << *reason;
    network_.emplace(options_);
    shots_ = e2e_shots_folder(options_);
    std::filesystem::create_directories(shots_);
  }
  void TearDown() override {
    if (!network_) return;
    network_->keep_run_folder(HasFailure() || e2e_keep_run());
    const auto left = network_->stop();
    EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
    std::printf("  run folder: %s%s\n  screenshots: %s\n", options_.run_folder.c_str(),
                HasFailure() || e2e_keep_run() ? " (kept)" : " (removed)", shots_.c_str());
  }
  // Names the stage a failure happened in, with both windows' state and screenshots of them.
  std::string stage_failed(const std::string& stage) {
    std::string out = "stage '" + stage + "' did not finish";
    for (std::size_t i = 0; i < network_->apps().size(); ++i) {
      auto& app = network_->apps()[i];
      if (!app.driver) continue;
      out += "\n  " + app.name + ":" + chat_status_of(*app.driver);
      const auto shot = shots_ / ("chat-failed-" + app.name + ".png");
      if (app.driver->shot(shot.string())) out += "\n    screenshot " + shot.string();
      out += "\n    log " + app.log.string();
    }
    return out;
  }

  NetworkOptions options_;
  std::optional<TestNetwork> network_;
  std::filesystem::path shots_;
};

// The id of the first contact row named `name`, or none.
std::optional<int> chat_contact_id(const json& rows, const std::string& name) {
  if (!rows.is_array()) return std::nullopt;
  for (const auto& r : rows) {
    if (r.value("name", "") == name) return r.value("id", -1);
  }
  return std::nullopt;
}

bool chat_has_message(const json& rows, const std::string& text, std::optional<bool> outgoing = std::nullopt) {
  if (!rows.is_array()) return false;
  for (const auto& r : rows) {
    if (r.value("text", "") == text && (!outgoing || r.value("outgoing", !*outgoing) == *outgoing)) return true;
  }
  return false;
}

std::string chat_meta_of(const json& rows, const std::string& text) {
  if (!rows.is_array()) return {};
  for (const auto& r : rows) {
    if (r.value("text", "") == text) return r.value("meta", "");
  }
  return {};
}

TEST_F(E2eScenario, TwoPeopleCreateIdentitiesExchangeCardsAndChat) {
  ASSERT_EQ(network_->start(), "") << "run folder " << options_.run_folder;
  const std::size_t nodes = network_->nodes().size();
  const bool attached = network_->wait_nodes_attached(nodes, 120s);
  for (const auto& line : network_->attachment_summary()) std::printf("  %s\n", line.c_str());
  EXPECT_TRUE(attached) << network_->nodes_publicly_attached() << " of " << nodes << " nodes attached";
  ASSERT_EQ(network_->start_app(0), "");
  ASSERT_EQ(network_->start_app(1), "");
  AppDriver& ann = network_->driver(0);
  AppDriver& ben = network_->driver(1);
  const std::string ann_name = "Ann Zzyzx";
  const std::string ben_name = "Ben Qoph";

  // Both programs' nodes reach the network. The local stages below go on without it, so that one
  // run shows every stage that works.
  {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (AppDriver* d : {&ann, &ben}) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      EXPECT_TRUE(d->wait_property("network_status", [](const json& v) { return v == "connected"; }, std::max(left, 1000ms)))
          << stage_failed("programs' nodes connected");
    }
  }
  // Each person has their window in front (signing with the identity asks for that).
  for (AppDriver* d : {&ann, &ben}) {
    ASSERT_TRUE(d->ask("activate").ok);
    ASSERT_TRUE(d->wait_answer("active", [](const json& v) { return v == true; }, 10s)) << stage_failed("window in front");
  }

  // Each creates an identity (consent answered by ZANTLE_USER_VERIFICATION=approve).
  for (AppDriver* d : {&ann, &ben}) ASSERT_TRUE(d->call("create_identity", json::array())) << d->last_error();
  for (AppDriver* d : {&ann, &ben}) {
    ASSERT_TRUE(d->wait_property("local_identity_id", [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); },
                                 120s))
        << stage_failed("identity created");
  }

  // Each publishes their signed device roster (a card names its record) and copies their contact
  // card as text; the other pastes it. The card is asked for again every 10 s while the roster is
  // not yet published.
  for (AppDriver* d : {&ann, &ben}) ASSERT_TRUE(d->call("publish_device_roster", json::array())) << d->last_error();
  auto card_of = [&](AppDriver& d, const std::string& name) -> std::string {
    (void)d.ask("set-clipboard \"\"");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!d.call("copy_contact_card", json::array({name, "", ""}))) return {};
      auto got = d.wait_answer("clipboard", [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); },
                               10s);
      if (got) return got->get<std::string>();
    }
    return {};
  };
  // The rich contact code is the card together with the device's signed capability offer: pasted
  // like a card, it also lets the pair's secure messages carry delivery and read states.
  auto rich_code_of = [&](AppDriver& d) -> std::string {
    (void)d.ask("set-clipboard \"\"");
    if (!d.call("copy_rich_contact_code", json::array())) return {};
    auto got = d.wait_answer("clipboard", [](const json& v) {
      return v.is_string() && v.get<std::string>().rfind("ZANTLE-RICH-1:", 0) == 0;
    }, 60s);
    return got ? got->get<std::string>() : std::string();
  };
  ASSERT_FALSE(card_of(ann, ann_name).empty()) << stage_failed("Ann's contact card copied");
  const std::string ann_card = rich_code_of(ann);
  ASSERT_FALSE(ann_card.empty()) << stage_failed("Ann's rich contact code copied");
  ASSERT_FALSE(card_of(ben, ben_name).empty()) << stage_failed("Ben's contact card copied");
  const std::string ben_card = rich_code_of(ben);
  ASSERT_FALSE(ben_card.empty()) << stage_failed("Ben's rich contact code copied");
  {
    std::ofstream(shots_ / "chat-cards.txt") << ann_card << "\n" << ben_card << "\n";
  }
  ASSERT_TRUE(ben.ask("set-clipboard " + json(ann_card).dump()).ok);
  ASSERT_TRUE(ben.call("import_contact_card", json::array()));
  ASSERT_TRUE(ann.ask("set-clipboard " + json(ben_card).dump()).ok);
  ASSERT_TRUE(ann.call("import_contact_card", json::array()));
  std::optional<int> ben_at_ann, ann_at_ben;
  ASSERT_TRUE(ann.wait_property("contact_rows", [&](const json& v) { return (ben_at_ann = chat_contact_id(v, ben_name)).has_value(); }, 30s))
      << stage_failed("Ben's card imported by Ann");
  ASSERT_TRUE(ben.wait_property("contact_rows", [&](const json& v) { return (ann_at_ben = chat_contact_id(v, ann_name)).has_value(); }, 30s))
      << stage_failed("Ann's card imported by Ben");

  // They compare safety numbers (the same text on both sides) and mark each other verified.
  ASSERT_TRUE(ann.call("open_chat", json::array({*ben_at_ann})));
  ASSERT_TRUE(ben.call("open_chat", json::array({*ann_at_ben})));
  const json ann_sees = ann.get("selected_contact_safety_number");
  const json ben_sees = ben.get("selected_contact_safety_number");
  EXPECT_EQ(ann_sees, ben_sees) << "safety numbers differ";
  ASSERT_TRUE(ann.call("mark_identity_verified", json::array({*ben_at_ann})));
  ASSERT_TRUE(ben.call("mark_identity_verified", json::array({*ann_at_ben})));
  ASSERT_TRUE(ann.wait_property("contact_verified", [](const json& v) { return v == true; }, 30s))
      << stage_failed("Ben verified by Ann");
  ASSERT_TRUE(ben.wait_property("contact_verified", [](const json& v) { return v == true; }, 30s))
      << stage_failed("Ann verified by Ben");

  // Ann starts the secure conversation; both sides see it active.
  ASSERT_TRUE(ann.call("start_secure_conversation", json::array({*ben_at_ann})));
  ASSERT_TRUE(ann.wait_property("secure_session_active", [](const json& v) { return v == true; }, 180s))
      << stage_failed("secure conversation started by Ann");

  // Both turn on secure messaging for the pair (its messages carry delivery and read states); the
  // plain conversation goes on without it, so a failure here does not end the run.
  ASSERT_TRUE(ann.call("enable_secure_messaging", json::array({*ben_at_ann})));
  ASSERT_TRUE(ben.call("enable_secure_messaging", json::array({*ann_at_ben})));
  for (AppDriver* d : {&ann, &ben}) {
    EXPECT_TRUE(d->wait_property("rich_ready", [](const json& v) { return v == true; }, 120s))
        << stage_failed("secure messaging enabled for the pair");
  }

  // Ann sends; Ben reads it; Ben replies; Ann reads the reply.
  const std::string hello = "Hello Ben, this is ZZZ0.";
  const std::string reply = "Hi Ann, ZZZ1 received.";
  ASSERT_TRUE(ann.call("send_message", json::array({*ben_at_ann, hello})));
  json ann_rows;
  ASSERT_TRUE(ann.wait_property("message_rows", [&](const json& v) { return chat_has_message(v, hello, true); }, 30s, &ann_rows))
      << stage_failed("Ann's message shown as sent");
  const std::string first_meta = chat_meta_of(ann_rows, hello);
  ASSERT_TRUE(ben.call("open_chat", json::array({*ann_at_ben})));
  ASSERT_TRUE(ben.wait_property("message_rows", [&](const json& v) { return chat_has_message(v, hello, false); }, 180s))
      << stage_failed("Ann's message received by Ben");
  ASSERT_TRUE(ben.call("send_message", json::array({*ann_at_ben, reply})));
  ASSERT_TRUE(ann.wait_property("message_rows", [&](const json& v) { return chat_has_message(v, reply, false); }, 180s))
      << stage_failed("Ben's reply received by Ann");

  // The delivery state Ann sees for her message moves on from what it was when she sent it.
  json later;
  EXPECT_TRUE(ann.wait_property("message_rows", [&](const json& v) { return chat_meta_of(v, hello) != first_meta; }, 120s, &later))
      << stage_failed("delivery state of Ann's message changed") << "\n  it stayed '" << first_meta << "'";
  std::printf("  Ann's message: '%s' -> '%s'\n", first_meta.c_str(), chat_meta_of(later, hello).c_str());

  EXPECT_TRUE(ann.shot((shots_ / "chat-ann.png").string())) << ann.last_error();
  EXPECT_TRUE(ben.shot((shots_ / "chat-ben.png").string())) << ben.last_error();
}

}  // namespace
}  // namespace zantle::e2e
