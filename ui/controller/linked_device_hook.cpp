/*
 * Takes results that answer requests made for the identity's own other devices out of the event
 * stream and applies them. The tracker is first bound to the current identity and device, then
 * asked for the pending request matching the event's kind and ID. An event with no such request is
 * returned unchanged. For a match, the context, the history consent and the optional revalidation
 * are checked in that order, before the kind decides how the result is applied. The outcome is
 * either silence or one text wrapped in a RosterStatus event.
 */
#include "ui/controller/linked_device_hook.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "src/device_history/private_history.hpp"
#include "src/records/identity.hpp"

namespace zantle::ui {

namespace {

template <class E>
concept CarriesRequestId = requires(const E& e) { e.request_id; };

// The error text an event carries, if it is one that can carry it.
std::optional<std::string> carried_error(const BackendEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::MailboxWriteFinished> || std::is_same_v<E, event::KeyPackageClaimed>) {
          return e.error;
        } else if constexpr (std::is_same_v<E, event::MailboxPolled>) {
          if (!e.items) return e.items.error();
        } else if constexpr (std::is_same_v<E, event::MailboxAcksCollected>) {
          if (!e.acks) return e.acks.error();
        } else if constexpr (std::is_same_v<E, event::KeyPackagesPublished>) {
          if (!e.slots) return e.slots.error();
        } else if constexpr (std::is_same_v<E, event::PeerKeyPackagesFetched>) {
          if (!e.packages) return e.packages.error();
        }
        return std::nullopt;
      },
      event);
}

std::optional<std::string> apply_own_roster(const event::PeerRosterLookedUp& result, const AddressBook& book,
                                            LinkedRequests& tracker, const LinkedDeviceServices& services,
                                            LinkedRequests::Clock::time_point now) {
  // The answer must name the account in the address book before its roster is parsed or recorded.
  if (result.identity_id != book.identity_id) return std::string(kOwnRosterNotBound);
  auto roster = deserialize_signed_device_roster(result.roster_json);
  if (!roster) return std::string(kOwnRosterMalformed);
  // Without a check service the lookup is consumed and no check is recorded, so other operations
  // stay refused by `context_fault` unless an earlier check still holds.
  if (!services.check_roster) return std::nullopt;
  auto active = services.check_roster(book, *roster);
  if (!active) return std::move(active.error());
  if (*active) {
    // The fetched revision is stored, not the book's. If the book and a pending request are at
    // revision 7 and the fetched roster is at 8, `context_fault` refuses that request, because the
    // check and the request must name the same revision.
    tracker.record_roster_check(roster->body.revision, now);
    return std::nullopt;
  }
  // Dropping the check also stops the other linked operations: their results are refused until a
  // later lookup records a new one.
  tracker.forget_roster_check();
  return std::string(kThisDeviceRevoked);
}

}  // namespace

std::optional<std::uint64_t> event_request_id(const BackendEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        // The test is made at compile time for each alternative of the variant, so an event type
        // without a `request_id` member still compiles and yields nothing.
        if constexpr (CarriesRequestId<std::decay_t<decltype(e)>>) return e.request_id;
        return std::nullopt;
      },
      event);
}

std::optional<BackendEvent> linked_device_hook(BackendEvent event, secure_store::SecureStore& store, AddressBook& book,
                                               LinkedRequests& tracker, BackendHandle& backend,
                                               std::uint64_t& request_counter, const LinkedDeviceServices& services,
                                               LinkedRequests::Clock::time_point now) {
  // This must come before `take`: after a change of identity or device the old requests are
  // cleared here, so none of them can match this event.
  tracker.reset_linked_device_owner(LinkedDeviceOwner{book.identity_id, book.device_id});
  const std::size_t kind = event.index();
  const auto id = event_request_id(event);
  if (!id) return event;
  // Taking the request also erases it, so it is spent even if a check below refuses the result.
  auto request = tracker.take(kind, *id);
  if (!request) return event;

  auto answer = [&]() -> std::optional<std::string> {
    std::optional<std::uint64_t> revision;
    if (book.device_roster) revision = book.device_roster->body.revision;
    if (auto fault = tracker.context_fault(*request, revision, now)) return fault;
    const std::string& device_id = request->target.pair.peer_credential.body.device_id;
    auto consent = services.history_consent ? services.history_consent(store, book, device_id)
                                            : device_history::private_history_consent_enabled(store, book, device_id);
    if (!consent) return std::move(consent.error());
    if (!*consent) return std::string(kLinkedContextExpired);
    if (services.revalidate) {
      if (auto fault = services.revalidate(store, book, *request)) return fault;
    }
    const auto op = request->operation;
    auto traffic = [&]() -> std::optional<std::string> {
      if (!services.apply_traffic) return std::nullopt;
      LinkedTraffic traffic_context{store, book, tracker, backend, request_counter, now};
      return services.apply_traffic(traffic_context, event, *request);
    };
    // The numbers are positions of the alternatives in the `BackendEvent` variant, as given by
    // `index()`. Reordering that variant would send results to the wrong case here and in `take`.
    switch (kind) {
      case 5:
        if (op != LinkedOperation::OwnRosterLookup) return std::string(kOwnRosterNotBound);
        return apply_own_roster(std::get<event::PeerRosterLookedUp>(event), book, tracker, services, now);
      case 6:
        tracker.forget_roster_check();
        return std::nullopt;
      case 8:
        // A send's attempt is recorded whether it worked or not; its error is not shown.
        if (op == LinkedOperation::MailboxSend) return traffic();
        if (op == LinkedOperation::AckPublication) return carried_error(event);
        return std::string(kUnexpectedSend);
      case 9:
        if (op != LinkedOperation::MailboxPoll) return std::string(kUnexpectedMailbox);
        // An error carried by the event ends here, so the traffic handler is reached with a poll
        // that has items.
        if (auto error = carried_error(event)) return error;
        return traffic();
      case 10:
        if (op != LinkedOperation::AckLookup) return std::string(kUnexpectedAck);
        if (auto error = carried_error(event)) return error;
        return traffic();
      case 11:
        // The provider state is loaded before the event's own error counts.
        if (op != LinkedOperation::KeyPackagePublication) return std::string(kUnexpectedPublication);
        return traffic();
      case 12:
        if (op != LinkedOperation::KeyPackageLookup) return std::string(kUnexpectedKeyPackage);
        if (auto error = carried_error(event)) return error;
        return traffic();
      case 13:
        if (op != LinkedOperation::ClaimPublication) return std::string(kUnexpectedClaim);
        return carried_error(event);
      default:
        return std::nullopt;
    }
  }();
  if (!answer) return std::nullopt;
  return BackendEvent(event::RosterStatus{std::move(*answer)});
}

}  // namespace zantle::ui
