/*
 * Keeps the watches and transactions open on records, each under an id from an allocator that also
 * maps the id back to its record. A write marks the watches whose subkeys cover it;
 * take_value_changes later drains those marks into notifications and retires watches whose count
 * is spent. Transactions sit in per-record lists with an optional lock, while running totals by
 * sender, by sender block and of staged bytes follow them in and out. The id table, the lists and
 * the totals describe the same transactions, so removal by id and the expiry sweep both update all
 * three.
 */
#include "brisel-core/src/storage_manager/record_store/inbound_bookkeeping.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/store_log.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"

namespace brisel {

InboundIdAllocator::InboundIdAllocator(std::string kind, RandomU64Source random)
    : kind_(std::move(kind)), random_(std::move(random)) {}

// Walks upward from the random start to the first free id: with 7 and 8 taken and a start of 7,
// the answer is 9. The id counts as used from this call until release, whether or not anything has
// been listed under it yet.
APIResult<std::uint64_t> InboundIdAllocator::allocate(const OpaqueRecordKey& record_key) {
  // Zero is kept out of the id space, so the draw repeats until it is non-zero;
  // is_transaction_id_allocated relies on this when it rejects 0 outright.
  std::uint64_t start = 0;
  while (start == 0) start = random_();
  std::uint64_t candidate = start;
  if (!all_ids_.empty()) {
    while (all_ids_.contains(candidate)) {
      // Adding one to the largest 64-bit value would give 0, so the walk goes on at 1 instead.
      candidate = candidate == ~std::uint64_t{0} ? 1 : candidate + 1;
      // Being back at the start means that every non-zero id was tried and found taken.
      if (candidate == start) return Err(BriselAPIError::internal(fmt::format("unable to allocate {} id", kind_)));
    }
  }
  // emplace leaves an existing entry as it is and reports false, so a clash ends in an error and
  // not in an id that changes its owner.
  if (!all_ids_.emplace(candidate, record_key).second) {
    return Err(BriselAPIError::internal(fmt::format("allocated already existing inbound {} id", kind_)));
  }
  return candidate;
}

// The pointer leads into the table's own entry and dies when that id is released, so a caller that
// goes on to release the id must copy the key first.
const OpaqueRecordKey* InboundIdAllocator::record_of(std::uint64_t id) const {
  auto it = all_ids_.find(id);
  return it == all_ids_.end() ? nullptr : &it->second;
}

// ---- watches ----

InboundWatches::InboundWatches(RandomU64Source random) : watch_ids_("watch", std::move(random)) {}

// The id comes before the list is touched, because operator[] creates a missing list: a failed
// allocation must not leave an empty one behind.
APIResult<InboundWatchId> InboundWatches::add_watch(const OpaqueRecordKey& record_key, InboundWatchParameters params) {
  auto id = watch_ids_.allocate(record_key);
  if (!id) return Err(id.error());
  record_watches_[record_key].push_back(InboundWatch{std::move(params), *id, {}});
  return *id;
}

// Null means the record has no watch, since a list is erased once its last watch goes. Adding or
// removing a watch can move the vector's elements, so references to single watches must not be
// kept across such calls.
const std::vector<InboundWatch>* InboundWatches::record_watches_get(const OpaqueRecordKey& record_key) const {
  auto it = record_watches_.find(record_key);
  return it == record_watches_.end() ? nullptr : &it->second;
}

std::vector<InboundWatch>* InboundWatches::record_watches_get(const OpaqueRecordKey& record_key) {
  auto it = record_watches_.find(record_key);
  return it == record_watches_.end() ? nullptr : &it->second;
}

// Only collects the change on each matching watch; nothing is sent until take_value_changes runs.
// Repeated writes of one subkey before then merge in the set and cost the watch a single count.
void InboundWatches::mark_subkey_changed(const OpaqueRecordKey& record_key, ValueSubkey subkey,
                                         const std::optional<Target>& exclude_target) {
  auto it = record_watches_.find(record_key);
  if (it == record_watches_.end()) return;
  bool marked = false;
  for (auto& w : it->second) {
    if (!w.params.subkeys.contains(subkey)) continue;
    if (exclude_target && w.params.target == *exclude_target) continue;
    w.changed_subkeys.insert(subkey);
    marked = true;
  }
  // The record is queued only if some watch took the mark, so a write seen by nobody but its own
  // writer causes no later work.
  if (marked) mark_changed_record(record_key);
}

// Releases the id and drops the record's list itself when its last watch goes, so neither caller
// (a cancel, a count that ran out) can leave an empty list behind.
APIResult<void> InboundWatches::remove_watch_by_id(InboundWatchId id) {
  const OpaqueRecordKey* owner = watch_ids_.record_of(id);
  if (!owner) return Err(BriselAPIError::internal("watch id does not exist"));
  // A copy is needed: owner points into the allocator's table, and the release below destroys that
  // entry while the key is still used afterwards.
  const OpaqueRecordKey record_key = *owner;
  auto it = record_watches_.find(record_key);
  if (it == record_watches_.end()) return Err(BriselAPIError::internal("record does not exist for watch id"));
  std::erase_if(it->second, [&](const InboundWatch& w) { return w.id == id; });
  if (!watch_ids_.release(id)) return Err(BriselAPIError::internal("freeing non-existent inbound watch id"));
  if (it->second.empty()) {
    record_watches_.erase(it);
    // With no watch left there is nobody to notify, so the record's pending mark goes together
    // with its list.
    changed_records_.erase(record_key);
  }
  return {};
}

// A predicate with a side effect: when it answers false it has already released the watch's id, so
// the caller must then drop the watch. An expiration equal to now counts as expired. A failed
// release is only logged, and the watch still goes.
bool InboundWatches::keep_inbound_watch(const InboundWatch& w, Timestamp now, const std::string& log_key) {
  if (w.params.count != 0 && w.params.expiration > now && !w.params.subkeys.empty()) return true;
  if (!watch_ids_.release(w.id)) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", log_key, "error in drop_expired_inbound_watches: {}",
                     BriselAPIError::internal("freeing non-existent inbound watch id").to_string());
  }
  BRISEL_STORE_LOG(LogLevel::Debug, "stor", log_key, "dropped expired watch: {}", w.id);
  return false;
}

