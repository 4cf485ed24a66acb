#pragma once
// The pairing dialog's camera: the camera list and the QR scanner run on threads of their own and
// report over the camera channel; the 150 ms timer applies their events here. A scanned text only
// fills the dialog's input; the user applies it with the matching pairing action.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/qr_scan/camera_scan.hpp"
#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/ui_cell.hpp"
#include "ui/controller/ui_channel.hpp"

namespace zantle::ui {

using CameraChannel = UiChannel<qr_scan::CameraWorkerMessage>;

// Previews wait in the channel at most two at a time; the list and the scan's end always arrive.
inline constexpr std::size_t kCameraChannelPreviews = 2;

inline constexpr std::string_view kCheckingCameras = "Checking Windows camera availability\xe2\x80\xa6";
inline constexpr std::string_view kScannerBusy = "The camera scanner is already active or stopping.";
inline constexpr std::string_view kSelectCamera =
    "Refresh the camera list and select an available camera before scanning.";
inline constexpr std::string_view kCameraActive =
    "Camera active for up to 60 seconds. Hold one pairing QR in view; the camera stops as soon as it reads a code.";
inline constexpr std::string_view kStoppingCamera = "Stopping the camera\xe2\x80\xa6";
inline constexpr std::string_view kCameraListUnavailable = "Camera list unavailable";
inline constexpr std::string_view kNoCamerasFound = "No cameras found";
inline constexpr std::string_view kNoWindowsCameras =
    "No Windows cameras were found. Connect a camera and refresh the list.";
inline constexpr std::string_view kQrScanned =
    "QR code scanned. For multipart pairing, scan each frame and apply it with the matching pairing action before "
    "scanning the next frame.";

// How the camera threads are started; the defaults run the real workers on the system's cameras.
struct CameraStarters {
  // Starts the list thread; returns it (to be joined once its list is applied).
  std::function<std::thread(qr_scan::CameraSender)> list;
  // Starts a scan of the camera with this key; the scan cancels and joins its thread when dropped.
  std::function<std::unique_ptr<qr_scan::CameraScan>(qr_scan::CameraSender, std::string key)> scan;
};
CameraStarters system_camera_starters();

struct CameraState {
  // The identifiers of the last successful list, in the order of the names shown.
  std::vector<std::string> camera_ids;
  // Present from the start of a scan until its end is applied.
  std::unique_ptr<qr_scan::CameraScan> active_camera_scan;
  std::optional<std::thread> list_thread;
  CameraState() = default;
  CameraState(CameraState&&) = default;
  CameraState& operator=(CameraState&&) = default;
  // A list thread still running is joined; a scan is cancelled and joined by its own drop.
  ~CameraState();
};

// What the camera threads report through: previews are offered, the rest always sent.
qr_scan::CameraSender camera_sender(CameraChannel::Sender channel);

void refresh_cameras(const UiCell<CameraState>& camera, const CameraChannel::Sender& channel,
                     const CameraStarters& start, const WindowRef& ref);
void scan_qr_with_camera(const UiCell<CameraState>& camera, const CameraChannel::Sender& channel,
                         const CameraStarters& start, const WindowRef& ref);
void stop_camera(const UiCell<CameraState>& camera, const WindowRef& ref);
void apply_camera_event(const UiCell<CameraState>& camera, const WindowRef& ref, qr_scan::CameraWorkerMessage event);

}  // namespace zantle::ui
