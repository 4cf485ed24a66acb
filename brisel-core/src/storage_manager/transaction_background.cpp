// Background transactions over the records last written together in one transaction: they stay
// out of the way of the application's work (deferred after foreground activity, never waiting for
// a record lock before they exist, TryAgain on any conflict), open what they need only for their
// run, and are always rolled back unless their step finished them. Rehydration runs inside one:
// the subkeys the network lacks are written within it and the transaction is completed.
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/future_queue.hpp"

namespace brisel {
namespace {

constexpr std::string_view kBgTxnStor = "stor";
constexpr std::size_t kRehydrationWritesInFlight = 8;

std::string bg_seqs_text(const std::vector<std::optional<ValueSeqNum>>& seqs) {
  std::string out = "[";
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (i) out += ", ";
    out += seqs[i] ? fmt::format("Some({})", *seqs[i]) : std::string("None");
  }
  return out + "]";
}

}  // namespace

boost::asio::awaitable<APIResult<ValueSubkeyRangeSet>> StorageManager::run_background_transaction(
    TransactionMembership membership, OpaqueRecordKey trigger, BackgroundTransactionStep step) {
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  if (!background_activity_allowed()) {
    co_return Err(BriselAPIError::try_again("background transaction deferred for foreground activity"));
  }
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  auto peeks = record_lock_table_.try_peek_records(membership.record_set);
  if (!peeks) co_return Err(BriselAPIError::try_again("background transaction set peek contended"));

  std::vector<RecordKey> members;
  std::map<OpaqueRecordKey, KeyPair> signers;
  // The entries this run added to the opened records, as added: only those are removed again,
  // and only while they are still the run's own (the application may open or close one meanwhile).
  std::vector<OpaqueRecordKey> opened_here;
  SafetySelection trigger_safety;
  std::uint64_t run = 0;
  auto close_opened_locked = [&] {
    for (const auto& key : opened_here) {
      auto mark = inner_.background_opened_records.find(key);
      if (mark == inner_.background_opened_records.end() || mark->second != run) continue;
      inner_.background_opened_records.erase(mark);
      inner_.opened_records.erase(key);
    }
  };
  auto close_opened = [&] {
    std::lock_guard lock(mutex_);
    close_opened_locked();
  };
  {
    std::lock_guard lock(mutex_);
    run = ++inner_.next_background_run;
    // Each lookup is a use of the record: touched and written back through the store.
    std::optional<BriselAPIError> failed;
    if (auto it = inner_.opened_records.find(trigger); it != inner_.opened_records.end()) {
      trigger_safety = it->second.safety_selection;
    } else {
      auto stored = local->with_inner([&](auto& index, auto&, auto&) {
        return index.modify_cached_record(RecordTableKey{trigger},
                                          [](LocalRecord& record) { return record.detail.safety_selection; });
      });
      if (!stored) {
        failed = std::move(stored.error());
      } else if (!*stored) {
        failed = BriselAPIError::generic("triggering record missing for background transaction");
      } else {
        trigger_safety = std::move(**stored);
      }
    }
    for (const auto& key : membership.record_set) {
      if (failed) break;
      if (inner_.outbound_transaction_manager.record_transaction_handle_get(key)) {
        failed = BriselAPIError::try_again(
            fmt::format("background transaction member already in a transaction: {}", typed_key_display(key)));
        break;
      }
      auto signer = local->with_inner([&](auto& index, auto&, auto&) {
        return index.modify_cached_record(RecordTableKey{key}, [](LocalRecord& record) -> std::optional<KeyPair> {
          if (!record.detail.transaction_membership) return std::nullopt;
          return record.detail.transaction_membership->operation_signer;
        });
      });
      if (!signer) {
        failed = std::move(signer.error());
        break;
      }
      if (!*signer) {
        failed = BriselAPIError::generic(
            fmt::format("background transaction member has no local record: {}", typed_key_display(key)));
        break;
      }
      if (!**signer) {
        failed = BriselAPIError::generic(
            fmt::format("background transaction member has no stored operation signer: {}", typed_key_display(key)));
        break;
      }
      signers.insert_or_assign(key, std::move(***signer));
      RecordKey member{key.kind, key.value, std::nullopt};
      if (auto it = inner_.opened_records.find(key); it != inner_.opened_records.end()) {
        member.encryption_key = it->second.encryption_key;
      } else {
        inner_.opened_records.emplace(key, OpenedRecord{std::nullopt, trigger_safety, std::nullopt});
        inner_.background_opened_records.insert_or_assign(key, run);
        opened_here.push_back(key);
      }
      members.push_back(std::move(member));
    }
    if (failed) {
      close_opened_locked();
      co_return Err(std::move(*failed));
    }
  }

  BackgroundBeginParams params;
  params.peek_guards = std::move(*peeks);
  params.operation_signers = std::move(signers);
  auto begun = co_await begin_transaction(members, std::nullopt, std::move(params));
  if (!begun) {
    close_opened();
    co_return Err(std::move(begun.error()));
  }
  const OutboundTransactionHandle handle = *begun;
  auto result = co_await step(handle, members);
  const bool still_open = with_outbound_transactions(
      [&](OutboundTransactionManager& book) { return book.transaction_record_keys(handle).has_value(); });
  if (still_open) {
    auto rolled = co_await rollback_transaction(handle);
    if (!rolled) {
      BRISEL_DEBUG_K(kBgTxnStor, log_key(), "background transaction teardown rollback failed: {}", rolled.error().to_string());
    }
  }
  close_opened();
  co_return result;
}

