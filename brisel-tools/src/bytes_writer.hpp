#pragma once
// The writer into which messages are serialised: writes at a position, overwriting what is there
// and growing the buffer only as far as needed.
#include <cstddef>
#include <cstdint>

#include "brisel-tools/src/bytes.hpp"

namespace brisel {

class BytesWriter {
 public:
  BytesWriter() = default;
  // Writes start at `position` of the given buffer.
  explicit BytesWriter(Bytes buffer, std::size_t position = 0) : buffer_(std::move(buffer)), position_(position) {}

  // Always accepts every byte; returns their count.
  std::size_t write(ByteView bytes);
  // Nothing is buffered apart from `buffer`.
  void flush() {}

  std::size_t position() const { return position_; }
  // Moves the write position; a position past the end leaves a zero-filled gap at the next write.
  void set_position(std::size_t position) { position_ = position; }

  const Bytes& buffer() const { return buffer_; }
  Bytes into_buffer() && { return std::move(buffer_); }

 private:
  Bytes buffer_;
  std::size_t position_ = 0;
};

}  // namespace brisel
