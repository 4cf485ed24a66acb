#pragma once
// How every handler reaches the window: only from the UI thread and only while the window lives.
// A write that fails either test is dropped silently; whatever else the handler did stands.
#include <memory>
#include <string>
#include <thread>

#include "src/window/main_window_port.hpp"

namespace zantle::ui {

struct WindowRef {
  std::thread::id ui_thread;
  std::weak_ptr<window::MainWindowPort> window;

  // A reference taken on the calling thread, which is the UI thread.
  static WindowRef on_this_thread(const std::shared_ptr<window::MainWindowPort>& window);
};

// The window, when called on the UI thread while it exists; release it as soon as the write is done.
std::shared_ptr<window::MainWindowPort> window_on_ui_thread(const WindowRef& ref);

// `status_text` under the guard.
void report_status(const WindowRef& ref, std::string text);
// The pairing dialog's status line under the guard.
void report_pairing(const WindowRef& ref, std::string text);

}  // namespace zantle::ui
