// The program's side of the driver socket on its real window: a click must reach the control under
// it as a mouse's would (a press and release sent straight to the window reached no mouse area,
// and every scenario step that clicks stalled with no sign), and a click on a disabled control is
// refused by name. The program runs without a network (a network namespace of its own with only
// loopback, so its node never reaches anything) on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/harness/app_driver.hpp"
#include "e2e/harness/child_process.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class E2eDriverWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the program runs in a network namespace of its own)";
    char pattern[] = "/tmp/zantle-e2e-window-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    start_program(program_, driver_);
  }
  void start_program(ChildProcess& program, AppDriver& driver) {
    const std::string socket = (folder_ / "driver.sock").string();
    std::filesystem::remove(socket);
    ASSERT_EQ(program.start({"unshare", "--net", ZANTLE_E2E_APP_PROGRAM},
                             {"QT_QPA_PLATFORM=offscreen", "ZANTLE_HOME=" + (folder_ / "home").string(),
                              "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(), "ZANTLE_E2E_DRIVER=" + socket,
                              "ZANTLE_BOOTSTRAP=zzz0.test", "ZANTLE_USER_VERIFICATION=approve",
                              "ASAN_OPTIONS=detect_leaks=0"},
                             (folder_ / "program.log").string(), false),
              "");
    ASSERT_EQ(driver.connect(socket, 60s), "") << "see " << (folder_ / "program.log");
  }
  void TearDown() override {
    if (program_.running()) {
      (void)driver_.ask("quit", 5s);
      if (!program_.wait_for_exit(30s)) program_.stop(SIGTERM, 10s);
    }
    if (!HasFailure() && !folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }

  std::filesystem::path folder_;
  ChildProcess program_;
  AppDriver driver_;
};

TEST_F(E2eDriverWindow, AClickReachesTheControlUnderItAndADisabledControlIsRefused) {
  ASSERT_TRUE(driver_.wait_property("active_page", [](const json& v) { return v.is_number(); }, 30s));
  ASSERT_NE(driver_.get("active_page"), 2);
  ASSERT_TRUE(driver_.click("ProfileNavButton")) << driver_.last_error();
  EXPECT_TRUE(driver_.wait_property("active_page", [](const json& v) { return v == 2; }, 10s))
      << "the click on the rail's profile button did not open the profile page";

  // The new chat dialog: its action is disabled with nobody picked; Cancel closes it.
  ASSERT_TRUE(driver_.call("start_new_chat", json::array()));
  ASSERT_TRUE(driver_.wait_property("new_chat_dialog_open", [](const json& v) { return v == true; }, 10s));
  EXPECT_FALSE(driver_.click("NewChatAction"));
  EXPECT_EQ(driver_.last_error(), "item NewChatAction is disabled");
  EXPECT_EQ(driver_.get("new_chat_dialog_open"), true);
  ASSERT_TRUE(driver_.click("NewChatCancel")) << driver_.last_error();
  EXPECT_TRUE(driver_.wait_property("new_chat_dialog_open", [](const json& v) { return v == false; }, 10s))
      << "the click on Cancel did not close the dialog";
  EXPECT_FALSE(driver_.click("NewChatCancel")) << "a closed dialog's button is no visible item";
}

// SIGTERM ends the program as its window's close does: the shutdown runs (the backend joined) and
// the program exits with status 0, not by the signal; the next start on the same home finds the
// same account and what was saved before the signal; SIGINT ends that one the same way.
TEST_F(E2eDriverWindow, SigtermShutsDownAsTheWindowsCloseAndTheNextStartFindsTheStateWhole) {
  ASSERT_TRUE(driver_.ask("activate").ok);
  ASSERT_TRUE(driver_.wait_answer("active", [](const json& v) { return v == true; }, 10s));
  ASSERT_TRUE(driver_.call("create_identity", json::array())) << driver_.last_error();
  json identity;
  ASSERT_TRUE(driver_.wait_property("local_identity_id", [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); }, 120s, &identity))
      << "see " << (folder_ / "program.log");
  json privacy;
  ASSERT_TRUE(driver_.wait_property("typing_indicators_enabled", [](const json& v) { return v.is_boolean(); }, 10s, &privacy));
  const bool typing = !privacy.get<bool>();
  const json receipts = driver_.get("read_receipts_enabled");
  ASSERT_TRUE(receipts.is_boolean());
  ASSERT_TRUE(driver_.call("set_privacy_indicators", json::array({receipts, typing}))) << driver_.last_error();
  ASSERT_TRUE(driver_.wait_property("typing_indicators_enabled", [&](const json& v) { return v == typing; }, 10s));

  ASSERT_EQ(::kill(program_.pid(), SIGTERM), 0);
  ASSERT_TRUE(program_.wait_for_exit(60s)) << "SIGTERM did not end the program";
  const auto status = program_.wait_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  if (WIFEXITED(*status)) {
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "see " << (folder_ / "program.log");
  }

  ChildProcess again;
  AppDriver again_driver;
  start_program(again, again_driver);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(again_driver.wait_property("local_identity_id", [&](const json& v) { return v == identity; }, 60s))
      << "the same account after the restart";
  EXPECT_TRUE(again_driver.wait_property("typing_indicators_enabled", [&](const json& v) { return v == typing; }, 30s))
      << "the setting saved before the signal";
  // SIGINT (Ctrl+C) takes the same way out.
  ASSERT_EQ(::kill(again.pid(), SIGINT), 0);
  if (!again.wait_for_exit(60s)) {
    again.stop(SIGKILL, 10s);
    FAIL() << "SIGINT did not end the program";
  }
  const auto second = again.wait_status();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(WIFEXITED(*second) && WEXITSTATUS(*second) == 0) << "status " << *second;
}

}  // namespace
}  // namespace zantle::e2e
