#pragma once
// A software TPM (swtpm) for tests on two consecutive loopback ports: TPM commands on the first,
// swtpm's control channel on the next, as the TSS2 "swtpm" TCTI expects. The control port is a
// listening socket the test binds itself and hands to swtpm, kept for the fixture's lifetime;
// swtpm binds the command port below it, which was free a moment before (if another process takes
// it first, swtpm ends and the first start tries other ports). The control channel answers only
// once swtpm serves, so readiness is its first answer; it also carries the shutdown. Every wait
// is bounded by a deadline and ends early if swtpm ends. A restart on the same state folder is
// reached on the same ports.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tss2/tss2_fapi.h>
#include <tss2/tss2_rc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zantle::platform::testing {

// The swtpm program on PATH, if it is installed.
inline std::optional<std::string> find_swtpm() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/swtpm";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

inline constexpr const char* kSwtpmMissing =
    "swtpm is not installed (Debian package swtpm): the TSS2 key provider is not tested against a software TPM";

class Swtpm {
 public:
  static constexpr std::chrono::seconds kDeadline{20};

  Swtpm(std::string program, std::filesystem::path state) : program_(std::move(program)), state_(std::move(state)) {
    std::filesystem::create_directories(state_);
    bind_ports();
  }
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;
  ~Swtpm() {
    if (pid_ > 0) (void)stop();
    if (ctrl_ >= 0) ::close(ctrl_);
  }

  int port() const { return port_; }
  std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

  ::testing::AssertionResult start() {
    if (pid_ > 0) return ::testing::AssertionFailure() << "swtpm is already running";
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (ctrl_ < 0) return ::testing::AssertionFailure() << "no two consecutive loopback ports could be bound";
      if (launch()) {
        started_ = true;
        return ::testing::AssertionSuccess();
      }
      // A restart keeps its ports, which a FAPI configuration names; a first start may move.
      if (started_) break;
      ::close(ctrl_);
      ctrl_ = -1;
      bind_ports();
    }
    return ::testing::AssertionFailure() << "swtpm did not answer on its control channel";
  }

  // Asks swtpm to save its state and end, and waits for it.
  ::testing::AssertionResult stop() {
    if (pid_ <= 0) return ::testing::AssertionSuccess();
    auto reply = control(3, 4);
    const bool exited = wait_exit();
    reap(!exited);
    if (!reply) return ::testing::AssertionFailure() << "swtpm did not acknowledge its shutdown";
    if (!exited) return ::testing::AssertionFailure() << "swtpm did not end after its shutdown";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult restart() {
    if (auto stopped = stop(); !stopped) return stopped;
    return start();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Starts swtpm and waits for its first control answer (capabilities, result 0).
  bool launch() {
    const std::vector<std::string> args = {program_,
                                           "socket",
                                           "--tpm2",
                                           "--tpmstate",
                                           "dir=" + state_.string(),
                                           "--server",
                                           "type=tcp,port=" + std::to_string(port_) + ",bindaddr=127.0.0.1",
                                           "--ctrl",
                                           "type=tcp,fd=" + std::to_string(ctrl_),
                                           "--flags",
                                           "not-need-init,startup-clear"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int ctrl = ctrl_;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Only async-signal-safe calls here: the parent may have other threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::fcntl(ctrl, F_SETFD, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    auto reply = control(1, 8);
    if (reply && (*reply)[0] == 0 && (*reply)[1] == 0 && (*reply)[2] == 0 && (*reply)[3] == 0) return true;
    reap(true);
    return false;
  }

  static int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The control socket on a free port whose lower neighbour is free too, for swtpm to take.
  void bind_ports() {
    for (int attempt = 0; attempt < 64 && ctrl_ < 0; ++attempt) {
      const int ctrl = listen_on(0);
      if (ctrl < 0) continue;
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(ctrl, reinterpret_cast<sockaddr*>(&a), &len);
      const std::uint16_t port = ntohs(a.sin_port);
      const int probe = port > 1024 ? listen_on(static_cast<std::uint16_t>(port - 1)) : -1;
      if (probe < 0) {
        ::close(ctrl);
        continue;
      }
      ::close(probe);
      ctrl_ = ctrl;
      port_ = port - 1;
    }
  }

  static int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  // One control command (big-endian code) on a connection of its own; `want` reply bytes.
  std::optional<std::vector<std::uint8_t>> control(std::uint32_t command, std::size_t want) const {
    const auto deadline = Clock::now() + kDeadline;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_ + 1));
    std::optional<std::vector<std::uint8_t>> out;
    const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(command >> 24),
                                               static_cast<std::uint8_t>(command >> 16),
                                               static_cast<std::uint8_t>(command >> 8),
                                               static_cast<std::uint8_t>(command)};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      std::vector<std::uint8_t> reply;
      while (reply.size() < want) {
        // An swtpm that ended never answers: stop waiting at once.
        pollfd p[2] = {{fd, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        if (::poll(p, pidfd_ >= 0 ? 2 : 1, remaining_ms(deadline)) <= 0 || (p[0].revents & (POLLIN | POLLHUP)) == 0)
          break;
        std::uint8_t buffer[64];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - reply.size()), 0);
        if (n <= 0) break;
        reply.insert(reply.end(), buffer, buffer + n);
      }
      if (reply.size() == want) out = std::move(reply);
    }
    ::close(fd);
    return out;
  }

  bool wait_exit() {
    if (pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) == 1;
  }

  // Collects the ended (or, with `kill`, killed) swtpm.
  void reap(bool kill) {
    if (kill) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
  }

  std::string program_;
  std::filesystem::path state_;
  int ctrl_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool started_ = false;
};

