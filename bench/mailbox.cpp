// The crypto work of a full mailbox poll (64 message slots of 8,128 bytes, each opened with its
// checks) and of a key-package inspection (32 sealed packages and 32 claims), beside libsodium
// opening the same values raw; and the pairwise key derivation. The ratio of each pair is the cost
// of the format checks, the digest and the copies over the bare cipher.
//
// The DHT reads themselves are not measured here: the benchmark programs do not link the node's
// test doubles, and the in-memory table adds only map look-ups.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "brisel-core/src/brisel_api/types/base64url.hpp"
#include "src/mailbox/key_package_slots.hpp"
#include "src/mailbox/packets.hpp"
#include "src/mailbox/pairwise.hpp"

namespace {

using namespace zantle::mailbox;
using brisel::Bytes;

const brisel::SecretBytes& bench_key() {
  static const brisel::SecretBytes key(Bytes(32, 0x3C));
  return key;
}

constexpr std::uint64_t kNow = 1'800'000'000;

const std::vector<Bytes>& full_mailbox() {
  static const std::vector<Bytes> slots = [] {
    std::vector<Bytes> out;
    for (std::uint64_t s = 0; s < kMailboxMessageSlots; ++s) {
      PacketMetadata m;
      m.message_id.fill(static_cast<std::uint8_t>(s));
      m.sequence = s + 1;
      m.created_at_unix = kNow;
      m.expires_at_unix = kNow + 3600;
      out.push_back(seal_message_packet(Bytes(max_mailbox_value_bytes - kMessageOverheadBytes, 0xA5), m, bench_key()).value());
    }
    return out;
  }();
  return slots;
}

const std::vector<Bytes>& key_package_record() {
  static const std::vector<Bytes> values = [] {
    std::vector<Bytes> out;
    const Bytes package(2048, 0x5A);
    for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) out.push_back(seal_key_package_slot(s, package, bench_key()).value());
    for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) out.push_back(seal_key_package_claim(s, package, bench_key()).value());
    return out;
  }();
  return values;
}

bool raw_open(const Bytes& value, std::size_t header, std::size_t nonce_at, Bytes& out) {
  out.resize(value.size() - header - 16 + 1);
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, value.data() + header, value.size() - header,
                                                    value.data(), header, value.data() + nonce_at, bench_key().data()) == 0;
}

void BM_PollOpenFullMailbox(benchmark::State& state) {
  const auto& slots = full_mailbox();
  for (auto _ : state) {
    for (const auto& value : slots) {
      auto opened = open_message_packet(value, bench_key(), kNow);
      benchmark::DoNotOptimize(opened);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slots.size() * slots[0].size()));
}
BENCHMARK(BM_PollOpenFullMailbox);

void BM_RawOpenFullMailbox(benchmark::State& state) {
  const auto& slots = full_mailbox();
  Bytes out;
  for (auto _ : state) {
    for (const auto& value : slots) benchmark::DoNotOptimize(raw_open(value, kMessageHeaderBytes, 61, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slots.size() * slots[0].size()));
}
BENCHMARK(BM_RawOpenFullMailbox);

void BM_InspectKeyPackageRecord(benchmark::State& state) {
  const auto& values = key_package_record();
  for (auto _ : state) {
    for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) {
      benchmark::DoNotOptimize(open_key_package_slot(values[s], s, bench_key()));
      benchmark::DoNotOptimize(open_key_package_claim(values[kKeyPackageSlots + s], bench_key()));
    }
  }
}
BENCHMARK(BM_InspectKeyPackageRecord);

void BM_RawInspectKeyPackageRecord(benchmark::State& state) {
  const auto& values = key_package_record();
  Bytes out;
  for (auto _ : state) {
    for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) {
      benchmark::DoNotOptimize(raw_open(values[s], kKeyPackageHeaderBytes, 43, out));
      benchmark::DoNotOptimize(raw_open(values[kKeyPackageSlots + s], 63, 39, out));
    }
  }
}
BENCHMARK(BM_RawInspectKeyPackageRecord);

void BM_DerivePairwiseMailboxKeys(benchmark::State& state) {
  std::array<std::uint8_t, 32> a{}, b{}, b_public{};
  randombytes_buf(a.data(), a.size());
  randombytes_buf(b.data(), b.size());
  crypto_scalarmult_base(b_public.data(), b.data());
  const std::string local = brisel::encode_base64url(a);
  const std::string peer = brisel::encode_base64url(b_public);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        derive_pairwise_mailbox_keys(local, peer, "BRS0:ZZZ0-identity", "BRS0:ZZZ0-owner", "BRS0:ZZZ0-member"));
  }
}
BENCHMARK(BM_DerivePairwiseMailboxKeys);

}  // namespace
