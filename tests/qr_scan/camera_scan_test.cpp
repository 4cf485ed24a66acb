// Camera QR scanning: real QR images made by `qrencode`, written in the six frame formats (MJPEG
// through `cjpeg`), read through the folder camera and the real reader, and cross-read by
// `zbarimg`; the frame limits, payload acceptance, cancel, the 60 s time-out on a fake clock,
// preview sizes and the frame split, on a scripted camera.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "src/pairing_transfer/pairing_frames.hpp"
#include "src/qr_scan/camera_scan.hpp"

namespace zantle::qr_scan {
namespace {

namespace fs = std::filesystem;
using platform::CameraDevice;
using platform::CameraFrame;
using platform::FrameFormat;
using platform::GrayImage;

// Asks the shell to look the name up on the PATH; the answer is its exit status, and the output is
// thrown away.
bool have_tool(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// Collects the command's standard output. The exit status is not looked at, so a tool that fails
// shows up as empty or short output, which the callers compare or check.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a tool or the folder camera opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The QR code of `text` from qrencode's text output, 4 pixels per module, black on white.
GrayImage qrencode_image(const fs::path& dir, const std::string& text) {
  const fs::path input = dir / "payload.txt";
  // The text goes through a file instead of the command line, so quotes and other shell characters
  // in a payload, such as those of a JSON text, cannot change the command.
  std::ofstream(input, std::ios::binary) << text;
  // ASCII output draws a module as two characters, "##" for dark and two spaces for light. The
  // margin of 4 modules is the quiet zone that readers need around a code.
  const std::string art = run(fmt::format("qrencode -t ASCII -m 4 -r '{}'", input.string()));
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at < art.size()) {
    auto nl = art.find('\n', at);
    if (nl == std::string::npos) nl = art.size();
    // Only lines of length zero are dropped. The margin rows consist of spaces, so they stay and
    // count towards the height.
    if (nl > at) rows.push_back(art.substr(at, nl - at));
    at = nl + 1;
  }
  GrayImage image;
  // No output from qrencode gives an image of width 0, which ReadsTheCodeAndZbarAgrees checks
  // before it goes on.
  if (rows.empty()) return image;
  const std::uint32_t modules = static_cast<std::uint32_t>(rows[0].size() / 2);
  // Scaling by 4 also makes both sides even for an odd number of modules (37 become 148 pixels),
  // as the shared chroma of YUYV and NV12 needs.
  constexpr std::uint32_t kScale = 4;
  image.width = modules * kScale;
  image.height = static_cast<std::uint32_t>(rows.size()) * kScale;
  // Starts all white, so the loops below need to paint just the dark modules, each as a 4 x 4
  // block.
  image.pixels.assign(std::size_t{image.width} * image.height, 255);
  for (std::uint32_t my = 0; my < rows.size(); ++my)
    for (std::uint32_t mx = 0; mx < modules && mx * 2 < rows[my].size(); ++mx)
      if (rows[my][mx * 2] == '#')
        for (std::uint32_t y = 0; y < kScale; ++y)
          for (std::uint32_t x = 0; x < kScale; ++x)
            image.pixels[std::size_t{my * kScale + y} * image.width + mx * kScale + x] = 0;
  return image;
}

std::vector<std::uint8_t> pgm(const GrayImage& image) {
  // Binary PGM: the size and the maximum value 255 as text, then one raw byte per pixel, row by
  // row.
  const std::string header = fmt::format("P5\n{} {}\n255\n", image.width, image.height);
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), image.pixels.begin(), image.pixels.end());
  return out;
}

// Luma that the studio-range conversion turns back into about the same gray.
std::uint8_t luma(std::uint8_t gray) { return static_cast<std::uint8_t>(16 + gray * 219 / 255); }

