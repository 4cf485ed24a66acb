// Device-sync snapshots at the sealed limit: sealing and opening a snapshot whose sealed text is
// close to 450,000 bytes (the payload near its 330,000-byte limit) beside libsodium's bare
// XChaCha20-Poly1305 over the same payload, and beside the raw parts (the cipher, the base64url
// text both ways and one read of the payload). The ratios are the cost of the JSON forms,
// base64url, the header checks and the payload reader over the cipher alone, and of the envelope
// over those parts.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/records/record_json.hpp"

namespace bench_device_sync {
namespace {

zantle::SnapshotPayload large_payload_with(std::size_t name_bytes) {
  zantle::SnapshotPayload p;
  p.version = 1;
  p.identity_id = "ZZZ0:identity";
  p.device_id = "ZZZ0:device";
  p.sync_epoch = 1;
  p.sequence = 1;
  p.clock = 1;
  for (int i = 0; i < 300; ++i) {
    zantle::SavedContact c;
    c.id = i + 1;
    c.sync_id = "ZZZ0-" + std::to_string(i);
    c.name = std::string(name_bytes, 'n');
    c.version = zantle::VersionStamp{1, "ZZZ0:device"};
    p.contacts.push_back(std::move(c));
  }
  return p;
}

// 300 contacts with names as long as the payload's limit allows: its sealed text then comes
// within a few kilobytes of the envelope's limit.
zantle::SnapshotPayload large_payload() {
  std::size_t name_bytes = 1100;
  for (;;) {
    auto p = large_payload_with(name_bytes);
    const std::size_t size = zantle::records::encode_record_compact(p)->size();
    if (size <= zantle::kMaxSnapshotPayloadBytes) return p;
    name_bytes -= (size - zantle::kMaxSnapshotPayloadBytes) / 300 + 1;
  }
}

const brisel::SecretBytes& bench_key() {
  static const brisel::SecretBytes key(brisel::Bytes(32, 0x42));
  return key;
}

void seal_and_open(benchmark::State& state) {
  const auto json = zantle::records::encode_record_compact(large_payload())->to_bytes();
  const std::vector<std::string> authorized{"ZZZ0:device"};
  for (auto _ : state) {
    auto sealed = zantle::seal_device_snapshot("ZZZ0:identity", "ZZZ0:device", 1, 1, bench_key(), json);
    if (!sealed) return state.SkipWithError(sealed.error().c_str());
    auto opened = zantle::open_device_snapshot(*sealed, "ZZZ0:identity", "ZZZ0:device", 1, bench_key(), 1, authorized);
    if (!opened) return state.SkipWithError(opened.error().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
ZANTLE_BENCHMARK(seal_and_open);

void sodium_seal_and_open(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto json = zantle::records::encode_record_compact(large_payload())->to_bytes();
  brisel::Bytes nonce(24, 1), sealed(json.size() + 16), opened(json.size());
  const brisel::Bytes aad(64, 2);
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, json.data(), json.size(), aad.data(), aad.size(),
                                               nullptr, nonce.data(), bench_key().data());
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &n, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                   aad.size(), nonce.data(), bench_key().data()) != 0)
      state.SkipWithError("decrypt");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
ZANTLE_BENCHMARK(sodium_seal_and_open);

// The raw parts of a sealed snapshot without the envelope: the cipher both ways, the ciphertext's
// base64url text both ways, and one read of the payload by the record reader (the opener must
// check what another device sent).
void snapshot_raw_parts(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto json = zantle::records::encode_record_compact(large_payload())->to_bytes();
  brisel::Bytes nonce(24, 1), sealed(json.size() + 16), opened(json.size());
  const brisel::Bytes aad(64, 2);
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, json.data(), json.size(), aad.data(), aad.size(),
                                               nullptr, nonce.data(), bench_key().data());
    const std::string text = brisel::encode_base64url(sealed);
    auto back = brisel::decode_base64url(text);
    if (!back || crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &n, nullptr, back->data(), back->size(),
                                                            aad.data(), aad.size(), nonce.data(),
                                                            bench_key().data()) != 0)
      return state.SkipWithError("decrypt");
    auto payload = zantle::records::decode_record_json<zantle::SnapshotPayload>(
        opened, zantle::records::DecodeLimits{zantle::kMaxSnapshotCiphertextBytes});
    if (!payload) return state.SkipWithError("payload");
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
ZANTLE_BENCHMARK(snapshot_raw_parts);

}  // namespace
}  // namespace bench_device_sync
