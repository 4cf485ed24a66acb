/*
 * Recognises an image by its first bytes, decodes it into packed 8-bit RGBA and offers the sizing
 * and scaling needed to show it smaller or larger. decode_image picks one of three decoders; JPEG
 * and PNG go through their libraries, BMP is read by hand. Each decoder checks the header's size
 * with the same limit test before it allocates the pixels, and a failed decode returns an error,
 * not a partial image. fit_within computes a target size that can be passed on to resample.
 */
#include "platform/src/image_decoder.hpp"

// clang-format off
#include <cstdio>
// libjpeg's INT32 (long) takes another name, as in the QR reader: the TSS2 headers declare INT32 as
// int32_t, and this file may share a unit with the TPM code.
#define INT32 zantle_jpeg_int32
#include <jpeglib.h>
#undef INT32
// clang-format on
#include <png.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "brisel-tools/src/secret.hpp"

namespace zantle::platform {
namespace {

using brisel::Err;
using Decoded = brisel::Result<RgbaImage, ImageError>;

// Both sides are tested before the product, so with the default limits the product stays small.
// 4096 × 4096 × 4 is exactly the default cap of 67108864 and passes; 4097 in either side fails. A
// zero side fails too, so callers report it as TooLarge.
bool within(std::uint64_t width, std::uint64_t height, const ImageLimits& limits) {
  return width >= 1 && height >= 1 && width <= limits.max_width && height <= limits.max_height &&
         width * height * 4 <= limits.max_allocation;
}

// ---- JPEG (libjpeg-turbo) ----

struct JpegFailure {
  // Must stay the first member: jpeg_fail gets a pointer to mgr and casts it to the whole struct
  // to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands in decode_jpeg's setjmp branch
// and skips destructors on the way, so no object that needs one may be created between the two.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }
// Warnings are counted (a damaged stream is refused below) but never printed.
void jpeg_silent(j_common_ptr info, int level) {
  // Negative levels are warnings; the others are trace messages and are dropped.
  if (level < 0) ++info->err->num_warnings;
}

Decoded decode_jpeg(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  if (bytes.size() > 0xffffffffu) return Err(ImageError::TooLarge);
  // The pointer itself does not change after setjmp, so it is still valid after a jump, while the
  // pixels behind it may have been allocated in between.
  auto image = std::make_unique<RgbaImage>();
  // Only plain C state lives between setjmp and a longjmp; the image is owned outside it.
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpeg_fail;
  failure.mgr.emit_message = jpeg_silent;
  // volatile, because a plain local changed between setjmp and longjmp has an indeterminate value
  // afterwards. Malformed is the default, so only the size checks need to set it.
  volatile ImageError error = ImageError::Malformed;
  // Shared exit for the library's errors and the explicit jumps below. It is armed before
  // jpeg_create_decompress because that call can fail as well; info starts zeroed, so destroying
  // it at that point does no harm.
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    brisel::secure_wipe(image->pixels.data(), image->pixels.size());
    return Err(static_cast<ImageError>(error));
  }
  jpeg_create_decompress(&info);
  // Can only be set once jpeg_create_decompress has made info.mem. It concerns the library's own
  // working memory, not the pixels allocated below.
  info.mem->max_memory_to_use = static_cast<long>(limits.max_allocation);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) std::longjmp(failure.jump, 1);
  if (!within(info.image_width, info.image_height, limits)) {
    error = ImageError::TooLarge;
    std::longjmp(failure.jump, 1);
  }
  // Has to come after jpeg_read_header, which sets a default, and before jpeg_start_decompress,
  // which acts on it. A source the library cannot convert to RGBA ends in jpeg_fail.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  if (info.output_components != 4 || !within(info.output_width, info.output_height, limits)) {
    error = ImageError::TooLarge;
    std::longjmp(failure.jump, 1);
  }
  image->width = info.output_width;
  image->height = info.output_height;
  image->pixels.resize(std::size_t{image->width} * image->height * 4);
  while (info.output_scanline < info.output_height) {
    // output_scanline advances with each row read, so it also gives the write position: at width
    // 100, row 3 starts at byte 1200.
    JSAMPROW row = image->pixels.data() + std::size_t{info.output_scanline} * image->width * 4;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) std::longjmp(failure.jump, 1);  // truncated data
  }
  // A stream that ends early is padded by the library with a warning; refuse it as damaged.
  if (info.err->num_warnings > 0) std::longjmp(failure.jump, 1);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return std::move(*image);
}

