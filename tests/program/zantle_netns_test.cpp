// Two `zantle` programs on a small test network of their own (a bootstrap node named by the test
// DNS server's signed record, two plain nodes), each in a namespace of its own under its own Xvfb
// with its own home: both reach the public network, A's worker publishes A's signed device roster,
// B's worker looks it up through the network (from the roster key on A's card) and accepts it, and
// both programs then stop cleanly on their window's close. Everything goes through the programs'
// driver sockets; every wait is bounded.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness/test_network.hpp"

namespace zantle {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kNetnsNodeReady = "PublicInternet ready";
constexpr const char* kNetnsRefreshing = "Refreshing the contact's signed device roster";
constexpr const char* kNetnsRosterUnchecked = "Device membership could not be checked.";
constexpr const char* kNetnsRosterAccepted = "Fresh peer roster checked; looking for a one-time key package\xe2\x80\xa6";

bool netns_text_has(const json& v, const std::string& part) {
  return v.is_string() && v.get<std::string>().find(part) != std::string::npos;
}
bool netns_nonempty(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }
// The lookup's own success text, or what the key-package step (which only a checked roster
// starts) put in its place.
bool netns_after_checked_roster(const std::string& s) {
  return s == kNetnsRosterAccepted || s == "Secure invitation encrypted and queued for Brisel delivery." ||
         s.find("key package") != std::string::npos || s.find("ey-package") != std::string::npos;
}

class ZantleNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.plain_nodes = 2;
    options_.apps = 2;
    options_.run_folder = std::filesystem::temp_directory_path() / ("zantle-netns-" + std::to_string(::getpid()));
    options_.node_program = ZANTLE_BINARY_DIR "/e2e/brisel_test_node";
    options_.app_program = ZANTLE_BINARY_DIR "/app/zantle_driven";
    options_.node_log_level = "info";
    if (auto reason = e2e::TestNetwork::unavailable_reason(options_)) GTEST_SKIP() << *reason;
    network_ = std::make_unique<e2e::TestNetwork>(options_);
  }

  void TearDown() override {
    if (!network_) return;
    // A failed run keeps its logs for the report.
    network_->keep_run_folder(HasFailure());
    const auto left = network_->stop();
    EXPECT_TRUE(left.empty()) << left.front();
    if (HasFailure()) std::printf("  logs in %s\n", options_.run_folder.string().c_str());
  }

  e2e::AppDriver& app(std::size_t i) { return network_->driver(i); }

  // The window's state that says where a stage stopped.
  std::string state_of(std::size_t i) {
    std::string out = network_->apps()[i].name + ":";
    for (const char* p : {"status_text", "network_status", "network_detail", "identity_status", "roster_status", "profile_status", "local_identity_id",
                          "conversation_status", "contact_rows"}) {
      std::string text = app(i).get(p).dump();
      if (text.size() > 300) text = text.substr(0, 300) + "...";
      out += std::string("\n    ") + p + " = " + text;
    }
    return out + "\n    log " + network_->apps()[i].log.string();
  }

  // The card copied to the clipboard; copying is refused until the program can sign with the new
  // identity, so it is asked again (bounded). The signed card reaches the clipboard only while the
  // profile's fields still say what was signed, as on the page: the name is typed into the field
  // before each try (a refresh of the identity view puts the saved fields back).
  std::string copied_card(std::size_t i, const std::string& name) {
    (void)app(i).ask("set-clipboard \"\"");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!app(i).ask("set profile_name " + json(name).dump()).ok) return {};
      if (!app(i).call("copy_contact_card", json::array({name, "", ""}))) return {};
      if (auto card = app(i).wait_answer("clipboard", netns_nonempty, 5s)) return card->get<std::string>();
    }
    return {};
  }

  e2e::NetworkOptions options_;
  std::unique_ptr<e2e::TestNetwork> network_;
};

