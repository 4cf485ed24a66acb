/*
 * Takes a registry of components through its lifecycle and answers lookups by type or interface.
 * Once record has filled the registry, registry_init registers the log facilities, starts the
 * event bus and initializes the components in registration order; post-init follows, and
 * pre-terminate and terminate walk the components backwards. An atomic flag admits one lifecycle
 * operation at a time, and `initialized` decides which may run. The type map, the order list and
 * the lookup cache are shared state under inner_mutex.
 */
#include "brisel-core/src/core_context.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/registry_debug.hpp"

namespace brisel {
namespace {

constexpr std::string_view kCoreContextTarget = "registry";

// Holds the lifecycle flag for one operation; never waits.
class InitLockGuard {
 public:
  // exchange returns the earlier value, so the guard that turned the flag from false to true holds
  // it, and a second one sees true and is not held.
  explicit InitLockGuard(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~InitLockGuard() {
    // A guard that did not get the flag must leave it alone, or it would let a third operation in
    // while the first still runs.
    if (held_) flag_.store(false);
  }
  InitLockGuard(const InitLockGuard&) = delete;
  InitLockGuard& operator=(const InitLockGuard&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// The handles to `component` that the registry's remembered lookups hold.
long remembered_handles(const BriselComponentRegistryUnlockedInner& u, const std::shared_ptr<BriselComponent>& component) {
  std::lock_guard lock(u.inner_mutex);
  long n = 0;
  for (const auto& held : u.inner.slot_cache) {
    // Compares ownership, not addresses: a remembered handle may point to another part of the same
    // object while sharing its control block.
    if (held && !held.owner_before(component) && !component.owner_before(held)) ++n;
  }
  return n;
}

// Terminates from the last to the first. Two handles are expected to each component: the
// registry's own and the list's, besides those its remembered lookups hold.
boost::asio::awaitable<void> terminate_components(const BriselComponentRegistryUnlockedInner& u,
                                                  std::vector<std::shared_ptr<BriselComponent>> components) {
  const std::string_view log_key = u.log_key;
  while (!components.empty()) {
    auto component = std::move(components.back());
    components.pop_back();
    // `component` stands in for the list's handle now.
    const long count = component.use_count() - remembered_handles(u, component);
    // With one handle in the registry, one here and two remembered, use_count() is 4 and count is
    // 2, so there is no warning. One more holder gives 3, reported as 1 extra. Either way the
    // component is terminated.
    if (count > 2) {
      BRISEL_WARN_K(kCoreContextTarget, log_key, "Terminating component '{}' while still referenced ({} extra references)",
                    component->name(), count - 2);
    }
    co_await component->terminate();
  }
}

// Takes the registry by value so that the coroutine keeps the shared state alive across
// suspensions. If a component fails, those initialized before it are terminated in reverse, the
// bus is stopped and the error is returned; the failing one gets no terminate().
boost::asio::awaitable<ComponentResult> do_init(BriselComponentRegistry registry) {
  auto& u = registry.unlocked_inner();
  auto& mutable_u = const_cast<BriselComponentRegistryUnlockedInner&>(u);
  // Stays held across the co_awaits until the coroutine ends, so an overlapping call is refused,
  // not queued.
  InitLockGuard lock(mutable_u.init_lock);
  if (!lock.held()) co_return Err(ComponentError::message("init should only happen one at a time"));
  if (u.initialized) co_return Err(ComponentError::message("already initialized"));

  {
    std::vector<std::vector<LogFacility>> declarations;
    for (const auto& c : registry.init_order_components()) declarations.push_back(c->log_facilities());
    if (auto r = register_log_facilities(u.log_key, declarations); !r) co_return Err(ComponentError(r.error()));
  }
  // The facilities registered above stay registered if the bus refuses.
  if (auto r = mutable_u.event_bus.startup(); !r) co_return Err(ComponentError::message(fmt::format("{}", r.error())));

  // A snapshot: a component recorded while the loop runs is not initialized by it.
  auto pending = registry.init_order_components();
  std::vector<std::shared_ptr<BriselComponent>> initialized;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto result = co_await pending[i]->init();
    if (!result) {
      ComponentError error = std::move(result.error());
      BRISEL_ERROR_K(kCoreContextTarget, u.log_key, "Error initializing component '{}': {}", pending[i]->name(), error);
      // Drops this list's handles, which terminate_components would otherwise count as extra
      // references.
      pending.clear();
      co_await terminate_components(u, std::move(initialized));
      co_await mutable_u.event_bus.shutdown();
      co_return Err(std::move(error));
    }
    initialized.push_back(pending[i]);
  }
  // Set once the last component has succeeded; the other three operations refuse to run before
  // that.
  mutable_u.initialized = true;
  co_return ComponentResult{};
}

// A failure undoes post-init alone: with A and B done and C failing, B and then A get
// pre_terminate(). `initialized` stays true, so registry_terminate can still run.
boost::asio::awaitable<ComponentResult> do_post_init(BriselComponentRegistry registry) {
  auto& u = registry.unlocked_inner();
  InitLockGuard lock(const_cast<BriselComponentRegistryUnlockedInner&>(u).init_lock);
  if (!lock.held()) co_return Err(ComponentError::message("init should only happen one at a time"));
  if (!u.initialized) co_return Err(ComponentError::message("not initialized"));

  auto pending = registry.init_order_components();
  std::vector<std::shared_ptr<BriselComponent>> done;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto result = co_await pending[i]->post_init();
    if (!result) {
      ComponentError error = std::move(result.error());
      pending.clear();
      while (!done.empty()) {
        auto c = std::move(done.back());
        done.pop_back();
        co_await c->pre_terminate();
      }
      co_return Err(std::move(error));
    }
    done.push_back(pending[i]);
  }
  co_return ComponentResult{};
}

// There is no result to return, so refusals are logged. `initialized` is left set because
// do_terminate requires it.
boost::asio::awaitable<void> do_pre_terminate(BriselComponentRegistry registry) {
  auto& u = registry.unlocked_inner();
  InitLockGuard lock(const_cast<BriselComponentRegistryUnlockedInner&>(u).init_lock);
  if (!lock.held()) {
    BRISEL_ERROR_K(kCoreContextTarget, u.log_key, "terminate should only happen one at a time");
    co_return;
  }
  if (!u.initialized) {
    BRISEL_ERROR_K(kCoreContextTarget, u.log_key, "not initialized");
    co_return;
  }
  auto components = registry.init_order_components();
  for (auto it = components.rbegin(); it != components.rend(); ++it) co_await (*it)->pre_terminate();
}

boost::asio::awaitable<void> do_terminate(BriselComponentRegistry registry) {
  auto& u = registry.unlocked_inner();
  auto& mutable_u = const_cast<BriselComponentRegistryUnlockedInner&>(u);
  InitLockGuard lock(mutable_u.init_lock);
  if (!lock.held()) {
    BRISEL_ERROR_K(kCoreContextTarget, u.log_key, "terminate should only happen one at a time");
    co_return;
  }
  if (!u.initialized) {
    BRISEL_ERROR_K(kCoreContextTarget, u.log_key, "not initialized");
    co_return;
  }
  // The list is handed over directly; a copy kept here would raise each use count and set off the
  // reference warning.
  co_await terminate_components(u, registry.init_order_components());
  co_await mutable_u.event_bus.shutdown();
  if (auto r = unregister_log_facilities(u.log_key); !r) {
    // Goes straight to stderr and does not stop the shutdown: the flag below is still cleared.
    std::string line = fmt::format("Error terminating log facilities: {}\n", r.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  mutable_u.initialized = false;
}

}  // namespace

// ---- accessor ----

std::shared_ptr<const BriselConfig> BriselComponentRegistryAccessor::config() const {
  return registry().unlocked_inner().startup_options.config;
}

UpdateCallback BriselComponentRegistryAccessor::update_callback() const {
  return registry().unlocked_inner().startup_options.update_callback;
}

EventBus BriselComponentRegistryAccessor::event_bus() const { return registry().unlocked_inner().event_bus; }

std::string_view BriselComponentRegistryAccessor::log_key() const { return registry().unlocked_inner().log_key; }

// ---- registry ----

BriselComponentRegistry::BriselComponentRegistry(BriselStartupOptions startup_options)
    : unlocked_inner_(std::make_shared<BriselComponentRegistryUnlockedInner>()) {
  auto& u = *unlocked_inner_;
  u.startup_options = std::move(startup_options);
  // A null config is accepted and gives empty names.
  const BriselConfig* config = u.startup_options.config.get();
  const std::string_view program_name = config ? std::string_view(config->program_name) : std::string_view();
  const std::string_view namespace_ = config ? std::string_view(config->namespace_) : std::string_view();
  u.namespace_ = intern_text(namespace_);
  u.program_name = intern_text(program_name);
  u.log_key = make_log_key(program_name, namespace_);
}

void BriselComponentRegistry::record(std::type_index id, std::shared_ptr<BriselComponent> component) const {
  std::shared_ptr<BriselComponent> replaced;
  {
    std::lock_guard lock(unlocked_inner_->inner_mutex);
    auto& inner = unlocked_inner_->inner;
    // A remembered handle may point to the component about to be replaced, so later lookups must
    // start afresh.
    inner.slot_cache.clear();
    // Stores a copy, so `component` is still there to move in when the id exists. A repeated id
    // keeps its first place in init_order while the object changes.
    auto [it, inserted] = inner.type_map.try_emplace(id, component);
    if (inserted) {
      inner.init_order.push_back(id);
    } else {
      replaced = std::exchange(it->second, std::move(component));
    }
  }
  // The replaced component is released outside the lock.
  if (replaced) BRISEL_ERROR_K(kCoreContextTarget, unlocked_inner_->log_key, "should not register same component twice");
}

namespace detail {

std::size_t next_component_lookup_slot() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1);
}

}  // namespace detail

namespace {

// An empty slot counts as a miss. The result points into the cache vector, so it must be used
// before inner_mutex is released or the cache is resized.
const std::shared_ptr<void>* cached_slot(const BriselComponentRegistryInner& inner, std::size_t slot) {
  if (slot >= inner.slot_cache.size() || !inner.slot_cache[slot]) return nullptr;
  return &inner.slot_cache[slot];
}

void remember_slot(BriselComponentRegistryInner& inner, std::size_t slot, std::shared_ptr<void> found) {
  // Storing slot 5 in a cache of size 2 grows it to 6 and leaves slots 2 to 4 null.
  if (slot >= inner.slot_cache.size()) inner.slot_cache.resize(slot + 1);
  inner.slot_cache[slot] = std::move(found);
}

}  // namespace

std::shared_ptr<void> BriselComponentRegistry::lookup_erased(std::size_t slot, std::type_index id,
                                                            InterfaceCast cast) const {
  std::lock_guard lock(unlocked_inner_->inner_mutex);
  auto& inner = unlocked_inner_->inner;
  if (const auto* hit = cached_slot(inner, slot)) return *hit;
  auto it = inner.type_map.find(id);
  // A miss is not remembered, so a component recorded later is still found.
  if (it == inner.type_map.end()) return nullptr;
  auto typed = cast(it->second);
  remember_slot(inner, slot, typed);
  return typed;
}

std::shared_ptr<void> BriselComponentRegistry::lookup_interface(std::size_t slot, InterfaceCast cast) const {
  std::lock_guard lock(unlocked_inner_->inner_mutex);
  auto& inner = unlocked_inner_->inner;
  if (const auto* hit = cached_slot(inner, slot)) return *hit;
  // The first match wins, so registration order decides between two components that offer the same
  // interface.
  for (const auto& id : inner.init_order) {
    auto it = inner.type_map.find(id);
    // release_components empties type_map but leaves init_order, so an id may have no entry.
    if (it == inner.type_map.end()) continue;
    if (auto typed = cast(it->second)) {
      remember_slot(inner, slot, typed);
      return typed;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<BriselComponent>> BriselComponentRegistry::init_order_components() const {
  std::vector<std::shared_ptr<BriselComponent>> out;
  std::lock_guard lock(unlocked_inner_->inner_mutex);
  const auto& inner = unlocked_inner_->inner;
  out.reserve(inner.init_order.size());
  for (const auto& id : inner.init_order) {
    auto it = inner.type_map.find(id);
    // Here a missing entry is a broken invariant, so this list must not be requested after
    // release_components if a component was ever recorded.
    if (it == inner.type_map.end()) log_expect_failed(kOptionUnwrapMessage);
    out.push_back(it->second);
  }
  return out;
}

boost::asio::awaitable<ComponentResult> BriselComponentRegistry::registry_init() const { return do_init(*this); }
boost::asio::awaitable<ComponentResult> BriselComponentRegistry::registry_post_init() const {
  return do_post_init(*this);
}
boost::asio::awaitable<void> BriselComponentRegistry::registry_pre_terminate() const {
  return do_pre_terminate(*this);
}
boost::asio::awaitable<void> BriselComponentRegistry::registry_terminate() const { return do_terminate(*this); }

void BriselComponentRegistry::release_components() const {
  // Declared outside the locked block, so the registry's handles are dropped after inner_mutex is
  // released.
  BriselComponentRegistryInner released;
  {
    std::lock_guard lock(unlocked_inner_->inner_mutex);
    released.type_map.swap(unlocked_inner_->inner.type_map);
    released.slot_cache.swap(unlocked_inner_->inner.slot_cache);
  }
}

std::string BriselComponentRegistry::debug_string() const { return debug_form(*this); }

void registry_lookup_type_mismatch() { log_unwrap_failed(kResultUnwrapMessage, "component type mismatch"); }

// ---- component ----

BriselComponent::BriselComponent(const BriselComponentRegistry& registry) : registry_(registry.unlocked_inner_) {}

// The component holds a weak reference: the registry owns its components, and a strong one back
// would form a cycle that keeps both alive. A call after the registry is gone ends in
// log_expect_failed.
BriselComponentRegistry BriselComponent::registry() const {
  auto inner = registry_.lock();
  if (!inner) log_expect_failed(kOptionUnwrapMessage);
  return BriselComponentRegistry(std::move(inner));
}

}  // namespace brisel
