#pragma once
// A small window standing in for the main window until the shell is wired in: the status line,
// the network status and the identity and device IDs. Closing it ends the event loop.
#include <memory>
#include <string>

#include "brisel-tools/src/result.hpp"

class QQmlApplicationEngine;
class QObject;

namespace zantle::ui {

class MinimalWindow {
 public:
  MinimalWindow();
  ~MinimalWindow();
  MinimalWindow(const MinimalWindow&) = delete;
  MinimalWindow& operator=(const MinimalWindow&) = delete;

  // Creates and shows the window (a QGuiApplication must exist); the window system's error text
  // when it cannot.
  brisel::Result<void, std::string> create();

  void set_status_text(std::string value);
  void set_network_status(std::string value);
  void set_identity_id(std::string value);
  void set_device_id(std::string value);
  std::string status_text() const;
  std::string network_status() const;

 private:
  void set(const char* name, const std::string& value);
  std::string get(const char* name) const;

  std::unique_ptr<QQmlApplicationEngine> engine_;
  QObject* root_ = nullptr;
};

}  // namespace zantle::ui
