// Received files on the desktop: the preview's decoding and scaling of a 2000 x 1500 JPEG against
// libjpeg-turbo decoding the same bytes with the same scaling; and saving an 8 MiB file through the
// handler (broker answers parsed and decoded piece by piece, written, flushed) against one raw write
// and fsync of the same bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "platform/src/image_decoder.hpp"
#include "src/conversations/desktop/file_handlers.hpp"
#include "src/window/recording_window.hpp"

namespace bench_attachment_views {
namespace {

using namespace zantle;

const std::uint32_t kJpegWidth = brisel::bench::fixture_size<std::uint32_t>(2000, 200);
const std::uint32_t kJpegHeight = brisel::bench::fixture_size<std::uint32_t>(1500, 150);
// The second size is 98311 bytes, two blocks of 49152 and 7 more, so cutting it into blocks of
// that length leaves a short tail.
const std::size_t kSaveBytes = brisel::bench::fixture_size<std::size_t>(8388608, 49152 * 2 + 7);

// A photo-like JPEG (smooth gradients) made with libjpeg in memory.
const std::vector<std::uint8_t>& bench_jpeg() {
  // Encoded on the first call and then kept, so both preview benchmarks decode the same bytes and
  // the encoding stays outside their loops.
  static const std::vector<std::uint8_t> bytes = [] {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Starting from a null pointer, libjpeg allocates the output itself and may move it as it
    // grows; out and size are final only after jpeg_finish_compress.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = kJpegWidth;
    info.image_height = kJpegHeight;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set before. They also reset the
    // quantisation tables, so the quality comes after.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 85, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(std::size_t{kJpegWidth} * 3);
    while (info.next_scanline < info.image_height) {
      const std::uint32_t y = info.next_scanline;
      for (std::uint32_t x = 0; x < kJpegWidth; ++x) {
        // Red grows with x and green with y: at x = 1000 of 2000, red is 1000 * 255 / 2000 = 127.
        // Blue follows x + y and starts again at 0 every 256 steps.
        row[x * 3 + 0] = static_cast<std::uint8_t>(x * 255 / kJpegWidth);
        row[x * 3 + 1] = static_cast<std::uint8_t>(y * 255 / kJpegHeight);
        row[x * 3 + 2] = static_cast<std::uint8_t>((x + y) & 255);
      }
      JSAMPROW p = row.data();
      jpeg_write_scanlines(&info, &p, 1);
    }
    jpeg_finish_compress(&info);
    // The bytes are copied out before the buffer goes: jpeg_destroy_compress does not release
    // memory handed out by jpeg_mem_dest, so it is freed separately.
    std::vector<std::uint8_t> result(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return result;
  }();
  return bytes;
}

void BM_PreviewDecodeAndScale(benchmark::State& state) {
  const auto& jpeg = bench_jpeg();
  for (auto _ : state) {
    auto image = platform::decode_image(jpeg);
    if (!image) return state.SkipWithError("the JPEG does not decode");
    // The target size follows from the decoded image's own size, so it is worked out inside the
    // loop, as in the floor below.
    const auto [w, h] = platform::fit_within(image->width, image->height, desktop::kPreviewWidth,
                                             desktop::kPreviewHeight);
    auto scaled = platform::resample(*image, w, h);
    // Wiping the full-size pixels is part of the measured time; the libjpeg floor has no such
    // step.
    brisel::secure_wipe(image->pixels.data(), image->pixels.size());
    benchmark::DoNotOptimize(scaled.pixels.data());
  }
}
ZANTLE_BENCHMARK(BM_PreviewDecodeAndScale);

// The floor: libjpeg-turbo's own decode to RGBA, then the same scaling.
void BM_PreviewLibjpegFloor(benchmark::State& state) {
  const auto& jpeg = bench_jpeg();
  for (auto _ : state) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr err{};
    // The standard handler ends the process on a fatal error, so this loop needs no failure branch
    // of its own. The input is the JPEG made above.
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Reading the header picks a default output format, so the choice has to come after it and
    // before decompression starts. This libjpeg-turbo format writes four bytes per pixel.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    // The output size is settled once decompression has started. At 2000 x 1500 the buffer takes
    // 2000 * 1500 * 4 = 12000000 bytes.
    platform::RgbaImage image{info.output_width, info.output_height, {}};
    image.pixels.resize(std::size_t{image.width} * image.height * 4);
    while (info.output_scanline < info.output_height) {
      // output_scanline moves on with each line read, so it serves both as loop counter and as the
      // row's offset; lines are decoded straight into the image without a copy between.
      JSAMPROW row = image.pixels.data() + std::size_t{info.output_scanline} * image.width * 4;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    const auto [w, h] = platform::fit_within(image.width, image.height, desktop::kPreviewWidth,
                                             desktop::kPreviewHeight);
    auto scaled = platform::resample(image, w, h);
    benchmark::DoNotOptimize(scaled.pixels.data());
  }
}
ZANTLE_BENCHMARK(BM_PreviewLibjpegFloor);

// The broker's answers for the saved file, prepared once: what "attachment_read" returns.
class PreparedReads final : public AttachmentServices {
 public:
  // One JSON text per piece, in file order, so that a position here equals the index a request
  // asks for. save_world fills it before timing starts.
  std::vector<std::string> answers;
  // Apart from run_attachment_operation, which serves the pieces, the overrides give fixed answers
  // that touch neither the store nor the book.
  EventResult<void> receive_attachment_chunk(const AddressBook&, const SavedContact&, secure_store::SecureStore&,
                                             brisel::ByteView) override {
    return brisel::Err(std::string("unused"));
  }
  bool attachment_held(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return true;
  }
  bool outgoing_transfer_available(secure_store::SecureStore&, const attachments::TransferContext&,
                                   std::string_view) override {
    return false;
  }
  EventResult<void> acknowledge_attachment_chunk(secure_store::SecureStore&, const attachments::TransferContext&,
                                                 std::string_view, std::uint32_t, std::string_view,
                                                 std::uint64_t) override {
    return brisel::Err(std::string("unused"));
  }
  EventResult<void> expire_attachment_transfers(secure_store::SecureStore&, const attachments::TransferContext&,
                                                std::uint64_t, std::optional<std::uint64_t>) override {
    return {};
  }
  bool transfer_exists(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return false;
  }
  EventResult<std::vector<PairTransfer>> list_pair_transfers(secure_store::SecureStore&,
                                                             const attachments::TransferContext&) override {
    return std::vector<PairTransfer>{};
  }
  EventResult<RichAttachment> load_attachment_descriptor(secure_store::SecureStore&,
                                                         const attachments::TransferContext&,
                                                         std::string_view) override {
    return brisel::Err(std::string("unused"));
  }
  EventResult<std::vector<AttachmentChunk>> attachment_send_window(secure_store::SecureStore&,
                                                                   const attachments::TransferContext&,
                                                                   std::string_view, std::size_t,
                                                                   std::uint64_t) override {
    return brisel::Err(std::string("unused"));
  }
  std::optional<AttachmentTransferSummary> transfer_summary(secure_store::SecureStore&,
                                                            const attachments::TransferContext&, std::string_view,
                                                            bool) override {
    return std::nullopt;
  }
  // Looks only at the request's "index"; at() throws if it is absent. The stored text is left in
  // place, so later iterations can read the same pieces again, and an index past the last piece is
  // an error.
  EventResult<brisel::SecretString> run_attachment_operation(const AddressBook&, secure_store::SecureStore&,
                                                             const nlohmann::json& request) override {
    const auto index = request.at("index").get<std::size_t>();
    if (index >= answers.size()) return brisel::Err(std::string("out of range"));
    return brisel::SecretString(answers[index]);
  }
};

// A repeating pattern that starts 7, 38, 69. As 31 is odd, each run of 256 bytes holds every byte
// value once. Both save benchmarks build their data here, so they write equal content.
std::vector<std::uint8_t> save_bytes() {
  std::vector<std::uint8_t> bytes(kSaveBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

struct SaveWorld {
  std::filesystem::path dir;
  secure_store::SecureStore store;
  AddressBook book;
  std::shared_ptr<PreparedReads> reads = std::make_shared<PreparedReads>();
  // Set as the last step of the set-up; while it is false the benchmarks skip themselves.
  bool ready = false;
  ~SaveWorld() {
    // Members are destroyed only after this body, so the database is replaced by an empty one
    // first, which lets go of its files before their directory is deleted. The error code keeps a
    // failed removal from throwing out of the destructor.
    store.db = brisel::sqlite::Database();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Built on first use and shared by both save benchmarks, so the store is opened and the answers
// encoded once. The static owner removes the temporary directory when the program ends.
SaveWorld& save_world() {
  static auto w = [] {
    auto s = std::make_unique<SaveWorld>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "zantle-bench-save-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a string it may
    // change.
    s->dir = ::mkdtemp(tmpl.data());
    brisel::SecretBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(3 + i);
    auto opened = secure_store::open_secure_state_database_with_key(s->dir / "secure-state.db", key.clone());
    // The half-built world is still returned, with ready false, so its directory is cleaned up as
    // usual.
    if (!opened) return s;
    s->store = std::move(*opened);
    const auto bytes = save_bytes();
    for (std::size_t at = 0; at < bytes.size(); at += desktop::kUploadPieceBytes) {
      // The last piece may be shorter, and only it carries eof. With 10 bytes and pieces of 4, the
      // offsets are 0, 4 and 8 and the lengths 4, 4 and 2; eof is true where 8 + 2 = 10.
      const std::size_t n = std::min(desktop::kUploadPieceBytes, bytes.size() - at);
      nlohmann::json answer{{"data_b64", brisel::encode_base64url(brisel::ByteView(bytes.data() + at, n))},
                            {"eof", at + n == bytes.size()},
                            {"name", "bench.bin"}};
      s->reads->answers.push_back(answer.dump());
    }
    s->ready = true;
    return s;
  }();
  return *w;
}

void BM_SaveAttachment(benchmark::State& state) {
  auto& w = save_world();
  if (!w.ready) return state.SkipWithError("the store could not be opened");
  window::RecordingWindow win;
  auto dialog = std::make_shared<platform::ScriptedFileDialog>();
  desktop::DesktopContext context;
  context.cells = std::make_shared<desktop::DesktopCells>();
  // The cells lend pointers into the static world, which outlives this benchmark's context.
  context.cells->book = [&w] { return &w.book; };
  context.cells->store = [&w] { return &w.store; };
  context.attachments = w.reads;
  context.file_dialog = dialog;
  const auto target = w.dir / "saved.bin";
  for (auto _ : state) {
    state.PauseTiming();
    // Outside the timing, the previous file is removed and the dialog is given its answer for the
    // coming save, so each iteration starts without a target file.
    std::filesystem::remove(target);
    dialog->answer(target);
    state.ResumeTiming();
    desktop::save_attachment(win, context, 1, "0c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e");
    // The handler's outcome is read from the window's status text; a status other than the saved
    // one stops the benchmark and becomes its error message.
    if (win.conversation_status() != desktop::text::kSaved) return state.SkipWithError(win.conversation_status().c_str());
  }
}
ZANTLE_BENCHMARK(BM_SaveAttachment);

// The floor: the same bytes written at once to a new file and flushed.
void BM_SaveAttachmentRawWrite(benchmark::State& state) {
  auto& w = save_world();
  if (!w.ready) return state.SkipWithError("the store could not be opened");
  const auto bytes = save_bytes();
  const auto target = w.dir / "raw.bin";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
    // O_EXCL refuses an existing file, which is why the previous one is removed before each
    // iteration. This way a new file is created every time.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("the file could not be created");
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from done. An error or a zero
    // result ends it.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // Judged after the close, so a failed write does not leave the descriptor open.
    if (done != bytes.size()) return state.SkipWithError("the write failed");
  }
}
ZANTLE_BENCHMARK(BM_SaveAttachmentRawWrite);

}  // namespace
}  // namespace bench_attachment_views
