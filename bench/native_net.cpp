// The native network's send along an existing UDP flow (1 KiB, on loopback) against a raw Asio
// send_to of the same bytes from an unconnected socket: the ratio is the cost of the handler
// choice, the framing and the accounting.
#include <memory>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace bench_native_net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::size_t kPayload = 1024;

void BM_ExistingFlowUdp(benchmark::State& state) {
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-bench"};
  testing::LoopbackListenConfig config;
  config.addresses = {testing::loopback_v4()};
  config.tcp = false;
  config.ws = false;
  if (auto started = runtime.block_on(node.start(config)); !started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  runtime.block_on([&]() -> Task<void> {
    // A sink that nobody reads: the kernel drops what overflows, as it would for a real peer.
    udp::socket sink(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Flow flow{PeerAddress{to_socket_address(sink.local_endpoint()), ProtocolType::UDP}, std::nullopt};
    const Bytes data(kPayload, 0x5a);
    for (auto _ : state) {
      auto sent = co_await node.platform->send_data_to_existing_flow(flow, data, UdpSendFor::no_node());
      benchmark::DoNotOptimize(sent);
    }
  }());
  runtime.block_on(node.stop());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_RawAsioSendTo(benchmark::State& state) {
  Runtime runtime{2};
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket sink(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket out(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Bytes data(kPayload, 0x5a);
    for (auto _ : state) {
      auto n = co_await out.async_send_to(asio::buffer(data), sink.local_endpoint(), asio::use_awaitable);
      benchmark::DoNotOptimize(n);
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

ZANTLE_BENCHMARK(BM_ExistingFlowUdp)->UseRealTime();
ZANTLE_BENCHMARK(BM_RawAsioSendTo)->UseRealTime();

}  // namespace
}  // namespace bench_native_net
}  // namespace brisel
