#pragma once
// Decoding images that come from peers (attachment previews). The format is told from the content
// only (JPEG, PNG, BMP); the size is read from the header and checked before any pixel is decoded,
// and the decoder's allocations stay under a fixed cap. The result is 8-bit RGBA, row by row.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brisel-tools/src/result.hpp"

namespace zantle::platform {

enum class ImageFormat : std::uint8_t { Jpeg, Png, Bmp };

struct ImageLimits {
  std::uint32_t max_width = 4096;
  std::uint32_t max_height = 4096;
  std::uint64_t max_allocation = 67108864;  // 64 MiB
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4
};

enum class ImageError : std::uint8_t {
  UnknownFormat,  // no supported format recognised
  TooLarge,       // a side or the allocation beyond the limits
  Malformed,      // a recognised format that does not decode
};

// The format the content starts with, or none.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

brisel::Result<RgbaImage, ImageError> decode_image(std::span<const std::uint8_t> bytes,
                                                   const ImageLimits& limits = {});

// The largest size within max_width × max_height with the image's aspect ratio (each side at
// least 1), enlarging as well as reducing.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t max_width, std::uint32_t max_height);

// Bilinear resampling to exactly width × height (both at least 1).
RgbaImage resample(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace zantle::platform
