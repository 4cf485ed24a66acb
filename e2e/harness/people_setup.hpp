#pragma once
// People brought to where they can talk, the same stages for every scenario and the bench: each
// creates an identity in the program of their app (apps 0..n-1 of a started network, in front);
// they exchange rich contact codes as text (copied from one window, pasted into the others),
// compare and accept each other's safety numbers; the first of each pair starts the secure
// conversation, and every window shows each of its pairs active with the rich session ready.
// Every wait is bounded; the first stage that does not finish ends the setup and names itself. As a
// person would, a stage outlasts a slow program: a command answered late is taken (its effect is
// waited for), and a signing refused because another root operation was still running is tried
// again once that one has ended, any other refusal after a short pause, within the stage's deadline.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness/test_network.hpp"

namespace zantle::e2e {

struct PeopleSetup {
  // The stage that did not finish, with why where the stage knows it (such as the window's last
  // refusal); empty when every pair is ready.
  std::string failed_stage;
  // Each person's rich contact code, as far as they were copied.
  std::vector<std::string> codes;
  // ids[i][j]: the contact id of person j in person i's window (-1 where unknown).
  std::vector<std::vector<int>> ids;
};

// Runs the stages for `names.size()` people; `progress` hears each stage as it ends.
PeopleSetup establish_people(TestNetwork& network, const std::vector<std::string>& names,
                             const std::function<void(const std::string&)>& progress = {});

// How long a person waits before asking again after the window refused a signing for a reason of
// its own (not another root operation, whose end is waited for instead).
inline constexpr std::chrono::milliseconds kTryAgainPause{500};

// The stage "<name>'s contact card copied": the person's signed contact card with `name` on it, on
// their program's clipboard. Empty once copied, else why not: the program refused a command, or
// `deadline` passed (then with the window's last refusal).
std::string copied_card(AppDriver& d, const std::string& name, std::chrono::steady_clock::time_point deadline);

// The id of the first contact row named `name`, or none.
std::optional<int> contact_id_named(const nlohmann::json& rows, const std::string& name);

}  // namespace zantle::e2e
