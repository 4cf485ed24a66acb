#include "brisel-core/src/storage_manager/offline_subkey_writes.hpp"

#include <algorithm>

#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"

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

bool OfflineSubkeyWriteTable::drop_subkey(const OpaqueRecordKey& key, ValueSubkey subkey) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  it->second.subkeys_in_flight = subkey_range_set_difference(it->second.subkeys_in_flight, subkey_range_set_single(subkey));
  return remove_subkey(key, subkey);
}

bool OfflineSubkeyWriteTable::in_flight(const OpaqueRecordKey& key, ValueSubkey subkey) const {
  const OfflineSubkeyWrite* entry = find(key);
  return entry != nullptr && entry->subkeys_in_flight.contains(subkey);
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

std::string debug_form(const OfflineWorkItem& item, bool alternate) {
  return DebugStruct("WorkItem", alternate)
      .field("opaque_record_key", debug_form(item.opaque_record_key))
      .field("safety_selection", debug_form(item.safety_selection, alternate))
      .field("subkeys", debug_form(item.subkeys))
      .finish();
}

std::optional<OfflineWorkItem> take_offline_work_item(OfflineSubkeyWriteTable& table) {
  for (const auto& key : table.order()) {
    OfflineSubkeyWrite* entry = table.find(key);
    if (entry == nullptr || entry->subkeys_in_flight.len() >= kOfflineWritesPerRecord) continue;
    for (const auto& [first, last] : entry->subkeys.ranges()) {
      // Fewer than four subkeys are in flight, so this walk is short whatever the range's size.
      std::uint64_t subkey = first;
      while (subkey <= last && entry->subkeys_in_flight.contains(static_cast<ValueSubkey>(subkey))) ++subkey;
      if (subkey > last) continue;
      const auto taken = static_cast<ValueSubkey>(subkey);
      entry->subkeys = subkey_range_set_difference(entry->subkeys, subkey_range_set_single(taken));
      entry->subkeys_in_flight.insert(taken);
      return OfflineWorkItem{key, entry->safety_selection, subkey_range_set_single(taken)};
    }
  }
  return std::nullopt;
}

OfflineFinish finish_offline_subkey_write(OfflineSubkeyWriteTable& table, const OpaqueRecordKey& key,
                                          const ValueSubkeyRangeSet& written, const ValueSubkeyRangeSet& still_offline) {
  if (!subkey_range_set_intersect(written, still_offline).empty()) return OfflineFinish::Overlap;
  OfflineSubkeyWrite* entry = table.find(key);
  if (entry == nullptr) return OfflineFinish::Missing;
  entry->subkeys = subkey_range_set_union(entry->subkeys, still_offline);
  entry->subkeys_in_flight = subkey_range_set_difference(entry->subkeys_in_flight, written);
  if (!entry->subkeys.empty() || !entry->subkeys_in_flight.empty()) return OfflineFinish::Pending;
  table.erase(key);
  return OfflineFinish::Finished;
}

void end_offline_subkey_writes_run(OfflineSubkeyWriteTable& table) {
  for (const auto& key : std::vector<OpaqueRecordKey>(table.order())) {
    OfflineSubkeyWrite* entry = table.find(key);
    entry->subkeys = subkey_range_set_union(entry->subkeys, entry->subkeys_in_flight);
    entry->subkeys_in_flight = ValueSubkeyRangeSet{};
    if (entry->subkeys.empty()) table.erase(key);
  }
}

OfflineSubkeyWriteTable OfflineSubkeyWriteTable::from_document(OfflineSubkeyWrites document) {
  OfflineSubkeyWriteTable table;
  for (const auto& [key, entry] : document) table.order_.push_back(key);
  table.entries_ = std::move(document);
  return table;
}

}  // namespace brisel
