#pragma once
// Attachment state kept by the attachments: the conversation a transfer belongs to (and its context
// key), one transfer per attachment, the catalog of transfers with their cache reservations, and
// the staged uploads of one owner with their index. Validity rules are pure checks here, each
// refusal one sentence; reading and writing the protected records stays with the attachments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/record_json_extra.hpp"
#include "src/records/text_forms.hpp"

namespace zantle::attachments {

using Check = brisel::Result<void, std::string>;
using records::Bytes;

inline constexpr std::string_view kScope = "m7-attachments-v1";
inline constexpr std::string_view kUploadScope = "m7-attachment-uploads-v1";
inline constexpr std::size_t kMaxCatalogEntries = 128;
inline constexpr std::uint64_t kCacheQuota = 67108864;
inline constexpr std::uint64_t kMinReservation = 8192;
inline constexpr std::uint64_t kTransferLifetime = 604800;
inline constexpr std::uint64_t kUnfinishedUploadLifetime = 86400;
inline constexpr std::size_t kMaxUploadTokens = 289;
inline constexpr std::size_t kMaxUploadPieces = 171;
inline constexpr std::uint32_t kUploadPieceBytes = 49152;
inline constexpr std::uint64_t kMaxUploadBytes = 8388608;
inline constexpr std::size_t kMaxOpenUploads = 32;

struct TransferContext {
  std::string local_identity_id;
  std::string local_device_id;
  std::string peer_identity_id;
  std::string peer_device_id;
  std::string conversation_id;
  friend bool operator==(const TransferContext&, const TransferContext&) = default;
};

enum class TransferDirection : std::uint8_t { Incoming, Outgoing };

struct TransferRecord {
  std::uint8_t version = 0;
  TransferContext context;
  TransferDirection direction = TransferDirection::Incoming;
  RichAttachment descriptor;
  std::vector<bool> received;
  std::vector<bool> peer_stored;
  bool verified = false;
  std::uint64_t created_at_unix = 0;
  std::optional<std::uint64_t> completed_at_unix;
  friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

struct CatalogEntry {
  std::string context_key;
  std::string attachment_id;
  std::optional<std::string> stage_intent_id;
  std::uint64_t reserved_bytes = 0;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct Catalog {
  std::uint8_t version = 1;
  std::vector<CatalogEntry> transfers;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

struct UploadRecord {
  std::uint8_t version = 0;
  std::string local_identity_id;
  std::string local_device_id;
  std::int32_t contact_id = 0;
  TransferContext context;
  std::string token;
  std::string name;
  std::string mime;
  std::optional<std::uint64_t> advisory_size;
  std::uint64_t created_at_unix = 0;
  std::vector<std::optional<std::uint32_t>> chunk_sizes;
  std::optional<std::string> attachment_id;
  std::optional<std::string> accepted_message_id;
  friend bool operator==(const UploadRecord&, const UploadRecord&) = default;
};

struct UploadIndex {
  std::uint8_t version = 1;
  std::vector<std::string> tokens;
  friend bool operator==(const UploadIndex&, const UploadIndex&) = default;
};

// ---- transfers ----
// The 16 bytes of a canonical attachment (or conversation, or stage intent) identifier, else "The
// attachment identifier is invalid." / "... is not canonical.".
brisel::Result<Uuid, std::string> parse_attachment_identifier(std::string_view text);
// Validity of a context (identity and device texts, canonical conversation, two devices).
Check check_transfer_context(const TransferContext& context);
// Lower-case hex SHA-256 of the context's compact JSON; checks the context first.
brisel::Result<std::string, std::string> attachment_context_key(const TransferContext& context);
// The record ID "transfer-<context key>-<attachment ID>", and a chunk's "chunk-<key>-<ID>-<index>".
std::string transfer_record_id(std::string_view context_key, std::string_view attachment_id);
std::string chunk_record_id(std::string_view context_key, std::string_view attachment_id, std::uint32_t index);
// Validity of a transfer for the context and attachment ID it was asked for.
Check check_transfer_record(const TransferRecord& record, const TransferContext& context,
                            std::string_view attachment_id);
// An incomplete transfer created a week or more before `now_unix` can no longer continue (a clock
// behind the creation time counts as no age).
bool transfer_expired(const TransferRecord& record, std::uint64_t now_unix);
Check check_transfer_not_expired(const TransferRecord& record, std::uint64_t now_unix);
// A chunk arrives only for an incoming transfer.
Check check_chunk_direction(const TransferRecord& record);
// The entry of a looked-up transfer must name the context the record holds.
Check check_lookup_context(const TransferRecord& record, std::string_view entry_context_key);

// ---- catalog ----
// Bytes a transfer reserves in the cache: 512 per chunk, the base64 text of the sealed chunks and
// 8192 of bookkeeping. Saturates instead of wrapping.
std::uint64_t reservation_bytes(std::uint64_t size, std::uint32_t chunk_count);
Check check_catalog(const Catalog& catalog);
// Whether one more transfer of `reserved` bytes fits beside a valid catalog.
Check check_catalog_room(const Catalog& catalog, std::uint64_t reserved);
// The entry of (context key, attachment ID), if any.
const CatalogEntry* find_catalog_entry(const Catalog& catalog, std::string_view context_key,
                                       std::string_view attachment_id);

// ---- uploads ----
// Lower-case hex SHA-256 of the compact ["identity","device"].
brisel::Result<std::string, std::string> upload_owner_tag(std::string_view identity_id, std::string_view device_id);
// "index-<owner>", "upload-<owner>-<token>", "bytes-<owner>-<token>-<index>".
std::string upload_index_tag(std::string_view owner_tag);
std::string upload_record_tag(std::string_view owner_tag, std::string_view token);
std::string upload_bytes_tag(std::string_view owner_tag, std::string_view token, std::uint32_t index);
// "The attachment broker identifier is invalid." / "... is not canonical."
Check check_broker_identifier(std::string_view text);
Check check_upload_index(const UploadIndex& index);
Check check_upload_record(const UploadRecord& record, std::string_view identity_id, std::string_view device_id,
                          std::string_view token);
// The finish of an upload: every slot filled, total 1 to 8 MiB, every piece but the last full.
Check check_upload_finish(const std::vector<std::optional<std::uint32_t>>& chunk_sizes);
// One piece: its index below 171 (checked before its text is decoded), then 1 to 49,152 bytes.
Check check_upload_piece_index(std::uint64_t index);
Check check_upload_piece_size(std::size_t bytes);
Check check_advisory_size(const std::optional<std::uint64_t>& size);
// Refuses a new upload while 32 or more uploads have no accepted message.
Check check_open_uploads(std::size_t without_accepted_message);
// An unfinished upload expires a day after it began; a finished one a week after (a clock behind
// the start counts as no age).
bool upload_expired(const UploadRecord& record, std::uint64_t now_unix);

namespace text {
inline constexpr std::string_view kTransferUnavailable =
    "The attachment descriptor or chunk is unavailable; existing data was kept.";
inline constexpr std::string_view kTransferUnreadable = "The encrypted attachment state is invalid.";
inline constexpr std::string_view kLookupUnreadable = "The encrypted attachment lookup is invalid.";
inline constexpr std::string_view kCatalogUnreadable = "The encrypted attachment index is invalid.";
inline constexpr std::string_view kEncodeFailed = "Could not encode private attachment state.";
inline constexpr std::string_view kCacheFull =
    "The private attachment cache is full. Remove local downloads before adding another attachment.";
inline constexpr std::string_view kUploadIndexUnreadable = "The encrypted upload index is invalid.";
inline constexpr std::string_view kUploadUnreadable = "The encrypted upload state is invalid.";
inline constexpr std::string_view kUploadUnavailable = "The private upload is unavailable; existing data was kept.";
inline constexpr std::string_view kUploadEncodeFailed = "Could not encode private upload state.";
inline constexpr std::string_view kUploadExpired = "The unfinished attachment upload expired.";
inline constexpr std::string_view kTransferExpired =
    "The incomplete attachment expired. Send it again as a new attachment.";
}  // namespace text

}  // namespace zantle::attachments

namespace zantle::records {

template <>
struct EnumNames<attachments::TransferDirection> {
  static constexpr std::string_view names[] = {"incoming", "outgoing"};
};

ZANTLE_NAMED_RECORD(attachments::TransferContext, "TransferContext",
                    field("local_identity_id", &T::local_identity_id), field("local_device_id", &T::local_device_id),
                    field("peer_identity_id", &T::peer_identity_id), field("peer_device_id", &T::peer_device_id),
                    field("conversation_id", &T::conversation_id))
ZANTLE_NAMED_RECORD(attachments::TransferRecord, "TransferRecord", field("version", &T::version),
                    field("context", &T::context), field("direction", &T::direction),
                    field("descriptor", &T::descriptor), field("received", &T::received),
                    field("peer_stored", &T::peer_stored), field("verified", &T::verified),
                    field("created_at_unix", &T::created_at_unix),
                    field("completed_at_unix", &T::completed_at_unix, Presence::Optional))
ZANTLE_NAMED_RECORD(attachments::CatalogEntry, "CatalogEntry", field("context_key", &T::context_key),
                    field("attachment_id", &T::attachment_id),
                    field("stage_intent_id", &T::stage_intent_id, Presence::Optional),
                    field("reserved_bytes", &T::reserved_bytes))
ZANTLE_NAMED_RECORD(attachments::Catalog, "Catalog", field("version", &T::version), field("transfers", &T::transfers))
ZANTLE_NAMED_RECORD(attachments::UploadRecord, "UploadRecord", field("version", &T::version),
                    field("local_identity_id", &T::local_identity_id), field("local_device_id", &T::local_device_id),
                    field("contact_id", &T::contact_id), field("context", &T::context), field("token", &T::token),
                    field("name", &T::name), field("mime", &T::mime),
                    field("advisory_size", &T::advisory_size, Presence::Optional),
                    field("created_at_unix", &T::created_at_unix), field("chunk_sizes", &T::chunk_sizes),
                    field("attachment_id", &T::attachment_id, Presence::Optional),
                    field("accepted_message_id", &T::accepted_message_id, Presence::Optional))
ZANTLE_NAMED_RECORD(attachments::UploadIndex, "UploadIndex", field("version", &T::version),
                    field("tokens", &T::tokens))

}  // namespace zantle::records
