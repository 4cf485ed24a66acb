#pragma once
// Routes the C++ heap of a test executable through a scanner that, while armed, looks at every
// buffer handed back to `operator delete` for known secret values. Include it from exactly one
// source file of an executable: it replaces the global allocation functions. The libraries' own
// buffers all come from the C++ heap; libsodium and OpenSSL wipe their own state.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace freed_memory_scan {

struct Pattern {
  std::string name;
  std::vector<std::uint8_t> value;
};

inline std::atomic<bool> g_armed{false};
inline const std::vector<Pattern>* g_patterns = nullptr;
inline bool g_found[32] = {};

inline void scan(void* p) noexcept {
  if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  const std::size_t size = malloc_usable_size(p);
  for (std::size_t i = 0; i < g_patterns->size() && i < std::size(g_found); ++i) {
    const auto& v = (*g_patterns)[i].value;
    if (!v.empty() && size >= v.size() && ::memmem(p, size, v.data(), v.size()) != nullptr) g_found[i] = true;
  }
}

inline void* allocate(std::size_t n) noexcept { return std::malloc(n == 0 ? 1 : n); }

// Arms the scanner for its lifetime; `found()` names the patterns seen in freed memory. Patterns
// must outlive the scan, and the test itself must free no copy of them while it is armed.
class FreedMemoryScan {
 public:
  explicit FreedMemoryScan(const std::vector<Pattern>& patterns) {
    std::fill(std::begin(g_found), std::end(g_found), false);
    g_patterns = &patterns;
    g_armed = true;
  }
  ~FreedMemoryScan() { g_armed = false; }
  FreedMemoryScan(const FreedMemoryScan&) = delete;
  FreedMemoryScan& operator=(const FreedMemoryScan&) = delete;
  std::vector<std::string> found() {
    g_armed = false;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < g_patterns->size() && i < std::size(g_found); ++i)
      if (g_found[i]) out.push_back((*g_patterns)[i].name);
    return out;
  }
};

}  // namespace freed_memory_scan

void* operator new(std::size_t n) {
  if (void* p = freed_memory_scan::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = freed_memory_scan::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return freed_memory_scan::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return freed_memory_scan::allocate(n); }
void operator delete(void* p) noexcept {
  freed_memory_scan::scan(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  freed_memory_scan::scan(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  freed_memory_scan::scan(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  freed_memory_scan::scan(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  freed_memory_scan::scan(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  freed_memory_scan::scan(p);
  std::free(p);
}
