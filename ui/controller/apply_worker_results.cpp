/*
 * Applies on the UI thread what the backend and camera workers have queued, then looks after the
 * backend thread itself. tick() takes each backend event through apply_backend_event, where the
 * linked-device hook may consume it and a switch on the variant index routes the rest.
 * supervise_backend runs last, so the loops have had their turn at a stopped worker's channel
 * before it is joined and that channel replaced. The methods share the cells in state_ and keep
 * borrows short, because handlers and services borrow from the same set.
 */
#include "ui/controller/apply_worker_results.hpp"

#include <cstdio>
#include <utility>

#include "ui/controller/controller_texts.hpp"

namespace zantle::ui {

void write_to_standard_error(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

BackendControl real_backend_control(BackendLog log) {
  return BackendControl{
      [](const BackendHandle& handle) {
        // Without an end record the thread handle decides: a missing or already joined worker
        // counts as finished, while one that is still joinable counts as running even if its
        // function has returned.
        if (!handle.end) return !handle.worker || !handle.worker->joinable();
        std::lock_guard lock(handle.end->mutex);
        return handle.end->finished;
      },
      [log = std::move(log)](BackendHandle& handle) -> std::optional<std::string> {
        std::string panic;
        auto joined = join_backend_worker(handle, &panic);
        if (joined) return std::nullopt;
        if (log) {
          log(joined.error());
          if (!panic.empty()) log("The Brisel worker's failure: " + panic);
        }
        return std::move(joined.error());
      },
      [](BackendEventSender events) { return start_backend(std::move(events)); },
  };
}

WorkerResultApplier::WorkerResultApplier(ControllerState state, WindowRef window, BackendEventReceiver backend_events,
                                         CameraChannel::Receiver camera_events, WorkerResultHandlers handlers,
                                         BackendControl control, std::function<Clock::time_point()> now)
    : state_(std::move(state)),
      window_(std::move(window)),
      backend_events_(std::move(backend_events)),
      camera_events_(std::move(camera_events)),
      handlers_(std::move(handlers)),
      control_(std::move(control)),
      now_(std::move(now)) {}

void WorkerResultApplier::tick() {
  if (handlers_.identity_creation) handlers_.identity_creation();

  const std::function<std::optional<BackendEvent>()> receive = [this] { return backend_events_.try_receive(); };
  const std::function<std::size_t(const BackendEvent&)> kind = [](const BackendEvent& e) { return e.index(); };
  // The pending flag is read again for each event, since applying one may change it.
  while (auto event = deferral_.next(state_.flags.protected_update_pending.get(), receive, kind)) {
    apply_backend_event(std::move(*event));
  }

  if (handlers_.root_operations) handlers_.root_operations();

  while (auto message = camera_events_.try_receive()) {
    if (handlers_.camera) handlers_.camera(std::move(*message));
  }

  supervise_backend();
}

// Runs the hook when both a backend and a secure store are present; lacking either, the event goes
// on untouched. The borrows end with the inner block, before the switch, so that a handler can
// borrow those cells itself.
void WorkerResultApplier::apply_backend_event(BackendEvent event) {
  // The linked-device hook sees the event first, with its four cells taken in this order.
  std::optional<BackendEvent> passed;
  {
    auto backend = state_.backend.borrow_mut();
    if (backend->has_value()) {
      auto store = state_.secure_store.borrow_mut();
      if (store->has_value()) {
        auto book = state_.address_book.borrow_mut();
        auto tracker = state_.linked_device_requests.borrow_mut();
        auto counter = state_.flags.message_request_counter.borrow_mut();
        passed = linked_device_hook(std::move(event), **store, *book, *tracker, **backend, *counter,
                                    handlers_.linked_devices, now_());
      } else {
        passed = std::move(event);
      }
    } else {
      passed = std::move(event);
    }
  }
  if (!passed) return;

  // The case numbers follow the order of BackendEvent's alternatives. Reordering those without
  // changing the cases would make std::get throw std::bad_variant_access.
  switch (passed->index()) {
    case 0: {
      auto network = state_.network.borrow_mut();
      apply_backend_status(*network, window_, std::move(std::get<event::Status>(*passed).text));
      return;
    }
    case 1: {
      // The services borrow other cells; the network cell is not among them.
      auto network = state_.network.borrow_mut();
      apply_attachment_change(*network, state_.flags, schedule_, handlers_.network, window_,
                              std::get<event::NodeState>(*passed).state);
      return;
    }
    case kRosterStatusKind:
      if (auto window = window_on_ui_thread(window_)) {
        window->set_roster_status(std::move(std::get<event::RosterStatus>(*passed).text));
      }
      return;
    default:
      if (auto& handler = handlers_.backend_events[passed->index()]) handler(std::move(*passed));
      return;
  }
}

void WorkerResultApplier::supervise_backend() {
  {
    auto backend = state_.backend.borrow_mut();
    if (backend->has_value() && control_.finished(**backend)) {
      std::optional<std::string> join_text = control_.join(**backend);
      // Emptied after the join, which needs the handle; the empty cell is what lets the code below
      // consider a restart.
      backend->reset();
      // A stopped worker answers nothing more: whatever waited for it ends as on a network drop.
      apply_attachment_change(*state_.network.borrow_mut(), state_.flags, schedule_, handlers_.network, window_, 2);
      // The mutable borrow above was a temporary that ended with its statement, so the network
      // cell is free to be read here.
      const std::string detail = schedule_.worker_stopped(now_(), join_text, state_.network.borrow()->last_backend_status);
      if (auto window = window_on_ui_thread(window_)) {
        window->set_network_status(std::string(texts::kDisconnected));
        window->set_network_detail(detail);
      }
    }
  }
  if (state_.backend.borrow()->has_value() || !schedule_.restart_due(now_())) return;
  // Without a window the restart time is spent and nothing starts.
  if (!window_on_ui_thread(window_)) return;
  auto [sender, receiver] = backend_event_channel();
  // Events of the stopped worker still unread go with the old channel.
  backend_events_ = std::move(receiver);
  if (auto window = window_on_ui_thread(window_)) window->set_network_status(std::string(texts::kConnecting));
  // The worker is started before the backend cell is borrowed, so the cell is not held during the
  // start.
  BackendHandle handle = control_.start(std::move(sender));
  state_.backend.borrow_mut()->emplace(std::move(handle));
}

}  // namespace zantle::ui
