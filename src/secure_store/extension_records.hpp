#pragma once
// Small encrypted records that other parts of the messenger keep in the store (groups, drafts,
// uploads, rich and history state), each named by a scope and an identifier and found by two
// keyed tags; batches of writes and removals, applied inside the caller's transaction under a
// store-wide quota.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

inline constexpr std::size_t kMaxExtensionScopeBytes = 4096;
inline constexpr std::size_t kMaxExtensionRecordBytes = 1048576;
inline constexpr std::size_t kMaxExtensionCiphertextBytes = 2113536;
inline constexpr std::size_t kMaxExtensionBatch = 8192;
inline constexpr std::int64_t kMaxExtensionRows = 8192;
inline constexpr std::int64_t kMaxExtensionStorageBytes = 134217728;
inline constexpr std::size_t kMaxExtensionUpdates = 16;

struct ExtensionWrite {
  std::string id;
  SecretBytes data;
};

// One batch: the records of one scope to write and to remove.
struct ExtensionUpdate {
  std::string scope;
  std::vector<ExtensionWrite> writes;
  std::vector<std::string> removals;
};

struct ExtensionTags {
  Bytes scope_tag;
  Bytes record_tag;
};

StoreResult<ExtensionTags> extension_record_tags(const SecretBytes& store_key, std::string_view scope,
                                                 std::string_view id);
// A stored row after every check: its identifier and bytes.
StoreResult<std::pair<std::string, SecretBytes>> open_extension_row(const SecretBytes& store_key,
                                                                    std::string_view scope,
                                                                    std::optional<std::string_view> id,
                                                                    ByteView scope_tag, ByteView record_tag,
                                                                    ByteView nonce, ByteView ciphertext);
sqlite::SqlResult<bool> extension_table_exists(sqlite::Database& db);
// Rows and ciphertext bytes of the whole table, counted by a scan.
sqlite::SqlResult<std::pair<std::int64_t, std::int64_t>> extension_storage_usage(sqlite::Database& db);
// The same figures as kept by this connection since its first commit (rebuilt by a scan when the
// table changed under another connection); the table must exist.
sqlite::SqlResult<std::pair<std::int64_t, std::int64_t>> tracked_extension_storage_usage(sqlite::Database& db);

// Nothing when the table or the row does not exist.
StoreResult<std::optional<SecretBytes>> read_extension_record(SecureStore& store, std::string_view scope,
                                                              std::string_view id);
// The row's sealing nonce, read without opening the row: every write seals with a fresh nonce,
// so an unchanged nonce means unchanged bytes (a cache of what was read from the row stays
// valid while it holds). Nothing when the table or the row does not exist.
StoreResult<std::optional<Bytes>> extension_record_nonce(SecureStore& store, const ExtensionTags& tags);
StoreResult<std::vector<std::pair<std::string, SecretBytes>>> list_extension_records(SecureStore& store,
                                                                                     std::string_view scope);
// Inside a transaction the caller has begun; never begins, commits or rolls back.
StoreResult<void> apply_extension_batch(SecureStore& store, std::string_view scope,
                                        std::span<const ExtensionWrite> writes,
                                        std::span<const std::string> removals);
// 1 to 16 batches in one transaction: all applied or none.
StoreResult<void> commit_extension_updates(SecureStore& store, std::span<const ExtensionUpdate> updates);
// Removes a queued outgoing packet only when the stored row is exactly that packet.
StoreResult<void> cancel_extension_delivery(SecureStore& store, std::string_view peer_device_id,
                                            std::string_view conversation_id, std::string_view message_id);

}  // namespace zantle::secure_store
