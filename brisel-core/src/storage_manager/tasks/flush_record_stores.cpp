#include "brisel-core/src/storage_manager/tasks/flush_record_stores.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "brisel-core/src/storage_manager/record_store/store_log.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

boost::asio::awaitable<void> flush_record_stores_routine(RecordStoreHandleSource& stores) {
  if (auto local = stores.local_record_store()) {
    if (auto r = co_await local->flush(); !r) {
      BRISEL_ERROR("stor", "Error flushing local record store during flush task: {}", r.error().to_string());
    }
  }
  if (auto remote = stores.remote_record_store()) {
    if (auto r = co_await remote->flush(); !r) {
      BRISEL_ERROR("stor", "Error flushing remote record store during flush task: {}", r.error().to_string());
    }
  }
}

boost::asio::awaitable<void> send_value_changes_routine(RecordStoreHandleSource& stores, ValueChangeSender& sender,
                                                        StopToken stop) {
  auto remote = stores.remote_record_store();
  if (!remote) co_return;
  std::vector<ValueChangedInfo> taken;
  co_await remote->take_value_changes(taken);
  if (taken.empty()) co_return;
  // A notification of several subkeys carries the value of the lowest when it can be read; when it
  // cannot (never written, the record gone, a failed read) it goes without a value, never dropped:
  // a watcher is always told, and reads the subkeys itself.
  std::vector<ValueChangedInfo> changes;
  for (auto& info : taken) {
    if (!info.value) {
      const auto ranges = info.subkeys.ranges();
      if (ranges.empty()) {
        BRISEL_ERROR("stor", "first subkey should exist for value change notification");
        continue;
      }
      auto read = co_await remote->get_subkey(info.record_key, ranges.front().first, false);
      if (!read) {
        BRISEL_ERROR("stor", "error getting subkey data for value change notification: {}", read.error().to_string());
      } else if (*read && (*read)->value && *(*read)->value) {
        info.value = *(*read)->value;
      }
    }
    changes.push_back(std::move(info));
  }
  if (changes.empty()) co_return;
  // The sends run side by side on the caller's executor, so one slow watcher holds up no other;
  // each owns its notification. (A strand made for this routine alone could be released last by a
  // blocking thread, after the runtime it belongs to is gone.)
  detail::TaskGroup sends(co_await boost::asio::this_coro::executor);
  for (auto& info : changes) sends.spawn(sender.send_value_change(std::move(info)));
  bool all_sent = false;
  std::exception_ptr failure;
  try {
    all_sent = co_await detail::run_until_stopped(std::move(stop), sends.wait_all());
  } catch (...) {
    // The caller's cancellation: the race has stopped its own wait, not the sends.
    failure = std::current_exception();
  }
  if (!all_sent) {
    // Stopped: the sends still outstanding are dropped, not completed; they unwind at once. Each
    // is awaited all the same before the routine returns: they use `sender`.
    sends.cancel_all();
    co_await sends.finish_all();
  }
  if (failure) std::rethrow_exception(failure);
}

// Other nodes watch and transact only on the records this node keeps for them: the remote store.
void check_inbound_watches_routine(RecordStoreHandleSource& stores) {
  if (auto remote = stores.remote_record_store()) remote->drop_expired_inbound_watches();
}

void check_inbound_transactions_routine(RecordStoreHandleSource& stores) {
  if (auto remote = stores.remote_record_store()) remote->drop_expired_transactions();
}

}  // namespace brisel
