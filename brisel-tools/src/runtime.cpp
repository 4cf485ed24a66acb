#include "brisel-tools/src/runtime.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {
thread_local Executor* t_current = nullptr;
}

Executor current_executor() {
  if (t_current == nullptr) {
    panic("brisel_tools::spawn", "there is no reactor running, must be called from the context of a runtime");
  }
  return *t_current;
}

bool has_current_executor() { return t_current != nullptr; }

bool is_strand(const Executor& executor) {
  return executor.target<boost::asio::strand<Executor>>() != nullptr ||
         executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr;
}

RuntimeScope::RuntimeScope(Executor executor) : previous_(t_current), executor_(std::move(executor)) {
  t_current = &executor_;
}
RuntimeScope::~RuntimeScope() { t_current = previous_; }

struct Runtime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // The scheduler is told the real thread count, so that work a busy runtime thread makes (a task
  // it wakes, a datagram its read completed) is taken by an idle thread instead of waiting behind
  // the busy one. Told of one thread whatever the count, it kept that work on the thread that made
  // it: a lone StatusQ round trip on loopback saved two thread switches (some 5 %), but each answer
  // of a DHT fanout then waited for the thread still handling the one before, and a 20-node
  // network's get and set took 10-30 % longer. Those are what users wait on, so they decide.
  // (With one thread the two settings are the same.)
  explicit Impl(std::size_t n) : io(static_cast<int>(n)) {}
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {
  impl_->work.emplace(impl_->io.get_executor());
  const std::size_t n = threads == 0 ? 1 : threads;
  for (std::size_t i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      RuntimeScope scope(impl_->io.get_executor());
      for (;;) {
        try {
          impl_->io.run();
          break;
        } catch (...) {
          // A handler outside any task threw; keep the worker alive.
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return impl_->io.get_executor(); }

void Runtime::shutdown() {
  if (!impl_) return;
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  // Destroys what is still queued, so pending tasks end as cancelled.
  RuntimeScope scope(impl_->io.get_executor());
  impl_.reset();
}

std::future<void> Runtime::submit_void(Task<void> task) {
  boost::asio::co_spawn(impl_->io.get_executor(), std::move(task), boost::asio::detached);
  return {};
}

}  // namespace brisel
