// The preview decoder against images written by independent tools at test time: PNG and BMP by the
// Python standard library (platform/tests/image_fixtures.py), JPEG by `cjpeg`. The format comes from
// the content, sizes are refused from the header, and the pixels come out as RGBA in row order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/src/image_decoder.hpp"

namespace zantle::platform {
namespace {

namespace fs = std::filesystem;

// What image_fixtures.py writes at (x, y) in channel c.
int fixture_value(std::uint32_t x, std::uint32_t y, int c) { return static_cast<int>((x * 7 + y * 3 + c * 50) & 255); }

class ImageDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("zantle-images-{}-{}", ::getpid(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::uint8_t> read(const fs::path& p) {
    // A file that cannot be opened yields an empty vector, not an error.
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
  }
  // A fixture from the Python writer: kind png/bmp/ppm.
  std::vector<std::uint8_t> fixture(const std::string& kind, std::uint32_t w, std::uint32_t h,
                                    const std::string& extra = "") {
    // The name ends in a hyphen when extra is empty, for example "ppm-2000x1500-"; jpeg builds the
    // same name to find its input.
    const fs::path out = dir / fmt::format("{}-{}x{}-{}", kind, w, h, extra);
    // The quotes keep paths with spaces in one piece. The extra argument stays unquoted and last,
    // so an empty one passes no argument at all.
    const std::string cmd = fmt::format("/usr/bin/python3 '{}/platform/tests/image_fixtures.py' {} {} {} '{}' {}",
                                        ZANTLE_SOURCE_DIR, kind, w, h, out.string(), extra);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read(out);
  }
  std::vector<std::uint8_t> jpeg(std::uint32_t w, std::uint32_t h) {
    // Called for the file it leaves in the folder; the returned bytes are not needed.
    fixture("ppm", w, h);
    const fs::path ppm = dir / fmt::format("ppm-{}x{}-", w, h);
    const fs::path out = dir / "out.jpg";
    const std::string cmd = fmt::format("cjpeg -quality 95 -outfile '{}' '{}'", out.string(), ppm.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read(out);
  }
  fs::path dir;
};

TEST_F(ImageDecoder, PngAndBmpPixelsArriveAsRgbaInRowOrder) {
  struct Case {
    std::string kind, extra;
    bool alpha_from_file;
    bool gray;
  };
  for (const Case& c : {Case{"png", "rgba", true, false}, Case{"png", "rgb", false, false},
                        Case{"png", "gray", false, true}, Case{"bmp", "24", false, false},
                        Case{"bmp", "32", false, false}}) {
    SCOPED_TRACE(c.kind + " " + c.extra);
    auto bytes = fixture(c.kind, 7, 5, c.extra);
    auto image = decode_image(bytes);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 7u);
    ASSERT_EQ(image->height, 5u);
    // The corners are enough to show swapped rows or a wrong row length. A 24-bit BMP row of 7
    // pixels is 21 bytes padded to 24, so a decoder that ignored the padding would drift with each
    // row.
    for (std::uint32_t y : {0u, 4u}) {
      for (std::uint32_t x : {0u, 6u}) {
        // Four bytes per pixel without row padding: (6, 4) starts at (4 * 7 + 6) * 4 = 136, the
        // last pixel of 140 bytes.
        const std::uint8_t* p = image->pixels.data() + (std::size_t{y} * 7 + x) * 4;
        // A gray file has one sample per pixel, expected in all three colour channels. In colour,
        // (6, 4) gives 54, 104 and 154.
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(p[ch], fixture_value(x, y, c.gray ? 0 : ch)) << x << "," << y;
        // Without alpha taken from the file the pixel must be opaque, and that includes the 32-bit
        // BMP.
        EXPECT_EQ(p[3], c.alpha_from_file ? fixture_value(x, y, 3) : 255);
      }
    }
  }
  // An 8-bit BMP looks its pixels up in its palette (entry i holds R = 5i, G = 3i, B = i).
  auto paletted = decode_image(fixture("bmp", 3, 2, "8"));
  ASSERT_TRUE(paletted);
  // At (2, 1) the index is 2 * 7 + 1 * 3 = 17, so the palette gives 85, 51 and 17.
  const int index = fixture_value(2, 1, 0);
  const std::uint8_t* p = paletted->pixels.data() + (1 * 3 + 2) * 4;
  EXPECT_EQ(p[0], (index * 5) & 255);
  EXPECT_EQ(p[1], (index * 3) & 255);
  EXPECT_EQ(p[2], index);
}

TEST_F(ImageDecoder, JpegDecodesAndScalesIntoThePreviewBox) {
  if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "cjpeg is not installed";
  auto bytes = jpeg(2000, 1500);
  auto image = decode_image(bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2000u);
  EXPECT_EQ(image->height, 1500u);
  // JPEG is lossy, so the value 10 * 7 + 10 * 3 = 100 may come back as 88 to 112.
  EXPECT_NEAR(image->pixels[(10 * 2000 + 10) * 4], fixture_value(10, 10, 0), 12);
  // Both sides shrink by the same factor, 1600 / 2000 = 1200 / 1500 = 0.8, so the box is filled
  // exactly.
  EXPECT_EQ(fit_within(2000, 1500, 1600, 1200), (std::pair<std::uint32_t, std::uint32_t>{1600, 1200}));
  auto scaled = resample(*image, 1600, 1200);
  EXPECT_EQ(scaled.pixels.size(), 1600u * 1200 * 4);
  // Cut short, the stream is refused rather than padded.
  bytes.resize(bytes.size() / 2);
  auto cut = decode_image(bytes);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), ImageError::Malformed);
}

// The cap in the last check is 64 * 64 * 4 - 1 = 16383, one byte less than the RGBA pixels need,
// while both sides are far below 4096.
TEST_F(ImageDecoder, SizesAreRefusedFromTheHeaderAndFormatsFromTheContent) {
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    // nullopt marks a row that must decode.
    std::optional<ImageError> error;
  };
  auto truncated = fixture("png", 40, 40, "rgb");
  // A PNG ends in a 12-byte IEND chunk, so cutting 30 bytes removes more than the end marker.
  truncated.resize(truncated.size() - 30);
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n";
  auto short_bmp = fixture("bmp", 20, 10, "24");
  // A row of 20 pixels is 60 bytes and needs no padding, so the byte cut off belongs to a pixel.
  short_bmp.resize(short_bmp.size() - 1);
  // The rows with 4096 and 4097 pin the side limit from both directions: 4096 is still accepted.
  const std::vector<Case> cases = {
      {"PNG 5000x100", fixture("png", 5000, 100, "gray"), ImageError::TooLarge},
      {"PNG 4097x1", fixture("png", 4097, 1, "gray"), ImageError::TooLarge},
      {"PNG 4096x1", fixture("png", 4096, 1, "gray"), std::nullopt},
      {"BMP 1x4097", fixture("bmp", 1, 4097, "24"), ImageError::TooLarge},
      {"truncated PNG", truncated, ImageError::Malformed},
      {"BMP missing its last byte", short_bmp, ImageError::Malformed},
      {"GIF", std::vector<std::uint8_t>(gif.begin(), gif.end()), ImageError::UnknownFormat},
      {"PDF", std::vector<std::uint8_t>(pdf.begin(), pdf.end()), ImageError::UnknownFormat},
      {"empty", {}, ImageError::UnknownFormat},
      {"PNG signature alone", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, ImageError::Malformed},
      {"BM alone", {'B', 'M'}, ImageError::Malformed},
  };
  for (const auto& c : cases) {
    auto image = decode_image(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(image) << c.what;
      continue;
    }
    ASSERT_FALSE(image) << c.what;
    EXPECT_EQ(image.error(), *c.error) << c.what;
  }
  // A smaller allocation cap refuses what fits the sides.
  EXPECT_EQ(decode_image(fixture("png", 64, 64, "gray"), ImageLimits{4096, 4096, 64 * 64 * 4 - 1}).error(),
            ImageError::TooLarge);
}

