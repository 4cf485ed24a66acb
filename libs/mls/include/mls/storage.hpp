#pragma once
// The persistence hook: everything the library remembers lives in an application-supplied
// key-to-value store. Every value the library writes is one compact JSON text (depth 2).
#include <map>
#include <optional>
#include <shared_mutex>

#include "mls/types.hpp"

namespace mls {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual Result<std::optional<SecretBytes>> get(BytesView key) const = 0;
  virtual Result<void> put(BytesView key, SecretBytes json_value) = 0;  // insert or replace
  virtual Result<bool> erase(BytesView key) = 0;                         // true when it existed
};

// An in-memory map the application snapshots with `entries()` and restores with `insert_new()`.
// A write that fails midway poisons the map: every later call gives storage_unavailable.
class MemoryStorage final : public Storage {
 public:
  Result<std::optional<SecretBytes>> get(BytesView key) const override;
  Result<void> put(BytesView key, SecretBytes json_value) override;
  Result<bool> erase(BytesView key) override;
  // Restore one entry; an existing key or an empty key or value gives storage_corrupt.
  Result<void> insert_new(Bytes key, SecretBytes value);
  Result<std::vector<std::pair<Bytes, SecretBytes>>> entries() const;
  std::size_t size() const;
  bool poisoned() const;
  // Test hook: the next write fails as if memory ran out.
  void fail_next_write_for_testing() { fail_next_write_ = true; }

 private:
  mutable std::shared_mutex mutex_;
  std::map<Bytes, SecretBytes, BytesLess> map_;
  bool poisoned_ = false;
  bool fail_next_write_ = false;
};

// Storage keys used by the library.
Bytes key_package_storage_key(BytesView key_package_ref);
Bytes group_storage_key(BytesView group_id);

}  // namespace mls
