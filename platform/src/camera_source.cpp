/*
 * Supplies camera frames from V4L2 devices or from a folder of image files, behind the same source
 * and stream interfaces. A caller lists the devices, opens one by its identifier, starts the
 * stream, then reads and releases frames in turn until it stops. Folder frames are parsed from
 * files and repeat in path order. V4L2 frames lie in driver buffers mapped into the process, and a
 * buffer must be released before the driver can fill it again. Failures of these steps come back
 * as error text in the result, and an environment variable picks the source for the platform
 * default.
 */
#include "platform/src/camera_source.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zantle::platform {
namespace {

namespace fs = std::filesystem;
using brisel::Err;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Accepts a text only if all of it is one decimal number that fits: "640" gives 640, while "",
// "-1", "12a" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// ---- folder source ----

struct FolderFrame {
  // Both sizes stay 0 for a JPEG in which no frame header is found.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FrameFormat format = FrameFormat::Gray;
  std::vector<std::uint8_t> bytes;
};

// "P5"/"P6" header: magic, width, height, maxval (255), one whitespace byte, then the samples.
brisel::Result<FolderFrame, std::string> parse_netpbm(std::vector<std::uint8_t> file, FrameFormat format) {
  // Skips the two magic bytes, which the caller has already checked.
  std::size_t at = 2;
  std::uint32_t values[3] = {};
  for (auto& value : values) {
    // Whitespace and comments may alternate, so this repeats until neither follows. A comment is
    // skipped up to its newline, which the next round takes as whitespace.
    for (;;) {
      while (at < file.size() && std::isspace(file[at])) ++at;
      if (at < file.size() && file[at] == '#') {
        while (at < file.size() && file[at] != '\n') ++at;
        continue;
      }
      break;
    }
    const std::size_t start = at;
    while (at < file.size() && std::isdigit(file[at])) ++at;
    // If no digit follows, the text is empty and parse_u32 refuses it, so a missing number ends
    // here as well.
    auto parsed = parse_u32(std::string_view(reinterpret_cast<const char*>(file.data()) + start, at - start));
    if (!parsed) return Err(std::string("The image header is malformed."));
    value = *parsed;
  }
  if (values[2] != 255 || at >= file.size()) return Err(std::string("The image header is malformed."));
  // Steps over exactly one byte, since the first samples may happen to look like whitespace. For
  // "P5\n4 2\n255\n" the last digit is at 9, so at is 10 here and the samples start at 11.
  ++at;
  FolderFrame frame{values[0], values[1], format, {}};
  frame.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
  return frame;
}

brisel::Result<FolderFrame, std::string> load_folder_frame(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Err(fmt::format("Could not read {}.", path.filename().string()));
  // Checked before the buffer is allocated, so a huge file costs no memory.
  if (size > kMaxFolderFrameBytes) return Err(fmt::format("{} is too large.", path.filename().string()));
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size())))
    return Err(fmt::format("Could not read {}.", path.filename().string()));
  const std::string ext = lower(path.extension().string());
  if (ext == ".jpg" || ext == ".jpeg") {
    // The reported size is the JPEG's own; the decoder checks it again.
    FolderFrame frame{0, 0, FrameFormat::Mjpeg, std::move(file)};
    // Walks the JPEG segments from just after the two-byte start marker. The bound keeps every
    // read below, up to i + 8, inside the file.
    for (std::size_t i = 2; i + 9 < frame.bytes.size();) {
      if (frame.bytes[i] != 0xFF) break;
      const std::uint8_t marker = frame.bytes[i + 1];
      const std::size_t len = (std::size_t{frame.bytes[i + 2]} << 8) | frame.bytes[i + 3];
      // These markers are the frame headers, which carry the image size. C4, C8 and CC lie in the
      // same range but mean other things.
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        // After the marker and length comes one precision byte, then height and width with the
        // high byte first: 01 E0 02 80 is 480 high and 640 wide.
        frame.height = (std::uint32_t{frame.bytes[i + 5]} << 8) | frame.bytes[i + 6];
        frame.width = (std::uint32_t{frame.bytes[i + 7]} << 8) | frame.bytes[i + 8];
        break;
      }
      // The length counts its own two bytes but not the marker's two. A segment at 2 with length
      // 16 is followed by the next one at 20.
      i += 2 + len;
    }
    return frame;
  }
  if (file.size() >= 2 && file[0] == 'P' && (file[1] == '5' || file[1] == '6') && (ext == ".pgm" || ext == ".ppm")) {
    // The magic, not the extension, decides the format. It is read before the file's bytes are
    // moved away in the next line.
    const FrameFormat format = file[1] == '5' ? FrameFormat::Gray : FrameFormat::Rgb;
    return parse_netpbm(std::move(file), format);
  }
  // "<name>.<W>x<H>.<format>"
  static const std::pair<std::string_view, FrameFormat> raw[] = {{".yuyv", FrameFormat::Yuyv},
                                                                 {".nv12", FrameFormat::Nv12},
                                                                 {".gray", FrameFormat::Gray},
                                                                 {".rgb", FrameFormat::Rgb},
                                                                 {".bgr", FrameFormat::Bgr}};
  for (const auto& [suffix, format] : raw) {
    if (ext != suffix) continue;
    // For "shot.640x480.yuyv" the stem is "shot.640x480" and its extension ".640x480". The x is at
    // 4, so the width is the three characters from 1 and the height is the rest after the x.
    const std::string size_text = lower(path.stem().extension().string());
    const auto x = size_text.find('x');
    // Position 0 is the dot, so x is at least 1 and x - 1 below cannot wrap around. A break here
    // ends in the error after the loop, as no other suffix can match.
    if (size_text.size() < 2 || x == std::string::npos) break;
    auto w = parse_u32(std::string_view(size_text).substr(1, x - 1));
    auto h = parse_u32(std::string_view(size_text).substr(x + 1));
    if (!w || !h) break;
    return FolderFrame{*w, *h, format, std::move(file)};
  }
  return Err(fmt::format("{} is not a camera frame file.", path.filename().string()));
}

