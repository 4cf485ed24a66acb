#pragma once
// Two duties of the delivery timer that work per conversation route. The acknowledgement window
// names the mailbox slots whose acknowledgement is still worth looking up. The own-device history
// route lets two devices of one identity exchange private history: this device answers the linked
// device's pending request and asks for what it lacks, each as one history control sealed into a
// mailbox packet and committed like any other send.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/conversations/conversation_receiver.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/records/delivery.hpp"
#include "src/records/history.hpp"
#include "src/secure_store/delivery.hpp"

namespace zantle {

inline constexpr std::size_t kMaxAckWindowSlots = 64;
inline constexpr std::uint16_t kHistoryRequestLimit = 32;
inline constexpr std::string_view kOwnHistoryIntentLabel = "ZANTLE-OWN-HISTORY-INTENT-1";

// True only for a packet of at most 8,112 bytes, on the exact route to a linked device with
// consent. Never fails.
bool own_route_delivery_in_ack_window(const AddressBook& book, const SavedContact& route,
                                      secure_store::SecureStore& store, const StoredOutgoingDelivery& delivery);

// The slots (by slot, at most 64) of unexpired outbox deliveries to the contact's device that still
// belong to the current session or route.
EventResult<std::vector<std::uint16_t>> acknowledgement_window(const AddressBook& book, const SavedContact& contact,
                                                               secure_store::SecureStore& store,
                                                               std::uint64_t now_unix,
                                                               AttachmentServices& attachments, GroupEvents& groups);

// The same window from a listing the caller already holds, for a timer that lists the outbox once
// for every pair: `listed` is any set of unexpired deliveries in the outbox's order (other pairs'
// are passed over), `target` the contact's messaging target and `eligibility` a checker made for
// this contact over the store as it is now (it may already have answered for some deliveries).
EventResult<std::vector<std::uint16_t>> acknowledgement_window(const AddressBook& book, const SavedContact& contact,
                                                               secure_store::SecureStore& store,
                                                               const MessagingTarget& target,
                                                               std::span<const secure_store::RetryReadyDelivery> listed,
                                                               DeliveryEligibility& eligibility);

// The window of an own-device route (the linked device's history route): the listed deliveries
// (any unexpired ones, in the outbox's order) to `peer` on the route that
// own_route_delivery_in_ack_window keeps, consent being read once. Both timers' windows of such a
// route are this one; the window is not bounded here, each caller refuses more than
// kMaxAckWindowSlots with its own text.
EventResult<std::vector<std::uint16_t>> own_route_acknowledgement_window(
    const AddressBook& book, const SavedContact& route, secure_store::SecureStore& store, std::string_view peer,
    std::span<const secure_store::RetryReadyDelivery> listed);

// The same sequence on the same route always gives the same ID (a version-4 UUID text).
std::string own_history_message_id(std::string_view local_device_id, std::string_view linked_device_id,
                                   std::uint64_t sequence);

// One control on the route, committed with the route state's new sequence; `state` becomes the
// committed copy only on success. The packet waits in the outbox for the next retry-ready pass.
EventResult<void> send_history_control(const AddressBook& book, const SavedContact& route,
                                       secure_store::SecureStore& store, history::RouteState& state,
                                       RichEvent event, std::uint64_t created_at);

// Answers a pending request of the linked device, then asks for history when due.
EventResult<void> advance_own_history_route(const AddressBook& book, const SavedContact& route,
                                            secure_store::SecureStore& store);

}  // namespace zantle
