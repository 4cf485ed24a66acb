#pragma once
// The result timer's linked-device hook: results of requests made for this identity's other devices
// are taken out of the event stream before the ordinary handlers see them, checked against the
// request's context and applied, each answer going to the roster section.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_events.hpp"
#include "src/backend/backend_worker.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/records/contacts.hpp"
#include "src/secure_store/store.hpp"
#include "ui/controller/linked_device_requests.hpp"

namespace zantle::ui {

using LinkedRequests = LinkedDeviceRequests<MessagingTarget>;
using LinkedRequest = PendingLinkedDeviceRequest<MessagingTarget>;

inline constexpr std::string_view kOwnRosterNotBound = "The own-device roster response is not bound to this account.";
inline constexpr std::string_view kOwnRosterMalformed = "The current own-device roster is malformed.";
inline constexpr std::string_view kThisDeviceRevoked = "The latest account roster revoked this device; history is held.";
inline constexpr std::string_view kUnexpectedSend = "Unexpected own-device send result.";
inline constexpr std::string_view kUnexpectedMailbox = "Unexpected own-device mailbox result.";
inline constexpr std::string_view kUnexpectedAck = "Unexpected own-device acknowledgment result.";
inline constexpr std::string_view kUnexpectedPublication = "Unexpected own-device package publication result.";
inline constexpr std::string_view kUnexpectedKeyPackage = "Unexpected own-device key-package result.";
inline constexpr std::string_view kUnexpectedClaim = "Unexpected own-device package claim result.";

// What applying a linked device's traffic may touch: the stores, the tracker with the request counter
// (polled items are acknowledged and fetched packages claimed under requests of their own) and the
// backend the follow-up commands go to.
struct LinkedTraffic {
  secure_store::SecureStore& store;
  AddressBook& book;
  LinkedRequests& tracker;
  BackendHandle& backend;
  std::uint64_t& request_counter;
  LinkedRequests::Clock::time_point now;
};

// What the hook uses of the messaging subsystems. Empty members: consent defaults to the stored
// history consent; the rest are the delivery pump's linked-device traffic, which applies nothing
// until it is wired (the event is still consumed).
struct LinkedDeviceServices {
  std::function<brisel::Result<bool, std::string>(secure_store::SecureStore&, const AddressBook&, std::string_view)>
      history_consent;
  // The own-device rules and the target resolved again: a text when the device may no longer
  // synchronize history with us or its conversation changed.
  std::function<std::optional<std::string>(secure_store::SecureStore&, const AddressBook&, const LinkedRequest&)>
      revalidate;
  // Whether this device is active in the fetched own roster, or the check's text.
  std::function<brisel::Result<bool, std::string>(const AddressBook&, const SignedDeviceRoster&)> check_roster;
  // A send recorded, a poll's items, acknowledgements read, packages published or fetched (kinds 8,
  // 9, 10, 11, 12 with their own operation and no error in the event): the answer text, if any.
  std::function<std::optional<std::string>(LinkedTraffic&, BackendEvent&, const LinkedRequest&)> apply_traffic;
};

// The request ID an event answers, for the kinds that carry one.
std::optional<std::uint64_t> event_request_id(const BackendEvent& event);

// The hook of one event: the event unchanged (not a linked device's), a roster status event with the
// answer, or nothing (consumed silently).
std::optional<BackendEvent> linked_device_hook(BackendEvent event, secure_store::SecureStore& store, AddressBook& book,
                                               LinkedRequests& tracker, BackendHandle& backend,
                                               std::uint64_t& request_counter, const LinkedDeviceServices& services,
                                               LinkedRequests::Clock::time_point now);

}  // namespace zantle::ui
