#pragma once
// The secure store's row payloads of messaging: outgoing and incoming deliveries, displayed
// messages, MLS group state, the pending-message queue and the messaging owner; and the small
// records kept beside them (privacy settings, the file draft, the two message contents). Each
// record is one field table; the checks the store makes after a read are pure functions here, each
// refusal one sentence. Loading and storing rows stays with the store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/records/record_json_extra.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {

using brisel::Bytes;
using brisel::ByteView;

enum class MessageDirection : std::uint8_t { Incoming, Outgoing, System };
enum class DeliveryStatus : std::uint8_t { Stored, Expired };

struct Privacy {
  bool read_receipts = false;
  bool typing_indicators = false;
  std::optional<std::uint64_t> retention_seconds;
  friend bool operator==(const Privacy&, const Privacy&) = default;
};

// The file staged in one conversation's composer, until it is sent or removed.
struct FileDraft {
  std::string id;     // the attachment ID the broker returned
  std::string token;  // the upload's transfer ID
  std::string name;
  std::optional<std::string> pending_id;  // the message ID of the first send attempt
  std::optional<std::string> caption;     // the caption of the last send attempt
  friend bool operator==(const FileDraft&, const FileDraft&) = default;
};

// Lenient: members it does not know are skipped.
struct LocalMessage {
  std::string message_id;
  MessageDirection direction = MessageDirection::Incoming;
  std::uint64_t created_at_unix = 0;
  // A decrypted message: every copy wipes it (the pane's list reads, copies, sorts and hands these
  // on on every refresh).
  records::WipedText content;
  friend bool operator==(const LocalMessage&, const LocalMessage&) = default;
};

