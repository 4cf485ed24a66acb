#pragma once
// Helpers of the window tests: a loaded shell, items by objectName, bounded waits, clicks, and a
// guard that turns every QML warning into a test failure.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPointF>
#include <QQuickItem>

#include "ui/qt/main_window.hpp"
#include "ui/qt/window_host.hpp"

namespace zantle::ui::testing_support {

// Routes Qt's warnings into a list that `take_warnings` empties; installed once in main.
void install_message_guard();
std::vector<std::string> take_warnings();

// Processes events until `done` holds or `limit` passes; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Every item below `root` (itself included) whose objectName is `name`.
std::vector<QQuickItem*> find_items(QQuickItem* root, const QString& name);
QQuickItem* find_item(QQuickItem* root, const QString& name);
// Every item of the given QML type name (as the meta-object names it, e.g. "QQuickText").
std::vector<QQuickItem*> items_of_class(QQuickItem* root, const char* class_name);

// A shell on the offscreen platform, shown and drawn once.
class Shell {
 public:
  explicit Shell(std::chrono::milliseconds consent_cap = std::chrono::minutes(2));
  MainWindow& win() { return host_->window(); }
  WindowHost& host() { return *host_; }
  QQuickItem* root() const;
  QQuickItem* item(const QString& name) const { return find_item(root(), name); }
  bool exists(const QString& name) const { return item(name) != nullptr; }
  // Lets bindings and loaders settle.
  void settle();
  // A left click at the centre of `item`, or at a window position.
  void click(QQuickItem* item);
  void click_at(QPointF position);

 private:
  std::unique_ptr<WindowHost> host_;
};

}  // namespace zantle::ui::testing_support
