#pragma once
// Joins a question to its answer: an operation id is registered before the question leaves; the
// worker that decodes the answer completes the registration, and the asking task wakes up with it.
// An entry may name the nodes allowed to answer (a direct question): an answer over another
// envelope sender is refused and the entry waits on for the real one.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/rpc_processor/rpc_channel.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-core/src/rpc_processor/rpc_log.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/tick_task.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

// A wait of `us` microseconds in whole milliseconds: the remainder dropped, and anything beyond
// 32 bits of milliseconds waits 4,294,967,295 ms.
inline std::uint32_t op_wait_timeout_ms(TimestampDuration us) {
  const std::uint64_t ms = us / 1000;
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(ms);
}

// A result and how long its wait took (on the waiter's monotonic clock).
template <class Value>
struct WaitedOp {
  Value value;
  TimestampDuration latency = 0;
};

template <class Context, class Value>
class OperationWaiter {
 public:
  struct OperationWaitingOp {
    std::shared_ptr<const Context> context;
    Timestamp timestamp = 0;
    typename OneShot<Value>::Sender result_sender;
    // Envelope senders whose answer is taken; empty: whoever delivers it (routed questions).
    std::vector<NodeId> answerers;
    // Tells a replacing registration from the one a handle belongs to.
    std::uint64_t generation = 0;
  };

  struct Inner {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, OperationWaitingOp> waiting_op_table;
    std::uint64_t next_generation = 1;
    // Registrations try_add_op_waiter refused because their id was waiting.
    std::uint64_t refused_repeats = 0;
  };

  class OperationWaitHandle {
   public:
    OperationWaitHandle(std::shared_ptr<Inner> inner, std::uint64_t op_id, std::uint64_t generation,
                        typename OneShot<Value>::Receiver receiver)
        : inner_(std::move(inner)), op_id_(op_id), generation_(generation), receiver_(std::move(receiver)) {}
    OperationWaitHandle(OperationWaitHandle&&) noexcept = default;
    OperationWaitHandle& operator=(OperationWaitHandle&&) = delete;
    ~OperationWaitHandle() { release_op_waiter_handle(); }

    std::uint64_t op_id() const { return op_id_; }

    // Removes this registration's entry if it is still there (a newer one under the same id stays).
    void release_op_waiter_handle() {
      if (!inner_) return;
      std::optional<OperationWaitingOp> dropped;
      {
        std::lock_guard lock(inner_->mutex);
        auto it = inner_->waiting_op_table.find(op_id_);
        if (it != inner_->waiting_op_table.end() && it->second.generation == generation_) {
          dropped.emplace(std::move(it->second));
          inner_->waiting_op_table.erase(it);
        }
      }
      inner_.reset();
    }

   private:
    friend class OperationWaiter;
    std::shared_ptr<Inner> inner_;
    std::uint64_t op_id_;
    std::uint64_t generation_;
    typename OneShot<Value>::Receiver receiver_;
  };

  explicit OperationWaiter(std::string log_key = {}, MonotonicClock clock = {})
      : inner_(std::make_shared<Inner>()),
        log_key_(std::move(log_key)),
        clock_(clock ? std::move(clock) : MonotonicClock(&steady_clock_micros)) {}

