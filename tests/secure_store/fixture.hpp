/*
 * Lets tests place owner and pending-message rows by direct SQL. Each row helper encodes a record,
 * seals it under the open store's key and inserts the nonce and ciphertext, while counts and owner
 * reads go back through the same store.
 */
#pragma once
// A fresh store in a scratch folder, with helpers that file rows the way the store's own
// operations do.
#include <gtest/gtest.h>

#include "src/records/record_json.hpp"
#include "src/secure_store/pending.hpp"
#include "src/secure_store/store.hpp"
#include "tests/secure_store/support.hpp"

namespace zantle::secure_store::testing {

struct StoreFixture {
  // Must stay declared before store: the folder has to exist when the database opens in it, and
  // members are destroyed in reverse order.
  ScratchFolder dir;
  SecureStore store;

  StoreFixture() : store(std::move(*open_secure_state_database_with_key(dir / "secure-state.db", key_of(3)))) {}

  void put_owner(const std::string& identity, const std::string& device) {
    auto json = records::encode_record_compact(StoredMessagingOwner{1, identity, device});
    auto sealed = seal_secure_state_record(store.key, {kind::kMessagingOwner, {}, std::nullopt}, json->bytes());
    // No columns are named, so the values must follow the table's column order.
    ASSERT_TRUE(execute_store_statement(store.db, "INSERT OR REPLACE INTO messaging_owner VALUES (1, ?1, ?2)",
                                        {ByteView(sealed->nonce), ByteView(sealed->ciphertext)}));
  }
  // Files the message at `order`, sealed and tagged as the queue does.
  void put_queued_message(const PendingMessage& m, std::int64_t order) {
    auto b = bind_pending_message(store.key, m);
    ASSERT_TRUE(b) << b.error();
    auto payload = encode_stored_pending_message(m);
    // The same order must go into this binding and the queue_order column, or a reader rebuilding
    // the binding from the row could not match it.
    const Bytes second = pending_row_second_binding(b->event_tag, order);
    auto sealed = seal_secure_state_record(store.key, {kind::kPendingMessage, b->scope_tag, ByteView(second)},
                                           payload->bytes());
    ASSERT_TRUE(execute_store_statement(
        store.db,
        "INSERT INTO pending_messages (queue_order, owner_tag, peer_tag, scope_tag, event_tag, conversation_tag, "
        "nonce, ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {order, ByteView(b->owner_tag), ByteView(b->peer_tag), ByteView(b->scope_tag), ByteView(b->event_tag),
         ByteView(b->conversation_tag), ByteView(sealed->nonce), ByteView(sealed->ciphertext)}));
  }
  // Calls that keep the default id describe one and the same message, so pass distinct ids for
  // distinct messages.
  void put_queued(const std::string& identity, const std::string& device, std::int64_t order,
                  const std::string& message_id = "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e") {
    put_queued_message(PendingMessage{identity, device, "ZZZ0-peer", 1, "", message_id, 1700000000, "hi"}, order);
  }
  std::int64_t count(std::string_view table) {
    // SQL parameters cannot stand for a table name, hence the concatenation; pass only fixed
    // names.
    return *query_store_count(store.db, "SELECT COUNT(*) FROM " + std::string(table), {});
  }
  std::optional<MessagingOwner> owner() { return *read_messaging_owner(store); }
};

// A canonical version-4 UUID text numbered by n.
inline std::string uuid_n(unsigned n) {
  // 36 characters and the terminator fill the buffer exactly. uuid_n(0) begins 00000001 and
  // uuid_n(900) begins 00000385.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n + 1);
  return buf;
}

}  // namespace zantle::secure_store::testing
