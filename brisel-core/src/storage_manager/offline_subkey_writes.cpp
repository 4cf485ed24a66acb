/*
 * Keeps the queue of subkey writes that still have to be pushed to the network, and hands them out
 * one subkey at a time. Entries lie in a vector in queue order, an index maps each record key to
 * its position, and a parallel byte array lets the walk pass entries at their in-flight limit.
 * Moving or erasing an entry leaves a dead slot, and the packing step later closes the gaps and
 * rewrites the index. A run repeatedly takes an item, reports how its push finished, and at its
 * end returns what is still in flight to pending.
 */
#include "brisel-core/src/storage_manager/offline_subkey_writes.hpp"

#include <algorithm>

#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

// True for one pairing only, Unsafe held and Safe arriving; two Safe selections with different
// specs count as equal, so the held one stays.
bool safety_selection_is_weaker(const SafetySelection& held, const SafetySelection& arriving) {
  // Index 0 is Unsafe (a sequencing), 1 is Safe (a safety spec).
  return held.index() == 0 && arriving.index() == 1;
}

// Empties the slot but leaves it in place, so the positions of the other slots stay valid. The
// caller must repair or erase the index entry, and must have called take_back_handed_out() first,
// since this overwrites the byte of a handed-out slot.
void OfflineSubkeyWriteTable::kill(std::size_t position) {
  Slot& slot = slots_[position];
  slot.live = false;
  slot.key = OpaqueRecordKey{};
  slot.write = OfflineSubkeyWrite{};
  hot_[position] = kSkip;
  ++dead_;
}

void OfflineSubkeyWriteTable::take_back_handed_out() {
  for (const std::size_t position : handed_out_) {
    // note() leaves a handed-out slot alone, so the mark has to be cleared before the slot can be
    // judged again.
    hot_[position] = kLook;
    note(position);
  }
  handed_out_.clear();
}

// Does not mark the slot as handed out, so it suits changes that leave the in-flight set alone,
// such as the one in remove_subkey().
OfflineSubkeyWrite* OfflineSubkeyWriteTable::find_unmarked(const OpaqueRecordKey& key) {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : &slots_[found->second].write;
}

void OfflineSubkeyWriteTable::pack_if_sparse() {
  // Packs from 32 dead slots on, when they make up at least half: 32 dead of 64 slots are packed,
  // 32 of 65 are not. Positions change here, so handed_out_ must already be empty.
  if (dead_ < 32 || dead_ * 2 < slots_.size()) return;
  std::erase_if(slots_, [](const Slot& slot) { return !slot.live; });
  dead_ = 0;
  hot_.assign(slots_.size(), kLook);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    index_[slots_[i].key] = i;
    note(i);
  }
}

void OfflineSubkeyWriteTable::add(const OpaqueRecordKey& key, ValueSubkey subkey,
                                  const SafetySelection& safety_selection) {
  take_back_handed_out();
  auto found = index_.find(key);
  if (found == index_.end()) {
    Slot slot{key, {}, true};
    slot.write.safety_selection = safety_selection;
    slot.write.subkeys.insert(subkey);
    slots_.push_back(std::move(slot));
    hot_.push_back(kLook);
    index_.emplace(key, slots_.size() - 1);
    return;
  }
  OfflineSubkeyWrite& held = slots_[found->second].write;
  held.subkeys.insert(subkey);
  // A write asked to go out privately never goes out over a weaker selection.
  if (safety_selection_is_weaker(held.safety_selection, safety_selection)) held.safety_selection = safety_selection;
  // Already the last entry: nothing to move.
  if (found->second + 1 == slots_.size()) return;
  // Moved to a local first, because kill() resets the slot and push_back() may reallocate the
  // vector that held refers to.
  OfflineSubkeyWrite write = std::move(held);
  kill(found->second);
  slots_.push_back(Slot{key, std::move(write), true});
  hot_.push_back(kLook);
  note(slots_.size() - 1);
  // The index must point at the new slot before packing, which looks up live slots by key and
  // renumbers them.
  found->second = slots_.size() - 1;
  pack_if_sparse();
}

bool OfflineSubkeyWriteTable::remove_subkey(const OpaqueRecordKey& key, ValueSubkey subkey) {
  OfflineSubkeyWrite* write = find_unmarked(key);
  if (write == nullptr) return false;
  write->subkeys = subkey_range_set_difference(write->subkeys, subkey_range_set_single(subkey));
  if (!write->subkeys.empty() || !write->subkeys_in_flight.empty()) return false;
  erase(key);
  return true;
}

bool OfflineSubkeyWriteTable::drop_subkey(const OpaqueRecordKey& key, ValueSubkey subkey) {
  auto found = index_.find(key);
  if (found == index_.end()) return false;
  OfflineSubkeyWrite* write = &slots_[found->second].write;
  // Leaves flight first, so that remove_subkey() finds both sets empty when this was the last
  // subkey. Going from 4 to 3 in flight makes the entry eligible again, which note() records.
  write->subkeys_in_flight = subkey_range_set_difference(write->subkeys_in_flight, subkey_range_set_single(subkey));
  note(found->second);
  return remove_subkey(key, subkey);
}

bool OfflineSubkeyWriteTable::in_flight(const OpaqueRecordKey& key, ValueSubkey subkey) const {
  const OfflineSubkeyWrite* entry = find(key);
  return entry != nullptr && entry->subkeys_in_flight.contains(subkey);
}

bool OfflineSubkeyWriteTable::erase(const OpaqueRecordKey& key) {
  take_back_handed_out();
  auto found = index_.find(key);
  if (found == index_.end()) return false;
  kill(found->second);
  index_.erase(found);
  // With no live entry left, the dead slots can go at once whatever their number.
  if (index_.empty()) {
    slots_.clear();
    hot_.clear();
    dead_ = 0;
  }
  pack_if_sparse();
  return true;
}

