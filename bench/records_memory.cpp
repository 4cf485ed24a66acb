// Peak memory of the record readers on the two largest inputs they take: a 32 MiB recovery
// envelope and a 64 MiB MLS provider state, both mostly byte lists. Reported as the growth of the
// peak resident size during the read over the input's own size ("peak_over_input"); the result
// counts, the input itself does not.
//
// The *Tokens rows read the same documents token by token, one token a number: the path a document
// falls back to when a byte list in it is read as something else.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_registry.hpp"
#include "bench/records_peak.hpp"
#include "src/records/mls_state.hpp"
#include "src/records/record_json.hpp"
#include "src/records/recovery.hpp"

namespace bench_records_memory {
namespace {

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

std::string provider_state() {
  const std::string entry_value = byte_list(1 << 16);
  std::string text = R"({"version":2,"identity_id":"I","device_id":"D","signing_seed":[1],"provider_entries":[)";
  while (text.size() + entry_value.size() + 64 < zantle::kMaxMlsProviderStateBytes) {
    if (text.back() == '}') text += ',';
    text += R"({"key":[1],"value":)" + entry_value + "}";
  }
  text += R"(],"pending_key_packages":{}})";
  return text;
}

// Reads `text` once with `read` and reports the peak's growth over the input's size.
template <class Read>
void measure(benchmark::State& state, const std::string& text, Read read) {
  const zantle::bench::PeakMeter peak;
  for (auto _ : state) {
    auto value = read(text);
    if (!value) state.SkipWithError(value.error().to_string().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.counters["input_mib"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_over_input"] = static_cast<double>(peak.growth()) / static_cast<double>(text.size());
}

template <class T>
auto token_by_token(std::size_t max_input) {
  return [max_input](std::string_view text) {
    brisel::json::ReaderLimits limits;
    limits.max_input = max_input;
    return zantle::records::detail::decode_tokens<T>(text, limits, nullptr);
  };
}

void ReadRecoveryEnvelope32MiB(benchmark::State& state) {
  measure(state, sized_envelope(zantle::kMaxRecoveryFileBytes), zantle::read_recovery_envelope);
}
ZANTLE_BENCHMARK(ReadRecoveryEnvelope32MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void ReadRecoveryEnvelope32MiBTokens(benchmark::State& state) {
  measure(state, sized_envelope(zantle::kMaxRecoveryFileBytes),
          token_by_token<zantle::RecoveryEnvelope>(zantle::kMaxRecoveryFileBytes));
}
ZANTLE_BENCHMARK(ReadRecoveryEnvelope32MiBTokens)->Iterations(1)->Unit(benchmark::kMillisecond);

void ReadProviderState64MiB(benchmark::State& state) {
  measure(state, provider_state(), zantle::read_persistent_mls_state);
}
ZANTLE_BENCHMARK(ReadProviderState64MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void ReadProviderState64MiBTokens(benchmark::State& state) {
  measure(state, provider_state(), token_by_token<zantle::PersistentMlsState>(zantle::kMaxMlsProviderStateBytes));
}
ZANTLE_BENCHMARK(ReadProviderState64MiBTokens)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_records_memory
