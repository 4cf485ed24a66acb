/*
 * Lists cameras and scans one of them until a QR text is accepted. The scan worker finds the
 * device by its key, then repeats one pass: read a frame, convert it to gray, look for codes, send
 * a small preview. It runs on a thread that shares only a cancel flag with its owner. A scan ends
 * with a single end message, after any previews, whether it succeeded, failed, timed out or was
 * cancelled. Camera, QR reader, clock and pause come in as functions, so the loop can run without
 * real hardware.
 */
#include "src/qr_scan/camera_scan.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brisel-tools/src/utf8.hpp"

namespace zantle::qr_scan {
namespace {

using platform::CameraFrame;
using platform::FrameFormat;
using platform::GrayImage;

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 studio-range YUV to RGB in integers, then the plain average of the three.
std::uint8_t yuv_gray(int y, int u, int v) {
  // With u and v at 128, luma 16 gives 0 and luma 235 gives (298 * 219 + 128) >> 8 = 255. Strong
  // chroma pushes a channel outside that range, hence the clamp before averaging.
  const int c = y - 16, d = u - 128, e = v - 128;
  const int r = clamp_byte((298 * c + 409 * e + 128) >> 8);
  const int g = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
  const int b = clamp_byte((298 * c + 516 * d + 128) >> 8);
  return static_cast<std::uint8_t>((r + g + b) / 3);
}

void send_end(const CameraSender& send, bool error, std::string text) {
  (void)send(ScanEnd{error, std::move(text)});  // a receiver that has gone drops it
}

}  // namespace

// The clock is the steady one, so a change of the system time cannot shorten or lengthen the
// scan's deadline.
ScanPlatform system_scan_platform() {
  return ScanPlatform{
      [] { return platform::open_platform_camera_source(); },
      [] { return platform::make_qr_reader(); },
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

// The prefix keeps index 1 and an identifier "1" apart. The scan worker compares this string with
// the keys of a new enumeration, so both sides must build it here.
std::string camera_key(const platform::CameraDevice& device) {
  if (device.index) return fmt::format("index:{}", *device.index);
  return fmt::format("string:{}", device.identifier.value_or(""));
}

brisel::Result<std::vector<CameraEntry>, std::string> list_cameras(platform::CameraSource& source) {
  auto devices = source.enumerate();
  if (!devices) return brisel::Err(std::string(kCameraListFailed));
  std::vector<CameraEntry> out;
  out.reserve(devices->size());
  for (std::size_t i = 0; i < devices->size(); ++i) {
    const auto& d = (*devices)[i];
    // The position tells devices of the same name apart: two called "Cam" become "Cam (camera 1)"
    // and "Cam (camera 2)".
    out.push_back({fmt::format("{} (camera {})", d.name, i + 1), camera_key(d)});
  }
  return out;
}

void camera_list_worker(const CameraSender& send, const ScanPlatform& platform) {
  auto source = platform.camera();
  (void)send(CameraList{list_cameras(*source)});
}

std::vector<std::string> split_qr_frames(std::string_view text, std::size_t frame_size) {
  std::vector<std::string> out;
  // A zero step would never advance the loop below. Otherwise 1300 bytes at 600 give pieces of
  // 600, 600 and 100.
  if (frame_size == 0) return out;
  for (std::size_t at = 0; at < text.size(); at += frame_size) out.emplace_back(text.substr(at, frame_size));
  return out;
}

std::optional<GrayImage> frame_to_gray(const CameraFrame& frame) {
  const auto& in = frame.data;
  GrayImage image{frame.width, frame.height, {}};
  switch (frame.format) {
    case FrameFormat::Mjpeg: {
      // The decoded image brings its own dimensions and leaves without the pixel count check at
      // the end, so the caller checks it again.
      auto decoded = platform::decode_jpeg_luminance(in, {kMaxFrameSide, kMaxFramePixels, kMaxJpegMemory});
      if (!decoded) return std::nullopt;
      return std::move(*decoded);
    }
    case FrameFormat::Yuyv: {
      // Four bytes Y0 U Y1 V hold two pixels that share one U and V, so a partial group is refused
      // before the loop reads i + 3.
      if (in.empty() || in.size() % 4 != 0) return std::nullopt;
      image.pixels.reserve(in.size() / 2);
      for (std::size_t i = 0; i < in.size(); i += 4) {
        image.pixels.push_back(yuv_gray(in[i], in[i + 1], in[i + 3]));
        image.pixels.push_back(yuv_gray(in[i + 2], in[i + 1], in[i + 3]));
      }
      break;
    }
    case FrameFormat::Nv12: {
      const std::size_t w = frame.width, h = frame.height;
      // A full-size Y plane is followed by one U, V pair for each 2x2 block: a 4x2 frame needs 8 +
      // 4 = 12 bytes.
      if (w % 2 != 0 || h % 2 != 0 || in.size() != w * h * 3 / 2) return std::nullopt;
      const auto* uv = in.data() + w * h;
      image.pixels.resize(w * h);
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          // Rows y and y + 1 of a block share a chroma row. In a frame 4 wide, pixel x = 3, y = 1
          // uses uv[2] and uv[3].
          const std::size_t pair = (y / 2) * w + (x / 2) * 2;
          image.pixels[y * w + x] = yuv_gray(in[y * w + x], uv[pair], uv[pair + 1]);
        }
      }
      break;
    }
    case FrameFormat::Gray: image.pixels.assign(in.begin(), in.end()); break;
    case FrameFormat::Rgb:
    case FrameFormat::Bgr: {
      if (in.size() % 3 != 0) return std::nullopt;
      image.pixels.reserve(in.size() / 3);
      // The plain average does not depend on channel order, which lets RGB and BGR share this
      // branch.
      for (std::size_t i = 0; i < in.size(); i += 3) image.pixels.push_back(static_cast<std::uint8_t>((in[i] + in[i + 1] + in[i + 2]) / 3));
      break;
    }
  }
  // Too few pixels would make later row and column lookups run past the end. The product is taken
  // in 64 bits so that it cannot wrap.
  if (image.pixels.size() < std::uint64_t{frame.width} * frame.height) return std::nullopt;
  return image;
}

std::optional<std::string> accept_qr_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxQrTextBytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!brisel::is_valid_utf8(text)) return std::nullopt;
  // Valid UTF-8 was checked first, so C2 can only be a lead byte here. C2 85 is refused as a
  // control character, while C2 A9 passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return std::nullopt;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return std::nullopt;
  }
  return std::string(text);
}

