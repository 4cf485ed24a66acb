// Pairing QR codes: texts of 1 byte, a full pairing frame (696 bytes), the frame limit (800), the
// largest text shown in one code (858, version 20) and the largest any code holds (2953, version
// 40) are drawn and read back by the zxing reader and, from a PGM file, by `zbarimg`. The picture
// has the quiet zone and module size asked for; texts no code holds are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/src/qr_encoder.hpp"
#include "platform/src/qr_reader.hpp"

namespace zantle::platform {
namespace {

namespace fs = std::filesystem;

struct QrEncoderCase {
  const char* name;
  std::size_t bytes;
  int version;  // the smallest version that holds `bytes` at level L in 8-bit mode
};

// Printable ASCII that varies along the text, so no two codes of the table are alike.
std::string qr_encoder_text(std::size_t bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_:ZZZ0 ";
  std::string text;
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < bytes; ++i) {
    state = state * 1103515245U + 12345U;
    text += kAlphabet[(state >> 16) % kAlphabet.size()];
  }
  return text;
}

// A frame as the splitter makes them: magic, transfer ID, number, count, checksum, 600 characters.
std::string qr_encoder_frame() {
  std::string chunk = qr_encoder_text(600);
  for (char& c : chunk)
    if (c == ':' || c == ' ') c = '-';
  return "ZPR1:0f0e0d0c-0b0a-4908-8706-050403020100:2331:2331:" + std::string(43, 'Q') + ":" + chunk;
}

std::string qr_encoder_run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class QrEncoderReadBack : public ::testing::TestWithParam<QrEncoderCase> {};

TEST_P(QrEncoderReadBack, DrawnCodeReadsBackWithBothReaders) {
  const QrEncoderCase& c = GetParam();
  const std::string text = c.bytes == 696 ? qr_encoder_frame() : qr_encoder_text(c.bytes);
  ASSERT_EQ(text.size(), c.bytes);

  auto matrix = encode_qr(text);
  ASSERT_TRUE(matrix) << matrix.error();
  EXPECT_EQ(matrix->version, c.version);
  const std::uint32_t side = 17 + 4 * static_cast<std::uint32_t>(c.version);
  ASSERT_EQ(matrix->side, side);

  // Geometry: s = max(1, ceil(420 / (side + 8))) pixels per module, 4 light modules around.
  const std::uint32_t modules = side + 8;
  const std::uint32_t scale = std::max<std::uint32_t>(1, (420 + modules - 1) / modules);
  const GrayImage image = draw_qr(*matrix);
  ASSERT_EQ(image.width, modules * scale);
  ASSERT_EQ(image.height, image.width);
  EXPECT_GE(image.width, 420u);
  ASSERT_EQ(image.pixels.size(), std::size_t{image.width} * image.height);
  const std::uint32_t margin = 4 * scale;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t px = image.pixels[std::size_t{y} * image.width + x];
      const bool in_code = x >= margin && y >= margin && x < image.width - margin && y < image.height - margin;
      const std::uint8_t want = in_code && matrix->is_dark((x - margin) / scale, (y - margin) / scale) ? 0 : 255;
      ASSERT_EQ(px, want) << "pixel " << x << "," << y;
    }
  }
  // Finder pattern: the top-left module is dark.
  EXPECT_TRUE(matrix->is_dark(0, 0));

  // The document for the window has the same size and colours.
  const std::string svg = qr_svg(*matrix);
  EXPECT_NE(svg.find(fmt::format("width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {1} {1}\"", image.width, modules)),
            std::string::npos);
  EXPECT_NE(svg.find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#000\""), std::string::npos);

  auto again = render_qr(text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->pixels, image.pixels);

  auto reader = make_qr_reader();
  const auto codes = reader->read(image);
  ASSERT_EQ(codes.size(), 1u);
  ASSERT_TRUE(codes[0].has_value());
  EXPECT_EQ(std::string(codes[0]->begin(), codes[0]->end()), text);

  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps.sh test)";
  const fs::path file = fs::temp_directory_path() / fmt::format("zantle-qr-encoder-{}-{}.pgm", ::getpid(), c.name);
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  }
  const std::string read = qr_encoder_run(fmt::format("zbarimg -q --raw '{}' 2>/dev/null", file.string()));
  fs::remove(file);
  EXPECT_EQ(read, text + "\n");
}

INSTANTIATE_TEST_SUITE_P(PairingSizes, QrEncoderReadBack,
                         ::testing::Values(QrEncoderCase{"one_byte", 1, 1}, QrEncoderCase{"full_frame", 696, 18},
                                           QrEncoderCase{"frame_limit", 800, 20},
                                           QrEncoderCase{"single_code_limit", 858, 20},
                                           QrEncoderCase{"largest_code", 2953, 40}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(QrEncoder, TextsNoCodeHoldsAreRefused) {
  for (const std::size_t bytes : {std::size_t{2954}, std::size_t{4000}, std::size_t{1048576}}) {
    const auto matrix = encode_qr(std::string(bytes, 'Z'));
    ASSERT_FALSE(matrix) << bytes;
    EXPECT_EQ(matrix.error(), kQrFrameTooLarge);
    const auto image = render_qr(std::string(bytes, 'Z'));
    ASSERT_FALSE(image) << bytes;
    EXPECT_EQ(image.error(), kQrFrameTooLarge);
  }
  const auto empty = render_qr("");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().empty());
}

}  // namespace
}  // namespace zantle::platform
