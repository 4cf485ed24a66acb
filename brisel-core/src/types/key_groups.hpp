#pragma once
// Operations over collections searched or ordered by typed key, beside the key groups themselves
// (crypto/typed_keys.hpp holds the groups and typed_key_group_add/get/contains/kinds).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

// A group holding the one given key.
template <class Typed>
CryptoTypedGroup<Typed> key_group_from_key(Typed key) {
  CryptoTypedGroup<Typed> group;
  group.items.push_back(std::move(key));
  return group;
}

inline CryptoKind keypair_kind(const KeyPair& pair) { return pair.kind; }

template <class Typed>
bool typed_key_group_contains_kind(const CryptoTypedGroup<Typed>& group, const CryptoKind& kind) {
  for (const auto& item : group.items) {
    if (item.kind == kind) return true;
  }
  return false;
}

// The entry whose key comes first in typed-key order, when that key is of kind BRS0 (of equal keys
// the earlier entry); none otherwise. `key_of(entry)` gives an entry's typed key.
template <class Entry, class KeyOf>
std::shared_ptr<Entry> typed_entry_list_best(const std::vector<std::shared_ptr<Entry>>& entries, KeyOf&& key_of) {
  if (entries.empty()) return nullptr;
  std::size_t best = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (key_of(*entries[i]) < key_of(*entries[best])) best = i;
  }
  if (key_of(*entries[best]).kind != CRYPTO_KIND_BRS0) return nullptr;
  return entries[best];
}

// Lowers the counter of `key` by `amount`, never below 0; absent keys are left alone. Lock-free:
// concurrent lowerings add up.
template <class Typed>
void typed_key_counter_decrease(std::map<Typed, std::atomic<std::uint64_t>>& counters, const Typed& key,
                                std::uint64_t amount) {
  // Only the counter changes, never the map, so concurrent callers may share it.
  auto it = counters.find(key);
  if (it == counters.end()) return;
  auto& counter = it->second;
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t next = current > amount ? current - amount : 0;
    if (counter.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

}  // namespace brisel