  OperationWaitHandle add_op_waiter(std::uint64_t op_id, std::shared_ptr<const Context> context,
                                    std::vector<NodeId> answerers = {}) {
    auto [sender, receiver] = OneShot<Value>::make();
    const Timestamp ts = get_monotonic_timestamp();
    std::optional<OperationWaitingOp> replaced;
    std::uint64_t generation;
    {
      std::lock_guard lock(inner_->mutex);
      generation = inner_->next_generation++;
      OperationWaitingOp op{std::move(context), ts, std::move(sender), std::move(answerers), generation};
      auto [it, inserted] = inner_->waiting_op_table.try_emplace(op_id, std::move(op));
      if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(op);
      }
    }
    if (replaced) {
      BRISEL_ERROR_K(kOperationWaiterTarget, log_key_, "add_op_waiter collision should not happen for op_id {}", op_id);
    }
    // `replaced` drops here, outside the lock: its waiter sees the channel close.
    return OperationWaitHandle(inner_, op_id, generation, std::move(receiver));
  }

  // Registers `op_id` only when no entry holds it: an id a peer chose (an app call's) must not
  // replace the wait of an earlier message that used it.
  std::optional<OperationWaitHandle> try_add_op_waiter(std::uint64_t op_id, std::shared_ptr<const Context> context) {
    auto [sender, receiver] = OneShot<Value>::make();
    const Timestamp ts = get_monotonic_timestamp();
    std::uint64_t generation;
    {
      std::lock_guard lock(inner_->mutex);
      if (inner_->waiting_op_table.contains(op_id)) {
        ++inner_->refused_repeats;
        return std::nullopt;
      }
      generation = inner_->next_generation++;
      inner_->waiting_op_table.emplace(op_id, OperationWaitingOp{std::move(context), ts, std::move(sender), {}, generation});
    }
    return OperationWaitHandle(inner_, op_id, generation, std::move(receiver));
  }

  RPCResult<std::shared_ptr<const Context>> get_op_context(std::uint64_t op_id) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->waiting_op_table.find(op_id);
    if (it == inner_->waiting_op_table.end()) {
      return Err(RPCError::ignore(fmt::format("Missing operation id getting op context: id={}", op_id)));
    }
    return it->second.context;
  }

  // Whether an answer that came straight from `sender` (null: over a route, sender unknown) may
  // complete the entry. An entry that names its answerers takes only their direct answers.
  RPCResult<void> check_op_answerer(std::uint64_t op_id, const NodeId* sender) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->waiting_op_table.find(op_id);
    if (it == inner_->waiting_op_table.end()) return Err(RPCError::ignore(fmt::format("Unmatched operation id: {}", op_id)));
    const auto& allowed = it->second.answerers;
    if (allowed.empty()) return {};
    if (sender && std::find(allowed.begin(), allowed.end(), *sender) != allowed.end()) return {};
    return Err(RPCError::ignore("answer from unexpected sender"));
  }

  RPCResult<void> complete_op_waiter(std::uint64_t op_id, Value value) {
    std::optional<OperationWaitingOp> op;
    {
      std::lock_guard lock(inner_->mutex);
      auto it = inner_->waiting_op_table.find(op_id);
      if (it == inner_->waiting_op_table.end()) return Err(RPCError::ignore(fmt::format("Unmatched operation id: {}", op_id)));
      op.emplace(std::move(it->second));
      inner_->waiting_op_table.erase(it);
    }
    auto sent = op->result_sender.send(std::move(value));
    if (!sent) return Err(RPCError::ignore(std::move(sent.error())));
    return {};
  }

  // The result with the time the wait took, time-out, or Ignore when the entry went without a result.
  boost::asio::awaitable<RPCResult<NetworkResult<WaitedOp<Value>>>> wait_for_op(OperationWaitHandle handle,
                                                                               TimestampDuration timeout_us) const {
    const std::uint32_t ms = op_wait_timeout_ms(timeout_us);
    auto clock = clock_;
    const std::uint64_t start = clock();
    auto received = co_await handle.receiver_.recv_within(ms);
    handle.release_op_waiter_handle();
    if (!received) co_return NetworkResult<WaitedOp<Value>>::timeout();
    if (!*received) co_return Err(RPCError::ignore(std::move(received->error())));
    const std::uint64_t now = clock();
    co_return NetworkResult<WaitedOp<Value>>::value(WaitedOp<Value>{std::move(**received), now > start ? now - start : 0});
  }

  std::uint64_t refused_repeats() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->refused_repeats;
  }

  std::size_t len() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->waiting_op_table.size();
  }

  // "OperationWaiter { waiting_op_table: [op ids] }", the mutex tried once.
  std::string debug_string() const {
    std::unique_lock lock(inner_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return "OperationWaiter { waiting_op_table: <locked> }";
    std::vector<std::uint64_t> ids;
    for (const auto& [id, _] : inner_->waiting_op_table) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return fmt::format("OperationWaiter {{ waiting_op_table: [{}] }}", fmt::join(ids, ", "));
  }

 private:
  std::shared_ptr<Inner> inner_;
  std::string log_key_;
  MonotonicClock clock_;
};

}  // namespace brisel
