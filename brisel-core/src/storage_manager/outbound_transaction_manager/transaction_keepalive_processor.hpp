#pragma once
// Keeps the node transactions of open outbound transactions alive: a schedule of deadlines, a
// keepalive question to each node transaction when its deadline comes, the next deadline filed at
// dispatch from the expiration the node last granted (three round trips before it, within a tenth
// and a third of the transaction lifetime), and the granted expiration recorded in the book. A
// node transaction the book no longer holds, or whose node grants no more time, is dropped.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_manager.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {

// A node's answer to a keepalive: the expiration it grants (none: it keeps the transaction no longer).
struct KeepaliveAnswer {
  std::optional<Timestamp> expiration;
};

struct KeepaliveProcessorHooks {
  // One keepalive question; nothing when the node did not answer.
  std::function<boost::asio::awaitable<APIResult<std::optional<KeepaliveAnswer>>>(OutboundTransactionKeepaliveParams)>
      call;
  // Records a granted expiration in the book (under the storage manager's mutex): an error or false
  // when the book no longer holds the node transaction.
  std::function<APIResult<bool>(LocalNodeTransactionId, Timestamp, std::optional<TimestampDuration>)> record_result;
  // Whether the book still holds the node transaction (checked at dispatch).
  std::function<bool(LocalNodeTransactionId)> still_held;
  // The raw clock (microseconds).
  std::function<Timestamp()> now;
  // Twice the RPC time-out.
  TimestampDuration ttl = 10'000'000;
  std::string log_key;
};

class TransactionKeepaliveProcessor final : public OutboundTransactionKeepaliveProcessorAPI,
                                            public std::enable_shared_from_this<TransactionKeepaliveProcessor> {
 public:
  explicit TransactionKeepaliveProcessor(KeepaliveProcessorHooks hooks);

  // Starts the loop on the executor.
  void start(const boost::asio::any_io_executor& executor);

  // OutboundTransactionKeepaliveProcessorAPI
  void add_keepalive(OutboundTransactionKeepaliveParams params, Timestamp expiration) override;
  void drain_node_transaction_entries(LocalNodeTransactionId lnxid) override;
  boost::asio::awaitable<void> stop() override;
  // "OutboundTransactionKeepaliveProcessor { inner: Mutex { data: KeepaliveProcessorInner {
  // deadlines, states, stopping } } }", or "<locked>" as the data while another thread holds the lock.
  std::string debug_string(bool alternate = false) const override;

  // The next deadline of a node transaction dispatched at `cur_ts` (a third of the lifetime at most,
  // a tenth at least, else three round trips before the granted expiration).
  static Timestamp next_deadline(Timestamp cur_ts, TimestampDuration ttl, std::optional<Timestamp> last_expiration,
                                 std::optional<TimestampDuration> last_rtt);

  // ---- the loop's steps, public for the tests that drive them on an injected clock ----
  // Takes every entry due before `now` + 1 ms, files each one's next deadline and returns the
  // dispatched ones (entries the book lost are dropped here).
  std::vector<OutboundTransactionKeepaliveParams> take_due(Timestamp now);
  // Applies one call's outcome.
  void apply_result(const OutboundTransactionKeepaliveParams& params,
                    const APIResult<std::optional<KeepaliveAnswer>>& outcome, Timestamp started, Timestamp finished);
  std::optional<Timestamp> earliest_deadline() const;
  std::size_t scheduled_count() const;
  // The deadlines at which the node transaction is filed.
  std::vector<Timestamp> deadlines_of(LocalNodeTransactionId lnxid) const;

 private:
  struct KeepaliveState {
    std::optional<TimestampDuration> last_rtt;
    std::optional<Timestamp> last_expiration;
  };
  boost::asio::awaitable<void> run_loop();
  boost::asio::awaitable<void> run_call(std::shared_ptr<TransactionKeepaliveProcessor> self,
                                        OutboundTransactionKeepaliveParams params);
  void wake();

  KeepaliveProcessorHooks hooks_;
  mutable std::mutex mutex_;
  std::map<Timestamp, std::vector<OutboundTransactionKeepaliveParams>> deadlines_;
  std::map<LocalNodeTransactionId, KeepaliveState> states_;
  bool stopping_ = false;
  bool dirty_ = false;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<WaitableValue<bool>> loop_done_;
};

}  // namespace brisel
