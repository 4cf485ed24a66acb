#pragma once
// The camera layer that the QR scan reads frames from, standing in for Media Foundation's video
// capture: list the capture devices, open one allowing six frame formats (resolution and frame
// rate are the layer's choice), start it, read and release frames, stop it.
//
// Two Linux sources: V4L2 capture devices (/dev/video*, memory-mapped buffers; each device's key is
// its path), and, when the setting ZANTLE_CAMERA_FOLDER names a folder, that folder as one camera
// whose frames are its image files in name order, repeated (for development and tests). Folder
// frames: *.jpg / *.jpeg (MJPEG), *.pgm (binary P5, GRAY), *.ppm (binary P6, RGB), and raw frames
// named "<anything>.<W>x<H>.<format>" with format yuyv, nv12, gray, rgb or bgr.
//
// The layer has no hardware-specific tuning (no exposure, focus or resolution choice), and the
// folder source never reports a device failure of its own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brisel-tools/src/result.hpp"

namespace zantle::platform {

enum class FrameFormat { Mjpeg, Yuyv, Nv12, Gray, Rgb, Bgr };

struct CameraDevice {
  std::string name;
  // Exactly one of the two: the platform gives either a numeric index or a text identifier.
  std::optional<std::uint32_t> index;
  std::optional<std::string> identifier;
};

// A frame borrowed from the stream until release_frame; `data` stays valid until then.
struct CameraFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FrameFormat format = FrameFormat::Gray;
  std::span<const std::uint8_t> data;
};

class CameraStream {
 public:
  virtual ~CameraStream() = default;
  virtual brisel::Result<void, std::string> start() = 0;
  // The next frame; at most one is held at a time.
  virtual brisel::Result<CameraFrame, std::string> read_frame() = 0;
  virtual void release_frame() = 0;
  virtual void stop() = 0;
};

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  virtual brisel::Result<std::vector<CameraDevice>, std::string> enumerate() = 0;
  // The six formats are allowed; the stream picks one the device offers.
  virtual brisel::Result<std::unique_ptr<CameraStream>, std::string> open(const CameraDevice& device) = 0;
};

std::unique_ptr<CameraSource> make_v4l2_camera_source(std::filesystem::path device_folder = "/dev");
std::unique_ptr<CameraSource> make_folder_camera_source(std::filesystem::path folder);
// The folder source when ZANTLE_CAMERA_FOLDER is set and non-empty, otherwise V4L2.
std::unique_ptr<CameraSource> open_platform_camera_source();

// Largest image file the folder source reads.
inline constexpr std::uintmax_t kMaxFolderFrameBytes = 67108864;

}  // namespace zantle::platform
