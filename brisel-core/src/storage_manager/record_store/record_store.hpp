#pragma once
// RecordStore: a handle (cheap to copy) of one record store, "local" for records this node created
// or opened, "remote" for records it keeps for other nodes. Work on a record or subkey takes the
// store's lock table first, then the store's mutex only for in-memory steps; table reads and
// writes run with the mutex released. Every commit, once prepared, runs to its finish on its own
// task, so a caller that gives up waiting never strands the index with a commit in flight.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/storage_manager/record_store/inbound_bookkeeping.hpp"
#include "brisel-core/src/storage_manager/record_store/record_index.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store_locks.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {

// The limit past which a store's lock wait is reported (never cut short).
inline constexpr TimestampDuration kRecordStoreLockReportLimit = 200'000;

struct SubkeyReadResult {
  std::optional<SharedSignedValueData> value;
  std::optional<std::shared_ptr<const SignedValueDescriptor>> descriptor;
};

template <class D>
class RecordStore {
 public:
  using RecordT = Record<D>;
  using SubkeyWrites = std::vector<std::pair<ValueSubkey, SharedSignedValueData>>;

  static boost::asio::awaitable<APIResult<RecordStore>> open(std::string name, RecordStoreLimits limits,
                                                             TableDB record_table, TableDB subkey_table,
                                                             std::string log_key,
                                                             std::shared_ptr<RecordStoreLockTable> lock_table,
                                                             RandomU64Source random = {});

  const std::string& name() const { return s_->settings->name; }
  const RecordStoreLimits& limits() const { return s_->settings->limits; }
  RecordStoreLockTable& lock_table() const { return *s_->lock_table; }

  // Adds a record the store does not hold; written with the next commit of the store (at once
  // when it brings the uncommitted record changes to 32).
  boost::asio::awaitable<APIResult<void>> new_record(const OpaqueRecordKey& key, RecordT record);
  // One subkey value in, under the subkey's lock; committed before return unless deferred. A
  // write that meets a commit in flight waits for it (its failure undoes the write) and then
  // commits.
  boost::asio::awaitable<APIResult<void>> set_subkey(const OpaqueRecordKey& key, ValueSubkey subkey,
                                                     SharedSignedValueData value, InboundWatchUpdateMode mode,
                                                     std::optional<Target> writer_target, bool defer_commit);
  // Several records' values as one batch under the locks of all of them.
  boost::asio::awaitable<APIResult<void>> set_subkeys_multiple_records(
      std::vector<std::pair<OpaqueRecordKey, SubkeyWrites>> records);
  // Nothing when the store does not hold the record.
  boost::asio::awaitable<APIResult<std::optional<SubkeyReadResult>>> get_subkey(const OpaqueRecordKey& key,
                                                                               ValueSubkey subkey,
                                                                               bool want_descriptor);
  // Every subkey's stored value; the caller holds the record's whole-record lock.
  boost::asio::awaitable<APIResult<std::optional<std::shared_ptr<const RecordSnapshot>>>> take_record_snapshot(
      const OpaqueRecordKey& key);

  // The requested subkeys' sequence numbers, bounded to the schema; nothing when not held.
  boost::asio::awaitable<APIResult<std::optional<InspectResult>>> inspect_record(const OpaqueRecordKey& key,
                                                                                 ValueSubkeyRangeSet subkeys);

  // Writes what is staged; success at once when nothing is, or a commit is already under way.
  boost::asio::awaitable<APIResult<void>> flush();

  // Appends this store's pending watch notifications, reading the value of single-subkey changes.
  boost::asio::awaitable<void> take_value_changes(std::vector<ValueChangedInfo>& out);

  // Held by a writer that reads a subkey's stored value before it writes the subkey (an inbound
  // write compares sequence numbers first) from that read to its commit, so a lower offer cannot
  // overwrite a higher one read in between. A table of its own that only such writers take: the
  // store's reads and writes take the store's table themselves, and the storage manager's subkey
  // lock is kept by this node's own outbound writes through their whole fanout, which an inbound
  // write must never wait out (two nodes writing each other's copy of one subkey would each wait
  // until their questions timed out).
  boost::asio::awaitable<RecordLockHoldPtr> hold_subkey_for_write(const OpaqueRecordKey& key, ValueSubkey subkey) const;

