// Conversation records at their bounds: reading a stored MLS state of 64 MiB (peak memory over the
// input's size), writing one (against the plainest loop that writes the same digits), and accepting one rich event into a projection that already holds 4,095 events
// (two validations of the whole projection and one encoding per event).
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/records_peak.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "src/records/delivery.hpp"
#include "src/records/record_json.hpp"
#include "src/records/rich_state.hpp"
#include "src/records/text_forms.hpp"

namespace bench_records_ii {
namespace {

std::string stored_mls_state() {
  std::string text = R"({"version":1,"conversation_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","state":[)";
  text.reserve(zantle::kMaxMlsStateBytes * 4);
  for (std::size_t i = 0; i < zantle::kMaxMlsStateBytes; ++i) {
    if (i) text += ',';
    text += std::to_string(i & 0xff);
  }
  text += "]}";
  return text;
}

// Reads the state once with `read` and reports the peak's growth over the input's size.
template <class Read>
void measure_state(benchmark::State& state, Read read) {
  const std::string text = stored_mls_state();
  const zantle::bench::PeakMeter peak;
  for (auto _ : state) {
    auto s = read(text);
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["input_mib"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_over_input"] = static_cast<double>(peak.growth()) / static_cast<double>(text.size());
}

void ReadStoredMlsState64MiB(benchmark::State& state) { measure_state(state, zantle::read_stored_mls_state); }
ZANTLE_BENCHMARK(ReadStoredMlsState64MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same document token by token, one token a number: the path a document falls back to when a
// byte list in it is read as something else.
void ReadStoredMlsState64MiBTokens(benchmark::State& state) {
  measure_state(state, [](std::string_view text) {
    brisel::json::ReaderLimits limits;
    limits.max_input = zantle::kMaxMlsStateDocument;
    return zantle::records::detail::decode_tokens<zantle::StoredMlsState>(text, limits, nullptr);
  });
}
ZANTLE_BENCHMARK(ReadStoredMlsState64MiBTokens)->Iterations(1)->Unit(benchmark::kMillisecond);

// The state a write carries: the largest a record holds (1 MiB in a smoke run).
const std::size_t kWrittenStateBytes = brisel::bench::fixture_size<std::size_t>(zantle::kMaxMlsStateBytes, 1 << 20);

brisel::SecretBytes state_bytes(std::size_t n) {
  brisel::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return brisel::SecretBytes(brisel::ByteView(b));
}

void WriteStoredMlsState(benchmark::State& state) {
  const zantle::StoredMlsState record{1, "1b4e28ba-2fa1-41d2-883f-0016d3cca427", state_bytes(kWrittenStateBytes)};
  for (auto _ : state) {
    auto text = zantle::records::encode_record_compact(record);
    if (!text) state.SkipWithError("the state did not encode");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrittenStateBytes));
}
ZANTLE_BENCHMARK(WriteStoredMlsState)->Unit(benchmark::kMillisecond);

// The floor: the same byte list's digits and commas into one buffer sized once.
void RawByteListDigits(benchmark::State& state) {
  const auto bytes = state_bytes(kWrittenStateBytes);
  std::string text(kWrittenStateBytes * 4 + 2, '\0');
  for (auto _ : state) {
    char* p = text.data();
    char* const end = p + text.size();
    *p++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) *p++ = ',';
      p = std::to_chars(p, end, bytes.data()[i]).ptr;
    }
    *p++ = ']';
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrittenStateBytes));
}
ZANTLE_BENCHMARK(RawByteListDigits)->Unit(benchmark::kMillisecond);

std::string key_text(std::uint8_t fill) { return "BRS0:" + brisel::encode_base64url(brisel::Bytes(32, fill)); }

std::string uuid_n(std::uint32_t n) {
  zantle::Uuid u{};
  u[0] = 0x11;
  u[6] = 0x40;
  u[8] = 0x80;
  u[12] = static_cast<std::uint8_t>(n >> 24);
  u[13] = static_cast<std::uint8_t>(n >> 16);
  u[14] = static_cast<std::uint8_t>(n >> 8);
  u[15] = static_cast<std::uint8_t>(n);
  return zantle::uuid_text(u);
}

void ApplyRichEventTo4095(benchmark::State& state) {
  using namespace zantle;
  const std::string a = key_text(1), a_dev = key_text(2), b = key_text(3), b_dev = key_text(4);
  NegotiationTranscript t;
  t.profile = "zantle-rich-3";
  t.initiator = {a, a_dev, 1, 1, 5, brisel::encode_base64url(brisel::Bytes(32, 9)), brisel::encode_base64url(brisel::Bytes(32, 8))};
  t.responder = {b, b_dev, 2, 3, 7, brisel::encode_base64url(brisel::Bytes(32, 7)), brisel::encode_base64url(brisel::Bytes(32, 6))};
  if (t.responder.identity_id < t.initiator.identity_id) std::swap(t.initiator, t.responder);
  t.conversation_id = derive_conversation_id(a, a_dev, b, b_dev);
  t.selected = {RichCapability::Reaction, RichCapability::MailboxBudget6k};
  const TranscriptPeer& peer = t.initiator.device_id == b_dev ? t.initiator : t.responder;
  rich::RichProjection p{1, t, a_dev, {}, {}};
  const std::uint64_t now = 5000;
  std::uint64_t seq = 4;
  auto envelope = [&](std::uint32_t id, RichEvent::Value v) {
    return RichEnvelopeV3{3, uuid_n(id), peer.identity_id, peer.device_id, peer.generation, seq++, now,
                          RichEvent{std::move(v)}};
  };
  for (std::uint32_t i = 0; i < 500; ++i) p.events.emplace(uuid_n(i), rich::StoredEvent{envelope(i, RichEvent::Text{"message"}), now});
  for (std::uint32_t i = 500; i < 4095; ++i) {
    p.events.emplace(uuid_n(i), rich::StoredEvent{envelope(i, RichEvent::Reaction{uuid_n(i % 500), "+", false}), now});
  }
  const CredentialVerifier verify = [](const DeviceCredential&, std::string_view) -> brisel::Result<bool, std::string> {
    return false;
  };
  const auto next = envelope(9999, RichEvent::Reaction{uuid_n(1), "+", false});
  for (auto _ : state) {
    auto r = rich::apply_rich_event(p, next, now, verify);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    p.events.erase(next.message_id);
    state.ResumeTiming();
  }
  state.counters["events"] = 4095;
}
ZANTLE_BENCHMARK(ApplyRichEventTo4095)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_records_ii
