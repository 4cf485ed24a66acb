// zantle: the messenger. The window comes first (no window, no program); then the address book and
// the secure-state store, the window's first state, the backend worker and the 150 ms timer that
// brings the worker's results to the window. After the window closes (also on SIGTERM or SIGINT)
// the window and its controller are released, the root-key clean-ups are joined and the worker is
// stopped and joined; a failure of it is written to standard error.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#ifdef ZANTLE_E2E_DRIVER_BUILD
#include "app/e2e_driver.hpp"
#endif
#include "brisel-tools/src/malloc_arenas.hpp"
#include "platform/src/user_verification.hpp"
#include "src/backend/backend_worker.hpp"
#include "src/conversations/desktop/file_handlers.hpp"
#include "src/conversations/desktop/group_handlers.hpp"
#include "src/conversations/groups/group_fanout.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/root_operations/root_operation_worker.hpp"
#include "src/startup/startup_state.hpp"
#include "src/startup/window_refresh.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/delivery_plan.hpp"
#include "ui/controller/pairing_qr_image.hpp"
#include "ui/qt/consent_prompt.hpp"
#include "ui/qt/main_window.hpp"
#include "ui/qt/qt_clipboard.hpp"
#include "ui/qt/qt_file_dialog.hpp"
#include "ui/qt/termination_signals.hpp"
#include "ui/qt/ui_timers.hpp"
#include "ui/qt/window_host.hpp"

Q_IMPORT_QML_PLUGIN(ZantlePlugin)

