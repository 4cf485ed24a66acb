#include "brisel-tools/src/malloc_arenas.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brisel {

void limit_malloc_arenas() {
#if defined(__GLIBC__)
  // An arena count given in the environment is kept (a measurement or an operator's choice).
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr || (tunables && std::strstr(tunables, "malloc.arena_max") != nullptr)) return;
  constexpr int kArenas = 2;
  (void)::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace brisel
