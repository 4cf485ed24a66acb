#pragma once
// A child process of the end-to-end harness: started with its own arguments and environment
// additions (never through a shell), its standard output read line by line on a thread of its own
// (the line protocol of the test node), its standard error appended to a file. Waits are bounded
// and woken by the lines and the exit themselves.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zantle::e2e {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Stops the process (terminate, then kill) if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` with `env` added to this process's environment; standard error and, unless
  // `capture_stdout`, standard output go to `log_path`. Empty on success, else why not.
  std::string start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path, bool capture_stdout = true);

  pid_t pid() const { return pid_; }
  bool running() const;
  // The exit status as waitpid gave it, once the process ended.
  std::optional<int> wait_status() const;
  std::vector<std::string> lines() const;
  // Waits until a standard-output line satisfies `match` (true) or the process ended or `limit`
  // passed (false). Lines already read count.
  bool wait_for_line(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) const;
  // The last line satisfying `match`.
  std::optional<std::string> last_line(const std::function<bool(const std::string&)>& match) const;
  bool wait_for_exit(std::chrono::milliseconds limit) const;
  // Sends `signal`; then waits up to `limit` for the exit, and kills it after that. True when it
  // ended within `limit` on that signal alone.
  bool stop(int signal, std::chrono::milliseconds limit);

 private:
  void reader(int fd);
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

}  // namespace zantle::e2e
