/*
 * Builds the outgoing packets of a one-to-one conversation and commits each together with the MLS
 * state that produced it. Each send path checks the contact and session, loads the MLS provider,
 * lets it produce a Welcome or ciphertext, seals that under the pair's key with fresh metadata,
 * and hands everything to the store in a single call. Errors before that call return without
 * passing the store any new state, so the order of encrypt, encode state, commit matters. The
 * packet sequence is the one piece of state shared between sends, held in a process-wide atomic.
 */
#include "src/conversations/conversation_sending.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "brisel-core/src/types/base64url.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/mailbox/packets.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/conversation_state.hpp"

namespace zantle {
namespace {

using brisel::Err;
using secure_store::QueuedOutgoingDelivery;

// Only the rich path answers with this fixed text; the invitation and pending paths pass on the
// clock's own error.
constexpr std::string_view kSendClockInvalid = "The system clock is invalid.";

// Copies the ID's characters as they stand, with no terminator and no UUID parsing, so the marker
// is the textual form of the ID and not its 16 bytes.
brisel::Bytes marker_of(std::string_view conversation_id) {
  return brisel::Bytes(conversation_id.begin(), conversation_id.end());
}

}  // namespace

// Only 0 is changed, to 1; a reading of 1 also gives 1, and next_packet_sequence separates such
// ties.
std::uint64_t packet_sequence_from_nanos(std::uint64_t nanos) { return nanos == 0 ? 1 : nanos; }

// Combines the clock with the last value handed out, so the result follows real time when the
// clock advances and counts up by one when it stalls or steps back. A clock error returns before
// the shared value is touched, so a failed call uses up no sequence.
TargetResult<std::uint64_t> next_packet_sequence() {
  // Starts at 0 in each process, so the first call returns the clock reading itself; ordering
  // across restarts therefore rests on the clock alone.
  static std::atomic<std::uint64_t> last{0};
  auto nanos = unix_now_nanos_checked();
  if (!nanos) return Err(nanos.error());
  const std::uint64_t reading = packet_sequence_from_nanos(*nanos);
  std::uint64_t seen = last.load();
  std::uint64_t next = 0;
  // When another thread has stored a value in between, the failed exchange reloads seen, and next
  // is computed again from it. That is what keeps two concurrent callers from leaving with the
  // same number.
  do {
    // With 500 as the last value, a reading of 500 or 480 gives 501 and a reading of 900 gives
    // 900. The test for the maximum keeps seen + 1 from wrapping to 0, which would let the result
    // drop back to the clock reading.
    next = std::max(reading, seen == UINT64_MAX ? seen : seen + 1);
  } while (!last.compare_exchange_weak(seen, next));
  return next;
}

std::uint64_t packet_expiry(std::uint64_t created_at) {
  // Compares by subtracting from the maximum, because adding first would already have wrapped. A
  // created_at of 1000 passes and yields 605800.
  if (created_at > std::numeric_limits<std::uint64_t>::max() - kPacketLifetimeSeconds) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return created_at + kPacketLifetimeSeconds;
}

bool local_device_invites(std::string_view local_identity_id, std::string_view local_device_id,
                          std::string_view peer_identity_id, std::string_view peer_device_id) {
  // Device IDs count only when both sides share one identity, as with two devices of the same
  // account. Identity "A" facing "B" invites whatever the device IDs are; under one identity, "d1"
  // invites "d2".
  if (local_identity_id != peer_identity_id) return bytes_less(local_identity_id, peer_identity_id);
  return bytes_less(local_device_id, peer_device_id);
}

// Starts the pair's group from one of the offered key packages and queues the Welcome as the first
// packet. The cheap refusals come first: unverified contact, existing session, wrong side to
// invite. Only then is the provider loaded and a key package used.
TargetResult<ConversationInvitation> send_conversation_invitation(const AddressBook& book,
                                                                  const SavedContact& contact,
                                                                  secure_store::SecureStore& store,
                                                                  std::vector<PeerKeyPackage> key_packages) {
  // The list is consumed whatever happens.
  auto packages = std::move(key_packages);
  // The user's own other devices are accepted here as well as verified contacts;
  // send_pending_message makes no such exception.
  if (!find_verified_contact(book, contact) && !is_own_device_route(book, contact)) {
    return Err(std::string("The contact identity is not verified."));
  }
  // A second group for the same device pair would compete with the one already in use, so an
  // active session ends the attempt.
  if (contact_has_active_session(book, contact, &store)) {
    return Err(std::string("A secure conversation already exists for this device pair."));
  }
  auto target = messaging_target_for_contact(book, contact);
  if (!target) return Err(target.error());
  // Refers into target, so target has to outlive every use below; the return moves only its pair
  // member.
  const std::string& peer_device_id = target->peer_device.body.device_id;
  // This refusal is a normal waiting state and not a failure of the contact: the other device is
  // the one that has to invite.
  if (!local_device_invites(book.identity_id, book.device_id, contact.zantle_address, peer_device_id)) {
    return Err(std::string(kAwaitingPeerInvitation));
  }
  // An ID already saved with the contact wins, so an existing conversation keeps its history.
  // Otherwise the ID is derived from both identities and both devices.
  const std::string conversation_id =
      contact.conversation_id.empty()
          ? derive_conversation_id(book.identity_id, book.device_id, contact.zantle_address, peer_device_id)
          : contact.conversation_id;
  auto provider = secure_store::load_mls_provider(store, book.identity_id, book.device_id, book.device_keypair.view());
  if (!provider) return Err(provider.error());
  auto chosen = first_valid_peer_key_package(packages, *provider, contact.zantle_address, peer_device_id,
                                             book.device_id, target->peer_device);
  // No usable package among those offered, which includes an empty list, is reported as waiting so
  // that a later attempt can succeed with new ones.
  if (!chosen) {
    return Err(std::string("Waiting for the verified contact's encryption keys. Zantle will retry automatically."));
  }
  auto welcome = create_pairwise_group(*provider, conversation_id, contact.zantle_address, peer_device_id,
                                       target->peer_device, packages[*chosen].bytes);
  if (!welcome) return Err(welcome.error());
  auto created_at = unix_now_checked();
  if (!created_at) return Err(created_at.error());
  auto nanos = next_packet_sequence();
  if (!nanos) return Err(nanos.error());
  const std::string message_id = random_uuid_text();
  auto key = outgoing_packet_key(target->pair);
  if (!key) return Err(key.error());
  auto conversation_uuid = parse_uuid(conversation_id);
  if (!conversation_uuid) return Err(std::string("The conversation ID is invalid."));
  // The message ID is dereferenced unchecked because random_uuid_text has just produced it, while
  // the conversation ID may come from the saved contact and was checked above.
  const mailbox::PacketMetadata metadata{*parse_uuid(message_id), *conversation_uuid,
                                         *nanos, *created_at, packet_expiry(*created_at)};
  auto sealed = mailbox::seal_message_packet(*welcome, metadata, *key);
  if (!sealed) return Err(sealed.error());
  // The user sees a system line with the fixed invitation text under the packet's own message ID,
  // never the Welcome itself.
  const LocalMessage shown{message_id, MessageDirection::System, *created_at, std::string(kInvitationText)};
  // Taken after the group was created, so the state committed with the Welcome is the one that
  // holds the matching group.
  auto state = secure_store::encode_mls_provider_state(*provider);
  if (!state) return Err(state.error());
  const secure_store::OutgoingDeliveryRequest outgoing{peer_device_id, *sealed, static_cast<std::int64_t>(*created_at)};
  auto committed = secure_store::accept_conversation_event(store, conversation_id, message_id, shown,
                                                           marker_of(conversation_id), ByteView(state->view()),
                                                           outgoing, std::nullopt, std::nullopt);
  if (!committed) return Err(committed.error());
  // A repeated event and a missing delivery are told apart, since only a delivery in the outbox
  // means the Welcome will go out.
  if (committed->already_processed) return Err(std::string("This conversation invitation was already queued."));
  if (!committed->delivery) return Err(std::string("The invitation packet was not persisted in the retry queue."));
  // The package bytes can be moved out because the group has already been built from them. The
  // slot is a separate number, so reading it after that move is fine.
  return ConversationInvitation{std::move(target->pair), std::move(*committed->delivery),
                                std::move(packages[*chosen].bytes), conversation_id, packages[*chosen].slot};
}

// Encrypts a message that was saved earlier and turns its pending record into a queued delivery.
// It keeps the message's original ID, so a repeat can be recognised at commit, but takes a new
// creation time and sequence.
TargetResult<PendingSend> send_pending_message(const AddressBook& book, const SavedContact& contact,
                                               secure_store::SecureStore& store, const PendingMessage& message) {
  // An empty conversation ID is allowed because the message may have been written before the
  // conversation existed. A message that names conversation A is refused once the contact is on B,
  // so text never moves silently to another identity, device or conversation.
  if (message.local_identity_id != book.identity_id || message.local_device_id != book.device_id ||
      message.contact_id != contact.id || message.peer_identity_id != contact.zantle_address ||
      (!message.conversation_id.empty() && message.conversation_id != contact.conversation_id)) {
    return Err(std::string(
        "The queued message belongs to a different identity, contact, or device conversation; review it before "
        "resending."));
  }
  // Checked at sending time and not taken from when the message was written, as either the
  // verification or the session may have changed since.
  if (!find_verified_contact(book, contact) || !contact_has_active_session(book, contact, &store)) {
    return Err(std::string("The contact identity or current MLS session is not verified."));
  }
  auto target = messaging_target_for_contact(book, contact);
  if (!target) return Err(target.error());
  auto created_at = unix_now_checked();
  if (!created_at) return Err(created_at.error());
  auto nanos = next_packet_sequence();
  if (!nanos) return Err(nanos.error());
  auto message_uuid = parse_uuid(message.message_id);
  if (!message_uuid) return Err(std::string("The queued message ID is invalid."));
  auto provider = secure_store::load_mls_provider(store, book.identity_id, book.device_id, book.device_keypair.view());
  if (!provider) return Err(provider.error());
  const std::string& peer_device_id = target->peer_device.body.device_id;
  // The ID goes in as text rebuilt from the parsed UUID, matching the UUID in the packet metadata.
  // White space around the content is trimmed here, so the peer receives the trimmed text.
  auto ciphertext = encrypt_application_message(*provider, contact.conversation_id, contact.zantle_address,
                                                peer_device_id, target->peer_device, uuid_text(*message_uuid),
                                                trim_unicode_white_space(message.content));
  if (!ciphertext) return Err(ciphertext.error());
  auto key = outgoing_packet_key(target->pair);
  if (!key) return Err(key.error());
  auto conversation_uuid = parse_uuid(contact.conversation_id);
  if (!conversation_uuid) return Err(std::string("The conversation ID is invalid."));
  const mailbox::PacketMetadata metadata{*message_uuid, *conversation_uuid, *nanos,
                                         *created_at, packet_expiry(*created_at)};
  auto sealed = mailbox::seal_message_packet(*ciphertext, metadata, *key);
  if (!sealed) return Err(sealed.error());
  // Has to follow the encryption: storing the earlier state would let a later load encrypt again
  // from a point already used.
  auto state = secure_store::encode_mls_provider_state(*provider);
  if (!state) return Err(state.error());
  const secure_store::OutgoingDeliveryRequest outgoing{peer_device_id, *sealed, static_cast<std::int64_t>(*created_at)};
  auto committed = secure_store::promote_pending_message(store, message, contact.conversation_id,
                                                         marker_of(contact.conversation_id), ByteView(state->view()),
                                                         outgoing);
  if (!committed) return Err(committed.error());
  // Tested before the delivery, so a repeat gets its own answer and no second packet is returned
  // for sending.
  if (committed->already_processed) {
    return Err(std::string("This message was already committed and will not be sent twice."));
  }
  if (!committed->delivery) return Err(std::string("The local message was saved without a durable network packet."));
  return PendingSend{std::move(target->pair), std::move(*committed->delivery)};
}

// Picks the text by the kind of event and takes ID and time from the envelope. An event with empty
// text still gives a line, since only the kind decides whether there is one.
std::optional<LocalMessage> rich_display_message(const RichEnvelopeV3& envelope, MessageDirection direction) {
  std::optional<std::string> line;
  if (const auto* text = std::get_if<RichEvent::Text>(&envelope.event.value)) {
    line = text->text;
  } else if (const auto* file = std::get_if<RichEvent::Attachment>(&envelope.event.value)) {
    // Without a caption, a file named a.png shows as "Attachment: a.png"; with the caption "Look"
    // that text comes first and the attachment goes on a second line.
    line = file->caption.empty() ? "Attachment: " + file->attachment.name
                                 : file->caption + "\nAttachment: " + file->attachment.name;
  } else if (const auto* reply = std::get_if<RichEvent::Reply>(&envelope.event.value)) {
    line = reply->text;
  } else if (const auto* group = std::get_if<RichEvent::GroupText>(&envelope.event.value)) {
    line = group->text;
  }
  if (!line) return std::nullopt;
  return LocalMessage{envelope.message_id, direction, envelope.created_at_unix, std::move(*line)};
}

TargetResult<QueuedOutgoingDelivery> promote_rich_intent(const AddressBook& book, const SavedContact& contact,
                                                         secure_store::SecureStore& store,
                                                         const attachments::TransferContext& context,
                                                         const rich::Session& session, const RichEnvelopeV3& envelope,
                                                         std::vector<secure_store::ExtensionWrite> updates,
                                                         std::vector<std::string> removals,
                                                         const CredentialVerifier& verify) {
  auto target = messaging_target_for_contact(book, contact);
  if (!target) return Err(target.error());
  // Returns before anything is encrypted or staged, which is why the saved intent can be tried
  // again later.
  if (!contact_has_active_session(book, contact, &store)) {
    return Err(std::string("The verified MLS session is not ready; the rich intent remains saved."));
  }
  auto provider = secure_store::load_mls_provider(store, book.identity_id, book.device_id, book.device_keypair.view());
  if (!provider) return Err(provider.error());
  const std::string& peer_device_id = target->peer_device.body.device_id;
  auto ciphertext = fan_out_rich_event(*provider, context.conversation_id, contact.zantle_address, peer_device_id,
                                       target->peer_device, envelope, verify);
  if (!ciphertext) return Err(ciphertext.error());
  auto created_at = unix_now_checked();
  if (!created_at) return Err(created_at.error());
  auto message_uuid = parse_uuid(envelope.message_id);
  if (!message_uuid) return Err(std::string("The rich intent ID is invalid."));
  auto conversation_uuid = parse_uuid(context.conversation_id);
  if (!conversation_uuid) return Err(std::string("The rich conversation ID is invalid."));
  auto nanos = next_packet_sequence();
  if (!nanos) return Err(std::string(kSendClockInvalid));
  const auto* typing = std::get_if<RichEvent::Typing>(&envelope.event.value);
  // A typing event carries its own short deadline into the packet; other events get the usual
  // lifetime. At a clock of 1000, a typing deadline of 1008 is kept, while a text expires at
  // 605800.
  const std::uint64_t expires_at = typing ? typing->expires_at_unix : packet_expiry(*created_at);
  // A deadline equal to the current second already counts as expired, so a typing event due at
  // 1000 is dropped when the clock reads 1000.
  if (expires_at <= *created_at) return Err(std::string("The transient rich event expired before sending."));
  auto key = outgoing_packet_key(target->pair);
  if (!key) return Err(key.error());
  const mailbox::PacketMetadata metadata{*message_uuid, *conversation_uuid, *nanos, *created_at, expires_at};
  auto sealed = mailbox::seal_message_packet(*ciphertext, metadata, *key);
  if (!sealed) return Err(sealed.error());
  // Measures the sealed bytes, not the base64url text kept in the receipt, and comes before the
  // commit so that an oversized event changes no stored state.
  if (sealed->size() > rich::kMaxPacketBytes) {
    return Err(std::string(
        "The encrypted private message exceeds the network record budget; the original draft was kept."));
  }
  auto transcript_hash = rich_transcript_hash(session.negotiation.transcript);
  if (!transcript_hash) return Err(transcript_hash.error());
  // The receipt keeps the exact sealed packet and the hash of the transcript it was sent under,
  // starting in the "queued" state.
  const rich::PacketRecord receipt{1, context, envelope.message_id, brisel::encode_base64url(*sealed),
                                   std::nullopt, std::nullopt, "queued", *transcript_hash};
  auto receipt_json = records::encode_record_compact(receipt);
  if (!receipt_json) return Err(std::string(rich::kRichEncodeFailed));
  updates.push_back(
      secure_store::ExtensionWrite{rich::receipt_record_id(envelope.message_id), brisel::SecretBytes(receipt_json->bytes())});
  // Receipt and session join the caller's own writes in one list, so the batch below stores them
  // together or not at all.
  if (auto r = rich::stage_rich_session(updates, rich::session_record_id(context.conversation_id), session); !r) {
    return Err(r.error());
  }
  // The provider stays with this connection once the commit seals it: the next load takes it back
  // instead of decoding the row again.
  auto state = secure_store::encode_mls_provider_to_keep(store, std::move(*provider));
  // The provider has been moved away by now, so nothing below may use it.
  if (!state) return Err(state.error());
  const auto shown = rich_display_message(envelope, MessageDirection::Outgoing);
  // Typing and read events set the batch's media flag although neither carries a file.
  const bool bulk = typing || std::holds_alternative<RichEvent::Read>(envelope.event.value);
  std::optional<secure_store::ExtensionBatch> batch(std::in_place);
  batch->media = bulk;
  batch->updates.push_back(secure_store::ExtensionUpdate{rich::rich_scope(book.identity_id, book.device_id),
                                                        std::move(updates), std::move(removals)});
  const secure_store::OutgoingDeliveryRequest outgoing{peer_device_id, *sealed, static_cast<std::int64_t>(*created_at)};
  auto committed = secure_store::accept_conversation_event(store, context.conversation_id, envelope.message_id, shown,
                                                           marker_of(context.conversation_id),
                                                           ByteView(state->view()), outgoing, std::nullopt, batch);
  if (!committed) return Err(committed.error());
  // A missing delivery is taken as a repeat of an event already committed, so the caller gets an
  // error and not a second packet.
  if (!committed->delivery) {
    return Err(std::string("The rich event was already committed; existing state was preserved."));
  }
  return std::move(*committed->delivery);
}

}  // namespace zantle
