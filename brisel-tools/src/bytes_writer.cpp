/*
 * Splits each write into bytes that overwrite and bytes that are appended.
 */
#include "brisel-tools/src/bytes_writer.hpp"

#include <algorithm>
#include <cstring>

namespace brisel {

std::size_t BytesWriter::write(ByteView bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return 0;
  // Also keeps the subtraction below from wrapping.
  if (position_ > buffer_.size()) buffer_.resize(position_, 0);
  // Size 10, position 8, 5 bytes: 2 overwritten, 3 appended.
  const std::size_t overwrite = std::min(n, buffer_.size() - position_);
  if (overwrite > 0) std::memcpy(buffer_.data() + position_, bytes.data(), overwrite);
  buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(overwrite), bytes.end());
  position_ += n;
  return n;
}

}  // namespace brisel
