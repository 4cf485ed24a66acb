#pragma once
// Binding the store's messaging state to the identity and device in use: the owner is recorded on
// first use, a replaced owner's messaging state is retired, queued messages of another owner are
// dropped, and state whose owner cannot be told for certain is refused with nothing changed.
#include <string_view>

#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

inline constexpr std::int64_t kMaxQueuedMessages = 512;

// True when another owner's messaging state was retired or its queued messages removed.
StoreResult<bool> reconcile_messaging_owner(SecureStore& store, std::string_view identity_id,
                                            std::string_view device_id);

// The identity and device recorded in the saved MLS provider snapshot, when there is one.
struct ProviderOwner {
  std::string identity_id;
  std::string device_id;
};
StoreResult<std::optional<ProviderOwner>> read_provider_owner(SecureStore& store);

// One row of the ownership pass over the queued messages, in the query's column order.
struct PendingOwnershipRow {
  Bytes owner_tag;
  Bytes peer_tag;
  Bytes scope_tag;
  Bytes event_tag;
  Bytes conversation_tag;
  Bytes nonce;
  Bytes ciphertext;
  std::int64_t queue_order = 0;
};
// A failed read of the ownership rows: a step of the query or a column of the row it stood on
// (the reconciliation names the two apart).
struct PendingOwnershipReadError {
  bool stepping = false;
  sqlite::Error error;
};
// The next row of "SELECT owner_tag, peer_tag, scope_tag, event_tag, conversation_tag, nonce,
// ciphertext, queue_order FROM pending_messages", nothing after the last, or the storage error.
brisel::Result<std::optional<PendingOwnershipRow>, PendingOwnershipReadError> read_pending_ownership_row(
    sqlite::Statement& query);

}  // namespace zantle::secure_store
