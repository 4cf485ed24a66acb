/*
 * Decides which identity and device the stored messaging state belongs to. One transaction
 * compares the caller's pair with the saved owner record and with the owner named in the sealed
 * provider snapshot, and opens each queued message to test its tags. Only after these checks does
 * it delete a replaced owner's state and record the new owner. The inner function commits on
 * success and returns an error with the transaction still open; the outer one begins the
 * transaction and rolls it back on an error, a failed commit included.
 */
#include "src/secure_store/owner.hpp"

#include "src/records/record_json.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/pending.hpp"
#include "src/secure_store/provider_snapshot.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

// One row in any of these five tables makes the sum positive. The provider row stays out because
// the sum is used to find state that lacks it; the queue is counted separately.
constexpr std::string_view kContextCount =
    "SELECT (SELECT COUNT(*) FROM mls_state) + (SELECT COUNT(*) FROM delivery_outbox) + (SELECT COUNT(*) FROM "
    "delivery_inbox) + (SELECT COUNT(*) FROM delivery_send_rate) + (SELECT COUNT(*) FROM pending_message_receipts)";
// Clears the provider row and the five tables counted above. Queued messages are left to the
// delete by owner tag, so those already queued for the new owner survive, and the messaging_owner
// row is overwritten later.
constexpr std::string_view kRetireState =
    "DELETE FROM mls_provider_state; DELETE FROM mls_state; DELETE FROM delivery_outbox; DELETE FROM delivery_inbox; "
    "DELETE FROM delivery_send_rate; DELETE FROM pending_message_receipts;";

// Every queued row must open, and its sealed message must give the row's own tag columns.
StoreResult<void> check_queued_rows(SecureStore& store) {
  auto stmt = store.db.prepare(
      "SELECT owner_tag, peer_tag, scope_tag, event_tag, conversation_tag, nonce, ciphertext, queue_order FROM "
      "pending_messages");
  if (!stmt) return Err(describe_store_error("Could not inspect queued message ownership", stmt.error()));
  for (;;) {
    auto read = read_pending_ownership_row(*stmt);
    if (!read) {
      return Err(describe_store_error(read.error().stepping ? "Could not query queued message ownership"
                                                            : "Could not decode queued message ownership",
                                      read.error().error));
    }
    if (!*read) return {};
    const PendingOwnershipRow& r = **read;
    auto message = open_pending_message_row(store.key, r.scope_tag, r.event_tag, r.queue_order, r.nonce, r.ciphertext);
    if (!message) return Err(message.error());
    auto tags = bind_pending_message(store.key, *message);
    if (!tags) return Err(tags.error());
    // Opening the row has already compared the scope and event tags with the decrypted message, so
    // the three remaining tags are compared here.
    if (tags->owner_tag != r.owner_tag || tags->peer_tag != r.peer_tag || tags->conversation_tag != r.conversation_tag) {
      return Err(std::string("A queued message has inconsistent owner metadata; existing state was preserved."));
    }
  }
}

StoreResult<bool> reconcile_in_transaction(SecureStore& store, const MessagingOwner& local, ByteView local_owner_tag) {
  auto stored = read_messaging_owner(store);
  if (!stored) return Err(stored.error());
  auto provider = read_provider_owner(store);
  if (!provider) return Err(provider.error());
  std::optional<MessagingOwner> provider_owner;
  if (*provider) provider_owner = MessagingOwner{(*provider)->identity_id, (*provider)->device_id};

  if (*stored && provider_owner && **stored != *provider_owner) {
    return Err(std::string("The protected messaging owner and MLS provider disagree; existing state was preserved."));
  }
  bool identity_changed = false;
  // With neither record present this is first use: identity_changed stays false and the owner is
  // simply recorded below.
  if (*stored) {
    identity_changed = **stored != local;
  } else if (provider_owner) {
    identity_changed = *provider_owner != local;
  }
  auto context = query_store_count(store.db, kContextCount, {});
  if (!context) return Err(describe_store_error("Could not inspect the existing messaging context", context.error()));
  // An identity change excuses a missing provider because these rows are about to be deleted. With
  // owner A recorded, no provider row and 3 outbox rows, a call for A is refused, while a call for
  // B goes on and clears them.
  if (!provider_owner && !identity_changed && *context > 0) {
    return Err(std::string(
        "Messaging transport or MLS state exists without its provider snapshot; existing state was preserved."));
  }
  auto queued = query_store_count(store.db, "SELECT COUNT(*) FROM pending_messages", {});
  if (!queued) return Err(describe_store_error("Could not inspect queued owner bindings", queued.error()));
  // 512 queued rows pass and 513 are refused, which bounds the decryption work of the next step.
  if (*queued > kMaxQueuedMessages) {
    return Err(std::string("The pending-message queue exceeds its supported capacity; existing state was preserved."));
  }
  // Has to precede the deletes: queued rows are dropped by their owner_tag column, and this pass
  // shows that the column agrees with the sealed message.
  if (auto r = check_queued_rows(store); !r) return Err(r.error());

  if (identity_changed) {
    // The replaced identity's provider secrets leave the connection's memory too.
    forget_kept_mls_provider(store);
    if (auto r = store.db.exec(kRetireState); !r) {
      return Err(describe_store_error("Could not retire the replaced identity's messaging state", r.error()));
    }
  }
  // Runs even when the identity is unchanged. If owner A is recorded and two rows carry another
  // tag, the count is 2, so the early return below is skipped, the owner row is sealed again and
  // the result is true.
  auto removed = execute_store_statement(store.db, "DELETE FROM pending_messages WHERE owner_tag <> ?1",
                                         {local_owner_tag});
  if (!removed) {
    return Err(describe_store_error("Could not retire the replaced identity's queued messages", removed.error()));
  }
  if (*stored && **stored == local && *removed == 0) {
    if (auto r = commit_store_transaction(store.db); !r) {
      return Err(describe_store_error("Could not close messaging-owner verification", r.error()));
    }
    return false;
  }
  auto encoded = records::encode_record_compact(StoredMessagingOwner{1, local.identity_id, local.device_id});
  if (!encoded) return Err(std::string("Could not encode the protected messaging owner."));
  auto sealed = seal_secure_state_record(store.key, {kind::kMessagingOwner, {}, std::nullopt}, encoded->bytes());
  if (!sealed) return Err(sealed.error());
  auto saved = execute_store_statement(
      store.db,
      "INSERT INTO messaging_owner (id, nonce, ciphertext) VALUES (1, ?1, ?2) ON CONFLICT(id) DO UPDATE SET nonce = "
      "excluded.nonce, ciphertext = excluded.ciphertext",
      {ByteView(sealed->nonce), ByteView(sealed->ciphertext)});
  if (!saved) return Err(describe_store_error("Could not save the protected messaging owner", saved.error()));
  if (auto r = commit_store_transaction(store.db); !r) {
    return Err(describe_store_error("Could not commit messaging-owner reconciliation", r.error()));
  }
  // First use gives false unless queued rows were removed, although an owner row was written.
  return identity_changed || *removed > 0;
}

}  // namespace

