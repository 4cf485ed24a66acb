#pragma once
// The requests of message delivery that wait for their backend results, keyed by request ID, and the
// bookkeeping of the dispatch timer and the delivery pump. A result takes its entry out first, so a
// request is answered once; going offline empties them all.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "src/conversations/messaging_targets.hpp"
#include "src/secure_store/delivery.hpp"

namespace zantle::ui {

// The device pair a request was made for, as it stood when the command was queued; a result is
// applied only while the address book still names the same pair and conversation.
struct DeliveryContext {
  std::string local_identity_id;
  std::string local_device_id;
  std::int32_t contact_id = -1;
  std::string peer_identity_id;
  std::string peer_device_id;
  std::string conversation_id;
  // The pair's copy for the commands queued under it.
  DevicePairContext pair;

  DeliveryContext clone() const {
    return DeliveryContext{local_identity_id, local_device_id, contact_id,     peer_identity_id,
                           peer_device_id,    conversation_id, pair.clone()};
  }
};

// The step a contact roster check carries out once the refreshed roster arrives.
enum class DispatchStep : std::uint8_t { Keys = 0, Start = 1, Send = 2, Refresh = 3 };

struct PendingMailboxSend {
  DeliveryContext context;
  std::uint16_t slot = 0;
  std::string message_id;
};

struct PendingKeyPackagePublication {
  std::string identity_id;
  std::string device_id;
  std::string scope;
  std::string peer_identity_id;
  std::string peer_device_id;
  std::int32_t contact_id = -1;
};

// The provider keeps this device's one-time packages under the peer device they were made for;
// the scope names the pairing as a whole.
struct PendingClaimLookup {
  std::int32_t contact_id = -1;
  std::string scope;
  std::string package_key;
};

struct ClaimWatch {
  std::string scope;
  std::string package_key;
  // Unix seconds from which the claims are checked next; 0 after a drop.
  std::uint64_t next_check = 0;
};

struct PeerRosterLookup {
  std::int32_t contact_id = -1;
  DispatchStep step = DispatchStep::Refresh;
};

// Window fills a timer body asked for and left to a body of their own (run_deferred_window_fills):
// asked for again before that body runs, they are done once.
struct DeferredWindowFills {
  bool lists = false;
  // Contacts whose conversation changed; the open one among them is drawn again.
  std::set<std::int32_t> redraw;
  // The fill body was woken and has not run since.
  bool woken = false;
};

struct MessagingRequests {
  std::map<std::uint64_t, PendingMailboxSend> mailbox_sends;
  std::map<std::uint64_t, DeliveryContext> mailbox_polls;
  std::map<std::uint64_t, DeliveryContext> ack_lookups;
  std::map<std::uint64_t, PendingKeyPackagePublication> key_package_publications;
  std::map<std::uint64_t, std::int32_t> key_package_lookups;
  std::map<std::uint64_t, PendingClaimLookup> claim_lookups;
  std::map<std::int32_t, ClaimWatch> claim_watch;
  // Scope -> Unix seconds of its last successful key-package publication.
  std::map<std::string, std::uint64_t> key_package_publication_times;
  std::map<std::uint64_t, PeerRosterLookup> peer_roster_lookups;
  std::map<std::uint64_t, std::string> message_references;
  // "step:scope" -> Unix seconds at which the step was last queued.
  std::map<std::string, std::uint64_t> step_queued_times;
  // The identity and device for which the dispatcher or a sent text last reconciled the store's
  // owner (reset with the identity's other caches).
  std::optional<std::pair<std::string, std::string>> dispatch_owner;
  // When the pump last checked the open conversation's session; none: due at once.
  std::optional<std::chrono::steady_clock::time_point> session_check_at;
  DeferredWindowFills deferred_fills;
  // Outbox rows an outbox listing found damaged, for the pump to set aside.
  std::set<secure_store::OutboxRowKey> damaged_deliveries;
};

// Empties the maps of requests in flight (the claim watches stay, due again at once); how many
// entries the counted maps held, saturating. `key_package_publications` is counted too.
std::uint64_t cancel_inflight_requests(MessagingRequests& requests);

}  // namespace zantle::ui
