#pragma once
// The core context of one node: the component registry. It holds the node's components by
// type, the startup options, the node's identity and log key, and drives the components'
// lifecycle. Components never hold each other; they find each other here on every use.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component_error.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

class BriselComponent;
class BriselComponentRegistry;
struct BriselComponentRegistryUnlockedInner;

// The eight components; each is defined by its own folder.
class ProtectedStore;
class Crypto;
class TableStore;
class RoutingTable;
class StorageManager;
class NetworkManager;
class RPCProcessor;
class AttachmentManager;

// Implemented by every object that holds a registry handle (every component and its
// sub-objects, the API object).
class BriselComponentRegistryAccessor {
 public:
  virtual ~BriselComponentRegistryAccessor() = default;

  virtual BriselComponentRegistry registry() const = 0;
  std::shared_ptr<const BriselConfig> config() const;
  UpdateCallback update_callback() const;
  // A new handle to the node's event bus.
  EventBus event_bus() const;
  std::string_view log_key() const;

  // Typed component accessors: a missing component is a broken invariant. The default
  // template argument defers the lookup to the caller, who includes the component's header.
  template <class T = ProtectedStore> std::shared_ptr<T> protected_store(
      std::source_location location = std::source_location::current()) const;
  template <class T = Crypto> std::shared_ptr<T> crypto(
      std::source_location location = std::source_location::current()) const;
  template <class T = TableStore> std::shared_ptr<T> table_store(
      std::source_location location = std::source_location::current()) const;
  template <class T = StorageManager> std::shared_ptr<T> storage_manager(
      std::source_location location = std::source_location::current()) const;
  template <class T = RoutingTable> std::shared_ptr<T> routing_table(
      std::source_location location = std::source_location::current()) const;
  template <class T = NetworkManager> std::shared_ptr<T> network_manager(
      std::source_location location = std::source_location::current()) const;
  template <class T = RPCProcessor> std::shared_ptr<T> rpc_processor(
      std::source_location location = std::source_location::current()) const;
  template <class T = AttachmentManager> std::shared_ptr<T> attachment_manager(
      std::source_location location = std::source_location::current()) const;

 private:
  template <class T> std::shared_ptr<T> required_component(std::source_location location) const;
};

struct BriselComponentRegistryInner {
  std::unordered_map<std::type_index, std::shared_ptr<BriselComponent>> type_map;
  std::vector<std::type_index> init_order;
  // The component found for each type or interface asked for (lookup, lookup_component_as),
  // indexed by the asked type's slot (component_lookup_slot), so that a lookup on the message
  // path is one index under the lock rather than a hash of the type's name and a cast; cleared
  // whenever the components change.
  std::vector<std::shared_ptr<void>> slot_cache;
};

namespace detail {
// A process-wide number for each distinct key type, handed out on first use.
std::size_t next_component_lookup_slot();
template <class Key>
std::size_t component_lookup_slot() {
  static const std::size_t slot = next_component_lookup_slot();
  return slot;
}
// Slot keys: a lookup of the registered type T, and of the first component implementing I.
template <class T> struct ExactComponent {};
template <class I> struct ComponentInterface {};
}  // namespace detail

struct BriselComponentRegistryUnlockedInner {
  mutable std::mutex inner_mutex;
  BriselComponentRegistryInner inner;
  BriselStartupOptions startup_options;
  std::string_view namespace_;
  std::string_view program_name;
  std::string_view log_key;
  EventBus event_bus;
  // Serialises the four lifecycle operations; only ever tried, never waited for.
  std::atomic<bool> init_lock{false};
  // Changed only under init_lock; atomic so that the printable form may read it at any time.
  std::atomic<bool> initialized{false};
};

// A shared handle; copies share the registry.
class BriselComponentRegistry final : public BriselComponentRegistryAccessor {
 public:
  // `registry_new`.
  explicit BriselComponentRegistry(BriselStartupOptions startup_options);

  BriselComponentRegistry registry() const override { return *this; }

  std::string_view program_name() const { return unlocked_inner_->program_name; }
  std::string_view namespace_() const { return unlocked_inner_->namespace_; }

  // Constructs T from a copy of this handle (and the extra value) and records it. The
  // first registration of a type fixes its place in the init order.
  template <class T>
  void register_component() {
    record(typeid(T), std::make_shared<T>(*this));
  }
  template <class T, class Extra>
  void register_with(Extra&& extra) {
    record(typeid(T), std::make_shared<T>(*this, std::forward<Extra>(extra)));
  }

  // The registered component of type T, or null.
  template <class T>
  std::shared_ptr<T> lookup() const;

  std::vector<std::shared_ptr<BriselComponent>> init_order_components() const;

