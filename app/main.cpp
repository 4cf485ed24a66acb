// zantle: the messenger. The window comes first (no window, no program); then the address book,
// the backend worker and the 150 ms timer that brings the worker's results to the window. After the
// window closes the worker is stopped and joined; a failure of it is written to standard error.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include "platform/src/user_verification.hpp"
#include "src/address_book/address_book_file.hpp"
#include "src/backend/backend_worker.hpp"
#include "src/backend/window_status.hpp"
#include "ui/qt/consent_prompt.hpp"
#include "ui/qt/main_window.hpp"
#include "ui/qt/window_host.hpp"

Q_IMPORT_QML_PLUGIN(ZantlePlugin)

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  zantle::ui::configure_application(application);
  zantle::ui::WindowHost host;
  if (!host.load()) {
    for (const auto& error : host.errors()) std::fprintf(stderr, "%s\n", error.c_str());
    std::fprintf(stderr, "The window could not be created.\n");
    return 1;
  }
  host.quick_window()->show();
  zantle::ui::MainWindow& window = host.window();
  // Root-key work asks the window's consent card while no verification setting answers for it.
  zantle::platform::set_consent_verifier(host.consent());
  // Whether our window is the active one, for the verification's foreground check.
  zantle::platform::set_foreground_query([&host] { return std::optional<bool>(host.foreground()); });

  auto loaded = zantle::load_address_book();
  window.set_local_identity_id(loaded.book.identity_id);
  window.set_local_device_id(loaded.book.device_id);
  if (loaded.load_error) window.set_status_text(*loaded.load_error);
  window.set_network_status("connecting");

  auto [sender, receiver] = zantle::backend_event_channel();
  zantle::BackendHandle backend = zantle::start_backend(std::move(sender));

  QTimer results;
  results.setInterval(150);
  QObject::connect(&results, &QTimer::timeout, [&] {
    while (auto e = receiver.try_receive()) zantle::apply_backend_status(window, *e);
  });
  results.start();

  const int code = application.exec();

  results.stop();
  zantle::platform::set_consent_verifier(nullptr);
  zantle::platform::set_foreground_query(nullptr);
  zantle::request_backend_shutdown(backend);
  std::string panic;
  if (auto joined = zantle::join_backend_worker(backend, &panic); !joined) {
    std::fprintf(stderr, "%s\n", joined.error().c_str());
    if (!panic.empty()) std::fprintf(stderr, "%s\n", panic.c_str());
    return code == 0 ? 1 : code;
  }
  return code;
}
