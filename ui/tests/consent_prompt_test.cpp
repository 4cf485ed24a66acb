// The consent card: a verification thread asks, only Continue approves, and nothing leaves the
// thread waiting past its limit or past the window.
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <QQuickWindow>
#include <QTest>

#include "platform/src/user_verification.hpp"
#include "ui/qt/consent_prompt.hpp"
#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using platform::ConsentResult;
using testing_support::Shell;
using testing_support::wait_until;
using Answer = brisel::Result<std::optional<std::uint32_t>, std::string>;

// Puts consent requests on a second thread, because request() holds its caller until the card is
// answered and the test's own thread has to keep working the window. An answer has two layers: the
// outer Result tells whether the request failed, and the inner optional holds a ConsentResult
// number or is empty when the limit passed. The future from std::async blocks in its destructor
// until request() returns, so the shell that owns the prompt must be declared before the future
// and outlive it.
std::future<Answer> ask(ConsentPrompt& prompt, std::chrono::seconds limit = std::chrono::seconds(120)) {
  return std::async(std::launch::async, [&prompt, limit] { return prompt.request("Approve the roster.", limit); });
}

// Polls with a zero timeout so that each check returns at once. A failed wait is reported with
// EXPECT, as ASSERT cannot be used in a function that returns a value, and get() then blocks until
// the answer comes. get() empties the future, so call this once for each request.
Answer wait_answer(std::future<Answer>& answer) {
  EXPECT_TRUE(wait_until([&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  return answer.get();
}

TEST(ConsentPromptTest, ContinueApprovesAndCancelRefuses) {
  Shell shell;
  ConsentPrompt& prompt = *shell.host().consent();
  // Both rounds use the same prompt, so the second also shows that an answered prompt can ask
  // again.
  for (bool approve : {true, false}) {
    auto answer = ask(prompt);
    ASSERT_TRUE(wait_until([&] { return shell.exists(QStringLiteral("ConsentPrompt")); }));
    QQuickItem* card = shell.item(QStringLiteral("ConsentPrompt"));
    EXPECT_EQ(testing_support::find_item(card, QStringLiteral("ConfirmationTitle"))->property("text").toString(),
              QStringLiteral("Confirm identity signing"));
    EXPECT_EQ(testing_support::find_item(card, QStringLiteral("ConfirmationBody"))->property("text").toString(),
              QStringLiteral("Approve the roster."));
    QQuickItem* new_chat = shell.item(QStringLiteral("NewChatButton"));
    ASSERT_NE(new_chat, nullptr);
    // A button behind the card asks for the focus and must not get it, or keys could work the
    // window under the card.
    new_chat->forceActiveFocus();
    EXPECT_FALSE(new_chat->hasActiveFocus());
    shell.click(testing_support::find_item(
        card, approve ? QStringLiteral("ConfirmationConfirm") : QStringLiteral("ConfirmationCancel")));
    auto result = wait_answer(answer);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->value(), static_cast<std::uint32_t>(approve ? ConsentResult::Verified : ConsentResult::Canceled));
    // Without this wait the next round could find the old card and click a button on its way out.
    EXPECT_TRUE(wait_until([&] { return !shell.exists(QStringLiteral("ConsentPrompt")); }));
  }
}

TEST(ConsentPromptTest, KeysAndBackdropClicksAnswerNothingAndTheLimitWithdrawsTheCard) {
  // The request keeps the 120 s default of ask(); the 3 s given to the shell let the limit pass
  // within the test.
  Shell shell(std::chrono::milliseconds(3000));
  ConsentPrompt& prompt = *shell.host().consent();
  auto answer = ask(prompt);
  ASSERT_TRUE(wait_until([&] { return shell.exists(QStringLiteral("ConsentPrompt")); }));
  QTest::keyClick(static_cast<QWindow*>(shell.host().quick_window()), Qt::Key_Return);
  QTest::keyClick(static_cast<QWindow*>(shell.host().quick_window()), Qt::Key_Escape);
  // The point (5, 5) is in the window's corner, outside the card, so the click lands on the
  // backdrop.
  shell.click_at(QPointF(5, 5));
  EXPECT_NE(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // A second request while the card is up is told the verifier is busy.
  auto second = prompt.request("Another.", std::chrono::seconds(1));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value(), static_cast<std::uint32_t>(ConsentResult::DeviceBusy));
  auto result = wait_answer(answer);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());  // the limit passed: no answer
  EXPECT_TRUE(wait_until([&] { return !shell.exists(QStringLiteral("ConsentPrompt")); }));
}

TEST(ConsentPromptTest, AClosedWindowCancelsTheWaitingAndEveryLaterRequest) {
  Shell shell;
  ConsentPrompt& prompt = *shell.host().consent();
  auto answer = ask(prompt);
  ASSERT_TRUE(wait_until([&] { return shell.exists(QStringLiteral("ConsentPrompt")); }));
  shell.host().quick_window()->close();
  auto result = wait_answer(answer);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value(), static_cast<std::uint32_t>(ConsentResult::Canceled));
  // Runs on the test's own thread, where nobody could answer a card, so after the close the
  // refusal has to come at once and not after 120 s.
  auto later = prompt.request("Later.", std::chrono::seconds(120));
  EXPECT_EQ(later->value(), static_cast<std::uint32_t>(ConsentResult::Canceled));
}

TEST(ConsentPromptTest, AForcedApprovalShowsNoCard) {
  Shell shell;
  // The prompt is registered so that a card could appear if the forced approval were not honoured.
  platform::set_consent_verifier(shell.host().consent());
  setenv("ZANTLE_USER_VERIFICATION", "approve", 1);
  auto result = platform::make_platform_verifier()->request("Forced.", std::chrono::seconds(5));
  // The variable and the verifier belong to the whole process. Both are reset before the
  // assertions, so a failed one cannot leave them to later tests or keep a pointer to this shell's
  // prompt.
  unsetenv("ZANTLE_USER_VERIFICATION");
  platform::set_consent_verifier(nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value(), static_cast<std::uint32_t>(ConsentResult::Verified));
  // Gives a card that was wrongly queued the chance to appear before its absence is checked.
  shell.settle();
  EXPECT_FALSE(shell.exists(QStringLiteral("ConsentPrompt")));
}

}  // namespace
}  // namespace zantle::ui
