#pragma once
// Queued local messages and the messaging owner record: the six lookup tags a queued message is
// filed under, its sealed payload, the opening of a queued row, and the reading of the sealed
// owner of all messaging state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/records/delivery.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

// The tags of one queued message, each 32 bytes.
struct PendingMessageBinding {
  Bytes owner_tag;
  Bytes peer_tag;
  Bytes scope_tag;
  Bytes event_tag;
  Bytes conversation_tag;
  Bytes content_tag;
};

// "The {label} identifier is empty or invalid." unless 1 to 512 bytes without a zero byte.
StoreResult<void> check_identifier_text(std::string_view label, std::string_view text);

StoreResult<PendingMessageBinding> bind_pending_message(const SecretBytes& store_key, const PendingMessage& message);
StoreResult<Bytes> pending_owner_tag(const SecretBytes& store_key, std::string_view local_identity_id,
                                     std::string_view local_device_id);
StoreResult<Bytes> pending_scope_tag(const SecretBytes& store_key, std::string_view local_identity_id,
                                     std::string_view local_device_id, std::int32_t contact_id,
                                     std::string_view peer_identity_id);
// The compact JSON of {version 1, message}; wiped when released.
StoreResult<records::EncodedRecord> encode_stored_pending_message(const PendingMessage& message);
// The second binding of a queued row: the event tag, then the queue order (64-bit big-endian).
Bytes pending_row_second_binding(ByteView event_tag, std::int64_t queue_order);
StoreResult<PendingMessage> open_pending_message_row(const SecretBytes& store_key, ByteView scope_tag,
                                                     ByteView event_tag, std::int64_t queue_order, ByteView nonce,
                                                     ByteView ciphertext);

struct MessagingOwner {
  std::string identity_id;
  std::string device_id;
  friend bool operator==(const MessagingOwner&, const MessagingOwner&) = default;
};

// Both texts BRS0 typed public keys in canonical form.
StoreResult<void> check_messaging_owner_ids(std::string_view identity_id, std::string_view device_id);
// Nothing when no owner is recorded.
StoreResult<std::optional<MessagingOwner>> read_messaging_owner(SecureStore& store);

}  // namespace zantle::secure_store
