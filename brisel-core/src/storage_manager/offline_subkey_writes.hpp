#pragma once
// Subkey values stored locally that have not yet reached enough nodes, one entry per record, in
// the order of their last addition (the offline-write task works through them in that order).
// The entry's safety selection is never weakened: a later Safe write upgrades an Unsafe entry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/storage_manager/types/storage_metadata_documents.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"

namespace brisel {

// The offline-write task's limits: work items unfinished at once in one run, and subkeys of one
// record in flight at once (a record at its limit yields nothing more until the next run).
inline constexpr std::size_t kOfflineWritesInFlight = 16;
inline constexpr std::uint64_t kOfflineWritesPerRecord = 4;

class OfflineSubkeyWriteTable {
 public:
  // Adds the subkey to the record's entry and moves the entry to the end, or appends a new one.
  void add(const OpaqueRecordKey& key, ValueSubkey subkey, const SafetySelection& safety_selection);
  // Takes the subkey out of the record's pending subkeys; true when that dropped the entry (nothing
  // pending and nothing in flight any more).
  bool remove_subkey(const OpaqueRecordKey& key, ValueSubkey subkey);
  // Takes the subkey out of the record's pending subkeys and out of flight: a value that reached
  // the network after the subkey was taken leaves its push nothing to do. True when that dropped
  // the entry.
  bool drop_subkey(const OpaqueRecordKey& key, ValueSubkey subkey);
  // The subkey was taken by the current run and is not yet written.
  bool in_flight(const OpaqueRecordKey& key, ValueSubkey subkey) const;
  // Drops the record's entry; false when it had none.
  bool erase(const OpaqueRecordKey& key);

  // Valid until the table is next added to or erased from. The entry may be changed through it
  // (the walks below then read it where it lies until that point).
  OfflineSubkeyWrite* find(const OpaqueRecordKey& key);
  const OfflineSubkeyWrite* find(const OpaqueRecordKey& key) const;
  bool empty() const { return index_.empty(); }
  std::size_t size() const { return index_.size(); }
  // Record keys in table order.
  std::vector<OpaqueRecordKey> order() const;
  // Calls `visit(key, entry)` on the entries in table order until it returns true; true when it
  // did. The walk reads the entries where they lie, without a look-up per record; `visit` must
  // not add to or erase from the table, nor keep the entry.
  template <class Visit>
  bool visit_in_order(Visit&& visit) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (!slot.live) continue;
      const bool done = visit(static_cast<const OpaqueRecordKey&>(slot.key), slot.write);
      note(i);
      if (done) return true;
    }
    return false;
  }
  // The same over the entries with fewer than kOfflineWritesPerRecord subkeys in flight. A busy
  // table is mostly entries at their limit: the walk passes them by a byte per entry, in an array
  // of its own, without reading the entries themselves.
  template <class Visit>
  bool visit_below_limit(Visit&& visit) {
    for (std::size_t i = next_to_look(0); i < slots_.size(); i = next_to_look(i + 1)) {
      Slot& slot = slots_[i];
      if (!slot.live || slot.write.subkeys_in_flight.len() >= kOfflineWritesPerRecord) {
        note(i);
        continue;
      }
      const bool done = visit(static_cast<const OpaqueRecordKey&>(slot.key), slot.write);
      note(i);
      if (done) return true;
    }
    return false;
  }

  // Printable form: a map from record key to entry, in table order.
  std::string debug_string(bool alternate = false) const;

  // The persisted form, and back. Entries saved together come back in key order.
  OfflineSubkeyWrites to_document() const;
  static OfflineSubkeyWriteTable from_document(OfflineSubkeyWrites document);

 private:
  // An entry in table order; an entry erased or moved to the end leaves a dead slot behind, and
  // the slots are packed once the dead ones outnumber the live ones.
  struct Slot {
    OpaqueRecordKey key;
    OfflineSubkeyWrite write;
    bool live = true;
  };
  // Per slot, beside the slots: whether visit_below_limit may pass it by. An entry handed out by
  // find() may change behind the table's back, so it is read every time until the next add or
  // erase ends the pointer's life.
  enum Hot : std::uint8_t { kLook = 0, kSkip = 1, kHandedOut = 2 };
  void kill(std::size_t position);
  void pack_if_sparse();
  // The slot's state after the table or a visit changed it (a handed-out slot stays as it is).
  void note(std::size_t position) {
    if (hot_[position] == kHandedOut) return;
    const Slot& slot = slots_[position];
    hot_[position] = !slot.live || slot.write.subkeys_in_flight.len() >= kOfflineWritesPerRecord ? kSkip : kLook;
  }
  // The first slot from `from` on that the walk below the limit has to read, eight at a time
  // over a run of slots to pass by.
  std::size_t next_to_look(std::size_t from) const {
    constexpr std::uint64_t kAllSkip = 0x0101010101010101ULL;
    static_assert(kSkip == 1);
    const std::size_t n = hot_.size();
    while (from + 8 <= n) {
      std::uint64_t eight;
      std::memcpy(&eight, hot_.data() + from, sizeof eight);
      if (eight != kAllSkip) break;
      from += 8;
    }
    while (from < n && hot_[from] == kSkip) ++from;
    return from;
  }
  // Pointers from find() end here: their slots are judged again.
  void take_back_handed_out();
  OfflineSubkeyWrite* find_unmarked(const OpaqueRecordKey& key);

  std::vector<Slot> slots_;
  std::vector<Hot> hot_;
  std::vector<std::size_t> handed_out_;
  std::map<OpaqueRecordKey, std::size_t> index_;
  std::size_t dead_ = 0;
};

// One subkey of one record to push, under the selection its entry was queued with.
struct OfflineWorkItem {
  OpaqueRecordKey opaque_record_key;
  SafetySelection safety_selection;
  ValueSubkeyRangeSet subkeys;
  friend bool operator==(const OfflineWorkItem&, const OfflineWorkItem&) = default;
};
std::string debug_form(const OfflineWorkItem& item, bool alternate = false);

// The next subkey to push: entries oldest first, an entry with 4 subkeys in flight skipped, its
// lowest pending subkey not already in flight moved into flight. Nothing when no entry yields one.
std::optional<OfflineWorkItem> take_offline_work_item(OfflineSubkeyWriteTable& table);

enum class OfflineFinish : std::uint8_t {
  Overlap,   // written and still-offline subkeys overlap: nothing changed
  Missing,   // the record has no entry any more
  Pending,   // the entry stays
  Finished,  // both sets emptied: the entry is gone
};
// Puts the still-offline subkeys back into the pending set (they stay in flight until the run
// ends, so the same run does not take them again) and takes the written ones out of flight.
OfflineFinish finish_offline_subkey_write(OfflineSubkeyWriteTable& table, const OpaqueRecordKey& key,
                                          const ValueSubkeyRangeSet& written, const ValueSubkeyRangeSet& still_offline);
// The end of a run: every subkey still in flight is pending again; entries left empty go.
void end_offline_subkey_writes_run(OfflineSubkeyWriteTable& table);

// The safer of two selections: Safe beats Unsafe; two of the same kind keep the first.
bool safety_selection_is_weaker(const SafetySelection& held, const SafetySelection& arriving);

}  // namespace brisel
