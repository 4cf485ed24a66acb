#pragma once
// One live stream connection (raw TCP or WebSocket): its send queue, statistics and the one task
// that sends queued messages, hands received ones to the receive path and ends the connection on
// failure, inactivity or request. Everything sends through cheap ConnectionHandles.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/native/protocol_connection.hpp"
#include "brisel-core/src/network_manager/types/stream_send_permit.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

class ConnectionManager;

// A peer that reads slowly cannot make a connection buffer without end: at most this many bytes
// wait in one connection's send queue; a message that would pass it is not queued.
inline constexpr std::size_t kMaxSendQueueBytes = 1 << 20;

struct NetworkConnectionStats {
  std::optional<Timestamp> last_message_sent_time;
  std::optional<Timestamp> last_message_recv_time;
};
std::string network_connection_stats_debug(const NetworkConnectionStats& s);

enum class LoopAction : std::uint8_t { Send = 0, Recv = 1, Finish = 2, Timeout = 3 };

// The send queue: many senders, one receiver (the processing task).
class SendQueue;

// A message waiting in a connection's send queue, with the send gate's permit it goes out on.
struct QueuedStreamMessage {
  Bytes message;
  StreamSendPermit permit;
};

// The nodes whose verified envelopes came over one connection, newest last, a list for the nodes
// shown at its far end and one for the others (a relay's far end passes on its clients'
// envelopes), at most kMaxConnectionSpeakers each: ids that are not the far end's push out none of
// the far end's. Past a full list of the far end's the newest gives way (the far end spoke early;
// ids naming its dial info after it churn one place), past a full list of the others the oldest.
inline constexpr std::size_t kMaxConnectionSpeakers = 16;
class ConnectionSpeakers {
 public:
  void spoke(const NodeId& node, bool at_far_end);
  bool any_at_far_end(const std::vector<NodeId>& nodes) const;
  bool any_passed_on(const std::vector<NodeId>& nodes) const;

 private:
  mutable std::mutex mutex_;
  std::deque<NodeId> far_end_;
  std::deque<NodeId> passed_on_;
};

// One sending end of a connection's queue; the queue knows how many are left.
class SendQueueSender {
 public:
  explicit SendQueueSender(std::shared_ptr<SendQueue> queue);
  SendQueueSender(const SendQueueSender& other);
  SendQueueSender& operator=(const SendQueueSender& other);
  SendQueueSender(SendQueueSender&& other) noexcept;
  SendQueueSender& operator=(SendQueueSender&& other) noexcept;
  ~SendQueueSender();
  // False (and the message is handed back in `message`; the permit is spent) when the receiver is
  // gone or the queue is full.
  bool try_send(Bytes& message, StreamSendPermit permit) const;

 private:
  void release();
  std::shared_ptr<SendQueue> queue_;
};

struct ConnectionHandleSendResult {
  bool sent = false;
  // The message handed back when it was not sent.
  Bytes not_sent;
};

class ConnectionHandle {
 public:
  ConnectionHandle(std::uint64_t connection_id, Flow flow, ConnectionDirection direction, SendQueueSender channel,
                   std::shared_ptr<std::atomic<bool>> dead, std::shared_ptr<ConnectionSpeakers> speakers);
  std::uint64_t connection_id() const { return connection_id_; }
  const Flow& flow() const { return flow_; }
  ConnectionDirection direction() const { return direction_; }
  // What the send gate weighs of this connection for a send to any of `nodes` (one node's ids).
  StreamSendOver send_over(const std::vector<NodeId>& nodes) const;
  // A verified envelope of `node` came over the connection; `at_far_end`: the node is shown to be
  // the connection's far end, not one whose envelopes it passes on.
  void node_spoke(const NodeId& node, bool at_far_end) const;
  // Queues the message within the send gate's permit, issued for this connection's remote address;
  // one it does not cover is handed back. Never waits.
  ConnectionHandleSendResult send_async(Bytes message, StreamSendPermit permit) const;
  // "ConnectionHandle { connection_id: 1, flow: ..., channel: ..., dead: false }"
  std::string debug_string() const;

 private:
  std::uint64_t connection_id_;
  Flow flow_;
  ConnectionDirection direction_;
  SendQueueSender channel_;
  std::shared_ptr<std::atomic<bool>> dead_;
  std::shared_ptr<ConnectionSpeakers> speakers_;
};

class NetworkConnection {
 public:
  // Starts the processing task at once (on the current runtime).
  static std::unique_ptr<NetworkConnection> from_protocol(const ConnectionManager& manager, StopToken manager_stop,
                                                          ProtocolNetworkConnectionPtr protocol_connection,
                                                          std::uint64_t connection_id,
                                                          std::optional<DialInfo> opt_dial_info);
  ~NetworkConnection();
  NetworkConnection(const NetworkConnection&) = delete;
  NetworkConnection& operator=(const NetworkConnection&) = delete;

  std::uint64_t connection_id() const { return connection_id_; }
  const Flow& flow() const { return flow_; }
  const std::optional<DialInfo>& opt_dial_info() const { return opt_dial_info_; }
  Timestamp established_time() const { return established_time_; }
  NetworkConnectionStats stats() const;
  const ConnectionNodeRefPtr& protected_nr() const { return protected_nr_; }
  std::uint64_t ref_count() const { return ref_count_; }
  bool is_dead() const { return dead_->load(); }

  ConnectionHandle get_handle() const;
  void protect(ConnectionNodeRefPtr node);
  void unprotect();
  // Sets dead and drops the stop source: the processing loop ends at its next wait.
  void close();
  // Waits until the processing task has ended.
  boost::asio::awaitable<void> join();
  // "{flow} | {id} | est {} sent {} rcvd {} refcount {}[ PROTECTED:{node}]"
  std::string debug_print(Timestamp now) const;
  std::string debug_string() const;

  // Changed by the connection table under its lock only.
  void adjust_ref_count(bool raise) { raise ? ++ref_count_ : --ref_count_; }

  struct Stats;

 private:
  NetworkConnection() = default;

  std::uint64_t connection_id_ = 0;
  std::optional<DialInfo> opt_dial_info_;
  Flow flow_;
  MustJoinHandle<void> processor_;
  Timestamp established_time_ = 0;
  std::shared_ptr<Stats> stats_;
  std::optional<SendQueueSender> sender_;
  std::optional<StopSource> stop_source_;
  ConnectionNodeRefPtr protected_nr_;
  std::uint64_t ref_count_ = 0;
  std::shared_ptr<std::atomic<bool>> protected_;
  std::shared_ptr<std::atomic<bool>> dead_;
  ConnectionDirection direction_ = ConnectionDirection::Out;
  std::shared_ptr<ConnectionSpeakers> speakers_;
};

}  // namespace brisel
