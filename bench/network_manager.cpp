// The network manager's envelope paths against the envelope code alone, on the same bytes:
// receiving (on_recv_envelope: intake, decoding, timing, decryption, registration, queueing) beside
// opening (from_signed_data and decrypt_body), and sending (send_envelope: checks, build, hand-off
// to a platform network that only records) beside sealing (to_encrypted_data). The ratios of each
// pair are the network manager's overhead. 1 KiB and 60 KiB bodies.
// Beside them, the receive path under floods: bad signatures, and punishments into a full table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/testing/nm_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace bench_network_manager {
namespace {

using namespace brisel;
using brisel::testing::NmNode;

Bytes body_of(std::size_t n) {
  Bytes b(n);
  // Varied bytes: compression must not make the sizes meaningless.
  std::uint32_t x = 0x9e3779b9u;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

struct Sender {
  explicit Sender(const std::shared_ptr<Crypto>& c) : crypto(c), keys(c->get(CRYPTO_KIND_BRS0)->generate_keypair()) {}
  NodeId id() const { return NodeId{keys.kind, BareNodeId(keys.value.key.bytes)}; }
  SecretKey secret() const { return SecretKey{keys.kind, BareSecretKey(keys.value.secret.bytes)}; }
  boost::asio::awaitable<Bytes> seal(NodeId to, ByteView body) const {
    auto env = Envelope::try_new(*crypto, CRYPTO_KIND_BRS0, get_unique_timestamp(),
                                     crypto->get(CRYPTO_KIND_BRS0)->random_nonce(), id(), to);
    auto out = co_await to_encrypted_data(*env, *crypto, body, secret(), std::nullopt);
    co_return std::move(*out);
  }
  std::shared_ptr<Crypto> crypto;
  KeyPair keys;
};

struct Bench {
  Bench() { runtime.block_on(node.manager->startup()); }
  ~Bench() { runtime.block_on(node.manager->shutdown()); }
  Runtime runtime{2};
  NmNode node;
  Sender sender{node.registry->lookup<Crypto>()};
  Flow flow = brisel::testing::nm_flow(ProtocolType::UDP, Address::ipv6({0x3f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
};

void BM_OnRecvEnvelope(benchmark::State& state) {
  Bench b;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh timestamp each time: a repeat would be refused as a duplicate.
    Bytes envelope = b.runtime.block_on(b.sender.seal(b.node.node_id(), body));
    state.ResumeTiming();
    auto r = b.runtime.block_on(b.node.manager->on_recv_envelope(std::move(envelope), b.flow));
    if (!r || !*r) state.SkipWithError("envelope not delivered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_EnvelopeOpen(benchmark::State& state) {
  Bench b;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  auto crypto = b.node.registry->lookup<Crypto>();
  const auto& own = b.node.routing->own;
  const SecretKey secret{own.kind, BareSecretKey(own.value.secret.bytes)};
  for (auto _ : state) {
    state.PauseTiming();
    Bytes envelope = b.runtime.block_on(b.sender.seal(b.node.node_id(), body));
    state.ResumeTiming();
    auto opened = b.runtime.block_on([&]() -> boost::asio::awaitable<bool> {
      auto env = co_await Envelope::from_signed_data(*crypto, envelope, std::nullopt);
      if (!env) co_return false;
      auto plain = co_await Envelope::decrypt_body(*env, *crypto, envelope, secret, std::nullopt);
      co_return plain.has_value();
    }());
    if (!opened) state.SkipWithError("envelope not opened");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SendEnvelope(benchmark::State& state) {
  Bench b;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  auto entry = b.node.routing->add_node(b.sender.id());
  entry->set_envelope_support({kEnvelopeMagicEnv0});
  entry->set_dial_info(RoutingDomain::PublicInternet, {DialInfoUDP{SocketAddress{b.flow.remote.socket_address}}});
  // A peer whose own datagrams from there pay for what it is sent (the UDP send gate).
  auto pay = [&] {
    b.node.manager->address_filter()->udp_datagram_received(b.sender.id(), b.flow.remote.socket_address.address,
                                                            kUdpSendCreditMaxBytes);
  };
  pay();
  for (auto _ : state) {
    auto sent = b.runtime.block_on(b.node.manager->send_envelope(NetFilteredNodeRef{entry}, std::nullopt, body));
    if (!sent || !sent->network_result.is_value()) {
      state.SkipWithError("envelope not sent");
      break;
    }
    state.PauseTiming();
    b.node.recorder()->clear();
    pay();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_EnvelopeSeal(benchmark::State& state) {
  Bench b;
  const Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes sealed = b.runtime.block_on(b.sender.seal(b.node.node_id(), body));
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

ZANTLE_BENCHMARK(BM_OnRecvEnvelope)->Arg(1 << 10)->Arg(60 << 10)->UseRealTime();
ZANTLE_BENCHMARK(BM_EnvelopeOpen)->Arg(1 << 10)->Arg(60 << 10)->UseRealTime();
ZANTLE_BENCHMARK(BM_SendEnvelope)->Arg(1 << 10)->Arg(60 << 10)->UseRealTime();
ZANTLE_BENCHMARK(BM_EnvelopeSeal)->Arg(1 << 10)->Arg(60 << 10)->UseRealTime();

}  // namespace
}  // namespace bench_network_manager

namespace bench_network_manager {
namespace {

// One receive loop (each reception awaited before the next, as a socket's loop does) under a
// flood of envelope datagrams whose signatures do not verify. From one source prefix the loop
// stops checking them once the prefix's budget is spent; spread over a fresh prefix each, every
// one costs a signature check, as every flood did before the budget. Items: datagrams handled.
void BM_BadSignatureFlood(benchmark::State& state) {
  Bench b;
  const bool one_prefix = state.range(0) == 1;
  Bytes bad = b.runtime.block_on(b.sender.seal(b.node.node_id(), body_of(64)));
  bad[120] ^= 1;
  constexpr int kBatch = 64;
  std::uint32_t n = 0;
  for (auto _ : state) {
    // The receptions of a batch follow each other on one task, as on a socket's receive loop.
    const bool dropped = b.runtime.block_on([&]() -> boost::asio::awaitable<bool> {
      for (int i = 0; i < kBatch; ++i) {
        // A /56 of its own for each n (its bytes within the first seven); n = 255 the one flooding prefix.
        const std::uint32_t k = one_prefix ? 0xff : (++n & 0xffffff);
        Flow flow = brisel::testing::nm_flow(
            ProtocolType::UDP, Address::ipv6({0x3f, 0xff, static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 8),
                                              0, 0, static_cast<std::uint8_t>(k), 0, 0, 0, 0, 0, 0, 0, 0, 1}));
        auto r = co_await b.node.manager->on_recv_envelope(bad, std::move(flow));
        if (!r || *r) co_return false;
      }
      co_return true;
    }());
    if (!dropped) state.SkipWithError("bad envelope not dropped");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

ZANTLE_BENCHMARK(BM_BadSignatureFlood)->ArgName("one_prefix")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace bench_network_manager

namespace bench_network_manager {
namespace {

// Envelopes of fresh keys whose bodies do not open, into a punishment table kept full: each is a
// fresh id taking the place of the one punished longest ago. Items: punishments.
void BM_PunishFreshIdsIntoAFullTable(benchmark::State& state) {
  Bench b;
  auto filter = b.node.manager->address_filter();
  auto id = [](std::uint32_t i) {
    Bytes bytes(32, 0x5a);
    for (int k = 0; k < 4; ++k) bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    return NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(bytes))};
  };
  std::uint32_t n = 0;
  while (filter->punished_node_id_count() < kMaxPunishmentTableEntries) filter->punish_node_id(id(n++), PunishmentCause::Manual);
  for (auto _ : state) filter->punish_node_id(id(n++), PunishmentCause::FailedToDecryptEnvelopeBody);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

ZANTLE_BENCHMARK(BM_PunishFreshIdsIntoAFullTable)->UseRealTime();

}  // namespace
}  // namespace bench_network_manager