// Writes the image as one frame file of `format` into `dir`.
void write_frame(const fs::path& dir, const GrayImage& image, FrameFormat format) {
  // Raw pixel files have no header, so the size travels in the file name, and the extension tells
  // the format.
  const std::string size = fmt::format("{}x{}", image.width, image.height);
  std::vector<std::uint8_t> out;
  switch (format) {
    case FrameFormat::Gray: write_file(dir / ("frame." + size + ".gray"), image.pixels); return;
    case FrameFormat::Rgb:
    case FrameFormat::Bgr:
      for (auto g : image.pixels) out.insert(out.end(), {g, g, g});
      write_file(dir / ("frame." + size + (format == FrameFormat::Rgb ? ".rgb" : ".bgr")), out);
      return;
    // Two neighbouring pixels share one U and one V. 128 is neutral for both, so the pair stays
    // gray and just the two luma bytes differ.
    case FrameFormat::Yuyv:
      for (std::size_t i = 0; i + 1 < image.pixels.size(); i += 2)
        out.insert(out.end(), {luma(image.pixels[i]), 128, luma(image.pixels[i + 1]), 128});
      write_file(dir / ("frame." + size + ".yuyv"), out);
      return;
    case FrameFormat::Nv12:
      for (auto g : image.pixels) out.push_back(luma(g));
      // The full luma plane is followed by the chroma plane, one U and V pair per 2 x 2 block,
      // which is half as many bytes as there are pixels.
      out.resize(out.size() + image.pixels.size() / 2, 128);
      write_file(dir / ("frame." + size + ".nv12"), out);
      return;
    case FrameFormat::Mjpeg: {
      // The PGM for cjpeg lies beside the camera folder, not in it, so the folder camera cannot
      // take it for a frame.
      const fs::path source = dir.parent_path() / (dir.filename().string() + ".pgm");
      write_file(source, pgm(image));
      // An ASSERT leaves just this helper, not the calling test, which then goes on without a
      // frame file.
      ASSERT_EQ(std::system(fmt::format("cjpeg -grayscale -quality 90 -outfile '{}' '{}'", (dir / "frame.jpg").string(),
                                        source.string())
                                .c_str()),
                0);
      return;
    }
  }
}

// A fake clock that the worker's pauses move forward.
struct Clock {
  // Shared, because Clock is copied into the platform's functions: a pause moves the time through
  // one copy, and the time function reads it through another.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  // The least that a pause moves the clock, however short the pause asked for. A larger step lets
  // a test reach the time-out in fewer frames.
  std::chrono::milliseconds step{75};
};

// Keeps the messages of a worker in the order they were sent. The sender holds a pointer to this
// object, so the recorder must outlive the worker. Sending takes the lock but ends() and
// previews() do not, so they are for use once the worker has returned.
struct Recorder {
  std::mutex mutex;
  std::vector<CameraWorkerMessage> messages;
  CameraSender sender() {
    return [this](CameraWorkerMessage m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
      return true;
    };
  }
  std::vector<ScanEnd> ends() {
    std::vector<ScanEnd> out;
    for (auto& m : messages)
      if (auto* e = std::get_if<ScanEnd>(&m)) out.push_back(*e);
    return out;
  }
  std::vector<PreviewFrame> previews() {
    std::vector<PreviewFrame> out;
    for (auto& m : messages)
      if (auto* p = std::get_if<PreviewFrame>(&m)) out.push_back(*p);
    return out;
  }
};

// The real folder camera and the real QR reader with a fake clock, so a code that is never read
// ends in the time-out without a minute of waiting.
ScanPlatform folder_platform(const fs::path& dir, Clock clock) {
  return ScanPlatform{[dir] { return platform::make_folder_camera_source(dir); },
                      [] { return platform::make_qr_reader(); },
                      [c = clock.now] { return *c; },
                      [clock](std::chrono::milliseconds d) { *clock.now += std::max(d, clock.step); }};
}

