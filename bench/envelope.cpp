// Envelope sealing and opening, small and 64 KiB bodies, beside the raw library calls that do the
// same work (LZ4, XChaCha20, Ed25519ph over SHA-512) without the checks, the guard and the cache,
// and beside the floor of the hand-off: one bare round trip to the CPU pool and back.
//
// Reading the figures: an envelope call costs its raw work plus one round trip (the signature or
// verification always runs on the pool). The raw work is that of the BRS0 primitives
// (BM_RawBrs0*): its Ed25519ph carries a context and checks the keypair before signing, and is
// built from libsodium's point operations, so it costs about twice libsodium's plain Ed25519ph
// to sign and well over twice to verify (BM_Raw*).
#include <benchmark/benchmark.h>
#include <cstring>
#include <lz4.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-tools/src/cpu_pool.hpp"

namespace bench_envelope {
namespace {

using namespace brisel;

struct Node {
  BriselComponentRegistry registry{BriselStartupOptions{}};
  std::shared_ptr<Crypto> crypto;
  KeyPair sender = standalone_brs0().generate_keypair();
  KeyPair recipient = standalone_brs0().generate_keypair();
  Node() {
    registry.register_component<Crypto>();
    crypto = registry.lookup<Crypto>();
  }
  ~Node() {
    crypto.reset();
    registry.release_components();
  }
};

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// A body that compresses like a typical message: some structure, some noise.
Bytes body_of(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i % 64 < 48) ? (i % 7) : (i * 2654435761u >> 13));
  return b;
}

constexpr std::size_t kSizes[] = {100, 64 * 1024 - 400};

