#include "ui/tests/window_test_support.hpp"

#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

namespace zantle::ui::testing_support {

namespace {

std::mutex warnings_mutex;
std::vector<std::string> warnings;

void guard_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::lock_guard lock(warnings_mutex);
  warnings.push_back(message.toStdString());
}

}  // namespace

void install_message_guard() { qInstallMessageHandler(guard_handler); }

std::vector<std::string> take_warnings() {
  std::lock_guard lock(warnings_mutex);
  return std::exchange(warnings, {});
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Items that a loader dropped are deleted later: let that happen here too.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

std::vector<QQuickItem*> find_items(QQuickItem* root, const QString& name) {
  std::vector<QQuickItem*> out;
  if (!root) return out;
  if (root->objectName() == name) out.push_back(root);
  for (QQuickItem* child : root->childItems()) {
    auto below = find_items(child, name);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

QQuickItem* find_item(QQuickItem* root, const QString& name) {
  auto all = find_items(root, name);
  return all.empty() ? nullptr : all.front();
}

std::vector<QQuickItem*> items_of_class(QQuickItem* root, const char* class_name) {
  std::vector<QQuickItem*> out;
  if (!root) return out;
  if (root->inherits(class_name)) out.push_back(root);
  for (QQuickItem* child : root->childItems()) {
    auto below = items_of_class(child, class_name);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

Shell::Shell(std::chrono::milliseconds consent_cap) : host_(std::make_unique<WindowHost>(consent_cap)) {
  take_warnings();
  if (!host_->load()) {
    std::string all;
    for (const auto& w : take_warnings()) all += w + "\n";
    for (const auto& e : host_->errors()) all += e + "\n";
    // Nothing below can run without the window.
    throw std::runtime_error("the shell did not load:\n" + all);
  }
  host_->quick_window()->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(host_->quick_window(), 5000));
  settle();
}

QQuickItem* Shell::root() const { return host_->quick_window()->contentItem(); }

void Shell::settle() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  // A view lays out (and makes the delegates of new rows) in its polish, which runs with the
  // window's next frame, not with the events above: wait for it, bounded, when one is due.
  QQuickWindow* window = host_->quick_window();
  if (QQuickTest::qIsPolishScheduled(window)) {
    EXPECT_TRUE(QQuickTest::qWaitForPolish(window)) << "the window's polish did not run";
  }
}

void Shell::click(QQuickItem* item) {
  ASSERT_NE(item, nullptr);
  click_at(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
}

void Shell::click_at(QPointF position) {
  QTest::mouseClick(host_->quick_window(), Qt::LeftButton, Qt::NoModifier, position.toPoint());
  settle();
}

}  // namespace zantle::ui::testing_support
