// Throughput of the node's transports on loopback against the plain socket below them: raw TCP
// frames and WebSocket messages against a plain Asio TCP socket (1 KiB and 65,507-byte messages),
// and a 65,507-byte UDP message split into frames and reassembled against one raw sendto.
// The ratios between the rows are the figures that matter.
#include <memory>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/component.hpp"
#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/network_manager/native/native_network_core.hpp"
#include "brisel-core/src/network_manager/native/raw_tcp.hpp"
#include "brisel-core/src/network_manager/native/raw_udp.hpp"
#include "brisel-core/src/network_manager/native/ws.hpp"
#include "brisel-core/src/network_manager/online_detector.hpp"
#include "brisel-core/testing/stream_send_permit_for_tests.hpp"
#include "brisel-core/testing/udp_send_permit_for_tests.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel {
namespace bench_net_transports {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The UDP handler asks the network manager for its address filter; nothing else is used here.
class BenchNetworkManager final : public BriselComponent, public NetworkManagerConnectionAPI {
 public:
  // The filter is created once from the registry and shared with whoever asks through
  // address_filter.
  explicit BenchNetworkManager(const BriselComponentRegistry& r) : BriselComponent(r), filter_(std::make_shared<AddressFilter>(r)) {}
  std::string_view name() const override { return "NetworkManager"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  Task<ComponentResult> init() override { co_return ComponentResult{}; }
  Task<ComponentResult> post_init() override { co_return ComponentResult{}; }
  Task<void> pre_terminate() override { co_return; }
  Task<void> terminate() override { co_return; }
  // Reports any envelope as handled and drops its contents, so no message processing enters the
  // transport timings.
  Task<Result<bool, std::string>> on_recv_envelope(Bytes, Flow) override { co_return true; }
  void stats_packet_sent(const Address&, std::uint64_t) override {}
  void stats_packet_rcvd(const Address&, std::uint64_t) override {}
  std::shared_ptr<AddressFilter> address_filter() const override { return filter_; }
  // Neither a network nor a connection manager exists in this setup, so code under test that
  // reaches for one gets null.
  std::shared_ptr<PlatformNetwork> net() const override { return nullptr; }
  std::shared_ptr<ConnectionManager> connection_manager() const override { return nullptr; }
  bool public_internet_offline() const override { return false; }
  OnlineDetector& online_detector() override { return detector_; }

 private:
  std::shared_ptr<AddressFilter> filter_;
  // Built from the base class's registry(), which is usable here because the base is constructed
  // before the members.
  OnlineDetector detector_{registry()};
};

struct Bench {
  // Declared before the registry, so it is destroyed after it and the runtime outlives the
  // registered components.
  Runtime runtime{2};
  BriselComponentRegistry registry{BriselStartupOptions{}};
  Bench() { registry.register_component<BenchNetworkManager>(); }
};

// One instance serves all the transport benchmarks, so starting threads and registering the
// component happen once, on the first call.
Bench& bench() {
  static Bench b;
  return b;
}

// Yields two connected ends of a loopback TCP connection. The acceptor is listening as soon as it
// is constructed, so the kernel can complete the connect before accept is called, and both can be
// awaited one after the other. The acceptor closes on return; the accepted connection stays open.
Task<std::pair<tcp::socket, tcp::socket>> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  // Without this, Nagle's algorithm could hold back a small segment until an earlier one is
  // acknowledged, and the 1 KiB rows would measure that delay.
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  co_return std::pair{std::move(client), std::move(server)};
}

void BM_PlainAsioTcp(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  bench().runtime.block_on([&]() -> Task<void> {
    auto [a, b] = co_await socket_pair();
    Bytes out(n, 0x5a), in(n);
    for (auto _ : state) {
      // Write and read alternate in one coroutine, so the write has to finish before anything is
      // read. The whole message must therefore fit in the socket buffers of the two ends; a much
      // larger size would need a reader running at the same time.
      co_await asio::async_write(a, asio::buffer(out), asio::use_awaitable);
      co_await asio::async_read(b, asio::buffer(in), asio::use_awaitable);
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_RawTcpFrames(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  bench().runtime.block_on([&]() -> Task<void> {
    auto [a, b] = co_await socket_pair();
    // Both ends carry an empty flow, as the sockets are already connected. It serves here to label
    // the connections and to supply the address for the send permit.
    const Flow flow{};
    RawTcpNetworkConnection out(AsyncPeekStream(std::move(a)), bench().registry, flow, ConnectionDirection::Out);
    RawTcpNetworkConnection in(AsyncPeekStream(std::move(b)), bench().registry, flow, ConnectionDirection::In);
    for (auto _ : state) {
      // The permit is issued for this destination and exactly n bytes, so its length has to follow
      // the message size. The message is created anew in each round, and that allocation and fill
      // are part of the measured time.
      co_await out.send(Bytes(n, 0x5a), StreamSendPermitTestAccess::issue(flow.remote.socket_address, n));
      auto got = co_await in.recv();
      benchmark::DoNotOptimize(got);
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_WebSocket(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  bench().runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const SocketAddress to = to_socket_address(acceptor.local_endpoint());
    // Started as its own task because a WebSocket handshake needs both sides at work: awaiting the
    // client here would wait for an answer from a server that has not accepted yet. The URL
    // carries the port the system chose for the acceptor.
    auto client = spawn(ws_connect(bench().registry, std::nullopt, DialInfoWS{to, fmt::format("127.0.0.1:{}/ws", to.port)}, 2000));
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // The remote address is read now because the socket is moved into the peek stream on the next
    // steps.
    const SocketAddress peer = to_socket_address(socket.remote_endpoint());
    std::vector<std::unique_ptr<AcceptHandler>> handlers;
    // The sole handler offered, so the inbound stream can be recognised as nothing but WebSocket.
    handlers.push_back(new_ws_accept_handler(bench().registry));
    auto server = co_await detect_inbound_protocol(AsyncPeekStream(std::move(socket)), peer, to, std::move(handlers), 2000);
    // Joined after the server side has run its half of the handshake, so both results are known
    // before either is checked.
    auto connected = co_await client.join();
    if (!server || !connected || !connected->is_value()) {
      state.SkipWithError("websocket handshake failed");
      co_return;
    }
    auto out = std::move(*connected).get();
    for (auto _ : state) {
      // The permit takes its address from the connection's own flow, which ws_connect filled in,
      // unlike the empty flow of the raw TCP benchmark.
      co_await out->send(Bytes(n, 0x5a), StreamSendPermitTestAccess::issue(out->flow().remote.socket_address, n));
      auto got = co_await (*server)->recv();
      benchmark::DoNotOptimize(got);
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_UdpFragmented(benchmark::State& state) {
  bench().runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    RawUdpProtocolHandler a(bench().registry, udp::socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)), false);
    RawUdpProtocolHandler b(bench().registry, udp::socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)), false);
    // The port was requested as 0, so the address to send to is known only after the socket is
    // bound.
    const SocketAddress to = *b.local_address();
    std::vector<std::uint8_t> buffer(65536);
    for (auto _ : state) {
      // The transport alone, below the node's send gate.
      co_await a.send_message(Bytes(kMaxNodeMessageLen, 0x5a), to, UdpSendPermitTestAccess::issue(to, kMaxNodeMessageLen));
      // Returns once the message is whole again, so one receive answers one send even though
      // several datagrams crossed the loopback in between.
      auto got = co_await b.recv_message(buffer);
      benchmark::DoNotOptimize(got);
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxNodeMessageLen));
}

void BM_UdpRawSendto(benchmark::State& state) {
  bench().runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket a(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket b(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Bytes out(kMaxNodeMessageLen, 0x5a);
    std::vector<std::uint8_t> buffer(65536);
    for (auto _ : state) {
      // One datagram at the IPv4 limit: 65,535 bytes less 20 for the IP header and 8 for UDP
      // leaves 65,507. The 65,536-byte buffer can take it without truncation.
      co_await a.async_send_to(asio::buffer(out), b.local_endpoint(), asio::use_awaitable);
      udp::endpoint from;
      // Each datagram is drained before the next is sent, so the receive buffer does not fill up
      // and drop packets.
      co_await b.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxNodeMessageLen));
}

// The argument reaches the function as state.range(0). The three stream benchmarks take the same
// two sizes so that their rows can be compared size by size, and they use wall time because the
// work runs on the runtime's threads.
ZANTLE_BENCHMARK(BM_PlainAsioTcp)->Arg(1024)->Arg(65507)->UseRealTime();
ZANTLE_BENCHMARK(BM_RawTcpFrames)->Arg(1024)->Arg(65507)->UseRealTime();
ZANTLE_BENCHMARK(BM_WebSocket)->Arg(1024)->Arg(65507)->UseRealTime();
ZANTLE_BENCHMARK(BM_UdpFragmented)->UseRealTime();
ZANTLE_BENCHMARK(BM_UdpRawSendto)->UseRealTime();

}  // namespace
}  // namespace bench_net_transports
}  // namespace brisel
