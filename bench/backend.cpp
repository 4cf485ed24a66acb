// The backend command queue: one push and one pop of a mailbox send (the worker's class scan, the
// schedule index, the entry move) beside a mutex-guarded std::deque of the same commands. The
// ratio is the cost of the class order and the runnable checks over a bare locked queue.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "bench/bench_registry.hpp"
#include "src/backend/backend_queue.hpp"

namespace bench_backend {
namespace {

zantle::BackendCommand send_command() {
  zantle::command::SendMailboxPacket c;
  c.pair.local_credential.body.device_id = "ZZZ0-local";
  c.pair.peer_credential.body.device_id = "ZZZ0-peer";
  c.packet = brisel::Bytes(64, 1);
  return c;
}

void queue_push_pop(benchmark::State& state) {
  zantle::BackendQueue queue;
  for (auto _ : state) {
    (void)zantle::backend_queue_push(queue, send_command());
    auto popped = zantle::pop_next_job(queue, zantle::Clock::now(), std::nullopt);
    benchmark::DoNotOptimize(popped);
  }
}
ZANTLE_BENCHMARK(queue_push_pop);

void deque_push_pop(benchmark::State& state) {
  std::mutex mutex;
  std::deque<zantle::BackendCommand> queue;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(send_command());
    }
    std::optional<zantle::BackendCommand> popped;
    {
      std::lock_guard lock(mutex);
      popped.emplace(std::move(queue.front()));
      queue.pop_front();
    }
    benchmark::DoNotOptimize(popped);
  }
}
ZANTLE_BENCHMARK(deque_push_pop);

}  // namespace
}  // namespace bench_backend
