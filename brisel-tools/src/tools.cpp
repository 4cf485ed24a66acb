#include "brisel-tools/src/tools.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// Bumped in a forked child, so that no thread there goes on with its parent's generator state.
std::atomic<std::uint64_t> g_fork_generation{0};

// One generator per thread: the ChaCha20 keystream under a key from the operating system. Each
// refill takes its first 32 bytes as the next key and wipes them, so a later state cannot give
// back bytes already handed out; the key is drawn from the system again after 1 MiB of output,
// after 60 s and in a forked child. A draw is a copy out of the buffer: the system is asked once
// a reseed, not once a draw.
class ThreadRandom {
 public:
  ThreadRandom() {
    static const bool fork_handler = [] {
      ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
      return true;
    }();
    (void)fork_handler;
  }
  ~ThreadRandom() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(block_.data(), block_.size());
  }
  ThreadRandom(const ThreadRandom&) = delete;
  ThreadRandom& operator=(const ThreadRandom&) = delete;

  void fill(std::uint8_t* out, std::size_t n) {
    if (fork_generation_ != g_fork_generation.load(std::memory_order_relaxed)) {
      // A forked child: the bytes still buffered are its parent's next ones too.
      sodium_memzero(block_.data(), block_.size());
      position_ = block_.size();
      reseed_due_ = true;
    }
    while (n > 0) {
      if (position_ == block_.size()) refill();
      const std::size_t take = std::min(n, block_.size() - position_);
      std::memcpy(out, block_.data() + position_, take);
      sodium_memzero(block_.data() + position_, take);
      position_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  static constexpr std::uint64_t kReseedBytes = 1u << 20;
  static constexpr auto kReseedAge = std::chrono::seconds(60);

  void refill() {
    const auto now = std::chrono::steady_clock::now();
    if (reseed_due_ || since_seed_ >= kReseedBytes || now - seeded_at_ >= kReseedAge) {
      randombytes_buf(key_.data(), key_.size());
      fork_generation_ = g_fork_generation.load(std::memory_order_relaxed);
      seeded_at_ = now;
      since_seed_ = 0;
      reseed_due_ = false;
    }
    // Every key is used for one block only, so a fixed nonce never repeats under one key.
    static constexpr std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
    crypto_stream_chacha20_ietf(block_.data(), block_.size(), nonce.data(), key_.data());
    std::memcpy(key_.data(), block_.data(), key_.size());
    sodium_memzero(block_.data(), key_.size());
    position_ = key_.size();
    since_seed_ += block_.size() - key_.size();
  }

  std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key_{};
  std::array<std::uint8_t, 512> block_{};
  std::size_t position_ = block_.size();
  std::uint64_t since_seed_ = 0;
  std::chrono::steady_clock::time_point seeded_at_{};
  std::uint64_t fork_generation_ = 0;
  bool reseed_due_ = true;
};

ThreadRandom& thread_random() {
  ensure_sodium();
  thread_local ThreadRandom generator;
  return generator;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> buffer) {
  if (!buffer.empty()) thread_random().fill(buffer.data(), buffer.size());
}

std::uint32_t get_random_u32() {
  std::uint32_t v = 0;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof(v)});
  return v;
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
