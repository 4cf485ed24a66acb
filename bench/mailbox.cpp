// A full mailbox poll (64 message slots of 8,128 bytes) and a key-package inspection (32 sealed
// packages and their 32 claims): once as the whole jobs on two test nodes over the in-memory DHT
// (record derivation, open, forced reads, writer checks, opening, close), once as the openers
// alone, beside libsodium opening the same values raw; and the pairwise key derivation. The ratio
// of each pair to its raw line is the cost of the job, or of the format checks, the digest and
// the copies, over the bare cipher.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "src/mailbox/key_package_jobs.hpp"
#include "src/mailbox/key_package_slots.hpp"
#include "src/mailbox/packets.hpp"
#include "src/mailbox/pairwise.hpp"
#include "src/mailbox/poll_job.hpp"
#include "src/mailbox/send_job.hpp"
#include "tests/mailbox/mailbox_test_support.hpp"

namespace bench_mailbox {
namespace {

using namespace zantle::mailbox;
using brisel::Bytes;

// Two sets of reusable inputs feed these benchmarks, built on first use and fetched before the
// timed loops. full_mailbox and key_package_record hold values sealed under the fixed key returned
// here, and both the format openers and raw_open read them back with that key, so a pair does the
// same cipher work. filled_nodes holds a two-node network for the job benchmarks; their raw lines
// copy the stored values out through stored_values and open them with the packet key that
// derive_pairwise_records yields.
const brisel::SecretBytes& bench_key() {
  static const brisel::SecretBytes key(Bytes(32, 0x3C));
  return key;
}

// Fixed clock for the packets built without nodes. They are created at kNow, expire 3600 seconds
// later and are opened at kNow, so the real date never decides whether they count as expired. The
// node benchmarks use the nodes' own time instead.
constexpr std::uint64_t kNow = 1'800'000'000;

const std::vector<Bytes>& full_mailbox() {
  static const std::vector<Bytes> slots = [] {
    std::vector<Bytes> out;
    for (std::uint64_t s = 0; s < kMailboxMessageSlots; ++s) {
      PacketMetadata m;
      // Slot number and sequence differ by one: slot 5 gets an id filled with the byte 5 and
      // sequence 6, so no two packets share either.
      m.message_id.fill(static_cast<std::uint8_t>(s));
      m.sequence = s + 1;
      m.created_at_unix = kNow;
      m.expires_at_unix = kNow + 3600;
      // The payload is the largest value less the format's overhead, so the sealed packet fills
      // its slot completely.
      out.push_back(seal_message_packet(Bytes(max_mailbox_value_bytes - kMessageOverheadBytes, 0xA5), m, bench_key()).value());
    }
    return out;
  }();
  return slots;
}

// Packages come first and claims second, so claim s sits at index kKeyPackageSlots + s: with 32
// slots, package 3 is values[3] and its claim is values[35]. The inspection benchmarks index by
// this layout, so the two loops must keep their order.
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

// Opens one value with libsodium alone. The first header bytes are passed as associated data, the
// 24-byte nonce is read in place at nonce_at, and the rest is ciphertext followed by the 16-byte
// tag. The value must hold at least header + 16 bytes, or the unsigned subtraction below wraps.
// Returns true when the tag verifies.
bool raw_open(const Bytes& value, std::size_t header, std::size_t nonce_at, Bytes& out) {
  // Room for the plaintext plus one byte: a 100-byte value with a 28-byte header gives 100 - 28 -
  // 16 + 1 = 57 for 56 bytes of plaintext. Even an empty plaintext therefore leaves out.data()
  // pointing at real storage. Callers pass the same buffer again, so later rounds reuse its
  // capacity.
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
  // Counts sealed bytes, not plaintext, and takes the first slot's size for all of them, which
  // relies on the slots being equally long. The raw line uses the same formula, so their byte
  // rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slots.size() * slots[0].size()));
}
ZANTLE_BENCHMARK(BM_PollOpenFullMailbox);

void BM_RawOpenFullMailbox(benchmark::State& state) {
  const auto& slots = full_mailbox();
  Bytes out;
  for (auto _ : state) {
    // The nonce offset 61 has to match the layout seal_message_packet writes; any shift makes the
    // tag check fail instead of measuring a full decryption.
    for (const auto& value : slots) benchmark::DoNotOptimize(raw_open(value, kMessageHeaderBytes, 61, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slots.size() * slots[0].size()));
}
ZANTLE_BENCHMARK(BM_RawOpenFullMailbox);

void BM_InspectKeyPackageRecord(benchmark::State& state) {
  const auto& values = key_package_record();
  for (auto _ : state) {
    for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) {
      benchmark::DoNotOptimize(open_key_package_slot(values[s], s, bench_key()));
      // The package opener is told which slot it reads, while the claim opener gets just the value
      // and the key.
      benchmark::DoNotOptimize(open_key_package_claim(values[kKeyPackageSlots + s], bench_key()));
    }
  }
}
ZANTLE_BENCHMARK(BM_InspectKeyPackageRecord);

void BM_RawInspectKeyPackageRecord(benchmark::State& state) {
  const auto& values = key_package_record();
  Bytes out;
  for (auto _ : state) {
    for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) {
      benchmark::DoNotOptimize(raw_open(values[s], kKeyPackageHeaderBytes, 43, out));
      // In a claim the nonce is the last part of the header: 39 + 24 = 63, where the ciphertext
      // begins.
      benchmark::DoNotOptimize(raw_open(values[kKeyPackageSlots + s], 63, 39, out));
    }
  }
}
ZANTLE_BENCHMARK(BM_RawInspectKeyPackageRecord);

// Two nodes whose A filled its mailbox towards B (64 packets of the largest size) and its
// key-package record (32 packages, all claimed by B). Built once and kept for the program's life.
zantle::mailbox::testing::TwoNodes& filled_nodes() {
  // Held through a pointer that is never deleted, so no node teardown runs at program exit.
  static auto* nodes = [] {
    auto* n = new zantle::mailbox::testing::TwoNodes();
    // The records are derived first because their packet_key is needed to seal the packets before
    // they are sent.
    auto records = n->run(derive_pairwise_records(*n->a_api, pair_of(n->a, n->b), true, n->a_context->checks)).value();
    std::vector<zantle::StoredKeyPackage> packages;
    for (std::uint16_t s = 0; s < kMailboxMessageSlots; ++s) {
      PacketMetadata m;
      m.message_id.fill(static_cast<std::uint8_t>(s));
      m.sequence = s + 1u;
      m.created_at_unix = n->now;
      m.expires_at_unix = n->now + 3600;
      auto packet = seal_message_packet(Bytes(max_mailbox_value_bytes - kMessageOverheadBytes, 0xA5), m,
                                        records.packet_key).value();
      n->run(send_mailbox_packet(*n->a_context, pair_of(n->a, n->b), std::move(packet), s, n->now)).value();
    }
    for (std::uint8_t i = 0; i < kKeyPackageSlots; ++i) {
      // Package i is 2048 bytes of value i, so the contents differ and so do the SHA-256 digests
      // used as their ids.
      Bytes bytes(2048, i);
      packages.push_back(zantle::StoredKeyPackage{brisel::encode_base64url(zantle::sha256(bytes)), bytes});
    }
    // Publishing comes before the claims, since B can claim just what A has already put in its
    // record.
    n->run(publish_key_packages(*n->a_context, pair_of(n->a, n->b), packages)).value();
    for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) {
      // The claim runs in B's context, so the pair is given from B's side, and it carries the
      // bytes of the package in that slot.
      n->run(claim_peer_key_package(*n->b_context, pair_of(n->b, n->a), s, packages[s].bytes)).value();
    }
    return n;
  }();
  return *nodes;
}

