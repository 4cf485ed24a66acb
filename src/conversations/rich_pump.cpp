/*
 * Queues outgoing rich events as stored intents and later moves them, pair by pair, towards the
 * delivery outbox. Queueing checks an event, gives it the session's next sequence number and
 * commits the intent with everything it changes; pumping then sends a due negotiation frame,
 * promotes the pair's pending intents and offers attachment chunks. The scope's "index" record
 * ties the two together: its sets name the pending intents, the indicators and the chunk packets,
 * and it is rewritten whole, so code holding a copy must keep it in step with the store. Privacy
 * settings are checked when an indicator is queued, and again when they are saved and when a pump
 * pass begins.
 */
#include "src/conversations/rich_pump.hpp"

#include <algorithm>

#include "brisel-tools/src/log.hpp"
#include "src/conversations/conversation_sending.hpp"
#include "src/conversations/history_journal.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/record_nonces.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/mailbox/packets.hpp"
#include "src/secure_store/delivery.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/delivery.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/pending_queue.hpp"

namespace zantle {
namespace {

using brisel::Err;

// Only adds to `writes`; nothing reaches the store until the caller commits. A value that cannot
// be encoded leaves `writes` as it was.
template <class T>
EventResult<void> stage_json(std::vector<secure_store::ExtensionWrite>& writes, std::string id, const T& value) {
  auto json = records::encode_record_compact(value);
  if (!json) return Err(std::string(rich::kRichEncodeFailed));
  writes.push_back(secure_store::ExtensionWrite{std::move(id), brisel::SecretBytes(json->bytes())});
  return {};
}

// For changes within a single scope. queue_rich_intent also touches the upload's and the journal's
// updates, so it builds its own list and commits that instead.
EventResult<void> commit_scope(secure_store::SecureStore& store, std::string scope,
                               std::vector<secure_store::ExtensionWrite> writes, std::vector<std::string> removals) {
  secure_store::ExtensionUpdate update{std::move(scope), std::move(writes), std::move(removals)};
  return secure_store::commit_extension_updates(store, std::span<const secure_store::ExtensionUpdate>(&update, 1));
}

// Names the marker that ties a visible message to the one read receipt queued for it: conversation
// "c" and message "m" give "read-target-c-m". The marker's value is the receipt's own message id.
std::string read_target_id(std::string_view conversation_id, std::string_view target) {
  return "read-target-" + std::string(conversation_id) + "-" + std::string(target);
}

// An intent names its contact by the unsigned contact number; saved contacts are numbered from 1.
std::uint32_t intent_contact_number(const SavedContact& contact) { return static_cast<std::uint32_t>(contact.id); }

// Indicators are the events the privacy settings can switch off. Their ids go into the index's
// `indicators` set besides `pending`, which is how retire_stale_indicator_intents finds them.
bool is_indicator(const RichEvent& event) {
  return std::holds_alternative<RichEvent::Read>(event.value) || std::holds_alternative<RichEvent::Typing>(event.value);
}

// The scope's queue index, kept under the sealing nonce of its record: every pair of a pump tick
// reads it, and it changes only when an intent is queued, promoted or acknowledged (each write
// seals afresh, so the next read misses).
struct IndexKey {
  // Needed beside the nonce: scopes without an index record all give the same zero-length nonce,
  // and only the scope keeps them apart.
  std::string scope;
  // Holds what RecordNonceReader::append writes: two length bytes, low byte first, then the nonce.
  // A 24-byte nonce makes 26 bytes here, and an absent record makes two zero bytes.
  brisel::Bytes nonce;
  // The cache is a std::map, which needs an order over its keys; the defaulted one compares the
  // scope first, then the nonce.
  auto operator<=>(const IndexKey&) const = default;
};

// The value is itself optional, so "no index record" is remembered as well. It stops matching at
// the first write, which gives the record a nonce. With 16 entries held, the next one kept empties
// the map first.
NonceKeyedCache<IndexKey, std::optional<rich::RichIndex>, 16> pump_indexes;

// A hit costs a nonce read in place of loading the record. The caller gets its own copy either
// way, so the pump may erase from its queue without changing what the cache holds.
secure_store::StoreResult<std::optional<rich::RichIndex>> load_pump_index(secure_store::SecureStore& store,
                                                                         const std::string& scope) {
  IndexKey key{scope, {}};
  RecordNonceReader nonces(store, scope);
  if (auto r = nonces.append(key.nonce, "index"); !r) return Err(r.error());
  // Two levels of optional: an empty outer one is a cache miss, while an empty inner one is a
  // remembered answer that the scope has no index.
  if (auto kept = pump_indexes.find(key)) return std::move(*kept);
  auto index = rich::load_rich_index(store, scope);
  if (!index) return Err(index.error());
  // The nonce was read before the record: a write in between leaves an entry under a nonce no
  // record holds any more, which is never found.
  pump_indexes.keep(std::move(key), *index);
  return index;
}

}  // namespace

// Defaults stand in only for a record that was never saved. A failed read is returned as an error,
// so it is not mistaken for settings left at their defaults.
EventResult<Privacy> load_privacy_settings(const AddressBook& book, secure_store::SecureStore& store) {
  auto stored = read_rich_record<Privacy>(store, rich::rich_scope(book.identity_id, book.device_id), "privacy");
  if (!stored) return Err(stored.error());
  return stored->value_or(default_privacy());
}

// The settings are committed before the indicators they forbid are retired. If retiring fails, the
// caller gets an error though the new settings are already stored; the next begin_rich_pump_pass
// runs the same retirement again.
EventResult<void> save_privacy_settings(const AddressBook& book, secure_store::SecureStore& store,
                                        const Privacy& privacy) {
  if (auto c = check_privacy_retention(privacy.retention_seconds); !c) return Err(std::move(c.error()));
  std::vector<secure_store::ExtensionWrite> writes;
  if (auto r = stage_json(writes, "privacy", privacy); !r) return r;
  if (auto r = commit_scope(store, rich::rich_scope(book.identity_id, book.device_id), std::move(writes), {}); !r) {
    return r;
  }
  return retire_stale_indicator_intents(book, store, privacy.read_receipts, privacy.typing_indicators);
}

// Returns the id the event is queued under: `message_id`, or the earlier receipt's id when the
// message was already marked read. `groups` may be null except for group events, and `attachments`
// except for attachment events. The rich records are only staged along the way and committed at
// the very end, so an error before that leaves no intent queued.
EventResult<std::string> queue_rich_intent(const AddressBook& book, const SavedContact& contact,
                                           secure_store::SecureStore& store, std::string_view message_id,
                                           RichEvent event, GroupEvents* groups, AttachmentServices* attachments) {
  // The id must equal its own canonical spelling, not merely parse. It becomes part of record
  // names and is compared as text, so two spellings of one UUID would count as two messages.
  auto parsed = parse_uuid(message_id);
  if (!parsed || uuid_text(*parsed) != message_id) return Err(std::string("A canonical message intent is required."));
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  const std::string intent_id = rich::intent_record_id(message_id);
  auto existing = read_rich_record<rich::Intent>(store, scope, intent_id);
  if (!existing) return Err(existing.error());
  // A repeated call with the same id, recipient and event succeeds without taking another sequence
  // number. This comes before the sendability and privacy checks, so a repeat still succeeds when
  // those have changed since. The same id with anything else is refused, as an intent's content
  // never changes.
  if (*existing) {
    const rich::Intent& held = **existing;
    if (held.contact_id == intent_contact_number(contact) && held.context.peer_identity_id == contact.zantle_address &&
        held.envelope.event == event) {
      return std::string(message_id);
    }
    return Err(std::string("This immutable rich intent belongs to different content or recipient."));
  }
  if (auto c = check_rich_event_sendable(book, contact, store, event); !c) return Err(c.error());
  const bool group_event = is_group_event(RichEnvelopeV3{3, {}, {}, {}, 0, 0, 0, event});
  if (group_event) {
    if (!groups) return Err(std::string("Group events are queued by the private groups."));
    if (auto a = groups->authorize_copy_out(book, contact, store, RichEnvelopeV3{3, {}, {}, {}, 0, 0, 0, event}); !a) {
      return Err(a.error());
    }
  }
  // A membership snapshot changes the group state, not the pair's history.
  const bool membership = std::holds_alternative<RichEvent::GroupMembership>(event.value);
  const auto* attached = std::get_if<RichEvent::Attachment>(&event.value);
  // The event is moved into its envelope below: keep what is needed of it.
  const bool file = attached != nullptr;
  if (file && !attachments) return Err(std::string(AttachmentServices::kUnavailable));
  const std::string attachment_id = file ? attached->attachment.attachment_id : std::string();
  auto loaded = load_rich_session(book, contact, store);
  if (!loaded) return Err(loaded.error());
  rich::Session session = std::move(loaded->session);
  const attachments::TransferContext& context = loaded->context;
  // A repeat of a queued intent has returned above, so a hit here means the id is already used by
  // other history of the conversation.
  auto processed = secure_store::is_event_processed(store, context.conversation_id, message_id);
  if (!processed) return Err(processed.error());
  if (*processed) return Err(std::string("This message identifier already belongs to existing conversation history."));
  // An event that needs no capability only requires a finished negotiation; one that needs a
  // capability also requires the negotiation to allow it.
  const auto needed = rich::required_rich_capability(event.kind_index());
  if (!negotiation_is_ready(session.negotiation) || (needed && !negotiation_allows(session.negotiation, *needed))) {
    return Err(std::string("Rich messaging is not enabled for this verified device pair; the draft was kept."));
  }
  auto privacy = load_privacy_settings(book, store);
  if (!privacy) return Err(privacy.error());
  if ((std::holds_alternative<RichEvent::Read>(event.value) && !privacy->read_receipts) ||
      (std::holds_alternative<RichEvent::Typing>(event.value) && !privacy->typing_indicators)) {
    return Err(std::string("This private receipt or typing indicator is disabled."));
  }
  // This single reading dates the envelope, the projection change and the history entry, so the
  // three agree.
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  const bool indicator = is_indicator(event);
  const auto* read = std::get_if<RichEvent::Read>(&event.value);
  // `read` points into `event`, which is moved into the envelope just below. The target id is
  // copied here, and from then on `read` is only tested for null, never followed.
  const std::string read_target = read ? read->target_message_id : std::string();
  RichEnvelopeV3 envelope{3,
                          std::string(message_id),
                          book.identity_id,
                          book.device_id,
                          local_transcript_side(session.negotiation).generation,
                          session.next_sequence,
                          *now,
                          std::move(event)};
  const CredentialVerifier verify = identity_credential_verifier();
  if (auto c = validate_rich_envelope(envelope, verify); !c) return Err(c.error());
  // The encoded bytes are dropped; only the error matters. An envelope that cannot be encoded is
  // refused now, while the caller can still react, rather than when the pump reaches it.
  if (auto e = encode_rich_envelope(envelope, verify); !e) return Err(e.error());
  // Comes after the envelope has read `next_sequence` and passed validation. The change stays in
  // this local session until the final commit, so each early return below leaves the stored
  // session untouched.
  auto taken = rich::take_next_sequence(session);
  if (!taken) return Err(taken.error());
  auto projection = load_rich_projection(book, store, context, session);
  if (!projection) return Err(projection.error());
  // The decoded history: its texts go with it, on every return.
  const records::WipedOnExit wipe_projection(*projection);
  std::vector<secure_store::ExtensionWrite> writes;
  std::vector<std::string> removals;
  if (read) {
    if (!find_projection_message(*projection, read_target)) {
      return Err(std::string("The visible message is unavailable for a read receipt."));
    }
    auto marker = rich::load_rich_text_value(store, scope, read_target_id(context.conversation_id, read_target));
    if (!marker) return Err(marker.error());
    // One receipt per message: if r1 already marked this message, queueing r2 returns r1 and
    // writes nothing, so the sequence number taken above is not used up.
    if (*marker) return std::move(**marker);
  }
  const bool typing = std::holds_alternative<RichEvent::Typing>(envelope.event.value);
  // A delete of a message whose attachment is still queued cancels that attachment's intent.
  std::optional<rich::Intent> canceled_file;
  // The test looks at the intent record, not at the pending set, so an attachment already promoted
  // is marked canceled too if its record is still held. That mark is what makes pump_rich_packets
  // drop its queued chunks and start no new ones.
  if (const auto* del = std::get_if<RichEvent::Delete>(&envelope.event.value)) {
    auto target = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(del->target_message_id));
    if (!target) return Err(target.error());
    if (*target && (*target)->context == context &&
        std::holds_alternative<RichEvent::Attachment>((*target)->envelope.event.value)) {
      canceled_file = std::move(**target);
      canceled_file->canceled = true;
    }
  }
  // Typing and membership events leave the projection alone, so they skip both this step and the
  // saving of it further down.
  if (!typing && !membership) {
    auto applied = rich::apply_rich_event(*projection, envelope, *now, verify);
    if (!applied) return Err(applied.error());
  }
  auto index = rich::load_rich_index(store, scope);
  if (!index) return Err(index.error());
  rich::RichIndex queue = index->value_or(rich::RichIndex{});
  if (auto room = rich::check_queue_room(queue, indicator); !room) return Err(room.error());
  // Deleting attachment message a, still pending, with delete d turns pending {a} into {d}: the
  // delete goes out and the attachment's announcement does not.
  queue.pending.items.insert(std::string(message_id));
  if (canceled_file) queue.pending.items.erase(canceled_file->envelope.message_id);
  // An indicator stands in both sets. Promotion takes it out of `pending` only, so it can still be
  // found and canceled afterwards.
  if (indicator) queue.indicators.items.insert(std::string(message_id));
  auto transcript_hash = rich_transcript_hash(session.negotiation.transcript);
  if (!transcript_hash) return Err(transcript_hash.error());
  // The hash ties the intent to the negotiation it was accepted under: the pump passes over
  // intents whose hash differs from the session's. The envelope is copied, since the history entry
  // below still needs it.
  const rich::Intent intent{1, intent_contact_number(contact), context, envelope, *transcript_hash, false, false};
  if (auto r = stage_json(writes, intent_id, intent); !r) return Err(r.error());
  if (auto r = rich::stage_rich_session(writes, rich::session_record_id(context.conversation_id), session); !r) {
    return Err(r.error());
  }
  if (canceled_file) {
    if (auto r = stage_json(writes, rich::intent_record_id(canceled_file->envelope.message_id), *canceled_file); !r) {
      return Err(r.error());
    }
  }
  if (file) {
    // An attachment draft belongs to one message. The marker holds that message's id, and a second
    // message naming the same draft is refused.
    auto marker = rich::load_attachment_intent(store, scope, attachment_id);
    if (!marker) return Err(marker.error());
    if (*marker && **marker != message_id) {
      return Err(std::string("This attachment draft was already accepted as another message."));
    }
    if (auto r = rich::stage_rich_text_value(writes, "attachment-intent-" + attachment_id, message_id); !r) {
      return Err(r.error());
    }
  }
  // Written together with the receipt's intent, so a later receipt for this message finds the
  // marker and returns this id.
  if (read) {
    if (auto r = rich::stage_rich_text_value(writes, read_target_id(context.conversation_id, read_target), message_id);
        !r) {
      return Err(r.error());
    }
  }
  if (auto r = stage_json(writes, "index", queue); !r) return Err(r.error());
  if (!typing && !membership) {
    // Measured after the event was applied, so the limit covers the history as it would be saved,
    // new event included.
    if (auto c = rich::check_rich_projection_quota(*projection, verify); !c) return Err(c.error());
    if (auto r = stage_rich_projection(writes, removals, context, *projection); !r) {
      return Err(r.error());
    }
  }
  // The upload's acceptance comes back as an update to commit, not as a finished write, so it can
  // go into the same commit as the message that announces it.
  std::optional<secure_store::ExtensionUpdate> accepted_upload;
  if (file) {
    auto accepted = attachments->accept_attachment_draft(book, store, attachment_id, contact.id, message_id);
    if (!accepted) return Err(accepted.error());
    accepted_upload = std::move(*accepted);
  }
  auto journal = stage_history_entry(book, context, store, envelope, HistoryDirection::Outgoing, *now);
  if (!journal) return Err(journal.error());
  std::vector<secure_store::ExtensionUpdate> updates;
  updates.push_back(secure_store::ExtensionUpdate{scope, std::move(writes), std::move(removals)});
  if (accepted_upload) updates.push_back(std::move(*accepted_upload));
  // An empty journal result, or one with neither writes nor removals, adds no update to the
  // commit.
  if (*journal && !((*journal)->writes.empty() && (*journal)->removals.empty())) updates.push_back(std::move(**journal));
  // One call for the rich records, the upload and the history entry, so none of them is committed
  // on its own.
  if (auto r = secure_store::commit_extension_updates(store, updates); !r) return Err(r.error());
  return std::string(message_id);
}

