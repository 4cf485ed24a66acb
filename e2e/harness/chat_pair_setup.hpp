#pragma once
// Two people brought to where they can talk, for callers outside a test (the bench): each creates an
// identity in the program of apps 0 and 1 of a started network; they exchange rich contact codes as
// text (copied from one window, pasted into the other), compare and accept each other's safety
// number; the first starts the secure conversation and both windows show the pair's rich session
// ready. The same stages as the chat scenarios' fixture (e2e/tests/chat_pair.hpp), each bounded.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness/test_network.hpp"

namespace zantle::e2e {

struct ChatPairSetup {
  // The stage that did not finish, empty when the pair is ready.
  std::string failed_stage;
  // Each person's contact id of the other.
  int second_at_first = -1;
  int first_at_second = -1;
};

// Runs the stages on apps 0 and 1 (both already started); `progress` hears each stage as it ends.
ChatPairSetup establish_chat_pair(TestNetwork& network, const std::string& first_name, const std::string& second_name,
                                  const std::function<void(const std::string&)>& progress = {});

// The id of the first contact row named `name`, or none.
std::optional<int> chat_pair_contact_id(const nlohmann::json& rows, const std::string& name);

}  // namespace zantle::e2e
