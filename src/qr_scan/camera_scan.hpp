#pragma once
// Reading pairing QR codes from a camera: the camera list worker, the scan worker (frames for at
// most 60 s, grayscale, QR codes, small previews, stop at the first acceptable text), and the
// splitting of a payload text into QR frames for the device that shows it.
//
// Both workers report over the UI's channel, here a sender that answers false once the receiver
// has gone. The scan thread is owned by a `CameraScan`, which cancels and joins it when dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "platform/src/camera_source.hpp"
#include "platform/src/qr_reader.hpp"

namespace zantle::qr_scan {

struct CameraEntry {
  std::string label;  // "{name} (camera {1-based position})"
  std::string key;    // "index:{n}" or "string:{identifier}"
  friend bool operator==(const CameraEntry&, const CameraEntry&) = default;
};

struct PreviewFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3, each gray value three times
};

struct CameraList {
  brisel::Result<std::vector<CameraEntry>, std::string> cameras;
};
struct ScanEnd {
  bool error = false;
  std::string text;  // the QR content on success, the error text otherwise
};
// Kind 0, 1 and 2 are the variant's indices.
using CameraWorkerMessage = std::variant<CameraList, PreviewFrame, ScanEnd>;
// False when the receiver is gone; the message is then dropped.
using CameraSender = std::function<bool(CameraWorkerMessage)>;

// What the workers use of the system; tests give a fake camera and clock.
struct ScanPlatform {
  std::function<std::unique_ptr<platform::CameraSource>()> camera;
  std::function<std::unique_ptr<platform::QrReader>()> reader;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;
};
ScanPlatform system_scan_platform();

inline constexpr std::chrono::seconds kScanTimeout{60};
inline constexpr std::chrono::milliseconds kFramePause{75};
inline constexpr std::uint32_t kMaxFrameSide = 8192;
inline constexpr std::uint64_t kMaxFramePixels = 16777216;
inline constexpr std::uint64_t kMaxFrameBytes = 67108864;
inline constexpr std::uint64_t kMaxJpegMemory = 100663296;
inline constexpr std::size_t kMaxQrTextBytes = 16384;
inline constexpr std::uint32_t kPreviewWidth = 320;
inline constexpr std::uint32_t kPreviewHeight = 240;

inline constexpr std::string_view kCameraListFailed =
    "Windows did not return a usable camera list. Check camera permissions.";

std::string camera_key(const platform::CameraDevice& device);
brisel::Result<std::vector<CameraEntry>, std::string> list_cameras(platform::CameraSource& source);

void camera_list_worker(const CameraSender& send, const ScanPlatform& platform = system_scan_platform());
void camera_scan_worker(const CameraSender& send, const std::string& key, const std::atomic<bool>& cancel,
                        const ScanPlatform& platform = system_scan_platform());

// One running scan: the thread and its cancel flag. Dropping it cancels and joins the thread.
class CameraScan {
 public:
  CameraScan(CameraSender send, std::string key, ScanPlatform platform = system_scan_platform());
  ~CameraScan();
  CameraScan(const CameraScan&) = delete;
  CameraScan& operator=(const CameraScan&) = delete;
  void cancel() { cancel_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::thread thread_;
};

// Pieces of `frame_size` bytes, the last one holding the remainder; none for an empty text.
std::vector<std::string> split_qr_frames(std::string_view text, std::size_t frame_size);

// The frame as 8-bit gray, or nothing when it cannot be converted (the scan skips it).
std::optional<platform::GrayImage> frame_to_gray(const platform::CameraFrame& frame);
// The decoded payload as text when it is 1 to 16384 bytes of UTF-8 without control characters
// other than tab, line feed and carriage return.
std::optional<std::string> accept_qr_payload(std::span<const std::uint8_t> payload);
PreviewFrame make_preview(const platform::GrayImage& image);

}  // namespace zantle::qr_scan
