#include "platform/src/qr_reader.hpp"

#include <csetjmp>
#include <cstdio>
#include <memory>

// libjpeg declares INT32 as long, the TSS2 headers as int32_t; libjpeg uses its own in nothing it
// declares, so it takes another name here and this file can share a unit with the TPM code.
#define INT32 zantle_jpeg_int32
#include <jpeglib.h>
#undef INT32
// The reader's text accessors in their UTF-8 form; only the raw bytes are used here.
#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

namespace zantle::platform {
namespace {

class ZxingQrReader final : public QrReader {
 public:
  std::vector<QrCode> read(const GrayImage& image) override {
    std::vector<QrCode> out;
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t{image.width} * std::size_t{image.height} || image.width > 0x7fffffffu ||
        image.height > 0x7fffffffu)
      return out;
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    // Codes that are found but do not decode are reported too, so the caller can skip them.
    hints.setReturnErrors(true);
    const ZXing::ImageView view(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                ZXing::ImageFormat::Lum);
    for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
      if (result.isValid()) out.emplace_back(std::vector<std::uint8_t>(result.bytes().begin(), result.bytes().end()));
      else out.emplace_back(std::nullopt);
    }
    return out;
  }
};

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void on_jpeg_error(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(err->jump, 1);
}

void quiet(j_common_ptr, int) {}

}  // namespace

std::unique_ptr<QrReader> make_qr_reader() { return std::make_unique<ZxingQrReader>(); }

brisel::Result<GrayImage, std::string> decode_jpeg_luminance(std::span<const std::uint8_t> jpeg,
                                                             const JpegLimits& limits) {
  if (jpeg.empty() || jpeg.size() > 0xffffffffu) return brisel::Err(std::string("The JPEG is empty or too large."));
  // Plain C state only between setjmp and longjmp: no destructors are skipped.
  jpeg_decompress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.emit_message = quiet;
  GrayImage* image = new GrayImage();
  std::unique_ptr<GrayImage> owned(image);
  const char* volatile failure = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return brisel::Err(std::string(failure ? failure : "The JPEG could not be decoded."));
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = static_cast<long>(limits.max_memory);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    failure = "The JPEG header is missing.";
    std::longjmp(err.jump, 1);
  }
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > limits.max_side ||
      info.image_height > limits.max_side ||
      std::uint64_t{info.image_width} * info.image_height > limits.max_pixels) {
    failure = "The JPEG is larger than allowed.";
    std::longjmp(err.jump, 1);
  }
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  image->width = info.output_width;
  image->height = info.output_height;
  image->pixels.resize(std::size_t{image->width} * image->height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image->pixels.data() + std::size_t{info.output_scanline} * image->width;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return std::move(*owned);
}

}  // namespace zantle::platform