  // The record's whole-record lock under the store's lock-wait report.
  boost::asio::awaitable<RecordLockHoldPtr> lock_record_watched(const OpaqueRecordKey& key,
                                                                RecordStoreLockPurpose purpose,
                                                                std::string_view operation) const;

  // ---- short in-memory steps, each under the store's mutex ----
  bool contains_record(const OpaqueRecordKey& key) const;
  void drop_expired_inbound_watches();
  void drop_expired_transactions();
  APIResult<bool> is_transaction_id_allocated(InboundTransactionId id) const;
  template <class F>
  auto with_inner(F&& f) const {
    std::lock_guard lock(s_->mutex);
    return f(*s_->index, s_->watches, s_->transactions);
  }

  // What a step under `with_inner_writing` logged: whether it wrote, and the commit action its
  // writes prepared (none while another commit is in flight).
  struct WriteLog {
    bool wrote = false;
    std::unique_ptr<CommitAction<D>> action;
  };
  // Runs `f(index, watches, transactions, log)` under the store's mutex; writes it logged are
  // committed, as a subkey write's are, before its answer is returned (a failed commit is the
  // error, and undoes them).
  template <class R, class F>
  boost::asio::awaitable<APIResult<R>> with_inner_writing(F f) {
    std::optional<APIResult<R>> out;
    WriteLog log;
    std::optional<Sink> before, sink;
    Sink mine;
    {
      std::lock_guard lock(s_->mutex);
      before = s_->in_flight;
      out.emplace(f(*s_->index, s_->watches, s_->transactions, log));
      if (log.action) {
        sink = register_commit(*s_);
        before = sink;
      }
      mine = s_->next_commit;
    }
    if (!log.wrote && !log.action) co_return std::move(*out);
    if (log.action) spawn_detached(commit_task(s_, std::move(log.action), *sink));
    auto committed = co_await commit_after_write(std::move(before), std::move(mine));
    if (!committed) co_return Err(committed.error());
    co_return std::move(*out);
  }

  std::string debug_string(bool alternate = false) const;

 private:
  using Sink = WaitableValue<APIResult<void>>;
  struct Shared {
    std::shared_ptr<const RecordStoreSettings> settings;
    std::shared_ptr<RecordStoreLockTable> lock_table;
    std::shared_ptr<RecordStoreLockTable> write_holds;
    mutable std::mutex mutex;
    std::unique_ptr<RecordIndex<D>> index;
    InboundWatches watches;
    InboundTransactions transactions;
    // The result of the commit in flight, and of the one that will take the current log.
    std::optional<Sink> in_flight;
    Sink next_commit;
    Shared(RandomU64Source random) : watches(random), transactions(random) {}
  };
  explicit RecordStore(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  boost::asio::awaitable<RecordLockHoldPtr> watched_lock(std::string_view operation,
                                                         boost::asio::awaitable<RecordLockHoldPtr> lock) const;
  // Under the mutex: the sink that an action just prepared reports to.
  Sink register_commit(Shared& s);
  // Spawns the commit to its finish and waits for its outcome.
  boost::asio::awaitable<APIResult<void>> run_commit(std::unique_ptr<CommitAction<D>> action, Sink sink);
  static boost::asio::awaitable<void> commit_task(std::shared_ptr<Shared> s, std::unique_ptr<CommitAction<D>> action,
                                                  Sink sink);
  // After a write that stayed in the log: the commit that takes it, and the one before it.
  boost::asio::awaitable<APIResult<void>> commit_after_write(std::optional<Sink> before, Sink mine);

  std::shared_ptr<Shared> s_;
};

extern template class RecordStore<LocalRecordDetail>;
extern template class RecordStore<RemoteRecordDetail>;
using LocalRecordStore = RecordStore<LocalRecordDetail>;
using RemoteRecordStore = RecordStore<RemoteRecordDetail>;

}  // namespace brisel
