// The Qt file dialog behind platform::FileDialog: the caller waits in a nested loop while the UI
// timers are paused, and gets the chosen path, or nothing after a cancel.
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "ui/qt/qt_file_dialog.hpp"
#include "ui/qt/ui_timers.hpp"
#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using testing_support::Shell;

TEST(QtFileDialogTest, TheCallerWaitsWithTheTimersPausedForTheChosenPath) {
  Shell shell;
  UiTimers timers(UiTimerBodies{});
  timers.start();
  QtFileDialog dialog(shell.host().engine(), shell.host().quick_window(), &timers);
  // Accepted as offered: the suggested name in the documents folder.
  const std::filesystem::path chosen =
      std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString()) /
      "zantle.zrf";
  struct Seen {
    bool timers_running = true;
    QString title;
    int mode = -1;
    QStringList filters;
  } seen;
  bool accept = true;
  dialog.on_open_for_tests([&](QObject* d) {
    QTimer::singleShot(0, d, [&, d] {
      seen.timers_running = timers.running();
      seen.title = d->property("title").toString();
      seen.mode = d->property("fileMode").toInt();
      seen.filters = d->property("nameFilters").toStringList();
      if (accept) {
        QMetaObject::invokeMethod(d, "accept");
      } else {
        QMetaObject::invokeMethod(d, "reject");
      }
    });
  });
  platform::FileDialogRequest request;
  request.kind = platform::FileDialogRequest::Kind::Save;
  request.title = "Export recovery file";
  request.default_file_name = "zantle.zrf";
  request.filters = {{"Zantle recovery file", {"zrf"}}};
  EXPECT_EQ(dialog.show(request), chosen);
  for (const auto& warning : testing_support::take_warnings()) ADD_FAILURE() << warning;
  EXPECT_FALSE(seen.timers_running);
  EXPECT_TRUE(timers.running());
  EXPECT_EQ(seen.title, QStringLiteral("Export recovery file"));
  EXPECT_EQ(seen.mode, 2);
  EXPECT_EQ(seen.filters, QStringList{QStringLiteral("Zantle recovery file (*.zrf)")});

  accept = false;
  request.kind = platform::FileDialogRequest::Kind::OpenOne;
  request.filters.clear();
  EXPECT_EQ(dialog.show(request), std::nullopt);
  EXPECT_EQ(seen.mode, 0);
  EXPECT_EQ(seen.filters, QStringList{QStringLiteral("All files (*)")});
  EXPECT_TRUE(timers.running());
  timers.stop();
}

}  // namespace
}  // namespace zantle::ui
