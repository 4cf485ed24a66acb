#pragma once
// A stop token bound once to the asynchronous operations a loop starts one after another (a
// socket's receives): each operation started through the binding is cancelled when the token
// fires, and none starts once it has. The token is bound when the loop starts, not raced around
// each wait (a task, a strand and a wait node a datagram). Operations start and the cancellation
// is emitted under one lock, so a token that fires from any thread never meets a half-started
// operation.
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>

#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

class StopCancellation {
 public:
  explicit StopCancellation(const StopToken& token)
      : state_(std::make_shared<State>()), binding_(token, [s = state_] { s->stop(); }) {}
  StopCancellation(const StopCancellation&) = delete;
  StopCancellation& operator=(const StopCancellation&) = delete;

  bool stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }

  // Calls `initiate(slot)` to start one operation bound to `slot`, unless the token has fired:
  // then nothing starts and the result is false. One operation at a time: the next one starts
  // after `finished()`.
  template <class Initiate>
  bool start(Initiate&& initiate) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
    std::forward<Initiate>(initiate)(state_->signal.slot());
    return true;
  }

  // The operation has completed: its cancellation handler is dropped, so a token firing later
  // never reaches into an operation that is gone.
  void finished() {
    std::lock_guard lock(state_->mutex);
    state_->signal.slot().clear();
  }

 private:
  struct State {
    std::mutex mutex;
    bool stopped = false;
    boost::asio::cancellation_signal signal;
    void stop() {
      std::lock_guard lock(mutex);
      stopped = true;
      signal.emit(boost::asio::cancellation_type::terminal);
    }
  };
  std::shared_ptr<State> state_;
  StopBinding binding_;
};

}  // namespace brisel