TEST_F(ImageDecoder, FitWithinKeepsTheAspectRatioAndEnlarges) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // The smaller factor wins: 1600 / 200 = 8 against 1200 / 100 = 12, so the result is 1600 by 800.
  // The next line is the same with the height deciding, at 6.
  EXPECT_EQ(fit_within(200, 100, 1600, 1200), (Size{1600, 800}));
  EXPECT_EQ(fit_within(100, 200, 1600, 1200), (Size{600, 1200}));
  EXPECT_EQ(fit_within(1600, 1200, 1600, 1200), (Size{1600, 1200}));
  // The height would scale to 1 * 1600 / 4096, about 0.39, but a side never drops to 0 here.
  EXPECT_EQ(fit_within(4096, 1, 1600, 1200), (Size{1600, 1}));
  EXPECT_EQ(fit_within(1, 4096, 1600, 1200), (Size{1, 1200}));
  // Resampling a flat image keeps its colour.
  RgbaImage flat{2, 1, {10, 20, 30, 255, 10, 20, 30, 255}};
  auto big = resample(flat, 1600, 800);
  // Green of the pixel at row 400, column 800, where the left source pixel meets the right one.
  // Both are equal, so blending them must still give 20.
  EXPECT_EQ(big.pixels[(400 * 1600 + 800) * 4 + 1], 20);
}

}  // namespace
}  // namespace zantle::platform
