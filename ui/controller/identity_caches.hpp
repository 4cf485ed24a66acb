#pragma once
// The controller's bookkeeping that belongs to one identity and device: requests in flight, publication
// and step times, message references. Another identity or device taking the book over empties it.
#include <cstdint>

#include "ui/controller/controller_state.hpp"

namespace zantle::ui {

// Empties the request maps and the time tables, keeps the claim watches but makes each due at once, and
// forgets the dispatcher's owner and the pump's session check. Returns how many entries were removed
// (saturating). A cell already borrowed here is a broken invariant and panics.
std::uint64_t reset_identity_caches(const ControllerState& state);

}  // namespace zantle::ui
