#pragma once
// The whole process's CPU time (every node thread of a benchmark's cluster, user and system)
// over a stretch of iterations: what a round trip costs beyond its wait, which the wall clock of
// a loaded machine hides.
#include <sys/resource.h>
#include <sys/time.h>

namespace brisel::bench {

class ProcessCpu {
 public:
  ProcessCpu() { ::getrusage(RUSAGE_SELF, &start_); }
  // Microseconds of process CPU since construction, divided by `iterations` (at least 1).
  double per_iteration_us(long long iterations) const {
    rusage now{};
    ::getrusage(RUSAGE_SELF, &now);
    const double used = micros(now.ru_utime) + micros(now.ru_stime) - micros(start_.ru_utime) - micros(start_.ru_stime);
    return used / static_cast<double>(iterations > 0 ? iterations : 1);
  }

 private:
  static double micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }
  rusage start_{};
};

}  // namespace brisel::bench
