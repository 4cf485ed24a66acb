/*
 * Starts a program with its own environment, log and process group, and follows it until it ends.
 * A reader thread for the child gathers its standard output into lines_, then collects its exit
 * into status_. The waiting methods sleep on changed_, which the reader signals for new lines and
 * for the exit, with mutex_ guarding both. The reader is the one place that calls waitpid, so stop
 * sends signals and waits for status_ instead of reaping the child itself.
 */
#include "e2e/harness/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zantle::e2e {

ChildProcess::~ChildProcess() {
  // A child still running is killed, because the join below waits for its end, and destroying an
  // unjoined thread would terminate the test.
  if (pid_ > 0 && running()) stop(SIGKILL, std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
}

std::string ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::string& log_path, bool capture_stdout) {
  if (argv.empty()) return "no program";
  int out[2] = {-1, -1};
  // Close-on-exec keeps the pipe out of other children, where a stray write end would hold back
  // the end of output. The copies made by dup2 lose the flag and survive the exec.
  if (capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    if (capture_stdout) {
      ::close(out[0]);
      ::close(out[1]);
    }
    return "cannot open " + log_path + ": " + std::strerror(errno);
  }
  // Everything the child needs is built before the fork: after it only async-signal-safe calls.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& add : env) {
    const auto eq = add.find('=');
    // Compares the name with its '=': for "PATH=/x" the five characters "PATH=", so an inherited
    // PATH is replaced and PATHEXT stays.
    std::erase_if(environment, [&](const std::string& have) { return have.compare(0, eq + 1, add, 0, eq + 1) == 0; });
    environment.push_back(add);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // These pointers lead into environment's strings, so nothing may be added to it from here on.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    // Its own process group: a stop reaches whatever it starts in turn.
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(capture_stdout ? out[1] : log_fd, 1);
    ::dup2(log_fd, 2);
    // A signal mask outlasts fork and exec. A caller that blocks SIGTERM, as the demo does, would
    // otherwise start children that a SIGTERM does not stop.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  // Set before the thread starts, since the reader uses pid_ without the lock.
  pid_ = pid;
  if (capture_stdout) {
    ::close(out[1]);
    // The parent's write end is closed first, or the reader would never see the end of the output.
    reader_ = std::thread([this, fd = out[0]] { reader(fd); });
  } else {
    reader_ = std::thread([this] { reader(-1); });
  }
  // Success means that the fork worked; a program that could not be executed shows up later as
  // exit code 127.
  return {};
}

void ChildProcess::reader(int fd) {
  if (fd >= 0) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        changed_.notify_all();
      }
      // A line without its end is bounded: the protocol's lines are short.
      if (pending.size() > 65536) pending.clear();
    }
    ::close(fd);
  }
  // The exit is collected after the output has ended, so once status_ is set no more lines will
  // come. wait_for_line relies on this order.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  status_ = status;
  changed_.notify_all();
}

bool ChildProcess::running() const {
  std::lock_guard lock(mutex_);
  return pid_ > 0 && !status_;
}

std::optional<int> ChildProcess::wait_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool ChildProcess::wait_for_line(const std::function<bool(const std::string&)>& match,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Starts at the first line, so one printed before the call counts too. match runs with mutex_
  // held and must not call back into this object.
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (match(lines_[seen])) return true;
    }
    if (status_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines may have come in just as the time ran out, so they get a last look.
      for (; seen < lines_.size(); ++seen) {
        if (match(lines_[seen])) return true;
      }
      return false;
    }
  }
}

std::optional<std::string> ChildProcess::last_line(const std::function<bool(const std::string&)>& match) const {
  std::lock_guard lock(mutex_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (match(*it)) return *it;
  }
  return std::nullopt;
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // changed_ also fires for new lines, so the condition is tested at each wake-up.
  return changed_.wait_for(lock, limit, [this] { return status_.has_value(); });
}

bool ChildProcess::stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  if (!running()) {
    if (reader_.joinable()) reader_.join();
    return true;
  }
  ::kill(pid_, signal);
  // The signal went to the child alone. If it outlasts the limit, SIGKILL goes to its whole group
  // and to the child itself, and the result is false.
  bool clean = wait_for_exit(limit);
  if (!clean) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  return clean;
}

}  // namespace zantle::e2e
