#include "platform/src/qr_encoder.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/format.h>

namespace zantle::platform {

namespace {

struct QrcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

brisel::Result<QrMatrix, std::string> encode_qr(std::string_view text) {
  using brisel::Err;
  if (text.empty()) return Err(std::string("An empty text has no QR code."));
  // Checked before the library sees it, so a long text is not worked through only to be refused.
  if (text.size() > kMaxQrBytesLevelL) return Err(std::string(kQrFrameTooLarge));
  errno = 0;
  std::unique_ptr<QRcode, QrcodeFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                             reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                             QR_ECLEVEL_L));
  if (!code) {
    if (errno == ERANGE) return Err(std::string(kQrFrameTooLarge));
    return Err(fmt::format("Could not render the pairing QR code: {}", std::strerror(errno)));
  }
  if (code->width <= 0 || code->version < 1 || code->version > 40)
    return Err(std::string("Could not render the pairing QR code: the encoder gave an invalid code."));
  QrMatrix matrix;
  matrix.version = code->version;
  matrix.side = static_cast<std::uint32_t>(code->width);
  const std::size_t cells = std::size_t{matrix.side} * matrix.side;
  matrix.dark.resize(cells);
  // Bit 0 of each of the library's cells is the module's colour; the other bits say what it is part of.
  for (std::size_t i = 0; i < cells; ++i) matrix.dark[i] = code->data[i] & 1U;
  return matrix;
}

std::uint32_t qr_module_pixels(const QrMatrix& matrix) {
  const std::uint32_t modules = matrix.side + 2 * kQrQuietZoneModules;
  return std::max<std::uint32_t>(1, (kQrMinimumPixels + modules - 1) / modules);
}

GrayImage draw_qr(const QrMatrix& matrix) {
  const std::uint32_t modules = matrix.side + 2 * kQrQuietZoneModules;
  const std::uint32_t scale = qr_module_pixels(matrix);
  GrayImage image;
  image.width = modules * scale;
  image.height = image.width;
  image.pixels.assign(std::size_t{image.width} * image.height, 255);
  for (std::uint32_t y = 0; y < matrix.side; ++y) {
    for (std::uint32_t x = 0; x < matrix.side; ++x) {
      if (!matrix.is_dark(x, y)) continue;
      const std::size_t left = std::size_t{x + kQrQuietZoneModules} * scale;
      for (std::uint32_t row = 0; row < scale; ++row) {
        const std::size_t top = std::size_t{y + kQrQuietZoneModules} * scale + row;
        std::memset(image.pixels.data() + top * image.width + left, 0, scale);
      }
    }
  }
  return image;
}

std::string qr_svg(const QrMatrix& matrix) {
  const std::uint32_t modules = matrix.side + 2 * kQrQuietZoneModules;
  const std::uint32_t pixels = modules * qr_module_pixels(matrix);
  // One path of dark runs per row, in module units: the window's SVG reader drops what follows once
  // a single path grows too long, so a version-40 code in one path would lose its lower rows.
  std::string paths;
  for (std::uint32_t y = 0; y < matrix.side; ++y) {
    std::string row;
    std::uint32_t x = 0;
    while (x < matrix.side) {
      if (!matrix.is_dark(x, y)) {
        ++x;
        continue;
      }
      std::uint32_t end = x;
      while (end < matrix.side && matrix.is_dark(end, y)) ++end;
      fmt::format_to(std::back_inserter(row), "M{} {}h{}v1h-{}z", x + kQrQuietZoneModules, y + kQrQuietZoneModules,
                     end - x, end - x);
      x = end;
    }
    if (!row.empty()) fmt::format_to(std::back_inserter(paths), "<path d=\"{}\"/>", row);
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {1} {1}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{1}\" height=\"{1}\" fill=\"#fff\"/>"
      "<g fill=\"#000\">{2}</g></svg>",
      pixels, modules, paths);
}

brisel::Result<GrayImage, std::string> render_qr(std::string_view text) {
  auto matrix = encode_qr(text);
  if (!matrix) return brisel::Err(std::move(matrix.error()));
  return draw_qr(*matrix);
}

}  // namespace zantle::platform
