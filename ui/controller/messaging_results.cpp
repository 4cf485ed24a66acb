/*
 * Applies the backend's answers to messaging requests: mailbox sends and polls, contact rosters,
 * acknowledgements, key packages and their claims. A handler first takes the pending entry stored
 * under the result's request ID and stops if there is none, so a repeated or foreign result has no
 * effect. It then checks the result against the current address book where its work depends on it,
 * changes the protected store, queues follow-up commands and reports to the window. Address book,
 * store, backend and request maps sit in shared cells, so borrows are kept to the blocks that need
 * them. Follow-up requests are registered after their command was accepted, which keeps a refused
 * command from leaving an entry behind.
 */
#include "ui/controller/messaging_results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "brisel-tools/src/log.hpp"
#include "src/address_book/contacts.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/backend/job_requests.hpp"
#include "src/conversations/conversation_sending.hpp"
#include "src/conversations/delivery_evidence.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/pairwise_mls.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/device_sync/protected_records.hpp"
#include "src/identity/device_roster.hpp"
#include "src/records/record_json_extra.hpp"
#include "src/records/rich_state.hpp"
#include "src/records/text_forms.hpp"
#include "src/root_operations/recovery_operations.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/mls_conversation.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/delivery_timers.hpp"

namespace zantle::ui {

using brisel::Err;

namespace {

// Moves the value out and erases its entry under one borrow, which ends on return. The caller can
// therefore borrow the same cell again to register follow-up requests, and a second result with
// the same ID finds nothing.
template <class Map>
auto take_entry(const UiCell<MessagingRequests>& cell, Map MessagingRequests::* map, std::uint64_t id)
    -> std::optional<typename Map::mapped_type> {
  auto r = cell.borrow_mut();
  auto& m = (*r).*map;
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  auto value = std::move(it->second);
  m.erase(it);
  return value;
}

void report_conversation_result(const WindowRef& ref, std::string text) {
  if (auto window = window_on_ui_thread(ref)) window->set_conversation_status(std::move(text));
}

bool contact_is_open(const WindowRef& ref, std::int32_t contact_id) {
  auto window = window_on_ui_thread(ref);
  return window && window->current_contact_id() == contact_id;
}

// Results can arrive after the user has moved to another contact. The text is dropped then, so
// that it does not appear under the wrong conversation.
void report_if_open(const WindowRef& ref, std::int32_t contact_id, std::string text) {
  auto window = window_on_ui_thread(ref);
  if (window && window->current_contact_id() == contact_id) window->set_conversation_status(std::move(text));
}

// The pointer refers into the cell's optional, so the caller must keep its borrow of the cell for
// as long as it uses the pointer. A store that is not open gives null.
secure_store::SecureStore* store_of(std::optional<secure_store::SecureStore>& cell) {
  return cell.has_value() ? &*cell : nullptr;
}

// The lists redrawn and, when it is the open one, the contact reopened.
void refresh_and_reopen(const WindowRef& ref, const MessagingServices& services, const AddressBook& book,
                        secure_store::SecureStore* store, std::int32_t contact_id) {
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  if (services.refresh_contact_lists) services.refresh_contact_lists(*window, book, store);
  if (window->current_contact_id() == contact_id && services.open_contact) {
    services.open_contact(*window, book, store, find_contact_by_id(book, contact_id));
  }
}

}  // namespace

// Tells whether a delivery has left the outbox, by looking for it among the rows the store lists
// for retry at `now`. Callers ask after `record_delivery_attempt` failed: if the row is gone there
// is no attempt left to record, and the failure need not be shown. Whatever leaves doubt, such as
// a failed read, counts as not released.
bool delivery_slot_released(secure_store::SecureStore& store, std::string_view peer_device_id, std::uint16_t slot,
                            std::string_view message_id, std::int64_t now) {
  auto rows = secure_store::retry_ready_deliveries(store, now, false, std::nullopt);
  if (!rows) return false;
  for (const auto& skipped : rows->skipped) {
    // A skipped row is compared by slot number alone, whichever peer it belongs to. If slot 3 was
    // skipped, the answer for any delivery in slot 3 is false.
    if (skipped.slot == slot) return false;
  }
  // All three of slot, peer device and message ID must match, since a slot may by now hold another
  // message or belong to another peer.
  return std::none_of(rows->deliveries.begin(), rows->deliveries.end(), [&](const secure_store::RetryReadyDelivery& d) {
    return d.slot == slot && d.delivery.peer_device_id == peer_device_id && d.delivery.message_id == message_id;
  });
}

// Moves a message's receipt record from "queued" to "submitted". A missing record or one with
// another status is a success without a write, so calling this again is harmless and a status that
// has already moved on is not set back.
TextResult<void> mark_receipt_submitted(const AddressBook& book, secure_store::SecureStore& store,
                                        std::string_view message_id) {
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  const std::string id = rich::receipt_record_id(message_id);
  auto receipt = read_rich_record<rich::PacketRecord>(store, scope, id);
  if (!receipt) return Err(std::move(receipt.error()));
  if (!*receipt || (*receipt)->status != "queued") return {};
  (*receipt)->status = "submitted";
  auto encoded = records::encode_record_compact(**receipt);
  if (!encoded) return Err(std::string("Could not encode protected rich state."));
  return save_extension_record(store, scope, id, encoded->bytes());
}

// ---- mailbox send and poll ----

void apply_mailbox_send_result(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                               event::MailboxWriteFinished result) {
  auto send = take_entry(state.messaging, &MessagingRequests::mailbox_sends, result.request_id);
  if (!send) return;
  // A failed write records no attempt and leaves the receipt as it was.
  if (result.error) {
    return report_conversation_result(
        ref, fmt::format("Brisel could not publish the encrypted packet; it remains in the protected retry queue. {}",
                         *result.error));
  }
  const auto failed = [&](std::string text) {
    report_conversation_result(ref,
                        fmt::format("Brisel accepted the send attempt, but its retry schedule could not be saved: {}",
                                    text));
  };
  auto now = services.unix_now();
  if (!now) return failed(std::move(now.error()));
  auto book = state.address_book.borrow();
  // The answer may come after the contact or its device has changed, so the saved context is
  // compared with the current book before the store is touched.
  if (auto checked = check_delivery_context(send->context, *book); !checked) return failed(std::move(checked.error()));
  auto cell = state.secure_store.borrow_mut();
  if (!cell->has_value()) return failed(std::string(texts::kMessageStorageUnavailable));
  // The receipt is marked before the attempt is recorded. If the second step fails, the receipt
  // already reads "submitted", and marking it again changes nothing.
  if (auto marked = mark_receipt_submitted(*book, **cell, send->message_id); !marked) {
    return failed(std::move(marked.error()));
  }
  auto recorded = secure_store::record_delivery_attempt(**cell, send->context.peer_device_id, send->slot,
                                                        send->message_id, static_cast<std::int64_t>(*now));
  // An acknowledgement may have released the slot before this result was applied. The failed
  // record is then expected and passes silently; it is reported when the delivery is still in the
  // outbox.
  if (!recorded && !delivery_slot_released(**cell, send->context.peer_device_id, send->slot, send->message_id,
                                             static_cast<std::int64_t>(*now))) {
    return failed(std::move(recorded.error()));
  }
}

void apply_mailbox_poll_result(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                               event::MailboxPolled result) {
  // Start of the timing for the debug line near the end, which reports storing and redrawing
  // separately.
  const auto applying = std::chrono::steady_clock::now();
  auto poll = take_entry(state.messaging, &MessagingRequests::mailbox_polls, result.request_id);
  if (!poll) return;
  const std::int32_t contact_id = poll->contact_id;
  const auto failed = [&](std::string text) {
    report_if_open(ref, contact_id,
                   fmt::format("Could not process the Brisel mailbox item; it was left available for retry. {}", text));
  };
  if (!result.items) return failed(std::move(result.items.error()));
  auto now = services.unix_now();
  if (!now) return failed(std::move(now.error()));
  auto book = state.address_book.borrow();
  // Both the contact and the target are resolved from the current book, because the poll entry
  // holds what was true when the poll was queued.
  auto contact = check_delivery_context(*poll, *book);
  if (!contact) return failed(std::move(contact.error()));
  auto target = messaging_target_for_contact(*book, *contact);
  if (!target) return failed(std::move(target.error()));
  // The backend is required before any item is processed. Without it the items' acknowledgements
  // could not be queued after they had been stored.
  auto backend = state.backend.borrow_mut();
  if (!backend->has_value()) return failed(std::string(kNodeStoppedBeforeAcks));

  std::uint64_t received = 0, expired = 0;
  // One item's failure is collected here and the loop goes on, so a bad item does not hold back
  // those after it.
  std::vector<std::string> errors;
  // An acknowledged item: counted as received, or its expired message released.
  struct Acknowledged {
    bool expired = false;
    std::string message_id;
  };
  // Runs for an acknowledgement that is queued or already waiting, not merely prepared. An expired
  // message is released in the store at this point and counted as expired if that succeeds; when
  // the acknowledgement was refused by the queue, the message is left unreleased.
  const auto count_acknowledged = [&](const Acknowledged& a) {
    if (!a.expired) {
      ++received;
      return;
    }
    // The lambda takes its own mutable borrow of the store, so callers must not hold one when they
    // call it.
    auto cell = state.secure_store.borrow_mut();
    if (!cell->has_value()) {
      errors.emplace_back(texts::kMessageStorageUnavailable);
      return;
    }
    auto released = secure_store::acknowledge_expired_incoming_message(**cell, poll->peer_device_id,
                                                                       poll->conversation_id, a.message_id);
    if (!released) {
      errors.push_back(std::move(released.error()));
      return;
    }
    ++expired;
  };
  // This list and `published` grow together: entry i of one belongs to entry i of the other. Items
  // that need no new publication are in neither.
  std::vector<command::PublishMailboxAck> publications;
  std::vector<Acknowledged> published;
  for (const auto& item : *result.items) {
    MailboxItemOutcome outcome;
    {
      // The borrow ends with this block, before `count_acknowledged` borrows the same cell further
      // down.
      auto cell = state.secure_store.borrow_mut();
      if (!cell->has_value()) {
        errors.emplace_back(texts::kMessageStorageUnavailable);
        continue;
      }
      auto processed = process_mailbox_item(*book, *contact, **cell, item, *target, services, *now);
      if (!processed) {
        errors.push_back(std::move(processed.error()));
        continue;
      }
      outcome = std::move(*processed);
    }
    // The item was processed but gives no acknowledgement to publish. It still counts, and the
    // conditional picks which of the two counters is raised: `received` if the item has a current
    // packet, otherwise `expired`.
    if (!outcome) {
      ++(item.packet.current() ? received : expired);
      continue;
    }
    // The message ID is copied as text here because the outcome is about to go into the
    // publication, while the expired case needs the ID once the queue has answered.
    Acknowledged acknowledged{outcome->status == mailbox::kAckExpired, uuid_text(outcome->message_id)};
    // Every poll acknowledges each packet still in the peer's active slots, also one whose
    // acknowledgement from an earlier poll has not been written yet. That waiting one writes the
    // same bytes: a second copy would only queue ahead of the next packets' acknowledgements (a
    // poll of 8 busy slots adds 8 writes of several seconds each), and the sender waits for those.
    command::PublishMailboxAck publication{target->pair.clone(), *outcome, item.slot, result.request_id};
    if (mailbox_ack_waiting(**backend, publication)) {
      count_acknowledged(acknowledged);
      continue;
    }
    publications.push_back(std::move(publication));
    published.push_back(std::move(acknowledged));
  }
  // The poll's acknowledgements go into the queue together, so that the worker writes them in one
  // publication rather than starting on the first alone.
  auto queued = queue_mailbox_acks(**backend, std::move(publications));
  // Results are matched to items by position. With three acknowledged items of which the second
  // was already waiting, the queue gets the first and third, so `queued[1]` and `published[1]`
  // both speak of the third item.
  for (std::size_t i = 0; i < queued.size(); ++i) {
    if (!queued[i]) {
      errors.push_back(std::move(queued[i].error()));
      continue;
    }
    count_acknowledged(published[i]);
  }

  const auto processed = std::chrono::steady_clock::now();
  // If the window fills are deferred, the lists are not redrawn here and the open contact is not
  // reopened.
  const bool deferred = defer_window_fills(state, services, contact_id);
  if (!deferred) {
    auto cell = state.secure_store.borrow_mut();
    refresh_and_reopen(ref, services, *book, store_of(*cell), contact_id);
  }
  if (!result.items->empty()) {
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    BRISEL_DEBUG("zantle::delivery",
                 "mailbox poll result applied: {} item(s), {} acknowledgement(s) queued, stored in {} ms, lists "
                 "refreshed in {} ms{}",
                 result.items->size(), queued.size(), ms(processed - applying),
                 ms(std::chrono::steady_clock::now() - processed), deferred ? " (left to their own body)" : "");
  }
  // The items are stored and acknowledged whichever contact is shown; just the status text depends
  // on the contact being open.
  if (!contact_is_open(ref, contact_id)) return;
  // An error takes precedence over the counts, and of several errors the first is shown. With two
  // items received and one failed, the user sees the failure and not "Received 2".
  if (!errors.empty()) {
    return report_conversation_result(
        ref, fmt::format("One or more mailbox items were left available for retry. {}", errors.front()));
  }
  // A poll that brought nothing leaves the current status text standing.
  if (received > 0 || expired > 0) {
    report_conversation_result(ref, fmt::format("Received {} encrypted item(s); {} expired item(s) were acknowledged.",
                                         received, expired));
  }
}

// ---- contact roster results ----

void apply_peer_roster_failure(const ControllerState& state, const WindowRef& ref,
                               event::PeerRosterLookupFailed result) {
  auto lookup = take_entry(state.messaging, &MessagingRequests::peer_roster_lookups, result.request_id);
  if (!lookup) return;
  // A lookup made for a send step also has a message reference under the same ID. It is removed
  // here so that it does not outlive its lookup; for other steps there is nothing to find.
  take_entry(state.messaging, &MessagingRequests::message_references, result.request_id);
  report_if_open(ref, lookup->contact_id,
                 fmt::format("Device membership could not be checked. Saved messages remain queued and Zantle will "
                             "retry automatically. {}",
                             result.error));
}

namespace {

// `moved_count` travels apart from the text because the caller must mention moved messages even
// for a step that has no text.
struct StepOutcome {
  std::string text;
  std::uint64_t moved_count = 0;
};

// Steps 3 to 11 of a refreshed contact roster; the step's text, or the failure.
TextResult<StepOutcome> carry_out_roster_refresh(const ControllerState& state, const MessagingServices& services,
                                                 const PeerRosterLookup& lookup, std::uint64_t request_id,
                                                 const std::optional<std::string>& reference,
                                                 const event::PeerRosterLookedUp& result) {
  auto roster = deserialize_signed_device_roster(result.roster_json);
  if (!roster) return Err(std::string(kRosterMalformed));
  // The roster is checked against the identity that answered before any of it reaches the address
  // book.
  if (auto c = require_messaging_roster(result.identity_id, *roster); !c) return Err(std::move(c.error()));
  const std::int32_t contact_id = lookup.contact_id;
  bool revoked = false;
  {
    // The mutable borrow is confined to this block, since the checks below borrow the book again.
    // The revocation is applied first, ahead of the checks that could refuse the roster.
    auto book = state.address_book.borrow_mut();
    auto applied = apply_contact_revocation(*book, contact_id, result.identity_id, *roster, services.save);
    if (!applied) return Err(std::move(applied.error()));
    revoked = *applied;
  }
  std::uint64_t moved = 0;
  // After a revocation no device is chosen and no conversation is moved; the code goes straight on
  // to resolving a target from the book.
  if (!revoked) {
    std::string saved_conversation, new_conversation;
    {
      auto book = state.address_book.borrow();
      const SavedContact* contact = find_contact_by_id(*book, contact_id);
      if (!contact) return Err(std::string(texts::kContactGone));
      // The contact's address may have changed while the lookup was out, so the answer is matched
      // with the contact as it is now.
      if (contact->zantle_address != result.identity_id) return Err(std::string(kRosterIdentityMismatch));
      if (contact->peer_roster) {
        const auto& saved = *contact->peer_roster;
        // A roster may advance or repeat, but not go back or change under the same number. With
        // revision 5 saved, 6 is accepted, 5 is accepted if the two rosters are equal, and 4 is
        // refused.
        const bool forward = roster->body.revision > saved.body.revision ||
                             (roster->body.revision == saved.body.revision && *roster == saved);
        if (!forward) return Err(std::string(kRosterMovedBackward));
      }
      auto device = select_peer_device(book->identity_id, book->device_id, result.identity_id,
                                       contact->conversation_id, *roster);
      if (!device) return Err(std::string(texts::kRefreshedRosterWithoutDevices));
      saved_conversation = contact->conversation_id;
      // The conversation ID is derived from both sides' identity and device IDs, so choosing
      // another peer device gives another conversation. Comparing it with the saved ID is how a
      // device move is noticed below.
      new_conversation = derive_conversation_id(book->identity_id, book->device_id, result.identity_id, *device);
    }
    // An empty saved ID means that no conversation has been started and there is nothing to
    // archive. An unchanged ID means the same device, whose history stays where it is.
    if (!saved_conversation.empty() && saved_conversation != new_conversation) {
      auto book = state.address_book.borrow();
      auto cell = state.secure_store.borrow_mut();
      if (!cell->has_value()) return Err(std::string(texts::kRosterNotSavedWithoutStore));
      auto provider =
          secure_store::load_mls_provider(**cell, book->identity_id, book->device_id, book->device_keypair.view());
      if (!provider) return Err(std::move(provider.error()));
      // The old group is deleted in the loaded provider first. Its encoded state is then handed to
      // `archive_conversation_history` along with both conversation IDs, so the archive step
      // receives a state without that group.
      if (auto d = secure_store::delete_mls_conversation(*provider, saved_conversation); !d) {
        return Err(std::move(d.error()));
      }
      auto encoded = secure_store::encode_mls_provider_state(*provider);
      if (!encoded) return Err(std::move(encoded.error()));
      auto archived = secure_store::archive_conversation_history(**cell, saved_conversation, new_conversation,
                                                                 brisel::ByteView(encoded->view()));
      if (!archived) return Err(std::move(archived.error()));
      moved = *archived;
    }
    auto book = state.address_book.borrow_mut();
    // The stamp is drawn before the contact is edited, so a failure here leaves the roster and
    // conversation ID as they were.
    auto stamp = next_version_stamp(*book);
    if (!stamp) return Err(std::move(stamp.error()));
    // Roster, conversation ID and version are set together and saved once. The target resolved
    // below is read from this updated contact.
    for (auto& c : book->contacts) {
      if (c.id != contact_id) continue;
      c.peer_roster = *roster;
      c.peer_roster_locally_trusted = true;
      c.conversation_id = new_conversation;
      c.version = *stamp;
      break;
    }
    if (auto saved = services.save(*book); !saved) return Err(std::move(saved.error()));
  }

  auto book = state.address_book.borrow();
  const SavedContact* contact = find_contact_by_id(*book, contact_id);
  // A guard, not a road: both ways here have just found the contact (the revocation stores the
  // roster on it; otherwise the checks above read it), and nothing since can remove one: the book
  // changes on this thread only, and nothing above gives way to the event loop. A contact removed
  // while the lookup was out is refused above, in the revocation's words or the checks'.
  if (!contact) return Err(std::string("The contact no longer exists."));
  auto target = messaging_target_for_contact(*book, *contact);
  if (!target) return Err(std::move(target.error()));
  // The follow-up command gets an ID of its own, because the lookup's entry has already been
  // taken. An exhausted counter ends the step before anything is queued.
  const auto new_id = next_request_id(state.flags);
  if (!new_id) return Err(std::string(texts::kMessagingRequestCounterExhausted));
  auto backend = state.backend.borrow_mut();
  if (!backend->has_value()) return Err(std::string(texts::kNodeNotRunning));
  (void)request_id;

  // Each step that queues a command registers it under `new_id` afterwards. A refused command
  // returns first, so no entry waits for an answer that cannot come.
  switch (lookup.step) {
    case DispatchStep::Keys: {
      auto cell = state.secure_store.borrow_mut();
      if (!cell->has_value()) return Err(std::string(texts::kMessageStorageUnavailable));
      auto provider =
          secure_store::load_mls_provider(**cell, book->identity_id, book->device_id, book->device_keypair.view());
      if (!provider) return Err(std::move(provider.error()));
      const std::string peer_device = target->peer_device.body.device_id;
      auto made = create_key_packages(*provider, **cell, peer_device, 1);
      if (!made) return Err(std::move(made.error()));
      const std::string scope = key_package_scope(*book, *contact);
      // Must be read before `made` is moved into the command below.
      const bool any = !made->empty();
      auto queued = queue_key_package_publication(
          **backend, command::PublishKeyPackages{target->pair.clone(), std::move(*made), *new_id});
      if (!queued) return Err(std::move(queued.error()));
      auto r = state.messaging.borrow_mut();
      // Earlier publications for this contact are forgotten, so a late result of one finds no
      // entry and cannot overwrite the status of the new one.
      std::erase_if(r->key_package_publications, [&](const auto& e) { return e.second.contact_id == contact_id; });
      r->key_package_publications[*new_id] = PendingKeyPackagePublication{
          book->identity_id, book->device_id, scope, contact->zantle_address, peer_device, contact_id};
      if (any) {
        // The watch lets claims on the package be followed from this moment. If the clock cannot
        // be read no watch is set, but the publication stands.
        if (auto now = services.unix_now()) r->claim_watch[contact_id] = ClaimWatch{scope, peer_device, *now};
      }
      return StepOutcome{std::string(kKeysQueued), moved};
    }
    case DispatchStep::Start: {
      auto queued = queue_key_package_lookup(**backend, command::FetchPeerKeyPackages{target->pair.clone(), *new_id});
      if (!queued) return Err(std::move(queued.error()));
      // The contact ID is the whole entry: `apply_key_package_lookup` looks the contact up again
      // when the packages arrive.
      state.messaging.borrow_mut()->key_package_lookups[*new_id] = contact_id;
      return StepOutcome{std::string(kLookingForKeyPackage), moved};
    }
    case DispatchStep::Send: {
      // The reference is the message ID that `apply_peer_roster_result` took for this lookup.
      // Without it there is no telling which queued message was meant.
      if (!reference) return Err(std::string(kReferenceUnavailable));
      auto cell = state.secure_store.borrow_mut();
      if (!cell->has_value()) return Err(std::string(texts::kMessageStorageUnavailable));
      auto queue = secure_store::load_pending_messages(**cell, book->identity_id, book->device_id, contact_id,
                                                       contact->zantle_address);
      if (!queue) return Err(std::move(queue.error()));
      // Points into `queue`, which must stay alive and unchanged until the message has been sent.
      const PendingMessage* message = nullptr;
      for (const auto& m : *queue) {
        if (m.message_id == *reference) message = &m;
      }
      // The message may have left the pending queue while the roster lookup was out.
      if (!message) return Err(std::string(texts::kQueuedMessageGone));
      // The message is committed to the store before its packet is queued. If the push below is
      // refused, the error is returned although the delivery has already been prepared.
      auto sent = send_pending_message(*book, *contact, **cell, *message);
      if (!sent) return Err(std::move(sent.error()));
      auto context = resolve_delivery_route(*book, *contact);
      if (!context) return Err(std::move(context.error()));
      // Slot and message ID are copied so that the pending entry can name the same delivery that
      // `apply_mailbox_send_result` will later record.
      const std::uint16_t slot = sent->delivery.slot;
      const std::string message_id = sent->delivery.delivery.message_id;
      auto queued = queue_mailbox_send(
          **backend, command::SendMailboxPacket{context->pair.clone(), sent->delivery.delivery.packet, slot, *new_id});
      if (!queued) return Err(std::move(queued.error()));
      state.messaging.borrow_mut()->mailbox_sends[*new_id] =
          PendingMailboxSend{std::move(*context), slot, message_id};
      return StepOutcome{std::string(kMessageCommitted), moved};
    }
    case DispatchStep::Refresh:
      // Nothing is queued for a plain refresh. The empty text tells the caller that there is no
      // message beyond a possible note on moved ones.
      return StepOutcome{std::string(), moved};
  }
  return StepOutcome{};
}

}  // namespace

void apply_peer_roster_result(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                              event::PeerRosterLookedUp result) {
  auto lookup = take_entry(state.messaging, &MessagingRequests::peer_roster_lookups, result.request_id);
  if (!lookup) return;
  std::optional<std::string> reference;
  // The reference is taken here, before the refresh runs, so it is used up whether the step
  // succeeds or fails.
  if (lookup->step == DispatchStep::Send) {
    reference = take_entry(state.messaging, &MessagingRequests::message_references, result.request_id);
  }
  auto outcome = carry_out_roster_refresh(state, services, *lookup, result.request_id, reference, result);
  // These borrows come after the refresh, which takes mutable borrows of the same cells.
  auto book = state.address_book.borrow();
  auto cell = state.secure_store.borrow_mut();
  secure_store::SecureStore* store = store_of(*cell);
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  const bool open = window->current_contact_id() == lookup->contact_id;
  if (!outcome) {
    if (!open) return;
    // A failed refresh may still have changed something, for example a revocation applied before a
    // later step failed. The lists and message rows are therefore redrawn before the error is
    // shown.
    if (services.refresh_contact_lists) services.refresh_contact_lists(*window, *book, store);
    if (services.build_message_rows) {
      services.build_message_rows(*window, *book, store, find_contact_by_id(*book, lookup->contact_id));
    }
    return window->set_conversation_status(std::move(outcome.error()));
  }
  std::string text = std::move(outcome->text);
  if (outcome->moved_count > 0) {
    // The leading space is added when a step text precedes the note. A plain refresh that moved 2
    // messages gives a text starting with "2 queued message(s)".
    text += fmt::format(
        "{}{} queued message(s) for the previous device remain in history and will not be sent to the new device. "
        "Review and resend if needed.",
        text.empty() ? "" : " ", outcome->moved_count);
  }
  if (services.refresh_contact_lists) services.refresh_contact_lists(*window, *book, store);
  // The lists are redrawn even if another contact is open; reopening and the status text are for
  // the contact this lookup was about.
  if (!open) return;
  if (services.open_contact) services.open_contact(*window, *book, store, find_contact_by_id(*book, lookup->contact_id));
  // A plain refresh has no text of its own, but messages a device move left unsent must still be
  // told: the user has to resend them.
  if (lookup->step != DispatchStep::Refresh || outcome->moved_count > 0) window->set_conversation_status(std::move(text));
}

// ---- acknowledgements, key packages and claims ----

void apply_ack_lookup_result(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                             event::MailboxAcksCollected result) {
  auto lookup = take_entry(state.messaging, &MessagingRequests::ack_lookups, result.request_id);
  if (!lookup) return;
  const auto failed = [&](std::string text) {
    report_conversation_result(ref, fmt::format("Could not save the authenticated delivery acknowledgement: {}", text));
  };
  if (!result.acks) return failed(std::move(result.acks.error()));
  auto book = state.address_book.borrow();
  auto contact = check_delivery_context(*lookup, *book);
  if (!contact) return failed(std::move(contact.error()));
  auto cell = state.secure_store.borrow_mut();
  if (!cell->has_value()) return failed(std::string(texts::kMessageStorageUnavailable));
  std::uint64_t applied = 0;
  std::optional<std::string> failure;
  // Acknowledgements are applied one by one until the first failure. Those before it stay applied,
  // but the failure text is then shown instead of their number.
  for (const auto& collected : *result.acks) {
    // A pair without a rich context keeps no rich evidence; the outbox slot check below still holds.
    if (messaging_context_for_contact(*book, *contact)) {
      // The rich evidence is checked before the outbox slot is released. If it fails, the loop
      // ends with the slot still held, so the delivery is not dropped on an acknowledgement that
      // could not be verified.
      if (auto verified = apply_rich_acknowledgement(*book, *contact, **cell, collected.ack, *services.attachments);
          !verified) {
        failure = std::move(verified.error());
        break;
      }
    }
    auto released =
        secure_store::acknowledge_outgoing_delivery(**cell, lookup->peer_device_id, collected.slot, collected.ack);
    if (!released) {
      failure = std::move(released.error());
      break;
    }
    // A success that released nothing is not counted. Three acknowledgements of which one releases
    // a slot are reported as 1.
    if (*released) ++applied;
  }
  if (failure) return failed(std::move(*failure));
  if (!result.acks->empty()) {
    BRISEL_DEBUG("zantle::delivery", "acknowledgement lookup result applied: {} collected, {} released",
                 result.acks->size(), applied);
  }
  // With nothing released there is no change to show, so the status and the message rows are left
  // alone.
  if (applied == 0) return;
  const SavedContact* saved = find_contact_by_id(*book, lookup->contact_id);
  auto window = window_on_ui_thread(ref);
  if (!saved || !window || window->current_contact_id() != lookup->contact_id) return;
  window->set_conversation_status(fmt::format("Brisel confirmed delivery of {} encrypted item(s).", applied));
  if (services.build_message_rows) services.build_message_rows(*window, *book, &**cell, saved);
}

void apply_key_package_publication(const ControllerState& state, const WindowRef& ref,
                                   const MessagingServices& services, event::KeyPackagesPublished result) {
  auto publication = take_entry(state.messaging, &MessagingRequests::key_package_publications, result.request_id);
  if (!publication) return;
  {
    auto book = state.address_book.borrow();
    // The account or device may have changed since the package was published. This and the checks
    // below drop a result that no longer fits, without a message.
    if (book->identity_id != publication->identity_id || book->device_id != publication->device_id) return;
    const SavedContact* contact = find_contact_by_id(*book, publication->contact_id);
    if (!contact || !contact_is_verified(book->identity_id, *contact)) return;
    // The scope, the peer's identity and the presence of a roster must all still match, or the
    // publication time would be noted for a relationship that has changed.
    if (key_package_scope(*book, *contact) != publication->scope ||
        contact->zantle_address != publication->peer_identity_id || !contact->peer_roster) {
      return;
    }
    // The package was made for the contact's device the messaging target named then; a roster that
    // moved the target since makes the publication stale.
    auto target = messaging_target_for_contact(*book, *contact);
    if (!target || target->peer_device.body.device_id != publication->peer_device_id) return;
  }
  if (result.slots) {
    auto now = services.unix_now();
    // The time is kept under the scope and not the contact ID. If the clock fails, 0 is stored, so
    // the entry exists with the oldest possible time. A failed publication leaves the earlier
    // value in place.
    state.messaging.borrow_mut()->key_package_publication_times[publication->scope] = now ? *now : 0;
  }
  report_if_open(ref, publication->contact_id,
                 result.slots ? std::string(kKeyPackagePublished)
                              : fmt::format("The one-time key package could not be published. Select Enable secure "
                                            "messaging to retry. {}",
                                            result.slots.error()));
}

void apply_key_package_lookup(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                              event::PeerKeyPackagesFetched result) {
  auto looked_up = take_entry(state.messaging, &MessagingRequests::key_package_lookups, result.request_id);
  if (!looked_up) return;
  const std::int32_t contact_id = *looked_up;
  // The steps run in a lambda so that any failure leads to the one report below, and so that all
  // their borrows have ended before the redraw borrows the book and store again.
  const auto outcome = [&]() -> TextResult<void> {
    if (!result.packages) return Err(std::move(result.packages.error()));
    std::optional<ConversationInvitation> invitation;
    {
      auto book = state.address_book.borrow();
      const SavedContact* contact = find_contact_by_id(*book, contact_id);
      if (!contact) return Err(std::string(texts::kContactGone));
      auto cell = state.secure_store.borrow_mut();
      if (!cell->has_value()) return Err(std::string(texts::kMessageStorageUnavailable));
      // The key packages are moved out of the result, which must not be read for them again.
      std::vector<PeerKeyPackage> packages;
      for (auto& p : *result.packages) packages.push_back(PeerKeyPackage{std::move(p.key_package), p.digest, p.slot});
      auto sent = send_conversation_invitation(*book, *contact, **cell, std::move(packages));
      if (!sent) return Err(std::move(sent.error()));
      // The invitation is kept outside the block because the later blocks need its conversation,
      // delivery and package after the book and store borrows have ended.
      invitation = std::move(*sent);
    }
    // The conversation is saved on the contact before anything is queued: the invitation already
    // waits in the outbox, which sends it again, and a contact left without it would be refused
    // every later invitation as already existing.
    {
      auto book = state.address_book.borrow_mut();
      auto stamp = next_version_stamp(*book);
      if (!stamp) return Err(std::move(stamp.error()));
      for (auto& c : book->contacts) {
        if (c.id != contact_id) continue;
        // The route resolved in the next block is read from the book, so the new conversation ID
        // has to be on the contact by then.
        c.conversation_id = invitation->conversation_id;
        c.version = std::move(*stamp);
        if (auto saved = services.save(*book); !saved) return Err(std::move(saved.error()));
        break;
      }
    }
    {
      auto book = state.address_book.borrow();
      // The contact is looked up afresh under the new borrow; the pointer from the first block is
      // not carried over the change of the book.
      const SavedContact* contact = find_contact_by_id(*book, contact_id);
      if (!contact) return Err(std::string(kContactDisappeared));
      auto context = resolve_delivery_route(*book, *contact);
      if (!context) return Err(std::move(context.error()));
      auto backend = state.backend.borrow_mut();
      if (!backend->has_value()) return Err(std::string(kNodeStoppedBeforeInvitation));
      const std::uint16_t slot = invitation->delivery.slot;
      // The lookup's request ID is used again for the send and the claim. Its own entry has been
      // taken, and sends are kept in a separate map, so the number does not collide there.
      auto queued = queue_mailbox_send(**backend, command::SendMailboxPacket{invitation->pair.clone(),
                                                                             invitation->delivery.delivery.packet,
                                                                             slot, result.request_id});
      if (!queued) return Err(std::move(queued.error()));
      state.messaging.borrow_mut()->mailbox_sends[result.request_id] =
          PendingMailboxSend{std::move(*context), slot, invitation->delivery.delivery.message_id};
      // The claim is queued after the invitation's send. If it is refused, the error is reported
      // while the invitation stays queued and registered.
      auto claimed = queue_key_package_claim(
          **backend, command::ClaimPeerKeyPackage{invitation->pair.clone(), invitation->key_package_slot,
                                                  invitation->key_package, result.request_id});
      if (!claimed) return Err(std::move(claimed.error()));
    }
    return {};
  }();
  if (!outcome) return report_if_open(ref, contact_id, std::move(outcome.error()));
  // Reached once the conversation is saved and both commands are queued, so the redraw shows the
  // contact with its new conversation.
  auto book = state.address_book.borrow();
  auto cell = state.secure_store.borrow_mut();
  refresh_and_reopen(ref, services, *book, store_of(*cell), contact_id);
  report_if_open(ref, contact_id, std::string(kInvitationQueued));
}

void apply_claim_lookup(const ControllerState& state, const WindowRef& ref, event::KeyPackageClaimsRefreshed result) {
  auto lookup = take_entry(state.messaging, &MessagingRequests::claim_lookups, result.request_id);
  if (!lookup) return;
  const auto failed = [&](std::string text) {
    report_conversation_result(
        ref, fmt::format("Could not verify or retire a one-time key-package claim; it will be checked again. {}", text));
  };
  if (!result.claims) return failed(std::move(result.claims.error()));
  // The identity, device ID and key are copied so that the borrow of the book ends before the
  // store is borrowed and the provider loaded.
  std::string identity, device;
  brisel::SecretString device_key;
  {
    auto book = state.address_book.borrow();
    identity = book->identity_id;
    device = book->device_id;
    device_key = book->device_keypair.clone();
  }
  auto cell = state.secure_store.borrow_mut();
  if (!cell->has_value()) return failed(std::string(texts::kMessageStorageUnavailable));
  auto provider = secure_store::load_mls_provider(**cell, identity, device, device_key.view());
  if (!provider) return failed(std::move(provider.error()));
  std::uint64_t retired = 0;
  for (const auto& claim : *result.claims) {
    // Pending packages are looked up by the base64url text of the digest, while the claim carries
    // its raw bytes.
    const std::string package_id = records::encode_base64url(claim.digest);
    auto r = retire_pending_key_package(*provider, **cell, lookup->package_key, package_id);
    // A failure ends the handler at once, before the watch is considered, so the contact stays
    // watched and its claims can be looked up again.
    if (!r) return failed(std::move(r.error()));
    // A claim whose package is no longer pending retires nothing and is not an error, so seeing
    // the same claim twice counts it once.
    if (*r) ++retired;
  }
  // The watch ends when no package is left waiting under this key. The scope is compared as well,
  // because the contact may meanwhile have a newer watch for another scope, which must stay.
  if (!has_pending_key_packages(*provider, lookup->package_key)) {
    auto r = state.messaging.borrow_mut();
    if (auto it = r->claim_watch.find(lookup->contact_id); it != r->claim_watch.end() && it->second.scope == lookup->scope) {
      r->claim_watch.erase(it);
    }
  }
  // Lookups that retire nothing stay silent, so repeated checks do not replace the status text.
  if (retired > 0) {
    report_conversation_result(
        ref, fmt::format("Retired {} one-time package(s) after verifying their authenticated peer claims.", retired));
  }
}

}  // namespace zantle::ui
