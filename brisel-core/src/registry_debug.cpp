/*
 * Builds the text form of the component registry from the inside out: the component map, the mutex
 * around it, the unlocked inner record, then the registry itself. One flag runs down through the
 * helpers and picks between each component's own form and its bare name. Printing waits for
 * neither the registry's mutex nor its init lock; what either guards prints as locked while it is
 * held.
 */
#include "brisel-core/src/registry_debug.hpp"

#include <mutex>

#include "brisel-core/src/component.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {
namespace {

// Copies the shared pointers under the mutex and prints from the copies, so each component stays
// alive even if the registry drops it meanwhile.
std::string inner_form(const BriselComponentRegistryUnlockedInner& u, bool alternate, bool component_forms) {
  std::vector<std::shared_ptr<BriselComponent>> components;
  {
    std::unique_lock lock(u.inner_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return DebugStruct("Mutex", alternate).field("data", kDebugLocked).finish();
    // Walks the init order rather than the map, so both printed lists share one order, and an id
    // with no component in the map shows up in neither.
    for (const auto& id : u.inner.init_order) {
      if (auto it = u.inner.type_map.find(id); it != u.inner.type_map.end()) components.push_back(it->second);
    }
  }
  // Components print after the mutex is released: their own forms may reach the registry.
  std::string type_map = "{";
  std::vector<std::string> names;
  for (const auto& c : components) {
    // A size above 1 means something follows the opening brace, so the first component gets no
    // comma.
    if (type_map.size() > 1) type_map += ", ";
    type_map += component_forms ? c->debug_string() : std::string(c->name());
    names.emplace_back(c->name());
  }
  type_map += "}";
  std::string init_order = "[";
  for (std::size_t i = 0; i < names.size(); ++i) init_order += (i ? ", " : "") + names[i];
  init_order += "]";
  const std::string data = DebugStruct("BriselComponentRegistryInner", alternate)
                               .field("type_map", type_map)
                               .field("init_order", init_order)
                               .finish();
  return DebugStruct("Mutex", alternate).field("data", data).finish();
}

std::string unlocked_inner_form(const BriselComponentRegistryUnlockedInner& u, bool alternate, bool component_forms) {
  // Taking the init lock here would make a concurrent lifecycle operation fail, so the flag is only
  // read: "<locked>" while an operation holds the lock.
  const std::string init_lock =
      u.init_lock.load() ? std::string(kDebugLocked) : debug_value(u.initialized.load(), alternate);
  return DebugStruct("BriselComponentRegistryUnlockedInner", alternate)
      .field("inner", inner_form(u, alternate, component_forms))
      .field("startup_options", debug_string(u.startup_options))
      .field_debug("namespace", u.namespace_)
      .field_debug("program_name", u.program_name)
      .field_debug("log_key", u.log_key)
      .field("event_bus", "EventBus")
      .field("init_lock", DebugStruct("AsyncMutex", alternate)
                              .field("inner", DebugStruct("Mutex", alternate).field("data", init_lock).finish())
                              .finish())
      .finish();
}

}  // namespace

std::string debug_form(const BriselComponentRegistryUnlockedInner& u, bool alternate) {
  return unlocked_inner_form(u, alternate, true);
}

std::string debug_form(const BriselComponentRegistry& v, bool alternate) {
  return DebugStruct("BriselComponentRegistry", alternate).field_debug("unlocked_inner", v.unlocked_inner()).finish();
}

// Passes false down to inner_form, which then calls name() and not debug_string(), so no
// component's own form is entered from here.
std::string registry_form_naming_components(const BriselComponentRegistry& v, bool alternate) {
  return DebugStruct("BriselComponentRegistry", alternate)
      .field("unlocked_inner", unlocked_inner_form(v.unlocked_inner(), alternate, false))
      .finish();
}

}  // namespace brisel