// Walks the `indicators` set rather than `pending`, so receipts and typing events already promoted
// are canceled too. Each one is committed by itself: after an error midway, those before it stay
// retired and the rest wait for the next call.
EventResult<void> retire_stale_indicator_intents(const AddressBook& book, secure_store::SecureStore& store,
                                                 bool read_receipts, bool typing_indicators) {
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto index = rich::load_rich_index(store, scope);
  if (!index) return Err(index.error());
  if (!*index) return {};
  rich::RichIndex queue = std::move(**index);
  // Copied because the loop erases from the set it would otherwise be walking.
  const std::vector<std::string> ids(queue.indicators.items.begin(), queue.indicators.items.end());
  for (const auto& id : ids) {
    auto held = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(id));
    if (!held) return Err(held.error());
    // An index entry without its intent record means the two disagree, which stops the whole call.
    // Code that removes an indicator's record must take its id out of the set in the same commit.
    if (!*held) return Err(std::string(rich::text::kIndicatorMissing));
    rich::Intent intent = std::move(**held);
    bool retire = false;
    if (std::holds_alternative<RichEvent::Read>(intent.envelope.event.value)) {
      retire = !read_receipts;
    } else if (const auto* t = std::get_if<RichEvent::Typing>(&intent.envelope.event.value)) {
      // With typing enabled, only the expiry decides. It is inclusive: an event expiring at 100 is
      // retired when the clock reads 100.
      retire = !typing_indicators;
      if (!retire) {
        auto now = unix_now_checked();
        if (!now) return Err(now.error());
        retire = t->expires_at_unix <= *now;
      }
    }
    if (!retire) continue;
    // The delivery is canceled before the records change. If the commit below fails, the stored
    // index still names the id, and the next call cancels it again.
    if (auto r = secure_store::cancel_extension_delivery(store, intent.context.peer_device_id,
                                                         intent.context.conversation_id, id);
        !r) {
      return Err(r.error());
    }
    queue.indicators.items.erase(id);
    queue.pending.items.erase(id);
    std::vector<secure_store::ExtensionWrite> writes;
    std::vector<std::string> removals;
    intent.canceled = true;
    if (auto r = stage_json(writes, rich::intent_record_id(id), intent); !r) return r;
    auto receipt = read_rich_record<rich::PacketRecord>(store, scope, rich::receipt_record_id(id));
    if (!receipt) return Err(receipt.error());
    // "stored" is final: the peer already has the event, so canceling must not rewrite that
    // status.
    if (*receipt && (*receipt)->status != "stored") {
      (*receipt)->status = "canceled";
      if (auto r = stage_json(writes, rich::receipt_record_id(id), **receipt); !r) return r;
    }
    if (const auto* read = std::get_if<RichEvent::Read>(&intent.envelope.event.value)) {
      const std::string marker_id = read_target_id(intent.context.conversation_id, read->target_message_id);
      auto marker = rich::load_rich_text_value(store, scope, marker_id);
      if (!marker) return Err(marker.error());
      // Removing the marker lets the message be marked read again later; while it stands,
      // queue_rich_intent returns the old id. It goes only if it still names this receipt.
      if (*marker && **marker == id) removals.push_back(marker_id);
    }
    if (auto r = stage_json(writes, "index", queue); !r) return r;
    // `queue` already lacks the ids retired in earlier rounds, so each commit writes the index as
    // it stands after all of them.
    if (auto r = commit_scope(store, scope, std::move(writes), std::move(removals)); !r) return r;
  }
  return {};
}

