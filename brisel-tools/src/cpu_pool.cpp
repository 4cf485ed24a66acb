#include "brisel-tools/src/cpu_pool.hpp"

#include <pthread.h>

#include <latch>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

struct NamedPool {
  std::size_t threads;
  boost::asio::thread_pool pool;

  NamedPool(std::size_t n, const std::string& prefix) : threads(n), pool(n) {
    // One naming job per thread: each blocks until all have started, so every thread takes one.
    auto all_started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      boost::asio::post(pool, [all_started, name = prefix + std::to_string(i)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        all_started->arrive_and_wait();
      });
    }
    all_started->wait();
  }
};

NamedPool& cpu_pool() {
  static NamedPool pool(get_concurrency(), "brisel-cpu-");
  return pool;
}

NamedPool& blocking_pool() {
  static NamedPool pool(std::max<std::size_t>(4, get_concurrency()), "brisel-blocking-");
  return pool;
}

}  // namespace

void blocking_pool_submit(CpuJob job) {
  auto shared = std::make_shared<CpuJob>(std::move(job));
  boost::asio::post(cpu_pool().pool, [shared] { (*shared)(); });
}

void blocking_threads_submit(CpuJob job) {
  auto shared = std::make_shared<CpuJob>(std::move(job));
  boost::asio::post(blocking_pool().pool, [shared] { (*shared)(); });
}

std::size_t cpu_pool_thread_count() { return cpu_pool().threads; }

namespace detail {

void fail_result_channel_disconnected() { log_unwrap_failed(kResultUnwrapMessage, "Disconnected"); }

}  // namespace detail
}  // namespace brisel
