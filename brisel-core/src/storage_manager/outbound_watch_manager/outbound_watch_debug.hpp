#pragma once
// Printable forms of the outbound watch records. Watcher key pairs show their public key only.
#include <string>

#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager_document.hpp"

namespace brisel {

std::string debug_form(const OutboundWatchParameters& v, bool alternate = false);
std::string debug_form(const PerNodeKey& v, bool alternate = false);
std::string debug_form(const OutboundWatchPerNodeState& v, bool alternate = false);
std::string debug_form(const OutboundWatchState& v, bool alternate = false);
std::string debug_form(const OutboundWatch& v, bool alternate = false);
std::string debug_form(const ChangeInspectionRequest& v, bool alternate = false);
// The whole book: every watch with its state, every per-node state, the pending change inspections.
std::string debug_form(const OutboundWatchManager& v, bool alternate = false);

}  // namespace brisel
