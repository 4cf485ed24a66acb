#pragma once
// What one store connection keeps between its operations, so that the window's thread does not
// decode again what it has just written or read: the MLS provider and the messages it last opened.
// Each kept thing is tied to the sealing nonce of the row it was read from or written as (a
// message to its whole sealed row). Every write seals with a fresh nonce, so a write from any
// connection misses it and nothing has to remember to drop it. Everything kept is wiped when it
// is dropped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/records/delivery.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

// The provider that the row sealed under `nonce` holds.
struct KeptMlsProvider {
  Bytes nonce;
  MlsProvider provider;
};

// A provider whose encoding is on its way to the row: kept once a write seals exactly those bytes.
struct StagedMlsProvider {
  std::array<std::uint8_t, 32> digest{};
  std::size_t size = 0;
  MlsProvider provider;
};

// An authenticated message row as it was opened, with the sealed bytes it was opened from: the same
// sealed bytes under the same binding open to the same message, so nothing is taken on trust.
struct OpenedMessage {
  Bytes nonce;
  Bytes ciphertext;
  LocalMessage message;
  OpenedMessage() = default;
  OpenedMessage(Bytes n, Bytes c, LocalMessage m) : nonce(std::move(n)), ciphertext(std::move(c)), message(std::move(m)) {}
  OpenedMessage(OpenedMessage&&) = default;
  OpenedMessage& operator=(OpenedMessage&&) = default;
  ~OpenedMessage();
};

// One conversation's opened messages, by event tag.
struct OpenedConversation {
  Bytes conversation_tag;
  std::map<Bytes, OpenedMessage, brisel::BytesLess> messages;
};

// A pure function of one conversation's stored messages, worked out under the connection's change
// stamp (store_change_stamp): any row written, by this connection or committed by another, misses it.
// The messages' texts are wiped when it is dropped.
struct KeptConversationMessages {
  std::string conversation_id;
  std::pair<std::int64_t, std::int64_t> stamp{};
  std::vector<LocalMessage> messages;
  KeptConversationMessages() = default;
  KeptConversationMessages(KeptConversationMessages&&) = default;
  KeptConversationMessages& operator=(KeptConversationMessages&&) = default;
  ~KeptConversationMessages();
};

struct ConnectionMemory {
  std::optional<KeptMlsProvider> provider;
  std::optional<StagedMlsProvider> staged_provider;
  // The conversations opened last, the latest first.
  std::list<OpenedConversation> conversations;
  // The stored messages that a rich history's load seeds it with, the latest read first.
  std::list<KeptConversationMessages> seed_messages;
  // Extension records' lookup tags ("scope\0id" -> scope tag, record tag), derived under the key
  // whose digest is `tags_key_digest`: another key finds none of them.
  std::array<std::uint8_t, 32> tags_key_digest{};
  std::map<std::string, std::pair<Bytes, Bytes>, std::less<>> extension_tags;
};

// The most extension records whose lookup tags a connection keeps.
inline constexpr std::size_t kExtensionTagsKept = 4096;

// The most conversations whose opened messages are kept, the most messages kept for one, and the
// most kept for all of them together. A window refresh reads every conversation's messages in turn
// (a received text, the rich histories they seed), so the conversations kept are as many as a
// contact list shows; the messages kept in all stay what four full conversations held.
inline constexpr std::size_t kOpenedConversationsKept = 64;
inline constexpr std::size_t kOpenedMessagesKept = 20000;
inline constexpr std::size_t kOpenedMessagesKeptInAll = 4 * kOpenedMessagesKept;

// Message rows opened (authenticated and decoded) by every connection since the program started:
// what the kept messages spared shows as rows not opened.
std::uint64_t local_message_rows_opened();

// After a conversation was put first: the least recently read ones go until both bounds hold.
void forget_least_recent_conversations(ConnectionMemory& memory);
void count_local_message_row_opened();

// What moves whenever a row of the store changes: the changes this connection made (committed or
// not) and the data version that another connection's commit moves.
StoreResult<std::pair<std::int64_t, std::int64_t>> store_change_stamp(SecureStore& store);

// The kept messages of `conversation_id` still current under `stamp`, or null.
const KeptConversationMessages* find_kept_seed_messages(ConnectionMemory& memory, std::string_view conversation_id,
                                                        std::pair<std::int64_t, std::int64_t> stamp);
// Keeps `kept` first, in place of the conversation's older entry; as many conversations as the
// opened messages.
const KeptConversationMessages& keep_seed_messages(ConnectionMemory& memory, KeptConversationMessages kept);

// The connection's memory, made on first use.
ConnectionMemory& connection_memory(SecureStore& store);

}  // namespace zantle::secure_store
