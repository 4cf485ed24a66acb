/*
 * Turns a JSON request into one of six file operations on the secure store and returns the answer
 * as wipeable text. The dispatcher checks the op, sweeps uploads unless the op is a read, and
 * calls one handler. An upload goes from begin, which writes an index entry and a record, through
 * pieces stored one at a time, to finish, which joins and seals them into a transfer and drops the
 * pieces. Handlers share nothing but the store, so each reloads what it needs, and a repeated
 * begin, piece or recorded finish gets its answer without a second write.
 */
#include "src/attachments/attachment_broker.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/text_error.hpp"

namespace zantle::attachments {

using brisel::Err;
using brisel::SecretBytes;
using nlohmann::json;

namespace {

using Answer = StoreResult<json>;

// File bytes leave only inside the answer's text: the serializer's copy and the object's own copy
// of "data_b64" are wiped.
BrokerOutcome answered(json& object) {
  return BrokerOutcome{BrokerOutcome::Kind::Answered, {}, broker_answer_text(object)};
}

// The request's piece text, wiped when the piece has been read from it.
struct PieceTextWipe {
  // Holds a reference, so the string must be declared before the guard: locals are destroyed in
  // reverse order, and the wipe runs while the string is still alive.
  std::string& text;
  ~PieceTextWipe() { brisel::secure_wipe(text.data(), text.size()); }
};

// A missing, non-integer or negative value reads as no size instead of an error: -5 and 12.5 both
// give an empty optional, 12 gives 12. Only check_advisory_size can fail the request.
StoreResult<std::optional<std::uint64_t>> read_advisory_size(const json& request) {
  const auto it = request.find("size");
  if (it == request.end() || !it->is_number_integer()) return std::optional<std::uint64_t>{};
  std::optional<std::uint64_t> size;
  if (it->is_number_unsigned()) {
    size = it->get<std::uint64_t>();
  } else if (const auto v = it->get<std::int64_t>(); v >= 0) {
    size = static_cast<std::uint64_t>(v);
  }
  if (auto ok = check_advisory_size(size); !ok) return Err(ok.error());
  return size;
}

StoreResult<std::string> read_broker_identifier(const json& request, std::string_view name) {
  auto text = read_broker_field(request, name, 36);
  if (!text) return Err(text.error());
  if (auto ok = check_broker_identifier(*text); !ok) return Err(ok.error());
  return std::move(*text);
}

// Slots whose piece has not arrived count as zero. Finish clears the list, so a sealed upload adds
// nothing to the staging total in broker_upload.
std::uint64_t captured_bytes(const UploadRecord& u) {
  std::uint64_t total = 0;
  for (const auto& s : u.chunk_sizes) total += s.value_or(0);
  return total;
}

// Leaves the descriptor's file key out, so callers can wipe the key once this object is built.
json attachment_answer(const RichAttachment& d) {
  return json{{"ok", true},
              {"attachment", json{{"id", d.attachment_id}, {"name", d.name}, {"mime", d.mime}, {"size", d.size}}}};
}

// Opens an upload under a token chosen by the caller. A repeat with the same token and the same
// intent gets the same answer and writes nothing, so a caller that lost the first answer may
// retry.
Answer broker_begin(const AddressBook& book, SecureStore& store, const json& request, std::uint64_t now) {
  auto contact_id = read_broker_contact_id(request);
  if (!contact_id) return Err(contact_id.error());
  auto context = resolve_attachment_recipient(book, *contact_id);
  if (!context) return Err(context.error());
  auto token = read_broker_identifier(request, "transfer_id");
  if (!token) return Err(token.error());
  auto name = read_broker_field(request, "name", 128);
  if (!name) return Err(name.error());
  auto mime = read_broker_field(request, "mime", 128);
  if (!mime) return Err(mime.error());
  if (auto ok = check_attachment_name_and_mime(*name, *mime); !ok) return Err(ok.error());
  auto size = read_advisory_size(request);
  if (!size) return Err(size.error());
  auto index = load_upload_index(book, store);
  if (!index) return Err(index.error());
  const json answer{{"ok", true}, {"token", *token}};
  if (std::find(index->tokens.begin(), index->tokens.end(), *token) != index->tokens.end()) {
    auto upload = load_upload(book, store, *token);
    if (!upload) return Err(upload.error());
    // The advisory size is part of the match: a retry that leaves out a size given the first time
    // is a conflict, not a repeat.
    if (upload->contact_id == *contact_id && upload->context == *context && upload->name == *name &&
        upload->mime == *mime && upload->advisory_size == *size) {
      return answer;
    }
    return text_error("The upload token already belongs to another attachment intent.");
  }
  // A finished upload that no message has taken still counts as a draft. The upload being opened
  // is not in the number passed to check_open_uploads.
  std::size_t drafts = 0;
  for (const auto& t : index->tokens) {
    auto upload = load_upload(book, store, t);
    if (!upload) return Err(upload.error());
    if (!upload->accepted_message_id) ++drafts;
  }
  if (auto ok = check_open_uploads(drafts); !ok) return Err(ok.error());
  auto owner = upload_owner_tag(book);
  if (!owner) return Err(owner.error());
  // Members are set by position, so this list must follow the order in UploadRecord. The context
  // is moved here and must not be read below.
  UploadRecord record{1,     book.identity_id, book.device_id, *contact_id, std::move(*context), *token, *name, *mime,
                      *size, now,              {},             std::nullopt, std::nullopt};
  index->tokens.push_back(*token);
  auto index_bytes = encode_upload_index(*index);
  if (!index_bytes) return Err(index_bytes.error());
  auto record_bytes = encode_upload_record(record);
  if (!record_bytes) return Err(record_bytes.error());
  // Index entry and record go in one batch, because a listed token whose record fails to load
  // makes the loops over the index return an error, for other uploads too.
  std::vector<ExtensionWrite> upserts;
  upserts.push_back(ExtensionWrite{upload_index_tag(*owner), std::move(*index_bytes)});
  upserts.push_back(ExtensionWrite{upload_record_tag(*owner, *token), std::move(*record_bytes)});
  if (auto ok = commit_upload_batch(store, std::move(upserts), {}); !ok) return Err(ok.error());
  return answer;
}

// Stores one piece of an open upload. Pieces may arrive in any order and may be sent again; the
// record keeps each piece's size, and the bytes sit under a tag of their own.
Answer broker_upload(const AddressBook& book, SecureStore& store, const json& request, std::uint64_t now) {
  auto token = read_broker_field(request, "token", 36);
  if (!token) return Err(token.error());
  auto upload = load_upload(book, store, *token);
  if (!upload) return Err(upload.error());
  if (auto ok = check_upload_binding(book, *upload); !ok) return Err(ok.error());
  // Finish clears the piece list, so without this stop a late piece would look new and be stored
  // for a file that is already sealed.
  if (upload->attachment_id || upload->accepted_message_id) {
    return text_error("This attachment is already staged; its bytes cannot be replaced.");
  }
  if (upload_expired(*upload, now)) return text_error(text::kUploadExpired);
  auto index = read_broker_index(request);
  if (!index) return Err(index.error());
  if (auto ok = check_upload_piece_index(*index); !ok) return Err(ok.error());
  // The index must pass the check before it is narrowed: 4294967296 would otherwise turn into slot
  // 0.
  const auto piece_index = static_cast<std::uint32_t>(*index);
  // The text is bounded (65,536 bytes) before it is decoded.
  auto data = read_broker_field(request, "data_b64", kMaxBrokerDataText);
  if (!data) return Err(data.error());
  PieceTextWipe data_wipe{*data};
  auto decoded = brisel::decode_base64url(*data);
  if (!decoded) return text_error("The upload byte encoding is invalid.");
  SecretBytes piece(*decoded);
  brisel::secure_wipe(decoded->data(), decoded->size());
  if (auto ok = check_upload_piece_size(piece.size()); !ok) return Err(ok.error());
  // Encoding the bytes again must give the same text, so a piece has one accepted spelling. "QR"
  // and "QQ" both carry the byte 0x41 and differ in spare bits; only "QQ" comes back unchanged.
  if (brisel::encode_base64url(piece.view()) != *data) return text_error("The upload byte chunk is invalid or too large.");
  const json answer{{"ok", true}, {"token", *token}, {"index", *index}};
  auto owner = upload_owner_tag(book);
  if (!owner) return Err(owner.error());
  const std::string piece_tag = upload_bytes_tag(*owner, *token, piece_index);
  // The slot is filled, so this is a repeat. Equal bytes get the normal answer with no write and
  // no budget check; different bytes are refused and the stored piece stays.
  if (piece_index < upload->chunk_sizes.size() && upload->chunk_sizes[piece_index]) {
    auto stored = read_upload_value(store, piece_tag);
    if (!stored) return Err(stored.error());
    if (!(*stored == piece)) return text_error("An upload chunk conflicts with the previously captured bytes.");
    return answer;
  }
  const std::uint64_t own = captured_bytes(*upload);
  auto index_record = load_upload_index(book, store);
  if (!index_record) return Err(index_record.error());
  // The sum runs over every listed upload, this one included. With uploads holding 300, 200 and 0
  // bytes, staged is 500 and a new 100-byte piece is tested as 600.
  std::uint64_t staged = 0;
  for (const auto& t : index_record->tokens) {
    auto other = load_upload(book, store, t);
    if (!other) return Err(other.error());
    if (__builtin_add_overflow(staged, captured_bytes(*other), &staged)) {
      return text_error("The upload allocation is invalid.");
    }
  }
  if (own + piece.size() > kMaxUploadBytes || staged + piece.size() > kMaxUploadBytes) {
    return text_error("The private upload staging budget is full; finish or cancel another upload.");
  }
  // A piece may come ahead of others: index 2 on an empty list makes three slots, with 0 and 1
  // left empty until their pieces arrive.
  if (upload->chunk_sizes.size() < piece_index + std::size_t{1}) upload->chunk_sizes.resize(piece_index + 1);
  upload->chunk_sizes[piece_index] = static_cast<std::uint32_t>(piece.size());
  auto record_bytes = encode_upload_record(*upload);
  if (!record_bytes) return Err(record_bytes.error());
  std::vector<ExtensionWrite> upserts;
  // Bytes and record travel in one batch, because a recorded size without its stored bytes would
  // make finish fail. The size was taken above, before the piece is moved.
  upserts.push_back(ExtensionWrite{piece_tag, std::move(piece)});
  upserts.push_back(ExtensionWrite{upload_record_tag(*owner, *token), std::move(*record_bytes)});
  if (auto ok = commit_upload_batch(store, std::move(upserts), {}); !ok) return Err(ok.error());
  return answer;
}

// Swaps the stored pieces for one sealed transfer. Once the transfer's id is in the record,
// another finish answers from the loaded descriptor and does not seal again.
Answer broker_finish(const AddressBook& book, SecureStore& store, const json& request, std::uint64_t now) {
  auto token = read_broker_field(request, "token", 36);
  if (!token) return Err(token.error());
  auto upload = load_upload(book, store, *token);
  if (!upload) return Err(upload.error());
  if (auto ok = check_upload_binding(book, *upload); !ok) return Err(ok.error());
  if (upload->attachment_id) {
    auto descriptor = load_transfer_descriptor(store, upload->context, *upload->attachment_id);
    if (!descriptor) return Err(descriptor.error());
    json answer = attachment_answer(*descriptor);
    brisel::secure_wipe(descriptor->file_key.data(), descriptor->file_key.size());
    return answer;
  }
  // The loop below dereferences every slot, so a list with a gap has to be refused here.
  if (auto ok = check_upload_finish(upload->chunk_sizes); !ok) return Err(ok.error());
  auto owner = upload_owner_tag(book);
  if (!owner) return Err(owner.error());
  std::uint64_t total = captured_bytes(*upload);  // 1..8 MiB, checked above
  SecretBytes joined(static_cast<std::size_t>(total));
  std::vector<std::string> deletes;
  std::size_t at = 0;
  for (std::size_t i = 0; i < upload->chunk_sizes.size(); ++i) {
    const std::string tag = upload_bytes_tag(*owner, *token, static_cast<std::uint32_t>(i));
    auto piece = read_upload_value(store, tag);
    if (!piece) return Err(piece.error());
    const bool last = i + 1 == upload->chunk_sizes.size();
    // A stored piece must have its recorded size, and all but the last must be exactly
    // kUploadPieceBytes long. The final test keeps the copy inside joined.
    if (piece->size() != *upload->chunk_sizes[i] || (!last && piece->size() != kUploadPieceBytes) ||
        at + piece->size() > joined.size()) {
      return text_error("The upload chunk layout is invalid.");
    }
    std::copy_n(piece->data(), piece->size(), joined.data() + at);
    at += piece->size();
    deletes.push_back(tag);
  }
  // Sealing is a step of its own, ahead of the record's commit. Cancel finds the transfer by this
  // token if that commit fails.
  auto descriptor = seal_attachment_chunks(store, upload->context, *token, upload->name, upload->mime,
                                           joined.view(), now);
  if (!descriptor) return Err(descriptor.error());
  json answer = attachment_answer(*descriptor);
  upload->attachment_id = descriptor->attachment_id;
  brisel::secure_wipe(descriptor->file_key.data(), descriptor->file_key.size());
  // With the id set and the list empty, the record no longer refers to piece tags; the batch that
  // writes it also deletes their bytes.
  upload->chunk_sizes.clear();
  auto record_bytes = encode_upload_record(*upload);
  if (!record_bytes) return Err(record_bytes.error());
  std::vector<ExtensionWrite> upserts;
  upserts.push_back(ExtensionWrite{upload_record_tag(*owner, *token), std::move(*record_bytes)});
  if (auto ok = commit_upload_batch(store, std::move(upserts), std::move(deletes)); !ok) return Err(ok.error());
  return answer;
}

// Drops an upload whether it is open, sealed, or sealed without being recorded. Removals are
// collected as updates and committed together at the end, so an earlier error commits none of
// them.
Answer broker_cancel(const AddressBook& book, SecureStore& store, const json& request) {
  auto token = read_broker_field(request, "token", 36);
  if (!token) return Err(token.error());
  auto upload = load_upload(book, store, *token);
  if (!upload) return Err(upload.error());
  if (upload->accepted_message_id) {
    return text_error("This attachment belongs to an accepted send and cannot be removed as a draft.");
  }
  auto owner = upload_owner_tag(book);
  if (!owner) return Err(owner.error());
  auto index = load_upload_index(book, store);
  if (!index) return Err(index.error());
  std::erase(index->tokens, *token);
  auto index_bytes = encode_upload_index(*index);
  if (!index_bytes) return Err(index_bytes.error());
  std::vector<ExtensionUpdate> updates(1);
  updates[0].scope = std::string(kUploadScope);
  updates[0].writes.push_back(ExtensionWrite{upload_index_tag(*owner), std::move(*index_bytes)});
  updates[0].removals.push_back(upload_record_tag(*owner, *token));
  for (std::size_t i = 0; i < upload->chunk_sizes.size(); ++i) {
    updates[0].removals.push_back(upload_bytes_tag(*owner, *token, static_cast<std::uint32_t>(i)));
  }
  std::optional<std::string> staged = upload->attachment_id;
  if (!staged) {
    // A finish that sealed its transfer but could not record it leaves the transfer staged under
    // this token: it goes with the upload, or its quota would be held until it expires.
    auto key = attachment_context_key(upload->context);
    if (!key) return Err(key.error());
    auto catalog = load_attachment_catalog(store);
    if (!catalog) return Err(catalog.error());
    for (const auto& e : catalog->transfers) {
      if (e.context_key == *key && e.stage_intent_id == *token) staged = e.attachment_id;
    }
  }
  if (staged) {
    auto removal = remove_transfer(store, upload->context, *staged);
    if (!removal) return Err(removal.error());
    updates.push_back(std::move(*removal));
  }
  if (auto ok = secure_store::commit_extension_updates(store, updates); !ok) return Err(ok.error());
  return json{{"ok", true}};
}

// Returns one range of a stored file as base64url text. The contact is optional, so the context is
// found from the id: a stored context is kept only if a contact in the book currently resolves to
// exactly that context.
Answer broker_read(const AddressBook& book, SecureStore& store, const json& request) {
  auto attachment_id = read_broker_identifier(request, "attachment_id");
  if (!attachment_id) return Err(attachment_id.error());
  auto index = read_broker_index(request);
  if (!index) return Err(index.error());
  std::optional<std::int32_t> contact_id;
  if (request.contains("contact_id")) {
    auto id = read_broker_contact_id(request);
    if (!id) return Err(id.error());
    contact_id = *id;
  }
  auto contexts = find_transfer_contexts(store, book.identity_id, book.device_id, *attachment_id);
  if (!contexts) return Err(contexts.error());
  std::vector<TransferContext> kept;
  for (const auto& context : *contexts) {
    const SavedContact* match = nullptr;
    for (const auto& c : book.contacts) {
      // Only the first contact with the peer's address is tried; if it does not resolve to this
      // context, the context is dropped without an error.
      if (c.zantle_address == context.peer_identity_id && (!contact_id || c.id == *contact_id)) {
        match = &c;
        break;
      }
    }
    if (!match) continue;
    auto resolved = resolve_attachment_recipient(book, match->id);
    if (resolved && *resolved == context) kept.push_back(context);
  }
  // None and several are refused alike: with two matches, the id does not say which transfer is
  // meant.
  if (kept.size() != 1) return text_error("The attachment is unavailable or needs an exact current contact context.");
  std::uint64_t offset = 0;
  // Index 2 starts at byte 98304 (2 x 49152). The product is checked because a huge index could
  // wrap round to a low offset.
  if (__builtin_mul_overflow(*index, kBrokerRangeBytes, &offset)) return text_error("The attachment read index is invalid.");
  auto range = read_attachment_range(store, kept.front(), *attachment_id, offset, kBrokerRangeBytes);
  if (!range) return Err(range.error());
  std::string data = brisel::encode_base64url(range->bytes.view());
  json answer{{"ok", true}, {"data_b64", data}, {"eof", range->eof}, {"size", range->summary.size},
              {"mime", range->summary.mime}, {"name", range->summary.name}};
  brisel::secure_wipe(data.data(), data.size());
  return answer;
}

// Reports whether a finished upload for this contact still has its transfer, and which message
// took it. The accepted id is looked up first, then replaced by the matching record's value, even
// an empty one. Without a matching upload "exists" stays false, though an accepted id may still be
// returned.
Answer broker_draft_status(const AddressBook& book, SecureStore& store, const json& request) {
  auto attachment_id = read_broker_identifier(request, "attachment_id");
  if (!attachment_id) return Err(attachment_id.error());
  auto contact_id = read_broker_contact_id(request);
  if (!contact_id) return Err(contact_id.error());
  auto context = resolve_attachment_recipient(book, *contact_id);
  if (!context) return Err(context.error());
  auto accepted = accepted_message_for_attachment(book, store, *attachment_id, *contact_id);
  if (!accepted) return Err(accepted.error());
  std::optional<std::string> message_id = std::move(*accepted);
  auto index = load_upload_index(book, store);
  if (!index) return Err(index.error());
  bool matched = false;
  for (const auto& t : index->tokens) {
    auto upload = load_upload(book, store, t);
    if (!upload) return Err(upload.error());
    // An unfinished upload has an empty attachment_id, which is unequal to any given id, so it is
    // skipped.
    if (upload->attachment_id != *attachment_id || upload->contact_id != *contact_id) continue;
    if (upload->context != *context) return text_error("The staged attachment belongs to an earlier recipient context.");
    matched = true;
    message_id = upload->accepted_message_id;
  }
  bool exists = false;
  if (matched) {
    // A store failure must not read as "gone": the caller would drop the draft.
    auto descriptor = load_transfer_descriptor(store, *context, *attachment_id);
    if (descriptor) {
      exists = true;
      brisel::secure_wipe(descriptor->file_key.data(), descriptor->file_key.size());
    } else if (descriptor.error() != text::kTransferUnavailable) {
      return Err(descriptor.error());
    }
  }
  json answer{{"ok", true}, {"exists", exists}};
  if (message_id) answer["accepted_message_id"] = *message_id;
  return answer;
}

}  // namespace

brisel::SecretString broker_answer_text(json& object) {
  // The library's own dump grows a plain string and frees each smaller copy as it goes.
  std::vector<char, brisel::WipingAllocator<char>> text;
  // The detail namespace is not the library's public interface, so recheck this call when the
  // library is updated. The arguments ask for one line of plain UTF-8; text that is not valid
  // UTF-8 makes dump throw.
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(text), ' ');
  writer.dump(object, false, false, 0);
  brisel::SecretString out(std::string_view(text.data(), text.size()));
  if (auto it = object.find("data_b64"); it != object.end() && it->is_string()) {
    auto& data = it->get_ref<std::string&>();
    brisel::secure_wipe(data.data(), data.size());
  }
  return out;
}

