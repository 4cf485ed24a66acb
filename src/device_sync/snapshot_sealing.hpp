#pragma once
// Encrypted device-sync snapshots: a device's synchronizable address-book state (profile,
// contacts, tombstones, logical clock), sealed with XChaCha20-Poly1305 under the identity's
// device-sync key with the identity, author device, epoch and sequence as associated data. Pure
// functions over their arguments: any thread may run them. Every buffer that held a key, a nonce,
// a ciphertext or a plaintext is wiped on every path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/records/contacts.hpp"
#include "src/identity/pairing_grant.hpp"
#include "src/identity/pairing_request.hpp"
#include "src/records/device_link.hpp"
#include "src/records/identity.hpp"
#include "src/records/snapshot.hpp"

namespace zantle {

inline constexpr std::string_view kSnapshotFormat = "zantle-device-snapshot";
inline constexpr std::string_view kSnapshotAadLabel = "ZANTLE-ENCRYPTED-DEVICE-SNAPSHOT-V1";
inline constexpr std::size_t kMaxSealedSnapshotBytes = 450000;
inline constexpr std::size_t kMaxSnapshotCiphertextBytes = 450000;
inline constexpr std::size_t kMaxSnapshotPayloadBytes = 330000;
inline constexpr std::size_t kMaxSnapshotContacts = 100000;
inline constexpr std::uint64_t kMaxSnapshotClockAdvance = 1000000;
inline constexpr std::uint64_t kMaxSnapshotClock = 18446744073708551614ull;  // 2^64 - 1,000,002

struct SnapshotHeader {
  std::string identity_id;
  std::string device_id;
  std::uint64_t sync_epoch = 0;
  std::uint64_t sequence = 0;
  friend bool operator==(const SnapshotHeader&, const SnapshotHeader&) = default;
};

using SnapshotText = brisel::Result<std::string, std::string>;

// Every roster entry's device ID, revoked entries included: the devices a version stamp may name.
std::vector<std::string> authorized_snapshot_devices(const SignedDeviceRoster& roster);

brisel::Result<brisel::SecretBytes, std::string> decode_snapshot_nonce(std::string_view text);
brisel::Bytes device_snapshot_associated_data(std::string_view identity_id, std::string_view device_id,
                                              std::uint64_t sync_epoch, std::uint64_t sequence);

SnapshotText seal_device_snapshot(std::string_view identity_id, std::string_view device_id, std::uint64_t sync_epoch,
                                  std::uint64_t sequence, const brisel::SecretBytes& sync_key,
                                  brisel::ByteView payload_json);
// The device's own state, sealed for publication under `sequence`.
SnapshotText build_own_device_snapshot(const AddressBook& book, const DeviceCredential& own_credential,
                                       const SignedDeviceRoster& roster, std::uint64_t sequence,
                                       const brisel::SecretBytes& sync_key);
brisel::Result<SnapshotPayload, std::string> open_device_snapshot(std::string_view sealed,
                                                                  std::string_view expected_identity,
                                                                  std::string_view expected_author,
                                                                  std::uint64_t expected_epoch,
                                                                  const brisel::SecretBytes& sync_key,
                                                                  std::uint64_t local_clock,
                                                                  const std::vector<std::string>& authorized);
// Checks the header, the nonce and the ciphertext's encoding; decrypts nothing.
brisel::Result<SnapshotHeader, std::string> read_device_snapshot_header(std::string_view sealed);

brisel::Result<void, std::string> check_snapshot_clock(const SnapshotPayload& payload, std::uint64_t local_clock,
                                                       const std::vector<std::string>& authorized);
brisel::Result<void, std::string> check_version_stamp(const VersionStamp& stamp, std::uint64_t payload_clock,
                                                      const std::vector<std::string>& authorized);

// ---- pairing bootstrap: the issuing device's contact card, sealed like a snapshot ----
inline constexpr std::size_t kMaxPairingBootstrapBytes = 196608;
inline constexpr std::string_view kPairingBootstrapKind = "pairing-bootstrap";

// The root-signed card a new device's bootstrap carries, after every check against the grant it
// came with, the state that applying the grant produced and the roster fetched for it.
brisel::Result<ContactShareCard, std::string> open_pairing_bootstrap(std::string_view sealed, const PairingGrant& grant,
                                                                     const AcceptedPairing& applied,
                                                                     const SignedDeviceRoster& fetched);

// The accepted pairing and, when the link carries a bootstrap, its card.
struct AppliedDeviceLink {
  AcceptedPairing accepted;
  std::optional<ContactShareCard> card;
};
brisel::Result<AppliedDeviceLink, std::string> apply_device_link(PendingPairing pending, const PairingLink& link,
                                                                 const SignedDeviceRoster& fetched);

}  // namespace zantle
