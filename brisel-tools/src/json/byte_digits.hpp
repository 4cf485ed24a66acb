#pragma once
// Byte lists as JSON numbers, written in place: documents carry lists of megabytes, so no string
// call per byte.
#include <cstddef>
#include <cstdint>

#include "brisel-tools/src/bytes.hpp"

namespace brisel::json {

// At most four characters a byte ("255,").
inline constexpr std::size_t kMaxByteDigits = 4;

// Writes `bytes` as decimal numbers separated by commas at `out`, which has room for
// kMaxByteDigits characters a byte; returns the end of what it wrote.
inline char* write_byte_digits(char* out, ByteView bytes) {
  const std::uint8_t* const in = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned v = in[i];
    if (i != 0) *out++ = ',';
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *out++ = static_cast<char>('0' + (v / 10) % 10);
    *out++ = static_cast<char>('0' + v % 10);
  }
  return out;
}

}  // namespace brisel::json
