// The benchmark program: every bench/<file>.cpp in one executable, each file's benchmarks named
// "<file>/..." (bench_registry.hpp). Beside Google Benchmark's own flags it takes
//   --zantle_bench_skip=<regex>  leaves out the benchmarks whose name (without its arguments) the
//                                extended regular expression finds, whatever --benchmark_filter
//                                selects; the test build leaves the whole-document memory
//                                benchmarks out so.
// With the skip flag, --benchmark_filter too is matched against the names without arguments.
// A benchmark that ends with an error, other than a skip for a missing privilege, makes the program
// exit 1 (bench_errors.hpp).
#include <benchmark/benchmark.h>

#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_errors.hpp"
#include "bench/bench_registry.hpp"

namespace {

// The bench files built into this program (space-separated stems), from the build.
constexpr std::string_view kBenchFiles = ZANTLE_BENCH_FILES;
constexpr std::string_view kSkipFlag = "--zantle_bench_skip=";

std::set<std::string, std::less<>> bench_files() {
  std::set<std::string, std::less<>> files;
  std::istringstream in{std::string(kBenchFiles)};
  for (std::string stem; in >> stem;) files.insert(stem);
  return files;
}

// Every registered name must carry exactly one built file ("<file>/<name>", once), and every
// file must register something: otherwise a per-file filter would miss a benchmark, or select none.
std::optional<std::string> registry_problem() {
  const auto files = bench_files();
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> files_used;
  for (const auto& name : zantle::bench::registered_names()) {
    const auto slash = name.find('/');
    const std::string_view stem = std::string_view(name).substr(0, slash);
    if (slash == std::string::npos || !files.contains(stem)) {
      return "benchmark \"" + name + "\" is not registered under one of the bench files";
    }
    if (!seen.insert(name).second) return "benchmark \"" + name + "\" is registered twice";
    files_used.insert(std::string(stem));
  }
  for (const auto& file : files) {
    if (!files_used.contains(file)) return "bench file \"" + file + "\" registers no benchmark";
  }
  return std::nullopt;
}

std::string escaped(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The filter that runs what `filter` (Google Benchmark's syntax: "" or "all" for every benchmark,
// a leading '-' for a negative match) selects less what `skip` finds; nullopt when nothing is left.
std::optional<std::string> filter_without(const std::string& filter, const std::string& skip) {
  const bool every = filter.empty() || filter == "all";
  const bool negative = !every && filter.front() == '-';
  const std::regex wanted(every ? std::string(".") : filter.substr(negative ? 1 : 0), std::regex::extended);
  const std::regex unwanted(skip, std::regex::extended);
  std::string alternatives;
  for (const auto& name : zantle::bench::registered_names()) {
    if (std::regex_search(name, wanted) == negative || std::regex_search(name, unwanted)) continue;
    if (!alternatives.empty()) alternatives += '|';
    alternatives += escaped(name);
  }
  if (alternatives.empty()) return std::nullopt;
  return "^(" + alternatives + ")(/|$)";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> skip;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kSkipFlag)) {
      skip = std::string(arg.substr(kSkipFlag.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  const std::string format = zantle::bench::requested_format(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const auto problem = registry_problem()) {
    std::cerr << *problem << "\n";
    return 1;
  }
  std::string filter = benchmark::GetBenchmarkFilter();
  if (skip) {
    std::optional<std::string> narrowed;
    try {
      narrowed = filter_without(filter, *skip);
    } catch (const std::regex_error& e) {
      std::cerr << "invalid filter or skip expression: " << e.what() << "\n";
      return 1;
    }
    if (!narrowed) {
      std::cout << "every benchmark the filter selects is skipped\n";
      benchmark::Shutdown();
      return 0;
    }
    filter = *narrowed;
  }
  const int rc = zantle::bench::run_benchmarks_checked(format, filter);
  benchmark::Shutdown();
  return rc;
}
