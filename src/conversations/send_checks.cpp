/*
 * Decides whether a rich event may be queued for a contact and whether a sealed delivery may still
 * go out. The queue gate checks the pair's stored session, rosters and negotiation first, then
 * builds a worst-case envelope to see that the event fits. The delivery gate works back from a
 * delivery's message ID to its receipt or packet record, and compares that with the current
 * context, session, peer offer and intent. Answers shared by one contact's deliveries are kept in
 * a lazily filled cache, which is right only while the store, book and contact stay unchanged.
 */
#include "src/conversations/send_checks.hpp"

#include <map>
#include <utility>

#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/rich_records.hpp"

namespace zantle {
namespace {

using brisel::Err;

}  // namespace

// The descriptor's own validation runs first, so a malformed one is refused with the validator's
// message and the layout message is left for descriptors that are otherwise valid. A valid
// descriptor with 4096-byte chunks, for example, fails only at the second test.
EventResult<void> require_network_attachment_layout(const RichAttachment& descriptor) {
  if (auto c = validate_rich_attachment(descriptor); !c) return c;
  if (descriptor.chunk_bytes != 6144) {
    return Err(std::string("This attachment uses an older unsupported network layout; its local copy was kept."));
  }
  return {};
}

namespace {

// The pair's session, rosters and negotiation, and the capability when one is named.
EventResult<void> check_rich_pair(const AddressBook& book, const SavedContact& contact,
                                  secure_store::SecureStore& store, std::optional<RichCapability> needed) {
  auto context = messaging_context_for_contact(book, contact);
  if (!context) return Err(context.error());
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto session = rich::load_rich_session(store, scope, rich::session_record_id(context->conversation_id));
  if (!session) return Err(session.error());
  // The load succeeds with nothing when no session is stored, so absence needs its own refusal
  // here, apart from a read failure.
  if (!*session) return Err(std::string("Finish the current private contact exchange before sending."));
  if (!book.device_roster) return Err(std::string("The local roster is unavailable."));
  if (!contact.peer_roster) return Err(std::string("The peer roster is unavailable."));
  const rich::NegotiationState& negotiation = (*session)->negotiation;
  // The stored negotiation is checked against the rosters the book and contact hold at this
  // moment, which is why both were required to exist just above.
  if (auto c = check_rich_negotiation(negotiation, *book.device_roster, *contact.peer_roster, context->conversation_id);
      !c) {
    return Err(c.error());
  }
  // With no capability named, a ready negotiation is enough. A named one must also have been
  // negotiated, and both refusals share one message because the user's remedy is the same.
  if (!negotiation_is_ready(negotiation) || (needed && !negotiation_allows(negotiation, *needed))) {
    return Err(std::string("Update and exchange private contact codes on both devices before sending this message."));
  }
  return {};
}

}  // namespace

EventResult<void> check_rich_contact_sendable(const AddressBook& book, const SavedContact& contact,
                                              secure_store::SecureStore& store, const RichEvent& event) {
  return check_rich_pair(book, contact, store, rich::required_rich_capability(event.kind_index()));
}

bool rich_session_ready(const AddressBook& book, const SavedContact& contact, secure_store::SecureStore& store,
                        RichCapability capability) {
  return check_rich_pair(book, contact, store, capability).has_value();
}

EventResult<void> check_rich_event_fits(const AddressBook& book, const RichEvent& event) {
  if (const auto* file = std::get_if<RichEvent::Attachment>(&event.value)) {
    if (auto c = require_network_attachment_layout(file->attachment); !c) return Err(c.error());
  }
  // The probe carries the current time, so a failing clock refuses the event before anything is
  // encoded.
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  // The probe's ID and counters are as long as their JSON forms get, so the real envelope of
  // this event is never longer than the probe.
  const RichEnvelopeV3 probe{3, std::string(kProbeMessageId), book.identity_id, book.device_id, kProbeCounter,
                             kProbeCounter, *now, event};
  // Only success or failure of the encoding matters; the bytes are dropped. Validation runs first
  // so that an invalid event is reported as such and not as an encoding failure.
  const CredentialVerifier verify = identity_credential_verifier();
  if (auto c = validate_rich_envelope(probe, verify); !c) return Err(c.error());
  auto encoded = encode_rich_envelope(probe, verify);
  if (!encoded) return Err(encoded.error());
  return {};
}

EventResult<void> check_rich_event_sendable(const AddressBook& book, const SavedContact& contact,
                                            secure_store::SecureStore& store, const RichEvent& event) {
  // The pair is checked first, so when both halves would refuse, the caller sees the session's
  // message and not the one about size or layout.
  if (auto c = check_rich_contact_sendable(book, contact, store, event); !c) return c;
  return check_rich_event_fits(book, event);
}

EventResult<bool> delivery_still_eligible(const AddressBook& book, const SavedContact& contact,
                                          secure_store::SecureStore& store, const StoredOutgoingDelivery& delivery,
                                          AttachmentServices& attachments, GroupEvents& groups) {
  // The temporary object lives for this one call, so nothing is cached between calls, and the
  // privacy settings are read from the store if the check gets as far as needing them.
  return DeliveryEligibility(book, contact, store, attachments, groups).delivery_still_eligible(delivery);
}

// Each part is filled the first time a delivery reaches it, in the order the checks run, and keeps
// its answer (a refusal included) for the deliveries after it.
struct DeliveryEligibility::Shared {
  std::string scope;
  // Two levels: an empty optional means not yet asked, while a held result may itself be a failure
  // that later deliveries reuse without asking again.
  std::optional<RichResult<attachments::TransferContext>> context;
  // The stored session and its transcript hash: an error, or both.
  std::optional<EventResult<std::pair<rich::Session, std::string>>> session;
  // The peer offer, the rosters and the negotiation's context: an error, false (stale) or true.
  std::optional<EventResult<bool>> negotiation;
  std::optional<EventResult<Privacy>> privacy;
  // Answers by message ID, each with the delivery it was given for.
  std::map<std::string, std::pair<StoredOutgoingDelivery, EventResult<bool>>, std::less<>> verdicts;
};

DeliveryEligibility::DeliveryEligibility(const AddressBook& book, const SavedContact& contact,
                                         secure_store::SecureStore& store, AttachmentServices& attachments,
                                         GroupEvents& groups, const Privacy* privacy)
    : book_(book),
      contact_(contact),
      store_(store),
      attachments_(attachments),
      groups_(groups),
      shared_(std::make_unique<Shared>()) {
  shared_->scope = rich::rich_scope(book.identity_id, book.device_id);
  // Filling the optional here makes check_once skip its own load of the settings.
  if (privacy) shared_->privacy.emplace(*privacy);
}

// Defined after Shared is complete, because the unique_ptr member cannot destroy a type that is
// only declared, as it is in the header.
DeliveryEligibility::~DeliveryEligibility() = default;
DeliveryEligibility::DeliveryEligibility(DeliveryEligibility&&) noexcept = default;

EventResult<bool> DeliveryEligibility::delivery_still_eligible(const StoredOutgoingDelivery& delivery) {
  auto& verdicts = shared_->verdicts;
  // The ID alone is not enough for a cached answer: a delivery with the same ID but different
  // content is checked again, and its verdict then replaces the earlier one.
  if (auto it = verdicts.find(delivery.message_id); it != verdicts.end() && it->second.first == delivery) {
    return it->second.second;
  }
  auto verdict = check_once(delivery);
  verdicts.insert_or_assign(delivery.message_id, std::pair{delivery, verdict});
  return verdict;
}

// Runs from the checks all recorded deliveries share to those of the single intent. False means
// the delivery is stale; an error means the question could not be answered, so callers must keep
// the two apart.
EventResult<bool> DeliveryEligibility::check_once(const StoredOutgoingDelivery& delivery) {
  const AddressBook& book = book_;
  const SavedContact& contact = contact_;
  secure_store::SecureStore& store = store_;
  Shared& shared = *shared_;
  const std::string& scope = shared.scope;
  auto receipt = read_rich_record<rich::PacketRecord>(store, scope, rich::receipt_record_id(delivery.message_id));
  if (!receipt) return Err(receipt.error());
  // The chunk packet record decides only for a delivery without a receipt or without an intent, so
  // it is read only then: an ordinary message's delivery, checked every tick, holds both.
  std::optional<std::optional<rich::PacketRecord>> packet;
  // The outer optional records that the read was made, the inner one whether a record exists. A
  // second call therefore costs nothing after a successful read.
  const auto read_packet = [&]() -> EventResult<void> {
    if (packet) return {};
    auto read = read_rich_record<rich::PacketRecord>(store, scope, rich::packet_record_id(delivery.message_id));
    if (!read) return Err(read.error());
    packet.emplace(std::move(*read));
    return {};
  };
  // With neither a receipt nor a packet record there is nothing to compare with the session, so
  // the delivery passes here and even the size limit below does not apply to it.
  if (!*receipt) {
    if (auto r = read_packet(); !r) return Err(r.error());
    if (!*packet) return true;
  }
  if (delivery.packet.size() > rich::kMaxPacketBytes) return false;
  // A context that cannot be built counts as stale, not as an error, and that failure is kept for
  // the contact's later deliveries.
  if (!shared.context) shared.context = messaging_context_for_contact(book, contact);
  if (!*shared.context) return false;
  const attachments::TransferContext& context = **shared.context;
  const rich::PacketRecord& record = *receipt ? **receipt : **packet;  // one of them is held
  if (!(record.context == context)) return false;
  if (!shared.session) {
    // Called at once, so that every early return inside becomes the cached value. A missing
    // session is an error here, unlike a missing peer offer further down, which is merely stale.
    shared.session = [&]() -> EventResult<std::pair<rich::Session, std::string>> {
      auto session = rich::load_rich_session(store, scope, rich::session_record_id(context.conversation_id));
      if (!session) return Err(session.error());
      if (!*session) return Err(std::string("The rich session is unavailable."));
      auto transcript_hash = rich_transcript_hash((*session)->negotiation.transcript);
      if (!transcript_hash) return Err(transcript_hash.error());
      return std::pair{std::move(**session), std::move(*transcript_hash)};
    }();
  }
  if (!*shared.session) return Err(shared.session->error());
  const rich::NegotiationState& negotiation = (*shared.session)->first.negotiation;
  const std::string& transcript_hash = (*shared.session)->second;
  // The record keeps the hash of the transcript it was made under, so a packet from before a
  // renegotiation that changed the transcript stops here.
  if (transcript_hash != record.transcript_hash) return false;
  if (!shared.negotiation) {
    shared.negotiation = [&]() -> EventResult<bool> {
      auto peer_offer = rich::load_rich_offer(store, scope, "offer-peer-" + context.peer_device_id);
      if (!peer_offer) return Err(peer_offer.error());
      if (!*peer_offer) return false;
      if (!rich::offer_hash_matches((*shared.session)->first, **peer_offer)) return false;
      if (!book.device_roster) return Err(std::string("The local roster is unavailable."));
      if (!contact.peer_roster) return Err(std::string("The peer roster is unavailable."));
      if (!check_rich_negotiation(negotiation, *book.device_roster, *contact.peer_roster, context.conversation_id)) {
        return false;
      }
      return true;
    }();
  }
  // Returned unchanged, since the cached value already holds either the error or the false that
  // this delivery should get.
  if (!*shared.negotiation || !**shared.negotiation) return *shared.negotiation;
  auto intent = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(delivery.message_id));
  if (!intent) return Err(intent.error());
  // Without an intent the delivery can only be judged by its packet record. A receipt with neither
  // of them has already matched the session and passes.
  if (!*intent) {
    if (auto r = read_packet(); !r) return Err(r.error());
    if (!*packet) return true;
    const rich::PacketRecord& chunk = **packet;
    if (chunk.attachment_id && attachments_.attachment_held(store, context, *chunk.attachment_id)) return false;
    if (!negotiation_allows(negotiation, RichCapability::Attachments)) return false;
    if (!chunk.attachment_id) return true;
    // A chunk depends on the intent that announced its attachment: once that intent is gone or
    // canceled, its remaining chunks are stale too.
    auto owner = attachment_intent_for(book, store, *chunk.attachment_id);
    if (!owner) return Err(owner.error());
    if (!*owner) return false;
    auto announcing = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(**owner));
    if (!announcing) return Err(announcing.error());
    return *announcing && !(*announcing)->canceled;
  }
  const rich::Intent& held = **intent;
  const RichEvent& event = held.envelope.event;
  const auto* file = std::get_if<RichEvent::Attachment>(&event.value);
  if (file && !require_network_attachment_layout(file->attachment)) return false;
  // Loaded before the event's kind is looked at, so a failed read gives an error for ordinary
  // messages as well as for indicators.
  if (!shared.privacy) shared.privacy = load_privacy_settings(book, store);
  if (!*shared.privacy) return Err(shared.privacy->error());
  const Privacy& privacy = **shared.privacy;
  if (std::holds_alternative<RichEvent::Read>(event.value) && !privacy.read_receipts) return false;
  if (const auto* typing = std::get_if<RichEvent::Typing>(&event.value)) {
    if (!privacy.typing_indicators) return false;
    auto now = unix_now_checked();
    if (!now) return Err(now.error());
    // The expiry second itself is too late: a typing event expiring at 100 goes out at 99 but is
    // stale at 100.
    if (typing->expires_at_unix <= *now) return false;
  }
  if (held.canceled) return false;
  // The receipt was matched above; the intent holds its own transcript hash and must agree with
  // the same session.
  if (held.transcript_hash != transcript_hash) return false;
  if (!negotiation_is_ready(negotiation)) return false;
  // The generation must be the one on this device's side of the transcript, which is the
  // initiator's or the responder's depending on who began the negotiation.
  if (held.envelope.generation != local_transcript_side(negotiation).generation) return false;
  // The attachment and group services are asked last, after the checks that need only the intent,
  // the negotiation and the settings. A group refusal of any kind becomes false and its message is
  // dropped.
  if (file && !attachments_.outgoing_transfer_available(store, context, file->attachment.attachment_id)) return false;
  if (is_group_event(held.envelope) && !groups_.authorize_copy_out(book, contact, store, held.envelope)) return false;
  return true;
}

EventResult<std::optional<std::string>> attachment_intent_for(const AddressBook& book,
                                                              secure_store::SecureStore& store,
                                                              std::string_view attachment_id) {
  // The lookup uses this identity and device's own scope, so an attachment recorded under another
  // scope gives none.
  auto owner = rich::load_attachment_intent(store, rich::rich_scope(book.identity_id, book.device_id), attachment_id);
  if (!owner) return Err(owner.error());
  return std::move(*owner);
}

}  // namespace zantle
