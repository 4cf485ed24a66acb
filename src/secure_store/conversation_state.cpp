/*
 * Reads and writes a conversation's sealed rows: displayed messages, MLS state, processed marks
 * and links to archived conversations. Identifiers are checked and turned into keyed tags first,
 * and the tags find the rows and bind their sealed contents. The larger writes run in one
 * transaction through `in_transaction`, whose body commits as its last step, so a failure on the
 * way undoes the earlier ones. A queued message goes through the same acceptance as other events,
 * with checks of its receipt and queue row put in front. Reads reuse what the connection's memory
 * holds for unchanged rows, and deletion clears that memory too.
 */
#include "src/secure_store/conversation_state.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "brisel-tools/src/utf8.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/connection_memory.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/pending.hpp"
#include "src/secure_store/pending_queue.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

constexpr std::string_view kProviderSize = "The serialized MLS provider state is empty or too large.";

// An absent state passes and means the provider row stays as it is; a present but empty one is an
// error. Callers run this before they open a transaction, and `upsert_provider_state` does not
// repeat it.
StoreResult<void> check_provider_size(std::optional<ByteView> provider_state) {
  if (provider_state && (provider_state->empty() || provider_state->size() > kMaxMlsStateBytes)) {
    return Err(std::string(kProviderSize));
  }
  return {};
}

// Does not roll back when the commit fails: the error it returns becomes the body's result, and
// `in_transaction` rolls back on that.
StoreResult<void> commit_or(sqlite::Database& db, std::string_view context) {
  if (auto r = commit_store_transaction(db); !r) return Err(describe_store_error(context, r.error()));
  return {};
}

// The provider row, inside the caller's transaction.
// A processed event's two rows inside the caller's transaction: its processed mark, then its
// packet's removal from the incoming queue. An MLS event is processed once (a repeat is a fault
// the transaction rolls back); a packet without an MLS transition may be received again after its
// acknowledgement was lost, and its repeat changes nothing.
// The mark keeps the expiry of the packet that carried the event when it is known here (an
// outgoing packet's); a received packet's is added by the receive road (`note_processed_expiry`).
enum class ProcessedRepeat : std::uint8_t { Refuse, Ignore };
// Deleting no inbox row is not an error, since an event this side sends need not have one. The two
// statements hold together only through the caller's transaction.
StoreResult<void> mark_processed_and_retire(SecureStore& store, ByteView conv, ByteView event, ProcessedRepeat repeat,
                                            std::optional<std::int64_t> expires_at) {
  // With OR IGNORE a repeat leaves the first mark as it stands, its expiry included, while the
  // plain INSERT lets the repeat fail the statement and so the whole transaction.
  const std::string_view insert =
      repeat == ProcessedRepeat::Refuse
          ? "INSERT INTO processed_events (conversation_tag, event_tag, expires_at) VALUES (?1, ?2, ?3)"
          : "INSERT OR IGNORE INTO processed_events (conversation_tag, event_tag, expires_at) VALUES (?1, ?2, ?3)";
  // An unknown expiry is stored as NULL, not as zero, because `note_processed_expiry` fills in
  // only marks whose expiry is NULL.
  const SqlParam expiry = expires_at ? SqlParam(*expires_at) : SqlParam(nullptr);
  if (auto r = execute_store_statement(store.db, insert, {conv, event, expiry}); !r) {
    return Err(describe_store_error("Could not record the processed MLS event", r.error()));
  }
  if (auto r = execute_store_statement(store.db,
                                       "DELETE FROM delivery_inbox WHERE conversation_tag = ?1 AND event_tag = ?2",
                                       {conv, event});
      !r) {
    return Err(describe_store_error("Could not retire the processed incoming packet", r.error()));
  }
  return {};
}

// One provider row, id 1, serves the whole store, so each save replaces the last one. It opens no
// transaction of its own, so it can be a step of a larger one; `save_mls_provider_state` wraps it
// when it stands alone.
StoreResult<void> upsert_provider_state(SecureStore& store, ByteView provider_state, std::string_view context) {
  auto sealed = seal_secure_state_record(store.key, {kind::kMlsProviderState, {}, std::nullopt}, provider_state);
  if (!sealed) return Err(sealed.error());
  auto r = execute_store_statement(store.db,
                                   "INSERT INTO mls_provider_state (id, nonce, ciphertext) VALUES (1, ?1, ?2) ON "
                                   "CONFLICT(id) DO UPDATE SET nonce = excluded.nonce, ciphertext = excluded.ciphertext",
                                   {ByteView(sealed->nonce), ByteView(sealed->ciphertext)});
  // Wiped before the statement's result is looked at, so the failing path wipes it as well. The
  // nonce stays, for the note to the connection's memory below.
  brisel::secure_wipe(sealed->ciphertext.data(), sealed->ciphertext.size());
  if (!r) return Err(describe_store_error(context, r.error()));
  // Comes only after the row was written. If the surrounding transaction is rolled back later, the
  // row has its earlier nonce again, which a provider tied to this new nonce does not match.
  note_mls_provider_sealed(store, provider_state, sealed->nonce);
  return {};
}

