#pragma once
// A slot that keeps at most one run of an operation in flight. Copies share the same slot.
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel {

// Another caller is inside start_if_idle or join.
struct SingleFutureBusy {
  friend bool operator==(const SingleFutureBusy&, const SingleFutureBusy&) = default;
};

template <class V>
struct SingleFutureStart {
  std::optional<V> previous;  // the output of the run that had finished, if any
  bool started = false;       // false: the previous run is still going
};

template <class T>
class MustJoinSingleFuture {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  MustJoinSingleFuture() : inner_(std::make_shared<Inner>()) {}

  // Starts a run built by `make_run` (called only when a run really starts) unless one is still
  // going. Never waits; polls the previous run once. A failure of the previous run is rethrown.
  template <class MakeRun>
  Result<SingleFutureStart<Value>, SingleFutureBusy> start_if_idle(MakeRun&& make_run) {
    auto taken = take_state();
    if (!taken) return Err(SingleFutureBusy{});
    std::optional<MustJoinHandle<T>> handle = std::move(*taken);
    SingleFutureStart<Value> out;
    if (handle) {
      std::optional<Value> previous;
      try {
        previous = handle->try_join();
      } catch (...) {
        release(std::nullopt);
        throw;
      }
      if (!previous) {
        release(std::move(handle));
        return out;
      }
      out.previous = std::move(previous);
      handle.reset();
    }
    std::optional<MustJoinHandle<T>> next;
    try {
      next.emplace(spawn(std::forward<MakeRun>(make_run)()));
    } catch (...) {
      release(std::nullopt);
      throw;
    }
    release(std::move(next));
    out.started = true;
    return out;
  }

  // Waits for the current run and returns its output (nothing when there is no run).
  boost::asio::awaitable<Result<std::optional<Value>, SingleFutureBusy>> join() {
    auto taken = take_state();
    if (!taken) co_return Err(SingleFutureBusy{});
    std::optional<MustJoinHandle<T>> handle = std::move(*taken);
    if (!handle) {
      release(std::nullopt);
      co_return std::optional<Value>{};
    }
    std::optional<Value> out;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await handle->join();
        out.emplace();
      } else {
        out.emplace(co_await handle->join());
      }
    } catch (const boost::system::system_error& e) {
      // A join abandoned by its caller leaves the run in the slot.
      if (e.code() == boost::asio::error::operation_aborted && !handle->completed()) {
        release(std::move(handle));
      } else {
        release(std::nullopt);
      }
      throw;
    } catch (...) {
      release(std::nullopt);
      throw;
    }
    release(std::nullopt);
    co_return out;
  }

 private:
  struct Inner {
    std::mutex mutex;
    bool busy = false;
    std::optional<MustJoinHandle<T>> current;
  };

  // Busy: nothing. Otherwise the current handle (possibly none), with busy set.
  std::optional<std::optional<MustJoinHandle<T>>> take_state() {
    std::lock_guard lock(inner_->mutex);
    if (inner_->busy) return std::nullopt;
    inner_->busy = true;
    std::optional<MustJoinHandle<T>> h = std::move(inner_->current);
    inner_->current.reset();
    return std::optional<std::optional<MustJoinHandle<T>>>(std::move(h));
  }

  void release(std::optional<MustJoinHandle<T>> handle) {
    std::optional<MustJoinHandle<T>> old;
    std::lock_guard lock(inner_->mutex);
    old = std::move(inner_->current);  // not expected; dropped through its drop check
    inner_->current = std::move(handle);
    inner_->busy = false;
  }

  std::shared_ptr<Inner> inner_;
};

}  // namespace brisel
