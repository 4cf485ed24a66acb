#include "src/secure_store/connection_memory.hpp"

#include <atomic>

#include "brisel-tools/src/secret.hpp"

namespace zantle::secure_store {

OpenedMessage::~OpenedMessage() { brisel::secure_wipe(message.content.data(), message.content.size()); }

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
    kept -= memory.conversations.back().messages.size();
    memory.conversations.pop_back();
  }
}

ConnectionMemory& connection_memory(SecureStore& store) {
  if (!store.memory) store.memory.reset(new ConnectionMemory());
  return *store.memory;
}

}  // namespace zantle::secure_store
