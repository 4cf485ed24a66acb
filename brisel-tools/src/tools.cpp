#include "brisel-tools/src/tools.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) panic("brisel_tools::tools", "libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

Result<unsigned, std::string> read_concurrency() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return Err(std::string(std::strerror(errno)));
  const int count = CPU_COUNT(&set);
  if (count <= 0) return Err(std::string("no processors in the affinity mask"));
  return static_cast<unsigned>(count);
}

// Binds a UDP socket to the loopback address of the family, port 0, and closes it at once.
bool can_bind_loopback(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
  }
  ::close(fd);
  return rc == 0;
}

struct FamilyProbe {
  std::mutex mutex;
  std::optional<bool> supported;
  bool get(int family) {
    std::lock_guard lock(mutex);
    if (!supported) supported = can_bind_loopback(family);
    return *supported;
  }
};

}  // namespace

void random_bytes(std::span<std::uint8_t> buffer) {
  ensure_sodium();
  if (!buffer.empty()) randombytes_buf(buffer.data(), buffer.size());
}

std::uint32_t get_random_u32() {
  ensure_sodium();
  return randombytes_random();
}

std::uint64_t get_random_u64() {
  std::uint64_t v = 0;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof(v)});
  return v;
}

unsigned concurrency_or_single_core(const Result<unsigned, std::string>& reading) {
  if (reading.has_value()) return *reading;
  BRISEL_WARN("brisel_tools::tools", "unable to get concurrency defaulting to single core: {}", reading.error());
  return 1;
}

unsigned get_concurrency() { return concurrency_or_single_core(read_concurrency()); }

bool probe_ipv4_support() {
  static FamilyProbe probe;
  return probe.get(AF_INET);
}

bool probe_ipv6_support() {
  static FamilyProbe probe;
  return probe.get(AF_INET6);
}

std::optional<std::uint64_t> total_physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

Bytes uninit_bytes(std::size_t n) { return Bytes(n); }

Bytes uninit_bytes_aligned8(std::size_t n) {
  // operator new aligns to at least 16 bytes, so only the capacity needs care.
  Bytes out;
  out.reserve((n + 7) / 8 * 8);
  out.resize(n);
  return out;
}

}  // namespace brisel
