#pragma once
// The demo's scenarios on the real controller: the window with the program's own handlers over a
// home of its own (a temporary ZANTLE_HOME), driven with synthesized clicks through the consent card.
#include <string>
#include <vector>

// Declared only: Qt's headers must come after the backend's in the scenarios' source (slots).
class QString;

namespace zantle::ui::demo {

std::vector<std::string> identity_scenario_names();
bool is_identity_scenario(const std::string& name);
// With a screenshot path: drives the scenario, saves its frames (the last one at `screenshot`, an
// earlier one beside it with a suffix) and returns 0 only when every check held. Without one, runs
// the window until it is closed.
int run_identity_scenario(const std::string& name, const QString& screenshot);

}  // namespace zantle::ui::demo
