#pragma once
// One transaction command (End, Commit, Rollback, Get or Set) to every node transaction of one
// record, in waves: all nodes are asked at once; once enough have confirmed, only a grace period
// of three times the slowest of the fastest confirmations is waited; a wave that raised the count
// without reaching it asks the silent nodes again. Every node of the record is in the result,
// nearest to the record key first.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_manager.hpp"

namespace brisel {

// One node's call: its result, nothing when the node gave no answer, or an error that ends the
// whole command.
using TransactCommandNodeOutcome = APIResult<std::optional<OutboundTransactCommandPerNodeResult>>;

struct TransactCommandEnv {
  // One node's call, not bounded in time: the wave it belongs to bounds it.
  std::function<boost::asio::awaitable<TransactCommandNodeOutcome>(SharedTransactCommandParams, TransactCommandNode)>
      node_call;
  std::function<Timestamp()> monotonic_now;
  // The per-node time-out, read at the start of each wave.
  std::function<TimestampDuration()> timeout_us;
  // Runs `fire` once, on any thread, when the monotonic clock reaches the time given, unless the
  // handle it returns is dropped first.
  std::function<std::shared_ptr<void>(Timestamp, std::function<void()>)> at_deadline;
  // Runs a call whose outcome nobody awaits (a required count of 0), bounded by the per-node
  // time-out in microseconds; false when it cannot run.
  std::function<bool(boost::asio::awaitable<void>, TimestampDuration)> queue_background;
  // The record's checks, run once after the start line and before any node is asked: an error
  // ends the command (with its completion line).
  std::function<APIResult<void>()> check;
  std::string log_key;
};

// The grace period once the required count is reached: three times the k-th fastest valid round
// trip (k = the required count, at most the number of them), at most the time-out; 0 without any.
TimestampDuration transact_command_grace(const std::vector<OutboundTransactCommandPerNodeResult>& results,
                                         std::uint64_t required, TimestampDuration timeout_us);
// Adds a Skipped result for every node without one, then orders all by the XOR distance of the
// node id to the record key, nearest first.
void finish_transact_command_results(const OutboundTransactCommandParams& params,
                                     std::vector<OutboundTransactCommandPerNodeResult>& results);

boost::asio::awaitable<APIResult<OutboundTransactCommandResult>> run_outbound_transact_command(
    SharedTransactCommandParams params, std::shared_ptr<const TransactCommandEnv> env);

}  // namespace brisel
