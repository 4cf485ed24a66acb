/*
 * Keeps opened message contents in memory that belongs to a store, and wipes them when an entry is
 * destroyed. A caller takes store_change_stamp and passes it to find_kept_seed_messages; after a
 * null result it can hand newly read messages to keep_seed_messages. The lists drop entries from
 * the back, and seed entries move to the front when used.
 */
#include "src/secure_store/connection_memory.hpp"

#include <atomic>

#include <sqlite3.h>

#include "brisel-tools/src/secret.hpp"

namespace zantle::secure_store {

OpenedMessage::~OpenedMessage() { brisel::secure_wipe(message.content.data(), message.content.size()); }

KeptConversationMessages::~KeptConversationMessages() {
  for (auto& m : messages) brisel::secure_wipe(m.content.data(), m.content.size());
}

void ConnectionMemoryDrop::operator()(ConnectionMemory* memory) const noexcept { delete memory; }

namespace {

std::atomic<std::uint64_t> rows_opened{0};

}  // namespace

void count_local_message_row_opened() { rows_opened.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t local_message_rows_opened() { return rows_opened.load(std::memory_order_relaxed); }

void forget_least_recent_conversations(ConnectionMemory& memory) {
  std::size_t kept = 0;
  for (const auto& c : memory.conversations) kept += c.messages.size();
  // The latest one stays whatever it holds (it is bounded by itself).
  while (memory.conversations.size() > 1 &&
         (memory.conversations.size() > kOpenedConversationsKept || kept > kOpenedMessagesKeptInAll)) {
    // The count is lowered before the entry is gone. If the total is 5 over the limit and the last
    // two conversations hold 3 and 4 messages, both are dropped.
    kept -= memory.conversations.back().messages.size();
    memory.conversations.pop_back();
  }
}

StoreResult<std::pair<std::int64_t, std::int64_t>> store_change_stamp(SecureStore& store) {
  static constexpr std::string_view kContext = "Could not read the store's data version";
  // SQLite changes data_version when another connection commits, while total_changes64 counts rows
  // changed through this one. Both are needed to notice either kind of write.
  auto stmt = prepare_store_query(store.db, "PRAGMA data_version", std::span<const SqlParam>{}, kContext, kContext);
  if (!stmt) return brisel::Err(stmt.error());
  auto row = stmt->step();
  if (!row) return brisel::Err(describe_store_error(kContext, row.error()));
  if (!*row) return brisel::Err(std::string(kContext));
  return std::pair<std::int64_t, std::int64_t>{stmt->column_int64(0), sqlite3_total_changes64(store.db.handle())};
}

const KeptConversationMessages* find_kept_seed_messages(ConnectionMemory& memory, std::string_view conversation_id,
                                                        std::pair<std::int64_t, std::int64_t> stamp) {
  for (auto it = memory.seed_messages.begin(); it != memory.seed_messages.end(); ++it) {
    if (it->conversation_id != conversation_id) continue;
    if (it->stamp != stamp) {
      // Erasing invalidates the iterator, so the loop must end here.
      memory.seed_messages.erase(it);
      return nullptr;
    }
    // Splicing relinks the entry without copying its messages.
    memory.seed_messages.splice(memory.seed_messages.begin(), memory.seed_messages, it);
    return &memory.seed_messages.front();
  }
  return nullptr;
}

const KeptConversationMessages& keep_seed_messages(ConnectionMemory& memory, KeptConversationMessages kept) {
  // Removing an older entry first keeps one per conversation.
  for (auto it = memory.seed_messages.begin(); it != memory.seed_messages.end(); ++it) {
    if (it->conversation_id == kept.conversation_id) {
      memory.seed_messages.erase(it);
      break;
    }
  }
  memory.seed_messages.push_front(std::move(kept));
  while (memory.seed_messages.size() > kOpenedConversationsKept) memory.seed_messages.pop_back();
  return memory.seed_messages.front();
}

ConnectionMemory& connection_memory(SecureStore& store) {
  if (!store.memory) store.memory.reset(new ConnectionMemory());
  return *store.memory;
}

}  // namespace zantle::secure_store