  // The first component in init order that `cast` turns into a non-null pointer, remembered in
  // `slot` until the components change; null when none does.
  using InterfaceCast = std::shared_ptr<void> (*)(const std::shared_ptr<BriselComponent>&);
  std::shared_ptr<void> lookup_interface(std::size_t slot, InterfaceCast cast) const;

  boost::asio::awaitable<ComponentResult> registry_init() const;
  boost::asio::awaitable<ComponentResult> registry_post_init() const;
  boost::asio::awaitable<void> registry_pre_terminate() const;
  boost::asio::awaitable<void> registry_terminate() const;

  // Drops every component. A component holds the registry only weakly, and so do the tasks and
  // sub-objects of the components that keep weak handles; the node's owner still calls this once
  // the node is done, so that no component that holds it strongly keeps the other alive.
  void release_components() const;

  bool same_registry(const BriselComponentRegistry& other) const {
    return unlocked_inner_ == other.unlocked_inner_;
  }
  long use_count() const { return unlocked_inner_.use_count(); }

  // "BriselComponentRegistry { unlocked_inner: ... }".
  std::string debug_string() const;

  const BriselComponentRegistryUnlockedInner& unlocked_inner() const { return *unlocked_inner_; }

 private:
  friend class BriselComponent;
  friend class WeakBriselComponentRegistry;
  explicit BriselComponentRegistry(std::shared_ptr<BriselComponentRegistryUnlockedInner> inner)
      : unlocked_inner_(std::move(inner)) {}
  void record(std::type_index id, std::shared_ptr<BriselComponent> component) const;
  // The component of type `id` turned by `cast` (which fails loudly on a mismatch), remembered
  // in `slot` until the components change; null when none is registered.
  std::shared_ptr<void> lookup_erased(std::size_t slot, std::type_index id, InterfaceCast cast) const;

  std::shared_ptr<BriselComponentRegistryUnlockedInner> unlocked_inner_;
};

// A handle that does not keep the node alive, for what the node's own components hold (their
// tasks' routines, their cryptosystem): a strong handle there would close a cycle through the
// registry, and the node would outlive its last owner.
class WeakBriselComponentRegistry {
 public:
  WeakBriselComponentRegistry() = default;
  explicit WeakBriselComponentRegistry(const BriselComponentRegistry& registry)
      : inner_(registry.unlocked_inner_) {}
  // The registry while the node lives.
  std::optional<BriselComponentRegistry> lock() const {
    auto inner = inner_.lock();
    if (!inner) return std::nullopt;
    return BriselComponentRegistry(std::move(inner));
  }

 private:
  std::weak_ptr<BriselComponentRegistryUnlockedInner> inner_;
};

// The lookup fails loudly on a type mismatch, which cannot happen unless the map is corrupt.
[[noreturn]] void registry_lookup_type_mismatch();

template <class T>
std::shared_ptr<T> BriselComponentRegistry::lookup() const {
  auto erased = lookup_erased(detail::component_lookup_slot<detail::ExactComponent<T>>(), typeid(T),
                              [](const std::shared_ptr<BriselComponent>& c) -> std::shared_ptr<void> {
                                auto typed = std::dynamic_pointer_cast<T>(c);
                                if (!typed) registry_lookup_type_mismatch();
                                return typed;
                              });
  return std::static_pointer_cast<T>(std::move(erased));
}

template <class T>
std::shared_ptr<T> BriselComponentRegistryAccessor::required_component(std::source_location location) const {
  auto component = registry().template lookup<T>();
  if (!component) log_expect_failed(kOptionUnwrapMessage, location);
  return component;
}

template <class T>
std::shared_ptr<T> BriselComponentRegistryAccessor::protected_store(std::source_location location) const {
  return required_component<T>(location);
}
template <class T>
std::shared_ptr<T> BriselComponentRegistryAccessor::crypto(std::source_location location) const {
  return required_component<T>(location);
}
template <class T>
std::shared_ptr<T> BriselComponentRegistryAccessor::table_store(std::source_location location) const {
  return required_component<T>(location);
}
template <class T>
std::shared_ptr<T> BriselComponentRegistryAccessor::storage_manager(std::source_location location) const {
  return required_component<T>(location);
}
template <class T>
std::shared_ptr<T> BriselComponentRegistryAccessor::routing_table(std::source_location location) const {
  return required_component<T>(location);
}
template <class T>
std::shared_ptr<T> BriselComponentRegistryAccessor::network_manager(std::source_location location) const {
  return required_component<T>(location);
}
template <class T>
std::shared_ptr<T> BriselComponentRegistryAccessor::rpc_processor(std::source_location location) const {
  return required_component<T>(location);
}
template <class T>
std::shared_ptr<T> BriselComponentRegistryAccessor::attachment_manager(std::source_location location) const {
  return required_component<T>(location);
}

}  // namespace brisel
