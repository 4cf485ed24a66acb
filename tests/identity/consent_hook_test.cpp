// The window's consent verifier behind the platform's: it answers while the development setting is
// unset; with neither, no identity operation can be approved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/src/user_verification.hpp"
#include "src/root_key/windows_verification.hpp"

namespace zantle {
namespace {

// Stands in for the window's verifier. It gives the same scripted answer to every request and
// records how it was asked, so a test can tell an approval by the window from one that never
// reached it.
class ScriptedConsent final : public platform::UserConsentVerifier {
 public:
  explicit ScriptedConsent(std::optional<std::uint32_t> answer) : answer_(answer) {}
  // An empty optional is returned as a successful result without an answer, not as an error. The
  // table below expects the timeout text for it.
  brisel::Result<std::optional<std::uint32_t>, std::string> request(std::string_view message,
                                                                    std::chrono::seconds limit) override {
    ++calls;
    last_message = std::string(message);
    last_limit = limit;
    return answer_;
  }
  int calls = 0;
  std::string last_message;
  std::chrono::seconds last_limit{0};

 private:
  std::optional<std::uint32_t> answer_;
};

// Restores the setting and unregisters the hook whatever the test did.
class ConsentHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before the variable is removed, because the pointer from
    // getenv may not stay valid once the environment changes.
    if (const char* v = std::getenv("ZANTLE_USER_VERIFICATION")) saved_ = v;
    ::unsetenv("ZANTLE_USER_VERIFICATION");
    platform::set_foreground_query([] { return std::optional<bool>(true); });
  }
  void TearDown() override {
    // The registered verifier is not tied to the fixture's lifetime, so it has to be cleared here
    // or the next test would start with this one's.
    platform::set_consent_verifier(nullptr);
    platform::set_foreground_query({});
    if (saved_) ::setenv("ZANTLE_USER_VERIFICATION", saved_->c_str(), 1);
    else ::unsetenv("ZANTLE_USER_VERIFICATION");
  }
  std::optional<std::string> saved_;
};

TEST_F(ConsentHookTest, TheWindowsVerifierAnswersWhileTheSettingIsUnset) {
  struct Case {
    std::optional<std::uint32_t> answer;
    std::string message;  // empty: approved
  } cases[] = {
      {0u, ""},
      {6u, "Identity signing was canceled."},
      {std::nullopt, "Windows verification timed out. Try again and approve the Windows Security prompt within two "
                     "minutes."},
  };
  // Each row gets a new verifier, so its call count starts at zero and must be exactly 1 after one
  // verification.
  for (const auto& c : cases) {
    auto window = std::make_shared<ScriptedConsent>(c.answer);
    platform::set_consent_verifier(window);
    auto got = verify_windows_user();
    EXPECT_EQ(window->calls, 1);
    EXPECT_EQ(window->last_message, kVerificationPrompt);
    EXPECT_EQ(window->last_limit, kVerificationLimit);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value());
    } else {
      // Stops the test here if the call was approved, since there would be no error text to read
      // on the next line.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST_F(ConsentHookTest, TheSettingOverridesTheWindowAndNeitherMeansNoDevice) {
  auto window = std::make_shared<ScriptedConsent>(0u);
  platform::set_consent_verifier(window);
  ::setenv("ZANTLE_USER_VERIFICATION", "cancel", 1);
  // The window would approve with 0, so the cancel text can only come from the setting. The zero
  // call count shows that the window was not asked at all.
  EXPECT_EQ(verify_windows_user().error(), "Identity signing was canceled.");
  EXPECT_EQ(window->calls, 0);

  ::unsetenv("ZANTLE_USER_VERIFICATION");
  platform::set_consent_verifier(nullptr);
  EXPECT_EQ(verify_windows_user().error(), "No Windows verification device is available.");
  EXPECT_EQ(window->calls, 0);
}

}  // namespace
}  // namespace zantle