// Looks at the extension alone; the contents are examined when the frame is read.
bool is_frame_file(const fs::path& p) {
  static const std::string_view exts[] = {".jpg", ".jpeg", ".pgm", ".ppm", ".yuyv", ".nv12", ".gray", ".rgb", ".bgr"};
  const std::string ext = lower(p.extension().string());
  return std::find(std::begin(exts), std::end(exts), ext) != std::end(exts);
}

class FolderStream final : public CameraStream {
 public:
  explicit FolderStream(std::vector<fs::path> files) : files_(std::move(files)) {}
  brisel::Result<void, std::string> start() override {
    if (files_.empty()) return Err(std::string("The image folder holds no frames."));
    started_ = true;
    return {};
  }
  brisel::Result<CameraFrame, std::string> read_frame() override {
    if (!started_) return Err(std::string("The stream is not started."));
    // Wraps around, so three files play as 0, 1, 2, 0. start() refuses an empty list, which keeps
    // the divisor above zero.
    auto frame = load_folder_frame(files_[next_ % files_.size()]);
    // Moves on before the error check, so a broken file costs one failed read and the next call
    // tries the file after it.
    ++next_;
    if (!frame) return Err(frame.error());
    held_ = std::move(*frame);
    return CameraFrame{held_.width, held_.height, held_.format, held_.bytes};
  }
  void release_frame() override { held_ = FolderFrame{}; }
  // The position is kept, so a stream started again goes on with the next file.
  void stop() override { started_ = false; }

 private:
  std::vector<fs::path> files_;
  std::size_t next_ = 0;
  bool started_ = false;
  FolderFrame held_;
};

class FolderSource final : public CameraSource {
 public:
  explicit FolderSource(fs::path folder) : folder_(std::move(folder)) {}
  brisel::Result<std::vector<CameraDevice>, std::string> enumerate() override {
    std::error_code ec;
    if (!fs::is_directory(folder_, ec)) return Err(fmt::format("The camera folder {} does not exist.", folder_.string()));
    // The folder as a whole is one camera. Its full path is the identifier that open() compares.
    return std::vector<CameraDevice>{{folder_.filename().string(), std::nullopt, folder_.string()}};
  }
  brisel::Result<std::unique_ptr<CameraStream>, std::string> open(const CameraDevice& device) override {
    if (device.identifier != folder_.string()) return Err(std::string("No such camera."));
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && is_frame_file(it->path())) files.push_back(it->path());
    }
    if (ec) return Err(fmt::format("Could not list {}: {}", folder_.string(), ec.message()));
    // Directory order is unspecified, so sorting fixes the playing order. It compares text:
    // "10.pgm" comes before "2.pgm".
    std::sort(files.begin(), files.end());
    return std::unique_ptr<CameraStream>(std::make_unique<FolderStream>(std::move(files)));
  }

 private:
  fs::path folder_;
};