OfflineSubkeyWrite* OfflineSubkeyWriteTable::find(const OpaqueRecordKey& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  // The mark is set once per slot, so repeated look-ups do not list the same position twice.
  if (hot_[found->second] != kHandedOut) {
    hot_[found->second] = kHandedOut;
    handed_out_.push_back(found->second);
  }
  return &slots_[found->second].write;
}

const OfflineSubkeyWrite* OfflineSubkeyWriteTable::find(const OpaqueRecordKey& key) const {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : &slots_[found->second].write;
}

std::vector<OpaqueRecordKey> OfflineSubkeyWriteTable::order() const {
  std::vector<OpaqueRecordKey> out;
  out.reserve(index_.size());
  for (const auto& slot : slots_) {
    if (slot.live) out.push_back(slot.key);
  }
  return out;
}

OfflineSubkeyWrites OfflineSubkeyWriteTable::to_document() const {
  OfflineSubkeyWrites out;
  for (const auto& slot : slots_) {
    if (slot.live) out.emplace(slot.key, slot.write);
  }
  return out;
}

std::string OfflineSubkeyWriteTable::debug_string(bool alternate) const {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(index_.size());
  for (const auto& slot : slots_) {
    if (slot.live) entries.emplace_back(debug_value(slot.key, alternate), debug_value(slot.write, alternate));
  }
  return debug_map(entries, alternate);
}

std::string debug_form(const OfflineWorkItem& item, bool alternate) {
  return DebugStruct("WorkItem", alternate)
      .field("opaque_record_key", debug_form(item.opaque_record_key))
      .field("safety_selection", debug_form(item.safety_selection, alternate))
      .field("subkeys", debug_form(item.subkeys))
      .finish();
}

namespace {

// The entry's lowest pending subkey not already in flight, moved into flight.
std::optional<OfflineWorkItem> take_from_entry(const OpaqueRecordKey& key, OfflineSubkeyWrite& entry) {
  for (const auto& [first, last] : entry.subkeys.ranges()) {
    // Fewer than four subkeys are in flight, so this walk is short whatever the range's size.
    std::uint64_t subkey = first;
    while (subkey <= last && entry.subkeys_in_flight.contains(static_cast<ValueSubkey>(subkey))) ++subkey;
    // The whole range is in flight already, which happens after finish_offline_subkey_write() put
    // a subkey back: with 3 and 5 pending and 3 in flight, 5 is taken.
    if (subkey > last) continue;
    const auto taken = static_cast<ValueSubkey>(subkey);
    // This replaces the set the loop is walking, so the function has to return without another
    // step of the loop.
    entry.subkeys = subkey_range_set_difference(entry.subkeys, subkey_range_set_single(taken));
    entry.subkeys_in_flight.insert(taken);
    return OfflineWorkItem{key, entry.safety_selection, subkey_range_set_single(taken)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<OfflineWorkItem> take_offline_work_item(OfflineSubkeyWriteTable& table) {
  std::optional<OfflineWorkItem> item;
  table.visit_below_limit([&item](const OpaqueRecordKey& key, OfflineSubkeyWrite& entry) {
    item = take_from_entry(key, entry);
    return item.has_value();
  });
  return item;
}

OfflineFinish finish_offline_subkey_write(OfflineSubkeyWriteTable& table, const OpaqueRecordKey& key,
                                          const ValueSubkeyRangeSet& written, const ValueSubkeyRangeSet& still_offline) {
  // Checked before the entry is looked up or changed, so an overlap leaves the table as it was.
  if (!subkey_range_set_intersect(written, still_offline).empty()) return OfflineFinish::Overlap;
  OfflineSubkeyWrite* entry = table.find(key);
  if (entry == nullptr) return OfflineFinish::Missing;
  entry->subkeys = subkey_range_set_union(entry->subkeys, still_offline);
  entry->subkeys_in_flight = subkey_range_set_difference(entry->subkeys_in_flight, written);
  // With 4 and 6 in flight, 4 written and 6 still offline, 6 ends up both pending and in flight
  // and the entry stays.
  if (!entry->subkeys.empty() || !entry->subkeys_in_flight.empty()) return OfflineFinish::Pending;
  table.erase(key);
  return OfflineFinish::Finished;
}

void end_offline_subkey_writes_run(OfflineSubkeyWriteTable& table) {
  // Keys are gathered first and erased after the walk, because a visit must not erase from the
  // table.
  std::vector<OpaqueRecordKey> emptied;
  table.visit_in_order([&emptied](const OpaqueRecordKey& key, OfflineSubkeyWrite& entry) {
    entry.subkeys = subkey_range_set_union(entry.subkeys, entry.subkeys_in_flight);
    entry.subkeys_in_flight = ValueSubkeyRangeSet{};
    if (entry.subkeys.empty()) emptied.push_back(key);
    return false;
  });
  for (const auto& key : emptied) table.erase(key);
}

OfflineSubkeyWriteTable OfflineSubkeyWriteTable::from_document(OfflineSubkeyWrites document) {
  OfflineSubkeyWriteTable table;
  table.slots_.reserve(document.size());
  table.hot_.reserve(document.size());
  for (auto& [key, write] : document) {
    table.slots_.push_back(Slot{key, std::move(write), true});
    table.hot_.push_back(kLook);
    table.note(table.slots_.size() - 1);
    table.index_.emplace(key, table.slots_.size() - 1);
  }
  return table;
}

}  // namespace brisel