void InboundWatches::drop_expired_inbound_watches(Timestamp now, const std::string& log_key) {
  for (auto it = record_watches_.begin(); it != record_watches_.end();) {
    // erase_if tests each watch exactly once, which matters here because a second test of a
    // dropped watch would release its id twice.
    std::erase_if(it->second, [&](const InboundWatch& w) { return !keep_inbound_watch(w, now, log_key); });
    // erase returns the next valid iterator, so the walk survives the removal of an emptied
    // record. A mark left in changed_records_ for such a record does no harm, as
    // take_value_changes skips keys without watches.
    it = it->second.empty() ? record_watches_.erase(it) : std::next(it);
  }
}

// Empties the pending marks and turns them into one notification per watch with changes, each
// carrying the count that remains after it. The values themselves are not read here.
std::vector<InboundValueChange> InboundWatches::take_value_changes(const std::string& log_key) {
  std::vector<OpaqueRecordKey> keys(changed_records_.begin(), changed_records_.end());
  changed_records_.clear();
  // The set's order depends on its hash, so sorting makes the order of notifications follow the
  // record keys.
  std::sort(keys.begin(), keys.end());
  std::vector<InboundValueChange> out;
  std::vector<InboundWatchId> finished;
  for (const auto& key : keys) {
    auto it = record_watches_.find(key);
    if (it == record_watches_.end()) continue;
    for (auto& w : it->second) {
      // The exchange hands the subkeys to the notification and leaves the watch with an empty set,
      // so later writes start a fresh one. A watch of the record that has no marks is skipped and
      // keeps its count.
      ValueSubkeyRangeSet taken = std::exchange(w.changed_subkeys, {});
      if (taken.empty()) continue;
      const std::uint32_t old = w.params.count;
      // A count of 3 becomes 2 and the watch stays. A count of 1 becomes 0, so the watch sends
      // this last notification and is then finished. A count already at 0 stays there, since an
      // unsigned decrement would wrap to the largest value.
      w.params.count = old == 0 ? 0 : old - 1;
      if (old <= 1) finished.push_back(w.id);
      out.push_back(InboundValueChange{w.params.target, key, std::move(taken), w.params.count, w.id, w.params.flow});
    }
  }
  // Finished watches are removed only now, because remove_watch_by_id erases from the very vector
  // the loop above walks and may erase the whole list.
  for (auto id : finished) {
    if (auto r = remove_watch_by_id(id); !r) {
      BRISEL_STORE_LOG(LogLevel::Error, "stor", log_key, "{}", r.error().to_string());
    }
  }
  return out;
}

