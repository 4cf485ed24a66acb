/*
 * Keeps each secret in a heap block with a single owner, wiped before it is freed. Moving hands
 * the block over and leaves the source empty, while clone allocates a second one.
 */
#include "brisel-tools/src/secret.hpp"

#include <cstring>
#include <new>
#include <utility>

#include <sodium.h>

namespace brisel {

void secure_wipe(void* data, std::size_t size) {
  // Unlike a plain memset before a free, sodium_memzero is not optimized away.
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes SecretBytes::clone() const { return SecretBytes(view()); }

// Ends in the empty state, so a repeated call does nothing.
void SecretBytes::wipe() {
  secure_wipe(data_, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  // sodium_memcmp takes one length for both sides, so differing sizes are settled first.
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;
  return sodium_memcmp(a.data_, b.data_, a.size_) == 0;
}

// Copies the text; the caller's own buffer is not wiped.
SecretString::SecretString(std::string_view text)
    : bytes_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

}  // namespace brisel
