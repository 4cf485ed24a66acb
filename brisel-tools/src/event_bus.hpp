#pragma once
// The node's typed publish/subscribe bus. post() queues an event and returns at once; one
// processor task per started bus dispatches events one at a time in posting order, running every
// handler of the event's type side by side, and takes the next event only when all have finished.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/startup_lock.hpp"

namespace brisel {

struct EventBusSubscription {
  std::uint64_t id = 0;
  std::type_index type_id = typeid(void);
};
// "EventBusSubscription { id: 3, type_id: TypeId(brisel::TickEvent) }".
std::string debug_form(const EventBusSubscription& subscription, bool alternate = false);

namespace detail {
std::string demangled_type_name(const std::type_info& type);

template <class E>
std::string event_type_name() {
  if constexpr (requires { E::kEventTypeName; }) {
    return std::string(E::kEventTypeName);
  } else {
    return demangled_type_name(typeid(E));
  }
}
}  // namespace detail

class EventBus {
 public:
  using ErasedHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<const void>)>;

  // A new bus, shut down, with no subscriptions.
  EventBus();

  // Starts the processor on the current runtime.
  Result<void, StartupLockAlreadyStartedError> startup();
  // Waits for the current dispatch, stops the processor and clears every subscription. Events
  // still queued stay queued for the next startup.
  boost::asio::awaitable<void> shutdown();

  // An event type may name itself with `static constexpr std::string_view kEventTypeName`.
  template <class E>
  Result<void, StartupLockNotStartedError> post(E event) {
    return post_erased(std::make_shared<const E>(std::move(event)), typeid(E), detail::event_type_name<E>());
  }

  template <class E>
  EventBusSubscription subscribe(std::function<boost::asio::awaitable<void>(std::shared_ptr<const E>)> handler) {
    return subscribe_erased(typeid(E), [h = std::move(handler)](std::shared_ptr<const void> event) {
      return h(std::static_pointer_cast<const E>(std::move(event)));
    });
  }

  void unsubscribe(const EventBusSubscription& subscription);

  // Debug view: number of event types with a handler list, and the id counters.
  std::size_t handler_type_count() const;
  std::uint64_t next_sub_id() const;

  struct Shared;

 private:
  Result<void, StartupLockNotStartedError> post_erased(std::shared_ptr<const void> event, std::type_index type,
                                                       std::string type_name);
  EventBusSubscription subscribe_erased(std::type_index type, ErasedHandler handler);

  std::shared_ptr<Shared> shared_;
};

}  // namespace brisel
