#include "brisel-tools/src/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace brisel {

std::size_t PageBuffer::page_size() {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  const std::size_t page = page_size();
  mapped_ = size == 0 ? page : (size + page - 1) / page * page;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
}

PageBuffer::~PageBuffer() { ::munmap(data_, mapped_); }

void PageBuffer::release_after(std::size_t keep) {
  const std::size_t page = page_size();
  const std::size_t from = (keep + page - 1) / page * page;
  if (from >= mapped_) return;
  // Private anonymous pages given back read as zeros on the next touch.
  (void)::madvise(data_ + from, mapped_ - from, MADV_DONTNEED);
}

}  // namespace brisel