// The values the jobs read, taken from the table, for the raw line.
std::vector<Bytes> stored_values(const brisel::RecordKey& key) {
  std::vector<Bytes> out;
  // Reads A's node table directly, without a job. The record must exist, which holds once
  // filled_nodes has sent the packets and published the packages.
  const auto record = filled_nodes().a_node.dht->find(key.opaque_record_key());
  for (const auto& [subkey, value] : record->subkeys) out.push_back(value.data);
  return out;
}

void BM_PollJobFullMailbox(benchmark::State& state) {
  auto& n = filled_nodes();
  for (auto _ : state) {
    auto polled = n.run(poll_mailbox(*n.b_context, pair_of(n.b, n.a), n.now));
    // A poll that returned fewer packets would look fast, so the count is checked in every round.
    if (!polled || polled->size() != kMailboxMessageSlots) state.SkipWithError("the poll did not return 64 packets");
  }
}
ZANTLE_BENCHMARK(BM_PollJobFullMailbox)->Unit(benchmark::kMillisecond);

void BM_RawOpenPolledMailbox(benchmark::State& state) {
  auto& n = filled_nodes();
  // Derived before the loop, so this line times decryption and not the key agreement that the job
  // includes.
  auto records = n.run(derive_pairwise_records(*n.a_api, pair_of(n.a, n.b), true, n.a_context->checks)).value();
  const auto values = stored_values(records.mailbox_key);
  Bytes out;
  for (auto _ : state) {
    for (const auto& value : values) {
      // The message slots; the index (60 bytes) is opened the same way.
      const std::size_t header = value.size() == kMailboxIndexBytes ? 28 : kMessageHeaderBytes;
      const std::size_t nonce_at = value.size() == kMailboxIndexBytes ? 4 : 61;
      out.resize(value.size() - header);
      unsigned long long written = 0;
      benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, value.data() + header, value.size() - header, value.data(), header,
          value.data() + nonce_at, records.packet_key.data()));
    }
  }
}
ZANTLE_BENCHMARK(BM_RawOpenPolledMailbox)->Unit(benchmark::kMillisecond);