std::string InboundWatches::debug_string(bool alt) const {
  std::vector<OpaqueRecordKey> keys;
  for (const auto& [k, v] : record_watches_) keys.push_back(k);
  // The hash map has no stable order, so the keys are sorted to make two dumps of the same state
  // read alike.
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::string, std::string>> watches;
  for (const auto& k : keys) {
    std::vector<std::string> items;
    for (const auto& w : record_watches_.at(k)) {
      items.push_back(DebugStruct("InboundWatch", alt)
                          .field("params", DebugStruct("InboundWatchParameters", alt)
                                               .field("subkeys", debug_form(w.params.subkeys))
                                               .field("expiration", std::to_string(w.params.expiration))
                                               .field("count", std::to_string(w.params.count))
                                               .field("watcher_member_id", debug_form(w.params.watcher_member_id))
                                               .field("target", target_debug_form(w.params.target))
                                               .field("flow", w.params.flow ? "Some(" + flow_debug(*w.params.flow) + ")"
                                                                            : std::string("None"))
                                               .finish())
                          .field("id", std::to_string(w.id))
                          .field("changed_subkeys", debug_form(w.changed_subkeys))
                          .finish());
    }
    watches.emplace_back(typed_key_display(k), debug_list(items, alt));
  }
  std::vector<std::string> changed;
  for (const auto& k : changed_records_) changed.push_back(typed_key_display(k));
  // These are sorted by their displayed text, not by key as the records above are, so the two
  // listings may differ in order.
  std::sort(changed.begin(), changed.end());
  return DebugStruct("InboundWatches", alt)
      .field("record_watches", debug_map(watches, alt))
      .field("changed_records", debug_list(changed, alt))
      .field("watch_id_allocator", fmt::format("InboundWatchIdAllocator {{ all_watch_ids: {} }}", watch_ids_.size()))
      .finish();
}

// ---- snapshots ----

std::optional<SharedSignedValueData> snapshot_subkey_value(const RecordSnapshot& snapshot, ValueSubkey subkey) {
  // A subkey past the end of the snapshot gives none, just like an entry that holds no value;
  // callers can't tell the two apart.
  if (subkey >= snapshot.all_value_data.size()) return std::nullopt;
  return snapshot.all_value_data[subkey];
}

std::string debug_form(const RecordSnapshot& snapshot, bool alt) {
  std::vector<std::string> items;
  for (const auto& v : snapshot.all_value_data) {
    // Both layers are tested, as the optional may be set and still hold a null pointer; either
    // case prints as None.
    items.push_back(v && *v ? "Some(" + debug_form(**v, alt) + ")" : std::string("None"));
  }
  return DebugStruct("RecordSnapshot", alt).field("all_value_data", debug_list(items, alt)).finish();
}

// ---- transactions ----

std::string debug_form(const InboundTransaction& t, bool alt) {
  std::vector<std::pair<std::string, std::string>> staged;
  for (const auto& [subkey, value] : t.changed_subkeys) {
    staged.emplace_back(std::to_string(subkey), value ? debug_form(*value, alt) : std::string("None"));
  }
  return DebugStruct("InboundTransaction", alt)
      .field("id", std::to_string(t.id))
      .field("expiration", std::to_string(t.expiration))
      .field("signing_member_id", debug_form(t.signing_member_id))
      .field("descriptor", t.descriptor ? debug_form(*t.descriptor, alt) : "None")
      .field("opt_snapshot", t.opt_snapshot && *t.opt_snapshot ? "Some(" + debug_form(**t.opt_snapshot, alt) + ")" : "None")
      .field("changed_subkeys", debug_map(staged, alt))
      .finish();
}