// ---- PNG (libpng's simplified reader) ----

Decoded decode_png(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  png_image png{};
  // libpng refuses the structure unless the version is set first. The begin call reads only the
  // header, which is enough for the size check.
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    png_image_free(&png);
    return Err(ImageError::Malformed);
  }
  if (!within(png.width, png.height, limits)) {
    png_image_free(&png);
    return Err(ImageError::TooLarge);
  }
  // Replaces the file's own format, so libpng converts palette, grey and 16-bit images to 8-bit
  // RGBA. It must be set before PNG_IMAGE_SIZE, which depends on it.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image;
  image.width = png.width;
  image.height = png.height;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  // The buffer must have exactly the size the RGBA layout promises before libpng writes to it. A
  // row stride of 0 means tightly packed rows.
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4 ||
      !png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    brisel::secure_wipe(image.pixels.data(), image.pixels.size());
    return Err(ImageError::Malformed);
  }
  png_image_free(&png);
  return image;
}

// ---- BMP ----

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // Neither reader checks bounds: the caller must have made sure that the bytes from at onwards
  // exist.
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The 8-bit value of a channel given by its bit mask (0 when the mask is empty).
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  // Shifts the channel down to bit 0 and scales it to 0..255 with rounding. For mask 0x03e0 the
  // shift is 5 and max is 31, so a value of 16 gives (16 × 255 + 15) / 31 = 132. The product needs
  // 64 bits because a mask may cover all 32; value never exceeds max, so the result fits a byte.
  const int shift = std::countr_zero(mask);
  const std::uint32_t max = mask >> shift;
  const std::uint32_t value = (pixel & mask) >> shift;
  return static_cast<std::uint8_t>((std::uint64_t{value} * 255 + max / 2) / max);
}

