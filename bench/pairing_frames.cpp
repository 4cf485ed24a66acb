// Pairing payloads as QR frames: 1 MiB split into frames and every frame received again (the
// checksum over the whole payload included) beside its base64url encoding and decoding alone, the
// floor of any text transfer of binary-safe data.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "src/pairing_transfer/pairing_frames.hpp"

namespace bench_pairing_frames {
namespace {

// The text cycles through the 95 printable ASCII characters in steps of 31, and i / 97 shifts the
// pattern by one every 97 characters, so it does not simply repeat with a period of 95. For
// example i = 1 gives 31, the character '?', and i = 97 gives 3008 % 95 = 63, the character '_'.
// The content is the same on every run.
std::string frames_bench_payload() {
  std::string payload;
  payload.reserve(zantle::kMaxPairingPayloadBytes);
  for (std::size_t i = 0; payload.size() < zantle::kMaxPairingPayloadBytes; ++i)
    payload.push_back(static_cast<char>(' ' + (i * 31 + i / 97) % 95));
  return payload;
}

void split_and_join(benchmark::State& state) {
  const std::string payload = frames_bench_payload();
  for (auto _ : state) {
    auto frames = zantle::pairing_qr_frames(payload);
    if (!frames) return state.SkipWithError(frames.error().c_str());
    // The receiving state is new in each iteration, so every round collects the whole set of
    // frames from nothing.
    zantle::PairingTransferState received;
    bool complete = false;
    for (const auto& frame : *frames) {
      auto got = zantle::receive_pairing_text(received, frame);
      if (!got) return state.SkipWithError(got.error().c_str());
      // A result of another kind leaves `complete` as it was. Only the size is compared here, not
      // the content.
      if (auto* whole = std::get_if<zantle::PairingComplete>(&*got)) complete = whole->payload.size() == payload.size();
    }
    if (!complete) return state.SkipWithError("the payload did not come back whole");
    state.counters["frames"] = static_cast<double>(frames->size());
  }
  // Counted in payload bytes, not in the longer encoded text, so that the throughput can be set
  // beside base64url_alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
ZANTLE_BENCHMARK(split_and_join)->Unit(benchmark::kMillisecond);

void base64url_alone(benchmark::State& state) {
  const std::string payload = frames_bench_payload();
  // A view into `payload`, not a copy, so the string must stay alive and unchanged through the
  // loop.
  const brisel::ByteView bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  for (auto _ : state) {
    const std::string text = brisel::encode_base64url(bytes);
    auto back = brisel::decode_base64url(text);
    if (!back || back->size() != payload.size()) return state.SkipWithError("base64url did not round-trip");
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
ZANTLE_BENCHMARK(base64url_alone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_pairing_frames