namespace {

// The attachment chunk packets of one pair: queued ones re-offered to the outbox (or dropped with
// their row once expired, orphaned or canceled), then new chunks of outgoing transfers whose
// announcing message the peer stored; at most 8 packets a call. The session's transcript hash and
// the scope's index are the ones the pump's own step has just read and written.
EventResult<void> pump_rich_packets(const AddressBook& book, const SavedContact& contact,
                                    secure_store::SecureStore& store, const attachments::TransferContext& context,
                                    AttachmentServices& attachments, const Privacy& privacy,
                                    const std::string& session_hash, rich::RichIndex queue) {
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  // Runs before the packets are looked at, so chunks of a transfer that ends here fail the
  // transfer_exists test below and are dropped in this same call.
  if (auto r = attachments.expire_attachment_transfers(store, context, *now, privacy.retention_seconds); !r) return r;
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  const std::string session_id = rich::session_record_id(context.conversation_id);
  const std::string* hash = &session_hash;
  // A live intent announced the attachment; none or a canceled one ends its chunks.
  auto announced_live = [&](const std::string& attachment_id) -> EventResult<std::optional<std::string>> {
    auto owner = attachment_intent_for(book, store, attachment_id);
    if (!owner) return Err(owner.error());
    if (!*owner) return std::optional<std::string>{};
    auto intent = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(**owner));
    if (!intent) return Err(intent.error());
    if (!*intent || (*intent)->canceled) return std::optional<std::string>{};
    return std::move(*owner);
  };

