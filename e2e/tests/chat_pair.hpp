#pragma once
// The two people of the chat scenarios, brought to where they can talk (the harness's
// establish_people: identities, rich contact codes exchanged as text, safety numbers compared, Ann's
// secure conversation with the rich session ready, so its messages carry delivery and read states).
//
// Every step goes through the window's own callbacks or controls and reads the window's
// properties; each wait is bounded. A stage that does not finish names itself, shows both
// windows' status texts, takes screenshots of both and keeps the run's logs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "e2e/harness/people_setup.hpp"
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

  // Lines a scenario adds to each window's state in a failure's text.
  virtual std::string more_status(AppDriver&) { return {}; }

  // Names the stage a failure happened in, with both windows' state and screenshots of them.
  std::string stage_failed(const std::string& stage) {
    std::string out = "stage '" + stage + "' did not finish";
    for (std::size_t i = 0; i < network_->apps().size(); ++i) {
      auto& app = network_->apps()[i];
      if (!app.driver) continue;
      out += "\n  " + app.name + ":" + chat_status_of(*app.driver) + more_status(*app.driver);
      const auto shot = shots_ / (run_tag() + "-failed-" + app.name + ".png");
      if (app.driver->shot(shot.string())) out += "\n    screenshot " + shot.string();
      out += "\n    log " + app.log.string();
    }
    return out;
  }

  // The network with its nodes attached (bounded; a shortfall is reported and the run goes on) and
  // the first `apps` programs started.
  void start_network_and_apps(std::size_t apps) {
    using namespace std::chrono_literals;
    ASSERT_EQ(network_->start(), "") << "run folder " << options_.run_folder;
    const std::size_t nodes = network_->nodes().size();
    const bool attached = network_->wait_nodes_attached(nodes, 240s);
    for (const auto& line : network_->attachment_summary()) std::printf("  %s\n", line.c_str());
    EXPECT_TRUE(attached) << network_->nodes_publicly_attached() << " of " << nodes << " nodes attached";
    // A sanitizer build's window takes its time to come up on a loaded machine.
    for (std::size_t i = 0; i < apps; ++i) ASSERT_EQ(network_->start_app(i, 180s), "");
  }

  // The network, both programs, and every stage up to the pair's ready rich session, with both
  // windows showing the conversation. Fails fatally (check HasFatalFailure) at the first stage
  // that does not finish.
  void establish_pair() {
    start_network_and_apps(2);
    if (HasFatalFailure()) return;
    const PeopleSetup setup = establish_people(*network_, {kAnnName, kBenName});
    if (setup.codes.size() == 2) {
      std::ofstream(shots_ / (run_tag() + "-codes.txt")) << setup.codes[0] << "\n" << setup.codes[1] << "\n";
    }
    ASSERT_TRUE(setup.failed_stage.empty()) << stage_failed(setup.failed_stage);
    ben_at_ann_ = setup.ids[0][1];
    ann_at_ben_ = setup.ids[1][0];
  }

  NetworkOptions options_;
  std::optional<TestNetwork> network_;
  std::filesystem::path shots_;
  int ben_at_ann_ = -1;
  int ann_at_ben_ = -1;
};

}  // namespace zantle::e2e
