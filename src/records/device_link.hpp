#pragma once
// Device sync records: the device link a new device finishes its pairing with ("ZANTLE-LINK-1:"
// and a pairing link, or a bare legacy grant), and the manifest of a published device snapshot.
// Device links are outside input (pasted or scanned): sizes are checked before anything is decoded.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/records/pairing.hpp"
#include "src/records/record_json_extra.hpp"
#include "src/records/snapshot.hpp"

namespace zantle {

using Check = brisel::Result<void, std::string>;

inline constexpr std::string_view kDeviceLinkPrefix = "ZANTLE-LINK-1:";
inline constexpr std::size_t kMaxDeviceLinkBytes = 245760;
inline constexpr std::string_view kSnapshotManifestFormat = "zantle-snapshot-manifest";
inline constexpr std::uint32_t kSnapshotChunkBytes = 30000;
inline constexpr std::uint32_t kMaxSnapshotLength = 450000;

// Exactly 32 bytes, read and written as a JSON array of 32 integers.
struct Digest32 {
  std::array<std::uint8_t, 32> bytes{};
  std::string debug_string(bool alternate = false) const;
  friend bool operator==(const Digest32&, const Digest32&) = default;
};
void read_value(records::RecordReader& rr, Digest32& v);
void write_value(records::RecordWriter& w, const Digest32& v);

struct PairingLink {
  std::uint8_t version = 0;
  PairingGrant grant;
  std::optional<EncryptedDeviceSnapshot> bootstrap_snapshot;
  friend bool operator==(const PairingLink&, const PairingLink&) = default;
};

struct SnapshotManifest {
  std::string format;
  std::uint8_t version = 0;
  std::string identity_id;
  std::string device_id;
  std::uint64_t sync_epoch = 0;
  std::uint64_t sequence = 0;
  std::uint8_t bank = 0;
  std::uint8_t chunk_count = 0;
  std::uint32_t length = 0;
  Digest32 sha256;
  friend bool operator==(const SnapshotManifest&, const SnapshotManifest&) = default;
};

// A device link text as the user entered it: a prefixed pairing link, or a legacy public grant.
brisel::Result<PairingLink, std::string> decode_device_link(std::string_view text);
// Finishing a pairing checks the version again.
Check check_device_link_version(const PairingLink& link);

brisel::Result<SnapshotManifest, std::string> read_snapshot_manifest(std::string_view bytes);
Check validate_snapshot_manifest(const SnapshotManifest& manifest, std::string_view identity_id,
                              std::string_view device_id, std::uint8_t bank);
// Chunks of an encrypted snapshot: 30,000 bytes each, the last the rest.
std::uint32_t snapshot_chunk_count(std::uint32_t length);
// The bank a new snapshot goes to: the one the current manifest does not name (0 without one).
std::uint8_t next_snapshot_bank(const SnapshotManifest* current);
// Whether (sync_epoch, sequence) moves past the current manifest.
bool snapshot_is_newer(const SnapshotManifest* current, std::uint64_t sync_epoch, std::uint64_t sequence);

}  // namespace zantle

namespace zantle::records {

ZANTLE_STRICT_RECORD(PairingLink, field("version", &T::version), field("grant", &T::grant),
                     field("bootstrap_snapshot", &T::bootstrap_snapshot, Presence::Optional))
ZANTLE_STRICT_RECORD(SnapshotManifest, field("format", &T::format), field("version", &T::version),
                     field("identity_id", &T::identity_id), field("device_id", &T::device_id),
                     field("sync_epoch", &T::sync_epoch), field("sequence", &T::sequence), field("bank", &T::bank),
                     field("chunk_count", &T::chunk_count), field("length", &T::length), field("sha256", &T::sha256))

}  // namespace zantle::records
