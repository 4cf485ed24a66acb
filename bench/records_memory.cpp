// Peak memory of the record readers on the two largest inputs they take: a 32 MiB recovery
// envelope and a 64 MiB MLS provider state, both mostly byte lists. Reported as the growth of the
// process's peak resident size over the input's own size ("peak_over_input").
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

#include "src/records/mls_state.hpp"
#include "src/records/recovery.hpp"

namespace {

long peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024L;
}

// A byte list of `n` bytes cycling through 0..255 (about 3.6 characters a byte).
std::string byte_list(std::size_t n) {
  std::string out = "[";
  out.reserve(n * 4 + 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += std::to_string(i & 0xff);
  }
  out += ']';
  return out;
}

std::string sized_envelope(std::size_t limit) {
  std::string head = R"({"format":"zantle-encrypted-recovery","version":1,"salt":[1],"nonce":[2],"ciphertext":)";
  std::string list = byte_list((limit - head.size()) / 3.57);
  while (head.size() + list.size() + 1 > limit) list = byte_list((list.size() - 8192) / 3.57);
  return head + list + "}";
}

void ReadRecoveryEnvelope32MiB(benchmark::State& state) {
  const std::string text = sized_envelope(zantle::kMaxRecoveryFileBytes);
  const long before = peak_rss_bytes();
  for (auto _ : state) {
    auto env = zantle::read_recovery_envelope(text);
    if (!env) state.SkipWithError(env.error().to_string().c_str());
    benchmark::DoNotOptimize(env);
  }
  state.counters["input_mib"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_over_input"] = static_cast<double>(peak_rss_bytes() - before) / static_cast<double>(text.size());
}
BENCHMARK(ReadRecoveryEnvelope32MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void ReadProviderState64MiB(benchmark::State& state) {
  const std::string entry_value = byte_list(1 << 16);
  std::string text = R"({"version":2,"identity_id":"I","device_id":"D","signing_seed":[1],"provider_entries":[)";
  while (text.size() + entry_value.size() + 64 < zantle::kMaxMlsProviderStateBytes) {
    if (text.back() == '}') text += ',';
    text += R"({"key":[1],"value":)" + entry_value + "}";
  }
  text += R"(],"pending_key_packages":{}})";
  const long before = peak_rss_bytes();
  for (auto _ : state) {
    auto s = zantle::read_persistent_mls_state(text);
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["input_mib"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_over_input"] = static_cast<double>(peak_rss_bytes() - before) / static_cast<double>(text.size());
}
BENCHMARK(ReadProviderState64MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
