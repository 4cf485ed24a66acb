#pragma once
// A fixed-size byte buffer mapped from the system a page at a time: it reads as zeros, and only
// the pages written to are resident. A receive buffer sized for the largest message then costs
// what the messages it actually held cost, and its pages can be given back after a large one.
#include <cstddef>
#include <cstdint>
#include <span>

namespace brisel {

class PageBuffer {
 public:
  // `size` bytes, all zero (none resident yet). Throws std::bad_alloc when the mapping fails.
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::span<std::uint8_t> span() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

  // Gives back every page wholly past the first `keep` bytes: they are no longer resident and
  // read as zeros again. The bytes before `keep` are untouched.
  void release_after(std::size_t keep);

  // The system's page size.
  static std::size_t page_size();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace brisel
