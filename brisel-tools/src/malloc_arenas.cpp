#include "brisel-tools/src/malloc_arenas.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brisel {

namespace {

#if defined(__GLIBC__)
// A setting given in the environment is kept (a measurement or an operator's choice).
bool set_in_environment(const char* tunable, const char* variable) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return std::getenv(variable) != nullptr || (tunables && std::strstr(tunables, tunable) != nullptr);
}
#endif

}  // namespace

void limit_malloc_arenas() {
#if defined(__GLIBC__)
  if (!set_in_environment("malloc.arena_max", "MALLOC_ARENA_MAX")) {
    constexpr int kArenas = 2;
    (void)::mallopt(M_ARENA_MAX, kArenas);
  }
  // By default an arena keeps up to 128 KiB free at its top, grows by 128 KiB more than it is
  // asked, and once a large block has been freed raises both its large-block threshold and the
  // space it keeps to twice that block: after the start-up's bursts an idle node kept about
  // 0.6 MiB of free, touched pages that way. A fixed threshold keeps blocks of 128 KiB and more
  // in mappings of their own, returned when freed.
  if (!set_in_environment("malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_")) {
    constexpr int kTrimThreshold = 32 * 1024;
    (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  }
  if (!set_in_environment("malloc.top_pad", "MALLOC_TOP_PAD_")) (void)::mallopt(M_TOP_PAD, 0);
#endif
}

void return_free_heap_pages() {
#if defined(__GLIBC__)
  // glibc sets its allocator up on its first call, and that set-up is not safe against a call on
  // another thread meanwhile (which then walks free lists not yet made, and crashes). Where every
  // allocation goes to another allocator (a sanitizer's), the first call glibc sees can be this one,
  // made by several nodes' ticks at once: it is made once, and the other callers wait for it.
  static const bool set_up = [] {
    (void)::malloc_trim(0);
    return true;
  }();
  (void)set_up;
  (void)::malloc_trim(0);
#endif
}

}  // namespace brisel
