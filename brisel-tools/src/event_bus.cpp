#include "brisel-tools/src/event_bus.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

namespace {
std::string demangled_name(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : mangled;
  std::free(name);
  return out;
}
}  // namespace

namespace detail {
std::string demangled_type_name(const std::type_info& type) { return demangled_name(type.name()); }
}  // namespace detail

std::string debug_form(const EventBusSubscription& subscription, bool alternate) {
  return DebugStruct("EventBusSubscription", alternate)
      .field_debug("id", subscription.id)
      .field("type_id", "TypeId(" + demangled_name(subscription.type_id.name()) + ")")
      .finish();
}

namespace {

constexpr std::string_view kEventBusTarget = "brisel_tools::event_bus";

struct QueuedEvent {
  std::shared_ptr<const void> event;
  std::type_index type;
  std::string type_name;
};

// Shared, so that a run in flight keeps its handler's closure (a coroutine lambda's captures live
// there, not in the coroutine's frame) when the handler is unsubscribed meanwhile.
using SharedHandler = std::shared_ptr<const EventBus::ErasedHandler>;

struct Inner {
  std::unordered_map<std::type_index, std::vector<std::pair<std::uint64_t, SharedHandler>>> handlers;
  std::uint64_t next_sub_id = 0;
  std::vector<std::uint64_t> free_sub_ids;
  std::optional<StopSource> processor_stop_source;
  std::optional<MustJoinHandle<void>> processor_handle;
};

}  // namespace

struct EventBus::Shared {
  StartupLock startup_lock;
  // The queue: unbounded, one receiver (the processor).
  std::mutex queue_mutex;
  std::deque<QueuedEvent> queue;
  std::shared_ptr<detail::WaitNode> receiver;

  mutable std::mutex inner_mutex;
  Inner inner;

  // Completes once an event waits in the queue. It takes nothing: a wait cut short by the stop
  // token leaves every event queued.
  boost::asio::awaitable<void> wait_for_event() {
    for (;;) {
      std::shared_ptr<detail::WaitNode> node;
      {
        std::lock_guard lock(queue_mutex);
        if (!queue.empty()) co_return;
        node = detail::WaitNode::make();
        receiver = node;
      }
      if (!co_await node->wait()) {
        std::lock_guard lock(queue_mutex);
        if (receiver == node) receiver.reset();
        detail::throw_operation_aborted();
      }
    }
  }

  std::optional<QueuedEvent> try_pop() {
    std::lock_guard lock(queue_mutex);
    if (queue.empty()) return std::nullopt;
    QueuedEvent e = std::move(queue.front());
    queue.pop_front();
    return e;
  }

  void push(QueuedEvent e) {
    std::shared_ptr<detail::WaitNode> node;
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(e));
      node = std::move(receiver);
    }
    if (node) node->wake();
  }
};

namespace {

// One handler's run on one event. The handler is called here, inside the run, and the run holds it
// to its end: its closure goes with the run's frame, before the dispatch of the event completes.
boost::asio::awaitable<void> run_handler(SharedHandler handler, std::shared_ptr<const void> event) {
  co_await (*handler)(std::move(event));
}

boost::asio::awaitable<void> dispatch_loop(std::shared_ptr<EventBus::Shared> bus, StopToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto ready = co_await timeout_at_stop_token(token, bus->wait_for_event());
    if (!ready) co_return;
    // Once shutdown has begun, what is queued waits for the next run.
    auto entered = bus->startup_lock.enter();
    if (!entered) co_return;
    auto next = bus->try_pop();
    if (!next) continue;
    QueuedEvent event = std::move(*next);
    std::vector<boost::asio::awaitable<void>> ops;
    bool has_list = false;
    {
      std::lock_guard lock(bus->inner_mutex);
      auto it = bus->inner.handlers.find(event.type);
      if (it != bus->inner.handlers.end()) {
        has_list = true;
        for (auto& [id, handler] : it->second) ops.push_back(run_handler(handler, event.event));
      }
    }
    if (!has_list) {
      BRISEL_DEBUG(kEventBusTarget, "no handlers for event: {}", event.type_name);
      continue;
    }
    if (ops.empty()) continue;
    detail::TaskGroup group(executor);
    for (auto& op : ops) group.spawn(std::move(op));
    const bool all_done = co_await detail::run_until_stopped(token, group.wait_all());
    if (!all_done) {
      group.cancel_all();
      co_await group.wait_all();
    }
    // A handler that failed ends the processor; its failure reaches shutdown.
    group.rethrow_first_failure();
  }
}

}  // namespace