// Runs `body` inside "BEGIN IMMEDIATE"; any failure rolls back.
template <class T, class F>
StoreResult<T> in_transaction(SecureStore& store, std::string_view begin_context, F&& body) {
  // `body` must not begin a transaction itself: SQLite refuses a BEGIN inside an open one. That is
  // why the bodies here call `upsert_provider_state` and not `save_mls_provider_state`.
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error(begin_context, r.error()));
  }
  // A successful body has to close the transaction itself, by a commit or, for a duplicate event,
  // by a rollback. Returning success without either would leave the transaction open on the
  // connection.
  StoreResult<T> result = body();
  if (!result) rollback_store_if_open(store.db);
  return result;
}

// Compares field by field, since the two are different types. A queued message is one this side
// sends, so a stored one with another direction counts as different even when its text, id and
// time agree.
bool queued_message_differs(const PendingMessage& queued, const LocalMessage& stored) {
  return !(stored.message_id == queued.message_id && stored.direction == MessageDirection::Outgoing &&
           stored.content == queued.content && stored.created_at_unix == queued.created_at_unix);
}

// The store's tags of a conversation and one of its events, from checked identifiers.
struct EventTags {
  Bytes conv;
  // Derived from the conversation's identifier together with the event's, so it has to be worked
  // out with the same pair that was used when the row was written.
  Bytes event;
};

// Touches no rows, so callers run it before their transaction and a bad identifier leaves nothing
// to roll back.
StoreResult<EventTags> processed_event_tags(SecureStore& store, std::string_view conversation_id,
                                            std::string_view event_id) {
  if (auto c = check_identifier_text("conversation", conversation_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("event", event_id); !c) return Err(c.error());
  auto conv = conversation_tag(store.key, conversation_id);
  if (!conv) return Err(conv.error());
  auto event = event_tag(store.key, conversation_id, event_id);
  if (!event) return Err(event.error());
  return EventTags{std::move(*conv), std::move(*event)};
}

}  // namespace

// ---- archived links ----