// Length is counted in bytes, not characters, and an empty string is refused as well as a long
// one.
StoreResult<std::string> read_broker_field(const json& request, std::string_view name, std::size_t max) {
  const auto it = request.find(std::string(name));
  if (it == request.end() || !it->is_string()) return text_error("An attachment broker field is missing.");
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > max) return text_error("An attachment broker field is invalid or too long.");
  return text;
}

// Accepts whole numbers from 0 to 2147483647; 7.0 is a float to the library and is refused.
// Unsigned values are compared before the cast, since 2^63 and up would turn negative.
StoreResult<std::int32_t> read_broker_contact_id(const json& request) {
  const auto it = request.find("contact_id");
  if (it == request.end() || !it->is_number_integer()) return text_error("An attachment contact is required.");
  std::int64_t value = 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return text_error("An attachment contact is required.");
    }
    value = static_cast<std::int64_t>(v);
  } else {
    value = it->get<std::int64_t>();
  }
  if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) return text_error("The attachment contact is invalid.");
  return static_cast<std::int32_t>(value);
}

// Sets no upper limit, so callers bound the index themselves: broker_upload through
// check_upload_piece_index, broker_read through its checked multiplication.
StoreResult<std::uint64_t> read_broker_index(const json& request) {
  const auto it = request.find("index");
  if (it == request.end() || !it->is_number_integer()) return text_error("A byte-chunk index is required.");
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return text_error("A byte-chunk index is required.");
  return static_cast<std::uint64_t>(v);
}

