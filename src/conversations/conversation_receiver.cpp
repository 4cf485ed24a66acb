/*
 * Routes received one-to-one content to the rich state, the attachments or the device history, and
 * supplies the default answers of the attachment interface. Each receiver method first turns the
 * route into a contact through contact_of and stops with its error if none fits. The receiver
 * keeps references to the address book, the group events and the attachment services, so these
 * must outlive it, and each lookup sees the book as it is at that moment.
 */
#include "src/conversations/conversation_receiver.hpp"

#include "src/address_book/contacts.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/device_history/history_frames.hpp"
#include "src/identity/device_credential.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {
namespace {

using brisel::Err;

}  // namespace

// The default looks at none of its arguments, so a binding without its own override refuses every
// descriptor.
EventResult<std::optional<secure_store::ExtensionUpdate>> AttachmentServices::check_incoming_attachment(
    secure_store::SecureStore&, const attachments::TransferContext&, const RichAttachment&, std::uint64_t) {
  return Err(std::string(kUnavailable));
}

EventResult<std::optional<secure_store::ExtensionUpdate>> AttachmentServices::accept_attachment_draft(
    const AddressBook&, secure_store::SecureStore&, std::string_view, std::int32_t, std::string_view) {
  return Err(std::string(kUnavailable));
}

EventResult<std::optional<std::string>> AttachmentServices::accepted_upload_message_id(const AddressBook&,
                                                                                        secure_store::SecureStore&,
                                                                                        std::string_view,
                                                                                        std::int32_t) {
  return Err(std::string(kUnavailable));
}

// Unlike the other defaults, this one succeeds with no update: an error handed to the conversation
// deletion as its attachment step would stop the whole deletion.
EventResult<std::optional<secure_store::ExtensionUpdate>> AttachmentServices::attachment_deletion_updates(
    secure_store::SecureStore&, const attachments::TransferContext&) {
  return std::optional<secure_store::ExtensionUpdate>{};
}

EventResult<brisel::SecretBytes> AttachmentServices::read_verified_attachment(secure_store::SecureStore&,
                                                                              const attachments::TransferContext&,
                                                                              std::string_view) {
  return Err(std::string(kUnavailable));
}

EventResult<brisel::SecretString> AttachmentServices::run_attachment_operation(const AddressBook&,
                                                                               secure_store::SecureStore&,
                                                                               const nlohmann::json&) {
  return Err(std::string(kUnavailable));
}

// Adapts the argument order: the verifier is called with the credential first, while the identity
// check takes the identity ID first. The lambda captures nothing, so the result can be kept for
// any length of time.
CredentialVerifier identity_credential_verifier() {
  return [](const DeviceCredential& credential, std::string_view identity_id) {
    return verify_device_credential(identity_id, credential);
  };
}

// Decided by the type the event variant holds, so a new group event kind has to be added here as
// well.
bool is_group_event(const RichEnvelopeV3& envelope) {
  return std::holds_alternative<RichEvent::GroupMembership>(envelope.event.value) ||
         std::holds_alternative<RichEvent::GroupText>(envelope.event.value);
}

// A route carrying the book's own identity is judged only as an own-device route and never falls
// through to the saved contacts. The contact is returned by value, so the caller does not depend
// on the book's entry.
EventResult<SavedContact> ConversationEvents::contact_of(const secure_store::ConversationRoute& route) const {
  if (route.contact_identity_id == book_.identity_id) {
    auto own = own_device_route_contact(book_, route.contact_device_id);
    // All three must hold: a contact can be made for the device, its conversation ID equals the
    // route's, and it passes as an own-device route.
    if (own && own->conversation_id == route.conversation_id && is_own_device_route(book_, *own)) {
      return std::move(*own);
    }
    return Err(std::string("The delivery does not belong to an exact internal own-device route."));
  }
  for (const auto& c : book_.contacts) {
    // A contact without a peer roster is passed over even when its address matches.
    if (c.zantle_address != route.contact_identity_id || !c.peer_roster) continue;
    // The conversation ID is derived again from both identities and both devices, so a matching
    // address is not enough: a route with another device pair's conversation ID is skipped and the
    // search goes on.
    if (derive_conversation_id(book_.identity_id, book_.device_id, c.zantle_address, route.contact_device_id) !=
        route.conversation_id) {
      continue;
    }
    return copy_contact(c);
  }
  return Err(std::string("The delivery does not belong to a saved contact."));
}

// The identity comparison answers for ordinary contacts without a search. A failed lookup reads as
// false here, so the reason is lost to the caller.
bool ConversationEvents::is_own_device_target(const secure_store::ConversationRoute& route) {
  if (route.contact_identity_id != book_.identity_id) return false;
  auto contact = contact_of(route);
  return contact && is_own_device_route(book_, *contact);
}

secure_store::StoreResult<void> ConversationEvents::receive_attachment_chunk(
    const secure_store::LocalIdentityState&, const secure_store::ConversationRoute& route,
    secure_store::SecureStore& store, brisel::ByteView payload) {
  auto contact = contact_of(route);
  if (!contact) return Err(contact.error());
  // The session is loaded only for its negotiation result; the chunk itself is handed on unopened.
  auto session = load_rich_session(book_, *contact, store);
  if (!session) return Err(session.error());
  // Checked before the attachments see the payload, so a pair that has not negotiated the
  // capability cannot add chunks.
  if (!negotiation_allows(session->session.negotiation, RichCapability::Attachments)) {
    return Err(std::string("Attachment transfer is not enabled for this device pair."));
  }
  return attachments_.receive_attachment_chunk(book_, *contact, store, payload);
}

secure_store::StoreResult<void> ConversationEvents::accept_rich_event(const secure_store::LocalIdentityState&,
                                                                      const secure_store::ConversationRoute& route,
                                                                      secure_store::SecureStore& store,
                                                                      const RichEnvelopeV3& envelope,
                                                                      const brisel::SecretBytes& provider_state) {
  auto contact = contact_of(route);
  if (!contact) return Err(contact.error());
  // The group and attachment services go along because an event may need either one; the provider
  // state is passed on unchanged.
  return accept_incoming_rich_event(book_, *contact, store, envelope, provider_state, attachments_, groups_);
}

secure_store::StoreResult<void> ConversationEvents::receive_own_device_history_control(
    const secure_store::LocalIdentityState&, const secure_store::ConversationRoute& route,
    secure_store::SecureStore& store, const RichEnvelopeV3& envelope, const brisel::SecretBytes& provider_state) {
  auto contact = contact_of(route);
  if (!contact) return Err(contact.error());
  // A second check after contact_of, which also accepts saved contacts: history controls go on
  // only when the contact resolves to a linked device of this identity.
  auto linked = own_history_route_device(book_, *contact);
  if (!linked) return Err(linked.error());
  // The credential verifier is passed in, so the history code checks credentials through the
  // identity layer's function.
  return device_history::receive_own_device_history_control(store, book_, *linked, route.conversation_id, envelope,
                                                            provider_state, identity_credential_verifier());
}

}  // namespace zantle