// Uncompressed BMPs with a 40-byte or later info header: 8-bit paletted, 24-bit, and 16/32-bit
// with default or given channel masks; bottom-up or top-down rows.
Decoded decode_bmp(std::span<const std::uint8_t> b, const ImageLimits& limits) {
  constexpr std::size_t kFileHeader = 14;
  // These 54 bytes cover the fixed header fields read below, and keep the subtraction in the
  // header_size check from wrapping.
  if (b.size() < kFileHeader + 40) return Err(ImageError::Malformed);
  const std::uint32_t pixel_offset = le32(b, 10);
  const std::uint32_t header_size = le32(b, 14);
  if (header_size < 40 || header_size > b.size() - kFileHeader) return Err(ImageError::Malformed);
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto raw_height = static_cast<std::int32_t>(le32(b, 22));
  const std::uint16_t planes = le16(b, 26);
  const std::uint16_t bits = le16(b, 28);
  const std::uint32_t compression = le32(b, 30);
  const std::uint32_t colours_used = le32(b, 46);
  // INT32_MIN is refused because it has no positive counterpart to negate to. Other negative
  // heights mean top-down rows.
  if (planes != 1 || width <= 0 || raw_height == 0 || raw_height == INT32_MIN) return Err(ImageError::Malformed);
  const bool top_down = raw_height < 0;
  const std::uint32_t height = static_cast<std::uint32_t>(top_down ? -raw_height : raw_height);
  if (!within(static_cast<std::uint32_t>(width), height, limits)) return Err(ImageError::TooLarge);
  constexpr std::uint32_t kRgb = 0, kBitfields = 3;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  if (compression == kBitfields) {
    if (bits != 16 && bits != 32) return Err(ImageError::Malformed);
    // The masks follow a 40-byte header, or sit inside a later one.
    if (b.size() < kFileHeader + 40 + 12) return Err(ImageError::Malformed);
    // Offset 54 is right for both layouts, since 14 + 40 is where a short header ends and where a
    // longer one keeps its masks. A header of at least 56 bytes means at least 70 bytes of file,
    // so the alpha mask at 66 is in range.
    masks[0] = le32(b, 54);
    masks[1] = le32(b, 58);
    masks[2] = le32(b, 62);
    if (header_size >= 56) masks[3] = le32(b, 66);
  } else if (compression == kRgb) {
    if (bits == 16) {
      // Five bits for each colour. The alpha mask stays 0 here and in the 32-bit default, which
      // makes the pixels opaque below.
      masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
    } else if (bits == 32) {
      masks[0] = 0x00ff0000, masks[1] = 0x0000ff00, masks[2] = 0x000000ff;
    } else if (bits != 8 && bits != 24) {
      return Err(ImageError::Malformed);
    }
  } else {
    return Err(ImageError::Malformed);
  }
  for (int i = 0; i < 4; ++i) {
    if (masks[i] != 0 && (bits == 16 ? masks[i] > 0xffff : false)) return Err(ImageError::Malformed);
  }
  std::vector<std::uint8_t> palette;  // RGBA entries
  if (bits == 8) {
    // A count of 0 stands for the full 256 entries. The table follows the header directly, stored
    // as blue, green, red and an ignored fourth byte.
    const std::uint32_t entries = colours_used == 0 ? 256 : colours_used;
    if (entries > 256) return Err(ImageError::Malformed);
    const std::size_t at = kFileHeader + header_size;
    if (b.size() < at || (b.size() - at) / 4 < entries) return Err(ImageError::Malformed);
    palette.resize(std::size_t{entries} * 4);
    for (std::uint32_t i = 0; i < entries; ++i) {
      palette[i * 4 + 0] = b[at + i * 4 + 2];
      palette[i * 4 + 1] = b[at + i * 4 + 1];
      palette[i * 4 + 2] = b[at + i * 4 + 0];
      palette[i * 4 + 3] = 255;
    }
  }
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits give (72 + 31) / 32 × 4 = 12
  // bytes, 9 of them pixels.
  const std::uint64_t stride = (std::uint64_t{static_cast<std::uint32_t>(width)} * bits + 31) / 32 * 4;
  // Guarantees that every row, padding included, lies inside the file, so the pixel loop needs no
  // further bounds checks on it. stride is at least 4 here, because width is at least 1 and bits
  // at least 8. Dividing avoids a product that could overflow.
  if (pixel_offset > b.size() || (b.size() - pixel_offset) / stride < height) return Err(ImageError::Malformed);
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = height;
  image.pixels.resize(std::size_t{image.width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Output is always top-down; for a bottom-up file of height 3, output row 0 comes from file
    // row 2.
    const std::uint32_t source_row = top_down ? y : height - 1 - y;
    const std::uint8_t* row = b.data() + pixel_offset + source_row * stride;
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x, out += 4) {
      if (bits == 8) {
        const std::size_t index = row[x];
        // The palette may hold fewer than 256 entries: with 16 of them its size is 64, and index
        // 16 gives 64 and is refused.
        if (index * 4 >= palette.size()) {
          brisel::secure_wipe(image.pixels.data(), image.pixels.size());
          return Err(ImageError::Malformed);
        }
        std::memcpy(out, palette.data() + index * 4, 4);
      } else if (bits == 24) {
        out[0] = row[x * 3 + 2], out[1] = row[x * 3 + 1], out[2] = row[x * 3 + 0], out[3] = 255;
      } else {
        const std::uint32_t pixel = bits == 16 ? std::uint32_t{le16({row, stride}, x * 2)} : le32({row, stride}, x * 4);
        out[0] = channel(pixel, masks[0]);
        out[1] = channel(pixel, masks[1]);
        out[2] = channel(pixel, masks[2]);
        out[3] = masks[3] ? channel(pixel, masks[3]) : 255;
      }
    }
  }
  return image;
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Each length test comes before its comparison, so empty or very short input yields no format. A
  // match says nothing about the rest of the content, which the decoder still has to check.
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::Png;
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::Jpeg;
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return ImageFormat::Bmp;
  return std::nullopt;
}

