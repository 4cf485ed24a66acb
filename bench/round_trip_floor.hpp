#pragma once
// What one question and its answer between two nodes cannot cost less than, measured beside the
// round trip in the same run: a raw UDP echo of the same sizes between the same two namespaces, the
// envelope work (each message sealed once and opened once, with a fresh signature every time, as a
// receiver meets them) and the coder work (each operation encoded and decoded once). The goal of
// the round trip is 1.25 times their sum; the benchmark prints the parts, the goal and its ratio
// beside its own figure.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/netns_udp_echo.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/testing/accepting_peer_info_check.hpp"
#include "brisel-core/testing/netns_harness.hpp"

namespace brisel::bench {

inline constexpr double kRoundTripGoalFactor = 1.25;

// The median of `reps` timed runs of `body`, in microseconds.
template <class F>
double median_us(int reps, F&& body) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(reps));
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times.empty() ? 0.0 : times[times.size() / 2];
}

// Median microseconds of a raw UDP exchange of the given sizes from namespace 0 to namespace 1
// of `harness`; nullopt when a datagram was lost or a namespace could not be entered.
inline std::optional<double> netns_echo_us(const testing::NetnsHarness& harness, std::size_t question_bytes,
                                           std::size_t answer_bytes, std::uint16_t port, int reps) {
  double us = 0;
  const std::string error = with_netns_udp_echo(harness, question_bytes, answer_bytes, port, [&](auto& exchange) {
    bool lost = false;
    us = median_us(reps, [&] {
      if (!exchange()) lost = true;
    });
    return !lost;
  });
  if (!error.empty()) return std::nullopt;
  return us;
}

// Sealing and opening envelopes between two fresh keys, as two nodes do.
class EnvelopeWork {
 public:
  EnvelopeWork() {
    registry_.register_component<Crypto>();
    crypto_ = registry_.lookup<Crypto>();
  }
  ~EnvelopeWork() {
    crypto_.reset();
    registry_.release_components();
  }
  EnvelopeWork(const EnvelopeWork&) = delete;
  EnvelopeWork& operator=(const EnvelopeWork&) = delete;

  // Median microseconds of sealing one body of each size and opening it; the seal of the next
  // message is made outside the timing of its open, so every open checks a new signature.
  double seal_and_open_us(const std::vector<std::size_t>& body_sizes, int reps) {
    std::vector<double> totals(static_cast<std::size_t>(reps), 0.0);
    for (const std::size_t size : body_sizes) {
      const Bytes body(size, 0x42);
      for (int i = 0; i < reps; ++i) {
        std::optional<Bytes> sealed;
        totals[static_cast<std::size_t>(i)] += median_us(1, [&] { sealed = seal(body); });
        totals[static_cast<std::size_t>(i)] += median_us(1, [&] { benchmark::DoNotOptimize(open(*sealed)); });
      }
    }
    std::sort(totals.begin(), totals.end());
    return totals.empty() ? 0.0 : totals[totals.size() / 2];
  }

 private:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto fut = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }
  static boost::asio::awaitable<APIResult<Bytes>> open_task(const Crypto& crypto, const Bytes& data,
                                                            const SecretKey& secret) {
    auto read = co_await Envelope::from_signed_data(crypto, data, std::nullopt);
    if (!read) co_return Err(read.error());
    co_return co_await Envelope::decrypt_body(*read, crypto, data, secret, std::nullopt);
  }
  Bytes seal(const Bytes& body) {
    const NodeId from{CRYPTO_KIND_BRS0, BareNodeId(sender_.value.key.view())};
    const NodeId to{CRYPTO_KIND_BRS0, BareNodeId(recipient_.value.key.view())};
    auto env = Envelope::try_new(*crypto_, CRYPTO_KIND_BRS0, 1, standalone_brs0().random_nonce(), from, to).value();
    return run(to_encrypted_data(env, *crypto_, body, keypair_secret_key(sender_), std::nullopt)).value();
  }
  Bytes open(const Bytes& data) {
    const SecretKey secret = keypair_secret_key(recipient_);
    return run(open_task(*crypto_, data, secret)).value();
  }

  BriselComponentRegistry registry_{BriselStartupOptions{}};
  std::shared_ptr<Crypto> crypto_;
  KeyPair sender_ = standalone_brs0().generate_keypair();
  KeyPair recipient_ = standalone_brs0().generate_keypair();
  boost::asio::io_context io_;
};

// The coder work of one exchange: the question and the answer each encoded and decoded once (the
// peer infos of an answer decoded without their signatures checked, as the coder benchmarks do).
struct CoderWork {
  double us = 0;
  std::size_t question_bytes = 0;
  std::size_t answer_bytes = 0;
};

inline std::optional<CoderWork> coder_work(const RPCOperation& question, const RPCOperation& answer, int reps) {
  testing::AcceptingPeerInfoCheck check;
  const RPCReadContext context{check, RoutingDomain::PublicInternet};
  CoderWork out;
  bool failed = false;
  out.us = median_us(reps, [&] {
    for (const RPCOperation* op : {&question, &answer}) {
      auto bytes = encode_operation_to_bytes(*op);
      if (!bytes) {
        failed = true;
        return;
      }
      (op == &question ? out.question_bytes : out.answer_bytes) = bytes->size();
      auto back = decode_operation_from_bytes(*bytes, context);
      if (!back) failed = true;
      benchmark::DoNotOptimize(back);
    }
  });
  if (failed) return std::nullopt;
  return out;
}

// The floor of one round trip and what it is made of, in microseconds.
struct RoundTripFloor {
  double echo_us = 0;
  double envelope_us = 0;
  double coder_us = 0;
  double total() const { return echo_us + envelope_us + coder_us; }
};

// Measures the floor for `question`/`answer` between the harness's namespaces 0 and 1 (the echo
// on `echo_port`, with the encoded sizes plus `envelope_overhead` bytes each way). An empty text
// on success, else why it failed.
inline std::string measure_round_trip_floor(const testing::NetnsHarness& harness, const RPCOperation& question,
                                            const RPCOperation& answer, std::uint16_t echo_port, RoundTripFloor& floor) {
  constexpr std::size_t kEnvelopeOverhead = 170;
  auto coder = coder_work(question, answer, 50);
  if (!coder) return "the operations could not be coded";
  floor.coder_us = coder->us;
  EnvelopeWork envelopes;
  floor.envelope_us = envelopes.seal_and_open_us({coder->question_bytes, coder->answer_bytes}, 15);
  auto echo = netns_echo_us(harness, coder->question_bytes + kEnvelopeOverhead, coder->answer_bytes + kEnvelopeOverhead,
                            echo_port, 200);
  if (!echo) return "the raw echo lost a datagram";
  floor.echo_us = *echo;
  return {};
}

// The floor's parts, the goal and the ratio of the round trip's median to the floor, as counters
// beside the round trip's own figure.
inline void report_round_trip_goal(benchmark::State& state, const RoundTripFloor& floor, std::vector<double> round_trips_us) {
  state.counters["floor_echo_us"] = floor.echo_us;
  state.counters["floor_envelope_us"] = floor.envelope_us;
  state.counters["floor_coder_us"] = floor.coder_us;
  state.counters["goal_us"] = kRoundTripGoalFactor * floor.total();
  if (round_trips_us.empty() || floor.total() <= 0) return;
  std::sort(round_trips_us.begin(), round_trips_us.end());
  const double median = round_trips_us[round_trips_us.size() / 2];
  state.counters["median_us"] = median;
  state.counters["ratio_to_floor"] = median / floor.total();
}

}  // namespace brisel::bench
