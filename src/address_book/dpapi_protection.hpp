#pragma once
// The protected form of local secret files (the address book, the secure-state key):
// "ZANTLE-DPAPI-01:" followed by the platform's data-protection blob for this user. The older
// "ZANTLE-XCHACHA-01:" form is recognised and refused, never written.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "platform/src/data_protection.hpp"

namespace zantle {

inline constexpr std::string_view kDpapiPrefix = "ZANTLE-DPAPI-01:";
inline constexpr std::string_view kXchachaPrefix = "ZANTLE-XCHACHA-01:";

struct DpapiProtected {
  std::string prefix;
  brisel::Bytes blob;
};

// `protector` null means the current user's (the default everywhere but tests).
brisel::Result<DpapiProtected, std::string> protect_with_dpapi(std::span<const std::uint8_t> plaintext,
                                                               const platform::DataProtector* protector = nullptr);
brisel::Result<brisel::SecretBytes, std::string> unprotect_with_dpapi(std::string_view prefix,
                                                                      std::span<const std::uint8_t> blob,
                                                                      const platform::DataProtector* protector = nullptr);
// Prefix and blob as one byte string.
brisel::Result<brisel::Bytes, std::string> protect_local_secret(std::span<const std::uint8_t> secret,
                                                                const platform::DataProtector* protector = nullptr);
brisel::Result<brisel::SecretBytes, std::string> unprotect_local_secret(
    std::span<const std::uint8_t> stored, const platform::DataProtector* protector = nullptr);

}  // namespace zantle
