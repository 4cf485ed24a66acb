/*
 * Keeps messages waiting to be sent as sealed rows of pending_messages, found by keyed tags
 * instead of readable ids. Queuing derives the tags, then checks, seals and inserts inside one
 * transaction, which the inner helper commits and the outer method rolls back on failure or when
 * nothing changed. Loading opens one contact's rows in queue order and compares each decrypted
 * message with its row and the caller's ids. Deleting needs the scope tag alone, and the
 * processed-event lookup uses its own tags and table.
 */
#include "src/secure_store/pending_queue.hpp"

#include <limits>

#include "src/secure_store/pending.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

// Runs inside the transaction opened by queue_pending_message and commits it only after a new
// insert. On an error, or on success with unchanged set, the rollback is left to the caller.
StoreResult<void> queue_in_transaction(SecureStore& store, const PendingMessage& m,
                                       const PendingMessageBinding& tags, bool& unchanged) {
  auto owner = read_messaging_owner(store);
  if (!owner) return Err(owner.error());
  // While no owner is recorded, a message from any local identity is let through; once one is,
  // both ids must match it.
  if (*owner && ((*owner)->identity_id != m.local_identity_id || (*owner)->device_id != m.local_device_id)) {
    return Err(std::string("The queued message does not belong to the reconciled local identity."));
  }
  // Receipts are consulted before the pending rows, so a message already committed for delivery is
  // refused even if an identical row exists. Without this, a retry after its row was gone would
  // queue it again.
  auto receipt = query_store_count(
      store.db, "SELECT EXISTS(SELECT 1 FROM pending_message_receipts WHERE scope_tag = ?1 AND event_tag = ?2)",
      {ByteView(tags.scope_tag), ByteView(tags.event_tag)});
  if (!receipt) return Err(describe_store_error("Could not inspect the queued-message ledger", receipt.error()));
  if (*receipt != 0) return Err(std::string("This message has already been committed for delivery."));

  {
    static constexpr std::string_view kContext = "Could not inspect the pending message";
    // Looked up before the capacity test, so repeating a stored message still succeeds when the
    // queue is full.
    auto stmt = store.db.prepare(
        "SELECT queue_order, nonce, ciphertext FROM pending_messages WHERE scope_tag = ?1 AND event_tag = ?2");
    if (!stmt) return Err(describe_store_error(kContext, stmt.error()));
    const SqlParam params[] = {ByteView(tags.scope_tag), ByteView(tags.event_tag)};
    if (auto r = bind_store_params(*stmt, params); !r) return Err(describe_store_error(kContext, r.error()));
    auto row = stmt->step();
    if (!row) return Err(describe_store_error(kContext, row.error()));
    if (*row) {
      std::int64_t order = 0;
      Bytes nonce, ciphertext;
      if (auto c = read_store_columns(*stmt, kContext, order, nonce, ciphertext); !c) return Err(c.error());
      auto stored = open_pending_message_row(store.key, tags.scope_tag, tags.event_tag, order, nonce, ciphertext);
      if (!stored) return Err(stored.error());
      // Matching tags alone do not make it the same message. The decrypted content is compared in
      // full, so reusing an id for other content is an error and the stored row stays.
      if (*stored != m) return Err(std::string("A different queued message already uses this ID."));
      unchanged = true;
      return {};
    }
  }
  // One query gives the total and this peer's share. SUM over no rows is NULL, hence the COALESCE
  // for an empty table.
  auto counts = query_store_count_pair(
      store.db, "SELECT COUNT(*), COALESCE(SUM(CASE WHEN peer_tag = ?1 THEN 1 ELSE 0 END), 0) FROM pending_messages",
      {ByteView(tags.peer_tag)});
  if (!counts) return Err(describe_store_error("Could not inspect pending-message capacity", counts.error()));
  // The counts are taken before the insert: with 511 rows the new one becomes the 512th, with 512
  // it is refused. Likewise a peer with 63 rows may get a 64th but not a 65th.
  if (counts->first > 511 || counts->second >= kMaxQueuedPerPeer) {
    return Err(std::string("The secure pending-message queue is full. Existing messages were preserved."));
  }
  auto plaintext = encode_stored_pending_message(m);
  if (!plaintext) return Err(plaintext.error());
  auto max_order = query_store_count(store.db, "SELECT COALESCE(MAX(queue_order), 0) FROM pending_messages", {});
  if (!max_order) return Err(describe_store_error("Could not allocate the queued-message order", max_order.error()));
  // Tested before adding one, because signed overflow is undefined. An empty table gives 0, so its
  // first message gets order 1; a highest order of 7 gives 8.
  if (*max_order < 0 || *max_order == std::numeric_limits<std::int64_t>::max()) {
    return Err(std::string("The queued-message order is exhausted."));
  }
  const std::int64_t order = *max_order + 1;
  // The order is sealed into the row with the event tag, so it must be fixed before sealing.
  // Changing queue_order in the table afterwards makes the row fail to open.
  const Bytes second = pending_row_second_binding(tags.event_tag, order);
  auto sealed = seal_secure_state_record(store.key, {kind::kPendingMessage, tags.scope_tag, ByteView(second)},
                                         plaintext->bytes());
  if (!sealed) return Err(sealed.error());
  auto inserted = execute_store_statement(
      store.db,
      "INSERT INTO pending_messages (queue_order, owner_tag, peer_tag, scope_tag, event_tag, conversation_tag, nonce, "
      "ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {order, ByteView(tags.owner_tag), ByteView(tags.peer_tag), ByteView(tags.scope_tag), ByteView(tags.event_tag),
       ByteView(tags.conversation_tag), ByteView(sealed->nonce), ByteView(sealed->ciphertext)});
  if (!inserted) return Err(describe_store_error("Could not queue the encrypted local message", inserted.error()));
  if (auto r = commit_store_transaction(store.db); !r) {
    return Err(describe_store_error("Could not commit the queued message", r.error()));
  }
  return {};
}

}  // namespace

