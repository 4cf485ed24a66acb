#pragma once
// The device's private cache of attachment transfers, in the protected extension scope
// "m7-attachments-v1": one catalog, one transfer record per transfer and one record per chunk
// frame. Staging seals a file into frames; incoming transfers are registered from a descriptor and
// filled chunk by chunk; read ranges and send windows lead out. Every operation checks what it
// reads, computes its changes in memory and writes them in one commit (or hands a removal to the
// caller's commit), so a failure leaves the store as it was. Runs on the thread that owns the
// store; no locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/attachment_frames.hpp"
#include "src/records/attachments.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle::attachments {

using secure_store::ExtensionUpdate;
using secure_store::ExtensionWrite;
using secure_store::SecureStore;
template <class T>
using StoreResult = brisel::Result<T, std::string>;

// A context may hold at most this share of the cache in incomplete incoming transfers, so one peer
// cannot fill it with descriptors it never completes.
inline constexpr std::uint64_t kIncomingContextQuota = kCacheQuota / 4;
inline constexpr std::size_t kIncomingContextEntries = kMaxCatalogEntries / 4;
inline constexpr std::uint32_t kMaxSendWindow = 8;
inline constexpr std::uint64_t kMaxReadRange = 49152;

struct TransferSummary {
  std::optional<std::uint64_t> expires_at_unix;
  std::string attachment_id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::uint64_t created_at_unix = 0;
  std::uint32_t chunk_count = 0;
  std::uint32_t received_chunks = 0;
  std::uint32_t peer_stored_chunks = 0;
  TransferDirection direction = TransferDirection::Incoming;
  bool verified = false;
  bool completed = false;
  friend bool operator==(const TransferSummary&, const TransferSummary&) = default;
};

// One accepted incoming chunk.
struct AcceptedChunk {
  std::string attachment_id;
  std::uint32_t index = 0;
  bool already_stored = false;
  bool verified = false;
};

struct ReadRange {
  TransferSummary summary;
  brisel::SecretBytes bytes;
  bool eof = false;
};

struct ChunkSendItem {
  std::string intent;
  std::string attachment_id;
  brisel::Bytes frame;
  std::uint32_t index = 0;
};

// ---- records ----
// The bytes of one record of the scope; "The attachment descriptor or chunk is unavailable; ..."
// when it is absent.
StoreResult<brisel::SecretBytes> read_attachment_record(SecureStore& store, std::string_view record_id);
StoreResult<Catalog> load_attachment_catalog(SecureStore& store);
StoreResult<TransferRecord> load_transfer_record(SecureStore& store, const TransferContext& context,
                                                 std::string_view attachment_id);
StoreResult<void> commit_attachment_updates(SecureStore& store, std::vector<ExtensionWrite> writes,
                                            std::vector<std::string> removals);
StoreResult<void> reserve_catalog_entry(Catalog& catalog, std::string_view context_key,
                                        const RichAttachment& descriptor,
                                        const std::optional<std::string>& stage_intent_id);
// The catalog and transfer records as written: every catalog passes the loader's whole check first.
StoreResult<ExtensionWrite> encode_catalog_write(const Catalog& catalog);
StoreResult<ExtensionWrite> encode_transfer_write(std::string_view context_key, const TransferRecord& record);
StoreResult<brisel::SecretBytes> encode_transfer_record(const TransferRecord& record);
TransferSummary transfer_summary_of(const TransferRecord& record);

// ---- transfers ----
StoreResult<RichAttachment> seal_attachment_chunks(SecureStore& store, const TransferContext& context,
                                                   std::string_view stage_intent_id, std::string_view name,
                                                   std::string_view mime, brisel::ByteView file,
                                                   std::uint64_t now_unix);
// The registration of an incoming transfer without committing it: the summary, and the update that
// writes the catalog and the new record (none when the same descriptor is already registered).
struct StagedIncomingTransfer {
  TransferSummary summary;
  std::optional<ExtensionUpdate> update;
};
StoreResult<StagedIncomingTransfer> stage_incoming_transfer(SecureStore& store, const TransferContext& context,
                                                             const RichAttachment& descriptor, std::uint64_t now_unix);
StoreResult<TransferSummary> register_incoming_transfer(SecureStore& store, const TransferContext& context,
                                                        const RichAttachment& descriptor, std::uint64_t now_unix);
// Whether this thread keeps a transfer record's plaintext (with its file key) between calls: only
// while it is accepting the chunks of an unfinished incoming transfer.
bool transfer_record_kept();
StoreResult<AcceptedChunk> accept_attachment_chunk(SecureStore& store, const TransferContext& context,
                                                   brisel::ByteView frame, std::uint64_t now_unix);
StoreResult<void> record_chunk_acknowledgement(SecureStore& store, const TransferContext& context,
                                               std::string_view attachment_id, std::uint32_t index,
                                               std::string_view acknowledged_intent, std::uint64_t now_unix);
StoreResult<TransferSummary> get_transfer_summary(SecureStore& store, const TransferContext& context,
                                                  std::string_view attachment_id);
StoreResult<RichAttachment> load_transfer_descriptor(SecureStore& store, const TransferContext& context,
                                                     std::string_view attachment_id);
// The contexts of this local identity and device that hold the attachment, in catalog order.
StoreResult<std::vector<TransferContext>> find_transfer_contexts(SecureStore& store, std::string_view local_identity_id,
                                                                 std::string_view local_device_id,
                                                                 std::string_view attachment_id);
// The transfers of one context, in catalog order.
StoreResult<std::vector<TransferRecord>> list_context_transfers(SecureStore& store, const TransferContext& context);
StoreResult<brisel::SecretBytes> read_verified_attachment(SecureStore& store, const TransferContext& context,
                                                          std::string_view attachment_id);
StoreResult<ExtensionUpdate> remove_transfer(SecureStore& store, const TransferContext& context,
                                             std::string_view attachment_id);
StoreResult<ExtensionUpdate> remove_context_transfers(SecureStore& store, const TransferContext& context);
// Removes this context's expired incomplete and retention-expired complete transfers, and expired
// incomplete transfers of every other context.
StoreResult<std::size_t> prune_transfers(SecureStore& store, const TransferContext& context, std::uint64_t now_unix,
                                         std::optional<std::uint64_t> retention_seconds);

// ---- read ranges and send windows ----
StoreResult<ReadRange> read_attachment_range(SecureStore& store, const TransferContext& context,
                                             std::string_view attachment_id, std::uint64_t offset,
                                             std::uint64_t length);
StoreResult<std::vector<ChunkSendItem>> attachment_send_window(SecureStore& store, const TransferContext& context,
                                                               std::string_view attachment_id,
                                                               std::uint32_t window_size, std::uint64_t now_unix);

}  // namespace zantle::attachments
