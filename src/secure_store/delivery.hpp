#pragma once
// The delivery bookkeeping of the store: the outbox of sealed mailbox packets waiting for one peer
// device (admission into one of its 64 slots under per-peer bounds and rate windows, the retry
// schedule, expiry, acknowledgement), and the inbox where an authenticated arrival is made durable
// before anything else happens to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/mailbox/packets.hpp"
#include "src/records/delivery.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

// ---- limits ----
inline constexpr std::int64_t kOutboxSlotsPerPeer = 64;
inline constexpr std::int64_t kMaxOutboxBytesPerPeer = 4193792;  // 4 MiB less 512
inline constexpr std::int64_t kRateWindowSeconds = 3600;
inline constexpr std::int64_t kMaxSendsPerWindow = 120;
inline constexpr std::int64_t kMaxMediaChargesPerWindow = 4096;
inline constexpr std::int64_t kMaxMediaBytesPerWindow = 67108864;
inline constexpr std::int64_t kMaxClockLeadSeconds = 300;
inline constexpr std::int64_t kMaxRetryDelaySeconds = 3600;
// Readers refuse an attempt count of 2^32 or more, so recording stops one below.
inline constexpr std::int64_t kMaxRecordedAttempts = (std::int64_t{1} << 32) - 1;
inline constexpr std::int64_t kMaxInboxRowsPerPeer = 256;
inline constexpr std::int64_t kMaxInboxBytesPerPeer = 16 * 1024 * 1024 - 1024;

inline constexpr std::size_t kMinMessagePacketBytes = 105;

// ---- packet header ----
struct MessagePacketHeader {
  mailbox::Digest32 digest{};
  Uuid message_id{};
  Uuid conversation_id{};
  std::uint64_t sequence = 0;
  std::uint64_t created_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
};
// Reads the sealed BMSG packet's header without decrypting; the digest covers the whole packet.
StoreResult<MessagePacketHeader> read_message_packet_header(ByteView packet);

// "The {} is outside the supported range." unless `value` >= 1.
StoreResult<void> check_store_time(std::string_view label, std::int64_t value);

// ---- outbox ----
struct QueuedOutgoingDelivery {
  StoredOutgoingDelivery delivery;
  std::int64_t next_attempt_at = 0;
  std::uint32_t attempts = 0;
  std::uint8_t slot = 0;
};

// Inside the caller's immediate transaction; never begins, commits or rolls back.
StoreResult<QueuedOutgoingDelivery> admit_outgoing_delivery(SecureStore& store, std::string_view peer_device_id,
                                                            ByteView packet, std::int64_t now, bool media);
StoreResult<QueuedOutgoingDelivery> queued_delivery_from_record(const StoredOutgoingDelivery& record,
                                                                std::int64_t slot, std::int64_t attempts,
                                                                std::int64_t next_attempt_at);
StoreResult<void> check_outbox_row_bindings(const SecretBytes& store_key, const StoredOutgoingDelivery& record,
                                            ByteView peer_tag, ByteView conversation_tag, ByteView event_tag);
// Whole seconds, 0 to 3600: the same for one message and attempt count everywhere.
std::int64_t delivery_retry_delay(std::string_view message_id, std::uint64_t attempts);

// The row readers of the slot allocation ("SELECT slot FROM delivery_outbox WHERE peer_tag = ?1")
// and of the expiry sweep (peer_tag, conversation_tag, event_tag, slot, nonce, ciphertext,
// expires_at): strict column types. An expired row that cannot be read keeps the columns read
// before the fault (its slot stays -1 when that was not reached), so the sweep can report it.
struct ExpiredOutboxRow {
  Bytes peer_tag;
  Bytes conversation_tag;
  Bytes event_tag;
  std::int64_t slot = -1;
  Bytes nonce;
  Bytes ciphertext;
  std::int64_t expires_at = 0;
};
StoreResult<std::int64_t> read_outbox_slot(const sqlite::Statement& stmt);
StoreResult<void> read_expired_outbox_row(const sqlite::Statement& stmt, ExpiredOutboxRow& row);

// Admission of a media packet in its own transaction (charged to the media budget).
StoreResult<QueuedOutgoingDelivery> enqueue_media_delivery(SecureStore& store, std::string_view peer_device_id,
                                                           ByteView packet, std::int64_t now);

