/*
 * Turns a window reference into a usable window only on its recorded thread, and sends status
 * texts through that test.
 */
#include "ui/controller/reporting_guard.hpp"

namespace zantle::ui {

WindowRef WindowRef::on_this_thread(const std::shared_ptr<window::MainWindowPort>& window) {
  return WindowRef{std::this_thread::get_id(), window};
}

std::shared_ptr<window::MainWindowPort> window_on_ui_thread(const WindowRef& ref) {
  // Tested before locking, so a call on another thread takes no strong reference and cannot become
  // the window's last owner.
  if (std::this_thread::get_id() != ref.ui_thread) return nullptr;
  return ref.window.lock();
}

void report_status(const WindowRef& ref, std::string text) {
  if (auto window = window_on_ui_thread(ref)) window->set_status_text(std::move(text));
}

void report_pairing(const WindowRef& ref, std::string text) {
  if (auto window = window_on_ui_thread(ref)) window->set_pairing_status(std::move(text));
}

}  // namespace zantle::ui
