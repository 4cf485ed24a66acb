/*
 * Replaces the global operator new and delete with wrappers over malloc and free that search each
 * block for given byte patterns just before it is released. A FreedMemoryScan publishes its
 * patterns and then arms the search; hits are kept as flags until found() disarms it and turns
 * them into names.
 */
#include "freed_memory_scan.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace brisel::test {
namespace {

constexpr std::size_t kMaxPatterns = 16;

std::atomic<bool> g_armed{false};
const std::vector<FreedMemoryScan::Pattern>* g_patterns = nullptr;
// Fixed storage, so recording a hit inside operator delete allocates nothing.
std::atomic<bool> g_found[kMaxPatterns];

void scan_freed(void* p) noexcept {
  if (p == nullptr || !g_armed.load(std::memory_order_acquire)) return;
  // This is the block's real capacity, which can exceed the requested size, so the slack at its
  // end is searched too.
  const std::size_t size = malloc_usable_size(p);
  const std::size_t n = std::min(g_patterns->size(), kMaxPatterns);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& v = (*g_patterns)[i].value;
    if (!v.empty() && size >= v.size() && ::memmem(p, size, v.data(), v.size()) != nullptr)
      g_found[i].store(true, std::memory_order_relaxed);
  }
}

// malloc(0) may return null, which operator new would take for exhausted memory.
void* allocate(std::size_t n) noexcept { return std::malloc(n == 0 ? 1 : n); }

void release(void* p) noexcept {
  scan_freed(p);
  std::free(p);
}

}  // namespace

FreedMemoryScan::FreedMemoryScan(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {
  for (auto& f : g_found) f.store(false);
  g_patterns = &patterns_;
  g_armed.store(true, std::memory_order_release);
}

// Disarms before patterns_ is destroyed, as freeing the patterns' own buffers would otherwise
// count as hits.
FreedMemoryScan::~FreedMemoryScan() { g_armed.store(false, std::memory_order_release); }

std::vector<std::string> FreedMemoryScan::found() {
  g_armed.store(false, std::memory_order_release);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(patterns_.size(), kMaxPatterns); ++i)
    if (g_found[i].load()) out.push_back(patterns_[i].name);
  return out;
}

}  // namespace brisel::test

// The replaced global heap of this executable.
void* operator new(std::size_t n) {
  if (void* p = brisel::test::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = brisel::test::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return brisel::test::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return brisel::test::allocate(n); }
void operator delete(void* p) noexcept { brisel::test::release(p); }
void operator delete[](void* p) noexcept { brisel::test::release(p); }
void operator delete(void* p, std::size_t) noexcept { brisel::test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { brisel::test::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { brisel::test::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { brisel::test::release(p); }
