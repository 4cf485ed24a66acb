/*
 * Checks shared by the controller's handlers: two read the protected-update flag and report a
 * status when it is set, and one hands out request IDs from a shared counter.
 */
#include "ui/controller/controller_guards.hpp"

#include <limits>
#include <string>

#include "ui/controller/controller_texts.hpp"

namespace zantle::ui {

bool refuse_during_protected_update(const ControllerFlags& flags, const WindowRef& ref) {
  if (!flags.protected_update_pending.get()) return false;
  report_status(ref, std::string(texts::kProtectedUpdateBeingSaved));
  return true;
}

bool answer_close_request(const ControllerFlags& flags, const WindowRef& ref) {
  if (!flags.protected_update_pending.get()) return true;
  report_status(ref, std::string(texts::kFinishingProtectedUpdate));
  return false;
}

std::optional<std::uint64_t> next_request_id(const ControllerFlags& flags) {
  auto counter = flags.message_request_counter.borrow_mut();
  // The largest value is refused before the increment, so the counter cannot wrap to 0 and repeat
  // an ID.
  if (*counter == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return ++*counter;
}

}  // namespace zantle::ui