  std::size_t count = 0;
  const std::vector<std::string> queued(queue.packets.items.begin(), queue.packets.items.end());
  for (const auto& id : queued) {
    auto record = read_rich_record<rich::PacketRecord>(store, scope, rich::packet_record_id(id));
    if (!record) return Err(record.error());
    if (!*record) return Err(std::string(rich::text::kPacketMissing));
    const rich::PacketRecord& r = **record;
    // The index covers the whole scope, so packets of other pairs, those no longer queued and
    // those without an attachment are passed over before any decoding.
    if (!(r.context == context) || r.status != "queued" || !r.attachment_id) continue;
    auto packet = rich::decode_packet_base64(r, "A saved attachment packet is malformed.");
    if (!packet) return Err(packet.error());
    auto header = secure_store::read_message_packet_header(*packet);
    if (!header) return Err(header.error());
    auto owner = attachment_intent_for(book, store, *r.attachment_id);
    if (!owner) return Err(owner.error());
    // No announcing intent does not count as canceled here, so an already sealed packet may still
    // go. announced_live is stricter and starts no new chunks without a live intent.
    bool canceled = false;
    if (*owner) {
      auto intent = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(**owner));
      if (!intent) return Err(intent.error());
      canceled = *intent && (*intent)->canceled;
    }
    if (header->expires_at_unix <= *now || !attachments.transfer_exists(store, context, *r.attachment_id) || canceled) {
      if (auto c = secure_store::cancel_extension_delivery(store, context.peer_device_id, context.conversation_id, id);
          !c) {
        return Err(c.error());
      }
      // The index entry and the packet record go in one commit. An entry left without its record
      // would make the lookup above fail on every later call.
      queue.packets.items.erase(id);
      std::vector<secure_store::ExtensionWrite> writes;
      if (auto w = stage_json(writes, "index", queue); !w) return w;
      if (auto c = commit_scope(store, scope, std::move(writes), {rich::packet_record_id(id)}); !c) return c;
      continue;
    }
    // A packet that fails these tests stays queued and is looked at again next time, until it
    // passes, expires or loses its transfer.
    if (r.transcript_hash == *hash && !attachments.attachment_held(store, context, *r.attachment_id) &&
        packet->size() <= rich::kMaxPacketBytes) {
      // Offers the very bytes saved when the chunk was first sealed; a retry never seals the chunk
      // again.
      auto offered = secure_store::enqueue_media_delivery(store, context.peer_device_id, *packet,
                                                          static_cast<std::int64_t>(*now));
      if (!offered) return Err(offered.error());
      ++count;
    }
  }
  // `count` is unsigned, so returning at or beyond the limit also keeps `kMaxIntentsPerPump -
  // count` below from wrapping round.
  if (count >= kMaxIntentsPerPump) return {};

  auto transfers = attachments.list_pair_transfers(store, context);
  if (!transfers) return Err(transfers.error());
  // The packet key is derived only for a pair with an outgoing transfer to send.
  if (std::none_of(transfers->begin(), transfers->end(),
                   [](const PairTransfer& t) { return t.outgoing && !t.completed; })) {
    return {};
  }
  auto target = messaging_target_for_contact(book, contact);
  if (!target) return Err(target.error());
  auto key = outgoing_packet_key(target->pair);
  if (!key) return Err(key.error());
  for (const auto& transfer : *transfers) {
    if (!transfer.outgoing || transfer.completed) continue;
    auto descriptor = attachments.load_attachment_descriptor(store, context, transfer.attachment_id);
    if (!descriptor) return Err(descriptor.error());
    if (!require_network_attachment_layout(*descriptor)) continue;
    auto owner = announced_live(transfer.attachment_id);
    if (!owner) return Err(owner.error());
    if (!*owner) continue;
    // Chunks follow only once the peer stored the announcing message under this transcript.
    auto receipt = read_rich_record<rich::PacketRecord>(store, scope, rich::receipt_record_id(**owner));
    if (!receipt) return Err(receipt.error());
    if (!*receipt || (*receipt)->status != "stored" || (*receipt)->transcript_hash != *hash) continue;
    // Asks for no more than the call may still send: with a limit of 8 and 3 packets re-offered
    // above, at most 5 chunks.
    auto window = attachments.attachment_send_window(store, context, transfer.attachment_id,
                                                     kMaxIntentsPerPump - count, *now);
    if (!window) return Err(window.error());
    for (const auto& chunk : *window) {
      // A chunk with a queued packet was dealt with in the first loop. Sealing it again would make
      // a second packet for the same chunk.
      if (queue.packets.contains(chunk.intent_id)) continue;
      auto chunk_uuid = parse_uuid(chunk.intent_id);
      if (!chunk_uuid) return Err(std::string("An attachment chunk intent is invalid."));
      auto conversation_uuid = parse_uuid(context.conversation_id);
      if (!conversation_uuid) return Err(std::string("An attachment context is invalid."));
      auto nanos = next_packet_sequence();
      if (!nanos) return Err(std::string("The system clock is invalid."));
      const mailbox::PacketMetadata metadata{*chunk_uuid, *conversation_uuid, *nanos, *now, packet_expiry(*now)};
      auto sealed = mailbox::seal_message_packet(chunk.frame, metadata, *key);
      if (!sealed) return Err(sealed.error());
      // Checked on the sealed packet, since that is what travels, and before anything about this
      // chunk is saved.
      if (sealed->size() > rich::kMaxPacketBytes) {
        return Err(std::string(
            "The encrypted attachment chunk exceeds the network record budget; its local copy was kept."));
      }
      // The record takes the hash of the session as stored now. The first loop re-offers a packet
      // only while that hash matches the session's.
      auto current = rich::load_rich_session(store, scope, session_id);
      if (!current) return Err(current.error());
      if (!*current) return Err(std::string("The rich attachment session is unavailable."));
      auto current_hash = rich_transcript_hash((*current)->negotiation.transcript);
      if (!current_hash) return Err(current_hash.error());
      const rich::PacketRecord record{1,
                                      context,
                                      chunk.intent_id,
                                      brisel::encode_base64url(*sealed),
                                      transfer.attachment_id,
                                      chunk.index,
                                      "queued",
                                      *current_hash};
      queue.packets.items.insert(chunk.intent_id);
      std::vector<secure_store::ExtensionWrite> writes;
      if (auto w = stage_json(writes, rich::packet_record_id(chunk.intent_id), record); !w) return w;
      if (auto w = stage_json(writes, "index", queue); !w) return w;
      // Saved before it is offered: if the offer fails, the next call finds the packet in the
      // index and offers it again. The other way round, the outbox could hold a packet that no
      // record knows of.
      if (auto c = commit_scope(store, scope, std::move(writes), {}); !c) return c;
      auto offered = secure_store::enqueue_media_delivery(store, context.peer_device_id, *sealed,
                                                          static_cast<std::int64_t>(*now));
      if (!offered) return Err(offered.error());
      if (++count == kMaxIntentsPerPump) return {};
    }
  }
  return {};
}

}  // namespace