using RetryReadyDelivery = QueuedOutgoingDelivery;

struct DevicePair {
  std::string peer_device_id;
  std::string conversation_id;
};

// Where an outbox row is found again whatever its columns hold: its key columns in SQL's quoted
// form (quote()), which keeps their storage class, so a row whose peer tag or slot does not read
// as a blob or an integer is found as well.
struct OutboxRowKey {
  std::string peer_tag;
  std::string slot;
  friend auto operator<=>(const OutboxRowKey&, const OutboxRowKey&) = default;
};

// A row that cannot be read or fails a check is left in place and reported here, so one bad row
// cannot hold back every other delivery.
struct SkippedRow {
  // -1 when the slot itself could not be read.
  std::int64_t slot = -1;
  std::string error;
  // Empty when the row's peer tag itself could not be read.
  Bytes peer_tag{};
  OutboxRowKey key{};
};

// An outbox row that failed to read, to open, to decode or any check of its columns and packet,
// moved into delivery_outbox_damaged: it holds none of its peer's slots any more, and stays there,
// untouched, for inspection. The message it was to carry is named from the displayed message of
// the same event when the store holds one (and the row's tags still read).
struct SetAsideDelivery {
  Bytes conversation_tag;
  Bytes event_tag;
  std::int64_t slot = -1;
  std::string reason;
  std::optional<std::string> message_id{};
  std::uint64_t created_at_unix = 0;
};

struct RetryReadyList {
  std::vector<RetryReadyDelivery> deliveries;
  std::vector<SkippedRow> skipped;
};
// Unexpired rows (due ones only with `due_only`), ordered by peer tag and slot.
StoreResult<RetryReadyList> retry_ready_deliveries(SecureStore& store, std::int64_t now, bool due_only,
                                                   const std::optional<DevicePair>& pair);
// Counts one more attempt and schedules the next; the new next-attempt time.
StoreResult<std::int64_t> record_delivery_attempt(SecureStore& store, std::string_view peer_device_id,
                                                  std::uint16_t slot, std::string_view message_id, std::int64_t now);

struct ExpirySweep {
  std::vector<std::string> expired_message_ids;
  // Rows that could not be read or failed their checks: moved aside in the same transaction.
  std::vector<SetAsideDelivery> set_aside;
};
// Removes every authentic row whose expiry lies before `now` in one transaction; the expired rows
// that cannot be read or fail their checks are set aside in it.
StoreResult<ExpirySweep> expire_outgoing_deliveries(SecureStore& store, std::int64_t now);

// Checks the row under `key` again with every check of the retry listing and, when it still fails
// one (its columns included), sets it aside; nothing when there is no such row or it is sound.
StoreResult<std::optional<SetAsideDelivery>> set_aside_damaged_delivery(SecureStore& store, const OutboxRowKey& key,
                                                                        std::int64_t now);

// Removes the processed marks whose packets expired more than `kProcessedMarkGraceSeconds` before
// `now`; the number removed.
inline constexpr std::int64_t kProcessedMarkGraceSeconds = 86400;
StoreResult<std::int64_t> prune_processed_events(SecureStore& store, std::int64_t now);

// ---- acknowledgements ----
using MailboxAcknowledgement = mailbox::DeliveryAck;
// True when the slot held exactly the acknowledged packet and was released.
StoreResult<bool> acknowledge_outgoing_delivery(SecureStore& store, std::string_view peer_device_id,
                                                std::uint16_t slot, const MailboxAcknowledgement& ack);
// True when the expired inbox row was retired and its event marked processed.
StoreResult<bool> acknowledge_expired_incoming_message(SecureStore& store, std::string_view peer_device_id,
                                                       std::string_view conversation_id,
                                                       std::string_view message_id);

// ---- inbox ----
// The opened packet (current with its payload, or expired with its digest).
using AuthenticatedDelivery = mailbox::OpenedPacket;
// False when stored now, true when already known (stored earlier or already processed).
StoreResult<bool> accept_incoming_delivery(SecureStore& store, std::string_view peer_device_id,
                                           std::string_view expected_conversation_id, ByteView packet,
                                           const AuthenticatedDelivery& delivery, std::int64_t now);

// The compact JSON of an inbox record.
StoreResult<records::EncodedRecord> encode_incoming_delivery_record(const StoredIncomingDeliveryRecord& record);

}  // namespace zantle::secure_store
