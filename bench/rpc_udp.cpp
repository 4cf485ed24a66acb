// A StatusQ round trip between two whole nodes over loopback UDP (question out, answer back and
// the reply wait), against a raw UDP echo of a datagram of the same size between two loopback
// sockets: the ratio is what the node adds to the network's own round trip. Beside its figure the
// round trip prints its floor measured in the same run (that echo and the envelope work of one round
// trip: two bodies of a status exchange's size, each sealed once and opened once), the goal (1.25x
// the floor), its median's ratio to the floor and its process CPU's ratio to the envelope work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/loop_profile.hpp"
#include "bench/round_trip_floor.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace bench_rpc_udp {
namespace {

using namespace brisel;

bool is_loopback_v4(const Address& a) { return a.type == AddressType::IPV4 && a.octets[0] == 127; }

// The datagram size of the raw echo: a StatusQ envelope between two nodes is about this long.
constexpr std::size_t kDatagramBytes = 300;

struct Socket {
  int fd = -1;
  sockaddr_in address{};
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t len = sizeof address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    }
    // Every wait is bounded: a lost datagram ends the benchmark instead of hanging it.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Sends every datagram `server` receives back to its sender, on a thread of its own, until
// destroyed; `client` wakes it for the last time.
class LoopbackEcho {
 public:
  LoopbackEcho(const Socket& client, const Socket& server) : client_(client), server_(server) {
    thread_ = std::thread([this] {
      std::uint8_t buffer[2048];
      while (!stop_.load()) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(server_.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(server_.fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~LoopbackEcho() {
    stop_.store(true);
    const std::uint8_t wake = 0;
    ::sendto(client_.fd, &wake, 1, 0, reinterpret_cast<const sockaddr*>(&server_.address), sizeof server_.address);
    thread_.join();
  }
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

 private:
  const Socket& client_;
  const Socket& server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Median microseconds of `reps` raw echoes of `bytes` between two loopback sockets; nullopt when
// one was lost.
std::optional<double> loopback_echo_us(std::size_t bytes, int reps) {
  Socket client;
  Socket server;
  LoopbackEcho echo(client, server);
  std::vector<std::uint8_t> out(bytes, 0x5a);
  std::uint8_t in[2048];
  bool lost = false;
  const double us = brisel::bench::median_us(reps, [&] {
    ::sendto(client.fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&server.address),
             sizeof server.address);
    if (::recv(client.fd, in, sizeof in, 0) != static_cast<ssize_t>(out.size())) lost = true;
  });
  if (lost) return std::nullopt;
  return us;
}

// The body of a status question or answer between two nodes is about this long.
constexpr std::size_t kStatusBodyBytes = 100;

void StatusRoundTripLoopbackUdp(benchmark::State& state) {
  set_max_log_level(LogLevel::Warn);
  auto config = [](std::string name) {
    testing::WiredNodeConfig c;
    c.program_name = std::move(name);
    c.listen = {Address::ipv4({127, 0, 0, 1})};
    c.local_network = is_loopback_v4;
    return c;
  };
  testing::WiredNode a(config("bench-udp-a"));
  testing::WiredNode b(config("bench-udp-b"));
  for (auto* n : {&a, &b}) {
    if (!n->start().has_value() || !n->attach()) {
      state.SkipWithError("node did not start");
      return;
    }
  }
  auto a_knows_b = a.know(b.signed_peer_info(RoutingDomain::LocalNetwork));
  auto b_knows_a = b.know(a.signed_peer_info(RoutingDomain::LocalNetwork));
  if (!a_knows_b || !b_knows_a) {
    state.SkipWithError("nodes did not learn each other");
    return;
  }
  FilteredNodeRef to_b = *a_knows_b;
  to_b.filter.dial_info_filter.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::UDP));
  brisel::bench::RoundTripFloor floor;
  {
    const auto echo = loopback_echo_us(kDatagramBytes, brisel::bench::fixture_size(200, 5));
    if (!echo) {
      state.SkipWithError("the raw echo lost a datagram");
      return;
    }
    floor.echo_us = *echo;
    brisel::bench::EnvelopeWork envelopes;
    floor.envelope_us = envelopes.seal_and_open_us({kStatusBodyBytes, kStatusBodyBytes}, brisel::bench::fixture_size(15, 1));
  }
  std::vector<double> round_trips_us;
  // The whole process's CPU and voluntary context switches (both nodes' threads), a round trip's
  // share: the benchmark thread alone mostly waits.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::optional<brisel::bench::LoopProfile> profile(std::in_place);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = a.ask_status(to_b);
    round_trips_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r || !r->is_value()) {
      // The reason goes with the failure: a lone "round trip failed" on a loaded machine told nothing.
      const std::string why = !r ? r.error().to_string() : r->to_string();
      state.SkipWithError(("round trip failed: " + why).c_str());
      break;
    }
  }
  profile.reset();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  const double cpu_us = micros(after.ru_utime) + micros(after.ru_stime) - micros(before.ru_utime) - micros(before.ru_stime);
  const double n = static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
  state.counters["process_cpu_us"] = cpu_us / n;
  state.counters["voluntary_switches"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / n;
  // The process CPU's goal is 1.25x the envelope work alone.
  if (floor.envelope_us > 0) state.counters["cpu_ratio_to_envelope"] = cpu_us / n / floor.envelope_us;
  brisel::bench::report_round_trip_goal(state, floor, std::move(round_trips_us));
  state.SetItemsProcessed(state.iterations());
  a.shutdown();
  b.shutdown();
}
ZANTLE_BENCHMARK(StatusRoundTripLoopbackUdp)->UseRealTime();

void RawUdpEchoLoopback(benchmark::State& state) {
  Socket client;
  Socket server;
  LoopbackEcho echo(client, server);
  std::uint8_t out[kDatagramBytes];
  for (std::size_t i = 0; i < sizeof out; ++i) out[i] = static_cast<std::uint8_t>(i);
  std::uint8_t in[2048];
  for (auto _ : state) {
    ::sendto(client.fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&server.address), sizeof server.address);
    if (::recv(client.fd, in, sizeof in, 0) != static_cast<ssize_t>(sizeof out)) {
      state.SkipWithError("echo lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(RawUdpEchoLoopback)->UseRealTime();

}  // namespace
}  // namespace bench_rpc_udp