StoreResult<std::vector<std::string>> load_archived_conversation_ids(SecureStore& store,
                                                                     std::string_view active_conversation_id) {
  // One bad row fails the whole call: a caller gets the full list of links or an error, not a
  // shortened history that looks complete.
  if (auto c = check_identifier_text("conversation", active_conversation_id); !c) return Err(c.error());
  auto active = conversation_tag(store.key, active_conversation_id);
  if (!active) return Err(active.error());
  // Reads only the links stored directly under this conversation and does not follow the links of
  // the archived ones. `archive_conversation_history` makes that enough by copying the retired
  // conversation's links to the active one.
  auto stmt = prepare_store_query(
      store.db,
      "SELECT archived_conversation_tag, nonce, ciphertext FROM conversation_history WHERE active_conversation_tag = ?1",
      {ByteView(*active)}, "Could not read archived conversation history", "Could not query archived conversation history");
  if (!stmt) return Err(stmt.error());
  static constexpr std::string_view kRow = "An archived conversation row is invalid";
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err(describe_store_error(kRow, row.error()));
    if (!*row) break;
    Bytes archived, nonce, ciphertext;
    if (auto c = read_store_columns(*stmt, kRow, archived, nonce, ciphertext); !c) return Err(c.error());
    if (archived.size() != kLookupTagBytes) return Err(std::string("An archived conversation tag has an invalid length."));
    // The binding names the kind, the active tag and the archived tag, in the same places as when
    // `archive_conversation_history` sealed the link. Changing either side alone makes the stored
    // links unreadable.
    auto plain = open_secure_state_record(store.key, {kind::kConversationHistory, *active, ByteView(archived)}, nonce,
                                          ciphertext);
    if (!plain) return Err(std::string("An archived conversation identifier failed authentication."));
    // A view into `plain`, which ends with this turn of the loop; `emplace_back` below makes the
    // string that outlives it.
    const std::string_view id(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (!brisel::is_valid_utf8(id)) return Err(std::string("An archived conversation identifier is not valid UTF-8."));
    if (auto c = check_identifier_text("conversation", id); !c) return Err(c.error());
    auto tag = conversation_tag(store.key, id);
    if (!tag) return Err(tag.error());
    // The tag is derived again from the opened identifier and must equal the row's column. A link
    // to the conversation itself is refused too, as it would make `load_conversation_messages`
    // read the same messages twice.
    if (id == active_conversation_id || *tag != archived) {
      return Err(std::string("An archived conversation identifier does not match its authenticated tag."));
    }
    out.emplace_back(id);
    // Tested after the row was added, so exactly `kMaxArchivedConversations` links are accepted
    // and the next one fails the call.
    if (out.size() > kMaxArchivedConversations) {
      return Err(std::string("The conversation has too many archived device histories."));
    }
  }
  // The query sets no order, so sorting gives callers the same list each time, and it puts equal
  // identifiers side by side, which `std::unique` needs.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- displayed messages ----

StoreResult<std::vector<LocalMessage>> load_local_messages(SecureStore& store, std::string_view conversation_id) {
  // Returns the messages in whatever order the query yields them; `load_conversation_messages`
  // does the sorting. Each row is either matched with a kept message or opened and checked, and
  // the ones to keep are gathered in a new map that replaces the old one.
  if (auto c = check_identifier_text("conversation", conversation_id); !c) return Err(c.error());
  auto conv = conversation_tag(store.key, conversation_id);
  if (!conv) return Err(conv.error());
  auto stmt = prepare_store_query(store.db, "SELECT event_tag, nonce, ciphertext FROM messages WHERE conversation_tag = ?1",
                                  {ByteView(*conv)}, "Could not read local messages", "Could not query local messages");
  if (!stmt) return Err(stmt.error());
  static constexpr std::string_view kRow = "A stored message record is invalid";
  // The messages this connection opened when it last read the conversation, each with the sealed
  // row it came from: a conversation shown again after one new message opens only that one. A row
  // written again since is opened again; one removed is forgotten.
  auto& memory = connection_memory(store);
  // The kept messages are moved out of the connection's memory for the length of the read. If a
  // row fails and the function returns early, they are dropped, and the next read opens the
  // conversation's rows afresh.
  OpenedConversation before{*conv, {}};
  for (auto it = memory.conversations.begin(); it != memory.conversations.end(); ++it) {
    if (it->conversation_tag == *conv) {
      before = std::move(*it);
      // Erasing invalidates `it`, so the loop has to stop here. One entry for a conversation is
      // enough to look for, because each read takes the old entry out before it puts the new one
      // in.
      memory.conversations.erase(it);
      break;
    }
  }
  OpenedConversation opened{*conv, {}};
  std::vector<LocalMessage> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err(describe_store_error(kRow, row.error()));
    if (!*row) break;
    Bytes event, nonce, ciphertext;
    if (auto c = read_store_columns(*stmt, kRow, event, nonce, ciphertext); !c) return Err(c.error());
    if (auto known = before.messages.find(event); known != before.messages.end() &&
                                                  known->second.nonce == nonce &&
                                                  known->second.ciphertext == ciphertext) {
      // The caller's copy is made while the entry is still in place. `extract` then hands the map
      // node over whole, so the kept message is not copied a second time; what is left in `before`
      // at the end belongs to rows changed or gone.
      out.push_back(known->second.message);
      opened.messages.insert(before.messages.extract(known));
      continue;
    }
    // Counted before the opening, so a row that then fails to authenticate or decode is in the
    // count too.
    count_local_message_row_opened();
    auto plain = open_secure_state_record(store.key, {kind::kMessage, *conv, ByteView(event)}, nonce, ciphertext);
    if (!plain) return Err(plain.error());
    auto record = records::decode_record_json<StoredMessage>(plain->view());
    if (!record) return Err(std::string(delivery_text::kStoredMessageUnreadable));
    bool tag_matches = false;
    // The tag is worked out only for a version 1 record that names this conversation. Otherwise,
    // or when deriving it fails, `tag_matches` stays false and `check_stored_message` gets that
    // answer along with the record.
    if (record->version == 1 && record->conversation_id == conversation_id) {
      auto own = event_tag(store.key, record->conversation_id, record->event_id);
      tag_matches = own && *own == event;
    }
    if (auto c = check_stored_message(*record, conversation_id, tag_matches); !c) return Err(c.error());
    // The limit concerns what is kept, not what is returned. With 20000 messages already in
    // `opened`, a newly opened row still reaches `out` but is not stored, so the next read opens
    // it again. The map takes a copy of the message because `out` receives the original by move
    // just after.
    if (opened.messages.size() < kOpenedMessagesKept) {
      opened.messages.emplace(std::move(event), OpenedMessage{std::move(nonce), std::move(ciphertext), record->message});
    }
    out.push_back(std::move(record->message));
  }
  // Reached only when all rows were read without error, so a partly read conversation is not kept.
  // It goes to the front before the trimming, which drops from the least recently read end.
  memory.conversations.push_front(std::move(opened));
  forget_least_recent_conversations(memory);
  return out;
}

// Joins the active conversation's messages with those of its archived ones into a single timeline.
// A failure in any of them fails the call, so no part of the history goes missing unnoticed.
StoreResult<std::vector<LocalMessage>> load_conversation_messages(SecureStore& store,
                                                                  std::string_view conversation_id) {
  if (auto c = check_identifier_text("conversation", conversation_id); !c) return Err(c.error());
  auto archived = load_archived_conversation_ids(store, conversation_id);
  if (!archived) return Err(archived.error());
  // The active conversation is read first. As the sort below is stable, its message stays ahead of
  // an archived one with the same time and the same identifier.
  archived->insert(archived->begin(), std::string(conversation_id));
  std::vector<LocalMessage> out;
  for (const auto& id : *archived) {
    auto messages = load_local_messages(store, id);
    if (!messages) return Err(messages.error());
    std::move(messages->begin(), messages->end(), std::back_inserter(out));
  }
  // Time decides, then the identifier as text: messages (10, "b"), (10, "a") and (5, "c") come out
  // as "c", "a", "b". Without the second key, messages of the same second would follow the query's
  // order and could change places between reads.
  std::stable_sort(out.begin(), out.end(), [](const LocalMessage& a, const LocalMessage& b) {
    if (a.created_at_unix != b.created_at_unix) return a.created_at_unix < b.created_at_unix;
    return a.message_id < b.message_id;
  });
  return out;
}

