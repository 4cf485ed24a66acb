#pragma once
// The demo's scenarios of the chats and group surfaces: each fills the real window through the scripted
// controller double, drives it with synthesized input (typing, clicks), saves the frame and checks
// sampled colours and the window's state; a failed check fails the run.
#include <string>
#include <vector>

#include <QString>

namespace zantle::ui::demo {

std::vector<std::string> chats_scenario_names();
bool is_chats_scenario(const std::string& name);
// Shows the window for `name`; with a screenshot path, drives it, saves the PNG and returns 0 only when
// every check held. Without one, runs the window until it is closed.
int run_chats_scenario(const std::string& name, const QString& screenshot);

}  // namespace zantle::ui::demo
