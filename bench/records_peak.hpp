#pragma once
// Peak resident memory of one read, for the record memory benchmarks. The process's high-water
// mark is reset just before the read (Linux's clear_refs), after the heap has handed its free pages
// back, so neither the input's construction nor an earlier benchmark in the same process hides or
// inflates the read's own growth.
#include <malloc.h>

#include <fstream>
#include <string>

namespace zantle::bench {

// A field of /proc/self/status in bytes (0 when unreadable).
inline long status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024L;
  }
  return 0;
}

class PeakMeter {
 public:
  // Resets the high-water mark to the present resident size.
  PeakMeter() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = status_bytes("VmRSS");
  }
  // Growth of the peak since construction.
  long growth() const { return status_bytes("VmHWM") - base_; }

 private:
  long base_ = 0;
};

}  // namespace zantle::bench
