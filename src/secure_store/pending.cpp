/*
 * Turns queued messages and the messaging owner into sealed records and lookup tags, and back.
 * Tags are derived with the store key from IDs or compact JSON, so rows can be matched by owner,
 * peer, contact, event or conversation without opening them. Opening a queued row reverses this:
 * it decrypts the message, derives the tags again from the content and compares them with the
 * row's columns. Decrypted messages that fail a check are wiped before the error is returned.
 */
#include "src/secure_store/pending.hpp"

#include <fmt/format.h>

#include "src/records/record_json.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

// Decrypted queued text leaves no copy behind in a dropped message.
void secure_wipe_message(PendingMessage& m) {
  for (std::string* text : std::initializer_list<std::string*>{&m.content, &m.conversation_id, &m.peer_identity_id}) {
    // The wipe needs the text's length, so it has to come before clear(), which sets the length to
    // zero without promising to erase the bytes.
    if (!text->empty()) brisel::secure_wipe(text->data(), text->size());
    text->clear();
  }
}

// A compact JSON array of texts and (where given) one integer after the second-to-last text.
StoreResult<records::EncodedRecord> encode_text_array(std::initializer_list<std::string_view> texts,
                                                      std::optional<std::int32_t> number_before_last,
                                                      std::string_view failure) {
  records::RecordWriter w(records::Layout::Compact);
  w.begin_array();
  std::size_t i = 0;
  for (auto t : texts) {
    // The number goes in just ahead of the last text. For three texts and contact 7, i reaches 2
    // and 2 + 1 equals the size, giving ["identity","device",7,"peer"].
    if (number_before_last && i + 1 == texts.size()) w.int32(*number_before_last);
    w.string(t);
    ++i;
  }
  w.end_array();
  // The writer remembers a failure, so one question at the end covers each text written.
  if (w.failed()) return Err(std::string(failure));
  return w.take();
}

StoreResult<Bytes> tag_over(const SecretBytes& key, std::string_view purpose, ByteView value) {
  return derive_secure_state_lookup_tag(key, purpose, value);
}

}  // namespace

StoreResult<void> check_identifier_text(std::string_view label, std::string_view text) {
  return check_store_identifier(label, text);
}

