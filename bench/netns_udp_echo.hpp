#pragma once
// A raw UDP echo between two network namespaces, for benchmarks that set a node's round trip
// against the plainest exchange of the same sizes: one thread in namespace 1 answers every
// datagram with `answer_bytes`, one in namespace 0 sends `question_bytes` and waits for the answer,
// once per benchmark iteration. Needs root (the caller checks NetnsHarness::unavailable_reason).
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brisel-core/testing/netns_harness.hpp"

namespace brisel::bench {

// setns acts on the calling thread only.
inline bool enter_netns(const std::string& name) {
  const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

inline sockaddr_in6 netns_v6(const Address& a, std::uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  std::memcpy(&s.sin6_addr, a.octets.data(), 16);
  return s;
}

// Runs the echo: a thread in namespace 1 answers every datagram with `answer_bytes`, and `ask`
// runs on a thread in namespace 0 with `exchange`, which sends `question_bytes` and reports whether
// the whole answer came back. Returns what went wrong, or an empty string.
template <class Ask>
std::string with_netns_udp_echo(const testing::NetnsHarness& harness, std::size_t question_bytes,
                                std::size_t answer_bytes, std::uint16_t port, Ask&& ask) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::thread echo([&] {
    if (!enter_netns(harness.namespace_name(1))) {
      ready = -1;
      return;
    }
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    auto addr = netns_v6(harness.ipv6(1), port);
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ready = -1;
      ::close(fd);
      return;
    }
    ready = 1;
    std::vector<std::uint8_t> in(65536), out(answer_bytes, 0x5a);
    while (!stop) {
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(fd);
  });
  std::string error;
  std::thread asker([&] {
    if (!enter_netns(harness.namespace_name(0))) {
      error = "could not enter the asking namespace";
      return;
    }
    while (ready == 0) std::this_thread::yield();
    if (ready < 0) {
      error = "the echo did not start";
      return;
    }
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto to = netns_v6(harness.ipv6(1), port);
    std::vector<std::uint8_t> q(question_bytes, 0xa5), in(65536);
    auto exchange = [&]() -> bool {
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      return ::recv(fd, in.data(), in.size(), 0) == static_cast<ssize_t>(answer_bytes);
    };
    if (!ask(exchange)) error = "echo lost";
    ::close(fd);
  });
  asker.join();
  stop = true;
  echo.join();
  return error;
}

inline void run_netns_udp_echo(benchmark::State& state, std::size_t question_bytes, std::size_t answer_bytes,
                               std::uint16_t port) {
  testing::NetnsHarness harness(2);
  if (!harness.error().empty()) {
    state.SkipWithError(harness.error().c_str());
    return;
  }
  const std::string error = with_netns_udp_echo(harness, question_bytes, answer_bytes, port, [&](auto& exchange) {
    for (auto _ : state) {
      if (!exchange()) return false;
    }
    return true;
  });
  if (!error.empty()) state.SkipWithError(error.c_str());
  state.counters["question_bytes"] = static_cast<double>(question_bytes);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}

}  // namespace brisel::bench