boost::asio::awaitable<APIResult<ValueSubkeyRangeSet>> StorageManager::rehydrate_transaction_set(
    OutboundTransactionHandle handle, std::vector<RecordKey> members, OpaqueRecordKey trigger,
    std::uint64_t consensus_count, StopToken stop) {
  struct MemberPush {
    RecordKey key;
    std::vector<std::pair<ValueSubkey, SharedSignedValueData>> values;
  };
  std::vector<MemberPush> pushes;
  bool network_newer = false;
  std::size_t to_push = 0;
  for (const auto& member : members) {
    const OpaqueRecordKey key = member.opaque_record_key();
    auto report = with_outbound_transactions([&](OutboundTransactionManager& book) {
      return book.inspect_transaction_record(handle, key, subkey_range_set_full());
    });
    if (!report) co_return Err(report.error());
    MemberPush push{member, {}};
    bool member_newer = false;
    std::size_t i = 0;
    for (const auto& [first, last] : report->subkeys.ranges()) {
      for (std::uint64_t s64 = first; s64 <= last; ++s64, ++i) {
        const auto subkey = static_cast<ValueSubkey>(s64);
        const std::optional<ValueSeqNum> local_seq = i < report->local_seqs.size() ? report->local_seqs[i] : std::nullopt;
        const std::optional<ValueSeqNum> network_seq =
            i < report->network_seqs.size() ? report->network_seqs[i] : std::nullopt;
        if (network_seq && (!local_seq || *local_seq < *network_seq)) {
          member_newer = true;
          continue;
        }
        if (!local_seq) continue;
        if (network_seq && *network_seq == *local_seq) {
          auto held = with_outbound_transactions([&](OutboundTransactionManager& book) {
            return book.count_node_transactions_with_seq(handle, key, subkey, local_seq);
          });
          if (!held) co_return Err(held.error());
          if (*held >= consensus_count) continue;
        }
        auto read = co_await read_value_subkey(*this, key, subkey);
        if (!read) co_return Err(read.error());
        if (!*read || !(*read)->value || !*(*read)->value) continue;
        push.values.emplace_back(subkey, *(*read)->value);
      }
    }
    BRISEL_DEBUG_K(kBgTxnStor, log_key(),
                   "Rehydration member {}: {} values to push (network_newer={} local_seqs={} network_seqs={})",
                   typed_key_display(key), push.values.size(), member_newer, bg_seqs_text(report->local_seqs),
                   bg_seqs_text(report->network_seqs));
    network_newer = network_newer || member_newer;
    to_push += push.values.size();
    pushes.push_back(std::move(push));
  }
  if (network_newer) {
    BRISEL_DEBUG_K(kBgTxnStor, log_key(), "Not rehydrating transaction set for {}: network is newer than local",
                   typed_key_display(trigger));
    co_return ValueSubkeyRangeSet{};
  }
  if (to_push == 0) {
    // Nothing the network lacks: the transaction is rolled back by its owner rather than
    // completed, so no node keeps an ended reservation for a commit that changes nothing.
    BRISEL_DEBUG_K(kBgTxnStor, log_key(), "Nothing to rehydrate in transaction set for {}", typed_key_display(trigger));
    co_return ValueSubkeyRangeSet{};
  }

  struct Written {
    std::mutex mutex;
    ValueSubkeyRangeSet trigger_subkeys;
    std::optional<BriselAPIError> error;
  };
  auto written = std::make_shared<Written>();
  for (auto& push : pushes) {
    const bool is_trigger = push.key.opaque_record_key() == trigger;
    std::vector<boost::asio::awaitable<void>> writes;
    for (auto& [subkey, value] : push.values) {
      writes.push_back([](StorageManager* self, OutboundTransactionHandle h, RecordKey rk, ValueSubkey sk,
                          SharedSignedValueData v, bool trigger_record, std::shared_ptr<Written> out)
                           -> boost::asio::awaitable<void> {
        {
          std::lock_guard lock(out->mutex);
          if (out->error) co_return;
        }
        auto subkey_lock = co_await record_duration(
            "RecordLockTable::lock_subkey",
            self->record_lock_table_.lock_subkey(rk.opaque_record_key(), sk, SubkeyLockPurpose::TransactSet));
        auto set = co_await self->transaction_set(h, rk, sk, std::move(v));
        std::lock_guard lock(out->mutex);
        if (!set) {
          if (!out->error) out->error = set.error();
          co_return;
        }
        if (trigger_record) out->trigger_subkeys.insert(sk);
      }(this, handle, push.key, subkey, value, is_trigger, written));
    }
    co_await run_future_queue(std::move(writes), kRehydrationWritesInFlight, stop);
    if (stop.stop_requested()) co_return Err(BriselAPIError::try_again("rehydration stopped, try again later"));
    std::lock_guard lock(written->mutex);
    if (written->error) co_return Err(*written->error);
  }
  auto completed = co_await complete_transaction(handle);
  if (!completed) co_return Err(completed.error());
  std::lock_guard lock(written->mutex);
  co_return written->trigger_subkeys;
}

}  // namespace brisel