// The work all pairs of a scope share, done once per pass: the settings are read and stale
// indicators retired. It must come before the pairs are pumped, so that none of them promotes an
// indicator that has just been switched off.
EventResult<RichPumpPass> begin_rich_pump_pass(const AddressBook& book, secure_store::SecureStore& store) {
  auto privacy = load_privacy_settings(book, store);
  if (!privacy) return Err(privacy.error());
  if (auto r = retire_stale_indicator_intents(book, store, privacy->read_receipts, privacy->typing_indicators); !r) {
    return Err(r.error());
  }
  return RichPumpPass{std::move(*privacy)};
}

// For pumping one contact alone: it begins a pass of its own. A loop over contacts should begin
// one pass and use the overload below.
EventResult<void> pump_rich_session(const AddressBook& book, const SavedContact& contact,
                                    secure_store::SecureStore& store, GroupEvents& groups,
                                    AttachmentServices& attachments) {
  auto pass = begin_rich_pump_pass(book, store);
  if (!pass) return Err(pass.error());
  return pump_rich_session(book, contact, store, groups, attachments, *pass);
}

// Sends at most one negotiation frame, then goes on to intents and chunks only if the negotiation
// is ready. A pair with no active session, or one still negotiating, returns success: it has
// nothing to send yet, which is not a failure.
EventResult<void> pump_rich_session(const AddressBook& book, const SavedContact& contact,
                                    secure_store::SecureStore& store, GroupEvents& groups,
                                    AttachmentServices& attachments, const RichPumpPass& pass) {
  auto loaded = load_rich_session(book, contact, store);
  if (!loaded) return Err(loaded.error());
  rich::Session session = std::move(loaded->session);
  const attachments::TransferContext context = loaded->context;
  if (!contact_has_active_session(book, contact, &store)) return {};
  const CredentialVerifier verify = identity_credential_verifier();
  auto frame = next_negotiation_event(session.negotiation);
  if (!frame) return Err(frame.error());
  if (*frame) {
    const auto& negotiate = std::get<RichEvent::Negotiate>((*frame)->event.value);
    // The phase is marked as sent in a copy that is promoted along with the frame, and the copy
    // replaces `session` once that has succeeded. The readiness test below therefore sees the
    // negotiation as it stands after sending.
    rich::Session after = session;
    if (auto c = mark_negotiation_sent(after.negotiation, negotiate.frame.phase); !c) return Err(c.error());
    auto sent = promote_rich_intent(book, contact, store, context, after, **frame, {}, {}, verify);
    if (!sent) return Err(sent.error());
    session = std::move(after);
  }
  if (!negotiation_is_ready(session.negotiation)) return {};
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto index = load_pump_index(store, scope);
  if (!index) return Err(index.error());
  // No index yet (nothing was ever queued from this device) is three empty sets: the pair's
  // transfers still expire below.
  rich::RichIndex queue = std::move(*index).value_or(rich::RichIndex{});
  // The session is not written below (an intent carries the sequence it took when queued), so one
  // hash serves every intent and the chunk packets.
  auto hash = rich_transcript_hash(session.negotiation.transcript);
  if (!hash) return Err(hash.error());
  // Copied because promoted and expired ids are erased from the set during the loop.
  const std::vector<std::string> pending(queue.pending.items.begin(), queue.pending.items.end());
  std::size_t promoted = 0;
  for (const auto& id : pending) {
    auto held = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(id));
    if (!held) return Err(held.error());
    if (!*held) return Err(std::string(rich::text::kIntentMissing));
    rich::Intent intent = std::move(**held);
    // The pending set mixes the intents of all contacts in the scope; those of other pairs stay
    // for their own turn and do not count towards the limit.
    if (!(intent.context == context) || intent.contact_id != intent_contact_number(contact) || intent.canceled) continue;
    if (promoted == kMaxIntentsPerPump) break;
    // An intent accepted under another transcript or generation is neither sent nor dropped: it
    // stays pending.
    if (intent.transcript_hash != *hash ||
        intent.envelope.generation != local_transcript_side(session.negotiation).generation) {
      continue;
    }
    // Permission is asked again at sending time, as it may have changed since the intent was
    // queued. A refusal leaves the intent pending and does not hold up the ones after it.
    if (is_group_event(intent.envelope) && !groups.authorize_copy_out(book, contact, store, intent.envelope)) continue;
    auto now = unix_now_checked();
    if (!now) return Err(now.error());
    // Erased before the index is staged, so either branch below writes an index that no longer
    // lists this intent.
    queue.pending.items.erase(id);
    // Only typing events go stale here: one expiring at 100 is dropped unsent, record and all,
    // when the clock reads 100.
    if (const auto* t = std::get_if<RichEvent::Typing>(&intent.envelope.event.value);
        t && t->expires_at_unix <= *now) {
      // Must leave this set too, as the record is removed: retire_stale_indicator_intents fails on
      // an indicator whose intent is gone.
      queue.indicators.items.erase(id);
      std::vector<secure_store::ExtensionWrite> writes;
      if (auto r = stage_json(writes, "index", queue); !r) return r;
      if (auto r = commit_scope(store, scope, std::move(writes), {rich::intent_record_id(id)}); !r) return r;
      continue;
    }
    intent.promoted = true;
    std::vector<secure_store::ExtensionWrite> writes;
    if (auto r = stage_json(writes, "index", queue); !r) return r;
    if (auto r = stage_json(writes, rich::intent_record_id(id), intent); !r) return r;
    // The index and the intent marked promoted are handed over staged, not committed here, so
    // promotion can write them together with what it adds.
    auto sent = promote_rich_intent(book, contact, store, context, session, intent.envelope, std::move(writes), {},
                                    verify);
    if (!sent) {
      queue.pending.items.insert(id);
      return Err(sent.error());
    }
    ++promoted;
  }
  // The session and the index stand in the store as this step holds them: it wrote every change.
  return pump_rich_packets(book, contact, store, context, attachments, pass.privacy, *hash, std::move(queue));
}

// Returns how many verified contacts could not be advanced; a failure is logged and the loop goes
// on to the next contact.
std::size_t pump_rich_sessions(const AddressBook& book, secure_store::SecureStore& store, GroupEvents& groups,
                               AttachmentServices& attachments) {
  // Begun at the first verified contact: without one the pass reads and retires nothing.
  std::optional<EventResult<RichPumpPass>> pass;
  std::size_t failures = 0;
  for (const auto& contact : book.contacts) {
    if (!find_verified_contact(book, contact)) continue;
    // Begun once and kept even when it failed. If it fails with 5 contacts of which 3 are
    // verified, each of the 3 is logged with the same error and the result is 3.
    if (!pass) pass.emplace(begin_rich_pump_pass(book, store));
    auto r = *pass ? pump_rich_session(book, contact, store, groups, attachments, **pass)
                   : EventResult<void>(Err(pass->error()));
    if (!r) {
      ++failures;
      BRISEL_WARN(kConversationsLogTarget, "the rich session of contact {} was not advanced: {}", contact.id, r.error());
    }
  }
  return failures;
}

}  // namespace zantle
