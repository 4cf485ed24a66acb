// Application messages of 1 KiB: encrypt (sign, ratchet, store) and decrypt (ratchet, verify, store)
// per second, through the same storage path the messenger uses.
#include <benchmark/benchmark.h>

#include <mls/mls.hpp>

#include "bench/bench_registry.hpp"

namespace bench_mls {
namespace {

// Two members of one group are built in memory, and messages then flow from the first to the
// second. Encryption advances the sender alone; decryption needs a new message from the sender for
// each round, because receiving moves the ratchet on. The load benchmark reads the second member's
// group back from the storage its join filled.
constexpr std::uint64_t kNow = 1'800'000'000;

struct Pair {
  mls::Signer alice = *mls::Signer::from_seed(mls::Bytes(32, 1));
  mls::Signer bob = *mls::Signer::from_seed(mls::Bytes(32, 2));
  mls::MemoryStorage alice_storage, bob_storage;
  mls::Bytes gid = mls::Bytes(16, 0x33);
  std::optional<mls::Group> a, b;

  // Runs the whole join in the order the protocol needs: key package, group, add, merge, welcome.
  // Results are dereferenced unchecked, so a failing step must be fixed before the timings mean
  // anything.
  Pair() {
    auto bare = mls::create_key_package(bob_storage, bob, {mls::CredentialType::basic, {'b'}, {}}, {kNow});
    auto kp = mls::decode_key_package(*bare);
    auto g = mls::Group::create(alice_storage, gid, alice, {mls::CredentialType::basic, {'a'}, {}}, {}, kNow);
    auto pending = g->add_members(alice, std::span(&*kp, 1));
    // Takes its own copy of the welcome before the merge uses up the pending commit.
    auto welcome = pending->get().welcome;
    (void)g->merge_pending_commit(alice_storage);
    a.emplace(std::move(*g));
    // Staging must use the storage that create_key_package was given, since joining needs the
    // private keys belonging to that package.
    auto staged = mls::StagedWelcome::stage(bob_storage, welcome, {});
    b.emplace(std::move(*std::move(*staged).install(bob_storage)));
  }
};

void BM_EncryptApplicationMessage1KiB(benchmark::State& state) {
  Pair p;
  const mls::Bytes plaintext(1024, 'x');
  for (auto _ : state) {
    auto m = p.a->create_application_message(p.alice_storage, p.alice, plaintext);
    if (!m) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
ZANTLE_BENCHMARK(BM_EncryptApplicationMessage1KiB);

void BM_DecryptApplicationMessage1KiB(benchmark::State& state) {
  Pair p;
  const mls::Bytes plaintext(1024, 'x');
  for (auto _ : state) {
    // Encrypting is setup here, so the clock stops for it. One message cannot be reused across
    // rounds: its ratchet key is consumed when it is first decrypted.
    state.PauseTiming();
    auto wire = p.a->create_application_message(p.alice_storage, p.alice, plaintext);
    state.ResumeTiming();
    auto msg = mls::decode_mls_message(*wire);
    auto r = p.b->process_message(p.bob_storage, *msg);
    if (!r) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
ZANTLE_BENCHMARK(BM_DecryptApplicationMessage1KiB);

// The group record is rewritten on every message; its size drives the application's snapshot cost.
void BM_LoadGroupFromStorage(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto g = mls::Group::load(p.bob_storage, p.gid);
    benchmark::DoNotOptimize(g);
  }
  auto entries = p.bob_storage.entries();
  state.counters["record_bytes"] = static_cast<double>((*entries)[0].second.size());
}
ZANTLE_BENCHMARK(BM_LoadGroupFromStorage);

}  // namespace
}  // namespace bench_mls
