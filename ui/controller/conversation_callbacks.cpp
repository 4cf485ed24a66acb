/*
 * Carries out what the user does in the conversation pane: sending a text or file draft, opening a
 * chat, asking for a fresh contact roster and deleting a conversation. Preconditions are checked
 * in order, and the first that fails ends the call with a status text. Sending and deleting work
 * on the local store, while a roster refresh hands a job to the backend and records under its
 * request ID which step follows. The address book and the store stay borrowed from their shared
 * cells while a handler works with them.
 */
#include "ui/controller/conversation_callbacks.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "src/address_book/safety_number.hpp"
#include "src/backend/job_requests.hpp"
#include "src/conversations/conversation_deletion.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/mls_conversation.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "src/startup/startup_state.hpp"
#include "ui/controller/controller_texts.hpp"

namespace zantle::ui {

namespace {

// Drops the text when there is no window. The handlers return this void call directly, which lets
// a refusal report and leave in one statement.
void report_conversation(const WindowRef& ref, std::string text) {
  if (auto window = window_on_ui_thread(ref)) window->set_conversation_status(std::move(text));
}

// The length in bytes of a white-space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  // Bytes are read as unsigned, because a plain char may be signed and would then never equal a
  // value such as 0xc2.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // The two-byte spaces, U+0085 and U+00A0.
  if (t.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (t.size() >= 3 && c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  // In valid UTF-8 the third byte is at least 0x80, so one upper bound covers the range: E2 80 8A
  // is U+200A and matches, while E2 80 8B, the zero-width space, does not.
  if (t.size() >= 3 && c == 0xe2 && b(1) == 0x80 &&
      (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (t.size() >= 3 && c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (t.size() >= 3 && c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Tries the last one, two and three bytes and accepts a tail only when one space character fills
// it exactly. For a text ending in U+3000, the tails 80 and 80 80 match nothing and E3 80 80 gives
// 3. The result is 0 when no space ends the text.
std::size_t trailing_space(std::string_view t) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (t.size() >= n && leading_space(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text. Both loops end,
// because each pass removes one to three bytes and an empty view yields 0. A text made of spaces
// alone becomes empty.
std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// Stores a typed text or a file draft for the contact, or reports why it did not. The update flag,
// the size, the contact and this device's own standing in the roster are checked before the store
// is borrowed. A refusal leaves the composer as it is, so the user can correct the cause and send
// again.
void send_message(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                  std::int32_t contact_id, const std::string& text) {
  // Tests the flag itself instead of calling the shared guard, because the answer here also tells
  // the user that the draft is kept.
  if (state.flags.protected_update_pending.get()) {
    return report_conversation(ref, std::string(kDraftKeptDuringProtectedUpdate));
  }
  // The limit counts raw bytes before trimming: 16384 pass and 16385 are refused, even if the
  // excess is only spaces.
  if (text.size() > kMaxComposerBytes) return report_conversation(ref, std::string(kMessageTooLong));
  auto book = state.address_book.borrow();
  const SavedContact* contact = find_contact_by_id(*book, contact_id);
  if (!contact || !contact_is_verified(book->identity_id, *contact)) {
    return report_conversation(ref, std::string(kContactNotVerified));
  }
  if (!book->device_roster) return report_conversation(ref, std::string(kCreateOrPairFirst));
  if (auto c = require_messaging_roster(book->identity_id, *book->device_roster); !c) {
    return report_conversation(ref, std::move(c.error()));
  }
  if (!book->device_credential) return report_conversation(ref, std::string(kNoSignedCredential));
  // There are two ways to fail here: the check could not be made, or it was made and this device
  // is not listed as active.
  auto listed = roster_lists_active_credential(book->identity_id, *book->device_roster, *book->device_credential);
  if (!listed) return report_conversation(ref, std::move(listed.error()));
  if (!*listed) return report_conversation(ref, std::string(kDeviceRevokedNothingQueued));

  auto cell = state.secure_store.borrow_mut();
  // The store's owner is reconciled once for this identity and device, as the dispatcher does: a
  // second pass would read and open the whole MLS provider row again for every text typed.
  const std::pair<std::string, std::string> owner{book->identity_id, book->device_id};
  if (state.messaging.borrow()->dispatch_owner != owner) {
    if (auto refused = reconcile_store_owner(*book, *cell)) return report_conversation(ref, std::move(*refused));
    // With an empty cell the owner stays unrecorded, so the next send reconciles again.
    if (cell->has_value()) state.messaging.borrow_mut()->dispatch_owner = owner;
  }
  if (!cell->has_value()) return report_conversation(ref, std::string(texts::kMessageStorageUnavailable));
  secure_store::SecureStore& store = **cell;

  // The trimmed copy is what gets stored. The raw `text` is still needed for the comparison with
  // the composer at the end.
  const std::string trimmed(trim_unicode_space(text));
  bool sent_draft = false;
  // The file draft goes first and is given the trimmed text. When it answers true, it has taken
  // the whole send and nothing more is queued. Empty text is refused only after this step, since a
  // file may be sent without words.
  if (services.send_file_draft) {
    auto draft = services.send_file_draft(*book, *contact, store, trimmed);
    if (!draft) return report_conversation(ref, std::move(draft.error()));
    sent_draft = *draft;
  }
  if (!sent_draft) {
    if (trimmed.empty()) return report_conversation(ref, std::string(kEnterMessageOrFile));
    const std::string message_id = random_uuid_text();
    // A session that carries replies takes every text: one too long for it is refused there and
    // stays in the composer, rather than leaving as a plain message that cannot be edited later.
    if (rich_session_ready(*book, *contact, store, RichCapability::Reply)) {
      auto queued = queue_rich_intent(*book, *contact, store, message_id, RichEvent{RichEvent::Text{trimmed}});
      if (!queued) return report_conversation(ref, std::move(queued.error()));
    } else {
      // A clock from the services takes the place of unix_now_checked when one is set. A failed
      // reading ends the send before anything is queued.
      auto now = services.unix_now ? services.unix_now() : unix_now_checked();
      if (!now) return report_conversation(ref, std::move(now.error()));
      const PendingMessage pending{book->identity_id,        book->device_id, contact->zantle_address, contact_id,
                                   contact->conversation_id, message_id,      *now,                    trimmed};
      if (auto queued = secure_store::queue_pending_message(store, pending); !queued) {
        return report_conversation(ref, std::move(queued.error()));
      }
    }
  }

  // The message is already stored at this point, so without a window only the confirmation is
  // lost.
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  // Clears the composer only if the same contact is still open and the field still holds exactly
  // the text that was sent. Newer typing or another chat's draft would otherwise be lost.
  if (window->current_contact_id() == contact_id && window->composer_text() == text) {
    window->set_composer_text("");
    if (services.build_message_rows) services.build_message_rows(*window, *book, &store, contact);
  }
  window->set_conversation_status(std::string(kMessageSaved));
}

// Calls open_contact even when the store or the contact is missing, passing a null pointer for it.
// The status is then chosen in order: an active session first, then a verified contact without
// one, and last a contact that is unverified or not found.
void open_chat(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
               std::int32_t contact_id) {
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  auto book = state.address_book.borrow();
  auto cell = state.secure_store.borrow_mut();
  secure_store::SecureStore* store = cell->has_value() ? &**cell : nullptr;
  const SavedContact* contact = find_contact_by_id(*book, contact_id);
  if (services.open_contact) services.open_contact(*window, *book, store, contact);
  if (contact && contact_has_active_session(*book, *contact, store)) {
    window->set_conversation_status(std::string(kSessionActive));
  } else if (contact && contact_is_verified(book->identity_id, *contact)) {
    window->set_conversation_status(std::string(kSavedWhileConnecting));
  } else {
    window->set_conversation_status(std::string(kVerifyBeforeMessaging));
  }
}

// Hands the backend a refresh of this contact's signed roster. `step` changes only the wording and
// the value recorded for later; the checks and the job are the same for both steps.
void request_contact_roster_refresh(const ControllerState& state, const WindowRef& ref, std::int32_t contact_id,
                                    DispatchStep step) {
  const bool start = step == DispatchStep::Start;
  if (!state.flags.network_connected.get()) {
    return report_conversation(ref, start ? "Wait for Brisel to connect before starting a secure conversation."
                                          : "Wait for Brisel to connect before enabling secure messaging.");
  }
  auto book = state.address_book.borrow();
  const SavedContact* contact = find_contact_by_id(*book, contact_id);
  if (!contact || !contact_is_verified(book->identity_id, *contact)) {
    return report_conversation(ref, start ? "Compare and verify the contact safety number before starting a "
                                            "conversation."
                                          : "Compare and verify this contact's safety number first.");
  }
  if (contact->roster_record_key.empty()) return report_conversation(ref, std::string(kMissingRosterKey));
  // The ID is taken before the backend is looked at, so a refusal below uses one up. IDs stay
  // unique but need not be consecutive.
  const auto request_id = next_request_id(state.flags);
  if (!request_id) return report_conversation(ref, std::string(texts::kMessagingRequestCounterExhausted));
  auto backend = state.backend.borrow_mut();
  if (!backend->has_value()) return report_conversation(ref, std::string(texts::kNodeNotRunning));
  auto queued =
      queue_contact_roster_refresh(**backend, *request_id, contact->zantle_address, contact->roster_record_key.clone());
  if (!queued) return report_conversation(ref, std::move(queued.error()));
  // Recorded only once the job is queued, so a refused job leaves no entry waiting for an answer
  // that will not come.
  state.messaging.borrow_mut()->peer_roster_lookups[*request_id] = PeerRosterLookup{contact_id, step};
  report_conversation(ref, start ? "Refreshing the contact's signed device roster before requesting a key "
                                   "package\xe2\x80\xa6"
                                 : "Refreshing the contact's signed device roster before publishing a secure key "
                                   "package\xe2\x80\xa6");
}

// Prepares the new provider state, then passes it on with a callback that supplies the attachment
// updates. An error from the attachments or from the deletion is returned to the caller; a failure
// of the provider is not, and only leaves its state out.
TextResult<void> delete_conversation_state(const AddressBook& book, const SavedContact& contact,
                                           secure_store::SecureStore& store, AttachmentServices& attachments) {
  // The group's secrets leave the provider in the same commit when the provider can be used. One
  // that will not load, or whose group cannot be removed, stays as it is stored: the user's
  // deletion of the history must not wait on it.
  std::optional<brisel::SecretBytes> encoded;
  // `encoded` is filled only if loading the provider, deleting the group and encoding the rest all
  // succeed. Otherwise the deletion receives nullopt in place of a new provider state.
  if (auto provider =
          secure_store::load_mls_provider(store, book.identity_id, book.device_id, book.device_keypair.view());
      provider && secure_store::delete_mls_conversation(*provider, contact.conversation_id)) {
    if (auto state = secure_store::encode_mls_provider_state(*provider)) encoded = std::move(*state);
  }
  // The pair's rich state, attachments and file draft go in the same commit as the messages.
  auto deleted = delete_conversation_locally(
      book, contact, store, encoded ? std::optional<brisel::ByteView>(encoded->view()) : std::nullopt,
      [&attachments](secure_store::SecureStore& s,
                     const attachments::TransferContext& pair) -> EventResult<std::vector<secure_store::ExtensionUpdate>> {
        // Success may carry no update at all. The list is then empty and the deletion goes on,
        // while an error here is handed back to it.
        auto update = attachments.attachment_deletion_updates(s, pair);
        if (!update) return brisel::Err(std::move(update.error()));
        std::vector<secure_store::ExtensionUpdate> out;
        if (*update) out.push_back(std::move(**update));
        return out;
      });
  if (!deleted) return brisel::Err(std::move(deleted.error()));
  return {};
}

// Deletes what the store holds for the contact, then refreshes the lists and the pane. A failed
// deletion returns before that, so the success text is not shown for it.
void delete_conversation(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                         std::int32_t contact_id) {
  if (refuse_during_protected_update(state.flags, ref)) return;
  auto book = state.address_book.borrow();
  const SavedContact* contact = find_contact_by_id(*book, contact_id);
  if (!contact) return report_conversation(ref, std::string(texts::kContactGone));
  auto cell = state.secure_store.borrow_mut();
  secure_store::SecureStore* store = cell->has_value() ? &**cell : nullptr;
  // Without a conversation ID, the pending messages are deleted by contact ID and address, and a
  // missing store is passed over. With an ID the store is required, or the user would be told of a
  // deletion that did not happen.
  if (contact->conversation_id.empty()) {
    if (store) {
      auto deleted = secure_store::delete_pending_messages_for_contact(*store, book->identity_id, book->device_id,
                                                                       contact_id, contact->zantle_address);
      if (!deleted) return report_conversation(ref, std::move(deleted.error()));
    }
  } else {
    if (!store) return report_conversation(ref, std::string(texts::kMessageStorageUnavailable));
    if (auto deleted = delete_conversation_state(*book, *contact, *store, *services.attachments); !deleted) {
      return report_conversation(ref, std::move(deleted.error()));
    }
  }
  // The deletion is complete here; without a window only the refresh and the status text are left
  // out.
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  if (services.refresh_contact_lists) services.refresh_contact_lists(*window, *book, store);
  if (services.open_contact) services.open_contact(*window, *book, store, find_contact_by_id(*book, contact_id));
  window->set_conversation_status(std::string(kConversationDeleted));
}

}  // namespace zantle::ui