// The pointer leads into the vector, so adding or removing a transaction of this record can
// invalidate it.
InboundTransaction* InboundTransactionList::find(InboundTransactionId id) {
  for (auto& t : transactions) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

InboundTransactions::InboundTransactions(RandomU64Source random)
    : transaction_ids_("transaction", std::move(random)) {}

APIResult<InboundTransactionId> InboundTransactions::allocate_transaction_id(const OpaqueRecordKey& record_key) {
  return transaction_ids_.allocate(record_key);
}

// Takes the transaction into the totals that forget_counted later takes it out of. Bytes it
// already carries are added here, so values staged through stage_value beforehand would be counted
// twice.
void InboundTransactions::add_transaction(const OpaqueRecordKey& record_key, InboundTransaction transaction) {
  if (transaction.sender) ++sender_counts_[*transaction.sender];
  if (transaction.sender_block) ++sender_block_counts_[*transaction.sender_block];
  staged_bytes_ += transaction.staged_bytes;
  // The counter goes up before it is used, so the first transaction gets 1 and later ones get
  // larger numbers; share_victim uses this to break ties. All of these fields must be read or set
  // before the move below.
  transaction.opened_order = ++opened_;
  record_transactions_[record_key].transactions.push_back(std::move(transaction));
}

// The counterpart of add_transaction, to be called once for each transaction that leaves its list.
// Both the removal by id and the expiry sweep go through it.
void InboundTransactions::forget_counted(const InboundTransaction& t) {
  // The subtraction is capped at the total, so it stops at 0 and can't wrap round to a huge number
  // that would look like a full staging area.
  staged_bytes_ -= std::min(staged_bytes_, t.staged_bytes);
  if (t.sender_block) {
    // A count that reaches 0 is erased, so the map holds only blocks with an open transaction, and
    // a missing entry reads as 0.
    if (auto it = sender_block_counts_.find(*t.sender_block); it != sender_block_counts_.end() && --it->second == 0) {
      sender_block_counts_.erase(it);
    }
  }
  if (!t.sender) return;
  auto it = sender_counts_.find(*t.sender);
  if (it == sender_counts_.end()) return;
  if (--it->second == 0) sender_counts_.erase(it);
}

std::uint32_t InboundTransactions::sender_block_transaction_count(const std::string& block) const {
  auto it = sender_block_counts_.find(block);
  return it == sender_block_counts_.end() ? 0 : it->second;
}

std::uint32_t InboundTransactions::sender_transaction_count(const NodeId& sender) const {
  auto it = sender_counts_.find(sender);
  return it == sender_counts_.end() ? 0 : it->second;
}

// Takes the old value out first, so a replacement isn't counted on top of it: swapping a stored
// size of 300 for 500 lowers both totals by 300, then raises them by 500.
void InboundTransactions::stage_value(InboundTransaction& t, ValueSubkey subkey, SharedSignedValueData value) {
  unstage_value(t, subkey);
  // The size must be taken before the value is moved away. A null value is staged as an entry of
  // size 0, which is not the same as having no entry.
  const std::uint64_t size = value ? value_stored_size(*value) : 0;
  t.changed_subkeys[subkey] = std::move(value);
  t.staged_bytes += size;
  staged_bytes_ += size;
}

// Does nothing for a subkey that isn't staged, which lets stage_value call it unconditionally. The
// size is computed again from the held value, so it must match what was added when that value was
// staged.
void InboundTransactions::unstage_value(InboundTransaction& t, ValueSubkey subkey) {
  auto it = t.changed_subkeys.find(subkey);
  if (it == t.changed_subkeys.end()) return;
  const std::uint64_t size = it->second ? value_stored_size(*it->second) : 0;
  t.staged_bytes -= std::min(t.staged_bytes, size);
  staged_bytes_ -= std::min(staged_bytes_, size);
  t.changed_subkeys.erase(it);
}

APIResult<bool> InboundTransactions::is_transaction_id_allocated(InboundTransactionId id) const {
  if (id == 0) return Err(BriselAPIError::internal("invalid transaction id"));
  return transaction_ids_.contains(id);
}

// An id that isn't allocated matches no record and gives false, not an error.
bool InboundTransactions::transaction_id_matches_record(InboundTransactionId id,
                                                        const OpaqueRecordKey& record_key) const {
  const OpaqueRecordKey* owner = transaction_ids_.record_of(id);
  return owner && *owner == record_key;
}

APIResult<void> InboundTransactions::remove_transaction_by_id(InboundTransactionId id) {
  const OpaqueRecordKey* owner = transaction_ids_.record_of(id);
  if (!owner) return Err(BriselAPIError::internal("transaction id does not exist"));
  // Copied for the same reason as in remove_watch_by_id: the release below destroys the entry that
  // owner points to.
  const OpaqueRecordKey record_key = *owner;
  auto it = record_transactions_.find(record_key);
  if (it == record_transactions_.end()) {
    return Err(BriselAPIError::internal("record does not exist for transaction id"));
  }
  auto& list = it->second;
  std::erase_if(list.transactions, [&](const InboundTransaction& t) {
    if (t.id != id) return false;
    // The totals are lowered inside the predicate, while the transaction still exists, and only
    // for the one that matches.
    forget_counted(t);
    return true;
  });
  // A lock left on a removed id would keep naming a transaction that can no longer release it.
  if (list.lock == id) list.lock.reset();
  const bool freed = transaction_ids_.release(id);
  // An emptied list goes even when the id was not there to free: a record keeps an entry only
  // while it has a transaction, and an empty list holds nothing else (its lock, if it was this
  // id's, is cleared above). The id was found in the same table a moment ago under the store's
  // lock, so the failure marks a broken invariant, not state to keep.
  if (list.transactions.empty()) record_transactions_.erase(it);
  if (!freed) return Err(BriselAPIError::internal("freeing non-existent inbound transaction id"));
  return {};
}

// For callers that don't know whether the transaction is still open: an absent id gives false,
// while an error means the tables disagree.
APIResult<bool> InboundTransactions::remove_transaction_if_present(InboundTransactionId id) {
  if (!transaction_ids_.contains(id)) return false;
  if (auto r = remove_transaction_by_id(id); !r) return Err(r.error());
  return true;
}

// Works in two passes: the first weighs the groups, the second finds the oldest member of the
// heaviest. It only names the transaction; removing it is left to the caller.
std::optional<InboundTransactionId> InboundTransactions::share_victim(const std::optional<std::string>& block,
                                                                     const std::optional<NodeId>& sender,
                                                                     bool within_block) const {
  // Groups by their key's text: "b" plus the block, or "n" plus the node (transactions without
  // one form one group).
  auto group_of = [&](const std::optional<std::string>& b, const std::optional<NodeId>& n) {
    // The letter prefixes keep a block or node whose text is a lone dash apart from the group of
    // transactions without one.
    std::string group = "-";
    if (!within_block && b) {
      group = "b";
      group += *b;
    } else if (within_block && n) {
      group = "n";
      group += typed_key_display(*n);
    }
    return group;
  };
  std::map<std::string, std::size_t> counts;
  for (const auto& [key, list] : record_transactions_) {
    for (const auto& t : list.transactions) {
      // With no known block, this comparison selects exactly the transactions whose block is
      // unknown too.
      if (within_block && t.sender_block != block) continue;
      ++counts[group_of(t.sender_block, t.sender)];
    }
  }
  const std::string own = group_of(block, sender);
  const std::size_t own_count = counts.contains(own) ? counts[own] : 0;
  std::string heaviest;
  std::size_t most = 0;
  for (const auto& [group, n] : counts) {
    // The strict comparison means that among equally heavy groups the first in text order is
    // chosen.
    if (n > most) {
      heaviest = group;
      most = n;
    }
  }
  // With 2 in the beginner's group, a heaviest group of 3 gives nothing up, as the two would
  // merely swap places. At 4 it yields one, and both then hold 3. An empty store also ends here,
  // since 0 is below 2.
  if (most < own_count + 2) return std::nullopt;
  // The oldest not yet ended: its deadline was set when it opened.
  const InboundTransaction* oldest = nullptr;
  for (const auto& [key, list] : record_transactions_) {
    for (const auto& t : list.transactions) {
      // A transaction that holds its record's lock is never chosen, though it did count towards
      // its group's weight. If the whole group is locked the answer is none, and no lighter group
      // is tried.
      if (list.lock == t.id || (within_block && t.sender_block != block)) continue;
      if (group_of(t.sender_block, t.sender) != heaviest) continue;
      if (!oldest || t.deadline < oldest->deadline ||
          (t.deadline == oldest->deadline && t.opened_order < oldest->opened_order))
        oldest = &t;
    }
  }
  if (!oldest) return std::nullopt;
  return oldest->id;
}

// Does the same bookkeeping as remove_transaction_by_id, but within a single walk over all
// records, since calling that function here would erase from the lists being walked.
void InboundTransactions::drop_expired_transactions(Timestamp now, const std::string& log_key) {
  for (auto it = record_transactions_.begin(); it != record_transactions_.end();) {
    auto& list = it->second;
    std::erase_if(list.transactions, [&](const InboundTransaction& t) {
      // An expiration equal to now is already over: at now 100, a transaction expiring at 100 goes
      // and one expiring at 101 stays.
      if (now < t.expiration) return false;
      if (list.lock == t.id) list.lock.reset();
      // A failed release is logged and the drop goes on, so the transaction and its share of the
      // totals don't linger.
      if (!transaction_ids_.release(t.id)) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", log_key, "error in drop_expired_transactions: {}",
                         BriselAPIError::internal("freeing non-existent inbound transaction id").to_string());
      }
      forget_counted(t);
      BRISEL_STORE_LOG(LogLevel::Debug, "stor", log_key, "dropped expired transaction: {}", t.id);
      return true;
    });
    it = list.transactions.empty() ? record_transactions_.erase(it) : std::next(it);
  }
}

