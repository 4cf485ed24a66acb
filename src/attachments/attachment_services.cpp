/*
 * Adapts the conversations' attachment calls to the free functions of the attachment store, the
 * upload staging and the broker. Most methods pass their arguments on and cut the result down to
 * what the interface returns: success alone, a yes or no, or a smaller struct. Three methods
 * return store updates instead of committing them, so the caller decides when they are written.
 * Only the receive path reads the clock in this code; methods that need the time otherwise take it
 * as an argument.
 */
#include "src/attachments/attachment_services.hpp"

#include "src/attachments/attachment_broker.hpp"
#include "src/attachments/attachment_store.hpp"
#include "src/attachments/upload_staging.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/rich_checks.hpp"

namespace zantle::attachments {

using brisel::Err;

// The context comes from the contact as it is in the book now, and a failed lookup or clock read
// stops the packet before it reaches the store. What the store reports about an accepted chunk is
// dropped.
EventResult<void> StoredAttachmentServices::receive_attachment_chunk(const AddressBook& book,
                                                                     const SavedContact& contact,
                                                                     secure_store::SecureStore& store,
                                                                     brisel::ByteView packet) {
  auto context = messaging_context_for_contact(book, contact);
  if (!context) return Err(context.error());
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  auto accepted = accept_attachment_chunk(store, *context, packet, *now);
  if (!accepted) return Err(accepted.error());
  return {};
}

// False only when the descriptor loads and its chunk size is kNetworkChunkBytes. A load failure of
// whatever kind gives true, so true does not prove that the transfer is in the store.
bool StoredAttachmentServices::attachment_held(secure_store::SecureStore& store, const TransferContext& context,
                                               std::string_view attachment_id) {
  auto descriptor = load_transfer_descriptor(store, context, attachment_id);
  return !descriptor || descriptor->chunk_bytes != kNetworkChunkBytes;
}

// All four conditions must hold: the record loads, it is outgoing, its descriptor validates, and
// its chunks have the network size. A store error therefore looks the same as a transfer that does
// not qualify.
bool StoredAttachmentServices::outgoing_transfer_available(secure_store::SecureStore& store,
                                                           const TransferContext& context,
                                                           std::string_view attachment_id) {
  auto record = load_transfer_record(store, context, attachment_id);
  return record && record->direction == TransferDirection::Outgoing && validate_rich_attachment(record->descriptor) &&
         record->descriptor.chunk_bytes == kNetworkChunkBytes;
}

EventResult<void> StoredAttachmentServices::acknowledge_attachment_chunk(secure_store::SecureStore& store,
                                                                         const TransferContext& context,
                                                                         std::string_view attachment_id,
                                                                         std::uint32_t chunk_index,
                                                                         std::string_view message_id,
                                                                         std::uint64_t now_unix) {
  return record_chunk_acknowledgement(store, context, attachment_id, chunk_index, message_id, now_unix);
}

// An empty retention_seconds is passed through as it is, so prune_transfers decides what no
// retention means. Its result is reduced to success or error.
EventResult<void> StoredAttachmentServices::expire_attachment_transfers(
    secure_store::SecureStore& store, const TransferContext& context, std::uint64_t now_unix,
    std::optional<std::uint64_t> retention_seconds) {
  auto pruned = prune_transfers(store, context, now_unix, retention_seconds);
  if (!pruned) return Err(pruned.error());
  return {};
}

bool StoredAttachmentServices::transfer_exists(secure_store::SecureStore& store, const TransferContext& context,
                                               std::string_view attachment_id) {
  return attachment_transfer_present(store, context, attachment_id);
}

EventResult<std::vector<PairTransfer>> StoredAttachmentServices::list_pair_transfers(
    secure_store::SecureStore& store, const TransferContext& context) {
  auto records = list_context_transfers(store, context);
  if (!records) return Err(records.error());
  std::vector<PairTransfer> out;
  // The loop takes each record by non-const reference so that the wipe clears the key in the
  // loaded record itself, not in a copy. PairTransfer receives the id and two flags, never the
  // key.
  for (auto& r : *records) {
    out.push_back(PairTransfer{r.descriptor.attachment_id, r.direction == TransferDirection::Outgoing,
                               r.completed_at_unix.has_value()});
    brisel::secure_wipe(r.descriptor.file_key.data(), r.descriptor.file_key.size());
  }
  return out;
}

// The returned descriptor still carries the file key, so a caller must wipe it after use, as the
// broker's handlers do.
EventResult<RichAttachment> StoredAttachmentServices::load_attachment_descriptor(secure_store::SecureStore& store,
                                                                                 const TransferContext& context,
                                                                                 std::string_view attachment_id) {
  return load_transfer_descriptor(store, context, attachment_id);
}

EventResult<std::vector<AttachmentChunk>> StoredAttachmentServices::attachment_send_window(
    secure_store::SecureStore& store, const TransferContext& context, std::string_view attachment_id,
    std::size_t window, std::uint64_t now_unix) {
  // A size past the limit is refused by the window itself.
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(window, kMaxSendWindow + 1));
  // The cap comes before the narrowing above because a plain cast would turn a window of
  // 4294967301 into 5, which could pass as a normal request. The namespace is spelled out because
  // the method's own name hides the free function, and an unqualified call would come back here.
  auto items = attachments::attachment_send_window(store, context, attachment_id, size, now_unix);
  if (!items) return Err(items.error());
  std::vector<AttachmentChunk> out;
  out.reserve(items->size());
  // Intent and frame are moved out of the window's items, which are not used again; the order of
  // the chunks is kept.
  for (auto& item : *items) out.push_back(AttachmentChunk{std::move(item.intent), item.index, std::move(item.frame)});
  return out;
}

