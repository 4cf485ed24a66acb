// The backend command queue: one push and one pop of a mailbox send (the worker's class scan, the
// schedule index, the entry move) beside a mutex-guarded std::deque of the same commands. The
// ratio is the cost of the class order and the runnable checks over a bare locked queue.
// One backend job: a 1 ms operation run as a job (raced against its time limit and the shutdown
// watch, its value kept) beside the same operation awaited bare, both on one runtime thread.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "bench/bench_registry.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "src/backend/backend_job.hpp"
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

boost::asio::awaitable<brisel::Result<int, std::string>> backend_bench_one_ms() {
  co_await brisel::sleep(1);
  co_return 1;
}

void job_of_one_ms(benchmark::State& state) {
  brisel::Runtime runtime(1);
  const zantle::BackendJob job{"ZZZ0 bench job", zantle::kNodeJobLimit, std::make_shared<std::atomic<bool>>(false), {}};
  for (auto _ : state) {
    auto done = runtime.block_on(zantle::run_backend_job<int>(job, backend_bench_one_ms()));
    if (!done) return state.SkipWithError(done.error().c_str());
    benchmark::DoNotOptimize(done);
  }
}
ZANTLE_BENCHMARK(job_of_one_ms)->Unit(benchmark::kMillisecond);

void bare_one_ms(benchmark::State& state) {
  brisel::Runtime runtime(1);
  for (auto _ : state) {
    auto done = runtime.block_on(backend_bench_one_ms());
    benchmark::DoNotOptimize(done);
  }
}
ZANTLE_BENCHMARK(bare_one_ms)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_backend