class QrFolderCameraTest : public ::testing::TestWithParam<FrameFormat> {
 protected:
  void SetUp() override {
    if (!have_tool("qrencode") || !have_tool("cjpeg") || !have_tool("zbarimg"))
      GTEST_SKIP() << "qrencode, cjpeg or zbarimg is not installed (scripts/install-deps.sh test)";
    // The process id and the format number keep test programs and formats that run at the same
    // time out of each other's files.
    dir = fs::temp_directory_path() / fmt::format("zantle-qr-{}-{}", ::getpid(), static_cast<int>(GetParam()));
    // Process ids are reused, so an earlier run that was killed may have left a folder of this
    // name.
    fs::remove_all(dir);
    fs::create_directories(dir / "camera");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// A record text longer than one shown code holds, as the pairing screens show it.
std::string long_pairing_payload() {
  // 9 + 1,000 + 2 = 1,011 bytes, above the 858 that fit one code. They encode to 1,348 characters,
  // cut into 600, 600 and 148, hence the 3 frames that the tests expect.
  std::string payload = "{\"body\":\"";
  for (int i = 0; i < 1000; ++i) payload += "ZZZ0abc-_"[i % 9];
  return payload + "\"}";
}

TEST_P(QrFolderCameraTest, ReadsTheCodeAndZbarAgrees) {
  // The first of the frames the pairing screens show.
  const auto frames = *pairing_qr_frames(long_pairing_payload());
  ASSERT_EQ(frames.size(), 3u);
  const GrayImage image = qrencode_image(dir, frames[0]);
  ASSERT_GT(image.width, 0u);
  write_frame(dir / "camera", image, GetParam());

  Recorder recorder;
  std::atomic<bool> cancel{false};
  Clock clock;
  // Runs the scan to its end on this thread. The "string:" key selects the camera by its text id,
  // which for the folder camera is the folder's path.
  camera_scan_worker(recorder.sender(), "string:" + (dir / "camera").string(), cancel, folder_platform(dir / "camera", clock));
  const auto ends = recorder.ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].error) << ends[0].text;
  EXPECT_EQ(ends[0].text, frames[0]);

  // The independent reader sees the same text in what we wrote (the grayscale source and, for
  // MJPEG, the JPEG itself).
  const fs::path cross = GetParam() == FrameFormat::Mjpeg ? dir / "camera" / "frame.jpg" : dir / "check.pgm";
  // For the other formats zbarimg gets a PGM of the same gray image, since it could not open the
  // raw frame files. This confirms the drawn code independently of the format conversion.
  if (GetParam() != FrameFormat::Mjpeg) write_file(cross, pgm(image));
  // With --raw zbarimg prints the bare text without the symbol type in front and ends it with a
  // newline, so that newline belongs to the expected output.
  EXPECT_EQ(run(fmt::format("zbarimg -q --raw '{}'", cross.string())), frames[0] + "\n");
}

TEST(QrFolderCameraTransferTest, TheScannedFramesOfAShownTransferGiveThePayloadBack) {
  if (!have_tool("qrencode")) GTEST_SKIP() << "qrencode is not installed (scripts/install-deps.sh test)";
  const fs::path dir = fs::temp_directory_path() / fmt::format("zantle-qr-transfer-{}", ::getpid());
  fs::remove_all(dir);
  // Cleans up through a destructor, because a failing ASSERT returns from the middle of the test.
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  // The frames the showing device makes, scanned one by one in reverse order on the other device
  // and handed to the pairing input as a scan hands them: the same framing on both sides.
  const std::string payload = long_pairing_payload();
  const auto frames = *pairing_qr_frames(payload);
  ASSERT_EQ(frames.size(), 3u);
  PairingTransferState transfer;
  std::optional<PairingReceived> last;
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    // The folder is emptied for each scan. The last frame is shorter and gives a smaller image
    // under another file name, so old files would otherwise remain beside the new one.
    fs::remove_all(dir / "camera");
    // This also creates the parent folder, which qrencode_image needs for its input file on the
    // next line.
    fs::create_directories(dir / "camera");
    write_frame(dir / "camera", qrencode_image(dir, *frame), FrameFormat::Gray);
    Recorder recorder;
    std::atomic<bool> cancel{false};
    Clock clock;
    camera_scan_worker(recorder.sender(), "string:" + (dir / "camera").string(), cancel,
                       folder_platform(dir / "camera", clock));
    const auto ends = recorder.ends();
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_FALSE(ends[0].error) << ends[0].text;
    auto received = receive_pairing_text(transfer, ends[0].text);
    ASSERT_TRUE(received) << received.error();
    last = std::move(*received);
  }
  // Reaching this line means three frames were scanned and accepted. The transfer completes with
  // frame 1, the last in reverse order.
  ASSERT_TRUE(std::holds_alternative<PairingComplete>(*last));
  EXPECT_EQ(std::get<PairingComplete>(*last).payload, payload);
}

