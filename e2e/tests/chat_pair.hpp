#pragma once
// The two people of the chat scenarios, brought to where they can talk: each creates an identity
// in a program of their own; they exchange rich contact codes as text (copied from one window,
// pasted into the other), compare and accept each other's safety number; Ann starts the secure
// conversation and both windows show the pair's rich session ready (its messages carry delivery
// and read states).
//
// Every step goes through the window's own callbacks or controls and reads the window's
// properties; each wait is bounded (the programs change their windows on their own timers, so a
// property is polled with a deadline). A stage that does not finish names itself, shows both
// windows' status texts, takes screenshots of both and keeps the run's logs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "e2e/tests/e2e_env.hpp"

namespace zantle::e2e {

inline std::string chat_status_of(AppDriver& d) {
  std::string out;
  for (const char* p : {"status_text", "network_status", "network_detail", "identity_status", "profile_status",
                        "conversation_status", "roster_status", "secure_session_active", "contact_verified",
                        "rich_ready", "local_identity_id"}) {
    out += std::string("\n    ") + p + " = " + d.get(p).dump();
  }
  return out;
}

// The id of the first contact row named `name`, or none.
inline std::optional<int> chat_contact_id(const nlohmann::json& rows, const std::string& name) {
  if (!rows.is_array()) return std::nullopt;
  for (const auto& r : rows) {
    if (r.value("name", "") == name) return r.value("id", -1);
  }
  return std::nullopt;
}

// How many message rows show `text` (sent by this side when `outgoing` is true, received when false).
inline std::size_t chat_count_of(const nlohmann::json& rows, const std::string& text,
                                 std::optional<bool> outgoing = std::nullopt) {
  if (!rows.is_array()) return 0;
  std::size_t n = 0;
  for (const auto& r : rows) {
    if (r.value("text", "") == text && (!outgoing || r.value("outgoing", !*outgoing) == *outgoing)) ++n;
  }
  return n;
}

inline bool chat_has_message(const nlohmann::json& rows, const std::string& text,
                             std::optional<bool> outgoing = std::nullopt) {
  return chat_count_of(rows, text, outgoing) > 0;
}

inline std::string chat_meta_of(const nlohmann::json& rows, const std::string& text) {
  if (!rows.is_array()) return {};
  for (const auto& r : rows) {
    if (r.value("text", "") == text) return r.value("meta", "");
  }
  return {};
}

class ChatPairTest : public ::testing::Test {
 protected:
  static constexpr const char* kAnnName = "Ann Zzyzx";
  static constexpr const char* kBenName = "Ben Qoph";

  // The run folder's and the screenshots' tag.
  virtual std::string run_tag() const = 0;
  // How many programs the network has room for (Ann's and Ben's are the first two).
  virtual std::size_t app_count() const { return 2; }

  void SetUp() override {
    options_ = e2e_network_options(run_tag(), 20, app_count());
    // The nodes' debug lines cost the whole machine's time under the sanitizers (20 nodes and the
    // programs on a few cores); the programs' own logs say what the scenarios need.
    options_.node_log_level = "info";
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

  AppDriver& ann() { return network_->driver(0); }
  AppDriver& ben() { return network_->driver(1); }

  // Names the stage a failure happened in, with both windows' state and screenshots of them.
  std::string stage_failed(const std::string& stage) {
    std::string out = "stage '" + stage + "' did not finish";
    for (std::size_t i = 0; i < network_->apps().size(); ++i) {
      auto& app = network_->apps()[i];
      if (!app.driver) continue;
      out += "\n  " + app.name + ":" + chat_status_of(*app.driver);
      const auto shot = shots_ / (run_tag() + "-failed-" + app.name + ".png");
      if (app.driver->shot(shot.string())) out += "\n    screenshot " + shot.string();
      out += "\n    log " + app.log.string();
    }
    return out;
  }

  // The network, both programs, and every stage up to the pair's ready rich session, with both
  // windows showing the conversation. Fails fatally (check HasFatalFailure) at the first stage
  // that does not finish.
  void establish_pair() {
    using namespace std::chrono_literals;
    using nlohmann::json;
    ASSERT_EQ(network_->start(), "") << "run folder " << options_.run_folder;
    const std::size_t nodes = network_->nodes().size();
    const bool attached = network_->wait_nodes_attached(nodes, 240s);
    for (const auto& line : network_->attachment_summary()) std::printf("  %s\n", line.c_str());
    EXPECT_TRUE(attached) << network_->nodes_publicly_attached() << " of " << nodes << " nodes attached";
    // A sanitizer build's window takes its time to come up on a loaded machine.
    ASSERT_EQ(network_->start_app(0, 180s), "");
    ASSERT_EQ(network_->start_app(1, 180s), "");

    // Both programs' nodes reach the network. The local stages below go on without it, so that
    // one run shows every stage that works.
    {
      const auto deadline = std::chrono::steady_clock::now() + 180s;
      for (AppDriver* d : {&ann(), &ben()}) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(d->wait_property("network_status", [](const json& v) { return v == "connected"; },
                                     std::max(left, std::chrono::milliseconds(1000))))
            << stage_failed("programs' nodes connected");
      }
    }
    // Each person has their window in front (signing with the identity asks for that).
    for (AppDriver* d : {&ann(), &ben()}) {
      ASSERT_TRUE(d->ask("activate").ok);
      ASSERT_TRUE(d->wait_answer("active", [](const json& v) { return v == true; }, 10s)) << stage_failed("window in front");
    }

    // Each creates an identity (consent answered by ZANTLE_USER_VERIFICATION=approve).
    for (AppDriver* d : {&ann(), &ben()}) ASSERT_TRUE(d->call("create_identity", json::array())) << d->last_error();
    for (AppDriver* d : {&ann(), &ben()}) {
      ASSERT_TRUE(d->wait_property("local_identity_id",
                                   [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); }, 180s))
          << stage_failed("identity created");
    }

