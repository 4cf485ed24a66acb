// Every benchmark runs in two modes. `make bench` measures on its full fixtures; the test build
// runs each benchmark once only to prove it still builds and runs, with ZANTLE_BENCH_SMOKE=1 in its
// environment, and then the fixtures shrink to a size that takes a second or two under the
// sanitizers. Figures from a smoke run mean nothing.
#pragma once

#include <cstdlib>
#include <string_view>

namespace brisel::bench {

inline bool smoke_run() {
  static const bool on = [] {
    const char* v = std::getenv("ZANTLE_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return on;
}

// The fixture size of this run: `full` when measuring, `smoke` in the test build's single pass.
template <class T>
T fixture_size(T full, T smoke) {
  return smoke_run() ? smoke : full;
}

}  // namespace brisel::bench
