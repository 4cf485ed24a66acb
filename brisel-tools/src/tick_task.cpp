/*
 * Supplies steady-clock readings in whole microseconds, meaningful only as differences between two
 * readings.
 */
#include "brisel-tools/src/tick_task.hpp"

#include <chrono>

namespace brisel {

std::uint64_t steady_clock_micros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace brisel
