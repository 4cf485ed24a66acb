#pragma once
// Device-sync key envelopes: a 32-byte key (the device-sync key, or the roster record key) sealed
// to one device's X25519 encryption key, bound to its purpose, identity, device and epoch.
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/records/identity.hpp"

namespace zantle {

inline constexpr std::uint8_t kSyncKeyPurpose = 0;
inline constexpr std::uint8_t kRosterRecordKeyPurpose = 1;

brisel::Result<DeviceSyncKeyEnvelope, std::string> seal_device_sync_key(std::uint8_t purpose,
                                                                        std::string_view identity_id,
                                                                        std::string_view device_id, std::uint64_t epoch,
                                                                        std::string_view recipient_public_key,
                                                                        const brisel::SecretBytes& key);
brisel::Result<brisel::SecretBytes, std::string> open_device_sync_key(const DeviceSyncKeyEnvelope& envelope,
                                                                      std::uint8_t purpose,
                                                                      std::string_view identity_id,
                                                                      std::string_view device_id, std::uint64_t epoch,
                                                                      std::string_view own_secret_key,
                                                                      std::string_view own_public_key);
// The binding string: purpose label (with its zero byte), identity ID, 0, device ID, 0, epoch big-endian.
brisel::Bytes sync_envelope_binding(std::uint8_t purpose, std::string_view identity_id, std::string_view device_id,
                                    std::uint64_t epoch);
brisel::Result<brisel::SecretBytes, std::string> derive_sync_envelope_key(const brisel::SecretBytes& shared_secret,
                                                                          brisel::ByteView salt,
                                                                          brisel::ByteView binding);
brisel::Bytes sync_envelope_associated_data(brisel::ByteView binding, brisel::ByteView ephemeral_public_key,
                                            brisel::ByteView salt);
bool sync_key_text_is_valid(std::string_view text);

}  // namespace zantle
