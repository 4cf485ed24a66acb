#pragma once
// The saved MLS provider snapshot (signing seed, the MLS library's stored entries, the one-time
// key-package pool): decoded and checked before a provider is rebuilt from it. Every refusal
// leaves the saved row as it is and says so.
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "src/records/mls_state.hpp"

namespace zantle::secure_store {

inline constexpr std::size_t kMaxProviderEntries = 100000;
inline constexpr std::size_t kMaxKeyPackagesPerPeer = 32;
inline constexpr std::size_t kMaxKeyPackageBytes = 32768;

brisel::Result<PersistentMlsState, std::string> decode_mls_provider_snapshot(brisel::ByteView snapshot);
// The cipher suite field of a serialized key package: only 0x0001 is accepted.
brisel::Result<void, std::string> check_key_package_ciphersuite(brisel::ByteView key_package);
// "The {label} identifier is invalid." unless 1 to 512 bytes without a zero byte.
brisel::Result<void, std::string> check_identifier(std::string_view text, std::string_view label);
// True at the first entry with an empty key or value, or a value that is not one JSON text.
bool provider_entries_malformed(const std::vector<ProviderEntry>& entries);

}  // namespace zantle::secure_store