// ---- V4L2 ----

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  // A signal can interrupt the call before it does its work, in which case it is simply made
  // again.
  do r = ::ioctl(fd, request, arg);
  while (r == -1 && errno == EINTR);
  return r;
}

// Reads errno, so call it directly after the failed call, before anything else can overwrite it.
// In a return statement the text is built before local destructors run.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to a new owner and leaves -1 behind, so the destructor closes nothing.
  int release() { return std::exchange(fd, -1); }
};

// Covers the same formats as the preferred list in V4l2Source::open. Keep the two in step: a
// format missing here is refused there after the device has accepted it.
std::optional<FrameFormat> frame_format_of(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG: return FrameFormat::Mjpeg;
    case V4L2_PIX_FMT_YUYV: return FrameFormat::Yuyv;
    case V4L2_PIX_FMT_NV12: return FrameFormat::Nv12;
    case V4L2_PIX_FMT_GREY: return FrameFormat::Gray;
    case V4L2_PIX_FMT_RGB24: return FrameFormat::Rgb;
    case V4L2_PIX_FMT_BGR24: return FrameFormat::Bgr;
    default: return std::nullopt;
  }
}

class V4l2Stream final : public CameraStream {
 public:
  // Takes over the descriptor, which the destructor closes. map_buffers() must succeed before
  // start() has any buffers to queue.
  V4l2Stream(int fd, std::uint32_t width, std::uint32_t height, FrameFormat format)
      : fd_(fd), width_(width), height_(height), format_(format) {}
  ~V4l2Stream() override {
    // Streaming stops before the buffers are unmapped, and the descriptor they came from is closed
    // last.
    stop();
    for (auto& b : buffers_) ::munmap(b.first, b.second);
    ::close(fd_);
  }
  brisel::Result<void, std::string> map_buffers() {
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) return Err(errno_text("VIDIOC_REQBUFS"));
    // The driver may grant a different number than the four asked for and writes it back to
    // req.count, so the loop follows that.
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) return Err(errno_text("VIDIOC_QUERYBUF"));
      void* p = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      if (p == MAP_FAILED) return Err(errno_text("mmap"));
      // Recorded one by one, so if a later buffer fails the destructor unmaps exactly those that
      // were mapped.
      buffers_.emplace_back(p, buf.length);
    }
    return {};
  }
  brisel::Result<void, std::string> start() override {
    // The driver fills queued buffers only, so all are handed over before streaming is turned on.
    // This also holds for a restart, since turning streaming off empties the queue.
    for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0) return Err(errno_text("VIDIOC_QBUF"));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return Err(errno_text("VIDIOC_STREAMON"));
    streaming_ = true;
    return {};
  }
  brisel::Result<CameraFrame, std::string> read_frame() override {
    if (!streaming_) return Err(std::string("The stream is not started."));
    pollfd p{fd_, POLLIN, 0};
    // A live camera delivers a frame well within this; a stalled one ends the scan.
    const int ready = ::poll(&p, 1, 5000);
    if (ready <= 0) return Err(ready == 0 ? std::string("No frame within 5 seconds.") : errno_text("poll"));
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0) return Err(errno_text("VIDIOC_DQBUF"));
    // The index comes from the driver and is checked before it is used to look up a mapping.
    if (buf.index >= buffers_.size()) return Err(std::string("The driver returned an unknown buffer."));
    held_ = buf;
    const auto& mapped = buffers_[buf.index];
    // A compressed frame usually fills just part of its buffer. The size is also capped at the
    // mapped length, so the frame never reaches past the mapping.
    const std::size_t used = std::min<std::size_t>(buf.bytesused, mapped.second);
    return CameraFrame{width_, height_, format_, {static_cast<const std::uint8_t*>(mapped.first), used}};
  }
  void release_frame() override {
    // Nothing is held before the first read, after an earlier release or after stop(), so
    // releasing then does nothing.
    if (!held_) return;
    (void)xioctl(fd_, VIDIOC_QBUF, &*held_);
    held_.reset();
  }
  void stop() override {
    // Makes a second stop harmless; the destructor calls this whether or not the caller did.
    if (!streaming_) return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    (void)xioctl(fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
    // Turning streaming off has already taken every buffer back from the queue, so the held one
    // must not be queued by a later release.
    held_.reset();
  }

 private:
  int fd_;
  std::uint32_t width_, height_;
  FrameFormat format_;
  std::vector<std::pair<void*, std::size_t>> buffers_;
  std::optional<v4l2_buffer> held_;
  bool streaming_ = false;
};

