#pragma once
// The queue of messages sent before a contact's encrypted conversation is ready: store one,
// read one contact's in queue order, delete one contact's; and the processed-event ledger lookup.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/delivery.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

inline constexpr std::int64_t kMaxQueuedPerPeer = 64;

// Storing the same message again succeeds without change.
StoreResult<void> queue_pending_message(SecureStore& store, const PendingMessage& message);
StoreResult<std::vector<PendingMessage>> load_pending_messages(SecureStore& store, std::string_view local_identity_id,
                                                               std::string_view local_device_id,
                                                               std::int32_t contact_id,
                                                               std::string_view peer_identity_id);
StoreResult<std::int64_t> delete_pending_messages_for_contact(SecureStore& store, std::string_view local_identity_id,
                                                              std::string_view local_device_id,
                                                              std::int32_t contact_id,
                                                              std::string_view peer_identity_id);

// Where a contact's queued messages are filed: its local id and the peer's identity.
struct PendingQueueOwner {
  std::int32_t contact_id;
  std::string peer_identity_id;
};

StoreResult<bool> is_event_processed(SecureStore& store, std::string_view conversation_id, std::string_view event_id);

// The "conversation" and "event" tags of a conversation event.
StoreResult<Bytes> conversation_tag(const SecretBytes& store_key, std::string_view conversation_id);
StoreResult<Bytes> event_tag(const SecretBytes& store_key, std::string_view conversation_id,
                             std::string_view event_id);

}  // namespace zantle::secure_store
