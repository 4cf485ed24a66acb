/*
 * Turns a blocking question from a worker thread into a card on the UI thread and carries the
 * answer back. request() registers a shared Pending, queues show() and sleeps; answer() or
 * window_closed() fills in the result and wakes it. mutex_ guards the claim on the card, each
 * Pending's mutex its result, and the two are never held together; shown_ and message_ belong to
 * the UI thread.
 */
#include "ui/qt/consent_prompt.hpp"

#include <condition_variable>

#include <QMetaObject>

namespace zantle::ui {

using platform::ConsentResult;

// Held by shared pointers on the waiting thread and the UI thread, so it lasts until both have let
// go.
struct ConsentPrompt::Pending {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::uint32_t> result;
  std::string message;
};

ConsentPrompt::ConsentPrompt(std::chrono::milliseconds cap, QObject* parent) : QObject(parent), cap_(cap) {}

ConsentPrompt::~ConsentPrompt() { window_closed(); }

brisel::Result<std::optional<std::uint32_t>, std::string> ConsentPrompt::request(std::string_view message,
                                                                                 std::chrono::seconds limit) {
  auto pending = std::make_shared<Pending>();
  pending->message = std::string(message);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(ConsentResult::Canceled));
    // Checked and claimed under one lock, so of two simultaneous requests one gets the card and
    // the other returns at once.
    if (busy_) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(ConsentResult::DeviceBusy));
    busy_ = true;
    current_ = pending;
  }
  QMetaObject::invokeMethod(this, [this, pending] { show(pending); }, Qt::QueuedConnection);
  // With the default cap of two minutes, a limit of 300 s waits 120 s and a limit of 30 s waits 30
  // s.
  const auto wait = std::min<std::chrono::milliseconds>(limit, cap_);
  std::optional<std::uint32_t> result;
  {
    std::unique_lock lock(pending->mutex);
    pending->answered.wait_for(lock, wait, [&] { return pending->result.has_value(); });
    result = pending->result;
  }
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    current_.reset();
  }
  if (!result) {
    // Nobody answered in time: the card goes, and a late click answers nothing.
    QMetaObject::invokeMethod(this, [this, pending] { withdraw(pending); }, Qt::QueuedConnection);
  }
  return result;
}

void ConsentPrompt::show(std::shared_ptr<Pending> pending) {
  {
    std::lock_guard lock(pending->mutex);
    if (pending->result) return;
  }
  {
    std::lock_guard lock(mutex_);
    // Withdrawn before the UI thread got to it.
    if (current_ != pending) return;
  }
  shown_ = std::move(pending);
  message_ = QString::fromStdString(shown_->message);
  Q_EMIT open_changed();
}

void ConsentPrompt::withdraw(const std::shared_ptr<Pending>& pending) {
  if (shown_ != pending) return;
  shown_.reset();
  message_.clear();
  Q_EMIT open_changed();
}

void ConsentPrompt::answer(std::uint32_t result) {
  if (!shown_) return;
  auto pending = std::move(shown_);
  shown_.reset();
  message_.clear();
  {
    std::lock_guard lock(pending->mutex);
    // The first answer stays: one already set by the window's closing is not overwritten.
    if (!pending->result) pending->result = result;
  }
  pending->answered.notify_all();
  Q_EMIT open_changed();
}

void ConsentPrompt::accept() { answer(static_cast<std::uint32_t>(ConsentResult::Verified)); }

void ConsentPrompt::cancel() { answer(static_cast<std::uint32_t>(ConsentResult::Canceled)); }

void ConsentPrompt::window_closed() {
  std::shared_ptr<Pending> pending;
  {
    // closed_ is set and current_ read under one lock, so a request either sees closed_ and
    // returns, or is already in current_ and is answered below.
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending = current_;
  }
  if (pending) {
    {
      std::lock_guard lock(pending->mutex);
      if (!pending->result) pending->result = static_cast<std::uint32_t>(ConsentResult::Canceled);
    }
    pending->answered.notify_all();
  }
  if (shown_) {
    shown_.reset();
    message_.clear();
    Q_EMIT open_changed();
  }
}

}  // namespace zantle::ui
