#pragma once
// The backend's answers on the road of a message, applied on the UI thread: a mailbox send records
// its attempt and next retry, a poll hands each item to the store and acknowledges it, a contact
// roster refresh moves the contact forward and carries out the dispatcher's step, acknowledgements
// release delivered packets, key packages start conversations and claimed packages are retired, and
// fetched device snapshots are merged. Each result first takes its request out of its map; a
// result whose request is unknown changes nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "src/backend/backend_events.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/messaging_services.hpp"
#include "ui/controller/reporting_guard.hpp"

namespace zantle::ui {

inline constexpr std::string_view kNodeStoppedBeforeAcks =
    "The Brisel node stopped before mailbox acknowledgements could be sent.";
inline constexpr std::string_view kNodeStoppedBeforeInvitation =
    "The Brisel node stopped before the invitation could be sent.";
inline constexpr std::string_view kContactDisappeared = "The selected contact disappeared.";
inline constexpr std::string_view kKeyPackagePublished = "One-time Brisel key package published.";
inline constexpr std::string_view kInvitationQueued = "Secure invitation encrypted and queued for Brisel delivery.";
inline constexpr std::string_view kRosterMalformed = "The refreshed contact roster is malformed.";
inline constexpr std::string_view kRosterIdentityMismatch = "The refreshed roster identity does not match this contact.";
inline constexpr std::string_view kRosterMovedBackward =
    "The refreshed contact roster moved backward or conflicts with the saved revision.";
inline constexpr std::string_view kReferenceUnavailable = "The queued message reference is unavailable.";
inline constexpr std::string_view kKeysQueued =
    "Fresh peer roster checked; one-time Brisel key package queued for publication.";
inline constexpr std::string_view kLookingForKeyPackage = "Fresh peer roster checked; looking for a one-time key package\xe2\x80\xa6";
inline constexpr std::string_view kMessageCommitted = "Encrypted message committed locally and queued for Brisel delivery.";
inline constexpr std::string_view kSnapshotsNoneNewer =
    "Encrypted device sync completed; no newer authenticated snapshots were available.";

// A send's result can come after the packet's acknowledgement: the pump looks for acknowledgements
// while the send is awaited, and the peer may read the packet before the write reports back. Then
// the slot was released (or expired) and nothing is left to schedule. True only when the outbox
// reads cleanly and no longer holds this message in this slot.
bool delivery_slot_released(secure_store::SecureStore& store, std::string_view peer_device_id, std::uint16_t slot,
                            std::string_view message_id, std::int64_t now);

// Rewrites the message's rich receipt from "queued" to "submitted"; any other state stays.
TextResult<void> mark_receipt_submitted(const AddressBook& book, secure_store::SecureStore& store,
                                        std::string_view message_id);

void apply_mailbox_send_result(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                               event::MailboxWriteFinished result);
void apply_mailbox_poll_result(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                               event::MailboxPolled result);

void apply_peer_roster_result(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                              event::PeerRosterLookedUp result);
void apply_peer_roster_failure(const ControllerState& state, const WindowRef& ref, event::PeerRosterLookupFailed result);

void apply_ack_lookup_result(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                             event::MailboxAcksCollected result);
void apply_key_package_publication(const ControllerState& state, const WindowRef& ref,
                                   const MessagingServices& services, event::KeyPackagesPublished result);
void apply_key_package_lookup(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                              event::PeerKeyPackagesFetched result);
void apply_claim_lookup(const ControllerState& state, const WindowRef& ref, event::KeyPackageClaimsRefreshed result);

// Merges the newer snapshots of this identity's other devices and publishes the merged state.
void apply_snapshot_refresh(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                            event::SnapshotsRefreshed result);

}  // namespace zantle::ui
