#pragma once
// The platform facilities the QR scan needs besides the camera: a QR-code reader over 8-bit
// grayscale images, and a JPEG decoder with limits on size and memory that yields luminance.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brisel-tools/src/result.hpp"

namespace zantle::platform {

struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, width * height bytes
};

// One code found in an image: its raw payload bytes, or nothing when it was found but could not
// be decoded.
using QrCode = std::optional<std::vector<std::uint8_t>>;

class QrReader {
 public:
  virtual ~QrReader() = default;
  // Every QR code in the image, in the reader's order.
  virtual std::vector<QrCode> read(const GrayImage& image) = 0;
};

// The zxing-cpp reader, QR codes only.
std::unique_ptr<QrReader> make_qr_reader();

struct JpegLimits {
  std::uint32_t max_side = 8192;
  std::uint64_t max_pixels = 16777216;
  std::uint64_t max_memory = 100663296;
};

// The picture's 8-bit luminance. The header is read and checked against the limits before any
// pixel is decoded; a malformed or oversized JPEG is an error.
brisel::Result<GrayImage, std::string> decode_jpeg_luminance(std::span<const std::uint8_t> jpeg,
                                                             const JpegLimits& limits = {});

}  // namespace zantle::platform
