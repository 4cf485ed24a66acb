#include "ui/qt/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>
#include <QWindow>

namespace zantle::ui {

namespace {

// [0] read by the UI thread, [1] written by the handler.
int g_wake[2] = {-1, -1};

extern "C" void on_termination_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full socket already holds a wake-up: dropping this one loses nothing.
  [[maybe_unused]] const auto n = ::write(g_wake[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QWindow* window) : window_(window) {
  if (g_wake[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_wake) != 0) return;
  notifier_ = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { woken(); });
  retry_.setInterval(100);
  connect(&retry_, &QTimer::timeout, this, [this] { try_close(); });
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

TerminationSignals::~TerminationSignals() {
  // Back to the default handlers first, so no write can reach a closed socket.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (installed_) {
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }
  delete notifier_;
  for (int& fd : g_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void TerminationSignals::woken() {
  char bytes[16];
  while (::read(g_wake[0], bytes, sizeof bytes) > 0) {
  }
  try_close();
}

void TerminationSignals::try_close() {
  if (!window_ || !window_->isVisible()) {
    retry_.stop();
    return;
  }
  // The same request as the window's own close button; a refused one is asked again shortly.
  if (window_->close()) {
    retry_.stop();
  } else if (!retry_.isActive()) {
    retry_.start();
  }
}

}  // namespace zantle::ui
