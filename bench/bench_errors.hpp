// A benchmark that ends with an error (State::SkipWithError) prints no figure, and Google Benchmark
// still exits 0. The benchmark programs run through run_benchmarks_checked instead: it exits 1 and
// names every benchmark that ended so, so that CI's one-iteration pass (the bench_* tests) fails.
// The one ending it accepts is a skip for a missing privilege, made by skip_without_privilege: its
// message starts with kPrivilegeSkip ("skipped, needs root: "), and no other error may start so.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace zantle::bench {

inline constexpr std::string_view kPrivilegeSkip = "skipped, needs root: ";

// Ends the benchmark without a figure because this process lacks a privilege it needs (root for
// network namespaces); `why` says which.
inline void skip_without_privilege(benchmark::State& state, std::string_view why) {
  std::string message(kPrivilegeSkip);
  message += why;
  state.SkipWithError(message.c_str());
}

inline bool privilege_skip(const benchmark::BenchmarkReporter::Run& run) {
  return std::string_view(run.error_message).starts_with(kPrivilegeSkip);
}

// The reporter `Base` that also keeps the benchmarks that ended with an error.
template <class Base>
class ErrorKeepingReporter : public Base {
 public:
  using Base::Base;
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred) continue;
      (privilege_skip(run) ? skipped_ : failed_).push_back(run.benchmark_name() + ": " + run.error_message);
    }
    Base::ReportRuns(runs);
  }
  const std::vector<std::string>& failed() const { return failed_; }
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  std::vector<std::string> failed_;
  std::vector<std::string> skipped_;
};

// The --benchmark_format the command line asks for ("console" when none); read before
// benchmark::Initialize, which consumes the flag.
inline std::string requested_format(int argc, char** argv) {
  constexpr std::string_view flag = "--benchmark_format=";
  std::string format = "console";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(flag)) format = std::string(arg.substr(flag.size()));
  }
  return format;
}

// Runs what `filter` selects ("" for the command line's filter) on the display reporter of
// `format` (console or json). 0 when every benchmark printed its figure or was skipped for a
// missing privilege; otherwise each failed one is named on stderr, and 1.
inline int run_benchmarks_checked(const std::string& format, const std::string& filter = "") {
  auto run = [&](auto& reporter) {
    if (filter.empty()) {
      benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
      benchmark::RunSpecifiedBenchmarks(&reporter, filter);
    }
    for (const auto& s : reporter.skipped()) std::cerr << "skipped: " << s << "\n";
    for (const auto& f : reporter.failed()) std::cerr << "benchmark ended with an error: " << f << "\n";
    if (!reporter.failed().empty()) {
      std::cerr << reporter.failed().size() << " benchmark(s) printed no figure\n";
      return 1;
    }
    return 0;
  };
  if (format == "json") {
    ErrorKeepingReporter<benchmark::JSONReporter> reporter;
    return run(reporter);
  }
  if (format != "console") {
    std::cerr << "unsupported --benchmark_format=" << format << " (console or json)\n";
    return 1;
  }
  ErrorKeepingReporter<benchmark::ConsoleReporter> reporter(
      ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color : benchmark::ConsoleReporter::OO_None);
  return run(reporter);
}

// main() of a benchmark program without flags of its own.
inline int benchmark_main(int argc, char** argv) {
  const std::string format = requested_format(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int rc = run_benchmarks_checked(format);
  benchmark::Shutdown();
  return rc;
}

}  // namespace zantle::bench
