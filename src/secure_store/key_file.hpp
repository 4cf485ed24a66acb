#pragma once
// The store key file secure-state.key: a 27-byte header and the 32-byte store key in the
// protected local-secret form. It is written once, when a store is first created, and only read
// afterwards; a file that cannot be read is never replaced (that would orphan the database).
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/src/data_protection.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

inline constexpr std::string_view kKeyFileHeader{"ZANTLE-SECURE-STATE-KEY-V1\0", 27};
inline constexpr std::size_t kMaxKeyFileBytes = 16384;

// `protector` null means the current user's data protection.
StoreResult<SecretBytes> read_protected_store_key(const std::filesystem::path& key_path,
                                                  const platform::DataProtector* protector = nullptr);

// A new random key written to a key file that must not exist yet; when another opener created
// the file first, its key is read instead.
StoreResult<SecretBytes> create_protected_store_key(const std::filesystem::path& key_path,
                                                    const platform::DataProtector* protector = nullptr);

// The whole opening: which files exist, the key (read or created), then the database.
StoreResult<SecureStore> open_secure_state_database(const std::filesystem::path& database_path,
                                                    const std::filesystem::path& key_path,
                                                    const platform::DataProtector* protector = nullptr);

// secure-state.db and secure-state.key in the roaming folder (created when missing).
StoreResult<SecureStore> open_secure_store(const platform::DataProtector* protector = nullptr);

}  // namespace zantle::secure_store
