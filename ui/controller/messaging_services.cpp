/*
 * Supplies the shared steps of message delivery: default services, the route of a device pair, the
 * check of a late result against that route, and the handing of a received packet to the store. A
 * request starts with resolve_delivery_route, which records identities, devices and conversation
 * in a DeliveryContext; when the result arrives, check_delivery_context compares that record with
 * the address book as it then stands. Both derive the conversation ID from the same kinds of
 * values, so a changed device or identity shows up as a mismatch. The functions keep no state of
 * their own.
 */
#include "ui/controller/messaging_services.hpp"

#include <limits>
#include <utility>

#include "src/address_book/address_book_file.hpp"
#include "src/attachments/attachment_services.hpp"
#include "src/conversations/desktop/file_handlers.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/record_json.hpp"
#include "src/records/text_forms.hpp"
#include "src/root_operations/context_digests.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/startup/message_rows.hpp"

namespace zantle::ui {

using brisel::Err;

std::uint64_t cancel_inflight_requests(MessagingRequests& r) {
  std::uint64_t total = 0;
  const auto add = [&total](std::size_t n) {
    const std::uint64_t v = n;
    // Compares with the room left instead of adding first, because an unsigned sum would wrap.
    // With the total at the maximum minus 2, adding 2 still fits, while adding 3 gives the
    // maximum.
    total = total > std::numeric_limits<std::uint64_t>::max() - v ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + v;
  };
  // All sizes are taken before the first clear, since a cleared map would add zero.
  add(r.key_package_lookups.size());
  add(r.peer_roster_lookups.size());
  add(r.mailbox_polls.size());
  add(r.mailbox_sends.size());
  add(r.ack_lookups.size());
  add(r.claim_lookups.size());
  add(r.key_package_publications.size());
  r.key_package_lookups.clear();
  r.peer_roster_lookups.clear();
  r.mailbox_polls.clear();
  r.mailbox_sends.clear();
  r.ack_lookups.clear();
  r.claim_lookups.clear();
  r.key_package_publications.clear();
  // Cleared without being counted, so the total covers only the seven maps added above.
  r.message_references.clear();
  // The watches are made due rather than erased: each still holds the scope and package key to ask
  // about after reconnecting.
  for (auto& [id, watch] : r.claim_watch) watch.next_check = 0;
  return total;
}

// Fills only what is empty, so a caller's own functions stay in place. The contact list refresh,
// open_contact, the group pump, the planner and the window wake-up are left as they came; test
// them before use, since calling an empty std::function throws.
MessagingServices with_messaging_defaults(MessagingServices s) {
  if (!s.build_message_rows) {
    s.build_message_rows = [](window::MainWindowPort& w, const AddressBook& book, secure_store::SecureStore* store,
                              const SavedContact* contact) {
      zantle::build_message_rows(w, book, store, contact, desktop::file_draft_row_sources());
    };
  }
  if (!s.save) s.save = [](const AddressBook& book) { return save_address_book(book); };
  if (!s.unix_now) s.unix_now = [] { return unix_now_checked(); };
  if (!s.groups) s.groups = std::make_shared<RefusingGroupEvents>();
  if (!s.attachments) s.attachments = std::make_shared<attachments::StoredAttachmentServices>();
  if (!s.send_file_draft) {
    // Must follow the default for attachments, because the lambda dereferences its pointer without
    // a test. Capturing the shared pointer by value keeps that object alive as long as this
    // function.
    s.send_file_draft = [attachments = s.attachments](const AddressBook& book, const SavedContact& contact,
                                                      secure_store::SecureStore& store,
                                                      std::string_view caption) -> TextResult<bool> {
      auto sent = desktop::send_file_draft(book, contact, store, caption, *attachments);
      if (!sent) return Err(std::move(sent.error()));
      // A draft that was not sent is a success holding false; only a failed attempt becomes an
      // error.
      return *sent == desktop::FileDraftSend::Sent;
    };
  }
  return s;
}

// Gives the first match as a pointer into the book's own list, or null. Do not keep it across a
// change to the contacts.
const SavedContact* find_contact_by_id(const AddressBook& book, std::int32_t contact_id) {
  for (const auto& c : book.contacts) {
    if (c.id == contact_id) return &c;
  }
  return nullptr;
}

std::string key_package_scope(const AddressBook& book, const SavedContact& contact) {
  // The contact's context digest: a package made for another context of the pair is stale.
  return contact_context_digest(book, contact);
}

// Takes the peer device from the messaging target and derives the conversation from it. A contact
// without a saved conversation ID gets the derived one; a saved ID must equal it.
TargetResult<DeliveryContext> resolve_delivery_route(const AddressBook& book, const SavedContact& contact) {
  if (!find_verified_contact(book, contact)) return Err(std::string("Verify the contact before checking its device route."));
  auto target = messaging_target_for_contact(book, contact);
  if (!target) return Err(std::move(target.error()));
  DeliveryContext context;
  context.local_identity_id = book.identity_id;
  context.local_device_id = book.device_id;
  context.contact_id = contact.id;
  context.peer_identity_id = contact.zantle_address;
  context.peer_device_id = target->peer_device.body.device_id;
  context.conversation_id =
      derive_conversation_id(book.identity_id, book.device_id, contact.zantle_address, context.peer_device_id);
  // The device choice falls back to another active device when the saved one left the roster; a
  // route must not carry that conversation before the roster refresh has moved the contact to it.
  // Fan-out views are scoped to one device each, so they always name their own conversation.
  if (!contact.conversation_id.empty() && contact.conversation_id != context.conversation_id) {
    return Err(std::string("The selected conversation is no longer authorized."));
  }
  context.pair = std::move(target->pair);
  return context;
}

TargetResult<SavedContact> check_delivery_context(const DeliveryContext& context, const AddressBook& book) {
  if (book.identity_id != context.local_identity_id || book.device_id != context.local_device_id) {
    return Err(std::string("The asynchronous response belongs to an obsolete local device context."));
  }
  const SavedContact* contact = find_contact_by_id(book, context.contact_id);
  // The ID alone is not enough: the contact under that number must still have the recorded
  // address.
  if (!contact || contact->zantle_address != context.peer_identity_id) {
    return Err(std::string("The asynchronous response belongs to an obsolete contact context."));
  }
  constexpr std::string_view kAnother = "The asynchronous response belongs to another conversation.";
  auto views = contact_fanout_devices(book, *contact);
  if (!views) return Err(std::string(kAnother));
  for (auto& view : *views) {
    auto target = messaging_target_for_contact(book, view);
    // A view without a target does not end the search, since a later one may still name the
    // recorded device.
    if (!target || target->peer_device.body.device_id != context.peer_device_id) continue;
    const std::string conversation =
        derive_conversation_id(book.identity_id, book.device_id, view.zantle_address, context.peer_device_id);
    // The recorded device was found but its conversation differs, so no other view is tried and
    // the common error below is returned.
    if (conversation != context.conversation_id) break;
    return std::move(view);
  }
  return Err(std::string(kAnother));
}

// The book is read-only here and keeps its keypair, so the state gets a clone. Treat the result as
// secret key material.
secure_store::LocalIdentityState local_identity_state(const AddressBook& book) {
  return {book.identity_id, book.device_id, book.device_keypair.clone(), book.device_credential, book.device_roster};
}

TextResult<MailboxItemOutcome> process_mailbox_item(const AddressBook& book, const SavedContact& contact,
                                                    secure_store::SecureStore& store,
                                                    const mailbox::ReceivedMailboxPacket& item,
                                                    const MessagingTarget& target, const MessagingServices& services,
                                                    std::uint64_t now_unix) {
  // The store takes a signed time; a larger value would turn negative in the cast below.
  if (now_unix > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Err(std::string("The system clock is before the Unix epoch."));
  }
  const std::string peer_device = target.peer_device.body.device_id;
  const secure_store::ConversationRoute route{
      derive_conversation_id(book.identity_id, book.device_id, contact.zantle_address, peer_device),
      contact.zantle_address, peer_device};
  RefusingGroupEvents refusing_groups;
  UnavailableAttachmentServices no_attachments;
  GroupEvents& groups = services.groups ? *services.groups : refusing_groups;
  AttachmentServices& attachments = services.attachments ? *services.attachments : no_attachments;
  ConversationEvents events(book, groups, attachments);
  auto ack = secure_store::receive_conversation_packet(
      local_identity_state(book), route, store, secure_store::ReceivedPacket{item.packet, item.packet_bytes},
      target.peer_device, events, identity_credential_verifier(), static_cast<std::int64_t>(now_unix));
  if (!ack) return Err(std::move(ack.error().error));
  return MailboxItemOutcome(*ack);
}

}  // namespace zantle::ui
