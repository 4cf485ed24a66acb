#pragma once
// QR codes for the pairing dialog: the module matrix of a text (error correction level L, 8-bit
// mode, the smallest version from 1 to 40 that holds it) and its picture as 8-bit gray pixels.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "platform/src/qr_reader.hpp"

namespace zantle::platform {

// Byte capacity of the largest code (version 40) at level L.
inline constexpr std::size_t kMaxQrBytesLevelL = 2953;
// Light modules drawn around the code on every side.
inline constexpr std::uint32_t kQrQuietZoneModules = 4;
// The picture is at least this wide, quiet zone included.
inline constexpr std::uint32_t kQrMinimumPixels = 420;

inline constexpr std::string_view kQrFrameTooLarge = "This pairing QR frame is too large to render.";

struct QrMatrix {
  int version = 0;
  std::uint32_t side = 0;            // modules per side, without the quiet zone
  std::vector<std::uint8_t> dark;    // side * side entries, rows top to bottom; 1 for a dark module

  bool is_dark(std::uint32_t x, std::uint32_t y) const { return dark[std::size_t{y} * side + x] != 0; }
};

// The code of `text`'s bytes. An empty text or one no code holds is refused with its message.
brisel::Result<QrMatrix, std::string> encode_qr(std::string_view text);

// The picture's pixels per module: max(1, ceil(420 / (side + 8))).
std::uint32_t qr_module_pixels(const QrMatrix& matrix);

// Pixels of edge max(1, ceil(420 / (side + 8))) per module, dark 0 and light 255, with the quiet zone.
GrayImage draw_qr(const QrMatrix& matrix);

// The same picture as an SVG document ("#000" modules on "#fff"), drawn at whatever size is asked.
std::string qr_svg(const QrMatrix& matrix);

// encode_qr, then draw_qr.
brisel::Result<GrayImage, std::string> render_qr(std::string_view text);

}  // namespace zantle::platform
