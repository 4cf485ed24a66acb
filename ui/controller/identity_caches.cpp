/*
 * Clears the messaging cell's tables under a single mutable borrow, so no other borrower can see
 * some of them emptied and others still full.
 */
#include "ui/controller/identity_caches.hpp"

#include <limits>

namespace zantle::ui {

std::uint64_t reset_identity_caches(const ControllerState& state) {
  auto r = state.messaging.borrow_mut();
  std::uint64_t removed = 0;
  const auto empty = [&removed](auto& table) {
    const std::uint64_t n = table.size();
    table.clear();
    // The room left is compared before adding because an unsigned sum would wrap; 3 removed plus a
    // table of 4 gives 7.
    removed = removed > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                       : removed + n;
  };
  empty(r->mailbox_sends);
  empty(r->mailbox_polls);
  empty(r->ack_lookups);
  empty(r->key_package_publications);
  empty(r->key_package_lookups);
  empty(r->claim_lookups);
  empty(r->peer_roster_lookups);
  empty(r->message_references);
  empty(r->key_package_publication_times);
  empty(r->step_queued_times);
  // These entries stay and are not counted.
  for (auto& [contact, watch] : r->claim_watch) watch.next_check = 0;
  r->dispatch_owner.reset();
  r->session_check_at.reset();
  return removed;
}

}  // namespace zantle::ui
