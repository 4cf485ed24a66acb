/*
 * Keeps MLS state in an in-memory map behind a shared mutex: lookups share the lock and changes
 * take it exclusively. A put that throws poisons the store, after which reads and writes report
 * storage_unavailable instead of working from state that may have missed an update.
 */
#include "mls/storage.hpp"

#include <mutex>
#include <new>

namespace mls {
namespace {
Bytes prefixed(std::string_view prefix, BytesView tail) {
  Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
Error unavailable() { return Error{Errc::storage_unavailable, "MLS storage is unavailable after a failed write"}; }
}  // namespace

// The prefixes differ right after "mls1/", so a key package reference and a group id with equal
// bytes still get separate keys.
Bytes key_package_storage_key(BytesView ref) { return prefixed("mls1/kp/", ref); }
Bytes group_storage_key(BytesView group_id) { return prefixed("mls1/group/", group_id); }

Result<std::optional<SecretBytes>> MemoryStorage::get(BytesView key) const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return std::unexpected(unavailable());
  auto it = map_.find(Bytes(key.begin(), key.end()));
  // A missing key is a successful result holding an empty optional, not an error.
  if (it == map_.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(it->second.clone());
}

Result<void> MemoryStorage::put(BytesView key, SecretBytes json_value) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(unavailable());
  if (key.empty() || json_value.empty()) return fail(Errc::invalid_argument, "empty storage key or value");
  try {
    // A one-shot switch: it clears itself and throws, so the simulated failure takes the same path
    // as a real one.
    if (fail_next_write_) {
      fail_next_write_ = false;
      throw std::bad_alloc();
    }
    map_[Bytes(key.begin(), key.end())] = std::move(json_value);
  } catch (const std::exception&) {
    poisoned_ = true;
    return std::unexpected(unavailable());
  }
  return {};
}

Result<bool> MemoryStorage::erase(BytesView key) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(unavailable());
  return map_.erase(Bytes(key.begin(), key.end())) > 0;
}

// Unlike put, this refuses to replace an existing entry and reports a duplicate as corrupt
// storage.
Result<void> MemoryStorage::insert_new(Bytes key, SecretBytes value) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(unavailable());
  if (key.empty() || value.empty()) return fail(Errc::storage_corrupt, "empty storage key or value");
  if (!map_.emplace(std::move(key), std::move(value)).second)
    return fail(Errc::storage_corrupt, "duplicate storage key");
  return {};
}

Result<std::vector<std::pair<Bytes, SecretBytes>>> MemoryStorage::entries() const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return std::unexpected(unavailable());
  std::vector<std::pair<Bytes, SecretBytes>> out;
  out.reserve(map_.size());
  // Values are cloned under the lock, so the result is a consistent snapshot that the caller owns.
  for (const auto& [k, v] : map_) out.emplace_back(k, v.clone());
  return out;
}

std::size_t MemoryStorage::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

bool MemoryStorage::poisoned() const {
  std::shared_lock lock(mutex_);
  return poisoned_;
}

}  // namespace mls
