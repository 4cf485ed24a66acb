// The native network's one-shot question over UDP on loopback (a socket of its own bound, 64 bytes
// sent to an echo, the reply awaited under a time-out, the socket closed) against the same round
// trip over a raw Asio socket opened and closed each time (at most 1.5).
#include <array>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace bench_native_net_oneshot {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Both benchmarks send a small datagram to a local echo and wait for it to return, one through a
// started node and one through plain sockets. start_echo binds the echo socket and launches its
// loop on the caller's executor, so question and answer share a runtime. Closing that socket after
// the timed loop is what ends the echo.
constexpr std::size_t kQuestion = 64;
constexpr std::uint32_t kTimeoutMs = 2'000;

// Sends every datagram back to where it came from until its socket closes.
Task<void> echo(std::shared_ptr<udp::socket> socket) {
  std::array<std::uint8_t, 2048> buffer;
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    // Closing the socket completes the pending receive with an error, which ends the loop. Errors
    // from the send below are not examined, so a failed reply leaves the echo running for the next
    // question.
    if (ec) co_return;
    co_await socket->async_send_to(asio::buffer(buffer.data(), n), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::shared_ptr<udp::socket> start_echo(const asio::any_io_executor& ex) {
  auto socket = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The coroutine holds its own shared pointer, so the socket outlives the caller's copy until the
  // loop ends. Nobody waits for the detached task.
  asio::co_spawn(ex, echo(socket), asio::detached);
  return socket;
}

void BM_OneshotRtt(benchmark::State& state) {
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-bench-oneshot"};
  testing::LoopbackListenConfig config;
  config.addresses = {testing::loopback_v4()};
  config.tcp = false;
  config.ws = false;
  if (auto started = runtime.block_on(node.start(config)); !started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  runtime.block_on([&]() -> Task<void> {
    auto echo_socket = start_echo(co_await asio::this_coro::executor);
    const DialInfo target = DialInfoUDP{to_socket_address(echo_socket->local_endpoint())};
    const Bytes question(kQuestion, 0x5a);
    for (auto _ : state) {
      auto reply = co_await node.platform->send_recv_oneshot_to_dial_info(target, question, kTimeoutMs, UdpSendFor::no_node());
      // Three things must hold: the call succeeded, it produced a value, and the reply is as long
      // as the question. Otherwise a round that failed early or waited out the time-out would
      // enter the average.
      if (!reply || !reply->is_value() || reply->get().size() != kQuestion) {
        state.SkipWithError("no echo");
        break;
      }
    }
    // Reached after a break as well, so the echo's pending receive is released on failure too.
    echo_socket->close();
  }());
  runtime.block_on(node.stop());
}

void BM_RawSocketRtt(benchmark::State& state) {
  Runtime runtime{2};
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo_socket = start_echo(ex);
    const udp::endpoint target = echo_socket->local_endpoint();
    const Bytes question(kQuestion, 0x5a);
    std::vector<std::uint8_t> buffer(2048);
    for (auto _ : state) {
      // Opened inside the loop on a free port and closed by its destructor at the end of the
      // round, to match the socket the one-shot call binds for itself.
      udp::socket out(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      co_await out.async_send_to(asio::buffer(question), target, asio::use_awaitable);
      udp::endpoint from;
      const std::size_t n = co_await out.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      if (n != kQuestion) {
        state.SkipWithError("no echo");
        break;
      }
    }
    echo_socket->close();
  }());
}

// Wall time is used because the round trip is mostly waiting and runs on the runtime's threads,
// which the benchmark thread's CPU time would miss.
ZANTLE_BENCHMARK(BM_OneshotRtt)->UseRealTime()->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(BM_RawSocketRtt)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_native_net_oneshot
}  // namespace brisel
