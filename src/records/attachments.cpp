/*
 * Decides whether attachment transfers, the catalog of them and staged uploads are consistent
 * enough to use, and builds the text keys they are filed under. A context is checked and then
 * hashed into a key; that key goes into record IDs and catalog entries, and is later recomputed
 * from a loaded record to prove that the entry belongs to it. Uploads take a parallel path, with a
 * hash of identity and device as the owner part of their tags. The checks stop at the first broken
 * rule and return its sentence. No state is kept here: the current time and the count of open
 * uploads come from the caller.
 */
#include "src/records/attachments.hpp"

#include <set>

#include "src/records/rich_checks.hpp"
#include "src/records/text_forms.hpp"
#include "src/records/text_error.hpp"

namespace zantle::attachments {

using brisel::Err;

namespace {

// Takes decoded code points, not bytes: the C1 range 0x80 to 0x9F also occurs as continuation
// bytes inside ordinary UTF-8 letters.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// 1 to 512 bytes, no white space at either end, no control character.
bool is_plain_id(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  if (trim_unicode_white_space(text).size() != text.size()) return false;
  // The loop has no step of its own; next_code_point moves `i` past the code point it returns.
  for (std::size_t i = 0; i < text.size();) {
    if (is_control(next_code_point(text, i))) return false;
  }
  return true;
}

// Canonical UUID with the two messages of one family of callers.
Check check_uuid_with(std::string_view text, std::string_view invalid, std::string_view not_canonical) {
  const auto u = parse_uuid(text);
  if (!u) return text_error(invalid);
  // Writing the parsed value back and comparing gives each UUID one accepted spelling, so
  // identifiers can later be compared and de-duplicated as plain text. The nil UUID is refused
  // with the same message.
  if (uuid_is_nil(*u) || uuid_text(*u) != text) return text_error(not_canonical);
  return {};
}

// An empty list counts as all true.
bool all_true(const std::vector<bool>& v) {
  for (bool b : v) {
    if (!b) return false;
  }
  return true;
}
bool any_true(const std::vector<bool>& v) {
  for (bool b : v) {
    if (b) return true;
  }
  return false;
}

// Upper-case digits are refused, since keys are compared as text and a second spelling would pass
// for another context.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

// Same rule as check_uuid_with, but it hands back the parsed bytes and has its own wording.
brisel::Result<Uuid, std::string> parse_attachment_identifier(std::string_view text) {
  const auto u = parse_uuid(text);
  if (!u) return Err(std::string("The attachment identifier is invalid."));
  if (uuid_is_nil(*u) || uuid_text(*u) != text) return Err(std::string("The attachment identifier is not canonical."));
  return *u;
}

Check check_transfer_context(const TransferContext& c) {
  for (std::string_view id : {c.local_identity_id, c.local_device_id, c.peer_identity_id, c.peer_device_id}) {
    if (!is_plain_id(id)) return text_error("The attachment context is invalid.");
  }
  if (auto ok = parse_attachment_identifier(c.conversation_id); !ok) return Err(ok.error());
  // Only the devices must differ; two devices of one identity may exchange attachments.
  if (c.local_device_id == c.peer_device_id) return text_error("The attachment peer must be a different device.");
  return {};
}

brisel::Result<std::string, std::string> attachment_context_key(const TransferContext& context) {
  if (auto ok = check_transfer_context(context); !ok) return Err(ok.error());
  // The hash covers all five fields by name, so swapping the local and peer sides gives a
  // different key: the two ends of one conversation do not share it.
  auto key = records::compact_sha256_hex(context);
  if (!key) return Err(std::string("Could not encode the attachment context."));
  return std::move(*key);
}

std::string transfer_record_id(std::string_view context_key, std::string_view attachment_id) {
  return fmt::format("transfer-{}-{}", context_key, attachment_id);
}

// The index is written in plain decimal without padding, so chunk 7 ends in "-7".
std::string chunk_record_id(std::string_view context_key, std::string_view attachment_id, std::uint32_t index) {
  return fmt::format("chunk-{}-{}-{}", context_key, attachment_id, index);
}

Check check_transfer_record(const TransferRecord& r, const TransferContext& context, std::string_view attachment_id) {
  constexpr std::string_view kMismatch = "The attachment state does not match its context or progress.";
  // Ties the record to what was asked for before its contents are judged, so a valid record filed
  // under another ID is still refused.
  if (r.version != 1 || r.context != context || r.descriptor.attachment_id != attachment_id) return text_error(kMismatch);
  if (auto ok = validate_rich_attachment(r.descriptor); !ok) return ok;
  const std::string_view name = r.descriptor.name;
  // The name must work as a single path component: no "." or "..", and below no slash, backslash
  // or colon. The loop ends at the first bad character.
  bool plain = trim_unicode_white_space(name).size() == name.size() && name != "." && name != "..";
  for (std::size_t i = 0; plain && i < name.size();) {
    const char32_t c = next_code_point(name, i);
    if (is_control(c) || c == '/' || c == ':' || c == '\\') plain = false;
  }
  if (!plain) return text_error("The attachment filename must be a plain display name.");
  const std::size_t n = r.descriptor.chunk_count;
  // Progress rules: both lists have one slot per chunk; verified needs every chunk received; an
  // incoming transfer has no peer_stored marks; completed needs verified and, when outgoing, every
  // chunk stored by the peer. For example, an outgoing transfer of 3 chunks with peer_stored {1,
  // 1, 0} may be verified but not completed.
  const bool ok = r.received.size() == n && r.peer_stored.size() == n && (!r.verified || all_true(r.received)) &&
                  (r.direction != TransferDirection::Incoming || !any_true(r.peer_stored)) &&
                  (!r.completed_at_unix ||
                   (r.verified && (r.direction != TransferDirection::Outgoing || all_true(r.peer_stored))));
  if (!ok) return text_error(kMismatch);
  return {};
}

bool transfer_expired(const TransferRecord& r, std::uint64_t now_unix) {
  // The comparison with the creation time must come before the unsigned subtraction, which would
  // otherwise wrap to a huge age. At exactly 604,800 seconds the transfer has expired; a completed
  // one does not expire.
  return !r.completed_at_unix && now_unix >= r.created_at_unix && now_unix - r.created_at_unix >= kTransferLifetime;
}

Check check_transfer_not_expired(const TransferRecord& r, std::uint64_t now_unix) {
  if (transfer_expired(r, now_unix)) return text_error(text::kTransferExpired);
  return {};
}

Check check_chunk_direction(const TransferRecord& r) {
  if (r.direction != TransferDirection::Incoming) return text_error("The attachment chunk has the wrong transfer direction.");
  return {};
}

Check check_lookup_context(const TransferRecord& r, std::string_view entry_context_key) {
  // The key is recomputed from the stored context rather than taken from the entry, so an entry
  // pointing at another conversation's record is caught.
  auto key = attachment_context_key(r.context);
  if (!key) return Err(key.error());
  if (*key != entry_context_key) return text_error("The attachment lookup context does not match.");
  return {};
}

std::uint64_t reservation_bytes(std::uint64_t size, std::uint32_t chunk_count) {
  // The inputs come from a checked descriptor in practice; any other values saturate instead of
  // wrapping into a small reservation.
  std::uint64_t sealed = 0, text = 0, chunks512 = 0, total = 0;
  // 77 is the frame overhead of each chunk: header, nonce and tag. One chunk of 6,144 bytes seals
  // to 6,221; that is 2,074 groups of three, or 8,296 base64 characters; with 512 and 8,192 added
  // the reservation is 17,000.
  bool over = __builtin_mul_overflow(std::uint64_t{77}, chunk_count, &sealed) ||
              __builtin_add_overflow(sealed, size, &sealed);
  // Rounds up without adding 2 first, which could wrap near the maximum. After an earlier overflow
  // this value is meaningless, but `over` stays set and it is not returned.
  text = sealed / 3 + (sealed % 3 != 0);
  over = over || __builtin_mul_overflow(text, std::uint64_t{4}, &text) ||
         __builtin_mul_overflow(std::uint64_t{512}, chunk_count, &chunks512) ||
         __builtin_add_overflow(chunks512, text, &total) || __builtin_add_overflow(total, kMinReservation, &total);
  // The saturated value is above the quota, so check_catalog_room refuses it.
  return over ? UINT64_MAX : total;
}

Check check_catalog(const Catalog& catalog) {
  if (catalog.version != 1 || catalog.transfers.size() > kMaxCatalogEntries) {
    return text_error("The attachment index is outside supported limits.");
  }
  // One entry per (context key, attachment ID): the same attachment may live in two conversations.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  // Both sets hold views into the catalog's own strings, which stay unchanged while the check
  // runs.
  std::set<std::string_view> intents;
  for (const auto& e : catalog.transfers) {
    // The smallest result of reservation_bytes is kMinReservation, so a lower figure cannot have
    // come from it.
    if (!is_lower_hex64(e.context_key) || !records::is_canonical_non_nil_uuid(e.attachment_id) ||
        !seen.emplace(e.context_key, e.attachment_id).second || e.reserved_bytes < kMinReservation) {
      return text_error("The attachment index has invalid or duplicate entries.");
    }
    if (e.stage_intent_id) {
      if (auto ok = parse_attachment_identifier(*e.stage_intent_id); !ok) return Err(ok.error());
      // Intents must be unique across the whole catalog, not just within one context.
      if (!intents.insert(*e.stage_intent_id).second) return text_error("An attachment intent is duplicated.");
    }
  }
  std::uint64_t sum = 0;
  for (const auto& e : catalog.transfers) {
    // Single reservations have no upper bound above, so the sum itself can overflow and is tested
    // at each step.
    if (__builtin_add_overflow(sum, e.reserved_bytes, &sum)) return text_error("The attachment quota is invalid.");
  }
  if (sum > kCacheQuota) return text_error("The attachment cache exceeds its supported quota.");
  return {};
}

Check check_catalog_room(const Catalog& catalog, std::uint64_t reserved) {
  // Starting from the new reservation tests it together with the existing ones. A full entry list,
  // an overflow and an exceeded quota all give the same refusal; filling the quota exactly is
  // allowed.
  std::uint64_t sum = reserved;
  bool over = catalog.transfers.size() >= kMaxCatalogEntries;
  for (const auto& e : catalog.transfers) over = over || __builtin_add_overflow(sum, e.reserved_bytes, &sum);
  if (over || sum > kCacheQuota) return text_error(text::kCacheFull);
  return {};
}

// The pointer refers into `catalog.transfers` and is valid only until that vector changes.
const CatalogEntry* find_catalog_entry(const Catalog& catalog, std::string_view context_key,
                                       std::string_view attachment_id) {
  for (const auto& e : catalog.transfers) {
    if (e.context_key == context_key && e.attachment_id == attachment_id) return &e;
  }
  return nullptr;
}

brisel::Result<std::string, std::string> upload_owner_tag(std::string_view identity_id, std::string_view device_id) {
  if (identity_id.empty() || device_id.empty()) return Err(std::string("A private upload requires a local identity/device."));
  auto key = records::owner_digest_hex(identity_id, device_id);
  if (!key) return Err(std::string("The upload owner is invalid."));
  return std::move(*key);
}

std::string upload_index_tag(std::string_view owner_tag) { return fmt::format("index-{}", owner_tag); }
std::string upload_record_tag(std::string_view owner_tag, std::string_view token) {
  return fmt::format("upload-{}-{}", owner_tag, token);
}
std::string upload_bytes_tag(std::string_view owner_tag, std::string_view token, std::uint32_t index) {
  return fmt::format("bytes-{}-{}-{}", owner_tag, token, index);
}

Check check_broker_identifier(std::string_view text) {
  return check_uuid_with(text, "The attachment broker identifier is invalid.",
                         "The attachment broker identifier is not canonical.");
}

Check check_upload_index(const UploadIndex& index) {
  if (index.version != 1 || index.tokens.size() > kMaxUploadTokens) {
    return text_error("The upload index is outside supported limits.");
  }
  std::set<std::string_view> seen;
  for (const auto& t : index.tokens) {
    if (auto ok = check_broker_identifier(t); !ok) return ok;
    if (!seen.insert(t).second) return text_error("The upload index contains duplicate tokens.");
  }
  return {};
}

Check check_upload_record(const UploadRecord& r, std::string_view identity_id, std::string_view device_id,
                          std::string_view token) {
  if (auto ok = check_attachment_name_and_mime(r.name, r.mime); !ok) return ok;
  constexpr std::string_view kMismatch = "The upload state does not match its owner or bounded layout.";
  // The owner is stored twice, in the record and as the local side of its context, and both must
  // match the caller.
  if (r.version != 1 || r.local_identity_id != identity_id || r.local_device_id != device_id || r.token != token ||
      r.context.local_identity_id != identity_id || r.context.local_device_id != device_id ||
      r.chunk_sizes.size() > kMaxUploadPieces) {
    return text_error(kMismatch);
  }
  std::uint64_t total = 0;
  for (const auto& s : r.chunk_sizes) {
    // An empty slot is a piece that has not arrived, which is normal before the finish.
    if (!s) continue;
    if (*s == 0 || *s > kUploadPieceBytes) return text_error(kMismatch);
    total += *s;
  }
  // Still needed after the piece limits: 171 full pieces come to 8,404,992 bytes, which is 16,384
  // over the maximum. The same limits keep the sum far from overflow.
  if (total > kMaxUploadBytes) return text_error(kMismatch);
  // The states follow one another: pieces, then an attachment ID with the piece list emptied, then
  // an accepted message ID beside it.
  if (!r.chunk_sizes.empty() && (r.attachment_id || r.accepted_message_id)) return text_error(kMismatch);
  if (r.accepted_message_id && !r.attachment_id) return text_error(kMismatch);
  if (r.attachment_id) {
    if (auto ok = check_broker_identifier(*r.attachment_id); !ok) return ok;
  }
  if (r.accepted_message_id) {
    if (auto ok = check_broker_identifier(*r.accepted_message_id); !ok) return ok;
  }
  return {};
}

Check check_upload_finish(const std::vector<std::optional<std::uint32_t>>& sizes) {
  if (sizes.empty()) return text_error("The attachment upload is incomplete.");
  std::uint64_t total = 0;
  for (const auto& s : sizes) {
    // This pass proves that every slot is filled, which the dereference in the layout loop relies
    // on.
    if (!s) return text_error("The attachment upload is incomplete.");
    total += *s;
  }
  if (total == 0 || total > kMaxUploadBytes) return text_error("The uploaded attachment is empty or exceeds 8 MiB.");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::uint32_t s = *sizes[i];
    const bool last = i + 1 == sizes.size();
    // Sizes {49152, 49152, 100} pass, {49152, 100, 49152} do not. Full pieces also bound the
    // count: 172 pieces would hold at least 171 full ones and fail the total.
    if (s == 0 || s > kUploadPieceBytes || (!last && s != kUploadPieceBytes)) {
      return text_error("The upload chunk layout is invalid.");
    }
  }
  return {};
}

// Takes 64 bits so that a large index is refused here before it is narrowed; valid indexes run
// from 0 to 170.
Check check_upload_piece_index(std::uint64_t index) {
  if (index >= kMaxUploadPieces) return text_error("The upload contains too many byte chunks.");
  return {};
}

Check check_upload_piece_size(std::size_t bytes) {
  if (bytes == 0 || bytes > kUploadPieceBytes) return text_error("The upload byte chunk is invalid or too large.");
  return {};
}

Check check_advisory_size(const std::optional<std::uint64_t>& size) {
  // A missing size passes, as does zero; the real total is judged by check_upload_finish.
  if (size && *size > kMaxUploadBytes) return text_error("Choose an attachment no larger than 8 MiB.");
  return {};
}

Check check_open_uploads(std::size_t without_accepted_message) {
  if (without_accepted_message >= kMaxOpenUploads) {
    return text_error("Too many private attachment drafts are staged. Finish or cancel an upload first.");
  }
  return {};
}

bool upload_expired(const UploadRecord& r, std::uint64_t now_unix) {
  // An attachment ID marks the upload as finished. Both lifetimes run from the creation time, so
  // finishing extends the limit to a week from the start, not from the finish.
  const std::uint64_t life = r.attachment_id ? kTransferLifetime : kUnfinishedUploadLifetime;
  return now_unix >= r.created_at_unix && now_unix - r.created_at_unix >= life;
}

}  // namespace zantle::attachments
