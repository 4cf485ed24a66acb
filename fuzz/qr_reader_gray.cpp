// libFuzzer target: the QR reader on the gray image a camera frame gives. The first byte picks:
//  0: the rest is an image: two bytes of width (1 to 512), then rows of pixels (at most 512 rows);
//  1: a code the program draws, then spoiled: a length byte, that many bytes of text, a byte of
//     pixels per module (1 to 4), then pairs of (two bytes of position, a pixel value) written into
//     the picture. An unspoiled code of two or more pixels per module must read back as its text.
// Every payload found then goes through the scan's payload check.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "platform/src/qr_encoder.hpp"
#include "platform/src/qr_reader.hpp"
#include "src/qr_scan/camera_scan.hpp"

namespace fuzz_qr_reader_gray {
namespace {

zantle::platform::GrayImage draw(const zantle::platform::QrMatrix& m, std::uint32_t scale) {
  const std::uint32_t modules = m.side + 2 * zantle::platform::kQrQuietZoneModules;
  zantle::platform::GrayImage image{modules * scale, modules * scale, {}};
  image.pixels.assign(std::size_t{image.width} * image.height, 255);
  for (std::uint32_t y = 0; y < m.side; ++y)
    for (std::uint32_t x = 0; x < m.side; ++x) {
      if (!m.is_dark(x, y)) continue;
      for (std::uint32_t dy = 0; dy < scale; ++dy)
        for (std::uint32_t dx = 0; dx < scale; ++dx) {
          const std::uint32_t px = (x + zantle::platform::kQrQuietZoneModules) * scale + dx;
          const std::uint32_t py = (y + zantle::platform::kQrQuietZoneModules) * scale + dy;
          image.pixels[std::size_t{py} * image.width + px] = 0;
        }
    }
  return image;
}

}  // namespace
}  // namespace fuzz_qr_reader_gray

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_qr_reader_gray;
  if (size < 3 || size > 300000) return 0;
  static const std::unique_ptr<zantle::platform::QrReader> reader = zantle::platform::make_qr_reader();
  zantle::platform::GrayImage image;
  std::optional<std::string> expected;
  if (data[0] % 2 == 0) {
    image.width = 1 + (std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8) % 512;
    const std::size_t rows = std::min<std::size_t>((size - 3) / image.width, 512);
    if (rows == 0) return 0;
    image.height = static_cast<std::uint32_t>(rows);
    image.pixels.assign(data + 3, data + 3 + rows * image.width);
  } else {
    const std::size_t n = data[1];
    if (size < 3 + n) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), n);
    auto matrix = zantle::platform::encode_qr(text);
    if (!matrix) return 0;
    const std::uint32_t scale = 1 + data[2 + n] % 4;
    image = draw(*matrix, scale);
    bool spoiled = false;
    for (std::size_t at = 3 + n; at + 3 <= size; at += 3) {
      const std::size_t pos = (std::size_t{data[at]} | std::size_t{data[at + 1]} << 8) % image.pixels.size();
      spoiled = spoiled || image.pixels[pos] != data[at + 2];
      image.pixels[pos] = data[at + 2];
    }
    if (!spoiled && scale >= 2) expected = text;
  }
  const auto codes = reader->read(image);
  bool read_back = false;
  for (const auto& code : codes) {
    if (!code) continue;
    if (expected && code->size() == expected->size() &&
        std::equal(code->begin(), code->end(), expected->begin(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
      read_back = true;
    (void)zantle::qr_scan::accept_qr_payload(std::span(code->data(), code->size()));
  }
  if (expected && !read_back) std::abort();
  return 0;
}
