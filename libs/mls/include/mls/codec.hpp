#pragma once
// TLS presentation language as MLS uses it: big-endian integers and vectors whose length is a
// variable-size integer (1, 2 or 4 bytes, top two bits select the size; minimal form required).
#include <cstdint>
#include <optional>
#include <string_view>

#include "mls/types.hpp"

namespace mls {

inline constexpr std::uint32_t kMaxVarint = 0x3fffffff;

// Every buffer the writer lets go of is wiped first, when it grows and when it dies, so a writer
// may carry secrets (take_secret() hands the bytes over without a copy). A vector longer than a
// length header can express marks the writer failed: nothing more is written and ok() is false.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t capacity) { out_.reserve(capacity); }
  Writer(Writer&& other) noexcept : ok_(other.ok_) { out_.swap(other.out_); }
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { wipe(); }

  void u8(std::uint8_t v) {
    if (room(1)) out_.push_back(v);
  }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void varint(std::uint32_t v);
  void raw(BytesView bytes) {
    if (room(bytes.size())) out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void vec(BytesView bytes);  // length-prefixed opaque
  void vec(std::string_view text);
  // Length-prefixed vector whose body `fill(Writer&)` writes.
  template <class F>
  void nested(F&& fill) {
    Writer inner;
    fill(inner);
    if (!inner.ok_) ok_ = false;
    vec(inner.out_);
  }
  bool ok() const { return ok_; }
  const Bytes& bytes() const { return out_; }
  Bytes take() {
    Bytes out;
    out.swap(out_);
    return out;
  }
  SecretBytes take_secret() { return SecretBytes(take()); }

 private:
  // False once the writer has failed; otherwise makes room for n more bytes.
  bool room(std::size_t n) {
    if (!ok_) return false;
    if (out_.capacity() - out_.size() < n) grow(n);
    return true;
  }
  void grow(std::size_t n);
  void wipe();
  Bytes out_;
  bool ok_ = true;
};

// Reader with a sticky failure flag: after the first error every read yields zero/empty and
// `ok()` stays false. Lengths are checked against the remaining input before anything is copied.
class Reader {
 public:
  explicit Reader(BytesView data) : data_(data) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::optional<std::uint32_t> varint();
  Bytes vec();
  BytesView vec_view();
  BytesView raw(std::size_t n);
  // Reader over the body of a length-prefixed vector; failure propagates back on `finish_sub`.
  Reader sub();
  void merge(const Reader& sub) {
    if (!sub.ok_ || !sub.done()) ok_ = false;
  }
  bool optional_present();  // optional<T> prefix; fails on values other than 0 and 1
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  bool done() const { return pos_ == data_.size(); }
  bool more() const { return ok_ && pos_ < data_.size(); }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  // True when everything was read without error and nothing is left over.
  bool finished() const { return ok_ && done(); }

 private:
  BytesView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

Bytes encode_varint(std::uint32_t v);

}  // namespace mls
