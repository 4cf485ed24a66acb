#pragma once
// Crash rounds of the storage tests: a writer child process reports each write it saw succeed (an
// 8-byte number on a pipe) and is killed with SIGKILL once the parent has read a chosen number of
// reports. The kill point follows a seeded count of writes, not the machine's speed, and the
// child is always mid-way through its next write when the signal lands.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace brisel::testing {

// The seed of the kill points, printed so that ZANTLE_CRASH_SEED=<n> replays a failing run.
inline std::uint32_t crash_seed() {
  std::uint32_t seed = 0;
  if (const char* text = std::getenv("ZANTLE_CRASH_SEED")) {
    seed = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  } else {
    seed = std::random_device{}();
  }
  std::printf("crash test seed: ZANTLE_CRASH_SEED=%u\n", seed);
  std::fflush(stdout);
  return seed;
}

struct CrashRound {
  // Every report the child made, in order, including those that came while the kill was on its way.
  std::vector<std::uint64_t> reports;
  // The child was ended by the SIGKILL; otherwise it ended on its own with `exit_code`.
  bool killed = false;
  int exit_code = 0;
  // Set when the round could not run (pipe or fork failed); nothing else is then meaningful.
  std::string error;

  std::uint64_t last() const { return reports.empty() ? 0 : reports.back(); }
};

namespace detail {
// Appends the whole reports in `pending` to `out` and keeps a partial one for the next read.
inline void take_reports(std::vector<unsigned char>& pending, std::vector<std::uint64_t>& out) {
  std::size_t used = 0;
  for (; pending.size() - used >= sizeof(std::uint64_t); used += sizeof(std::uint64_t)) {
    std::uint64_t n = 0;
    std::memcpy(&n, pending.data() + used, sizeof n);
    out.push_back(n);
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
}
}  // namespace detail

// Forks; the child runs `child(report_fd)`, which loops writing and reporting (or execs a
// program that does) and never returns. The parent reads reports until `kill_after` of them have
// come or `limit` has passed, kills the child, reaps it and reads what is left in the pipe.
inline CrashRound run_crash_round(const std::function<void(int report_fd)>& child, std::size_t kill_after,
                                  std::chrono::milliseconds limit) {
  CrashRound round;
  int fds[2];
  if (::pipe(fds) != 0) {
    round.error = std::string("pipe: ") + std::strerror(errno);
    return round;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    round.error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return round;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    ::_exit(6);
  }
  ::close(fds[1]);
  std::vector<unsigned char> pending;
  unsigned char buffer[512];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true;
  while (open && round.reports.size() < kill_after) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) open = false;  // the child is gone
    if (got > 0) pending.insert(pending.end(), buffer, buffer + got);
    detail::take_reports(pending, round.reports);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  round.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) round.exit_code = WEXITSTATUS(status);
  // The child is reaped: its end of the pipe is closed, so these reads end.
  for (;;) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.insert(pending.end(), buffer, buffer + got);
  }
  detail::take_reports(pending, round.reports);
  ::close(fds[0]);
  return round;
}

}  // namespace brisel::testing