class V4l2Source final : public CameraSource {
 public:
  explicit V4l2Source(fs::path folder) : folder_(std::move(folder)) {}
  brisel::Result<std::vector<CameraDevice>, std::string> enumerate() override {
    std::error_code ec;
    std::vector<std::pair<std::uint32_t, fs::path>> nodes;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("video")) continue;
      // Keeps the number so that the sort below is numeric: video2 comes before video10. Names
      // without a plain number after "video" are passed over.
      if (auto n = parse_u32(std::string_view(name).substr(5))) nodes.emplace_back(*n, it->path());
    }
    if (ec) return Err(fmt::format("Could not list {}: {}", folder_.string(), ec.message()));
    std::sort(nodes.begin(), nodes.end());
    std::vector<CameraDevice> out;
    for (const auto& [n, path] : nodes) {
      Fd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      // A node that cannot be opened or queried is left out, so that it does not spoil the whole
      // listing.
      if (fd.fd < 0) continue;
      v4l2_capability cap{};
      if (xioctl(fd.fd, VIDIOC_QUERYCAP, &cap) < 0) continue;
      // One device can have several nodes. When device_caps is filled in, it describes this node,
      // while capabilities covers the device as a whole.
      const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
      const char* card = reinterpret_cast<const char*>(cap.card);
      // The name sits in a fixed-size array, so the length search is bounded by that size.
      out.push_back({std::string(card, strnlen(card, sizeof cap.card)), std::nullopt, path.string()});
    }
    return out;
  }
  brisel::Result<std::unique_ptr<CameraStream>, std::string> open(const CameraDevice& device) override {
    if (!device.identifier) return Err(std::string("No such camera."));
    Fd fd(::open(device.identifier->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) return Err(errno_text("open"));
    // The first of the allowed formats the device offers, at the size it is set to.
    static const std::uint32_t preferred[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV,  V4L2_PIX_FMT_NV12,
                                              V4L2_PIX_FMT_GREY,  V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24};
    std::vector<std::uint32_t> offered;
    // The driver refuses the first index past its list, which ends the loop; 64 bounds it in any
    // case.
    for (std::uint32_t i = 0; i < 64; ++i) {
      v4l2_fmtdesc desc{};
      desc.index = i;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd.fd, VIDIOC_ENUM_FMT, &desc) < 0) break;
      offered.push_back(desc.pixelformat);
    }
    // The order of preferred wins, not the device's: a camera that lists YUYV before MJPEG still
    // gets MJPEG.
    auto chosen = std::find_first_of(std::begin(preferred), std::end(preferred), offered.begin(), offered.end());
    if (chosen == std::end(preferred)) return Err(std::string("The camera offers none of the supported formats."));
    struct v4l2_format spec{};
    spec.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Starts from the current settings and changes the pixel format alone, which keeps the size
    // the device is set to.
    if (xioctl(fd.fd, VIDIOC_G_FMT, &spec) < 0) return Err(errno_text("VIDIOC_G_FMT"));
    spec.fmt.pix.pixelformat = *chosen;
    if (xioctl(fd.fd, VIDIOC_S_FMT, &spec) < 0) return Err(errno_text("VIDIOC_S_FMT"));
    // The driver may adjust the request and writes back what it really set, so format, width and
    // height are all taken from its answer.
    auto format = frame_format_of(spec.fmt.pix.pixelformat);
    if (!format) return Err(std::string("The camera did not accept a supported format."));
    auto stream = std::make_unique<V4l2Stream>(fd.release(), spec.fmt.pix.width, spec.fmt.pix.height, *format);
    // The stream owns the descriptor by now, so on failure its destructor unmaps and closes
    // everything.
    if (auto mapped = stream->map_buffers(); !mapped) return Err(mapped.error());
    return std::unique_ptr<CameraStream>(std::move(stream));
  }

 private:
  fs::path folder_;
};

}  // namespace

std::unique_ptr<CameraSource> make_v4l2_camera_source(std::filesystem::path device_folder) {
  return std::make_unique<V4l2Source>(std::move(device_folder));
}

std::unique_ptr<CameraSource> make_folder_camera_source(std::filesystem::path folder) {
  return std::make_unique<FolderSource>(std::move(folder));
}

std::unique_ptr<CameraSource> open_platform_camera_source() {
  const char* folder = std::getenv("ZANTLE_CAMERA_FOLDER");
  // A variable that is set but empty counts as not set.
  if (folder && *folder) return make_folder_camera_source(folder);
  return make_v4l2_camera_source();
}

}  // namespace zantle::platform