StoreResult<std::optional<ProviderOwner>> read_provider_owner(SecureStore& store) {
  static constexpr std::string_view kContext = "Could not inspect the local MLS provider state";
  auto stmt = store.db.prepare("SELECT nonce, ciphertext FROM mls_provider_state WHERE id = 1");
  if (!stmt) return Err(describe_store_error(kContext, stmt.error()));
  auto row = stmt->step();
  if (!row) return Err(describe_store_error(kContext, row.error()));
  if (!*row) return std::optional<ProviderOwner>{};
  Bytes nonce, ciphertext;
  if (auto c = read_store_columns(*stmt, kContext, nonce, ciphertext); !c) return Err(c.error());
  auto plain = open_secure_state_record(store.key, {kind::kMlsProviderState, {}, std::nullopt}, nonce, ciphertext);
  if (!plain) return Err(plain.error());
  // The snapshot is decoded just for its two IDs; no provider is restored from it here.
  auto snapshot = decode_mls_provider_snapshot(plain->view());
  if (!snapshot) return Err(snapshot.error());
  return std::optional<ProviderOwner>{ProviderOwner{std::move(snapshot->identity_id), std::move(snapshot->device_id)}};
}

StoreResult<bool> reconcile_messaging_owner(SecureStore& store, std::string_view identity_id,
                                            std::string_view device_id) {
  // The IDs are checked and the tag derived before the transaction opens, so bad input returns
  // with nothing to roll back.
  if (auto c = check_messaging_owner_ids(identity_id, device_id); !c) return Err(c.error());
  auto owner_tag = pending_owner_tag(store.key, identity_id, device_id);
  if (!owner_tag) return Err(owner_tag.error());
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin messaging-owner reconciliation", r.error()));
  }
  auto result = reconcile_in_transaction(store, MessagingOwner{std::string(identity_id), std::string(device_id)},
                                         *owner_tag);
  if (!result) rollback_store_if_open(store.db);
  return result;
}

brisel::Result<std::optional<PendingOwnershipRow>, PendingOwnershipReadError> read_pending_ownership_row(
    sqlite::Statement& query) {
  auto row = query.step();
  if (!row) return Err(PendingOwnershipReadError{true, std::move(row.error())});
  if (!*row) return std::optional<PendingOwnershipRow>{};
  PendingOwnershipRow out;
  // Columns are read by position, so this order must mirror the SELECT: index 2 fills scope_tag,
  // index 6 ciphertext, and column 7 is the integer.
  Bytes* blobs[] = {&out.owner_tag, &out.peer_tag, &out.scope_tag, &out.event_tag, &out.conversation_tag, &out.nonce,
                    &out.ciphertext};
  for (int i = 0; i < 7; ++i) {
    auto c = read_blob_column(query, i);
    if (!c) return Err(PendingOwnershipReadError{false, std::move(c.error())});
    *blobs[i] = std::move(*c);
  }
  auto order = read_integer_column(query, 7);
  if (!order) return Err(PendingOwnershipReadError{false, std::move(order.error())});
  out.queue_order = *order;
  return std::optional<PendingOwnershipRow>{std::move(out)};
}

}  // namespace zantle::secure_store
