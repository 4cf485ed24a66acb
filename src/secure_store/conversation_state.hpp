#pragma once
// A conversation's state in the store: committing one processed event (displayed message, MLS
// marker, replay ledger, provider state, outgoing packet, queued-message consumption and extension
// updates) in one transaction; reading the displayed messages back together with those of earlier
// device pairs linked under the conversation; archiving a retired pair; deleting a conversation.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/delivery.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

inline constexpr std::size_t kMaxArchivedConversations = 1024;
inline constexpr std::size_t kMaxEventExtensionUpdates = 16;

// ---- archived links ----
// Sorted by byte order, without duplicates; every row verified.
StoreResult<std::vector<std::string>> load_archived_conversation_ids(SecureStore& store,
                                                                     std::string_view active_conversation_id);

// ---- displayed messages ----
StoreResult<std::vector<LocalMessage>> load_local_messages(SecureStore& store, std::string_view conversation_id);
// The conversation's messages with those of its archived conversations, by time then message ID.
StoreResult<std::vector<LocalMessage>> load_conversation_messages(SecureStore& store,
                                                                  std::string_view conversation_id);

// ---- committing an event ----
struct OutgoingDeliveryRequest {
  std::string peer_device_id;
  Bytes packet;
  std::int64_t now = 0;
};

struct ExtensionBatch {
  std::vector<ExtensionUpdate> updates;
  bool media = false;
};

struct EventAcceptance {
  bool already_processed = false;
  std::optional<QueuedOutgoingDelivery> delivery;
};

StoreResult<EventAcceptance> accept_conversation_event(SecureStore& store, std::string_view conversation_id,
                                                       std::string_view event_id,
                                                       const std::optional<LocalMessage>& message, ByteView mls_state,
                                                       std::optional<ByteView> provider_state,
                                                       const std::optional<OutgoingDeliveryRequest>& outgoing,
                                                       const std::optional<PendingMessage>& pending,
                                                       const std::optional<ExtensionBatch>& extensions);

// The processed-event-only form: a packet that carried no MLS transition (an attachment chunk) is
// marked processed, with its packet's expiry, and leaves the incoming queue in one transaction.
StoreResult<void> record_processed_packet(SecureStore& store, std::string_view conversation_id,
                                          std::string_view event_id, std::int64_t expires_at);

// Gives a processed mark that has no expiry yet the expiry of the received packet that carried
// its event (a mark the received event's own commit made without knowing it).
StoreResult<void> note_processed_expiry(SecureStore& store, std::string_view conversation_id,
                                        std::string_view event_id, std::int64_t expires_at);

StoreResult<EventAcceptance> promote_pending_message(SecureStore& store, const PendingMessage& pending,
                                                     std::string_view conversation_id, ByteView mls_state,
                                                     std::optional<ByteView> provider_state,
                                                     const OutgoingDeliveryRequest& outgoing);

// The provider row on its own, in its own transaction.
StoreResult<void> save_mls_provider_state(SecureStore& store, ByteView provider_state);

// ---- retiring and deleting ----
// Links the retired conversation (and everything archived under it or the active one) under the
// active conversation, drops the retired pair's MLS marker and stores the provider state; the
// number of outbox deliveries still queued for the archived conversations.
StoreResult<std::uint64_t> archive_conversation_history(SecureStore& store, std::string_view retired_conversation_id,
                                                        std::string_view active_conversation_id,
                                                        std::optional<ByteView> provider_state);

// Removes the conversation's local traces (and its archived ones); a given provider state is
// stored in the same transaction. The number of displayed messages removed.
StoreResult<std::uint64_t> delete_local_conversation(SecureStore& store, std::string_view conversation_id,
                                                     std::optional<ByteView> provider_state,
                                                     std::span<const ExtensionUpdate> updates);

}  // namespace zantle::secure_store
