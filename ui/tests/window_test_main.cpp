// zantle_ui_tests: GoogleTest over the window with one QGuiApplication (offscreen, software Qt Quick).
// A QML warning fails the test that caused it.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

#include "ui/tests/window_test_support.hpp"
#include "ui/qt/window_host.hpp"

Q_IMPORT_QML_PLUGIN(ZantlePlugin)

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_QUICK_BACKEND", "software", 0);
  QGuiApplication app(argc, argv);
  zantle::ui::configure_application(app);
  zantle::ui::testing_support::install_message_guard();
  return RUN_ALL_TESTS();
}
