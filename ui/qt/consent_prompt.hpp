#pragma once
// The consent card that stands in for Windows Hello on Linux: a request from a verification thread
// shows "Confirm identity signing" with the request's text over the whole window, and waits (never
// on the UI thread) for Continue or Cancel, at most the request's limit and the prompt's own cap.
// It is consent, not a device check: whoever sits at the window can press Continue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "platform/src/user_verification.hpp"

namespace zantle::ui {

class ConsentPrompt : public QObject, public platform::UserConsentVerifier {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The consent prompt belongs to the window host.")
  Q_PROPERTY(bool open READ open NOTIFY open_changed FINAL)
  Q_PROPERTY(QString message READ message NOTIFY open_changed FINAL)

 public:
  // `cap` bounds every wait whatever limit a request names (tests inject a short one).
  explicit ConsentPrompt(std::chrono::milliseconds cap = std::chrono::minutes(2), QObject* parent = nullptr);
  ~ConsentPrompt() override;

  // Any thread but the UI thread. Continue: Verified; Cancel or a closed window: Canceled; another
  // request already shown: DeviceBusy; no answer within the limit: nothing (the card is withdrawn).
  brisel::Result<std::optional<std::uint32_t>, std::string> request(std::string_view message,
                                                                    std::chrono::seconds limit) override;

  bool open() const { return shown_ != nullptr; }
  QString message() const { return message_; }

  // The card's buttons (UI thread).
  Q_INVOKABLE void accept();
  Q_INVOKABLE void cancel();
  // The window is closing: the card's request and every later one answer Canceled.
  void window_closed();

 Q_SIGNALS:
  void open_changed();

 private:
  struct Pending;
  void show(std::shared_ptr<Pending> pending);
  void withdraw(const std::shared_ptr<Pending>& pending);
  void answer(std::uint32_t result);

  const std::chrono::milliseconds cap_;
  std::mutex mutex_;
  bool busy_ = false;
  bool closed_ = false;
  std::shared_ptr<Pending> current_;  // the request under way (guarded by mutex_)
  std::shared_ptr<Pending> shown_;    // the request on the card (UI thread)
  QString message_;
};

}  // namespace zantle::ui