brisel::Result<RgbaImage, ImageError> decode_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  const auto format = sniff_image_format(bytes);
  if (!format) return Err(ImageError::UnknownFormat);
  switch (*format) {
    case ImageFormat::Jpeg: return decode_jpeg(bytes, limits);
    case ImageFormat::Png: return decode_png(bytes, limits);
    case ImageFormat::Bmp: return decode_bmp(bytes, limits);
  }
  return Err(ImageError::UnknownFormat);
}

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                                                   std::uint32_t max_height) {
  // Both maxima must be at least 1, as std::clamp needs a low bound no greater than the high one.
  // The ratios are compared by cross-multiplying in 64 bits, without fractions. 4000 × 3000 into
  // 400 × 400 is width-bound and gives 400 × 300; 100 × 1000 gives 40 × 400. A very flat image
  // would round to height 0 and is raised to 1.
  if (width == 0 || height == 0) return {1, 1};
  const std::uint64_t w = width, h = height;
  // Width-bound when the image is at least as wide, relative to its height, as the box.
  if (w * max_height >= h * max_width) {
    const std::uint64_t nh = (h * max_width + w / 2) / w;
    return {max_width, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(nh, 1, max_height))};
  }
  const std::uint64_t nw = (w * max_height + h / 2) / h;
  return {static_cast<std::uint32_t>(std::clamp<std::uint64_t>(nw, 1, max_width)), max_height};
}

// The source must hold width × height × 4 bytes, which is not checked here. Target sides of 0
// become 1, and an empty source gives an all-zero, fully transparent image.
RgbaImage resample(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = std::max<std::uint32_t>(width, 1);
  out.height = std::max<std::uint32_t>(height, 1);
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  if (image.width == 0 || image.height == 0) return out;
  // Pixel centres mapped back into the source, interpolated between the four neighbours.
  const double sx = static_cast<double>(image.width) / out.width;
  const double sy = static_cast<double>(image.height) / out.height;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // Going from 4 rows to 2, sy is 2 and row 0 maps to 0.5 × 2 - 0.5 = 0.5, halfway between
    // source rows 0 and 1. When enlarging, the edges map outside the source, so the clamp holds
    // them on the border rows.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, static_cast<double>(image.height - 1));
    const auto y0 = static_cast<std::uint32_t>(fy);
    // On the last row both neighbours are the same row, which keeps the read inside the image.
    const std::uint32_t y1 = std::min(y0 + 1, image.height - 1);
    const double ty = fy - y0;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, static_cast<double>(image.width - 1));
      const auto x0 = static_cast<std::uint32_t>(fx);
      const std::uint32_t x1 = std::min(x0 + 1, image.width - 1);
      const double tx = fx - x0;
      const auto at = [&](std::uint32_t px, std::uint32_t py, int c) {
        return static_cast<double>(image.pixels[(std::size_t{py} * image.width + px) * 4 + c]);
      };
      // Blends along x in both rows, then along y, for alpha just like the colours. Adding 0.5
      // makes the cast round: 15.5 becomes 16.
      for (int c = 0; c < 4; ++c) {
        const double top = at(x0, y0, c) * (1 - tx) + at(x1, y0, c) * tx;
        const double bottom = at(x0, y1, c) * (1 - tx) + at(x1, y1, c) * tx;
        out.pixels[(std::size_t{y} * out.width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(top * (1 - ty) + bottom * ty + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

}  // namespace zantle::platform
