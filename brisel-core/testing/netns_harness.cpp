#include "brisel-core/testing/netns_harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace brisel::testing {

namespace {

std::atomic<unsigned> g_serial{0};

std::optional<ino_t> netns_inode(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_ino;
}

}  // namespace

std::pair<int, std::string> NetnsHarness::sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p)) out += buf.data();
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::optional<std::string> NetnsHarness::unavailable_reason() {
  if (::geteuid() != 0) return std::string("network namespaces need root");
  if (sh("ip -V").first != 0) return std::string("the ip tool is missing");
  return std::nullopt;
}

bool NetnsHarness::in_host_namespace() {
  // The namespace the test process started in (its first thread never moves), and that of process
  // 1 where it can be read (not in every container).
  static const std::optional<ino_t> process = netns_inode("/proc/self/ns/net");
  const auto mine = netns_inode("/proc/thread-self/ns/net");
  const auto init = netns_inode("/proc/1/ns/net");
  // Unknown counts as the host: the caller refuses to go on.
  if (!mine || !process) return true;
  return *mine == *process || (init && *mine == *init);
}

bool NetnsHarness::run(const std::string& command) {
  auto [rc, out] = sh(command);
  if (rc != 0 && error_.empty()) error_ = command + ": " + out;
  return rc == 0;
}

NetnsHarness::NetnsHarness(std::size_t nodes) {
  (void)in_host_namespace();  // pins the starting namespace before any thread moves
  const unsigned serial = g_serial.fetch_add(1);
  const unsigned pid = static_cast<unsigned>(::getpid());
  run_octet_ = static_cast<std::uint8_t>(1 + pid % 250);
  serial_ = static_cast<std::uint8_t>(serial % 256);
  prefix_ = fmt::format("zt{}-{}-", pid, serial);
  if (auto reason = unavailable_reason()) {
    error_ = *reason;
    return;
  }
  bridge_ = prefix_ + "br";
  if (!run("ip netns add " + bridge_)) return;
  made_.push_back(bridge_);
  if (!run("ip -n " + bridge_ + " link add br0 type bridge") || !run("ip -n " + bridge_ + " link set br0 up")) return;
  for (std::size_t i = 0; i < nodes; ++i) {
    const std::string ns = prefix_ + "n" + std::to_string(i);
    if (!run("ip netns add " + ns)) return;
    made_.push_back(ns);
    nodes_.push_back(ns);
    const std::string port = "p" + std::to_string(i);
    const std::string v6 = fmt::format("3fff:0:{:x}:{:x}::{:x}", run_octet_, serial_, i + 1);
    const std::string v4 = fmt::format("10.{}.{}.{}", run_octet_, serial_, i + 1);
    const bool ok = run("ip -n " + ns + " link add eth0 type veth peer name " + port + " netns " + bridge_) &&
                    run("ip -n " + bridge_ + " link set " + port + " master br0") &&
                    run("ip -n " + bridge_ + " link set " + port + " up") && run("ip -n " + ns + " link set lo up") &&
                    run("ip -n " + ns + " link set eth0 up") &&
                    run("ip -n " + ns + " -6 addr add " + v6 + "/64 dev eth0 nodad") &&
                    run("ip -n " + ns + " addr add " + v4 + "/24 dev eth0") &&
                    run("ip -n " + ns + " route add default dev eth0") &&
                    run("ip -n " + ns + " -6 route add default dev eth0");
    if (!ok) return;
  }
  // The kernel brings links up and addresses into use on its own time: poll (at most 5 s) until
  // every node's link is up and no address is still tentative, so that listeners can bind.
  for (const auto& ns : nodes_) {
    bool ready = false;
    for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
      const bool up = sh("ip -n " + ns + " -o link show eth0").second.find("state UP") != std::string::npos;
      const bool tentative = sh("ip -n " + ns + " -6 addr show dev eth0").second.find("tentative") != std::string::npos;
      ready = up && !tentative;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready && error_.empty()) error_ = ns + ": link or address not ready after 5 s";
  }
}

NetnsHarness::~NetnsHarness() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
}

Address NetnsHarness::ipv6(std::size_t node) const {
  std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 0, 0, run_octet_, 0, serial_, 0, 0, 0, 0, 0, 0, 0,
                                 static_cast<std::uint8_t>(node + 1)};
  return Address::ipv6(o);
}

Address NetnsHarness::ipv4(std::size_t node) const {
  return Address::ipv4({10, run_octet_, serial_, static_cast<std::uint8_t>(node + 1)});
}

bool NetnsHarness::enter_runtime(Runtime& runtime, std::size_t threads, std::size_t node) const {
  if (node >= nodes_.size() || threads == 0) return false;
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t arrived = 0;
    std::size_t failed = 0;
  };
  auto rv = std::make_shared<Rendezvous>();
  const std::string path = "/var/run/netns/" + nodes_[node];
  const auto limit = std::chrono::seconds(10);
  for (std::size_t i = 0; i < threads; ++i) {
    // Each handler holds its worker until all have arrived, so every worker takes exactly one.
    boost::asio::post(runtime.executor(), [rv, path, threads, limit] {
      bool ok = false;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ok = ::setns(fd, CLONE_NEWNET) == 0 && !in_host_namespace();
        ::close(fd);
      }
      std::unique_lock lock(rv->mutex);
      ++rv->arrived;
      if (!ok) ++rv->failed;
      rv->cv.notify_all();
      rv->cv.wait_for(lock, limit, [&] { return rv->arrived >= threads; });
    });
  }
  std::unique_lock lock(rv->mutex);
  const bool all = rv->cv.wait_for(lock, limit, [&] { return rv->arrived >= threads; });
  return all && rv->failed == 0;
}

}  // namespace brisel::testing