// The chunk count depends on the side: for an outgoing transfer it is what the peer has stored,
// for an incoming one what has been received here. With 3 chunks stored by the peer and 0
// received, outgoing gives 3 and incoming gives 0.
std::optional<AttachmentTransferSummary> StoredAttachmentServices::transfer_summary(secure_store::SecureStore& store,
                                                                                    const TransferContext& context,
                                                                                    std::string_view attachment_id,
                                                                                    bool outgoing) {
  auto summary = get_transfer_summary(store, context, attachment_id);
  if (!summary) return std::nullopt;
  return AttachmentTransferSummary{summary->verified,
                                   outgoing ? summary->peer_stored_chunks : summary->received_chunks,
                                   summary->completed};
}

// Only the update inside the staging result is passed on. It may be empty on success, so callers
// must test the optional as well as the result.
EventResult<std::optional<secure_store::ExtensionUpdate>> StoredAttachmentServices::check_incoming_attachment(
    secure_store::SecureStore& store, const TransferContext& context, const RichAttachment& descriptor,
    std::uint64_t now_unix) {
  auto staged = stage_incoming_transfer(store, context, descriptor, now_unix);
  if (!staged) return Err(staged.error());
  return std::move(staged->update);
}

// Once an upload record carries an accepted message id, the broker refuses to cancel it and stops
// counting it as a draft.
EventResult<std::optional<secure_store::ExtensionUpdate>> StoredAttachmentServices::accept_attachment_draft(
    const AddressBook& book, secure_store::SecureStore& store, std::string_view attachment_id, std::int32_t contact_id,
    std::string_view message_id) {
  return mark_upload_accepted(book, store, attachment_id, contact_id, message_id);
}

EventResult<std::optional<std::string>> StoredAttachmentServices::accepted_upload_message_id(
    const AddressBook& book, secure_store::SecureStore& store, std::string_view attachment_id,
    std::int32_t contact_id) {
  return accepted_message_for_attachment(book, store, attachment_id, contact_id);
}

// The store returns a plain update, wrapped here to fit the interface, so on success the optional
// has a value.
EventResult<std::optional<secure_store::ExtensionUpdate>> StoredAttachmentServices::attachment_deletion_updates(
    secure_store::SecureStore& store, const TransferContext& context) {
  auto update = remove_context_transfers(store, context);
  if (!update) return Err(update.error());
  return std::optional<secure_store::ExtensionUpdate>(std::move(*update));
}

// The qualified name is needed: the parameters match this method's, so an unqualified call would
// recurse without end.
EventResult<brisel::SecretBytes> StoredAttachmentServices::read_verified_attachment(secure_store::SecureStore& store,
                                                                                  const TransferContext& context,
                                                                                  std::string_view attachment_id) {
  return attachments::read_verified_attachment(store, context, attachment_id);
}

// Qualified for the same reason. A request the broker declines comes back from here as an error.
EventResult<brisel::SecretString> StoredAttachmentServices::run_attachment_operation(
    const AddressBook& book, secure_store::SecureStore& store, const nlohmann::json& request) {
  return attachments::run_attachment_operation(book, store, request);
}

}  // namespace zantle::attachments
