// Envelope sealing and opening, small and 64 KiB bodies, beside the raw library calls that do the
// same work (LZ4, XChaCha20, Ed25519ph over SHA-512) without the checks, the guard and the cache.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"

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

void BM_EnvelopeOpen(benchmark::State& state) {
  Node node;
  boost::asio::io_context io;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  const NodeId from{CRYPTO_KIND_BRS0, BareNodeId(node.sender.value.key.view())};
  const NodeId to{CRYPTO_KIND_BRS0, BareNodeId(node.recipient.value.key.view())};
  auto env = Envelope::try_new(*node.crypto, CRYPTO_KIND_BRS0, 1, standalone_brs0().random_nonce(), from, to).value();
  const Bytes data = run(io, to_encrypted_data(env, *node.crypto, body, keypair_secret_key(node.sender), std::nullopt)).value();
  for (auto _ : state) {
    auto read = run(io, Envelope::from_signed_data(*node.crypto, data, std::nullopt)).value();
    auto plain = run(io, Envelope::decrypt_body(read, *node.crypto, data, keypair_secret_key(node.recipient), std::nullopt));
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

}  // namespace

BENCHMARK(BM_EnvelopeSeal)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_RawSeal)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_EnvelopeOpen)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_RawOpen)->Arg(kSizes[0])->Arg(kSizes[1]);
