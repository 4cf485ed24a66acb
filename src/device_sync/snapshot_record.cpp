/*
 * Derives the encryption key and the schema of the DHT record that holds a device's snapshot. Both
 * depend on an epoch, and both encode numbers with the same fixed-width helper, so devices with
 * equal inputs arrive at equal results. Zero epochs are refused throughout.
 */
#include "src/device_sync/snapshot_record.hpp"

#include <fmt/format.h>
#include <hpke/hpke.hpp>

#include "brisel-core/src/types/dht/dht_schema_tools.hpp"

namespace zantle {
namespace {

// Most significant byte first whatever the machine's byte order: 258 becomes six zero bytes, then
// 1 and 2.
void snapshot_record_put_u64(brisel::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The closing zero byte marks where the label ends. The result serves both as the HKDF salt and as
// the start of the info.
brisel::Bytes snapshot_record_label() {
  brisel::Bytes label(kSnapshotRecordKeyLabel.begin(), kSnapshotRecordKeyLabel.end());
  label.push_back(0);
  return label;
}

brisel::Result<brisel::DHTSchema, std::string> checked_schema(brisel::APIResult<brisel::DHTSchema> schema) {
  if (!schema)
    return brisel::Err(fmt::format("Could not define the device snapshot DHT record: {}", schema.error().to_string()));
  return std::move(*schema);
}

}  // namespace

brisel::Result<brisel::SecretBytes, std::string> derive_snapshot_record_key(std::string_view identity_id,
                                                                            std::string_view device_id,
                                                                            std::uint64_t sync_epoch,
                                                                            const brisel::SecretBytes& sync_key) {
  if (identity_id.empty() || device_id.empty() || sync_epoch == 0)
    return brisel::Err(std::string("A snapshot record key requires an identity, device, and nonzero epoch."));
  const brisel::Bytes salt = snapshot_record_label();
  auto prk = hpke::hkdf_extract(salt, sync_key.view());
  // The 24 bytes are three 8-byte numbers: two lengths and the epoch. With the 34-byte label, a
  // 3-byte identity and a 2-byte device id, the size is 63. It must equal what is appended to
  // `scratch`, which is copied here whole.
  brisel::SecretBytes info(salt.size() + 24 + identity_id.size() + device_id.size());
  brisel::Bytes scratch;
  scratch.reserve(info.size());
  scratch.insert(scratch.end(), salt.begin(), salt.end());
  // The length prefixes keep the fields apart: without them, identity "ab" with device "c" would
  // give the same bytes as "a" with "bc".
  snapshot_record_put_u64(scratch, identity_id.size());
  scratch.insert(scratch.end(), identity_id.begin(), identity_id.end());
  snapshot_record_put_u64(scratch, device_id.size());
  scratch.insert(scratch.end(), device_id.begin(), device_id.end());
  snapshot_record_put_u64(scratch, sync_epoch);
  std::copy(scratch.begin(), scratch.end(), info.data());
  brisel::secure_wipe(scratch.data(), scratch.size());
  auto okm = hpke::hkdf_expand(hpke::view(prk), info.view(), 32);
  if (!okm || okm->size() != 32) return brisel::Err(std::string("Could not derive the snapshot DHT record key."));
  return brisel::SecretBytes(hpke::view(*okm));
}

brisel::Result<brisel::DHTSchema, std::string> snapshot_record_schema(std::uint64_t storage_epoch) {
  if (storage_epoch == 0) return brisel::Err(std::string("A snapshot storage epoch must be positive."));
  // Epoch 1 uses the plain default schema, which carries no epoch.
  if (storage_epoch == 1) return checked_schema(brisel::new_dht_schema_dflt(kSnapshotRecordSubkeys));
  // The 24-byte label and 8-byte epoch make a 32-byte member id. The member is given 0 subkeys, so
  // it sets the schema apart by epoch without adding any.
  brisel::Bytes member(kSnapshotEpochMemberLabel.begin(), kSnapshotEpochMemberLabel.end());
  snapshot_record_put_u64(member, storage_epoch);
  return checked_schema(
      brisel::new_dht_schema_smpl(kSnapshotRecordSubkeys, {brisel::DHTSchemaSMPLMember{brisel::BareMemberId(member), 0}}));
}

brisel::Result<std::vector<brisel::DHTSchema>, std::string> snapshot_record_schema_candidates(std::uint64_t storage_epoch) {
  auto first = snapshot_record_schema(storage_epoch);
  if (!first) return brisel::Err(first.error());
  std::vector<brisel::DHTSchema> out{std::move(*first)};
  // Epoch 1 yields one candidate, since its own schema already is the default layout; epoch 2
  // yields two.
  if (storage_epoch >= 2) {
    auto legacy = checked_schema(brisel::new_dht_schema_dflt(kSnapshotRecordSubkeys));
    if (!legacy) return brisel::Err(legacy.error());
    out.push_back(std::move(*legacy));
  }
  return out;
}

}  // namespace zantle
