#include "brisel-core/src/storage_manager/offline_subkey_writes.hpp"

#include <algorithm>

#include "brisel-core/src/types/dht/dht_schema_tools.hpp"

namespace brisel {

bool safety_selection_is_weaker(const SafetySelection& held, const SafetySelection& arriving) {
  // Index 0 is Unsafe (a sequencing), 1 is Safe (a safety spec).
  return held.index() == 0 && arriving.index() == 1;
}

void OfflineSubkeyWriteTable::move_to_end(const OpaqueRecordKey& key) {
  auto it = std::find(order_.begin(), order_.end(), key);
  if (it != order_.end()) order_.erase(it);
  order_.push_back(key);
}

void OfflineSubkeyWriteTable::add(const OpaqueRecordKey& key, ValueSubkey subkey,
                                  const SafetySelection& safety_selection) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    OfflineSubkeyWrite entry;
    entry.safety_selection = safety_selection;
    entry.subkeys.insert(subkey);
    entries_.emplace(key, std::move(entry));
    order_.push_back(key);
    return;
  }
  it->second.subkeys.insert(subkey);
  // A write asked to go out privately never goes out over a weaker selection.
  if (safety_selection_is_weaker(it->second.safety_selection, safety_selection)) {
    it->second.safety_selection = safety_selection;
  }
  move_to_end(key);
}

bool OfflineSubkeyWriteTable::remove_subkey(const OpaqueRecordKey& key, ValueSubkey subkey) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  it->second.subkeys = subkey_range_set_difference(it->second.subkeys, subkey_range_set_single(subkey));
  if (!it->second.subkeys.empty() || !it->second.subkeys_in_flight.empty()) return false;
  erase(key);
  return true;
}

bool OfflineSubkeyWriteTable::erase(const OpaqueRecordKey& key) {
  if (entries_.erase(key) == 0) return false;
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  return true;
}

OfflineSubkeyWrite* OfflineSubkeyWriteTable::find(const OpaqueRecordKey& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

const OfflineSubkeyWrite* OfflineSubkeyWriteTable::find(const OpaqueRecordKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

OfflineSubkeyWriteTable OfflineSubkeyWriteTable::from_document(OfflineSubkeyWrites document) {
  OfflineSubkeyWriteTable table;
  for (const auto& [key, entry] : document) table.order_.push_back(key);
  table.entries_ = std::move(document);
  return table;
}

}  // namespace brisel
