#pragma once
// Where a device's sealed snapshot lives in the DHT: a record per device and sync epoch whose
// encryption key every device holding the epoch's device-sync key derives from the roster alone,
// and whose schema carries the epoch so that every epoch gets a record of its own. Two banks of 16
// subkeys: a manifest at 16·b, chunks 1 to 15 after it, so a writer fills the bank readers do not
// use and switches them over with the manifest, written last. Chunks are kSnapshotChunkBytes long.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle {

inline constexpr std::string_view kSnapshotRecordKeyLabel = "ZANTLE-SNAPSHOT-DHT-RECORD-KEY-V1";
inline constexpr std::string_view kSnapshotEpochMemberLabel = "ZANTLE-SNAPSHOT-EPOCH-V1";
inline constexpr std::uint16_t kSnapshotRecordSubkeys = 32;
inline constexpr std::uint32_t kSnapshotBankSubkeys = 16;
inline constexpr std::size_t kMaxSnapshotChunks = 15;

// The subkey of bank `bank`'s manifest, and of its chunk `chunk` (1 to 15).
constexpr std::uint32_t snapshot_manifest_subkey(std::uint32_t bank) { return kSnapshotBankSubkeys * bank; }
constexpr std::uint32_t snapshot_chunk_subkey(std::uint32_t bank, std::uint32_t chunk) {
  return kSnapshotBankSubkeys * bank + chunk;
}

// HKDF-SHA-256 of the device-sync key, bound to the identity, device and epoch: 32 bytes.
brisel::Result<brisel::SecretBytes, std::string> derive_snapshot_record_key(std::string_view identity_id,
                                                                            std::string_view device_id,
                                                                            std::uint64_t sync_epoch,
                                                                            const brisel::SecretBytes& sync_key);
brisel::Result<brisel::DHTSchema, std::string> snapshot_record_schema(std::uint64_t storage_epoch);
// What a reader tries, in order: this epoch's schema, then (from epoch 2) the epoch-1 layout.
brisel::Result<std::vector<brisel::DHTSchema>, std::string> snapshot_record_schema_candidates(std::uint64_t storage_epoch);

}  // namespace zantle