int main(int argc, char** argv) {
  // Before Qt and the node start their threads.
  brisel::limit_malloc_arenas();
  QGuiApplication application(argc, argv);
  zantle::ui::configure_application(application);
  int code = 0;
  std::optional<zantle::BackendHandle> backend;
  {
    zantle::ui::WindowHost host;
    if (!host.load()) {
      for (const auto& error : host.errors()) std::fprintf(stderr, "%s\n", error.c_str());
      std::fprintf(stderr, "The window could not be created.\n");
      return 1;
    }
    host.quick_window()->show();
    // A SIGTERM or SIGINT closes the window, so the shutdown below runs as after the window's close.
    zantle::ui::TerminationSignals termination(host.quick_window());
#ifdef ZANTLE_E2E_DRIVER_BUILD
    // Test builds: the end-to-end tests drive this window through a socket when they ask for it.
    if (!zantle::e2e::start_e2e_driver(application, host)) return 1;
#endif
    zantle::ui::MainWindow& window = host.window();
    // Root-key work asks the window's consent card while no verification setting answers for it.
    zantle::platform::set_consent_verifier(host.consent());
    // Whether our window is the active one, for the verification's foreground check.
    zantle::platform::set_foreground_query([&host] { return std::optional<bool>(host.foreground()); });

    // The local state: the address book checked (and migrated where no root key is needed, else left
    // locked and read-only), contacts in name order for the run, the secure-state store bound to
    // this identity and device; what went wrong becomes the status line.
    const zantle::StartupPlaces places = zantle::system_startup_places();
    zantle::StartupState state = zantle::open_startup_state(places);
    zantle::secure_store::SecureStore* store = state.store ? &*state.store : nullptr;
    zantle::ContactPaneState pane;
    // The contact list is drawn with the private groups' rows beside it.
    zantle::ConversationViews views;
    views.refresh_group_list = zantle::desktop::refresh_group_list;
    // An opened conversation shows its staged file draft beside the messages.
    views.build_message_rows = [](zantle::window::MainWindowPort& w, const zantle::AddressBook& book,
                                  zantle::secure_store::SecureStore* s, const zantle::SavedContact* contact) {
      zantle::build_message_rows(w, book, s, contact, zantle::desktop::file_draft_row_sources());
    };
    zantle::refresh_contacts_view(window, state.book, store, views);
    zantle::show_selected_contact(window, pane, state.book, state.book.contacts.empty() ? nullptr : &state.book.contacts[0],
                                  store, views);
    zantle::refresh_identity_view(window, state.book, store);
    window.set_identity_locked(state.lock.locked);
    if (state.notice) window.set_status_text(*state.notice);
    window.set_network_status("connecting");

    // The controller holds the book, the store and the backend from here on; the four UI timers
    // tick its bodies, and the window's callbacks and close request reach its handlers.
    auto [sender, receiver] = zantle::backend_event_channel();
    zantle::ui::ControllerOptions options;
    options.contacts.refresh_contact_lists = [views](zantle::window::MainWindowPort& w, const zantle::AddressBook& book,
                                                     zantle::secure_store::SecureStore* s) {
      zantle::refresh_contacts_view(w, book, s, views);
    };
    options.contacts.open_contact = [&pane, views](zantle::window::MainWindowPort& w, const zantle::AddressBook& book,
                                                   zantle::secure_store::SecureStore* s, const zantle::SavedContact* contact) {
      zantle::show_selected_contact(w, pane, book, contact, s, views);
    };
    // The group pane's context, shared by its handlers and the account-change reset below; its cells
    // reach the controller's book and store once the controller exists.
    zantle::desktop::DesktopContext group_context;
    group_context.cells = std::make_shared<zantle::desktop::DesktopCells>();
    group_context.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    // Every change of local identity or device (creation, pairing, recovery) ends in an identity
    // refresh: there the group pane lets go of the previous account's composer.
    auto shown_account = std::make_shared<std::pair<std::string, std::string>>(state.book.identity_id,
                                                                               state.book.device_id);
    options.roster_updates.refresh_identity_view = [group_context, shown_account](
                                                       zantle::window::MainWindowPort& w, const zantle::AddressBook& book,
                                                       zantle::secure_store::SecureStore* s) {
      if (shown_account->first != book.identity_id || shown_account->second != book.device_id) {
        *shown_account = {book.identity_id, book.device_id};
        zantle::desktop::DesktopContext context = group_context;
        zantle::desktop::reset_group_pane_for_account_change(w, context);
      }
      zantle::refresh_identity_view(w, book, s);
    };
    // Received group events and the fan-out of journalled group operations go to the private groups.
    options.messaging.groups = std::make_shared<zantle::groups::PrivateGroupEvents>();
    options.messaging.pump_group_operations = zantle::groups::run_group_fanout;
    // The pump's outbox pass reads the store on a thread of its own, off the window's thread.
    options.messaging.delivery_planner = std::make_shared<zantle::ui::DeliveryPlanner>();
    // The session check's and a received text's list refresh and redraw run as bodies of their own,
    // each within a frame, once the timers that wake them exist.
    auto fill_timers = std::make_shared<zantle::ui::UiTimers*>(nullptr);
    options.messaging.wake_window_fills = [fill_timers] {
      if (*fill_timers) (*fill_timers)->wake_fills();
    };
    if (state.lock.locked) options.locked_identity = state.lock.digest;
    // Root-key work runs one operation at a time on the start-up code's runner; the timer answers its
    // commit requests and applies its results.
    auto root_runner = std::make_shared<zantle::RootOperationController>(places.book_path, places.protector);
    options.root_runner = root_runner;
    options.root_services.root_keys = places.root_keys;
    // The recovery pickers' dialog pauses the timers while it is open.
    auto file_dialog = std::make_shared<zantle::ui::QtFileDialog>(host.engine(), host.quick_window(), nullptr);
    options.file_dialog = file_dialog;
    // The pairing dialog draws each QR frame it shows.
    options.render_qr = zantle::ui::render_pairing_qr;
    zantle::ui::Controller controller(std::move(state.book), std::move(state.store),
                                      zantle::start_backend(std::move(sender)), std::move(receiver),
                                      std::make_shared<zantle::ui::QtClipboard>(), std::move(options));
    controller.install(host.shared_window());
    // The group pane, new chat dialog, message actions and privacy switches: the controller installs
    // none of these callbacks, so neither side replaces the other's. The cells borrow the
    // controller's live book and store (none while the store is closed) for each handler's body.
    const zantle::ui::ControllerState& live = controller.state();
    group_context.cells->book = [book = live.address_book]() -> const zantle::AddressBook* {
      return &*book.borrow();
    };
    group_context.cells->store = [cell = live.secure_store]() -> zantle::secure_store::SecureStore* {
      auto opened = cell.borrow_mut();
      return opened->has_value() ? &**opened : nullptr;
    };
    group_context.protected_update_running = [flags = live.flags] { return flags.protected_update_pending.get(); };
    group_context.backend_ready = [backend = live.backend] { return backend.borrow()->has_value(); };
    // Attaching a file and saving a received one ask the user through the same dialog.
    group_context.file_dialog = file_dialog;
    zantle::desktop::install_group_handlers(window, group_context);
    zantle::ui::UiTimers timers(zantle::ui::UiTimerBodies{
        [&controller] { controller.queue_periodic_roster_refresh(); },
        [&controller] { controller.dispatch_pending_messages(); },
        [&controller] { controller.pump_secure_delivery(); },
        [&controller] { controller.apply_worker_results(); },
        [&controller] { controller.run_deferred_window_fills(); },
    });
    *fill_timers = &timers;
    file_dialog->set_timers(&timers);
    timers.start();

    code = application.exec();

    timers.stop();
    *fill_timers = nullptr;
    // A worker still waiting for its commit gives up; the identity-creation worker ends after its prompt.
    root_runner->stop_root_operation_worker();
    controller.join_workers();
    zantle::platform::set_consent_verifier(nullptr);
    zantle::platform::set_foreground_query(nullptr);
    // The timer joined a worker that stopped on its own; otherwise it is stopped and joined below.
    backend = controller.take_backend();
  }
  // The controller and the window's handlers are gone now: an identity-creation result that was
  // never applied has dropped with them and scheduled its root key's clean-up. Root-key clean-up
  // threads end before the node does.
  zantle::drain_root_key_cleanups();
  if (!backend) return code;
  zantle::request_backend_shutdown(*backend);
  std::string panic;
  if (auto joined = zantle::join_backend_worker(*backend, &panic); !joined) {
    zantle::ui::write_to_standard_error(joined.error());
    if (!panic.empty()) zantle::ui::write_to_standard_error("The Brisel worker's failure: " + panic);
    // The exit status says so too, so that whatever started the program sees the failure.
    return code == 0 ? 1 : code;
  }
  return code;
}
