/*
 * Decides whether messaging rows, and values about to be written, are acceptable. Each check is a
 * pure function that returns success or one sentence, stopping at the first rule that fails; the
 * caller reads the row, supplies the expected identifiers and acts on the answer. Checks on stored
 * rows mostly test the version and the binding to a conversation, device or packet, and the write
 * checks bound sizes and times. Larger checks reuse smaller ones, as a stored message ends in the
 * local-message rules.
 */
#include "src/records/delivery.hpp"

#include "brisel-core/src/types/key_text.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {

using brisel::Err;
using records::is_canonical_uuid_text;
using records::is_store_identifier;

// The limit of 268439552 bytes bounds the JSON text, not the state inside it. A short document can
// still hold an empty state, so check_stored_mls_state must follow.
brisel::Result<StoredMlsState, records::JsonError> read_stored_mls_state(std::string_view bytes) {
  return records::decode_record_json<StoredMlsState>(bytes, records::DecodeLimits{kMaxMlsStateDocument});
}

Privacy default_privacy() { return Privacy{false, false, std::nullopt}; }

Check check_privacy_retention(const std::optional<std::uint64_t>& retention_seconds) {
  if (!retention_seconds) return {};
  const std::uint64_t s = *retention_seconds;
  // These are 7, 30 and 90 days times 86400. Zero seconds is refused: keeping everything is
  // expressed by no value, which is what retention_from_days returns for 0 days.
  if (s == 604800 || s == 2592000 || s == 7776000) return {};
  return Err(std::string("The private retention choice is unsupported."));
}

brisel::Result<std::optional<std::uint64_t>, std::string> retention_from_days(std::int64_t days) {
  switch (days) {
    case 0: return std::optional<std::uint64_t>{};
    case 7:
    case 30:
    // Only 7, 30 or 90 get here, so the cast never sees a negative number and the product cannot
    // overflow; 7 gives 604800, which check_privacy_retention accepts.
    case 90: return std::optional<std::uint64_t>{static_cast<std::uint64_t>(days) * 86400};
    default: return Err(std::string("Choose a supported retention interval."));
  }
}

Check check_file_caption(std::string_view caption) {
  // Counts bytes, not characters: 1366 three-byte characters make 4098 bytes and are refused. An
  // empty caption passes.
  if (caption.size() > kMaxFileCaption) return Err(std::string("Use a file caption under 4 KB."));
  return {};
}

Check check_store_identifier(std::string_view label, std::string_view text) {
  if (is_store_identifier(text)) return {};
  return Err(fmt::format("The {} identifier is empty or invalid.", label));
}

// Empty content passes here, unlike in check_pending_message. The timestamp is bounded by
// check_local_message_for_write instead.
Check check_local_message(const LocalMessage& message) {
  if (auto c = check_store_identifier("message", message.message_id); !c) return c;
  if (message.content.size() > kMaxLocalMessageContent) {
    return Err(std::string("A stored message exceeds the supported size."));
  }
  return {};
}

namespace {
bool is_white_space_only(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // The loop relies on next_code_point moving i past the code point it reads. Empty text would
    // count as white space.
    if (!is_unicode_white_space(next_code_point(text, i))) return false;
  }
  return true;
}
}  // namespace

Check check_pending_message(const PendingMessage& m) {
  // A message can be queued before its conversation exists, so an empty conversation ID is
  // allowed, and only a present one must be well formed.
  if (!m.conversation_id.empty()) {
    if (auto c = check_store_identifier("conversation", m.conversation_id); !c) return c;
  }
  const auto uuid = parse_uuid(m.message_id);
  if (!uuid) return Err(std::string("The pending-message ID is invalid."));
  // Writing the UUID back and comparing refuses other spellings of the same ID, such as upper-case
  // hex, so later text comparisons hold. The time must lie between 1 and 2^63 - 1, the largest
  // signed 64-bit value.
  const bool bad = uuid_is_nil(*uuid) || uuid_text(*uuid) != m.message_id || m.created_at_unix == 0 ||
                   m.created_at_unix > kMaxStoreTime || m.content.empty() || is_white_space_only(m.content) ||
                   m.content.size() > kMaxPendingContent;
  if (bad) return Err(std::string("The pending message has invalid content, ID, or timestamp."));
  return {};
}

Check check_outgoing_version(const StoredOutgoingDelivery& record) {
  if (record.version != 1) return Err(std::string(delivery_text::kOutgoingBinding));
  return {};
}

Check check_outbox_queue_columns(const OutboxQueueColumns& c) {
  // The columns are signed, so the lower bounds matter too: slots run from 0 to 63 and attempts
  // from 0 to 4294967295. The shift is done in 64 bits because it would overflow an int.
  if (c.slot < 0 || c.slot >= 64 || c.attempts < 0 || c.attempts >= (std::int64_t{1} << 32) || c.next_attempt_at < 0) {
    return Err(std::string("A durable outgoing delivery has invalid queue metadata."));
  }
  return {};
}

Check check_outgoing_matches_packet(const StoredOutgoingDelivery& r, const PacketHeaderFields& h) {
  // The packet's IDs are compared in their canonical text: an upper-case record no longer matches.
  if (uuid_text(h.message_id) != r.message_id || uuid_text(h.conversation_id) != r.conversation_id ||
      h.sequence != r.sequence || h.created_at_unix != r.created_at_unix || h.expires_at_unix != r.expires_at_unix) {
    return Err(std::string("A durable outgoing delivery does not match its encrypted packet."));
  }
  return {};
}

