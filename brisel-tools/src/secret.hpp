#pragma once
// Secrets live in move-only holders that wipe their memory when dropped; their printable
// forms never show the content.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brisel {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // An explicit copy, so copies of secrets are visible in the code.
  SecretBytes clone() const;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> view() const { return {data_, size_}; }

  // Constant-time comparison.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void wipe();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  // Takes the bytes over as the text (no copy).
  explicit SecretString(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  friend bool operator==(const SecretString& a, const SecretString& b) { return a.bytes_ == b.bytes_; }

 private:
  SecretBytes bytes_;
};

// Wipes any buffer that held secret material.
void secure_wipe(void* data, std::size_t size);

// Allocator that wipes every block before handing it back, so a container that grows while it
// holds a secret leaves no copy behind in the blocks it drops.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// A growable text whose dropped blocks are wiped. Short texts sit in the object itself (the
// small-string buffer): wipe those with `secure_wipe` before the object goes.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace brisel

template <>
struct fmt::formatter<brisel::SecretBytes> : fmt::formatter<std::string_view> {
  auto format(const brisel::SecretBytes&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("<redacted>", ctx);
  }
};

template <>
struct fmt::formatter<brisel::SecretString> : fmt::formatter<std::string_view> {
  auto format(const brisel::SecretString&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("<redacted>", ctx);
  }
};
