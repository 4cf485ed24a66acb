// The storage manager's hot paths against the plainest code that does the same work: a subkey
// lock and a 16-record lock against raw async mutexes (target: within 3x), and the value and
// descriptor checks against the cryptosystem's bare verification (plus one BLAKE3 hash for the
// descriptor; target: within 1.3x).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/runtime.hpp"
#include <blake3/blake3.hpp>

namespace bench_storage_manager {
namespace {

using brisel::Task;

brisel::OpaqueRecordKey bench_key(std::uint8_t fill) {
  return brisel::OpaqueRecordKey{brisel::CRYPTO_KIND_BRS0, brisel::BareOpaqueRecordKey(brisel::Bytes(32, fill))};
}

constexpr std::int64_t kBatch = 1024;

void LockSubkeyUncontended(benchmark::State& state) {
  brisel::Runtime rt(1);
  brisel::RecordLockTable table("bench");
  for (auto _ : state) {
    rt.block_on([](brisel::RecordLockTable& t) -> Task<void> {
      for (std::int64_t i = 0; i < kBatch; ++i) {
        auto guard = co_await t.lock_subkey(bench_key(1), static_cast<brisel::ValueSubkey>(i & 7),
                                            brisel::SubkeyLockPurpose::Set);
        benchmark::DoNotOptimize(guard);
      }
    }(table));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
ZANTLE_BENCHMARK(LockSubkeyUncontended);

// The same three holds taken on raw locks that live as long as the benchmark.
void LockSubkeyRawMutexes(benchmark::State& state) {
  brisel::Runtime rt(1);
  auto lifetime = std::make_shared<brisel::AsyncMutex<>>();
  auto transaction = std::make_shared<brisel::AsyncMutex<>>();
  auto subkey = std::make_shared<brisel::AsyncMutex<>>();
  for (auto _ : state) {
    rt.block_on([](auto a, auto b, auto c) -> Task<void> {
      for (std::int64_t i = 0; i < kBatch; ++i) {
        auto ga = co_await brisel::AsyncMutex<>::lock_arc(a);
        auto gb = co_await brisel::AsyncMutex<>::lock_arc(b);
        auto gc = co_await brisel::AsyncMutex<>::lock_arc(c);
        benchmark::DoNotOptimize(gc);
      }
    }(lifetime, transaction, subkey));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
ZANTLE_BENCHMARK(LockSubkeyRawMutexes);

void LockRecords16(benchmark::State& state) {
  brisel::Runtime rt(1);
  brisel::RecordLockTable table("bench");
  std::vector<brisel::OpaqueRecordKey> keys;
  for (std::uint8_t i = 0; i < 16; ++i) keys.push_back(bench_key(static_cast<std::uint8_t>(16 - i)));
  for (auto _ : state) {
    rt.block_on([](brisel::RecordLockTable& t, const std::vector<brisel::OpaqueRecordKey>& k) -> Task<void> {
      for (std::int64_t i = 0; i < kBatch / 16; ++i) {
        auto guards = co_await t.lock_records(k, brisel::RecordLockPurpose::TransactBegin);
        benchmark::DoNotOptimize(guards);
      }
    }(table, keys));
  }
  state.SetItemsProcessed(state.iterations() * (kBatch / 16));
}
ZANTLE_BENCHMARK(LockRecords16);

void LockRecords16RawMutexes(benchmark::State& state) {
  brisel::Runtime rt(1);
  std::vector<std::shared_ptr<brisel::AsyncMutex<>>> locks;
  for (int i = 0; i < 32; ++i) locks.push_back(std::make_shared<brisel::AsyncMutex<>>());
  for (auto _ : state) {
    rt.block_on([](const std::vector<std::shared_ptr<brisel::AsyncMutex<>>>& l) -> Task<void> {
      for (std::int64_t i = 0; i < kBatch / 16; ++i) {
        std::vector<brisel::AsyncMutex<>::ArcGuard> guards;
        guards.reserve(l.size());
        for (const auto& m : l) guards.push_back(co_await brisel::AsyncMutex<>::lock_arc(m));
        benchmark::DoNotOptimize(guards);
      }
    }(locks));
  }
  state.SetItemsProcessed(state.iterations() * (kBatch / 16));
}
ZANTLE_BENCHMARK(LockRecords16RawMutexes);

struct SignedFixture {
  brisel::BriselComponentRegistry registry{brisel::BriselStartupOptions{}};
  std::shared_ptr<brisel::Crypto> crypto;
  brisel::CryptoSystemPtr brs0;
  brisel::KeyPair owner;
  std::optional<brisel::SignedValueData> value;
  brisel::SignedValueDescriptor descriptor;
  brisel::OpaqueRecordKey record;
  brisel::Bytes payload;

  explicit SignedFixture(std::size_t size) {
    registry.register_component<brisel::Crypto>();
    crypto = registry.lookup<brisel::Crypto>();
    brs0 = crypto->get(brisel::CRYPTO_KIND_BRS0);
    owner = brs0->generate_keypair();
    const auto pub = brisel::keypair_public_key(owner);
    auto data = brisel::EncryptedValueData::create(1, brisel::Bytes(size, 0x5a), pub, std::nullopt);
    payload = brisel::value_signature_payload(*data, pub, 0);
    value.emplace(brisel::SignedValueData{*data, *brs0->sign(pub, brisel::keypair_secret_key(owner), payload)});
    descriptor.owner = pub;
    descriptor.schema_data = brisel::encode_dht_schema(brisel::DHTSchemaDFLT{2});
    descriptor.signature = *brs0->sign(pub, brisel::keypair_secret_key(owner), descriptor.schema_data);
    brisel::Bytes input(brisel::CRYPTO_KIND_BRS0.bytes.begin(), brisel::CRYPTO_KIND_BRS0.bytes.end());
    input.insert(input.end(), pub.value.bytes.begin(), pub.value.bytes.end());
    input.insert(input.end(), descriptor.schema_data.begin(), descriptor.schema_data.end());
    record = brisel::OpaqueRecordKey{brisel::CRYPTO_KIND_BRS0,
                                     brisel::BareOpaqueRecordKey(brs0->generate_hash(input).value.view())};
  }
  ~SignedFixture() {
    brs0.reset();
    crypto.reset();
    registry.release_components();
  }
};

void ValidateSignedValueData(benchmark::State& state) {
  SignedFixture f(static_cast<std::size_t>(state.range(0)));
  brisel::Runtime rt(1);
  for (auto _ : state) {
    auto ok = rt.block_on(brisel::validate_signed_value_data(*f.value, brisel::keypair_public_key(f.owner), 0, f.brs0));
    if (!ok || !*ok) state.SkipWithError("did not validate");
  }
}
ZANTLE_BENCHMARK(ValidateSignedValueData)->Arg(1)->Arg(32768);

// The system's own verification of the same payload (prehashed Ed25519 with its context, as the
// cryptosystem signs), without the payload's construction or the task around it.
void VerifyPayloadRaw(benchmark::State& state) {
  SignedFixture f(static_cast<std::size_t>(state.range(0)));
  const auto pub = brisel::keypair_public_key(f.owner);
  for (auto _ : state) {
    auto ok = f.brs0->verify(pub, f.payload, f.value->signature);
    if (!ok || !*ok) state.SkipWithError("did not verify");
  }
}
ZANTLE_BENCHMARK(VerifyPayloadRaw)->Arg(1)->Arg(32768);

void ValidateSignedValueDescriptor(benchmark::State& state) {
  SignedFixture f(1);
  brisel::Runtime rt(1);
  for (auto _ : state) {
    auto ok = rt.block_on(brisel::validate_signed_value_descriptor(f.descriptor, f.brs0, f.record));
    if (!ok) state.SkipWithError("did not validate");
  }
}
ZANTLE_BENCHMARK(ValidateSignedValueDescriptor);

void VerifyDescriptorRawPlusBlake3(benchmark::State& state) {
  SignedFixture f(1);
  brisel::Bytes input(brisel::CRYPTO_KIND_BRS0.bytes.begin(), brisel::CRYPTO_KIND_BRS0.bytes.end());
  input.insert(input.end(), f.descriptor.owner.value.bytes.begin(), f.descriptor.owner.value.bytes.end());
  input.insert(input.end(), f.descriptor.schema_data.begin(), f.descriptor.schema_data.end());
  for (auto _ : state) {
    auto ok = f.brs0->verify(f.descriptor.owner, f.descriptor.schema_data, f.descriptor.signature);
    if (!ok || !*ok) state.SkipWithError("did not verify");
    auto digest = blake3::hash(input);
    benchmark::DoNotOptimize(digest);
  }
}
ZANTLE_BENCHMARK(VerifyDescriptorRawPlusBlake3);

}  // namespace
}  // namespace bench_storage_manager
