#pragma once
// The device's MLS work for one-to-one conversations: the member credential it makes for each peer
// device, its pool of key packages per peer device, the judgement of a key package a peer device
// published, and the three operations that produce MLS bytes for the peer (the Welcome of a new
// two-member group, a plain text message, a rich event). Everything changes only the provider in
// memory; the caller encodes and stores it after a success.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "mls/messages.hpp"
#include "src/records/identity.hpp"
#include "src/records/mls_state.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/rich_envelope.hpp"
#include "src/secure_store/mls_provider.hpp"

namespace zantle {

using secure_store::MlsProvider;
template <class T>
using MlsResult = brisel::Result<T, std::string>;

inline constexpr std::size_t kMaxKeyPackagePool = 32;
inline constexpr std::size_t kMaxPeerKeyPackageBytes = 32768;
// A package with less than this left of its lifetime is not handed out again: a peer that fetches
// it late must still be able to start a conversation with it.
inline constexpr std::uint64_t kMinKeyPackageRemainingSeconds = 14ull * 24 * 3600;
// A retired package's private keys stay until its not_after plus the packet lifetime and the clock
// lead: a Welcome made in time may still be on its way.
inline constexpr std::uint64_t kRetiredKeyPackageGraceSeconds = 604800 + 300;

// The member credential this device uses towards one peer device.
MlsResult<mls::Credential> build_local_credential(const MlsProvider& provider, std::string_view peer_device_id);

// The first `count` (1 to 32) packages of the peer device's pool, making and saving new ones when
// the pool is short. Packages with under 14 days of lifetime left leave the pool first.
MlsResult<std::vector<StoredKeyPackage>> create_key_packages(MlsProvider& provider, secure_store::SecureStore& store,
                                                             std::string_view peer_device_id, std::size_t count);

// The package ID: SHA-256 of the bytes, unpadded base64url.
std::string key_package_id(brisel::ByteView bytes);

struct ValidatedKeyPackage {
  std::string id;
  std::string identity_id;
  std::string device_id;
  std::string intended_peer_device_id;
};

MlsResult<ValidatedKeyPackage> validate_peer_key_package(const MlsProvider& provider, brisel::ByteView package,
                                                         std::string_view expected_identity_id,
                                                         std::string_view expected_peer_device_id,
                                                         std::string_view local_device_id,
                                                         const DeviceCredential& peer_credential);

// A key package as the key-package lookup delivers it.
struct PeerKeyPackage {
  brisel::Bytes bytes;
  std::array<std::uint8_t, 32> digest{};
  std::uint16_t slot = 0;
};

// The first candidate that validates; the others are skipped without a message.
std::optional<std::size_t> first_valid_peer_key_package(const std::vector<PeerKeyPackage>& candidates,
                                                        const MlsProvider& provider,
                                                        std::string_view expected_identity_id,
                                                        std::string_view expected_peer_device_id,
                                                        std::string_view local_device_id,
                                                        const DeviceCredential& peer_credential);

// Erases the private keys of packages no longer in any pool (claimed or dropped) once their
// not_after plus the grace time has passed; the number erased.
MlsResult<std::size_t> erase_expired_key_package_secrets(MlsProvider& provider, std::uint64_t now_unix);

// The Welcome of the new two-member group of the conversation.
MlsResult<brisel::Bytes> create_pairwise_group(MlsProvider& provider, std::string_view conversation_id,
                                               std::string_view peer_identity_id, std::string_view peer_device_id,
                                               const DeviceCredential& peer_credential, brisel::ByteView key_package);

MlsResult<brisel::Bytes> encrypt_application_message(MlsProvider& provider, std::string_view conversation_id,
                                                     std::string_view peer_identity_id,
                                                     std::string_view peer_device_id,
                                                     const DeviceCredential& peer_credential,
                                                     std::string_view message_id, std::string_view text);

MlsResult<brisel::Bytes> fan_out_rich_event(MlsProvider& provider, std::string_view conversation_id,
                                            std::string_view peer_identity_id, std::string_view peer_device_id,
                                            const DeviceCredential& peer_credential, const RichEnvelopeV3& envelope,
                                            const CredentialVerifier& verify);

}  // namespace zantle
