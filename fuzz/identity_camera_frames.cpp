// Camera frames as a camera or an image folder hands them over: the first bytes choose the format
// and the reported size, the rest is the frame (a JPEG for MJPEG). Conversion to gray, the
// preview and the QR payload check must refuse anything malformed without crashing.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/qr_scan/camera_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zantle;
  if (size < 5) return 0;
  platform::CameraFrame frame;
  frame.format = static_cast<platform::FrameFormat>(data[0] % 6);
  frame.width = 1 + (std::uint32_t{data[1]} << 8 | data[2]) % 512;
  frame.height = 1 + (std::uint32_t{data[3]} << 8 | data[4]) % 512;
  frame.data = std::span(data + 5, size - 5);
  if (auto gray = qr_scan::frame_to_gray(frame)) {
    if (gray->width > 0 && gray->height > 0 && gray->pixels.size() == std::size_t{gray->width} * gray->height)
      (void)qr_scan::make_preview(*gray);
  }
  (void)qr_scan::accept_qr_payload(frame.data);
  return 0;
}