PreviewFrame make_preview(const GrayImage& image) {
  // The 1.0 keeps small images from being enlarged. 1280x720 gives min(0.25, 0.333, 1) and a
  // 320x180 preview; both image sides must be nonzero.
  const double scale = std::min({static_cast<double>(kPreviewWidth) / image.width,
                                 static_cast<double>(kPreviewHeight) / image.height, 1.0});
  PreviewFrame out;
  // A very thin image can round to 0 on one side, so each side is held at 1 or more.
  out.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.width * scale)));
  out.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.height * scale)));
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // Nearest source row, rounded down, which stays below image.height: row 179 of 180 maps to 716
    // of 720.
    const std::uint64_t sy = std::uint64_t{y} * image.height / out.height;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint64_t sx = std::uint64_t{x} * image.width / out.width;
      const std::uint8_t g = image.pixels[sy * image.width + sx];
      const std::size_t at = (std::size_t{y} * out.width + x) * 3;
      out.rgb[at] = out.rgb[at + 1] = out.rgb[at + 2] = g;
    }
  }
  return out;
}

void camera_scan_worker(const CameraSender& send, const std::string& key, const std::atomic<bool>& cancel,
                        const ScanPlatform& platform) {
  if (cancel.load()) return send_end(send, true, "Camera scan cancelled.");
  auto source = platform.camera();
  auto devices = source->enumerate();
  if (!devices) return send_end(send, true, std::string(kCameraListFailed));
  auto device = std::find_if(devices->begin(), devices->end(),
                             [&](const platform::CameraDevice& d) { return camera_key(d) == key; });
  if (device == devices->end())
    return send_end(send, true, "The selected camera is no longer available. Refresh the camera list and try again.");
  // The underlying error texts stay out of the messages.
  auto stream = source->open(*device);
  if (!stream) return send_end(send, true, fmt::format("Could not open {}.", device->name));
  // Until the stream has started, failures return through send_end; after that they go through
  // finish, which also stops the camera.
  if (!(*stream)->start())
    return send_end(send, true,
                    fmt::format("Could not start {}. Check camera permissions and close other camera apps.", device->name));
  auto& camera = **stream;
  const auto finish = [&](bool error, std::string text) {
    camera.stop();
    send_end(send, error, std::move(text));
  };
  // The 60 seconds begin once the camera runs, so a slow start does not use them up.
  const auto deadline = platform.now() + kScanTimeout;
  auto reader = platform.reader();
  for (;;) {
    // Cancel and deadline are looked at once per pass, so neither interrupts a read or pause
    // already under way.
    if (cancel.load()) return finish(true, "Camera scan cancelled.");
    if (platform.now() >= deadline) return finish(true, "No QR code was read within 60 seconds.");
    auto frame = camera.read_frame();
    if (!frame) return finish(true, "The Windows camera stopped returning frames.");
    if (frame->width < 1 || frame->height < 1 || frame->width > kMaxFrameSide || frame->height > kMaxFrameSide) {
      camera.release_frame();
      return finish(true, "The camera returned an unsupported frame size.");
    }
    // The side limit alone would admit 8192x8192, four times the pixel limit; 4096x4096 is just
    // allowed. From here on, the frame is released once on each path before the next read or the
    // stop.
    if (std::uint64_t{frame->width} * frame->height > kMaxFramePixels || frame->data.empty() ||
        frame->data.size() > kMaxFrameBytes) {
      camera.release_frame();
      return finish(true, "The camera returned an unsupported or oversized frame.");
    }
    auto image = frame_to_gray(*frame);
    // A frame that does not convert is skipped, not fatal, since the next one may be whole. The
    // pause keeps a run of such frames from spinning.
    if (!image) {
      platform.pause(kFramePause);
      camera.release_frame();
      continue;
    }
    if (image->width == 0 || image->height == 0 || std::uint64_t{image->width} * image->height > kMaxFramePixels ||
        image->pixels.size() != std::uint64_t{image->width} * image->height) {
      camera.release_frame();
      return finish(true, "The camera returned an invalid image frame.");
    }
    // Unreadable codes and refused texts are passed over, so another code in the same image or a
    // later frame can still end the scan.
    for (const auto& code : reader->read(*image)) {
      if (!code) continue;
      if (auto text = accept_qr_payload(*code)) {
        camera.release_frame();
        return finish(false, std::move(*text));
      }
    }
    (void)send(make_preview(*image));
    platform.pause(kFramePause);
    camera.release_frame();
  }
}

// The flag exists before the thread starts, and the thread holds its own share of it along with
// its own key and functions.
CameraScan::CameraScan(CameraSender send, std::string key, ScanPlatform platform)
    : cancel_(std::make_shared<std::atomic<bool>>(false)) {
  thread_ = std::thread([send = std::move(send), key = std::move(key), platform = std::move(platform), flag = cancel_] {
    camera_scan_worker(send, key, *flag, platform);
  });
}

CameraScan::~CameraScan() {
  // The flag must be set before the join, or the join could wait for the whole timeout. Destroying
  // a joinable std::thread would end the program, and the scan thread itself must not run this
  // destructor.
  cancel_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace zantle::qr_scan
