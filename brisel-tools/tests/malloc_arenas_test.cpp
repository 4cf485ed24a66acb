// The start-up restart that turns glibc's per-thread block caches off. The cases start this test
// program again as a child that runs only the helper case below: it prints its process id and
// tunables, calls limit_malloc_arenas(), and prints them again.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-tools/src/malloc_arenas.hpp"

extern char** environ;

namespace {

constexpr const char* kHelperMarker = "ZZZ0_MALLOC_ARENAS_HELPER";

std::string tunables_now() {
  const char* t = std::getenv("GLIBC_TUNABLES");
  return t ? t : "-";
}

TEST(MallocArenasHelper, PrintsAroundTheLimit) {
  if (std::getenv(kHelperMarker) == nullptr) GTEST_SKIP() << "runs only as the child of the restart cases";
  std::printf("before %d %s\n", static_cast<int>(::getpid()), tunables_now().c_str());
  std::fflush(stdout);
  brisel::limit_malloc_arenas();
  std::printf("after %d %s\n", static_cast<int>(::getpid()), tunables_now().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

struct ChildRun {
  std::vector<std::string> lines;
  int status = -1;
};

// Runs the helper case in a child with the given GLIBC_TUNABLES (none when empty); its output is
// read until it closes, for at most 30 s.
ChildRun run_helper(const std::string& tunables) {
  ChildRun run;
  // Everything the child needs is made before the fork: between fork and exec it only moves
  // descriptors.
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return run;
  std::string filter = "--gtest_filter=MallocArenasHelper.PrintsAroundTheLimit";
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("GLIBC_TUNABLES=", 0) == 0 || entry.rfind(std::string(kHelperMarker) + "=", 0) == 0) continue;
    environment.push_back(entry);
  }
  environment.push_back(std::string(kHelperMarker) + "=1");
  if (!tunables.empty()) environment.push_back("GLIBC_TUNABLES=" + tunables);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, filter.data(), nullptr};
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(exe, argv, envp.data());
    std::_Exit(4);
  }
  ::close(fds[1]);
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[1024];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    all.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);  // a child that is still running at the limit has failed the case
    ::waitpid(pid, &run.status, 0);
  }
  std::size_t at = 0;
  for (std::size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = all.substr(at, nl - at);
    if (line.rfind("before ", 0) == 0 || line.rfind("after ", 0) == 0) run.lines.push_back(line);
  }
  return run;
}

TEST(MallocArenas, RestartsOnceWithTheThreadCachesOff) {
  struct Case {
    std::string given;
    // The tunables of each printed line, in order; the pid must be the same on every line.
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // No tunables: one restart, then the caches are off.
      {"", {"before -", "before glibc.malloc.tcache_count=0", "after glibc.malloc.tcache_count=0"}},
      // Other tunables are kept and the cache setting is added after them.
      {"glibc.malloc.arena_max=3",
       {"before glibc.malloc.arena_max=3", "before glibc.malloc.arena_max=3:glibc.malloc.tcache_count=0",
        "after glibc.malloc.arena_max=3:glibc.malloc.tcache_count=0"}},
      // An operator's own cache setting is kept, with no restart.
      {"glibc.malloc.tcache_count=5", {"before glibc.malloc.tcache_count=5", "after glibc.malloc.tcache_count=5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("GLIBC_TUNABLES=" + c.given);
    const ChildRun run = run_helper(c.given);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    ASSERT_EQ(run.lines.size(), c.expected.size());
    std::string pid;
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
      const std::string& line = run.lines[i];
      const std::size_t first = line.find(' '), second = line.find(' ', first + 1);
      ASSERT_NE(second, std::string::npos) << line;
      const std::string this_pid = line.substr(first + 1, second - first - 1);
      if (i == 0) pid = this_pid;
      EXPECT_EQ(this_pid, pid) << "the restart keeps the process: " << line;
      EXPECT_EQ(line.substr(0, first) + " " + line.substr(second + 1), c.expected[i]);
    }
  }
}

}  // namespace