struct PendingMessage {
  std::string local_identity_id;
  std::string local_device_id;
  std::string peer_identity_id;
  std::int32_t contact_id = 0;
  std::string conversation_id;
  std::string message_id;
  std::uint64_t created_at_unix = 0;
  // A message typed before the conversation was ready: every copy wipes it (the pane reads and
  // shows the queue on every refresh).
  records::WipedText content;
  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

struct StoredOutgoingDelivery {
  std::uint8_t version = 0;
  std::string peer_device_id;
  std::string message_id;
  std::string conversation_id;
  std::uint64_t sequence = 0;
  std::uint64_t created_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  Bytes packet;
  friend bool operator==(const StoredOutgoingDelivery&, const StoredOutgoingDelivery&) = default;
};

struct StoredIncomingDeliveryRecord {
  std::uint8_t version = 0;
  std::string peer_device_id;
  std::string message_id;
  std::string conversation_id;
  std::uint64_t sequence = 0;
  std::uint64_t created_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  std::uint64_t received_at_unix = 0;
  DeliveryStatus status = DeliveryStatus::Stored;
  Bytes packet_sha256;
  std::optional<Bytes> payload;
  friend bool operator==(const StoredIncomingDeliveryRecord&, const StoredIncomingDeliveryRecord&) = default;
};

struct StoredMessage {
  std::uint8_t version = 0;
  std::string conversation_id;
  std::string event_id;
  LocalMessage message;
  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// The group state is key material: held in a wiping buffer, redacted in printable forms.
struct StoredMlsState {
  std::uint8_t version = 0;
  std::string conversation_id;
  brisel::SecretBytes state;
};

struct StoredPendingMessage {
  std::uint8_t version = 0;
  PendingMessage message;
  friend bool operator==(const StoredPendingMessage&, const StoredPendingMessage&) = default;
};

struct StoredMessagingOwner {
  std::uint8_t version = 0;
  std::string identity_id;
  std::string device_id;
  friend bool operator==(const StoredMessagingOwner&, const StoredMessagingOwner&) = default;
};

using Check = brisel::Result<void, std::string>;

// ---- limits ----
inline constexpr std::uint64_t kMaxLocalMessageContent = 1048576;
inline constexpr std::size_t kMaxPendingContent = 16384;
inline constexpr std::size_t kMaxFileCaption = 4096;
inline constexpr std::size_t kMaxMlsStateBytes = 67108864;
inline constexpr std::size_t kMaxPendingQueue = 64;
inline constexpr std::uint64_t kMaxStoreTime = (std::uint64_t{1} << 63) - 1;
// A 64 MiB state written as byte values ("255," per byte at most) with its few other members.
inline constexpr std::size_t kMaxMlsStateDocument = 4 * kMaxMlsStateBytes + 4096;

// ---- readers (whole documents) ----
brisel::Result<StoredMlsState, records::JsonError> read_stored_mls_state(std::string_view bytes);

// ---- privacy, drafts, contents ----
// No record: read receipts off, typing indicators off, no retention limit.
Privacy default_privacy();
// Saving: no value, or 7, 30 or 90 days in seconds.
Check check_privacy_retention(const std::optional<std::uint64_t>& retention_seconds);
// The profile page's choice in days (0 keeps everything).
brisel::Result<std::optional<std::uint64_t>, std::string> retention_from_days(std::int64_t days);
inline constexpr std::string_view kRetentionUpdated =
    "Local retention updated. Remote and exported copies cannot be recalled.";
Check check_file_caption(std::string_view caption);
// "The <label> identifier is empty or invalid." unless 1 to 512 bytes without NUL.
Check check_store_identifier(std::string_view label, std::string_view text);
Check check_local_message(const LocalMessage& message);
Check check_pending_message(const PendingMessage& message);

// ---- deliveries ----
// Header fields of a sealed packet, as the packet codec parses them.
struct PacketHeaderFields {
  Uuid message_id{};
  Uuid conversation_id{};
  std::uint64_t sequence = 0;
  std::uint64_t created_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
};
// Queue columns of an outbox row.
struct OutboxQueueColumns {
  std::int64_t slot = 0;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;
};
// Step 1 of the row check; the store compares the three lookup tags with the same message.
Check check_outgoing_version(const StoredOutgoingDelivery& record);
Check check_outbox_queue_columns(const OutboxQueueColumns& columns);
Check check_outgoing_matches_packet(const StoredOutgoingDelivery& record, const PacketHeaderFields& header);
// A second outgoing record for the same event is the same delivery, or the insertion fails.
Check check_outgoing_reinsertion(const StoredOutgoingDelivery& stored, const StoredOutgoingDelivery& incoming);
// The same incoming delivery when sender, digest and status agree: then the new packet is a
// duplicate; otherwise a conflicting replay.
Check check_incoming_replay(const StoredIncomingDeliveryRecord& stored, std::string_view sender_device_id,
                            ByteView packet_sha256, DeliveryStatus status);
Check check_expired_incoming_ack(const StoredIncomingDeliveryRecord& stored, std::string_view sender_device_id,
                                 std::string_view message_id, std::string_view conversation_id);

// ---- message, MLS, pending and owner payloads ----
// Messages of a conversation: version, conversation and the row's event tag (compared by the store),
// then the message's own rules.
Check check_stored_message(const StoredMessage& record, std::string_view conversation_id, bool event_tag_matches);
Check check_stored_mls_state(const StoredMlsState& record, std::string_view conversation_id);
// Before writing.
Check check_mls_state_for_write(std::size_t state_bytes);
Check check_local_message_for_write(const LocalMessage& message);
Check check_pending_order(std::int64_t queue_order);
Check check_stored_pending_version(const StoredPendingMessage& record);
Check check_pending_queue_size(std::size_t rows_read);
Check check_messaging_owner(const StoredMessagingOwner& owner);

// Fixed messages for payloads that do not read.
namespace delivery_text {
inline constexpr std::string_view kRichStateMalformed = "Protected rich state is malformed; it was preserved.";
inline constexpr std::string_view kFileDraftMalformed = "The saved private file draft is malformed; it was kept.";
inline constexpr std::string_view kFileDraftEncode = "Could not save the private file draft.";
inline constexpr std::string_view kStoredMessageUnreadable =
    "A stored message failed authentication or has an invalid format.";
inline constexpr std::string_view kMlsStateUnreadable =
    "The saved MLS state failed authentication or has an invalid format.";
inline constexpr std::string_view kPendingUnreadable = "A queued message failed authentication.";
inline constexpr std::string_view kOwnerUnreadable =
    "The protected messaging owner is malformed; existing state was preserved.";
inline constexpr std::string_view kRetryScanUnreadable = "A queued outgoing delivery failed authentication.";
inline constexpr std::string_view kAttemptUnreadable = "The outgoing delivery failed authentication.";
inline constexpr std::string_view kCleanupUnreadable = "An expired outgoing delivery failed authentication.";
inline constexpr std::string_view kAckUnreadable = "The acknowledged delivery failed authentication.";
inline constexpr std::string_view kReinsertUnreadable = "A saved outgoing delivery record is invalid.";
inline constexpr std::string_view kCancelUnreadable = "A canceled extension packet is malformed; it was preserved.";
inline constexpr std::string_view kIncomingUnreadable = "The saved incoming delivery failed authentication.";
inline constexpr std::string_view kExpiredAckUnreadable = "The expired incoming message failed authentication.";
inline constexpr std::string_view kOutgoingBinding = "A durable outgoing delivery is bound to different queue metadata.";
inline constexpr std::string_view kSlotMismatch = "The outgoing delivery slot does not match this retry.";
inline constexpr std::string_view kCancelOtherContext = "The canceled extension belongs to another context.";
}  // namespace delivery_text

}  // namespace zantle

namespace zantle::records {

template <>
struct EnumNames<MessageDirection> {
  static constexpr std::string_view names[] = {"incoming", "outgoing", "system"};
};
template <>
struct EnumNames<DeliveryStatus> {
  static constexpr std::string_view names[] = {"stored", "expired"};
};

ZANTLE_STRICT_RECORD(Privacy, field("read_receipts", &T::read_receipts),
                     field("typing_indicators", &T::typing_indicators),
                     field("retention_seconds", &T::retention_seconds, Presence::Optional))
ZANTLE_STRICT_RECORD(FileDraft, field("id", &T::id), field("token", &T::token), field("name", &T::name),
                     field("pending_id", &T::pending_id, Presence::Optional),
                     field("caption", &T::caption, Presence::Optional))
ZANTLE_STRICT_RECORD(PendingMessage, field("local_identity_id", &T::local_identity_id),
                     field("local_device_id", &T::local_device_id), field("peer_identity_id", &T::peer_identity_id),
                     field("contact_id", &T::contact_id), field("conversation_id", &T::conversation_id),
                     field("message_id", &T::message_id), field("created_at_unix", &T::created_at_unix),
                     field("content", &T::content))
ZANTLE_STRICT_RECORD(StoredOutgoingDelivery, field("version", &T::version), field("peer_device_id", &T::peer_device_id),
                     field("message_id", &T::message_id), field("conversation_id", &T::conversation_id),
                     field("sequence", &T::sequence), field("created_at_unix", &T::created_at_unix),
                     field("expires_at_unix", &T::expires_at_unix), field("packet", &T::packet))
ZANTLE_STRICT_RECORD(StoredIncomingDeliveryRecord, field("version", &T::version),
                     field("peer_device_id", &T::peer_device_id), field("message_id", &T::message_id),
                     field("conversation_id", &T::conversation_id), field("sequence", &T::sequence),
                     field("created_at_unix", &T::created_at_unix), field("expires_at_unix", &T::expires_at_unix),
                     field("received_at_unix", &T::received_at_unix), field("status", &T::status),
                     field("packet_sha256", &T::packet_sha256), field("payload", &T::payload, Presence::Optional))
ZANTLE_STRICT_RECORD(StoredMessage, field("version", &T::version), field("conversation_id", &T::conversation_id),
                     field("event_id", &T::event_id), field("message", &T::message))
ZANTLE_STRICT_RECORD(StoredMlsState, field("version", &T::version), field("conversation_id", &T::conversation_id),
                     field("state", &T::state))
ZANTLE_STRICT_RECORD(StoredPendingMessage, field("version", &T::version), field("message", &T::message))
ZANTLE_STRICT_RECORD(StoredMessagingOwner, field("version", &T::version), field("identity_id", &T::identity_id),
                     field("device_id", &T::device_id))

template <>
struct RecordFields<LocalMessage> {
  using T = LocalMessage;
  static constexpr std::string_view name = "LocalMessage";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto fields =
      std::make_tuple(field("message_id", &T::message_id), field("direction", &T::direction),
                      field("created_at_unix", &T::created_at_unix), field("content", &T::content));
};

}  // namespace zantle::records
