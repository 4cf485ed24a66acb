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

struct ConnectionMemory {
  std::optional<KeptMlsProvider> provider;
  std::optional<StagedMlsProvider> staged_provider;
  // The conversations opened last, the latest first.
  std::list<OpenedConversation> conversations;
};

// The most conversations whose opened messages are kept, and the most messages kept for one.
inline constexpr std::size_t kOpenedConversationsKept = 4;
inline constexpr std::size_t kOpenedMessagesKept = 20000;

// The connection's memory, made on first use.
ConnectionMemory& connection_memory(SecureStore& store);

}  // namespace zantle::secure_store