INSTANTIATE_TEST_SUITE_P(SixFormats, QrFolderCameraTest,
                         ::testing::Values(FrameFormat::Mjpeg, FrameFormat::Yuyv, FrameFormat::Nv12, FrameFormat::Gray,
                                           FrameFormat::Rgb, FrameFormat::Bgr));

// ---- scripted camera ----

struct ScriptedFrame {
  std::uint32_t width = 0, height = 0;
  FrameFormat format = FrameFormat::Gray;
  std::vector<std::uint8_t> bytes;
  std::vector<platform::QrCode> codes;  // what the reader finds in it
};

// What the fake camera does and what was done to it. Source, stream and reader hold references to
// one Script, so it must outlive the scan; the counters are read when the scan has ended.
struct Script {
  // Index 0 matches the key "index:0" that scan() uses by default.
  std::vector<CameraDevice> devices{{"Fake cam", 0u, std::nullopt}};
  bool enumerate_fails = false, open_fails = false, start_fails = false;
  std::deque<ScriptedFrame> frames;  // the last one repeats
  std::vector<std::vector<platform::QrCode>> seen;  // codes handed out, per read
  int opened = 0, stopped = 0, released = 0, read = 0;
  // The link between camera and reader: read_frame puts the codes of the current frame here, and
  // ScriptedReader returns them without looking at the image.
  std::vector<platform::QrCode> next_codes;
};

class ScriptedStream final : public platform::CameraStream {
 public:
  explicit ScriptedStream(Script& s) : s_(s) {}
  brisel::Result<void, std::string> start() override {
    // The detail in this text must not reach the user: EndsBeforeAndAtTheCamera expects a message
    // with the camera's name and advice only.
    if (s_.start_fails) return brisel::Err(std::string("device busy (0xZZZ0)"));
    return {};
  }
  brisel::Result<CameraFrame, std::string> read_frame() override {
    // An empty script is a camera that stops delivering. It returns before the counter, so reads
    // and releases still balance.
    if (s_.frames.empty()) return brisel::Err(std::string("gone"));
    ++s_.read;
    // The frame is kept in a member because the queue entry may be removed next; its bytes then
    // last until the following read, whether or not CameraFrame copies them.
    held_ = s_.frames.front();
    // The last frame is never removed, so a script of one frame can feed a scan for as long as it
    // runs.
    if (s_.frames.size() > 1) s_.frames.pop_front();
    s_.next_codes = held_.codes;
    return CameraFrame{held_.width, held_.height, held_.format, held_.bytes};
  }
  void release_frame() override { ++s_.released; }
  void stop() override { ++s_.stopped; }

 private:
  Script& s_;
  ScriptedFrame held_;
};

class ScriptedSource final : public platform::CameraSource {
 public:
  explicit ScriptedSource(Script& s) : s_(s) {}
  brisel::Result<std::vector<CameraDevice>, std::string> enumerate() override {
    if (s_.enumerate_fails) return brisel::Err(std::string("no access"));
    return s_.devices;
  }
  brisel::Result<std::unique_ptr<platform::CameraStream>, std::string> open(const CameraDevice&) override {
    // Counts attempts, including those that fail, so 0 proves that the worker did not get as far
    // as the camera.
    ++s_.opened;
    if (s_.open_fails) return brisel::Err(std::string("driver error"));
    return std::unique_ptr<platform::CameraStream>(std::make_unique<ScriptedStream>(s_));
  }

