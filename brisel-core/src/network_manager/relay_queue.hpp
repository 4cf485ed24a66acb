#pragma once
// The relay queue: a bounded first-in first-out queue of envelopes to forward to other nodes,
// shared by a pool of relay workers. Sending never waits; a full queue refuses at once.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

enum class RelayWorkerRequestKind : std::uint8_t { Outbound = 0, Inbound = 1 };

struct RelayRequest {
  NetNodeRefPtr node_ref;
  Sequencing sequencing = Sequencing::PreferUnordered;
  Bytes data;
  RelayWorkerRequestKind kind = RelayWorkerRequestKind::Inbound;
  Timestamp enqueued_ts = 0;
};

class RelayQueue {
 public:
  explicit RelayQueue(std::size_t capacity) : capacity_(capacity) {}

  // "sending on a full channel" or "sending on a closed channel" when refused.
  Result<void, std::string> try_send(RelayRequest request);
  // The next request; waits until one is queued or `stop` fires. A queued request is taken even
  // after the stop; nothing once stopped (or closed) and empty.
  boost::asio::awaitable<std::optional<RelayRequest>> receive(StopToken stop);
  // No more requests are accepted (the workers are gone).
  void close();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  // More requests wait than receivers wait for them: another worker would take one now.
  bool wants_receiver() const;
  // Callers inside receive that have not taken a request yet (tests).
  std::size_t receiving() const;

 private:
  void wake_all();
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<RelayRequest> items_;
  std::vector<std::shared_ptr<detail::WaitNode>> waiters_;
  // Callers inside receive that have not taken a request yet.
  std::size_t receiving_ = 0;
  bool closed_ = false;
};

}  // namespace brisel
