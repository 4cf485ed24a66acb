// BRS0 signatures (Ed25519ph with a context, strict verification, built from libsodium's point and
// scalar operations) against libsodium's plain Ed25519.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"

namespace bench_ed25519ph {
namespace {

using namespace brisel;

// Keys and message are made before the loop, so the timing covers signing alone; the message
// length comes from the registered argument.
void BM_Brs0Sign(benchmark::State& state) {
  const auto& brs0 = standalone_brs0();
  const KeyPair pair = brs0.generate_keypair();
  const PublicKey pk = keypair_public_key(pair);
  const SecretKey sk = keypair_secret_key(pair);
  const Bytes msg(static_cast<std::size_t>(state.range(0)), 7);
  for (auto _ : state) benchmark::DoNotOptimize(brs0.sign(pk, sk, msg));
}

void BM_Brs0Verify(benchmark::State& state) {
  const auto& brs0 = standalone_brs0();
  const KeyPair pair = brs0.generate_keypair();
  const PublicKey pk = keypair_public_key(pair);
  Bytes msg(static_cast<std::size_t>(state.range(0)), 7);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new message and signature each time: a signature found valid is remembered, so checking
    // one signature again would time the memory, not the verification.
    state.PauseTiming();
    // The counter is raised before the copy, so the first message starts with 1, the next with 2.
    // The min keeps the copy inside messages shorter than 8 bytes.
    std::memcpy(msg.data(), &++n, std::min(sizeof n, msg.size()));
    const Signature sig = brs0.sign(pk, keypair_secret_key(pair), msg).value();
    state.ResumeTiming();
    auto ok = brs0.verify(pk, msg, sig);
    // The outer result tells whether the check could run, the inner bool is its verdict; both must
    // hold.
    if (!ok || !*ok) state.SkipWithError("verification failed");
  }
}

void BM_SodiumEd25519Sign(benchmark::State& state) {
  // A repeated sodium_init returns 1, not 0, so only a negative result counts as failure.
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  const Bytes msg(static_cast<std::size_t>(state.range(0)), 7);
  std::array<std::uint8_t, 64> sig;
  for (auto _ : state) {
    // The null pointer skips the length output, as a detached signature is always 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    benchmark::DoNotOptimize(sig);
  }
}

// One signature made up front serves every iteration: libsodium remembers no verdicts, so each
// call does the full check without pausing the timer.
void BM_SodiumEd25519Verify(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  const Bytes msg(static_cast<std::size_t>(state.range(0)), 7);
  std::array<std::uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  for (auto _ : state) {
    if (crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) != 0) state.SkipWithError("bad");
  }
}

// Arguments are message bytes. At 64 the curve arithmetic dominates; at 65536 hashing does, and
// plain Ed25519 signing hashes the message twice, Ed25519ph once.
ZANTLE_BENCHMARK(BM_Brs0Sign)->Arg(64)->Arg(1024)->Arg(65536);
ZANTLE_BENCHMARK(BM_SodiumEd25519Sign)->Arg(64)->Arg(1024)->Arg(65536);
ZANTLE_BENCHMARK(BM_Brs0Verify)->Arg(64)->Arg(1024)->Arg(65536);
ZANTLE_BENCHMARK(BM_SodiumEd25519Verify)->Arg(64)->Arg(1024)->Arg(65536);

}  // namespace
}  // namespace bench_ed25519ph
