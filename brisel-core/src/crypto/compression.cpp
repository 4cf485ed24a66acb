/*
 * Packs a byte string into a length prefix plus one LZ4 block, and unpacks it again under a size
 * limit set by the caller. Packing treats an oversized input or an LZ4 failure as a panic, while
 * unpacking returns bad input as an error. The prefix only sizes the output buffer: the block must
 * then expand to exactly that many bytes.
 */
#include "brisel-core/src/crypto/compression.hpp"

#include <limits>

#include <lz4.h>
#include <fmt/format.h>

#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {
namespace {

constexpr std::size_t kShownBytes = 16;

// The compressed length and a short prefix: enough to recognise the data, never all of it (the
// input may come from a peer).
std::string describe_input(ByteView data) {
  std::string shown;
  for (std::size_t i = 0; i < data.size() && i < kShownBytes; ++i) shown += fmt::format("{:02x}", data[i]);
  if (data.size() > kShownBytes) shown += "...";
  return fmt::format("\n:data_len={}\ndata={}", data.size(), shown);
}

}  // namespace

Bytes compress_prepend_size(ByteView data) {
  if (data.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE))
    panic("crypto", fmt::format("compress_prepend_size: input of {} bytes is too large", data.size()));
  // Worst-case size for this input, so there is room even when the data does not shrink; the
  // unused tail is cut off after compression.
  const int bound = LZ4_compressBound(static_cast<int>(data.size()));
  Bytes out(4 + static_cast<std::size_t>(bound));
  const auto n = static_cast<std::uint32_t>(data.size());
  // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  static const char empty = 0;
  // An empty view may hold a null pointer, so LZ4 is given the address of a real byte together
  // with a length of 0.
  const char* src = data.empty() ? &empty : reinterpret_cast<const char*>(data.data());
  const int written = LZ4_compress_default(src, reinterpret_cast<char*>(out.data() + 4), static_cast<int>(data.size()), bound);
  if (written <= 0) panic("crypto", "LZ4 compression failed");
  out.resize(4 + static_cast<std::size_t>(written));
  return out;
}

std::size_t compressed_size_bound(std::size_t len) {
  // LZ4_compressBound returns 0 above its limit, so its formula is written out here. Both branches
  // agree below it: 1000 bytes give 4 + 1000 + 3 + 16 = 1023.
  if (len > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return 4 + len + len / 255 + 16;
  return 4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(len)));
}

APIResult<Bytes> decompress_size_prepended(ByteView data, std::size_t max_size) {
  if (data.size() < 4)
    return Err(BriselAPIError::generic(
        fmt::format("failed to get uncompressed size: expected at least 4 bytes, got {}", data.size())));
  const std::size_t declared = std::size_t{data[0]} | (std::size_t{data[1]} << 8) | (std::size_t{data[2]} << 16) |
                               (std::size_t{data[3]} << 24);
  if (declared > max_size)
    return Err(BriselAPIError::generic(fmt::format("decompression exceeded maximum size: {} > {}", declared, max_size)));
  const ByteView block = data.subspan(4);
  // LZ4 takes its sizes as int; without this check the casts below could turn negative.
  if (block.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      declared > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return Err(BriselAPIError::generic("failed to decompress: input too large" + describe_input(block)));
  Bytes out(declared);
  static char sink = 0;
  static const char none = 0;
  char* dst = out.empty() ? &sink : reinterpret_cast<char*>(out.data());
  const char* src = block.empty() ? &none : reinterpret_cast<const char*>(block.data());
  // The last argument caps what LZ4 may write, so a block that would expand past the declared
  // length gives a negative result instead of an overrun.
  const int got = LZ4_decompress_safe(src, dst, static_cast<int>(block.size()), static_cast<int>(declared));
  // A refused block may have been partly expanded: table values can carry secrets.
  if (got < 0 || static_cast<std::size_t>(got) != declared) secure_wipe(out.data(), out.size());
  if (got < 0)
    return Err(BriselAPIError::generic("failed to decompress: the block is malformed" + describe_input(block)));
  if (static_cast<std::size_t>(got) != declared)
    return Err(BriselAPIError::generic(fmt::format("failed to decompress: expected {} bytes, got {}", declared, got) +
                                       describe_input(block)));
  return out;
}

}  // namespace brisel
