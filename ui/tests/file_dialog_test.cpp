// The Qt file dialog behind platform::FileDialog: the caller waits in a nested loop while the UI
// timers are paused, and gets the chosen path, or nothing after a cancel. No dialog presets a
// folder (not the documents folder either): a save offers its name where the system's dialog
// starts, and the attachment picker starts there too.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "src/conversations/desktop/group_handlers.hpp"
#include "ui/qt/qt_file_dialog.hpp"
#include "ui/qt/ui_timers.hpp"
#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using testing_support::Shell;

// A home of the test's own with a documents folder in it, so that a dialog that preset that folder
// would open it (and be seen to).
class DocumentsHome {
 public:
  DocumentsHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zantle-file-dialog-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::filesystem::create_directory(dir_ / "Documents");
    for (auto& [name, old] : saved_) {
      if (const char* value = std::getenv(name)) old = value;
    }
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DOCUMENTS_DIR");
  }
  ~DocumentsHome() {
    for (const auto& [name, old] : saved_) {
      if (old) setenv(name, old->c_str(), 1); else unsetenv(name);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_{
      {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DOCUMENTS_DIR", std::nullopt}};
};

TEST(QtFileDialogTest, TheCallerWaitsWithTheTimersPausedForTheChosenPath) {
  DocumentsHome home;
  Shell shell;
  UiTimers timers(UiTimerBodies{});
  timers.start();
  QtFileDialog dialog(shell.host().engine(), shell.host().quick_window(), &timers);
  // Where a fresh dialog starts on its own: the system's folder, not the documents folder.
  QQmlComponent bare(&shell.host().engine(), QUrl(QStringLiteral("qrc:/Zantle/SystemFileDialog.qml")));
  std::unique_ptr<QObject> fresh(bare.create());
  ASSERT_TRUE(fresh);
  const QUrl system_folder = fresh->property("currentFolder").toUrl();
  ASSERT_TRUE(system_folder.isLocalFile()) << system_folder.toString().toStdString();
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  ASSERT_TRUE(std::filesystem::is_directory(documents.toStdString()));
  ASSERT_NE(system_folder, QUrl::fromLocalFile(documents));
  // Accepted as offered: the suggested name in the system's folder.
  const std::filesystem::path chosen = std::filesystem::path(system_folder.toLocalFile().toStdString()) / "zantle.zrf";
  struct Seen {
    bool timers_running = true;
    QString title;
    int mode = -1;
    QStringList filters;
    QUrl folder;
  } seen;
  bool accept = true;
  dialog.on_open_for_tests([&](QObject* d) {
    QTimer::singleShot(0, d, [&, d] {
      seen.timers_running = timers.running();
      seen.title = d->property("title").toString();
      seen.mode = d->property("fileMode").toInt();
      seen.filters = d->property("nameFilters").toStringList();
      seen.folder = d->property("currentFolder").toUrl();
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
  EXPECT_EQ(seen.folder.toString().toStdString(), system_folder.toString().toStdString());

  // The attachment picker, cancelled: one file of any type, and no preset folder (a fresh dialog's
  // own starting folder stands).
  accept = false;
  seen.folder.clear();
  EXPECT_EQ(desktop::pick_private_attachment(dialog), std::nullopt);
  EXPECT_EQ(seen.title, QStringLiteral("Attach a private file (up to 8 MiB)"));
  EXPECT_EQ(seen.mode, 0);
  EXPECT_EQ(seen.filters, QStringList{QStringLiteral("All files (*)")});
  EXPECT_EQ(seen.folder.toString().toStdString(), system_folder.toString().toStdString());
  EXPECT_TRUE(timers.running());
  timers.stop();
}

}  // namespace
}  // namespace zantle::ui
