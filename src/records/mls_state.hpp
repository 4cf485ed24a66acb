/*
 * Declares the MLS records together with the field tables that drive their JSON form. The codec
 * finds each table by the record's type and recurses, so reading a PersistentMlsState also reads
 * the entries and key packages nested in it. A member takes part in reading, writing, wiping and
 * printing only through its table, so a new member needs a line there too.
 */
#pragma once
// MLS records: the identity claim carried in every MLS credential the program makes, and the
// device's local MLS provider state (library storage, signing seed, pooled key packages).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/records/record_json.hpp"

namespace zantle {

struct MlsIdentityClaim {
  std::uint8_t version = 0;
  std::string identity_id;
  std::string device_id;
  std::string intended_peer_device_id;
  friend bool operator==(const MlsIdentityClaim&, const MlsIdentityClaim&) = default;
};

// Both halves are secret holders: the printable form shows them as redacted, and decoding
// overwrites the reader's own copy of the numbers.
struct ProviderEntry {
  brisel::SecretBytes key;
  brisel::SecretBytes value;
  friend bool operator==(const ProviderEntry&, const ProviderEntry&) = default;
};

struct StoredKeyPackage {
  std::string id;
  brisel::Bytes bytes;
  friend bool operator==(const StoredKeyPackage&, const StoredKeyPackage&) = default;
};

struct PersistentMlsState {
  std::uint8_t version = 0;
  std::string identity_id;
  std::string device_id;
  brisel::SecretBytes signing_seed;
  std::vector<ProviderEntry> provider_entries;
  // Decoding replaces the whole list when a key of this map repeats; the two lists are not merged.
  std::map<std::string, std::vector<StoredKeyPackage>> pending_key_packages;
  friend bool operator==(const PersistentMlsState&, const PersistentMlsState&) = default;
};

// Counts characters of JSON text, not decoded bytes. A byte such as 200 takes four characters with
// its comma, so 64 MiB of text holds about 16 MiB of such bytes.
inline constexpr std::size_t kMaxMlsProviderStateBytes = 67108864;
inline constexpr std::size_t kMaxMlsIdentityClaimBytes = 4096;

brisel::Result<records::EncodedRecord, std::string> write_mls_identity_claim(const MlsIdentityClaim& claim);
brisel::Result<MlsIdentityClaim, records::JsonError> read_mls_identity_claim(std::string_view bytes);
// The provider state is one document; its entries and key packages only come nested in it and are
// read and written there by the codec's record readers and writers.
brisel::Result<PersistentMlsState, records::JsonError> read_persistent_mls_state(std::string_view bytes);

}  // namespace zantle

namespace zantle::records {

// All four fields are required, and unknown or repeated keys are refused. The order matters: the
// writer follows it, and the array form is matched to it by position.
template <>
struct RecordFields<MlsIdentityClaim> {
  using T = MlsIdentityClaim;
  static constexpr std::string_view name = "MlsIdentityClaim";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields =
      std::make_tuple(field("version", &T::version), field("identity_id", &T::identity_id),
                      field("device_id", &T::device_id), field("intended_peer_device_id", &T::intended_peer_device_id));
};
template <>
struct RecordFields<ProviderEntry> {
  using T = ProviderEntry;
  static constexpr std::string_view name = "ProviderEntry";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("key", &T::key), field("value", &T::value));
};
template <>
struct RecordFields<StoredKeyPackage> {
  using T = StoredKeyPackage;
  static constexpr std::string_view name = "StoredKeyPackage";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("bytes", &T::bytes));
};
// Adding a required field here makes stored states without it unreadable; Presence::Defaulted
// would let them load with the member's initial value.
template <>
struct RecordFields<PersistentMlsState> {
  using T = PersistentMlsState;
  static constexpr std::string_view name = "PersistentMlsState";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("identity_id", &T::identity_id), field("device_id", &T::device_id),
      field("signing_seed", &T::signing_seed), field("provider_entries", &T::provider_entries),
      field("pending_key_packages", &T::pending_key_packages));
};

}  // namespace zantle::records