// A FAPI configuration for the TPM that `tcti` reaches: the P_RSA2048SHA256 profile of the
// system's profile folder (or of `profile_dir`), both key stores and the event-log folder under
// `dir`, and no EK certificate (a bare swtpm has none, and nothing may be fetched to check one).
inline std::filesystem::path write_fapi_config(const std::filesystem::path& dir, const std::string& tcti,
                                               const std::filesystem::path& system_store,
                                               const std::filesystem::path& user_store,
                                               const std::filesystem::path& profile_dir = "/etc/tpm2-tss/fapi-profiles") {
  std::filesystem::create_directories(dir / "log");
  std::filesystem::create_directories(system_store);
  std::filesystem::create_directories(user_store);
  const auto path = dir / "fapi-config.json";
  std::ofstream(path) << "{\n"
                      << "  \"profile_name\": \"P_RSA2048SHA256\",\n"
                      << "  \"profile_dir\": \"" << profile_dir.string() << "/\",\n"
                      << "  \"user_dir\": \"" << user_store.string() << "\",\n"
                      << "  \"system_dir\": \"" << system_store.string() << "\",\n"
                      << "  \"tcti\": \"" << tcti << "\",\n"
                      << "  \"system_pcrs\": [],\n"
                      << "  \"log_dir\": \"" << (dir / "log").string() << "\",\n"
                      << "  \"ek_cert_less\": \"yes\"\n"
                      << "}\n";
  return path;
}

// A loopback port bound but not listening while the object lives: connections to it are refused.
class RefusedPort {
 public:
  RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  ~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Provisions the key store of the FAPI configuration that TSS2_FAPICONF names (EK and the
// storage key, empty hierarchy authorizations), as an administrator's `tss2_provision` would.
inline ::testing::AssertionResult provision_fapi() {
  FAPI_CONTEXT* context = nullptr;
  TSS2_RC rc = Fapi_Initialize(&context, nullptr);
  if (rc == TSS2_RC_SUCCESS) rc = Fapi_Provision(context, nullptr, nullptr, nullptr);
  if (context) Fapi_Finalize(&context);
  if (rc != TSS2_RC_SUCCESS) return ::testing::AssertionFailure() << "FAPI provisioning failed: " << Tss2_RC_Decode(rc);
  return ::testing::AssertionSuccess();
}

}  // namespace zantle::platform::testing
