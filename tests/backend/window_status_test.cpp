// Status texts and node states reach the window port; other events are left to their appliers.
#include "src/backend/window_status.hpp"

#include <gtest/gtest.h>

#include "src/window/recording_window.hpp"

namespace zantle {
namespace {

TEST(BackendWindowStatus, StatusAndNodeStateReachTheWindow) {
  window::RecordingWindow w;
  EXPECT_TRUE(apply_backend_status(w, event::Status{"Starting the local Brisel node…"}));
  EXPECT_EQ(w.status_text(), "Starting the local Brisel node…");
  const std::pair<std::uint8_t, std::string> states[] = {
      {0, "connecting"}, {1, "connected"}, {2, "disconnected"}, {7, "disconnected"}};
  for (const auto& [byte, word] : states) {
    EXPECT_TRUE(apply_backend_status(w, event::NodeState{byte}));
    EXPECT_EQ(w.network_status(), word);
  }
  EXPECT_FALSE(apply_backend_status(w, event::MailboxWriteFinished{1, std::nullopt}));
  EXPECT_EQ(w.status_text(), "Starting the local Brisel node…");
}

}  // namespace
}  // namespace zantle
