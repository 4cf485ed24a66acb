/*
 * Carries the pairing dialog's camera actions to threads and brings their messages back into the
 * window. refresh_cameras and scan_qr_with_camera start work that reports through camera_sender;
 * apply_camera_event later takes each message and releases the thread behind a list or a scan end.
 * CameraState ties the steps together: its id list turns the selected row into a camera key, and
 * active_camera_scan marks the scanner as busy until the end message is applied.
 */
#include "ui/controller/camera_callbacks.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <utility>
#include <variant>

#include "src/window/window_image.hpp"

namespace zantle::ui {

CameraStarters system_camera_starters() {
  return CameraStarters{
      [](qr_scan::CameraSender send) {
        return std::thread([send = std::move(send)] {
          ::pthread_setname_np(::pthread_self(), "zantle-cameras");
          qr_scan::camera_list_worker(send);
        });
      },
      [](qr_scan::CameraSender send, std::string key) {
        return std::make_unique<qr_scan::CameraScan>(std::move(send), std::move(key));
      },
  };
}

CameraState::~CameraState() {
  // Destroying a std::thread that is still joinable calls std::terminate. The optional can also
  // hold a joined or moved-from thread, on which join would throw, hence both tests.
  if (list_thread && list_thread->joinable()) list_thread->join();
}

qr_scan::CameraSender camera_sender(CameraChannel::Sender channel) {
  return [channel = std::move(channel)](qr_scan::CameraWorkerMessage message) {
    if (std::holds_alternative<qr_scan::PreviewFrame>(message)) {
      (void)channel.offer(std::move(message), kCameraChannelPreviews);
      // A dropped preview is no reason for the scanner to stop.
      return true;
    }
    return channel.send(std::move(message));
  };
}

void refresh_cameras(const UiCell<CameraState>& camera, const CameraChannel::Sender& channel,
                     const CameraStarters& start, const WindowRef& ref) {
  auto window = window_on_ui_thread(ref);
  if (window && (window->camera_active() || window->camera_refresh_running())) return;
  if (window) {
    window->set_camera_refresh_running(true);
    window->set_pairing_status(std::string(kCheckingCameras));
  }
  auto state = camera.borrow_mut();
  // The previous list thread has sent its list; it ends at once.
  if (state->list_thread && state->list_thread->joinable()) state->list_thread->join();
  try {
    state->list_thread = start.list(camera_sender(channel));
  } catch (const std::system_error& error) {
    state->list_thread.reset();
    if (window) {
      // No list message follows a failed start, so the flag is cleared here; left set, it would
      // block later refreshes.
      window->set_camera_refresh_running(false);
      window->set_pairing_status(fmt::format("Could not start the camera worker: {}", error.what()));
    }
  }
}

void scan_qr_with_camera(const UiCell<CameraState>& camera, const CameraChannel::Sender& channel,
                         const CameraStarters& start, const WindowRef& ref) {
  auto state = camera.borrow_mut();
  // The scan object stays after stop_camera until its end message is applied, so a new scan is
  // refused while the old one is stopping.
  if (state->active_camera_scan) return report_pairing(ref, std::string(kScannerBusy));
  auto window = window_on_ui_thread(ref);
  const std::int32_t selected = window ? window->selected_camera_index() : -1;
  // With two cameras, rows 0 and 1 pass and 2 is refused. With none, the placeholder name sits at
  // row 0, but the id list is empty, so 0 >= 0 refuses it too.
  if (selected < 0 || static_cast<std::size_t>(selected) >= state->camera_ids.size()) {
    return report_pairing(ref, std::string(kSelectCamera));
  }
  try {
    state->active_camera_scan = start.scan(camera_sender(channel), state->camera_ids[static_cast<std::size_t>(selected)]);
  } catch (const std::system_error& error) {
    state->active_camera_scan.reset();
    return report_pairing(ref, fmt::format("Could not start the camera worker: {}", error.what()));
  }
  if (window) {
    window->set_camera_active(true);
    window->set_camera_frame(window::WindowImage());
    window->set_pairing_status(std::string(kCameraActive));
  }
}

void stop_camera(const UiCell<CameraState>& camera, const WindowRef& ref) {
  auto state = camera.borrow();
  if (!state->active_camera_scan) return;
  // This asks the scan to end and keeps the object; dropping it here would join its thread and
  // hold up the UI.
  state->active_camera_scan->cancel();
  report_pairing(ref, std::string(kStoppingCamera));
}

void apply_camera_event(const UiCell<CameraState>& camera, const WindowRef& ref, qr_scan::CameraWorkerMessage event) {
  if (auto* list = std::get_if<qr_scan::CameraList>(&event)) {
    std::vector<std::string> names;
    std::string status;
    bool available = false;
    {
      auto state = camera.borrow_mut();
      if (state->list_thread && state->list_thread->joinable()) state->list_thread->join();
      state->list_thread.reset();
      // Cleared before the result is looked at, so a failed listing leaves no old ids behind the
      // placeholder row.
      state->camera_ids.clear();
      if (!list->cameras) {
        names.emplace_back(kCameraListUnavailable);
        status = list->cameras.error();
      } else {
        for (const auto& entry : *list->cameras) {
          state->camera_ids.push_back(entry.key);
          names.push_back(entry.label);
        }
        // Taken before the placeholder is added, which would otherwise count as a camera.
        available = !names.empty();
        if (names.empty()) {
          names.emplace_back(kNoCamerasFound);
          status = std::string(kNoWindowsCameras);
        } else {
          status = fmt::format("Found {} camera(s). Select one, then scan each QR frame separately.", names.size());
        }
      }
    }
    if (auto window = window_on_ui_thread(ref)) {
      window->set_camera_refresh_running(false);
      window->set_camera_names(std::move(names));
      window->set_cameras_available(available);
      window->set_selected_camera_index(0);
      window->set_pairing_status(std::move(status));
    }
    return;
  }
  if (auto* frame = std::get_if<qr_scan::PreviewFrame>(&event)) {
    auto image = window::WindowImage::rgb8(frame->width, frame->height, std::move(frame->rgb));
    if (!image) return;
    if (auto window = window_on_ui_thread(ref)) window->set_camera_frame(std::move(*image));
    return;
  }
  // Whatever is neither a list nor a preview is taken as the scan's end; a further message kind
  // without its own branch above would make std::get throw.
  auto& end = std::get<qr_scan::ScanEnd>(event);
  {
    // Freed also without a window; the scanner has sent its last event and is ending.
    std::unique_ptr<qr_scan::CameraScan> finished;
    // The swap empties the cell under a brief borrow; the scan is then destroyed, and its thread
    // joined, at the end of this block with the cell free.
    std::swap(finished, camera.borrow_mut()->active_camera_scan);
  }
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  window->set_camera_active(false);
  window->set_camera_frame(window::WindowImage());
  if (end.error) return window->set_pairing_status(std::move(end.text));
  window->set_pairing_input(std::move(end.text));
  window->set_pairing_status(std::string(kQrScanned));
}

}  // namespace zantle::ui
