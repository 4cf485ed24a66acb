#pragma once
// Printable form of the component registry: "BriselComponentRegistry { unlocked_inner:
// BriselComponentRegistryUnlockedInner { inner: Mutex { data: ... }, startup_options, namespace,
// program_name, log_key, event_bus, init_lock } }". The registry's mutex is tried once; while
// someone else holds it the data prints "<locked>". Configuration secrets never print.
#include <string>

#include "brisel-core/src/core_context.hpp"

namespace brisel {

std::string debug_form(const BriselComponentRegistryUnlockedInner& v, bool alternate = false);
std::string debug_form(const BriselComponentRegistry& v, bool alternate = false);
// The same form with each component by its name alone, for a component's own form: the full form
// prints every component, and so would print that component inside itself without end.
std::string registry_form_naming_components(const BriselComponentRegistry& v, bool alternate = false);

}  // namespace brisel
