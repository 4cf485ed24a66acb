#pragma once
// Runs code on a thread pinned to fewer processors than the process may use, so tests can tell
// counts that follow the affinity mask from counts that follow the machine.
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace brisel::testing {

// Runs `f` on a thread whose affinity mask holds only the first two processors of this one's;
// false when this process may run on fewer than three (the mask would not differ enough).
template <class F>
bool on_two_processors(F f) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) < 3) return false;
  cpu_set_t two;
  CPU_ZERO(&two);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  std::thread pinned([&] {
    if (::sched_setaffinity(0, sizeof(two), &two) != 0) {
      ADD_FAILURE() << "sched_setaffinity failed";
      return;
    }
    f();
  });
  pinned.join();
  return true;
}

}  // namespace brisel::testing
