/*
 * Writes and reads big-endian integers and length-prefixed byte strings. Writer and Reader each
 * keep an ok flag that a failure clears, so callers can chain calls and check once. Reader
 * consumes bytes through raw, which refuses once the flag is down, so later reads yield zeros or
 * empty views.
 */
#include "mls/codec.hpp"

#include <sodium.h>

#include <algorithm>

namespace mls {

void Writer::grow(std::size_t n) {
  // Growth by hand: the old buffer is wiped before it goes back to the heap.
  Bytes bigger;
  // Reserving first keeps assign from reallocating. With 64 bytes full and 8 more needed, this
  // asks for 128.
  bigger.reserve(std::max({out_.capacity() * 2, out_.size() + n, std::size_t{64}}));
  bigger.assign(out_.begin(), out_.end());
  // Wiping must come after the copy and before the swap, while out_ still owns the old buffer.
  wipe();
  out_.swap(bigger);
}
void Writer::wipe() {
  if (!out_.empty()) sodium_memzero(out_.data(), out_.size());
}
void Writer::u16(std::uint16_t v) {
  if (!room(2)) return;
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}
void Writer::u32(std::uint32_t v) {
  if (!room(4)) return;
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}
void Writer::u64(std::uint64_t v) {
  if (!room(8)) return;
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}
void Writer::varint(std::uint32_t v) {
  if (v < 0x40) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    // The top two bits give the header size: 300 is 0x012c and is written as 0x412c.
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v <= kMaxVarint) {
    u32(0x80000000u | v);
  } else {
    ok_ = false;  // no header can say this; a wrong prefix would corrupt everything after it
  }
}
void Writer::vec(BytesView bytes) {
  // The size is checked before the cast, which could otherwise truncate a huge length to a small
  // one.
  if (bytes.size() > kMaxVarint) {
    ok_ = false;
    return;
  }
  varint(static_cast<std::uint32_t>(bytes.size()));
  raw(bytes);
}
void Writer::vec(std::string_view text) {
  vec(BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes encode_varint(std::uint32_t v) {
  Writer w;
  w.varint(v);
  return w.take();
}

BytesView Reader::raw(std::size_t n) {
  // Comparing with remaining() avoids the overflow that pos_ + n could hit.
  if (!ok_ || n > remaining()) {
    ok_ = false;
    return {};
  }
  BytesView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}
std::uint8_t Reader::u8() {
  auto b = raw(1);
  return b.empty() ? 0 : b[0];
}
std::uint16_t Reader::u16() {
  auto b = raw(2);
  return b.empty() ? 0 : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
std::uint32_t Reader::u32() {
  auto b = raw(4);
  if (b.empty()) return 0;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
std::uint64_t Reader::u64() {
  auto b = raw(8);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}
std::optional<std::uint32_t> Reader::varint() {
  if (!ok_ || remaining() < 1) {
    ok_ = false;
    return std::nullopt;
  }
  const std::uint8_t first = data_[pos_];
  const unsigned prefix = first >> 6;
  std::uint32_t v = 0;
  if (prefix == 0) {
    v = u8();
  } else if (prefix == 1) {
    v = u16() & 0x3fffu;
    // The bytes 40 05 mean 5, which fits in one byte, so they are refused; each value has one
    // encoding.
    if (ok_ && v < 0x40) ok_ = false;  // not minimal
  } else if (prefix == 2) {
    v = u32() & 0x3fffffffu;
    if (ok_ && v < 0x4000) ok_ = false;
  } else {
    ok_ = false;  // 0b11 prefix is reserved
  }
  if (!ok_) return std::nullopt;
  return v;
}
BytesView Reader::vec_view() {
  auto n = varint();
  if (!n) return {};
  return raw(*n);
}
Bytes Reader::vec() {
  auto v = vec_view();
  return Bytes(v.begin(), v.end());
}
Reader Reader::sub() {
  auto body = vec_view();
  Reader r(body);
  // Without this, a failed length would look like a valid empty body.
  if (!ok_) r.ok_ = false;
  return r;
}
bool Reader::optional_present() {
  auto b = u8();
  if (b > 1) ok_ = false;
  return ok_ && b == 1;
}

}  // namespace mls
