#pragma once
// A profile of a measured loop alone, without the nodes' set-up and tear-down: under callgrind
// started with --instr-atstart=no the loop's instructions are collected, and under perf record
// started disabled (-D -1 --control=fifo:PATH) with ZANTLE_PERF_CONTROL=PATH in the environment,
// the loop's samples. Outside either, it does nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZANTLE_LOOP_CALLGRIND 1
#endif

namespace brisel::bench {

class LoopProfile {
 public:
  LoopProfile() {
#ifdef ZANTLE_LOOP_CALLGRIND
    CALLGRIND_START_INSTRUMENTATION;
#endif
    perf_control("enable\n");
  }
  ~LoopProfile() {
    perf_control("disable\n");
#ifdef ZANTLE_LOOP_CALLGRIND
    CALLGRIND_STOP_INSTRUMENTATION;
#endif
  }
  LoopProfile(const LoopProfile&) = delete;
  LoopProfile& operator=(const LoopProfile&) = delete;

 private:
  static void perf_control(const char* command) {
    const char* path = std::getenv("ZANTLE_PERF_CONTROL");
    if (!path || !*path) return;
    // Not waiting for a reader: without a perf on the other end the command is dropped.
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, command, std::strlen(command));
    ::close(fd);
  }
};

}  // namespace brisel::bench