// Null means the record has no open transaction, as emptied lists are erased. The pointer must not
// be used after a removal or sweep that may have taken the last one.
InboundTransactionList* InboundTransactions::record_transactions_get(const OpaqueRecordKey& record_key) {
  auto it = record_transactions_.find(record_key);
  return it == record_transactions_.end() ? nullptr : &it->second;
}

const InboundTransactionList* InboundTransactions::record_transactions_get(const OpaqueRecordKey& record_key) const {
  auto it = record_transactions_.find(record_key);
  return it == record_transactions_.end() ? nullptr : &it->second;
}

std::string InboundTransactions::debug_string(bool alt) const {
  std::vector<OpaqueRecordKey> keys;
  for (const auto& [k, v] : record_transactions_) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::string, std::string>> lists;
  for (const auto& k : keys) {
    const auto& l = record_transactions_.at(k);
    std::vector<std::string> items;
    for (const auto& t : l.transactions) items.push_back(debug_form(t, alt));
    lists.emplace_back(typed_key_display(k), DebugStruct("InboundTransactionList", alt)
                                                  .field("transactions", debug_list(items, alt))
                                                  .field("lock", l.lock ? fmt::format("Some({})", *l.lock) : "None")
                                                  .finish());
  }
  // The allocator's figure counts allocated ids, so it can exceed the number of listed
  // transactions while an id waits for add_transaction.
  return DebugStruct("InboundTransactions", alt)
      .field("record_transactions", debug_map(lists, alt))
      .field("transaction_id_allocator",
             fmt::format("InboundTransactionIdAllocator {{ all_transaction_ids: {} }}", transaction_ids_.size()))
      .finish();
}

}  // namespace brisel