 private:
  Script& s_;
};

class ScriptedReader final : public platform::QrReader {
 public:
  explicit ScriptedReader(Script& s) : s_(s) {}
  std::vector<platform::QrCode> read(const GrayImage&) override { return s_.next_codes; }

 private:
  Script& s_;
};

// The functions keep a reference to the script, so it must outlive the platform and its copies.
// The default clock is made anew for each call, so scans do not share time unless a test passes a
// clock.
ScanPlatform scripted(Script& s, Clock clock = {}) {
  return ScanPlatform{[&s] { return std::unique_ptr<platform::CameraSource>(std::make_unique<ScriptedSource>(s)); },
                      [&s] { return std::unique_ptr<platform::QrReader>(std::make_unique<ScriptedReader>(s)); },
                      [c = clock.now] { return *c; },
                      [clock](std::chrono::milliseconds d) { *clock.now += std::max(d, clock.step); }};
}

platform::QrCode code(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// An even gray image whose byte count fits its size, so it passes the frame checks. The codes are
// attached by hand, not drawn.
ScriptedFrame gray(std::uint32_t w, std::uint32_t h, std::vector<platform::QrCode> codes = {}) {
  return {w, h, FrameFormat::Gray, std::vector<std::uint8_t>(std::size_t{w} * h, 200), std::move(codes)};
}

// Runs one scan on the calling thread and returns its end. Exactly one end message is expected; if
// none came, an empty ScanEnd lets the caller's checks fail without indexing an empty list.
ScanEnd scan(Script& s, const std::string& key = "index:0", Clock clock = {}) {
  Recorder recorder;
  std::atomic<bool> cancel{false};
  camera_scan_worker(recorder.sender(), key, cancel, scripted(s, clock));
  auto ends = recorder.ends();
  EXPECT_EQ(ends.size(), 1u);
  return ends.empty() ? ScanEnd{} : ends[0];
}

TEST(QrScanTest, FrameLimitsAndPayloadAcceptance) {
  struct Case {
    const char* name;
    std::vector<ScriptedFrame> frames;
    bool error;
    std::string text;
  };
  const std::string big(16385, 'a');
  // The longest payload that is accepted; the one above is a single byte longer, so the pair pins
  // down the limit.
  const std::string max(16384, 'a');
  // 8193 x 1 breaks the limit on a side although it has few pixels; 4096 x 4097 has allowed sides
  // but 16,781,312 pixels. The frames to be skipped carry the code "no", which the scripted reader
  // would return if it were asked, so the result "yes" shows that they never reached it.
  std::vector<Case> cases = {
      {"8193 wide", {{8193, 1, FrameFormat::Gray, std::vector<std::uint8_t>(8193, 1), {}}}, true,
       "The camera returned an unsupported frame size."},
      {"4096 x 4097", {{4096, 4097, FrameFormat::Gray, std::vector<std::uint8_t>(1, 1), {}}}, true,
       "The camera returned an unsupported or oversized frame."},
      {"no bytes", {{2, 2, FrameFormat::Gray, {}, {}}}, true, "The camera returned an unsupported or oversized frame."},
      {"gray longer than its size", {{2, 2, FrameFormat::Gray, std::vector<std::uint8_t>(5, 1), {}}}, true,
       "The camera returned an invalid image frame."},
      {"tab accepted", {gray(4, 4, {code("\t")})}, false, "\t"},
      {"escape skipped, then the next code",
       {gray(4, 4, {code("a\x1b"), std::nullopt, code("next")})}, false, "next"},
      {"C1 control skipped", {gray(4, 4, {code("\xc2\x85"), code("ok")})}, false, "ok"},
      {"not UTF-8 skipped", {gray(4, 4, {code("\xff"), code("ok")})}, false, "ok"},
      {"16385 bytes skipped, 16384 taken", {gray(4, 4, {code(big)}), gray(4, 4, {code(max)})}, false, max},
      {"odd NV12 skipped", {{3, 2, FrameFormat::Nv12, std::vector<std::uint8_t>(9, 1), {code("no")}}, gray(2, 2, {code("yes")})},
       false, "yes"},
      {"short RGB skipped", {{2, 2, FrameFormat::Rgb, std::vector<std::uint8_t>(9, 1), {code("no")}}, gray(2, 2, {code("yes")})},
       false, "yes"},
      {"broken JPEG skipped",
       {{2, 2, FrameFormat::Mjpeg, std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}, {code("no")}}, gray(2, 2, {code("yes")})},
       false, "yes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.frames.assign(c.frames.begin(), c.frames.end());
    const auto end = scan(s);
    EXPECT_EQ(end.error, c.error);
    EXPECT_EQ(end.text, c.text);
    // The camera is stopped exactly once, whether the scan ended with a text or with an error.
    EXPECT_EQ(s.stopped, 1);
    EXPECT_EQ(s.released, s.read);  // every frame goes back to the camera
  }
}

TEST(QrScanTest, EndsBeforeAndAtTheCamera) {
  {
    Script s;
    Recorder recorder;
    // Cancelled before the worker starts: it still reports an end, but the camera is not opened.
    std::atomic<bool> cancel{true};
    camera_scan_worker(recorder.sender(), "index:0", cancel, scripted(s));
    ASSERT_EQ(recorder.ends().size(), 1u);
    EXPECT_EQ(recorder.ends()[0].text, "Camera scan cancelled.");
    EXPECT_EQ(s.opened, 0);
  }
  {
    Script s;
    // Two cameras exist and neither has index 3. The worker reports this instead of falling back
    // to another camera.
    s.devices = {{"A", 0u, std::nullopt}, {"B", 1u, std::nullopt}};
    EXPECT_EQ(scan(s, "index:3").text,
              "The selected camera is no longer available. Refresh the camera list and try again.");
    EXPECT_EQ(s.opened, 0);
  }
  Script listing;
  listing.enumerate_fails = true;
  EXPECT_EQ(scan(listing).text, kCameraListFailed);
  Script opening;
  opening.open_fails = true;
  // The message names the camera from the list and leaves out the driver's own text, "driver
  // error".
  EXPECT_EQ(scan(opening).text, "Could not open Fake cam.");
  Script starting;
  starting.start_fails = true;
  EXPECT_EQ(scan(starting).text, "Could not start Fake cam. Check camera permissions and close other camera apps.");
  Script stalled;  // no frames at all
  EXPECT_EQ(scan(stalled).text, "The Windows camera stopped returning frames.");
  // A failed read still stops the stream that had been started.
  EXPECT_EQ(stalled.stopped, 1);
}

TEST(QrScanTest, TimesOutAfterSixtySecondsOnTheClock) {
  Script s;
  s.frames = {gray(640, 480)};
  Clock clock;
  // Each pause now moves the clock by at least a second. Frames are read at 0, 1, up to 59
  // seconds, which makes 60, and at 60 seconds the scan gives up.
  clock.step = std::chrono::seconds(1);
  Recorder recorder;
  std::atomic<bool> cancel{false};
  camera_scan_worker(recorder.sender(), "index:0", cancel, scripted(s, clock));
  ASSERT_EQ(recorder.ends().size(), 1u);
  EXPECT_EQ(recorder.ends()[0].text, "No QR code was read within 60 seconds.");
  EXPECT_EQ(s.read, 60);  // one frame per second of fake time
  const auto previews = recorder.previews();
  ASSERT_EQ(previews.size(), 60u);
  EXPECT_EQ(previews[0].width, 320u);
  EXPECT_EQ(previews[0].height, 240u);
  // Three bytes per pixel, although the source is gray: 320 x 240 x 3 = 230,400.
  EXPECT_EQ(previews[0].rgb.size(), 320u * 240 * 3);
  EXPECT_EQ(s.stopped, 1);
}

TEST(QrScanTest, PreviewSizesAndPixels) {
  struct Case {
    std::uint32_t w, h, pw, ph;
  };
  // The preview fits into 320 x 240 with its proportions kept. 1920 x 1080 shrinks by 6 to 320 x
  // 180, and 200 x 100 is not enlarged. For 8192 x 1 the height would round down to 0 and is held
  // at 1.
  for (auto c : {Case{640, 480, 320, 240}, Case{1920, 1080, 320, 180}, Case{200, 100, 200, 100}, Case{8192, 1, 320, 1},
                 Case{1, 8192, 1, 240}}) {
    GrayImage image{c.w, c.h, std::vector<std::uint8_t>(std::size_t{c.w} * c.h)};
    // 251 does not divide the wider widths here, so rows start at different values (640 leaves
    // 138) and a sample from a wrong row or column is likely to show.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i % 251);
    const auto p = make_preview(image);
    EXPECT_EQ(p.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.ph) << c.w << "x" << c.h;
    ASSERT_EQ(p.rgb.size(), std::size_t{p.width} * p.height * 3);
    // The last preview pixel samples image pixel (x * w / pw, y * h / ph).
    const std::size_t x = p.width - 1, y = p.height - 1;
    // For 640 x 480 the last preview pixel (319, 239) samples (638, 478), which is index 306,558
    // and value 87.
    const auto expected = image.pixels[(y * c.h / p.height) * c.w + x * c.w / p.width];
    // First and third channel both equal the gray value, so the preview is gray whichever order
    // the colours are in.
    EXPECT_EQ(p.rgb[(y * p.width + x) * 3], expected);
    EXPECT_EQ(p.rgb[(y * p.width + x) * 3 + 2], expected);
  }
}

TEST(QrScanTest, GrayConversions) {
  // YUYV: studio black and white, and a saturated colour clamps before the average.
  const std::vector<std::uint8_t> yuyv{16, 128, 235, 128};
  auto g = frame_to_gray({2, 1, FrameFormat::Yuyv, yuyv});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->pixels, (std::vector<std::uint8_t>{0, 255}));
  const std::vector<std::uint8_t> red{81, 90, 81, 240};  // R = 255 (clamped), G = 0, B = 0 ... averaged
  g = frame_to_gray({2, 1, FrameFormat::Yuyv, red});
  ASSERT_TRUE(g);
  // c = 65, d = -38 and e = 112. Red gives 255, green 0, and blue comes to -1, which clamps to 0,
  // so the average is 85. Averaging before the clamp would give 84.
  const int c = 81 - 16, d = 90 - 128, e = 240 - 128;
  const int r = std::clamp((298 * c + 409 * e + 128) >> 8, 0, 255), gg = std::clamp((298 * c - 100 * d - 208 * e + 128) >> 8, 0, 255),
            b = std::clamp((298 * c + 516 * d + 128) >> 8, 0, 255);
  EXPECT_EQ(g->pixels[0], (r + gg + b) / 3);
  // A 2 x 1 YUYV frame is exactly 4 bytes. Six are refused too, so extra bytes are not ignored.
  EXPECT_FALSE(frame_to_gray({2, 1, FrameFormat::Yuyv, std::vector<std::uint8_t>(6, 1)}));
  EXPECT_FALSE(frame_to_gray({4, 1, FrameFormat::Yuyv, yuyv}));  // shorter than its size
  // NV12: one chroma pair per 2x2 block.
  std::vector<std::uint8_t> nv12{16, 235, 16, 235, 128, 128};
  g = frame_to_gray({2, 2, FrameFormat::Nv12, nv12});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->pixels, (std::vector<std::uint8_t>{0, 255, 0, 255}));
  nv12.pop_back();
  EXPECT_FALSE(frame_to_gray({2, 2, FrameFormat::Nv12, nv12}));
  // RGB and BGR average the same way; rounding down.
  const std::vector<std::uint8_t> rgb{1, 1, 2, 255, 0, 0};
  EXPECT_EQ(frame_to_gray({2, 1, FrameFormat::Bgr, rgb})->pixels, (std::vector<std::uint8_t>{1, 85}));
}

