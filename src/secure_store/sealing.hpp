#pragma once
// Row sealing and lookup tags of the secure-state store. Every payload row holds only a 24-byte
// nonce and an XChaCha20-Poly1305 ciphertext under a key derived for that row's kind and
// bindings; rows are found by keyed 32-byte tags, so no identifier stands in the database in
// clear. A row copied to another table, another row identity or another store fails to open.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle::secure_store {

using brisel::Bytes;
using brisel::ByteView;
using brisel::SecretBytes;

inline constexpr std::size_t kStoreKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kLookupTagBytes = 32;

// Fixed forever: changing either orphans every existing store.
inline constexpr std::string_view kSecureStateSalt{"ORCHID-LANTERN-MAPLE-QX-W7\0", 27};
inline constexpr std::string_view kSecureStateRecordPrefix{"ZANTLE-SECURE-STATE-RECORD-V1\0", 30};
inline constexpr std::string_view kRecordKeyInfo{"record-key\0", 11};

// Row kinds.
namespace kind {
inline constexpr std::string_view kDeliveryOutbox = "delivery-outbox";
inline constexpr std::string_view kPendingMessage = "pending-message";
inline constexpr std::string_view kMessagingOwner = "messaging-owner";
inline constexpr std::string_view kConversationHistory = "conversation-history";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kMlsState = "mls-state";
inline constexpr std::string_view kDeliveryInbox = "delivery-inbox";
inline constexpr std::string_view kMlsProviderState = "mls-provider-state";
inline constexpr std::string_view kKeyCheck = "key-check";
inline constexpr std::string_view kAuxiliary = "m7-auxiliary-v1";
}  // namespace kind

// Lookup tag purposes.
namespace purpose {
inline constexpr std::string_view kDeliveryPeer = "delivery-peer";
inline constexpr std::string_view kConversation = "conversation";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kPendingOwner = "pending-owner";
inline constexpr std::string_view kPendingScope = "pending-scope";
inline constexpr std::string_view kPendingPeer = "pending-peer";
inline constexpr std::string_view kPendingEvent = "pending-event";
inline constexpr std::string_view kPendingContent = "pending-message-content";
inline constexpr std::string_view kAuxiliaryScope = "m7-auxiliary-scope";
inline constexpr std::string_view kAuxiliaryRecord = "m7-auxiliary-record";
}  // namespace purpose

namespace sealing_text {
inline constexpr std::string_view kDeriveKey = "Could not derive a secure-state record key.";
inline constexpr std::string_view kEncrypt = "Could not encrypt secure-state data.";
inline constexpr std::string_view kBadNonce = "A secure-state record has an invalid nonce.";
inline constexpr std::string_view kAuthentication = "A secure-state record failed authentication.";
inline constexpr std::string_view kDeriveTag = "Could not derive a secure-state lookup tag.";
}  // namespace sealing_text

// A sealed row: the nonce and nonce-bound ciphertext (payload length + 16).
struct SealedRow {
  Bytes nonce;
  Bytes ciphertext;
};

// What a row is bound to: its kind, its first binding and, when present, its second binding
// (an absent second binding and an empty one differ).
struct RowBinding {
  std::string_view kind;
  ByteView first;
  std::optional<ByteView> second;
};

// The record binding bytes: prefix, then kind and first binding each with a 64-bit big-endian
// length, a presence byte and, when present, the second binding with its length.
SecretBytes secure_state_record_binding(const RowBinding& binding);

brisel::Result<SecretBytes, std::string> derive_secure_state_record_key(const SecretBytes& store_key,
                                                                          const RowBinding& binding);
brisel::Result<SealedRow, std::string> seal_secure_state_record(const SecretBytes& store_key, const RowBinding& binding,
                                                                ByteView plaintext);
brisel::Result<SecretBytes, std::string> open_secure_state_record(const SecretBytes& store_key,
                                                                  const RowBinding& binding, ByteView nonce,
                                                                  ByteView ciphertext);
inline ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A 32-byte tag of a purpose and a value; the same under one key, unrelated under another.
brisel::Result<Bytes, std::string> derive_secure_state_lookup_tag(const SecretBytes& store_key,
                                                                  std::string_view purpose, ByteView value);
inline brisel::Result<Bytes, std::string> derive_secure_state_lookup_tag(const SecretBytes& store_key,
                                                                         std::string_view purpose,
                                                                         std::string_view value) {
  return derive_secure_state_lookup_tag(store_key, purpose, text_bytes(value));
}

// The value of an "event" tag: the conversation ID, one zero byte, the message ID.
SecretBytes event_tag_value(std::string_view conversation_id, std::string_view message_id);

}  // namespace zantle::secure_store