EventBus::EventBus() : shared_(std::make_shared<Shared>()) {}

Result<void, StartupLockAlreadyStartedError> EventBus::startup() {
  auto guard = shared_->startup_lock.startup();
  if (!guard) return Err(guard.error());
  auto strand = Executor(boost::asio::make_strand(current_executor()));
  std::optional<MustJoinHandle<void>> old_handle;
  std::optional<StopSource> old_source;
  std::lock_guard lock(shared_->inner_mutex);
  // Started first, then the processor: a processor that ran earlier would find the bus not yet
  // started and end at its first event. The lock keeps a shutdown that follows at once from
  // looking for the processor before it is recorded.
  guard->commit();
  old_source = std::move(shared_->inner.processor_stop_source);
  StopSource source;
  auto token = source.token();
  shared_->inner.processor_stop_source.emplace(std::move(source));
  old_handle = std::move(shared_->inner.processor_handle);
  shared_->inner.processor_handle.emplace(spawn_on(strand, dispatch_loop(shared_, std::move(token))));
  return {};
}

boost::asio::awaitable<void> EventBus::shutdown() {
  auto shared = shared_;
  auto guard = co_await shared->startup_lock.shutdown();
  if (!guard) co_return;
  std::optional<MustJoinHandle<void>> handle;
  {
    std::optional<StopSource> source;
    std::lock_guard lock(shared->inner_mutex);
    source = std::move(shared->inner.processor_stop_source);
    shared->inner.processor_stop_source.reset();
    handle = std::move(shared->inner.processor_handle);
    shared->inner.processor_handle.reset();
  }
  if (handle) co_await handle->join();
  {
    Inner fresh;
    std::lock_guard lock(shared->inner_mutex);
    std::swap(shared->inner, fresh);
  }
  guard->commit();
}

Result<void, StartupLockNotStartedError> EventBus::post_erased(std::shared_ptr<const void> event, std::type_index type,
                                                               std::string type_name) {
  auto entered = shared_->startup_lock.enter();
  if (!entered) return Err(entered.error());
  shared_->push(QueuedEvent{std::move(event), type, std::move(type_name)});
  return {};
}

EventBusSubscription EventBus::subscribe_erased(std::type_index type, ErasedHandler handler) {
  auto shared_handler = std::make_shared<const ErasedHandler>(std::move(handler));
  std::lock_guard lock(shared_->inner_mutex);
  auto& inner = shared_->inner;
  std::uint64_t id;
  if (!inner.free_sub_ids.empty()) {
    id = inner.free_sub_ids.back();
    inner.free_sub_ids.pop_back();
  } else {
    id = inner.next_sub_id++;
  }
  inner.handlers[type].emplace_back(id, std::move(shared_handler));
  return EventBusSubscription{id, type};
}

void EventBus::unsubscribe(const EventBusSubscription& subscription) {
  // Released outside the lock: unless a run still holds it, the closure's captures go here.
  SharedHandler removed;
  std::unique_lock lock(shared_->inner_mutex);
  auto& inner = shared_->inner;
  auto it = inner.handlers.find(subscription.type_id);
  if (it != inner.handlers.end()) {
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == subscription.id; });
    if (pos == list.end()) {
      lock.unlock();
      log_expect_failed(kOptionUnwrapMessage);
    }
    removed = std::move(pos->second);
    list.erase(pos);
  }
  inner.free_sub_ids.push_back(subscription.id);
}

std::size_t EventBus::handler_type_count() const {
  std::lock_guard lock(shared_->inner_mutex);
  return shared_->inner.handlers.size();
}

std::uint64_t EventBus::next_sub_id() const {
  std::lock_guard lock(shared_->inner_mutex);
  return shared_->inner.next_sub_id;
}

}  // namespace brisel
