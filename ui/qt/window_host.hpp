#pragma once
// The window on screen: the QML engine with the shell (ui/qml/Main.qml) bound to one MainWindow, the
// "image://zantle" provider, the close request, the foreground flag. Needs a QGuiApplication.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

class QGuiApplication;
class QQmlApplicationEngine;
class QQuickWindow;

namespace zantle::ui {

class ConsentPrompt;
class MainWindow;
class WindowImageStore;

class WindowHost final : public QObject {
  Q_OBJECT

 public:
  // `consent_cap` bounds how long a consent request may wait for an answer.
  explicit WindowHost(std::chrono::milliseconds consent_cap = std::chrono::minutes(2));
  ~WindowHost() override;

  // Builds the shell. False, with the engine's errors in `errors()`, when it cannot be loaded.
  bool load();

  MainWindow& window() { return *window_; }
  // The window for holders that must notice when it is gone (the threads' reporting guards).
  std::shared_ptr<MainWindow> shared_window() const { return window_; }
  QQuickWindow* quick_window() const { return quick_window_; }
  // The consent card, for platform::set_consent_verifier while ZANTLE_USER_VERIFICATION is unset.
  std::shared_ptr<ConsentPrompt> consent() const { return consent_; }
  QQmlApplicationEngine& engine() { return *engine_; }
  // Warnings and errors the engine reported since the start.
  const std::vector<std::string>& errors() const { return errors_; }
  bool foreground() const { return foreground_.load(); }

  // Shows the window and runs the event loop until it closes; the loop's exit code.
  int run();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::shared_ptr<WindowImageStore> images_;
  std::shared_ptr<MainWindow> window_;
  std::shared_ptr<ConsentPrompt> consent_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* quick_window_ = nullptr;
  std::vector<std::string> errors_;
  std::atomic<bool> foreground_{false};
};

// The application-wide look of the window: Qt Quick Controls' Basic style, DejaVu Sans, the product
// icon. Call once the QGuiApplication exists, before any window loads.
void configure_application(QGuiApplication& app);

// Configures a QML engine as the window's: no network access at all, only "qrc:" and the
// "image://zantle" images as sources, the module's import path.
void secure_engine(QQmlApplicationEngine& engine, std::shared_ptr<WindowImageStore> images);

}  // namespace zantle::ui
