// The program's side of the driver socket on its real window: a click must reach the control under
// it as a mouse's would (a press and release sent straight to the window reached no mouse area,
// and every scenario step that clicks stalled with no sign), and a click on a disabled control is
// refused by name. The program runs without a network (a network namespace of its own with only
// loopback, so its node never reaches anything) on Qt's offscreen platform.
#include <gtest/gtest.h>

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
    const std::string socket = (folder_ / "driver.sock").string();
    ASSERT_EQ(program_.start({"unshare", "--net", ZANTLE_E2E_APP_PROGRAM},
                             {"QT_QPA_PLATFORM=offscreen", "ZANTLE_HOME=" + (folder_ / "home").string(),
                              "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(), "ZANTLE_E2E_DRIVER=" + socket,
                              "ZANTLE_BOOTSTRAP=zzz0.test", "ZANTLE_USER_VERIFICATION=approve",
                              "ASAN_OPTIONS=detect_leaks=0"},
                             (folder_ / "program.log").string(), false),
              "");
    ASSERT_EQ(driver_.connect(socket, 60s), "") << "see " << (folder_ / "program.log");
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

}  // namespace
}  // namespace zantle::e2e
