// Any bytes as an attachment to preview: the decoder refuses what is not a JPEG, PNG or BMP within
// the limits without crashing, and a decoded image always has the size it reports, which the
// preview's scaling then takes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/src/image_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small limits keep each run fast; the header checks are the same as at full size.
  const zantle::platform::ImageLimits limits{512, 512, 512 * 512 * 4};
  auto image = zantle::platform::decode_image(std::span(data, size), limits);
  if (!image) return 0;
  if (image->width == 0 || image->height == 0 || image->width > 512 || image->height > 512 ||
      image->pixels.size() != std::size_t{image->width} * image->height * 4) {
    __builtin_trap();
  }
  const auto [w, h] = zantle::platform::fit_within(image->width, image->height, 64, 48);
  auto scaled = zantle::platform::resample(*image, w, h);
  if (scaled.pixels.size() != std::size_t{w} * h * 4) __builtin_trap();
  return 0;
}
