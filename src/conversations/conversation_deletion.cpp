/*
 * Gathers what one conversation left in the store into a list of extension updates and passes
 * them, with the provider state, to a single store delete. When a messaging context can be built,
 * rich records are picked by their decoded context or by ID prefix, and the attachment, history
 * and draft updates follow. Without a context, only the saved conversation ID is used, and only if
 * no rich projection exists. An error on the way returns before the store delete, and the group
 * view forgets the channel only after that delete succeeded.
 */
#include "src/conversations/conversation_deletion.hpp"

#include <fmt/format.h>

#include "src/conversations/conversation_view.hpp"
#include "src/conversations/groups/group_view.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/device_history/private_history.hpp"
#include "src/device_history/synchronized_rows.hpp"
#include "src/records/record_json.hpp"
#include "src/records/rich_state.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/conversation_state.hpp"

namespace zantle {

using brisel::Err;

namespace {

// Edits only the caller's copy of the index; nothing is stored until that copy is encoded and
// written back.
void drop_from_index(rich::RichIndex& index, const std::string& message_id) {
  index.pending.items.erase(message_id);
  index.packets.items.erase(message_id);
  index.indicators.items.erase(message_id);
}

EventResult<void> delete_by_saved_id(const SavedContact& contact, secure_store::SecureStore& store,
                                     std::optional<brisel::ByteView> provider_state) {
  // A contact that never had a conversation has nothing to delete; the store refuses an empty ID.
  if (contact.conversation_id.empty()) return {};
  // The empty last argument passes no extension updates, so this path names no rich, history or
  // draft records.
  auto deleted = secure_store::delete_local_conversation(store, contact.conversation_id, provider_state, {});
  if (!deleted) return Err(deleted.error());
  return {};
}

}  // namespace

// The identity and device are the book's own, not the contact's: identity "A", device "B" and
// contact 7 give "A:B:7".
std::string contact_record_key(const AddressBook& book, std::int32_t contact_id) {
  return fmt::format("{}:{}:{}", book.identity_id, book.device_id, contact_id);
}

EventResult<void> delete_conversation_locally(const AddressBook& book, const SavedContact& contact,
                                              secure_store::SecureStore& store,
                                              std::optional<brisel::ByteView> provider_state,
                                              const AttachmentDeletions& attachment_deletions) {
  auto context = messaging_context_for_contact(book, contact);
  if (!context) {
    // A stored projection means there is rich state that cannot be matched without a context, so
    // the context's error is returned rather than deleting only part of the conversation.
    auto exists = rich_projection_exists(book, contact, store);
    if (!exists) return Err(exists.error());
    if (*exists) return Err(context.error());
    auto deleted = delete_by_saved_id(contact, store, provider_state);
    if (deleted) groups::forget_group_channel(contact.conversation_id);
    return deleted;
  }
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto loaded_index = rich::load_rich_index(store, scope);
  if (!loaded_index) return Err(loaded_index.error());
  // A missing index counts as an empty one, so the later steps need no special case.
  rich::RichIndex index = loaded_index->value_or(rich::RichIndex{});
  auto records = secure_store::list_extension_records(store, scope);
  if (!records) return Err(records.error());
  // The closing dash keeps one conversation ID from matching a longer one: "projection-c1-" does
  // not match "projection-c12-x".
  const std::string projection_prefix = "projection-" + context->conversation_id + "-";
  const std::string read_prefix = "read-target-" + context->conversation_id + "-";
  std::vector<std::string> removals;
  for (auto& [id, bytes] : *records) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (id.starts_with("intent-")) {
      // The record ID does not name the pair; only the content does. An unreadable intent could
      // belong to this conversation, so it stops the deletion.
      auto intent = records::decode_record_json<rich::Intent>(view);
      // Only the record's ID is named: its content may be anything.
      if (!intent) return Err(std::string("A private intent is malformed; deletion was held."));
      if (intent->context == *context) {
        // "intent-" is seven characters long, so "intent-m42" gives the message ID "m42".
        drop_from_index(index, id.substr(7));
        removals.push_back(id);
      }
    } else if (id.starts_with("packet-") || id.starts_with("receipt-")) {
      auto packet = records::decode_record_json<rich::PacketRecord>(view);
      if (!packet) return Err(std::string("A private packet is malformed; deletion was held."));
      if (packet->context == *context) {
        // Cutting after the first dash serves both prefixes and keeps later dashes: "receipt-a-b"
        // gives "a-b".
        drop_from_index(index, id.substr(id.find('-') + 1));
        removals.push_back(id);
      }
    } else if (id.starts_with(projection_prefix) || id.starts_with(read_prefix)) {
      removals.push_back(id);
    }
    // `bytes` is a SecretBytes: it wipes itself when the list goes.
  }
  // Encoded only after the loop, when the entries of all matched messages are gone from the copy.
  auto encoded_index = records::encode_record_compact(index);
  if (!encoded_index) return Err(std::string(rich::kRichEncodeFailed));
  std::vector<secure_store::ExtensionUpdate> updates;
  std::vector<secure_store::ExtensionWrite> rich_writes;
  rich_writes.push_back({"index", brisel::SecretBytes(encoded_index->bytes())});
  // The new index and the removals share one update, so the stored index does not go on naming
  // removed messages.
  updates.push_back({scope, std::move(rich_writes), std::move(removals)});
  if (attachment_deletions) {
    auto more = attachment_deletions(store, *context);
    if (!more) return Err(more.error());
    for (auto& u : *more) updates.push_back(std::move(u));
  }
  // The ID and a non-empty address must both match the book, because the visibility record below
  // is keyed by the address and the draft by the ID.
  const bool saved = std::any_of(book.contacts.begin(), book.contacts.end(), [&](const SavedContact& c) {
    return c.id == contact.id && !c.zantle_address.empty() && c.zantle_address == contact.zantle_address;
  });
  if (!saved) return Err(std::string("The local deletion history scope is not a saved contact."));
  auto history_scope = device_history::private_history_scope(book);
  if (!history_scope) return Err(history_scope.error());
  static constexpr std::string_view kHidden = "false";
  std::vector<secure_store::ExtensionWrite> history_writes;
  history_writes.push_back({device_history::history_visibility_id(contact.zantle_address),
                            brisel::SecretBytes(brisel::ByteView(
                                reinterpret_cast<const std::uint8_t*>(kHidden.data()), kHidden.size()))});
  updates.push_back({*history_scope, std::move(history_writes), {}});
  // No writes, one removal: the staged file's record for this contact.
  updates.push_back({std::string(kFileDraftsScope), {}, {contact_record_key(book, contact.id)}});
  auto deleted = secure_store::delete_local_conversation(store, context->conversation_id, provider_state, updates);
  if (!deleted) return Err(deleted.error());
  // The group view's copy of the pair's rows goes with them.
  groups::forget_group_channel(context->conversation_id);
  return {};
}

}  // namespace zantle
