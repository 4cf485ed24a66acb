#pragma once
// The body of the 150 ms timer: everything the workers sent since the last tick, applied on the UI
// thread in a fixed order (identity creation, backend events, root operations, camera), then the
// supervision of the backend worker: a stopped worker is joined, reported and, after an orderly end,
// started again on a schedule.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "src/backend/backend_events.hpp"
#include "src/backend/backend_worker.hpp"
#include "src/qr_scan/camera_scan.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/linked_device_hook.hpp"
#include "ui/controller/network_state.hpp"
#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/result_timer.hpp"
#include "ui/controller/ui_channel.hpp"

namespace zantle::ui {

inline constexpr std::size_t kBackendEventKinds = std::variant_size_v<BackendEvent>;
inline constexpr std::size_t kRosterStatusKind = kBackendEventKinds - 1;

// How the timer reaches the backend worker; the defaults are the real worker's.
struct BackendControl {
  // Whether the worker thread has ended.
  std::function<bool(const BackendHandle&)> finished;
  // Joins an ended worker: nothing after an orderly end, else the text to show.
  std::function<std::optional<std::string>(BackendHandle&)> join;
  // Starts a new worker that reports over `events`.
  std::function<BackendHandle(BackendEventSender events)> start;
};
// Writes one line of the program's own log.
using BackendLog = std::function<void(const std::string& line)>;
// The program's standard error stream, one line a call.
void write_to_standard_error(const std::string& line);
// The real worker's. A worker that ended badly is reported on `log` when it is joined: the join
// text, then the panic's own text (the window shows only the join text, so this is all that is
// left of why the worker stopped).
BackendControl real_backend_control(BackendLog log = write_to_standard_error);

// The appliers the timer hands results to. Kinds 0, 1 and the roster status text are this frame's
// own; an empty slot drops its events.
struct WorkerResultHandlers {
  // Drains the identity-creation channel (step 1) and the root-operation channel (step 3).
  std::function<void()> identity_creation;
  std::function<void()> root_operations;
  std::array<std::function<void(BackendEvent)>, kBackendEventKinds> backend_events;
  std::function<void(qr_scan::CameraWorkerMessage)> camera;
  NetworkStateServices network;
  LinkedDeviceServices linked_devices;
};

class WorkerResultApplier {
 public:
  using Clock = std::chrono::steady_clock;

  WorkerResultApplier(ControllerState state, WindowRef window, BackendEventReceiver backend_events,
                      CameraChannel::Receiver camera_events, WorkerResultHandlers handlers,
                      BackendControl control = real_backend_control(),
                      std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // One tick of the 150 ms timer (`apply_worker_results`).
  void tick();

  const BackendRestartSchedule& restart_schedule() const { return schedule_; }
  std::size_t deferred_events() const { return deferral_.deferred(); }

 private:
  void apply_backend_event(BackendEvent event);
  void supervise_backend();

  ControllerState state_;
  WindowRef window_;
  BackendEventReceiver backend_events_;
  CameraChannel::Receiver camera_events_;
  WorkerResultHandlers handlers_;
  BackendControl control_;
  std::function<Clock::time_point()> now_;
  EventDeferral<BackendEvent> deferral_;
  BackendRestartSchedule schedule_;
};

}  // namespace zantle::ui
