/*
 * Asks the user for a file and blocks the caller until there is an answer. Each request builds a
 * fresh QML dialog, fills in its properties, pauses the UI timers and opens it. A waiter then
 * turns the dialog's signals into the end of a nested event loop, after which the outcome is read
 * back from the dialog's own properties. Cancelling, a dialog that cannot be created and a choice
 * that is not a local file all give the caller an empty optional.
 */
#include "ui/qt/qt_file_dialog.hpp"

#include <memory>

#include <QDir>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include "ui/qt/ui_timers.hpp"

namespace zantle::ui {

namespace {

// Qt's enum values of QtQuick.Dialogs' FileDialog.FileMode.
constexpr int kOpenFile = 0;
constexpr int kSaveFile = 2;

QString from_utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// A filter named "Backups" with the extensions "zrf" and "bak" becomes "Backups (*.zrf *.bak)".
QStringList file_dialog_name_filters(const platform::FileDialogRequest& request) {
  QStringList filters;
  for (const auto& filter : request.filters) {
    QStringList patterns;
    for (const auto& extension : filter.extensions) patterns << QStringLiteral("*.") + from_utf8(extension);
    filters << from_utf8(filter.name) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
  }
  if (filters.isEmpty()) filters << QStringLiteral("All files (*)");
  return filters;
}

FileDialogWaiter::FileDialogWaiter(QObject* dialog, QEventLoop& loop) : dialog_(dialog), loop_(loop) {
  connect(dialog, SIGNAL(accepted()), this, SLOT(answered()));
  connect(dialog, SIGNAL(rejected()), this, SLOT(answered()));
  connect(dialog, SIGNAL(visibleChanged()), this, SLOT(visibility_changed()));
}

void FileDialogWaiter::answered() {
  finished_ = true;
  loop_.quit();
}

// Hiding counts as an answer only after the dialog has been visible, so a change signalled before
// it appears cannot end the wait. An accept followed by a hide calls answered() twice, which is
// harmless.
void FileDialogWaiter::visibility_changed() {
  if (dialog_->property("visible").toBool()) {
    shown_ = true;
  } else if (shown_) {
    answered();
  }
}

QtFileDialog::QtFileDialog(QQmlEngine& engine, QQuickWindow* parent, UiTimers* timers)
    : engine_(engine), parent_(parent), timers_(timers) {}

std::optional<std::filesystem::path> QtFileDialog::show(const platform::FileDialogRequest& request) {
  QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/Zantle/SystemFileDialog.qml")));
  std::unique_ptr<QObject> dialog(component.create());
  if (!dialog) return std::nullopt;
  const bool save = request.kind == platform::FileDialogRequest::Kind::Save;
  dialog->setProperty("title", from_utf8(request.title));
  dialog->setProperty("fileMode", save ? kSaveFile : kOpenFile);
  dialog->setProperty("nameFilters", file_dialog_name_filters(request));
  if (parent_) dialog->setProperty("parentWindow", QVariant::fromValue(static_cast<QWindow*>(parent_)));
  // No dialog presets a folder: each starts where the system's dialog does. A save offers its
  // suggested name in that same folder (the dialog takes a name only as a file in a folder).
  if (save && request.default_file_name) {
    const QUrl start = dialog->property("currentFolder").toUrl();
    // Without a local start folder there is nothing to attach the name to, so the dialog opens
    // without a suggestion.
    if (start.isLocalFile()) {
      dialog->setProperty("selectedFile",
                          QUrl::fromLocalFile(QDir(start.toLocalFile()).filePath(from_utf8(*request.default_file_name))));
    }
  }

  // The dialog's result: Dialog.Accepted is 1.
  QEventLoop loop;
  FileDialogWaiter waiter(dialog.get(), loop);
  // Remembers whether the timers were running, so that a dialog opened while they are stopped does
  // not start them afterwards.
  const bool pause = timers_ && timers_->running();
  if (pause) timers_->stop();
  QMetaObject::invokeMethod(dialog.get(), "open");
  if (open_hook_) open_hook_(dialog.get());
  // The dialog may already be answered here, for example by the hook. quit() has no effect on a
  // loop that has not started, so entering it then would wait for a signal that has already
  // passed.
  if (!waiter.finished()) loop.exec();
  if (pause) timers_->start();
  if (dialog->property("result").toInt() != 1) return std::nullopt;
  const QUrl chosen = dialog->property("selectedFile").toUrl();
  if (!chosen.isLocalFile()) return std::nullopt;
  const QByteArray path = chosen.toLocalFile().toUtf8();
  return std::filesystem::path(std::string(path.constData(), static_cast<std::size_t>(path.size())));
}

}  // namespace zantle::ui