TEST_F(ZantleNetns, TwoProgramsReachTheNetworkShareARosterAndStopCleanly) {
  ASSERT_EQ(network_->start(), "") << "run folder: " << options_.run_folder;
  for (std::size_t i = 0; i < 2; ++i) ASSERT_EQ(network_->start_app(i), "");

  // Each program's node attaches through the test bootstrap. The worker reports the public network
  // ready (its status line, kept by the controller but not shown) together with the state that the
  // window shows as "connected"; the node's own log line says the same.
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(app(i).wait_property("network_status", [](const json& v) { return v == "connected"; }, 90s))
        << state_of(i);
    EXPECT_TRUE(network_->wait_log_text(network_->apps()[i].log, kNetnsNodeReady, 10s)) << state_of(i);
  }

  // Each creates an identity (consent answered by ZANTLE_USER_VERIFICATION=approve); signing asks
  // for the window in front.
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(app(i).ask("activate").ok) << app(i).last_error();
    ASSERT_TRUE(app(i).wait_answer("active", [](const json& v) { return v == true; }, 10s)) << state_of(i);
    ASSERT_TRUE(app(i).call("create_identity", json::array())) << app(i).last_error();
  }
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(app(i).wait_property("local_identity_id", netns_nonempty, 90s)) << state_of(i);
  }

  // A's worker publishes the signed roster (the worker's own line follows the window's note that
  // the record key is kept, and may replace it before a poll sees it).
  ASSERT_TRUE(app(0).call("publish_device_roster", json::array())) << app(0).last_error();
  ASSERT_TRUE(app(0).wait_property("roster_status", [](const json& v) {
    return netns_text_has(v, "is published and its DHT encryption key is protected") ||
           (netns_text_has(v, "Signed device roster revision ") && netns_text_has(v, " published to Brisel."));
  }, 90s)) << state_of(0);

  // B takes A's card (it carries the roster's record key), compares and accepts the safety number,
  // then starts a conversation: that looks up A's roster through B's worker first.
  const std::string card = copied_card(0, "Ann");
  ASSERT_FALSE(card.empty()) << state_of(0);
  ASSERT_TRUE(app(1).ask("set-clipboard " + json(card).dump()).ok) << app(1).last_error();
  ASSERT_TRUE(app(1).call("import_contact_card", json::array())) << app(1).last_error();
  int ann = -1;
  ASSERT_TRUE(app(1).wait_property("contact_rows", [&](const json& rows) {
    if (!rows.is_array()) return false;
    for (const auto& r : rows) {
      if (r.value("name", "") == "Ann") ann = r.value("id", -1);
    }
    return ann >= 0;
  }, 30s)) << state_of(1);
  ASSERT_TRUE(app(1).call("open_chat", json::array({ann}))) << app(1).last_error();
  ASSERT_TRUE(netns_nonempty(app(1).get("selected_contact_safety_number"))) << state_of(1);
  ASSERT_TRUE(app(1).call("mark_identity_verified", json::array({ann}))) << app(1).last_error();
  ASSERT_TRUE(app(1).wait_property("contact_verified", [](const json& v) { return v == true; }, 30s)) << state_of(1);

  // B's lookup answers with A's roster, which B checks (identity, signature, an active device) and
  // keeps: only then does the conversation go on to A's key packages. The key-package step may
  // replace the status before a poll sees it, so the first status after the lookup decides. A
  // lookup that finds nothing yet (the record still spreading) is asked again, bounded.
  std::vector<std::string> seen;
  bool accepted = false;
  for (int attempt = 0; attempt < 4 && !accepted; ++attempt) {
    ASSERT_TRUE(app(1).call("start_secure_conversation", json::array({ann}))) << app(1).last_error();
    json status;
    ASSERT_TRUE(app(1).wait_property("conversation_status", [](const json& v) {
      return v.is_string() && !netns_text_has(v, kNetnsRefreshing);
    }, 90s, &status)) << state_of(1);
    seen.push_back(status.get<std::string>());
    if (netns_text_has(status, kNetnsRosterUnchecked)) continue;
    accepted = true;
  }
  ASSERT_TRUE(accepted) << "statuses after the lookup: " << json(seen).dump() << "\n  " << state_of(1);
  EXPECT_TRUE(netns_after_checked_roster(seen.back())) << "statuses after the lookup: " << json(seen).dump();
  std::printf("  B after A's roster: %s\n", seen.back().c_str());

  // Both close as their window's close would, and end with status 0.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(network_->stop_app(i)) << network_->apps()[i].name << " did not close on its window's close";
    const auto status = network_->apps()[i].program->wait_status();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << network_->apps()[i].name << " ended with status " << (status ? *status : -1) << "\n    log "
        << network_->apps()[i].log.string();
  }
}

}  // namespace
}  // namespace zantle