TEST(QrScanTest, CameraListAndKeys) {
  Script s;
  // One camera is known by its text id and the other by its index, so both kinds of key appear in
  // the list.
  s.devices = {{"Front", std::nullopt, "/dev/video0"}, {"Back", 4u, std::nullopt}};
  Recorder recorder;
  camera_list_worker(recorder.sender(), scripted(s));
  ASSERT_EQ(recorder.messages.size(), 1u);
  const auto& list = std::get<CameraList>(recorder.messages[0]).cameras;
  ASSERT_TRUE(list.has_value());
  // The number in the label is the place in the list, counted from 1, while the key carries the
  // camera's own id. "Back" is therefore camera 2 with the key "index:4", and a scan must be given
  // the key.
  EXPECT_EQ(*list, (std::vector<CameraEntry>{{"Front (camera 1)", "string:/dev/video0"}, {"Back (camera 2)", "index:4"}}));
  s.enumerate_fails = true;
  camera_list_worker(recorder.sender(), scripted(s));
  // The recorder still holds the first list, so the failed one is the second message. The failure
  // arrives inside a CameraList, not as a separate kind of message.
  EXPECT_EQ(std::get<CameraList>(recorder.messages[1]).cameras.error(), kCameraListFailed);
}

TEST(QrScanTest, DroppingTheScanCancelsAndJoinsIt) {
  // The script and the variables below are declared before the inner scope, because the scan's
  // thread uses them by reference until it is joined.
  Script s;
  s.frames = {gray(8, 8)};
  std::promise<void> first_preview;
  // Previews keep coming, and setting a promise twice throws. The exchange lets just the first one
  // through.
  std::atomic<bool> told{false};
  std::atomic<int> ends{0};
  std::string end_text;
  {
    ScanPlatform p = scripted(s);
    p.pause = [](std::chrono::milliseconds) {};  // real time stands still: only the cancel ends it
    CameraScan running(
        [&](CameraWorkerMessage m) {
          if (std::holds_alternative<PreviewFrame>(m) && !told.exchange(true)) first_preview.set_value();
          if (auto* e = std::get_if<ScanEnd>(&m)) {
            // A plain string is enough here: the scan's thread writes it, and the test reads it
            // after the join.
            end_text = e->text;
            ++ends;
          }
          return true;
        },
        "index:0", p);
    // Waits until the scan is really running, so the drop cancels it in mid-scan and not before it
    // starts. The bound turns a scan without previews into a failure instead of a hang.
    ASSERT_EQ(first_preview.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }  // joined here
  // Cancelling by destruction still sends exactly one end message, and it arrives before the
  // destructor returns.
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(end_text, "Camera scan cancelled.");
  EXPECT_EQ(s.stopped, 1);
}

TEST(QrScanTest, SplitsPayloadTextIntoFrames) {
  // 1,201 characters cut at 600 leave a last piece of one character; short remainders are neither
  // dropped nor padded.
  const auto pieces = split_qr_frames(std::string(1201, 'x'), 600);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 600u);
  EXPECT_EQ(pieces[1].size(), 600u);
  EXPECT_EQ(pieces[2], "x");
  // An empty text gives no pieces at all, not one empty piece.
  EXPECT_TRUE(split_qr_frames("", 600).empty());
  EXPECT_EQ(split_qr_frames("abc", 1), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_qr_frames("abc", 600), (std::vector<std::string>{"abc"}));
}

}  // namespace
}  // namespace zantle::qr_scan
