/*
 * Builds the window's images so that a raster image holds exactly the bytes its size calls for.
 * The three pixel factories pass their channel count and buffer to raster(), which checks the
 * sides, then the byte count, and wipes the buffer it was given before each return. Accepted
 * pixels live on in the image's own wiping storage. An SVG document is moved in as it is and keeps
 * the size 0 × 0.
 */
#include "src/window/window_image.hpp"

#include <utility>

#include <fmt/format.h>

#include "brisel-tools/src/secret.hpp"

namespace zantle::window {

WindowImage WindowImage::svg(std::string document) {
  WindowImage image;
  image.format_ = Format::Svg;
  image.svg_ = std::move(document);
  return image;
}

std::optional<WindowImage> WindowImage::raster(Format format, std::size_t channels, std::uint32_t width,
                                               std::uint32_t height, std::vector<std::uint8_t> pixels) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    brisel::secure_wipe(pixels.data(), pixels.size());
    return std::nullopt;
  }
  // Both sides are at most 8192, so the product fits comfortably in size_t.
  // A refused buffer is wiped too: it may hold a decrypted picture.
  const auto wipe_input = [&pixels] { brisel::secure_wipe(pixels.data(), pixels.size()); };
  // A 2 × 3 Rgb8 image needs 2 × 3 × 3 = 18 bytes; 17 or 19 are refused.
  if (pixels.size() != std::size_t{width} * height * channels) {
    wipe_input();
    return std::nullopt;
  }
  WindowImage image;
  image.format_ = format;
  image.width_ = width;
  image.height_ = height;
  // Copied, not moved: the image's vector has another allocator type and cannot take over this
  // buffer, so the source still holds the pixels and has to be wiped next.
  image.pixels_.assign(pixels.begin(), pixels.end());
  wipe_input();
  return image;
}

std::optional<WindowImage> WindowImage::gray8(std::uint32_t width, std::uint32_t height,
                                              std::vector<std::uint8_t> pixels) {
  return raster(Format::Gray8, 1, width, height, std::move(pixels));
}

std::optional<WindowImage> WindowImage::rgb8(std::uint32_t width, std::uint32_t height,
                                             std::vector<std::uint8_t> pixels) {
  return raster(Format::Rgb8, 3, width, height, std::move(pixels));
}

std::optional<WindowImage> WindowImage::rgba8(std::uint32_t width, std::uint32_t height,
                                              std::vector<std::uint8_t> pixels) {
  return raster(Format::Rgba8, 4, width, height, std::move(pixels));
}

std::string WindowImage::describe() const {
  switch (format_) {
    case Format::Empty:
      return "empty";
    case Format::Svg:
      return fmt::format("svg({} bytes)", svg_.size());
    case Format::Gray8:
      return fmt::format("gray8({}x{})", width_, height_);
    case Format::Rgb8:
      return fmt::format("rgb8({}x{})", width_, height_);
    case Format::Rgba8:
      return fmt::format("rgba8({}x{})", width_, height_);
  }
  // Reached only when format_ holds no named enumerator. With no default case above, compilers can
  // warn when a new format is left out.
  return "empty";
}

WindowImage person_icon() {
  return WindowImage::svg(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" "
      "stroke=\"#596577\" stroke-width=\"1.8\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
      "<circle cx=\"12\" cy=\"8\" r=\"3.4\"/><path d=\"M4.5 20a7.5 7.5 0 0 1 15 0\"/></svg>");
}

}  // namespace zantle::window