void BM_ClaimLookupJobFullRecord(benchmark::State& state) {
  auto& n = filled_nodes();
  for (auto _ : state) {
    // A, the publisher, looks up the claims that B left on its packages.
    auto claims = n.run(refresh_key_package_claims(*n.a_context, pair_of(n.a, n.b)));
    if (!claims || claims->size() != kKeyPackageSlots) state.SkipWithError("the lookup did not find 32 claims");
  }
}
ZANTLE_BENCHMARK(BM_ClaimLookupJobFullRecord)->Unit(benchmark::kMillisecond);

void BM_RawOpenKeyPackageRecord(benchmark::State& state) {
  auto& n = filled_nodes();
  auto records = n.run(derive_pairwise_records(*n.a_api, pair_of(n.a, n.b), true, n.a_context->checks)).value();
  const auto values = stored_values(records.key_package_key);
  Bytes out;
  for (auto _ : state) {
    for (const auto& value : values) {
      // Packages and claims share one record, so the value's size decides which header length and
      // nonce offset apply.
      const bool claim = value.size() == kKeyPackageClaimBytes;
      const std::size_t header = claim ? 63 : kKeyPackageHeaderBytes;
      out.resize(value.size() - header);
      unsigned long long written = 0;
      benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, value.data() + header, value.size() - header, value.data(), header,
          value.data() + (claim ? 39 : 43), records.packet_key.data()));
    }
  }
}
ZANTLE_BENCHMARK(BM_RawOpenKeyPackageRecord)->Unit(benchmark::kMillisecond);

void BM_DerivePairwiseRecords(benchmark::State& state) {
  auto& n = filled_nodes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(n.run(derive_pairwise_records(*n.a_api, pair_of(n.a, n.b), true, n.a_context->checks)));
  }
}
ZANTLE_BENCHMARK(BM_DerivePairwiseRecords);

void BM_DerivePairwiseMailboxKeys(benchmark::State& state) {
  std::array<std::uint8_t, 32> a{}, b{}, b_public{};
  randombytes_buf(a.data(), a.size());
  randombytes_buf(b.data(), b.size());
  // Any 32 random bytes serve as an X25519 secret because the scalar is clamped during
  // multiplication. The local side passes its secret and the peer its public key, both as
  // base64url text, so decoding that text is part of the timed call.
  crypto_scalarmult_base(b_public.data(), b.data());
  const std::string local = brisel::encode_base64url(a);
  const std::string peer = brisel::encode_base64url(b_public);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        derive_pairwise_mailbox_keys(local, peer, "BRS0:ZZZ0-identity", "BRS0:ZZZ0-owner", "BRS0:ZZZ0-member"));
  }
}
ZANTLE_BENCHMARK(BM_DerivePairwiseMailboxKeys);

}  // namespace
}  // namespace bench_mailbox
