#pragma once
// The two values of a pairwise key-package record: a sealed MLS key package ("BKPG") in a package
// slot and a one-time claim ("BKPC") in the matching claim slot. Both carry the package's SHA-256
// in the clear, so a claim names exactly one package.
#include <array>
#include <cstdint>
#include <string>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/mailbox/limits.hpp"
#include "src/mailbox/packets.hpp"

namespace zantle::mailbox {

inline constexpr std::size_t kKeyPackageHeaderBytes = 67;
inline constexpr std::size_t kKeyPackageOverheadBytes = kKeyPackageHeaderBytes + 16;
inline constexpr std::size_t kKeyPackageClaimBytes = 79;
// The format admits packages up to 32685 bytes; a sealed package must also fit the record's
// per-subkey cap, so sealing stops at 16301.
inline constexpr std::size_t kMaxFormatKeyPackageBytes = kMaxSubkeyValueBytes - kKeyPackageOverheadBytes;
inline constexpr std::size_t kMaxSealedKeyPackageBytes = max_key_package_value_bytes - kKeyPackageOverheadBytes;
inline constexpr std::size_t kMaxClaimedKeyPackageBytes = 32768;

struct OpenedKeyPackage {
  brisel::Bytes key_package;
  Digest32 digest{};
  std::uint16_t slot = 0;
};

struct KeyPackageClaim {
  std::uint16_t slot = 0;
  Digest32 digest{};
  friend bool operator==(const KeyPackageClaim&, const KeyPackageClaim&) = default;
};

brisel::Result<brisel::Bytes, std::string> seal_key_package_slot(std::uint16_t slot, brisel::ByteView key_package,
                                                                 const brisel::SecretBytes& packet_key);
// `slot` is the package slot the value was read from; the header must name the same.
brisel::Result<OpenedKeyPackage, std::string> open_key_package_slot(brisel::ByteView value, std::uint16_t slot,
                                                                    const brisel::SecretBytes& packet_key);
brisel::Result<brisel::Bytes, std::string> seal_key_package_claim(std::uint16_t slot, brisel::ByteView key_package,
                                                                  const brisel::SecretBytes& packet_key);
// Does not compare the slot: the caller compares it with the claim slot it read.
brisel::Result<KeyPackageClaim, std::string> open_key_package_claim(brisel::ByteView value,
                                                                    const brisel::SecretBytes& packet_key);

namespace fixed_nonce {
brisel::Result<brisel::Bytes, std::string> seal_key_package_slot(std::uint16_t slot, brisel::ByteView key_package,
                                                                 const brisel::SecretBytes& packet_key,
                                                                 const Nonce24& nonce);
brisel::Result<brisel::Bytes, std::string> seal_key_package_claim(std::uint16_t slot, brisel::ByteView key_package,
                                                                  const brisel::SecretBytes& packet_key,
                                                                  const Nonce24& nonce);
}  // namespace fixed_nonce

}  // namespace zantle::mailbox
