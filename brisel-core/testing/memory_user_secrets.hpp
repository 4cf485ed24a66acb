#pragma once
// The table store's user secrets in memory, for nodes and benchmarks that need no vault: a secret
// lives as long as the store, so a node started again over the same store opens its own tables.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-core/src/table_store/table_store.hpp"

namespace brisel::testing {

class MemoryUserSecrets final : public UserSecretStore {
 public:
  APIResult<std::optional<SecretBytes>> load_user_secret(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>{SecretBytes(ByteView(it->second))};
  }
  APIResult<bool> save_user_secret(std::string_view key, ByteView value) override {
    std::lock_guard lock(mutex_);
    const bool existed = entries_.contains(std::string(key));
    entries_[std::string(key)] = Bytes(value.begin(), value.end());
    return existed;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Bytes> entries_;
};

}  // namespace brisel::testing
