// The pairing dialog's QR codes as the window draws them: the renderer's SVG document is drawn by the
// window's image code at its own size and at the dialog's 240-pixel box, and read back by the zxing
// reader and by `zbarimg`. Texts of 1 byte, a full frame (696), the largest single code (858) and
// the largest code at all (2953, at its own size only: the dialog never shows one that dense); a
// text no code holds is refused.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QImage>

#include "platform/src/qr_encoder.hpp"
#include "platform/src/qr_reader.hpp"
#include "src/window/recording_window.hpp"
#include "ui/controller/pairing_callbacks.hpp"
#include "ui/controller/pairing_qr_image.hpp"
#include "ui/qt/window_image_store.hpp"

namespace zantle::ui {
namespace {

namespace fs = std::filesystem;

std::string pairing_qr_test_text(std::size_t bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_:ZZZ0";
  std::string text;
  std::uint32_t state = 777;
  for (std::size_t i = 0; i < bytes; ++i) {
    state = state * 1103515245U + 12345U;
    text += kAlphabet[(state >> 16) % kAlphabet.size()];
  }
  return text;
}

platform::GrayImage pairing_qr_gray(const QImage& drawn) {
  const QImage gray = drawn.convertToFormat(QImage::Format_Grayscale8);
  platform::GrayImage out;
  out.width = static_cast<std::uint32_t>(gray.width());
  out.height = static_cast<std::uint32_t>(gray.height());
  for (int y = 0; y < gray.height(); ++y) {
    const uchar* row = gray.constScanLine(y);
    out.pixels.insert(out.pixels.end(), row, row + gray.width());
  }
  return out;
}

std::string pairing_qr_zbar(const platform::GrayImage& image, const std::string& name) {
  const fs::path file = fs::temp_directory_path() / fmt::format("zantle-pairing-qr-{}-{}.pgm", ::getpid(), name);
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  }
  std::string read;
  if (FILE* p = ::popen(fmt::format("zbarimg -q --raw '{}' 2>/dev/null", file.string()).c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) read.append(buf, n);
    ::pclose(p);
  }
  fs::remove(file);
  return read;
}

std::string pairing_qr_zxing(const platform::GrayImage& image) {
  const auto codes = platform::make_qr_reader()->read(image);
  if (codes.size() != 1 || !codes[0]) return "<" + std::to_string(codes.size()) + " codes>";
  return std::string(codes[0]->begin(), codes[0]->end());
}

struct PairingQrCase {
  const char* name;
  std::size_t bytes;
  // Which readers take the code from the dialog's 240-pixel box. The dialog shows codes up to version
  // 20; at 2.3 pixels a module the zxing reader gives up on that one, zbar still reads it.
  bool zxing_in_dialog;
  bool zbar_in_dialog;
};

class PairingQrDrawn : public ::testing::TestWithParam<PairingQrCase> {};

TEST_P(PairingQrDrawn, WindowDrawingReadsBack) {
  const PairingQrCase& c = GetParam();
  const std::string text = pairing_qr_test_text(c.bytes);
  auto image = render_pairing_qr(text);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->format(), window::WindowImage::Format::Svg);
  const bool have_zbar = std::system("command -v zbarimg >/dev/null 2>&1") == 0;

  // At its own size: at least 420 pixels, black on white, read by both readers.
  const QImage natural = render_window_image(*image, QSize());
  ASSERT_FALSE(natural.isNull());
  EXPECT_GE(natural.width(), 420);
  EXPECT_EQ(natural.width(), natural.height());
  EXPECT_EQ(natural.pixel(0, 0), qRgb(255, 255, 255));
  const auto whole = pairing_qr_gray(natural);
  EXPECT_EQ(pairing_qr_zxing(whole), text);
  if (have_zbar) {
    EXPECT_EQ(pairing_qr_zbar(whole, c.name), text + "\n");
  }

  if (!c.zxing_in_dialog && !c.zbar_in_dialog) return;
  // In the dialog's box.
  const QImage boxed = render_window_image(*image, QSize(240, 240));
  ASSERT_EQ(boxed.size(), QSize(240, 240));
  const auto small = pairing_qr_gray(boxed);
  if (c.zxing_in_dialog) {
    EXPECT_EQ(pairing_qr_zxing(small), text);
  }
  if (have_zbar && c.zbar_in_dialog) {
    EXPECT_EQ(pairing_qr_zbar(small, std::string(c.name) + "-240"), text + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(PairingSizes, PairingQrDrawn,
                         ::testing::Values(PairingQrCase{"one_byte", 1, true, true},
                                           PairingQrCase{"full_frame", 696, true, true},
                                           PairingQrCase{"single_code_limit", 858, false, true},
                                           PairingQrCase{"largest_code", 2953, false, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PairingQrDrawn, TextNoCodeHoldsIsRefusedAndTheCodeCleared) {
  const auto refused = render_pairing_qr(std::string(2954, 'Z'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This pairing QR frame is too large to render.");

  window::RecordingWindow window;
  const std::vector<std::string> frames{pairing_qr_test_text(100), std::string(2954, 'Z')};
  EXPECT_EQ(show_pairing_qr_frame(window, frames, 0, render_pairing_qr), std::nullopt);
  EXPECT_FALSE(window.pairing_qr_image().empty());
  EXPECT_EQ(show_pairing_qr_frame(window, frames, 1, render_pairing_qr),
            std::optional<std::string>("This pairing QR frame is too large to render."));
  EXPECT_TRUE(window.pairing_qr_image().empty());
  // The frame that could not be drawn is not made the current one.
  EXPECT_EQ(window.pairing_qr_text(), frames[0]);
  EXPECT_EQ(window.pairing_qr_frame_index(), 0);
}

TEST(PairingQrDrawn, IndexPastTheFramesLeavesTheDialogAsItWas) {
  window::RecordingWindow window;
  const std::vector<std::string> frames{pairing_qr_test_text(100), pairing_qr_test_text(120)};
  ASSERT_EQ(show_pairing_qr_frame(window, frames, 1, render_pairing_qr), std::nullopt);
  window.clear_record();
  for (std::size_t index : {std::size_t{2}, std::size_t{7}}) {
    EXPECT_EQ(show_pairing_qr_frame(window, frames, index, render_pairing_qr),
              std::optional<std::string>("The selected pairing QR frame is unavailable."))
        << index;
  }
  EXPECT_EQ(window.write_count(window::WindowProperty::pairing_qr_text), 0u);
  EXPECT_EQ(window.write_count(window::WindowProperty::pairing_qr_image), 0u);
  EXPECT_EQ(window.write_count(window::WindowProperty::pairing_qr_frame_index), 0u);
  EXPECT_EQ(window.pairing_qr_text(), frames[1]);
  EXPECT_FALSE(window.pairing_qr_image().empty());
}

}  // namespace
}  // namespace zantle::ui
