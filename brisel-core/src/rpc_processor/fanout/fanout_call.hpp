#pragma once
// A fanout over the nodes closest to a key, as the RPC processor's node search runs it: the call's
// parameters and the runner that drives its lanes over a fanout queue. The runner is found in the
// registry through this interface.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/brisel_api/types/typed_keys.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

enum class FanoutNodeOutcome : std::uint8_t {
  Timeout = 0,
  Disqualified = 1,
  Rejected = 2,
  Stale = 3,
  Accepted = 4,
  AcceptedRequeue = 5,
  AcceptedAllStale = 6,
};

enum class FanoutResultKind : std::uint8_t { Incomplete = 0, Timeout = 1, Consensus = 2, Exhausted = 3 };

struct FanoutResult {
  FanoutResultKind kind = FanoutResultKind::Incomplete;
  std::vector<RPCNodeRefPtr> consensus_nodes;
  std::vector<RPCNodeRefPtr> value_nodes;
};

enum class FanoutCheckDone : std::uint8_t { NotDone = 0, DoneLetFinish = 1, DoneStopAll = 2 };

struct FanoutCallOutput {
  std::vector<PeerInfoPtr> peers;
  FanoutNodeOutcome outcome = FanoutNodeOutcome::Timeout;
};

using FanoutCallRoutine = std::function<boost::asio::awaitable<RPCResult<FanoutCallOutput>>(RPCNodeRefPtr)>;
using FanoutCheckDoneRoutine = std::function<FanoutCheckDone(const FanoutResult&)>;
using FanoutNodeFilter = std::function<bool(const PeerInfoPtr&)>;

struct FanoutCall {
  std::string label;
  HashCoordinate key;
  FanoutNodeFilter node_filter;
  FanoutCallRoutine call_routine;
  FanoutCheckDoneRoutine check_done;
  std::size_t seed_count = 0;
  std::size_t lanes = 1;
  std::size_t consensus_count = 0;
  std::size_t node_count = 0;
  TimestampDuration timeout_us = 0;
  // The queue holds at most this many nodes (the closest kept).
  std::optional<std::size_t> max_queue_nodes;
};

class FanoutRunner {
 public:
  virtual ~FanoutRunner() = default;
  // Ignore "fanout cancelled" when `stop` fires; a per-node call's error ends it with that error.
  virtual boost::asio::awaitable<RPCResult<FanoutResult>> run(FanoutCall call, StopToken stop, bool unthrottled) = 0;
};

}  // namespace brisel
