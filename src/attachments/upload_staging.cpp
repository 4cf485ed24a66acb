/*
 * Keeps the staged uploads of one local identity and device as JSON records and ties each to the
 * recipient it was begun for. An owner tag derived from the address book leads to the index, and
 * the index's tokens lead to the upload records; both are decoded and then checked before use. The
 * sweep gathers its changes in memory and writes them in one commit, while marking an upload
 * accepted only returns the update. Recipient contexts are derived again from the address book and
 * compared with the stored one, so a changed device or conversation stops the operation. The last
 * two lookups read the rich records and the transfer store instead.
 */
#include "src/attachments/upload_staging.hpp"

#include <algorithm>
#include <tuple>

#include "src/address_book/safety_number.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/records/record_json.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/rich_state.hpp"
#include "src/records/text_error.hpp"
#include "src/rich/rich_records.hpp"

namespace zantle::attachments {

using brisel::Err;
using brisel::SecretBytes;

namespace {

// A view into the caller's buffer, not a copy: it must not outlive the bytes it was made from.
std::string_view upload_text(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

StoreResult<std::string> upload_owner_tag(const AddressBook& book) {
  return upload_owner_tag(book.identity_id, book.device_id);
}

// The store reports absence as an empty optional inside a successful result; here that becomes an
// error, so callers can use the bytes without a second test.
StoreResult<SecretBytes> read_upload_value(SecureStore& store, std::string_view tag) {
  auto bytes = secure_store::read_extension_record(store, kUploadScope, tag);
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return text_error(text::kUploadUnavailable);
  return std::move(**bytes);
}

StoreResult<UploadIndex> load_upload_index(const AddressBook& book, SecureStore& store) {
  auto owner = upload_owner_tag(book);
  if (!owner) return Err(owner.error());
  auto bytes = secure_store::read_extension_record(store, kUploadScope, upload_index_tag(*owner));
  if (!bytes) return Err(bytes.error());
  // A missing index means nothing has been staged yet, so it yields an empty token list rather
  // than an error. An index that exists but does not decode fails below, so damage is not mistaken
  // for an empty list.
  if (!*bytes) return UploadIndex{1, {}};
  auto index = records::decode_record_json<UploadIndex>(upload_text(**bytes));
  if (!index) return text_error(text::kUploadIndexUnreadable);
  if (auto ok = check_upload_index(*index); !ok) return Err(ok.error());
  return std::move(*index);
}

namespace {

// One upload of the owner whose tag the caller derived already.
StoreResult<UploadRecord> load_owned_upload(const AddressBook& book, SecureStore& store, std::string_view owner,
                                            std::string_view token) {
  // The token becomes part of the record tag, so it is checked before the tag is built.
  if (auto ok = check_broker_identifier(token); !ok) return Err(ok.error());
  auto bytes = read_upload_value(store, upload_record_tag(owner, token));
  if (!bytes) return Err(bytes.error());
  auto record = records::decode_record_json<UploadRecord>(upload_text(*bytes));
  if (!record) return text_error(text::kUploadUnreadable);
  // Decoding alone does not show that the record belongs under this tag, so it is also checked
  // against the book's identity and device and the token that was asked for.
  if (auto ok = check_upload_record(*record, book.identity_id, book.device_id, token); !ok) return Err(ok.error());
  return std::move(*record);
}

}  // namespace

StoreResult<UploadRecord> load_upload(const AddressBook& book, SecureStore& store, std::string_view token) {
  auto owner = upload_owner_tag(book);
  if (!owner) return Err(owner.error());
  return load_owned_upload(book, store, *owner, token);
}

StoreResult<SecretBytes> encode_upload_index(const UploadIndex& index) {
  auto json = records::encode_record_compact(index);
  if (!json) return text_error(text::kUploadEncodeFailed);
  return SecretBytes(json->bytes());
}

StoreResult<SecretBytes> encode_upload_record(const UploadRecord& record) {
  auto json = records::encode_record_compact(record);
  if (!json) return text_error(text::kUploadEncodeFailed);
  return SecretBytes(json->bytes());
}

StoreResult<void> commit_upload_batch(SecureStore& store, std::vector<ExtensionWrite> upserts,
                                      std::vector<std::string> deletes) {
  // The span below points at this local, which has to live until the commit returns. Writes and
  // deletions share one update, so an index and the records it names change together.
  ExtensionUpdate update{std::string(kUploadScope), std::move(upserts), std::move(deletes)};
  return secure_store::commit_extension_updates(store, std::span<const ExtensionUpdate>(&update, 1));
}

// Loads each indexed upload, drops the expired ones, then trims the accepted ones to the limit. An
// upload that cannot be loaded ends the sweep with an error before anything is written.
StoreResult<void> sweep_uploads(const AddressBook& book, SecureStore& store, std::uint64_t now_unix) {
  auto owner = upload_owner_tag(book);
  if (!owner) return Err(owner.error());
  auto index = load_upload_index(book, store);
  if (!index) return Err(index.error());
  std::vector<std::string> removed;
  std::vector<std::string> deletes;
  std::vector<std::pair<std::uint64_t, std::string>> accepted;
  for (const auto& token : index->tokens) {
    auto upload = load_owned_upload(book, store, *owner, token);
    if (!upload) return Err(upload.error());
    if (!upload_expired(*upload, now_unix)) {
      // Only unexpired accepted uploads count towards the limit; unexpired ones without a message
      // are left alone.
      if (upload->accepted_message_id) accepted.emplace_back(upload->created_at_unix, token);
      continue;
    }
    removed.push_back(token);
    deletes.push_back(upload_record_tag(*owner, token));
    // The pieces are not listed in the index, so their tags are rebuilt from the number of chunk
    // sizes. An upload with three sizes queues its record and pieces 0, 1 and 2, four deletions in
    // all.
    for (std::size_t i = 0; i < upload->chunk_sizes.size(); ++i) {
      deletes.push_back(upload_bytes_tag(*owner, token, static_cast<std::uint32_t>(i)));
    }
  }
  // Pairs sort by creation time and then by token, so the oldest come first and equal times still
  // give a fixed order.
  std::sort(accepted.begin(), accepted.end());
  // The size test comes first because the unsigned subtraction would wrap below the limit. With
  // 258 accepted uploads the two oldest go; with 256 none do.
  for (std::size_t i = 0; accepted.size() > kMaxAcceptedUploads && i < accepted.size() - kMaxAcceptedUploads; ++i) {
    removed.push_back(accepted[i].second);
    deletes.push_back(upload_record_tag(*owner, accepted[i].second));
  }
  if (removed.empty()) return {};
  // The tokens leave the index in the same commit that deletes their records; a token left behind
  // would make the next sweep fail on a missing record.
  std::erase_if(index->tokens,
                [&](const std::string& t) { return std::find(removed.begin(), removed.end(), t) != removed.end(); });
  auto encoded = encode_upload_index(*index);
  if (!encoded) return Err(encoded.error());
  std::vector<ExtensionWrite> upserts;
  upserts.push_back(ExtensionWrite{upload_index_tag(*owner), std::move(*encoded)});
  return commit_upload_batch(store, std::move(upserts), std::move(deletes));
}

StoreResult<TransferContext> resolve_attachment_recipient(const AddressBook& book, std::int32_t contact_id) {
  const SavedContact* first = nullptr;
  bool verified = false;
  for (const auto& c : book.contacts) {
    if (c.id != contact_id) continue;
    if (!first) first = &c;
    verified = verified || contact_is_verified(book.identity_id, c);
  }
  // The flag can only be set once a matching contact was found, so past this line the pointer is
  // not null. An unknown contact number gets this same error.
  if (!verified) return text_error("Verify the contact identity before staging a private attachment.");
  auto target = messaging_target_for_contact(book, *first);
  if (!target) return Err(target.error());
  const std::string& device = target->peer_device.body.device_id;
  std::string conversation = derive_conversation_id(book.identity_id, book.device_id, first->zantle_address, device);
  // A contact without a saved conversation accepts the derived one; a saved one must equal it, so
  // a changed address or device is refused here.
  if (!first->conversation_id.empty() && first->conversation_id != conversation) {
    return text_error("The contact device context changed; review the attachment before continuing.");
  }
  return TransferContext{book.identity_id, book.device_id, first->zantle_address, device, std::move(conversation)};
}

// Resolves the contact afresh, so a contact that is no longer verified fails with that error
// before the contexts are compared.
StoreResult<void> check_upload_binding(const AddressBook& book, const UploadRecord& upload) {
  auto context = resolve_attachment_recipient(book, upload.contact_id);
  if (!context) return Err(context.error());
  if (*context != upload.context) {
    return text_error("The upload remains bound to its original recipient and device; it cannot be retargeted.");
  }
  return {};
}

StoreResult<std::optional<ExtensionUpdate>> mark_upload_accepted(const AddressBook& book, SecureStore& store,
                                                                 std::string_view attachment_id,
                                                                 std::int32_t contact_id,
                                                                 std::string_view message_id) {
  if (auto ok = check_broker_identifier(attachment_id); !ok) return Err(ok.error());
  if (auto ok = check_broker_identifier(message_id); !ok) return Err(ok.error());
  auto context = resolve_attachment_recipient(book, contact_id);
  if (!context) return Err(context.error());
  auto owner = upload_owner_tag(book);
  if (!owner) return Err(owner.error());
  auto index = load_upload_index(book, store);
  if (!index) return Err(index.error());
  for (const auto& token : index->tokens) {
    auto upload = load_upload(book, store, token);
    if (!upload) return Err(upload.error());
    if (upload->attachment_id != attachment_id || upload->contact_id != contact_id) continue;
    // The attachment and contact already match here, so a different context is an error and not a
    // reason to try the next token.
    if (upload->context != *context) return text_error("The accepted attachment belongs to a different recipient context.");
    // Repeating the call with the same message passes and yields the same record again, so a retry
    // does no harm; a different message is refused.
    if (upload->accepted_message_id && *upload->accepted_message_id != message_id) {
      return text_error("The attachment draft already belongs to another accepted message.");
    }
    upload->accepted_message_id = std::string(message_id);
    auto encoded = encode_upload_record(*upload);
    if (!encoded) return Err(encoded.error());
    ExtensionUpdate update{std::string(kUploadScope), {}, {}};
    // The token stays in the index, so the upload record is the only write needed.
    update.writes.push_back(ExtensionWrite{upload_record_tag(*owner, token), std::move(*encoded)});
    return std::optional<ExtensionUpdate>(std::move(update));
  }
  return std::optional<ExtensionUpdate>{};
}

// Goes from the attachment to its linked intent ID and then to the intent record. A missing link
// or record gives an empty result; a failed read gives an error.
StoreResult<std::optional<std::string>> accepted_message_for_attachment(const AddressBook& book, SecureStore& store,
                                                                        std::string_view attachment_id,
                                                                        std::int32_t contact_id) {
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto link = rich::load_attachment_intent(store, scope, attachment_id);
  if (!link) return Err(link.error());
  if (!*link) return std::optional<std::string>{};
  auto intent = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(**link));
  if (!intent) return Err(intent.error());
  if (!*intent) return std::optional<std::string>{};
  // Null when the event is of another kind, which is why the condition below tests the pointer
  // before reading through it.
  const auto* file = std::get_if<RichEvent::Attachment>(&(*intent)->envelope.event.value);
  // Contact numbers start at 1: no negative one names an intent's contact.
  if (contact_id < 0 || (*intent)->contact_id != static_cast<std::uint32_t>(contact_id) || !file ||
      file->attachment.attachment_id != attachment_id) {
    // An intent for another contact, event kind or attachment counts as no accepted message, not
    // as an error.
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(**link));
}

bool attachment_transfer_present(SecureStore& store, const TransferContext& context, std::string_view attachment_id) {
  auto descriptor = load_transfer_descriptor(store, context, attachment_id);
  // Loading the descriptor brings the file key into memory though only presence is asked for, so
  // the key is wiped at once. Any load error also gives false, so false does not prove that the
  // transfer is absent.
  if (descriptor) brisel::secure_wipe(descriptor->file_key.data(), descriptor->file_key.size());
  return descriptor.has_value();
}

}  // namespace zantle::attachments