Check check_outgoing_reinsertion(const StoredOutgoingDelivery& stored, const StoredOutgoingDelivery& incoming) {
  // The sequence and times are not compared here; check_outgoing_matches_packet is what ties those
  // to the packet, whose bytes must be identical.
  if (stored.version == 1 && stored.peer_device_id == incoming.peer_device_id &&
      stored.message_id == incoming.message_id && stored.conversation_id == incoming.conversation_id &&
      stored.packet == incoming.packet) {
    return {};
  }
  return Err(std::string("A delivery event ID was reused with different packet data."));
}

Check check_incoming_replay(const StoredIncomingDeliveryRecord& stored, std::string_view sender_device_id,
                            ByteView packet_sha256, DeliveryStatus status) {
  // Both sizes are tested first because std::equal takes only the start of the second range and
  // would read past a shorter digest. Two empty digests do not match either.
  const bool same_digest = stored.packet_sha256.size() == 32 && packet_sha256.size() == 32 &&
                           std::equal(stored.packet_sha256.begin(), stored.packet_sha256.end(), packet_sha256.begin());
  // Status counts as well: a packet first recorded as Stored and now judged Expired is a conflict,
  // even with the same sender and digest.
  if (stored.peer_device_id == sender_device_id && same_digest && stored.status == status) return {};
  return Err(std::string("An incoming delivery event ID was replayed with conflicting data."));
}

Check check_expired_incoming_ack(const StoredIncomingDeliveryRecord& stored, std::string_view sender_device_id,
                                 std::string_view message_id, std::string_view conversation_id) {
  if (stored.status == DeliveryStatus::Expired && stored.peer_device_id == sender_device_id &&
      stored.message_id == message_id && stored.conversation_id == conversation_id) {
    return {};
  }
  return Err(std::string("The incoming message is not an authenticated expired delivery."));
}

Check check_stored_message(const StoredMessage& record, std::string_view conversation_id, bool event_tag_matches) {
  // Binding is tested before content, so a row from another conversation is reported as such
  // whatever its message holds.
  if (record.version != 1 || record.conversation_id != conversation_id || !event_tag_matches) {
    return Err(std::string("A stored message is bound to a different conversation or event."));
  }
  return check_local_message(record.message);
}

Check check_stored_mls_state(const StoredMlsState& record, std::string_view conversation_id) {
  const std::size_t n = record.state.view().size();
  if (record.version != 1 || record.conversation_id != conversation_id || n == 0 || n > kMaxMlsStateBytes) {
    return Err(std::string("The saved MLS state has an unsupported version, identity, or size."));
  }
  return {};
}

// Same bounds as check_stored_mls_state, 1 to 67108864 bytes, so a state accepted here is not
// refused for its size when read back.
Check check_mls_state_for_write(std::size_t state_bytes) {
  if (state_bytes == 0 || state_bytes > kMaxMlsStateBytes) {
    return Err(std::string("The serialized MLS state is empty or exceeds the supported size."));
  }
  return {};
}

Check check_local_message_for_write(const LocalMessage& message) {
  if (message.created_at_unix > kMaxStoreTime || message.content.size() > kMaxLocalMessageContent) {
    return Err(std::string("The local message timestamp or content exceeds the supported size."));
  }
  return {};
}

Check check_pending_order(std::int64_t queue_order) {
  if (queue_order < 1) return Err(std::string("A queued message has an invalid acceptance order."));
  return {};
}

Check check_stored_pending_version(const StoredPendingMessage& record) {
  if (record.version != 1) return Err(std::string("The queued message uses an unsupported format."));
  return {};
}

Check check_pending_queue_size(std::size_t rows_read) {
  // Exactly 64 rows pass and 65 fail, so the caller must read at least one row beyond the limit
  // for an overfull queue to be noticed.
  if (rows_read > kMaxPendingQueue) {
    return Err(std::string("The saved pending-message queue exceeds its supported capacity."));
  }
  return {};
}

namespace {
Check check_owner_key(std::string_view label, std::string_view text) {
  if (auto c = check_store_identifier(label, text); !c) return c;
  auto parsed = brisel::typed_key_from_text(text);
  if (!parsed) return Err(fmt::format("The messaging-owner {} is malformed.", label));
  // Besides requiring the BRS0 kind, the key is written back to text and compared, so each key has
  // one accepted spelling and owners can be matched as strings.
  if (parsed->first != brisel::CRYPTO_KIND_BRS0 || brisel::typed_key_to_text(parsed->first, parsed->second) != text) {
    return Err(fmt::format("The messaging-owner {} uses an unsupported key.", label));
  }
  return {};
}
}  // namespace

Check check_messaging_owner(const StoredMessagingOwner& owner) {
  // The version comes first, so a record in another format is reported as unsupported rather than
  // as having bad keys.
  if (owner.version != 1) {
    return Err(std::string("The protected messaging owner has an unsupported version; existing state was preserved."));
  }
  if (auto c = check_owner_key("identity", owner.identity_id); !c) return c;
  return check_owner_key("device", owner.device_id);
}

}  // namespace zantle