StoreResult<Bytes> conversation_tag(const SecretBytes& store_key, std::string_view conversation_id) {
  return derive_secure_state_lookup_tag(store_key, purpose::kConversation, conversation_id);
}

// The event id is tagged together with its conversation, so the same event id in two conversations
// gives two different tags.
StoreResult<Bytes> event_tag(const SecretBytes& store_key, std::string_view conversation_id,
                             std::string_view event_id) {
  const SecretBytes value = event_tag_value(conversation_id, event_id);
  return derive_secure_state_lookup_tag(store_key, purpose::kEvent, value.view());
}

StoreResult<void> queue_pending_message(SecureStore& store, const PendingMessage& message) {
  auto tags = bind_pending_message(store.key, message);
  if (!tags) return Err(tags.error());
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin queuing the message", r.error()));
  }
  bool unchanged = false;
  auto result = queue_in_transaction(store, message, *tags, unchanged);
  // An unchanged result wrote nothing, so its open transaction is simply rolled back and the call
  // still reports success.
  if (!result || unchanged) rollback_store_if_open(store.db);
  return result;
}

// Returns the whole list or an error: one row that cannot be opened or does not match fails the
// load, and the messages read so far are dropped. A contact without rows gets an empty list.
StoreResult<std::vector<PendingMessage>> load_pending_messages(SecureStore& store, std::string_view local_identity_id,
                                                               std::string_view local_device_id,
                                                               std::int32_t contact_id,
                                                               std::string_view peer_identity_id) {
  auto scope = pending_scope_tag(store.key, local_identity_id, local_device_id, contact_id, peer_identity_id);
  if (!scope) return Err(scope.error());
  auto stmt = store.db.prepare(
      "SELECT owner_tag, peer_tag, event_tag, conversation_tag, nonce, ciphertext, queue_order FROM pending_messages "
      "WHERE scope_tag = ?1 ORDER BY queue_order");
  if (!stmt) return Err(describe_store_error("Could not read queued local messages", stmt.error()));
  const SqlParam params[] = {ByteView(*scope)};
  if (auto r = bind_store_params(*stmt, params); !r) {
    return Err(describe_store_error("Could not query queued local messages", r.error()));
  }
  std::vector<PendingMessage> out;
  for (;;) {
    static constexpr std::string_view kDecode = "Could not decode queued local messages";
    auto row = stmt->step();
    if (!row) return Err(describe_store_error(kDecode, row.error()));
    if (!*row) break;
    Bytes owner, peer, event, conv, nonce, ciphertext;
    std::int64_t order = 0;
    if (auto c = read_store_columns(*stmt, kDecode, owner, peer, event, conv, nonce, ciphertext, order); !c) {
      return Err(c.error());
    }
    auto message = open_pending_message_row(store.key, *scope, event, order, nonce, ciphertext);
    if (!message) return Err(message.error());
    auto tags = bind_pending_message(store.key, *message);
    if (!tags) return Err(tags.error());
    // The seal covers the scope tag, event tag and order, but not the owner, peer and conversation
    // columns. Those are derived again from the decrypted message and compared, so a row altered
    // in them is refused. The plain ids are also checked against the caller's.
    if (tags->owner_tag != owner || tags->peer_tag != peer || tags->conversation_tag != conv ||
        message->local_identity_id != local_identity_id || message->local_device_id != local_device_id ||
        message->contact_id != contact_id || message->peer_identity_id != peer_identity_id) {
      return Err(std::string("A queued message does not match its saved recipient."));
    }
    if (auto c = check_pending_queue_size(out.size() + 1); !c) return Err(c.error());
    out.push_back(std::move(*message));
  }
  return out;
}

// Rows are removed by scope tag without being decrypted, so a row that would fail to load can
// still be deleted. The scope depends on all four ids, so each must be the value used when
// queuing.
StoreResult<std::int64_t> delete_pending_messages_for_contact(SecureStore& store, std::string_view local_identity_id,
                                                              std::string_view local_device_id,
                                                              std::int32_t contact_id,
                                                              std::string_view peer_identity_id) {
  auto scope = pending_scope_tag(store.key, local_identity_id, local_device_id, contact_id, peer_identity_id);
  if (!scope) return Err(scope.error());
  auto deleted = execute_store_statement(store.db, "DELETE FROM pending_messages WHERE scope_tag = ?1",
                                         {ByteView(*scope)});
  if (!deleted) return Err(describe_store_error("Could not delete queued messages for the removed contact", deleted.error()));
  return *deleted;
}

StoreResult<bool> is_event_processed(SecureStore& store, std::string_view conversation_id, std::string_view event_id) {
  // event_tag joins the two ids with a zero byte, so an id containing one has to be refused before
  // the tags are derived.
  if (auto c = check_identifier_text("conversation", conversation_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("event", event_id); !c) return Err(c.error());
  auto ctag = conversation_tag(store.key, conversation_id);
  if (!ctag) return Err(ctag.error());
  auto etag = event_tag(store.key, conversation_id, event_id);
  if (!etag) return Err(etag.error());
  auto exists = query_store_count(
      store.db, "SELECT EXISTS( SELECT 1 FROM processed_events WHERE conversation_tag = ?1 AND event_tag = ?2 )",
      {ByteView(*ctag), ByteView(*etag)});
  if (!exists) return Err(describe_store_error("Could not check the local message event ledger", exists.error()));
  return *exists != 0;
}

}  // namespace zantle::secure_store
