#pragma once
// An image the window shows (a QR code, a camera frame, an attachment preview), kept free of the UI
// toolkit so the application and its tests can build and compare images without it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brisel-tools/src/secret.hpp"

namespace zantle::window {

class WindowImage {
 public:
  enum class Format { Empty, Svg, Gray8, Rgb8, Rgba8 };

  // Images larger than this on either side are refused: the window never shows one.
  static constexpr std::uint32_t kMaxSide = 8192;

  WindowImage() = default;

  // An SVG document, drawn at whatever size the window asks for.
  static WindowImage svg(std::string document);
  // Pixels row by row without padding; nullopt when a side is 0 or above kMaxSide, or when
  // `pixels` does not hold exactly width × height × channels bytes.
  static std::optional<WindowImage> gray8(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels);
  static std::optional<WindowImage> rgb8(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels);
  static std::optional<WindowImage> rgba8(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels);

  Format format() const { return format_; }
  bool empty() const { return format_ == Format::Empty; }
  // Pixel size; 0 × 0 for an SVG document and for the empty image.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::string& svg_document() const { return svg_; }
  std::span<const std::uint8_t> pixels() const { return pixels_; }

  // "empty", "svg(<bytes> bytes)" or "rgb8(<w>x<h>)" ...; never the content.
  std::string describe() const;

  friend bool operator==(const WindowImage&, const WindowImage&) = default;

 private:
  static std::optional<WindowImage> raster(Format format, std::size_t channels, std::uint32_t width,
                                           std::uint32_t height, std::vector<std::uint8_t> pixels);
  Format format_ = Format::Empty;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::string svg_;
  // Wiped whenever a block is dropped: an attachment preview's pixels are decrypted content.
  std::vector<std::uint8_t, brisel::WipingAllocator<std::uint8_t>> pixels_;
};

// The person icon of the profile, which a closed attachment preview shows in place of the attachment.
WindowImage person_icon();

}  // namespace zantle::window
