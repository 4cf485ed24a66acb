// Benchmarks of the one benchmark program, each registered under the name of the file that defines
// it: ZANTLE_BENCHMARK(BM_FindClosestNodes) in bench/routing_table.cpp registers
// "routing_table/BM_FindClosestNodes", so the filter "^routing_table/" selects exactly that file's
// benchmarks. The program's start checks that every registered name carries one of its files
// (bench/main.cpp), so no benchmark falls outside every file's filter.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace zantle::bench {

// "/src/bench/routing_table.cpp" -> "routing_table".
constexpr std::string_view file_stem(std::string_view path) {
  if (const auto slash = path.find_last_of("/\\"); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (const auto dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return path;
}

// The names registered through ZANTLE_BENCHMARK, in registration order.
inline std::vector<std::string>& registered_names() {
  static std::vector<std::string> names;
  return names;
}

inline benchmark::internal::Benchmark* register_in_file(std::string_view file, std::string_view name,
                                                        void (*fn)(benchmark::State&)) {
  std::string full(file_stem(file));
  full += '/';
  full += name;
  registered_names().push_back(full);
  return benchmark::RegisterBenchmark(full.c_str(), fn);
}

}  // namespace zantle::bench

#define ZANTLE_BENCH_CONCAT2(a, b) a##b
#define ZANTLE_BENCH_CONCAT(a, b) ZANTLE_BENCH_CONCAT2(a, b)

// Registers `fn` as "<file>/<fn>"; chain ->Arg(...) and the other options as after BENCHMARK(fn).
// __FILE__ names the including .cpp file also inside a unity batch.
#define ZANTLE_BENCHMARK(fn)                                                                  \
  [[maybe_unused]] static ::benchmark::internal::Benchmark* ZANTLE_BENCH_CONCAT(zantle_bench_, \
                                                                                __COUNTER__) = \
      ::zantle::bench::register_in_file(__FILE__, #fn, fn)
