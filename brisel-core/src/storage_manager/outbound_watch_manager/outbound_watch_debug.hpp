#pragma once
// Printable forms of the outbound watch records. Watcher key pairs show their public key only.
#include <string>

#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager_document.hpp"

namespace brisel {

std::string debug_form(const OutboundWatchParameters& v, bool alternate = false);
std::string debug_form(const PerNodeKey& v, bool alternate = false);
std::string debug_form(const OutboundWatchPerNodeState& v, bool alternate = false);

}  // namespace brisel
