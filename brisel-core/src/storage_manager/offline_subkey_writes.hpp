#pragma once
// Subkey values stored locally that have not yet reached enough nodes, one entry per record, in
// the order of their last addition (the offline-write task works through them in that order).
// The entry's safety selection is never weakened: a later Safe write upgrades an Unsafe entry.
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "brisel-core/src/storage_manager/types/storage_metadata_documents.hpp"

namespace brisel {

class OfflineSubkeyWriteTable {
 public:
  // Adds the subkey to the record's entry and moves the entry to the end, or appends a new one.
  void add(const OpaqueRecordKey& key, ValueSubkey subkey, const SafetySelection& safety_selection);
  // Takes the subkey out of the record's pending subkeys; true when that dropped the entry (nothing
  // pending and nothing in flight any more).
  bool remove_subkey(const OpaqueRecordKey& key, ValueSubkey subkey);
  // Drops the record's entry; false when it had none.
  bool erase(const OpaqueRecordKey& key);

  OfflineSubkeyWrite* find(const OpaqueRecordKey& key);
  const OfflineSubkeyWrite* find(const OpaqueRecordKey& key) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Record keys in table order.
  const std::vector<OpaqueRecordKey>& order() const { return order_; }

  // The persisted form, and back. Entries saved together come back in key order.
  OfflineSubkeyWrites to_document() const { return entries_; }
  static OfflineSubkeyWriteTable from_document(OfflineSubkeyWrites document);

 private:
  void move_to_end(const OpaqueRecordKey& key);

  std::map<OpaqueRecordKey, OfflineSubkeyWrite> entries_;
  std::vector<OpaqueRecordKey> order_;
};

// The safer of two selections: Safe beats Unsafe; two of the same kind keep the first.
bool safety_selection_is_weaker(const SafetySelection& held, const SafetySelection& arriving);

}  // namespace brisel