// A request that is no object, or has no known op, gives a Declined outcome; an error inside a
// known operation gives Failed with its message.
BrokerOutcome handle_attachment_broker_request(const AddressBook& book, SecureStore& store, const json& request,
                                               std::uint64_t now_unix) {
  static constexpr std::array<std::string_view, 6> kOps = {"attachment_begin",  "attachment_upload",
                                                           "attachment_finish", "attachment_cancel",
                                                           "attachment_read",   "attachment_draft_status"};
  if (!request.is_object()) return {};
  const auto op_it = request.find("op");
  if (op_it == request.end() || !op_it->is_string()) return {};
  const std::string& op = op_it->get_ref<const std::string&>();
  if (std::find(kOps.begin(), kOps.end(), op) == kOps.end()) return {};
  auto failed = [](std::string message) { return BrokerOutcome{BrokerOutcome::Kind::Failed, std::move(message), {}}; };
  // Stays in place if a name is added to kOps without a branch below, so that operation fails
  // instead of answering.
  Answer result = text_error("The attachment operation is unavailable.");
  // Reading does not use the upload records, so it skips the sweep and still works when a sweep
  // would fail.
  if (op == "attachment_read") {
    result = broker_read(book, store, request);
  } else {
    // Runs before the handler, so the draft count and staging total are taken from what the sweep
    // leaves.
    if (auto swept = sweep_uploads(book, store, now_unix); !swept) return failed(swept.error());
    if (op == "attachment_begin") result = broker_begin(book, store, request, now_unix);
    if (op == "attachment_upload") result = broker_upload(book, store, request, now_unix);
    if (op == "attachment_finish") result = broker_finish(book, store, request, now_unix);
    if (op == "attachment_cancel") result = broker_cancel(book, store, request);
    if (op == "attachment_draft_status") result = broker_draft_status(book, store, request);
  }
  if (!result) return failed(result.error());
  return answered(*result);
}

StoreResult<brisel::SecretString> run_attachment_operation(const AddressBook& book, SecureStore& store,
                                                           const json& request) {
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  auto outcome = handle_attachment_broker_request(book, store, request, *now);
  switch (outcome.kind) {
    case BrokerOutcome::Kind::Answered:
      return std::move(outcome.answer);
    case BrokerOutcome::Kind::Failed:
      return Err(std::move(outcome.message));
    case BrokerOutcome::Kind::Declined:
      // Leaves the switch for the shared error below, so callers see either an answer or an error.
      break;
  }
  return text_error("The attachment operation is unavailable.");
}

}  // namespace zantle::attachments