// ---- committing an event ----

StoreResult<void> save_mls_provider_state(SecureStore& store, ByteView provider_state) {
  // Runs in a transaction of its own, so it must not be called while another one is open on this
  // connection.
  if (auto c = check_provider_size(provider_state); !c) return c;
  return in_transaction<void>(store, "Could not begin saving the MLS provider state", [&]() -> StoreResult<void> {
    if (auto r = upsert_provider_state(store, provider_state, "Could not save the MLS provider state"); !r) return r;
    return commit_or(store.db, "Could not commit the MLS provider state");
  });
}

// Inputs are checked and tags derived first, then one transaction looks at the receipt, the queue
// row and the processed mark before it writes anything. After that the message, the MLS state, the
// mark, the provider, the delivery, the queue's bookkeeping and the extension updates are saved
// together or not at all. A repeat is no error: it comes back as an `EventAcceptance` whose first
// field is true and which carries no delivery.
StoreResult<EventAcceptance> accept_conversation_event(SecureStore& store, std::string_view conversation_id,
                                                       std::string_view event_id,
                                                       const std::optional<LocalMessage>& message, ByteView mls_state,
                                                       std::optional<ByteView> provider_state,
                                                       const std::optional<OutgoingDeliveryRequest>& outgoing,
                                                       const std::optional<PendingMessage>& pending,
                                                       const std::optional<ExtensionBatch>& extensions) {
  if (auto c = check_identifier_text("conversation", conversation_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("event", event_id); !c) return Err(c.error());
  if (auto c = check_mls_state_for_write(mls_state.size()); !c) return Err(c.error());
  if (auto c = check_provider_size(provider_state); !c) return Err(c.error());
  if (message) {
    if (auto c = check_identifier_text("message", message->message_id); !c) return Err(c.error());
    if (auto c = check_local_message_for_write(*message); !c) return Err(c.error());
  }
  if (outgoing) {
    auto header = read_message_packet_header(outgoing->packet);
    if (!header) return Err(header.error());
    // The packet's identifiers are compared as the text `uuid_text` gives, so the caller's must be
    // written in that same form. The displayed message's identifier has to equal the event's only
    // when there is an outgoing packet; without one the two may differ.
    if (uuid_text(header->conversation_id) != conversation_id || uuid_text(header->message_id) != event_id ||
        (message && message->message_id != event_id)) {
      return Err(std::string(
          "The outgoing packet, displayed message, and MLS transition do not identify the same conversation event."));
    }
  }
  auto conv = conversation_tag(store.key, conversation_id);
  if (!conv) return Err(conv.error());
  auto event = event_tag(store.key, conversation_id, event_id);
  if (!event) return Err(event.error());
  // Set only for a queued message. Inside the transaction its presence selects the steps that
  // belong to the queue.
  std::optional<PendingMessageBinding> binding;
  if (pending) {
    auto b = bind_pending_message(store.key, *pending);
    if (!b) return Err(b.error());
    binding = std::move(*b);
  }

  return in_transaction<EventAcceptance>(store, "Could not begin the message-state transaction", [&]() -> StoreResult<EventAcceptance> {
    // The receipt has to be looked up before the queue row. A finished promotion removed that row
    // and left the receipt in the same transaction, so a retry in the other order would be told
    // that the message is no longer available.
    if (binding) {
      static constexpr std::string_view kReceipt = "Could not inspect the queued-message receipt";
      auto stmt = prepare_store_query(
          store.db, "SELECT digest_tag, conversation_tag FROM pending_message_receipts WHERE scope_tag = ?1 AND event_tag = ?2",
          {ByteView(binding->scope_tag), ByteView(binding->event_tag)}, kReceipt, kReceipt);
      if (!stmt) return Err(stmt.error());
      auto row = stmt->step();
      if (!row) return Err(describe_store_error(kReceipt, row.error()));
      if (*row) {
        Bytes digest, receipt_conv;
        if (auto c = read_store_columns(*stmt, kReceipt, digest, receipt_conv); !c) return Err(c.error());
        // The same content promoted into the same conversation is a harmless retry. The same event
        // tag with other content, or in another conversation, is a conflict and must not pass as
        // already done.
        if (digest == binding->content_tag && receipt_conv == *conv) {
          // The query is ended before the transaction it reads in. The rollback is done by hand
          // because this result is a success, and `in_transaction` rolls back only failures.
          stmt->reset();
          rollback_store_if_open(store.db);
          return EventAcceptance{true, std::nullopt};
        }
        return Err(std::string("The queued-message receipt belongs to a different message or conversation."));
      }
    }
    if (binding) {
      static constexpr std::string_view kQueued = "Could not authenticate the queued message";
      auto stmt = prepare_store_query(
          store.db, "SELECT queue_order, nonce, ciphertext FROM pending_messages WHERE scope_tag = ?1 AND event_tag = ?2",
          {ByteView(binding->scope_tag), ByteView(binding->event_tag)}, kQueued, kQueued);
      if (!stmt) return Err(stmt.error());
      auto row = stmt->step();
      if (!row) return Err(describe_store_error(kQueued, row.error()));
      // With no receipt found above, a missing row means the message left the queue some other
      // way, for instance because `delete_local_conversation` removed it.
      if (!*row) return Err(std::string("The queued message is no longer available."));
      std::int64_t order = 0;
      Bytes nonce, ciphertext;
      if (auto c = read_store_columns(*stmt, kQueued, order, nonce, ciphertext); !c) return Err(c.error());
      stmt->reset();
      auto stored = open_pending_message_row(store.key, binding->scope_tag, binding->event_tag, order, nonce, ciphertext);
      if (!stored) return Err(stored.error());
      // The row must still equal what the caller read, and the displayed message must match it. A
      // promotion also needs a provider state and an outgoing packet, though both parameters are
      // optional for other events. `!message` stands before the comparison that dereferences it,
      // and the answer is taken before the wipe below destroys the text.
      const bool changed = *stored != *pending || !message || queued_message_differs(*pending, *message) ||
                           !provider_state || !outgoing;
      // The opened queue row is a plaintext copy of the message: wiped before it is freed.
      brisel::secure_wipe(stored->content.data(), stored->content.size());
      if (changed) return Err(std::string("The pending message changed before its encrypted delivery was committed."));
    }
    auto processed = query_store_count(
        store.db, "SELECT EXISTS(SELECT 1 FROM processed_events WHERE conversation_tag = ?1 AND event_tag = ?2)",
        {ByteView(*conv), ByteView(*event)});
    if (!processed) return Err(describe_store_error("Could not check the local event ledger", processed.error()));
    if (*processed != 0) {
      // A promotion writes its mark and its receipt together. A mark without a receipt therefore
      // came from another event, and the queued message cannot be reported as delivered on the
      // strength of it.
      if (binding) return Err(std::string("The queued message conflicts with a previously committed event."));
      // Nothing has been written at this point, so the rollback only ends the transaction. Its
      // failure is reported, because the connection could otherwise be left inside it.
      if (auto r = rollback_store_transaction(store.db); !r) {
        return Err(describe_store_error("Could not close the duplicate-event transaction", r.error()));
      }
      return EventAcceptance{true, std::nullopt};
    }
    // An event without a displayed message skips this step but still moves the MLS state on and
    // gets its processed mark.
    if (message) {
      StoredMessage record{1, std::string(conversation_id), std::string(event_id), *message};
      auto json = records::encode_record_compact(record);
      // The record's copy of the text is plaintext too.
      brisel::secure_wipe(record.message.content.data(), record.message.content.size());
      if (!json) return Err("Could not encode the local message: " + json.error());
      // Sealed under the conversation's and the event's tags, the same binding
      // `load_local_messages` opens the row with.
      auto sealed = seal_secure_state_record(store.key, {kind::kMessage, *conv, ByteView(*event)}, json->bytes());
      // The encoded text is plaintext, so it is wiped before the sealing result is checked; an
      // early return then leaves none of it behind.
      json->wipe();
      if (!sealed) return Err(sealed.error());
      auto r = execute_store_statement(
          store.db, "INSERT INTO messages (conversation_tag, event_tag, nonce, ciphertext) VALUES (?1, ?2, ?3, ?4)",
          {ByteView(*conv), ByteView(*event), ByteView(sealed->nonce), ByteView(sealed->ciphertext)});
      brisel::secure_wipe(sealed->ciphertext.data(), sealed->ciphertext.size());
      if (!r) return Err(describe_store_error("Could not save the local message", r.error()));
    }
    {
      // Each conversation has one state row, replaced by every accepted event, so its binding
      // carries no event tag. This differs from the provider row, which the whole store shares and
      // which is written only when a new state is given.
      StoredMlsState state{1, std::string(conversation_id), SecretBytes(mls_state)};
      auto json = records::encode_record_compact(state);
      if (!json) return Err("Could not encode the local MLS state: " + json.error());
      auto sealed = seal_secure_state_record(store.key, {kind::kMlsState, *conv, std::nullopt}, json->bytes());
      json->wipe();
      if (!sealed) return Err(sealed.error());
      auto r = execute_store_statement(
          store.db,
          "INSERT INTO mls_state (conversation_tag, nonce, ciphertext) VALUES (?1, ?2, ?3) ON "
          "CONFLICT(conversation_tag) DO UPDATE SET nonce = excluded.nonce, ciphertext = excluded.ciphertext",
          {ByteView(*conv), ByteView(sealed->nonce), ByteView(sealed->ciphertext)});
      brisel::secure_wipe(sealed->ciphertext.data(), sealed->ciphertext.size());
      if (!r) return Err(describe_store_error("Could not save the next MLS state", r.error()));
    }
    // Stays empty when there is no outgoing packet or when the packet's unsigned expiry does not
    // fit the signed column. An expiry of 9223372036854775808, one above the largest signed value,
    // is stored as NULL instead of turning negative.
    std::optional<std::int64_t> expires_at;
    if (outgoing) {
      if (auto header = read_message_packet_header(outgoing->packet);
          header && header->expires_at_unix <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        expires_at = static_cast<std::int64_t>(header->expires_at_unix);
      }
    }
    if (auto r = mark_processed_and_retire(store, *conv, *event, ProcessedRepeat::Refuse, expires_at); !r) {
      return Err(r.error());
    }
    if (provider_state) {
      if (auto r = upsert_provider_state(store, *provider_state, "Could not save the MLS provider state"); !r) {
        return Err(r.error());
      }
    }
    EventAcceptance acceptance;
    if (outgoing) {
      // Queued within the same transaction as the new MLS state: if the delivery is refused, the
      // state, the message and the mark are undone with it, so the state does not move past a
      // packet that was not queued. The last argument is true only when extensions are given and
      // their `media` is set.
      auto queued = admit_outgoing_delivery(store, outgoing->peer_device_id, outgoing->packet, outgoing->now,
                                            extensions && extensions->media);
      if (!queued) return Err(queued.error());
      acceptance.delivery = std::move(*queued);
    }
    if (binding) {
      auto deleted = execute_store_statement(store.db,
                                             "DELETE FROM pending_messages WHERE scope_tag = ?1 AND event_tag = ?2",
                                             {ByteView(binding->scope_tag), ByteView(binding->event_tag)});
      if (!deleted) return Err(describe_store_error("Could not consume the queued local message", deleted.error()));
      // Any count but one ends in a rollback, so the delivery just queued does not stay without
      // its queue row being used up.
      if (*deleted != 1) return Err(std::string("The queued local message could not be consumed exactly once."));
      // Stores the content tag and the conversation that the receipt check at the top of the
      // transaction compares on a retry. It has to go in with the deletion, or a retry would find
      // neither row nor receipt.
      if (auto r = execute_store_statement(store.db,
                                           "INSERT INTO pending_message_receipts (scope_tag, event_tag, digest_tag, "
                                           "conversation_tag) VALUES (?1, ?2, ?3, ?4)",
                                           {ByteView(binding->scope_tag), ByteView(binding->event_tag),
                                            ByteView(binding->content_tag), ByteView(*conv)});
          !r) {
        return Err(describe_store_error("Could not record queued-message promotion", r.error()));
      }
    }
    if (extensions) {
      // A count equal to the limit is accepted. Refusing here, after the other writes, is still
      // complete, since the error rolls them back.
      if (extensions->updates.size() > kMaxEventExtensionUpdates) {
        return Err(std::string("The authenticated extension update is too large."));
      }
      for (const auto& u : extensions->updates) {
        if (auto r = apply_extension_batch(store, u.scope, u.writes, u.removals); !r) return Err(r.error());
      }
    }
    // The last step that can fail. The acceptance, with its queued delivery, reaches the caller
    // only once the rows are committed.
    if (auto c = commit_or(store.db, "Could not commit the message-state transaction"); !c) return Err(c.error());
    return acceptance;
  });
}

// For a packet that brings no MLS transition: it saves neither message nor state, only the mark
// and the packet's removal from the inbox. A packet received again succeeds too and keeps the
// expiry noted the first time.
StoreResult<void> record_processed_packet(SecureStore& store, std::string_view conversation_id,
                                          std::string_view event_id, std::int64_t expires_at) {
  auto tags = processed_event_tags(store, conversation_id, event_id);
  if (!tags) return Err(tags.error());
  return in_transaction<void>(store, "Could not begin the message-state transaction", [&]() -> StoreResult<void> {
    if (auto r = mark_processed_and_retire(store, tags->conv, tags->event, ProcessedRepeat::Ignore, expires_at); !r) {
      return Err(r.error());
    }
    if (auto c = commit_or(store.db, "Could not commit the message-state transaction"); !c) return Err(c.error());
    return {};
  });
}

// A single UPDATE without a transaction of its own. It succeeds without changing anything when the
// event has no mark or when the mark already has an expiry, so calling it twice keeps the first
// value.
StoreResult<void> note_processed_expiry(SecureStore& store, std::string_view conversation_id,
                                        std::string_view event_id, std::int64_t expires_at) {
  auto tags = processed_event_tags(store, conversation_id, event_id);
  if (!tags) return Err(tags.error());
  if (auto r = execute_store_statement(store.db,
                                       "UPDATE processed_events SET expires_at = ?3 WHERE conversation_tag = ?1 AND "
                                       "event_tag = ?2 AND expires_at IS NULL",
                                       {ByteView(tags->conv), ByteView(tags->event), expires_at});
      !r) {
    return Err(describe_store_error("Could not record the processed event's expiry", r.error()));
  }
  return {};
}

// `provider_state` may be left out by type, but the queue checks in `accept_conversation_event`
// refuse a promotion without it.
StoreResult<EventAcceptance> promote_pending_message(SecureStore& store, const PendingMessage& pending,
                                                     std::string_view conversation_id, ByteView mls_state,
                                                     std::optional<ByteView> provider_state,
                                                     const OutgoingDeliveryRequest& outgoing) {
  // Built from `pending` itself, so the comparison of the two in the acceptance holds by
  // construction, and what is really tested there is whether the stored queue row still equals
  // `pending`. The message's identifier also serves as the event's, so the outgoing packet has to
  // carry it too.
  const LocalMessage message{pending.message_id, MessageDirection::Outgoing, pending.created_at_unix, pending.content};
  return accept_conversation_event(store, conversation_id, pending.message_id, message, mls_state, provider_state,
                                   outgoing, pending, std::nullopt);
}

// ---- retiring and deleting ----

StoreResult<std::uint64_t> archive_conversation_history(SecureStore& store, std::string_view retired_conversation_id,
                                                        std::string_view active_conversation_id,
                                                        std::optional<ByteView> provider_state) {
  if (auto c = check_identifier_text("conversation", retired_conversation_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("conversation", active_conversation_id); !c) return Err(c.error());
  if (auto c = check_provider_size(provider_state); !c) return Err(c.error());
  auto retired = conversation_tag(store.key, retired_conversation_id);
  if (!retired) return Err(retired.error());
  auto active = conversation_tag(store.key, active_conversation_id);
  if (!active) return Err(active.error());
  // Retiring a conversation in favour of itself archives nothing; going on would delete the MLS
  // state of the very conversation that stays active. A provider state that was handed in is still
  // saved, in its own transaction, as none is open yet.
  if (*retired == *active) {
    if (provider_state) {
      if (auto r = save_mls_provider_state(store, *provider_state); !r) return Err(r.error());
    }
    return std::uint64_t{0};
  }
  return in_transaction<std::uint64_t>(store, "Could not begin conversation history archival", [&]() -> StoreResult<std::uint64_t> {
    // Gathers the retired conversation and the links of both sides, so that one level of links
    // covers the whole past. If B has A archived and is now retired for C, the set is A and B, and
    // C gets a link to each.
    std::set<std::string> set{std::string(retired_conversation_id)};
    for (auto id : {retired_conversation_id, active_conversation_id}) {
      auto linked = load_archived_conversation_ids(store, id);
      if (!linked) return Err(linked.error());
      set.insert(linked->begin(), linked->end());
    }
    // The active conversation may be among the retired one's links. A link from it to itself would
    // make `load_archived_conversation_ids` fail from then on.
    set.erase(std::string(active_conversation_id));
    // The set already includes the links stored under the active conversation, so its size is the
    // total a later load will meet. Using the loader's own limit here prevents writing a list it
    // would refuse.
    if (set.size() > kMaxArchivedConversations) {
      return Err(std::string("This conversation has too many archived device histories to update safely."));
    }
    std::uint64_t queued = 0;
    std::vector<Bytes> tags;
    for (const auto& id : set) {
      auto tag = conversation_tag(store.key, id);
      if (!tag) return Err(tag.error());
      // Deliveries of the archived conversations are counted for the caller and stay in the
      // outbox.
      auto n = query_store_count(store.db, "SELECT COUNT(*) FROM delivery_outbox WHERE conversation_tag = ?1",
                                 {ByteView(*tag)});
      if (!n) return Err(describe_store_error("Could not inspect deliveries for an archived device pair", n.error()));
      const auto add = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
      // The sum stops at the largest value instead of wrapping. With 3 to add and `queued` two
      // below the maximum, the test finds it above the maximum minus 3 and gives the maximum.
      // Negative counts were raised to zero before the cast, which would have made them huge.
      queued = queued > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                         : queued + add;
      tags.push_back(std::move(*tag));
    }
    std::size_t i = 0;
    // Walks the set in the same order as the loop that filled `tags`, so `i` pairs each identifier
    // with its own tag. The set must not change between the two loops.
    for (const auto& id : set) {
      const Bytes& tag = tags[i++];
      auto sealed = seal_secure_state_record(store.key, {kind::kConversationHistory, *active, ByteView(tag)}, text_bytes(id));
      if (!sealed) return Err(sealed.error());
      // A link the active conversation already has is left with its earlier seal, and the new one
      // is discarded, so archiving again does no harm.
      if (auto r = execute_store_statement(store.db,
                                           "INSERT OR IGNORE INTO conversation_history (active_conversation_tag, "
                                           "archived_conversation_tag, nonce, ciphertext) VALUES (?1, ?2, ?3, ?4)",
                                           {ByteView(*active), ByteView(tag), ByteView(sealed->nonce),
                                            ByteView(sealed->ciphertext)});
          !r) {
        return Err(describe_store_error("Could not retain archived conversation history", r.error()));
      }
    }
    // Only the retired conversation's MLS state goes. Its message rows stay, and
    // `load_conversation_messages` reaches them through the links just written.
    if (auto r = execute_store_statement(store.db, "DELETE FROM mls_state WHERE conversation_tag = ?1", {ByteView(*retired)});
        !r) {
      return Err(describe_store_error("Could not retire the previous pair's MLS marker", r.error()));
    }
    if (provider_state) {
      if (auto r = upsert_provider_state(store, *provider_state,
                                         "Could not save the MLS provider state after retiring a pair");
          !r) {
        return Err(r.error());
      }
    }
    if (auto c = commit_or(store.db, "Could not commit archived conversation history"); !c) return Err(c.error());
    return queued;
  });
}

StoreResult<std::uint64_t> delete_local_conversation(SecureStore& store, std::string_view conversation_id,
                                                     std::optional<ByteView> provider_state,
                                                     std::span<const ExtensionUpdate> updates) {
  if (auto c = check_identifier_text("conversation", conversation_id); !c) return Err(c.error());
  if (auto c = check_provider_size(provider_state); !c) return Err(c.error());
  return in_transaction<std::uint64_t>(store, "Could not begin local conversation deletion", [&]() -> StoreResult<std::uint64_t> {
    // Read before the deletions, because the links are among the rows they remove and would no
    // longer lead to the archived conversations. Reading inside the transaction keeps the list and
    // the deleted rows in agreement.
    auto ids = load_archived_conversation_ids(store, conversation_id);
    if (!ids) return Err(ids.error());
    ids->emplace_back(conversation_id);
    // Equal tags fall together in the set, so the deletion steps run once for each conversation.
    std::set<Bytes, brisel::BytesLess> tags;
    for (const auto& id : *ids) {
      auto tag = conversation_tag(store.key, id);
      if (!tag) return Err(tag.error());
      tags.insert(std::move(*tag));
    }
    std::uint64_t removed = 0;
    for (const auto& tag : tags) {
      struct Step {
        std::string_view sql;
        std::string_view context;
      };
      // The history step matches the tag on either side of a link, so links that other
      // conversations hold to a deleted one go as well and do not point at removed messages.
      static constexpr Step kSteps[] = {
          {"DELETE FROM pending_messages WHERE conversation_tag = ?1", "Could not delete queued local messages"},
          {"DELETE FROM messages WHERE conversation_tag = ?1", "Could not delete local messages"},
          {"DELETE FROM delivery_outbox WHERE conversation_tag = ?1", "Could not delete local queued deliveries"},
          {"DELETE FROM delivery_inbox WHERE conversation_tag = ?1", "Could not delete local incoming deliveries"},
          {"DELETE FROM conversation_history WHERE active_conversation_tag = ?1 OR archived_conversation_tag = ?1",
           "Could not delete archived conversation links"},
      };
      for (std::size_t s = 0; s < std::size(kSteps); ++s) {
        auto n = execute_store_statement(store.db, kSteps[s].sql, {ByteView(tag)});
        if (!n) return Err(describe_store_error(kSteps[s].context, n.error()));
        // Index 1 is the `messages` step, so the returned count covers displayed messages alone,
        // archived conversations included. Reordering `kSteps` means changing this index.
        if (s == 1) removed += static_cast<std::uint64_t>(*n);
      }
      // The deleted texts leave the connection's memory as well.
      if (store.memory) {
        // Done before the commit. If the transaction is then rolled back, the only cost is that
        // the next read opens the rows again. `store.memory` is tested because it is made on first
        // use and may not exist yet.
        store.memory->conversations.remove_if([&](const OpenedConversation& c) { return c.conversation_tag == tag; });
      }
    }
    // So do the copies kept for seeding rich histories (wiped as they go).
    if (store.memory) {
      // These entries are known by identifier and not by tag, so they are compared with `ids`,
      // which by now holds the conversation itself beside its archived ones.
      store.memory->seed_messages.remove_if([&](const KeptConversationMessages& k) {
        return std::find(ids->begin(), ids->end(), k.conversation_id) != ids->end();
      });
    }
    if (updates.size() > kMaxEventExtensionUpdates) {
      return Err(std::string("The conversation extension deletion is too large."));
    }
    // Applied in the order given and inside the deletion's transaction: if one update fails, the
    // conversation's rows are back as they were.
    for (const auto& u : updates) {
      if (auto r = apply_extension_batch(store, u.scope, u.writes, u.removals); !r) return Err(r.error());
    }
    // A provider state handed in with the deletion is kept with it rather than dropped.
    if (provider_state) {
      if (auto r = upsert_provider_state(store, *provider_state, "Could not save the MLS provider state"); !r) {
        return Err(r.error());
      }
    }
    if (auto c = commit_or(store.db, "Could not commit local conversation deletion"); !c) return Err(c.error());
    // The number is handed out only after the commit, so a caller that gets it can rely on the
    // messages being gone.
    return removed;
  });
}

}  // namespace zantle::secure_store
