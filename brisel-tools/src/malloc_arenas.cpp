#include "brisel-tools/src/malloc_arenas.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>
#endif

namespace brisel {

namespace {

#if defined(__GLIBC__)
constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
constexpr const char* kThreadCacheTunable = "glibc.malloc.tcache_count";

// A setting given in the environment is kept (a measurement or an operator's choice).
bool set_in_environment(const char* tunable, const char* variable) {
  const char* tunables = std::getenv(kTunablesVariable);
  return (variable != nullptr && std::getenv(variable) != nullptr) ||
         (tunables && std::strstr(tunables, tunable) != nullptr);
}

// The program's own arguments, as the kernel keeps them.
std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    const std::size_t stop = end == std::string::npos ? all.size() : end;
    out.emplace_back(all, at, stop - at);
    at = stop + 1;
  }
  return out;
}

// glibc keeps, per thread, a cache of up to seven freed blocks of each small size, and sizes it
// only from the environment it reads as the program loads. A node's threads hand blocks to each
// other (one receives a message, another frees what it built), so every thread's cache fills with
// blocks that the arena can neither join with their neighbours nor give back: about 0.4 MiB of an
// idle node, while its CPU time stayed the same within the measurement's noise. The program therefore starts itself again, once and
// before any thread, with the caches off. Nothing happens when the setting is already in the
// environment, in a privileged program (whose environment glibc filters) or when the program
// cannot be found again; the program then runs on as it is.
void restart_without_thread_caches() {
  if (set_in_environment("malloc.tcache_count", nullptr)) return;
  if (::getauxval(AT_SECURE) != 0) return;
  std::vector<std::string> arguments = own_arguments();
  if (arguments.empty()) return;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';

  const char* before = std::getenv(kTunablesVariable);
  const std::string kept = before ? before : "";
  std::string tunables = kept;
  if (!tunables.empty()) tunables.push_back(':');
  tunables += std::string(kThreadCacheTunable) + "=0";
  if (::setenv(kTunablesVariable, tunables.c_str(), 1) != 0) return;

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(exe, argv.data());
  // Still here: the program runs on with the caches it has.
  if (before) {
    (void)::setenv(kTunablesVariable, kept.c_str(), 1);
  } else {
    (void)::unsetenv(kTunablesVariable);
  }
}
#endif

}  // namespace

void limit_malloc_arenas() {
#if defined(__GLIBC__)
  restart_without_thread_caches();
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
  (void)::malloc_trim(0);
#endif
}

}  // namespace brisel
