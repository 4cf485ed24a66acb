#pragma once
// Key packages: creation (private keys kept in storage) and validation of received ones.
#include "mls/messages.hpp"
#include "mls/storage.hpp"

namespace mls {

inline constexpr std::uint64_t kDefaultKeyPackageLifetime = 84ull * 24 * 3600;
inline constexpr std::uint64_t kDefaultKeyPackageBackdate = 3600;

struct KeyPackageOptions {
  std::uint64_t now_unix = 0;
  std::uint64_t lifetime_seconds = kDefaultKeyPackageLifetime;  // not_after = now + lifetime
  std::uint64_t backdate_seconds = kDefaultKeyPackageBackdate;  // not_before = now - backdate
};

struct KeyPackagePolicy {
  std::uint64_t now_unix = 0;
  // Longest not_after - not_before accepted; exactly what create_key_package makes by default.
  std::uint64_t max_lifetime_range = kDefaultKeyPackageLifetime + kDefaultKeyPackageBackdate;
};

// Makes and signs a package for cipher suite 1, stores its private keys under
// "mls1/kp/" + KeyPackageRef, and returns the bare KeyPackage encoding.
Result<Bytes> create_key_package(Storage& storage, const Signer& signer, const Credential& credential,
                                 const KeyPackageOptions& options);

// Version, suite, credential, signatures, leaf source, lifetime, capabilities, distinct keys.
Result<void> validate_key_package(const KeyPackage& key_package, const KeyPackagePolicy& policy);

// Checks of a leaf node that hold wherever it appears (signature checked by the caller's context).
Result<void> validate_leaf_capabilities(const LeafNode& leaf);

namespace detail {
struct StoredKeyPackage {
  KeyPackage key_package;
  SecretBytes init_private;
  SecretBytes leaf_private;
};
Result<std::optional<StoredKeyPackage>> load_key_package(const Storage& storage, BytesView ref);
// Test hook: stores a package made elsewhere together with its private keys.
Result<void> import_key_package_secrets(Storage& storage, const KeyPackage& key_package, BytesView init_private,
                                        BytesView leaf_private);
}  // namespace detail

}  // namespace mls