// The two IDs are tagged as a JSON array, which keeps the border between them: "ab" with "c" and
// "a" with "bc" give different arrays, where plain joining would give "abc" for both.
StoreResult<Bytes> pending_owner_tag(const SecretBytes& store_key, std::string_view local_identity_id,
                                     std::string_view local_device_id) {
  if (auto c = check_identifier_text("local identity", local_identity_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("local device", local_device_id); !c) return Err(c.error());
  auto array = encode_text_array({local_identity_id, local_device_id}, std::nullopt,
                                 "Could not encode the pending-message owner.");
  if (!array) return Err(array.error());
  return tag_over(store_key, purpose::kPendingOwner, array->bytes());
}

StoreResult<Bytes> pending_scope_tag(const SecretBytes& store_key, std::string_view local_identity_id,
                                     std::string_view local_device_id, std::int32_t contact_id,
                                     std::string_view peer_identity_id) {
  if (auto c = check_identifier_text("local identity", local_identity_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("local device", local_device_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("peer identity", peer_identity_id); !c) return Err(c.error());
  // Contact 0 is accepted; only negative numbers are refused.
  if (contact_id < 0) return Err(std::string("The pending-message contact is invalid."));
  auto array = encode_text_array({local_identity_id, local_device_id, peer_identity_id}, contact_id,
                                 "Could not encode the pending-message contact.");
  if (!array) return Err(array.error());
  return tag_over(store_key, purpose::kPendingScope, array->bytes());
}

// Works on its own copy of the message, so the caller's stays intact. The copy is wiped before the
// result is looked at, which covers the failure path too.
StoreResult<records::EncodedRecord> encode_stored_pending_message(const PendingMessage& message) {
  StoredPendingMessage stored{1, message};
  auto encoded = records::encode_record_compact(stored);
  secure_wipe_message(stored.message);
  if (!encoded) return Err(std::string("Could not encode the pending message."));
  return std::move(*encoded);
}

// Derives the row's tags from the message alone, so the same message and key can be bound again
// later and compared. The peer tag leaves out the contact number that the scope tag includes: one
// peer saved as contact 3 and as contact 9 has one peer tag but two scope tags.
StoreResult<PendingMessageBinding> bind_pending_message(const SecretBytes& store_key, const PendingMessage& m) {
  if (auto c = check_pending_message(m); !c) return Err(c.error());
  PendingMessageBinding b;
  auto scope = pending_scope_tag(store_key, m.local_identity_id, m.local_device_id, m.contact_id, m.peer_identity_id);
  if (!scope) return Err(scope.error());
  b.scope_tag = std::move(*scope);
  auto peer = encode_text_array({m.local_identity_id, m.local_device_id, m.peer_identity_id}, std::nullopt,
                                "Could not encode the pending-message peer.");
  if (!peer) return Err(peer.error());
  auto owner = pending_owner_tag(store_key, m.local_identity_id, m.local_device_id);
  if (!owner) return Err(owner.error());
  b.owner_tag = std::move(*owner);
  auto peer_tag = tag_over(store_key, purpose::kPendingPeer, peer->bytes());
  auto event_tag = derive_secure_state_lookup_tag(store_key, purpose::kPendingEvent, m.message_id);
  auto conversation_tag = derive_secure_state_lookup_tag(store_key, purpose::kConversation, m.conversation_id);
  if (!peer_tag) return Err(peer_tag.error());
  if (!event_tag) return Err(event_tag.error());
  if (!conversation_tag) return Err(conversation_tag.error());
  b.peer_tag = std::move(*peer_tag);
  b.event_tag = std::move(*event_tag);
  b.conversation_tag = std::move(*conversation_tag);
  auto content = encode_stored_pending_message(m);
  if (!content) return Err(content.error());
  // Taken over the whole encoded record, version included, so a change to the stored form's layout
  // or version also changes this tag for an unchanged message.
  auto content_tag = tag_over(store_key, purpose::kPendingContent, content->bytes());
  if (!content_tag) return Err(content_tag.error());
  b.content_tag = std::move(*content_tag);
  return b;
}

// Appends the queue order to the event tag as eight bytes, highest first: 258 adds 00 00 00 00 00
// 00 01 02. The fixed width and byte order must stay as they are, or rows already sealed could not
// be opened with the binding they were sealed under.
Bytes pending_row_second_binding(ByteView event_tag, std::int64_t queue_order) {
  Bytes out(event_tag.begin(), event_tag.end());
  const auto order = static_cast<std::uint64_t>(queue_order);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(order >> (8 * i)));
  return out;
}

StoreResult<PendingMessage> open_pending_message_row(const SecretBytes& store_key, ByteView scope_tag,
                                                     ByteView event_tag, std::int64_t queue_order, ByteView nonce,
                                                     ByteView ciphertext) {
  if (auto c = check_pending_order(queue_order); !c) return Err(c.error());
  const Bytes second = pending_row_second_binding(event_tag, queue_order);
  // The row's scope tag, event tag and queue order are part of what the record is opened with, so
  // a new queue order means sealing the row again, not just updating the column.
  auto plain = open_secure_state_record(store_key, {kind::kPendingMessage, scope_tag, ByteView(second)}, nonce,
                                        ciphertext);
  if (!plain) return Err(plain.error());
  auto stored = records::decode_record_json<StoredPendingMessage>(plain->view());
  if (!stored) return Err(std::string(delivery_text::kPendingUnreadable));
  if (auto c = check_stored_pending_version(*stored); !c) {
    secure_wipe_message(stored->message);
    return Err(c.error());
  }
  // Checks the message's fields and derives its tags from the decrypted content. Scope and event
  // are compared here; owner, peer and conversation columns are not passed in, so a caller that
  // relies on them compares them itself, as the ownership pass does.
  auto binding = bind_pending_message(store_key, stored->message);
  if (!binding) {
    secure_wipe_message(stored->message);
    return Err(binding.error());
  }
  if (binding->scope_tag != Bytes(scope_tag.begin(), scope_tag.end()) ||
      binding->event_tag != Bytes(event_tag.begin(), event_tag.end())) {
    secure_wipe_message(stored->message);
    return Err(std::string("A queued message does not match its identity and event bindings."));
  }
  return std::move(stored->message);
}

// Wraps the IDs in a version 1 owner record so that IDs from a caller and IDs read from the saved
// row pass the same check.
StoreResult<void> check_messaging_owner_ids(std::string_view identity_id, std::string_view device_id) {
  return check_messaging_owner(StoredMessagingOwner{1, std::string(identity_id), std::string(device_id)});
}

// An empty result means strictly that no row is saved. A row that cannot be opened, decoded or
// checked is an error, which keeps the reconciliation from taking a damaged owner record for first
// use and writing over it.
StoreResult<std::optional<MessagingOwner>> read_messaging_owner(SecureStore& store) {
  static constexpr std::string_view kContext = "Could not read the protected messaging owner";
  auto stmt = store.db.prepare("SELECT nonce, ciphertext FROM messaging_owner WHERE id = 1");
  if (!stmt) return Err(describe_store_error(kContext, stmt.error()));
  auto row = stmt->step();
  if (!row) return Err(describe_store_error(kContext, row.error()));
  if (!*row) return std::optional<MessagingOwner>{};
  Bytes nonce, ciphertext;
  if (auto c = read_store_columns(*stmt, kContext, nonce, ciphertext); !c) return Err(c.error());
  auto plain = open_secure_state_record(store.key, {kind::kMessagingOwner, {}, std::nullopt}, nonce, ciphertext);
  if (!plain) return Err(plain.error());
  auto owner = records::decode_record_json<StoredMessagingOwner>(plain->view());
  if (!owner) return Err(std::string(delivery_text::kOwnerUnreadable));
  if (auto c = check_messaging_owner(*owner); !c) return Err(c.error());
  return std::optional<MessagingOwner>{MessagingOwner{std::move(owner->identity_id), std::move(owner->device_id)}};
}

}  // namespace zantle::secure_store