void BM_EnvelopeSeal(benchmark::State& state) {
  Node node;
  boost::asio::io_context io;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  const NodeId from{CRYPTO_KIND_BRS0, BareNodeId(node.sender.value.key.view())};
  const NodeId to{CRYPTO_KIND_BRS0, BareNodeId(node.recipient.value.key.view())};
  for (auto _ : state) {
    auto env = Envelope::try_new(*node.crypto, CRYPTO_KIND_BRS0, 1, standalone_brs0().random_nonce(), from, to).value();
    auto bytes = run(io, to_encrypted_data(env, *node.crypto, body, keypair_secret_key(node.sender), std::nullopt));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

boost::asio::awaitable<APIResult<Bytes>> open_envelope(const Crypto& crypto, const Bytes& data, const SecretKey& secret) {
  auto read = co_await Envelope::from_signed_data(crypto, data, std::nullopt);
  if (!read) co_return Err(read.error());
  co_return co_await Envelope::decrypt_body(*read, crypto, data, secret, std::nullopt);
}

void BM_EnvelopeOpen(benchmark::State& state) {
  Node node;
  boost::asio::io_context io;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  const NodeId from{CRYPTO_KIND_BRS0, BareNodeId(node.sender.value.key.view())};
  const NodeId to{CRYPTO_KIND_BRS0, BareNodeId(node.recipient.value.key.view())};
  const SecretKey secret = keypair_secret_key(node.recipient);
  for (auto _ : state) {
    // Every received envelope is new (its nonce and signature differ), and a signature found valid
    // is remembered: opening one envelope again would time a remembered verdict, not the check.
    state.PauseTiming();
    auto env = Envelope::try_new(*node.crypto, CRYPTO_KIND_BRS0, 1, standalone_brs0().random_nonce(), from, to).value();
    const Bytes data = run(io, to_encrypted_data(env, *node.crypto, body, keypair_secret_key(node.sender), std::nullopt)).value();
    state.ResumeTiming();
    // One task reads and opens, as a receiver does.
    auto plain = run(io, open_envelope(*node.crypto, data, secret));
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The same work with the raw calls: compress, keystream, sign (libsodium's Ed25519ph) / verify,
// keystream, decompress. The DH key is precomputed, as the cache makes it.
struct Raw {
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  Raw() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key.data(), key.size());
    randombytes_buf(nonce.data(), nonce.size());
  }
  Bytes seal(const Bytes& body) const {
    Bytes out(106 + 4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(body.size()))) + 64);
    const int c = LZ4_compress_default(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(out.data() + 110),
                                       static_cast<int>(body.size()), LZ4_compressBound(static_cast<int>(body.size())));
    const std::size_t n = 170 + 4 + static_cast<std::size_t>(c);
    out.resize(n);
    crypto_stream_xchacha20_xor(out.data() + 106, out.data() + 106, static_cast<std::size_t>(c) + 4, nonce.data(), key.data());
    crypto_sign_ed25519ph_state st;
    crypto_sign_ed25519ph_init(&st);
    crypto_sign_ed25519ph_update(&st, out.data(), n - 64);
    crypto_sign_ed25519ph_final_create(&st, out.data() + n - 64, nullptr, sk.data());
    return out;
  }
  Bytes open(const Bytes& data, std::size_t body_size) const {
    crypto_sign_ed25519ph_state st;
    crypto_sign_ed25519ph_init(&st);
    crypto_sign_ed25519ph_update(&st, data.data(), data.size() - 64);
    if (crypto_sign_ed25519ph_final_verify(&st, data.data() + data.size() - 64, pk.data()) != 0) std::abort();
    Bytes comp(data.size() - 170);
    crypto_stream_xchacha20_xor(comp.data(), data.data() + 106, comp.size(), nonce.data(), key.data());
    Bytes out(body_size);
    LZ4_decompress_safe(reinterpret_cast<const char*>(comp.data() + 4), reinterpret_cast<char*>(out.data()),
                        static_cast<int>(comp.size() - 4), static_cast<int>(body_size));
    return out;
  }
};

void BM_RawSeal(benchmark::State& state) {
  Raw raw;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(raw.seal(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_RawOpen(benchmark::State& state) {
  Raw raw;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  const Bytes data = raw.seal(body);
  for (auto _ : state) benchmark::DoNotOptimize(raw.open(data, body.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The same work with the node's own primitives called inline (BRS0's Ed25519ph with its context
// and keypair check in place of libsodium's plain Ed25519ph): what the envelope calls cost without
// the checks, the guard, the cache and the hand-off to the CPU pool.
struct RawBrs0 {
  KeyPair sender = standalone_brs0().generate_keypair();
  SharedSecret key = standalone_brs0().random_shared_secret();
  Nonce nonce = standalone_brs0().random_nonce();
  Bytes seal(const Bytes& body) const {
    const Bytes compressed = compress_prepend_size(body);
    const std::size_t n = ENV0_MIN_ENVELOPE_SIZE + compressed.size();
    Bytes out(n);
    (void)standalone_brs0().crypt_b2b_no_auth(compressed, std::span<std::uint8_t>(out.data() + 106, compressed.size()), nonce, key);
    (void)standalone_brs0().sign_in_place(keypair_public_key(sender), keypair_secret_key(sender), out, 0, n - 64, n - 64);
    return out;
  }
  Bytes open(const Bytes& data) const {
    const std::size_t n = data.size();
    auto ok = standalone_brs0().verify_in_place(keypair_public_key(sender), data, 0, n - 64, n - 64);
    if (!ok || !*ok) std::abort();
    Bytes comp(n - ENV0_MIN_ENVELOPE_SIZE);
    (void)standalone_brs0().crypt_b2b_no_auth(ByteView(data).subspan(106, comp.size()), comp, nonce, key);
    return decompress_size_prepended(comp, ENV0_MAX_ENVELOPE_SIZE).value();
  }
};

void BM_RawBrs0Seal(benchmark::State& state) {
  RawBrs0 raw;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(raw.seal(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_RawBrs0Open(benchmark::State& state) {
  RawBrs0 raw;
  Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A fresh signature each time, as in BM_EnvelopeOpen: a repeated one is a remembered verdict.
    state.PauseTiming();
    std::memcpy(body.data(), &++n, sizeof n);
    const Bytes data = raw.seal(body);
    state.ResumeTiming();
    benchmark::DoNotOptimize(raw.open(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The floor: one bare round trip from a task to the CPU pool and back, driven like the envelope
// calls above (the task runs on this thread's io_context until it completes).
void BM_PoolRoundTrip(benchmark::State& state) {
  boost::asio::io_context io;
  for (auto _ : state) {
    int v = run(io, run_on_cpu_pool([] { return 1; }));
    benchmark::DoNotOptimize(v);
  }
}

ZANTLE_BENCHMARK(BM_PoolRoundTrip);
ZANTLE_BENCHMARK(BM_EnvelopeSeal)->Arg(kSizes[0])->Arg(kSizes[1]);
ZANTLE_BENCHMARK(BM_RawSeal)->Arg(kSizes[0])->Arg(kSizes[1]);
ZANTLE_BENCHMARK(BM_RawBrs0Seal)->Arg(kSizes[0])->Arg(kSizes[1]);
ZANTLE_BENCHMARK(BM_EnvelopeOpen)->Arg(kSizes[0])->Arg(kSizes[1]);
ZANTLE_BENCHMARK(BM_RawOpen)->Arg(kSizes[0])->Arg(kSizes[1]);
ZANTLE_BENCHMARK(BM_RawBrs0Open)->Arg(kSizes[0])->Arg(kSizes[1]);

}  // namespace
}  // namespace bench_envelope
