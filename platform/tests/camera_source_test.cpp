// The folder camera's frame files and the JPEG decoder's limits, which are checked on the header
// before any pixel is decoded (a real JPEG from `cjpeg` with its size patched).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/src/camera_source.hpp"
#include "platform/src/qr_reader.hpp"

namespace zantle::platform {
namespace {

namespace fs = std::filesystem;

// The folder name joins the process id and the test name, so tests running at once do not share
// frames; leftovers under the same name are removed before use.
class CameraFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("zantle-camera-{}-{}", ::getpid(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // the camera reads it.
  void put(const std::string& name, const std::string& bytes) { std::ofstream(dir / name, std::ios::binary) << bytes; }
  fs::path dir;
};

TEST_F(CameraFolderTest, ReadsFrameFilesInNameOrderAndRepeats) {
  put("a.pgm", std::string("P5\n# comment\n2 1\n255\n") + "\x01\x02");
  put("b.ppm", std::string("P6 1 1 255\n") + "\x01\x02\x03");
  put("c.4x2.yuyv", std::string(8, '\x10'));
  // Has no frame extension; if it were taken for a frame, the fourth read below would hit it
  // instead of returning to a.pgm.
  put("notes.txt", "ignored");
  auto source = make_folder_camera_source(dir);
  auto devices = source->enumerate();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].identifier, dir.string());
  auto stream = source->open((*devices)[0]);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start());
  struct Want {
    std::uint32_t w, h;
    FrameFormat f;
    std::size_t bytes;
  };
  // Three frames and four reads: the last expectation equals the first because the stream starts
  // over after the final file.
  for (auto want : {Want{2, 1, FrameFormat::Gray, 2}, Want{1, 1, FrameFormat::Rgb, 3}, Want{4, 2, FrameFormat::Yuyv, 8},
                    Want{2, 1, FrameFormat::Gray, 2}}) {
    auto frame = (*stream)->read_frame();
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->width, want.w);
    EXPECT_EQ(frame->height, want.h);
    EXPECT_EQ(frame->format, want.f);
    EXPECT_EQ(frame->data.size(), want.bytes);
    (*stream)->release_frame();
  }
  (*stream)->stop();
}

// Each failure shows at a different step: a missing folder at enumerate(), a malformed frame at
// read_frame() after a successful start(), and an empty folder at start().
TEST_F(CameraFolderTest, RefusesWhatItCannotRead) {
  EXPECT_FALSE(make_folder_camera_source(dir / "missing")->enumerate().has_value());
  put("bad.pgm", "P5\n2 x\n255\n");
  auto source = make_folder_camera_source(dir);
  auto stream = source->open((*source->enumerate())[0]);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->start());
  EXPECT_FALSE((*stream)->read_frame().has_value());
  // An empty folder has nothing to start.
  fs::remove(dir / "bad.pgm");
  auto empty = source->open((*source->enumerate())[0]);
  EXPECT_FALSE((*empty)->start().has_value());
}

TEST_F(CameraFolderTest, JpegLimitsAreCheckedOnTheHeader) {
  if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "cjpeg is not installed";
  std::string pixels(16 * 8, '\0');
  // The 128 values 2 * i run from 0 to 254, so none overflows a byte. Pixel 5 is therefore 10,
  // which the decoded picture must match within 3 because JPEG is lossy.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 2);
  put("small.pgm", "P5\n16 8\n255\n" + pixels);
  ASSERT_EQ(std::system(fmt::format("cjpeg -grayscale -quality 100 -outfile '{}' '{}'", (dir / "small.jpg").string(),
                                    (dir / "small.pgm").string())
                            .c_str()),
            0);
  std::ifstream in(dir / "small.jpg", std::ios::binary);
  std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), {});
  auto decoded = decode_jpeg_luminance(jpeg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_EQ(decoded->height, 8u);
  EXPECT_NEAR(decoded->pixels[5], 10, 3);

  // Patch the frame header's size (SOFn: FF C0..C2, length, precision, height, width).
  std::size_t sof = 0;
  // Starts behind the two-byte start-of-image marker and stops early enough that sof + 8, the last
  // byte patched below, is inside the file.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC1)) {
      sof = i;
      break;
    }
  ASSERT_NE(sof, 0u);
  const auto with_size = [&](std::uint32_t w, std::uint32_t h) {
    auto copy = jpeg;
    // JPEG sizes are big-endian: a width of 8193 (0x2001) is written as 0x20, 0x01.
    copy[sof + 5] = static_cast<std::uint8_t>(h >> 8);
    copy[sof + 6] = static_cast<std::uint8_t>(h);
    copy[sof + 7] = static_cast<std::uint8_t>(w >> 8);
    copy[sof + 8] = static_cast<std::uint8_t>(w);
    return copy;
  };
  // The first size has one long side but just 65,544 pixels; the second has shorter sides but
  // 16,781,312 pixels, 4,096 more than 4096 x 4096. The compressed data stays that of the small
  // picture.
  EXPECT_EQ(decode_jpeg_luminance(with_size(8193, 8)).error(), "The JPEG is larger than allowed.");
  EXPECT_EQ(decode_jpeg_luminance(with_size(4096, 4097)).error(), "The JPEG is larger than allowed.");
  // Truncated input is an error or a picture of the header's size, never a crash.
  if (auto truncated = decode_jpeg_luminance(std::span(jpeg).first(jpeg.size() / 3))) {
    // 128 is 16 x 8, the size in the unpatched header.
    EXPECT_EQ(truncated->pixels.size(), 128u);
  }
  EXPECT_FALSE(decode_jpeg_luminance({}).has_value());
}

}  // namespace
}  // namespace zantle::platform