    // Each publishes their signed device roster (a card names its record), saves the name on their
    // card, and copies their rich contact code: the card together with the device's signed
    // capability offer, which the pair's rich session needs. The other pastes it as a card.
    for (AppDriver* d : {&ann(), &ben()}) ASSERT_TRUE(d->call("publish_device_roster", json::array())) << d->last_error();
    auto card_of = [&](AppDriver& d, const std::string& name) -> std::string {
      (void)d.ask("set-clipboard \"\"");
      const auto deadline = std::chrono::steady_clock::now() + 180s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (!d.call("copy_contact_card", json::array({name, "", ""}))) return {};
        auto got = d.wait_answer("clipboard", [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); },
                                 10s);
        if (got) return got->get<std::string>();
      }
      return {};
    };
    auto rich_code_of = [&](AppDriver& d) -> std::string {
      (void)d.ask("set-clipboard \"\"");
      if (!d.call("copy_rich_contact_code", json::array())) return {};
      auto got = d.wait_answer("clipboard", [](const json& v) {
        return v.is_string() && v.get<std::string>().rfind("ZANTLE-RICH-1:", 0) == 0;
      }, 60s);
      return got ? got->get<std::string>() : std::string();
    };
    ASSERT_FALSE(card_of(ann(), kAnnName).empty()) << stage_failed("Ann's contact card copied");
    const std::string ann_code = rich_code_of(ann());
    ASSERT_FALSE(ann_code.empty()) << stage_failed("Ann's rich contact code copied");
    ASSERT_FALSE(card_of(ben(), kBenName).empty()) << stage_failed("Ben's contact card copied");
    const std::string ben_code = rich_code_of(ben());
    ASSERT_FALSE(ben_code.empty()) << stage_failed("Ben's rich contact code copied");
    {
      std::ofstream(shots_ / (run_tag() + "-codes.txt")) << ann_code << "\n" << ben_code << "\n";
    }
    ASSERT_TRUE(ben().ask("set-clipboard " + json(ann_code).dump()).ok);
    ASSERT_TRUE(ben().call("import_contact_card", json::array()));
    ASSERT_TRUE(ann().ask("set-clipboard " + json(ben_code).dump()).ok);
    ASSERT_TRUE(ann().call("import_contact_card", json::array()));
    std::optional<int> ben_id, ann_id;
    ASSERT_TRUE(ann().wait_property("contact_rows", [&](const json& v) { return (ben_id = chat_contact_id(v, kBenName)).has_value(); }, 30s))
        << stage_failed("Ben's card imported by Ann");
    ASSERT_TRUE(ben().wait_property("contact_rows", [&](const json& v) { return (ann_id = chat_contact_id(v, kAnnName)).has_value(); }, 30s))
        << stage_failed("Ann's card imported by Ben");
    ben_at_ann_ = *ben_id;
    ann_at_ben_ = *ann_id;

    // They compare safety numbers (the same text on both sides) and mark each other verified.
    ASSERT_TRUE(ann().call("open_chat", json::array({ben_at_ann_})));
    ASSERT_TRUE(ben().call("open_chat", json::array({ann_at_ben_})));
    EXPECT_EQ(ann().get("selected_contact_safety_number"), ben().get("selected_contact_safety_number"))
        << "safety numbers differ";
    ASSERT_TRUE(ann().call("mark_identity_verified", json::array({ben_at_ann_})));
    ASSERT_TRUE(ben().call("mark_identity_verified", json::array({ann_at_ben_})));
    ASSERT_TRUE(ann().wait_property("contact_verified", [](const json& v) { return v == true; }, 30s))
        << stage_failed("Ben verified by Ann");
    ASSERT_TRUE(ben().wait_property("contact_verified", [](const json& v) { return v == true; }, 30s))
        << stage_failed("Ann verified by Ben");

    // Ann starts the secure conversation; both sides see it active, then the rich session ready
    // (the programs negotiate it on their own once both hold each other's offer).
    ASSERT_TRUE(ann().call("start_secure_conversation", json::array({ben_at_ann_})));
    for (AppDriver* d : {&ann(), &ben()}) {
      ASSERT_TRUE(d->wait_property("secure_session_active", [](const json& v) { return v == true; }, 300s))
          << stage_failed("secure conversation started by Ann");
    }
    for (AppDriver* d : {&ann(), &ben()}) {
      ASSERT_TRUE(d->wait_property("rich_ready", [](const json& v) { return v == true; }, 300s))
          << stage_failed("rich session ready for the pair");
    }
  }

  NetworkOptions options_;
  std::optional<TestNetwork> network_;
  std::filesystem::path shots_;
  int ben_at_ann_ = -1;
  int ann_at_ben_ = -1;
};

}  // namespace zantle::e2e
