#pragma once
// Finding a registered component by an interface it implements. The components that the API and
// the attachment manager reach through narrow interfaces (routing table, network manager, RPC
// processor, storage manager) are found this way, whatever their concrete type.
#include <memory>
#include <source_location>

#include "brisel-core/src/component.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

// The first registered component (in registration order) that implements I, or null.
template <class I>
std::shared_ptr<I> lookup_component_as(const BriselComponentRegistry& registry) {
  auto found = registry.lookup_interface(detail::component_lookup_slot<detail::ComponentInterface<I>>(),
                                         [](const std::shared_ptr<BriselComponent>& c) -> std::shared_ptr<void> {
                                           return std::dynamic_pointer_cast<I>(c);
                                         });
  return std::static_pointer_cast<I>(found);
}

// As lookup_component_as; a missing component is a broken invariant.
template <class I>
std::shared_ptr<I> required_component_as(const BriselComponentRegistry& registry,
                                         std::source_location location = std::source_location::current()) {
  auto typed = lookup_component_as<I>(registry);
  if (!typed) log_expect_failed(kOptionUnwrapMessage, location);
  return typed;
}

}  // namespace brisel
