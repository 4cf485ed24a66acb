#pragma once
// What the RPC operations' outbound calls hand back, and the small tools their handlers share:
// the per-source rate limit of FindNode answers and the own-address check of a status answer.
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

// What a status answer said about this node: the address the target saw, and what the same
// target reported before under the same key when that differed.
struct StatusSenderInfo {
  std::optional<SocketAddress> opt_sender_info;
  std::optional<SocketAddress> opt_previous_sender_info;
};

// The target answered.
struct StatusAnswered {
  // The flow the question went out on.
  UniqueFlow unique_flow;
  RPCSendDataResult send_data_result;
  TimestampDuration latency = 0;
  StatusSenderInfo sender_info;
};
// The question left the node and no status answer came in time.
struct StatusNoAnswer {
  RPCSendDataResult send_data_result;
};
// The question never left: why.
struct StatusNotSent {
  NetworkResult<void> network_result;
};
using StatusCallResult = std::variant<StatusAnswered, StatusNoAnswer, StatusNotSent>;

struct FindNodeAnswer {
  TimestampDuration latency = 0;
  std::vector<PeerInfoPtr> peers;
};

// How many of a FindNode answer's peers (closest first, `weights` about each one's encoded size)
// it lists to leave in an envelope of at most `max_envelope` bytes; `envelope(k)` measures the
// answer listing the first k (none when it cannot be made). A few measures, not one per length:
// the whole list, none, and next to the estimate between them.
std::size_t find_node_peers_within(const std::vector<std::size_t>& weights, std::size_t max_envelope,
                                   const std::function<std::optional<std::size_t>(std::size_t)>& envelope);

// At most `per_key` events per key and `total` over all keys in each window of `window_us`
// (injected steady clock). Keys are dropped once their window has passed, so the table holds at
// most the keys seen in one window.
class RateWindowLimiter {
 public:
  RateWindowLimiter(std::uint32_t per_key, std::uint32_t total, std::uint64_t window_us, MonotonicClock clock);
  // True when the event may go ahead (and is counted); false when a limit is reached.
  bool allow(const std::string& key);
  // Events refused so far.
  std::uint64_t refused() const;

 private:
  std::uint32_t per_key_;
  std::uint32_t total_;
  std::uint64_t window_us_;
  MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::uint64_t window_start_ = 0;
  std::uint32_t total_count_ = 0;
  std::map<std::string, std::uint32_t> counts_;
  std::uint64_t refused_ = 0;
};

// The routed operations this node passed on as a hop of a sender's safety route, by the route's key
// and the operation's nonce, neither of which a hop changes. A safety route's layers are all its
// sender's, as many as fit a message, and may name this node again and again between other
// nodes': each pass would send the whole operation on once more. An honest safety route names a
// node once. The oldest is forgotten past `capacity`.
class PassedOnRoutedOperations {
 public:
  explicit PassedOnRoutedOperations(std::size_t capacity) : capacity_(capacity) {}
  // True the first time; false for an operation passed on before under that key.
  bool first_pass(const PublicKey& safety_route_key, const Nonce& nonce);
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // The key's kind and bytes, then the nonce's.
  std::set<std::string> keys_;
  std::deque<std::set<std::string>::iterator> order_;
};

// The UDP addresses at which a node has answered a question this node sent it there, so the node
// is known to receive at that address: a datagram's source alone is only its sender's claim.
// Keyed on (node id, address and port); entries last `keep_us` after the latest answer. Only
// answers to this node's own questions fill it, and one address block (an IPv4 address, an IPv6
// /56) keeps at most `per_block` entries, the oldest giving way first, so nodes minted behind one
// block cannot push out everyone else's. Every question over UDP and every send looks here: keys
// are fixed-size bytes, and each block keeps its own age order beside the table's, so a new entry
// costs O(log n) however the table is filled.
class AnsweredAddresses {
 public:
  AnsweredAddresses(std::size_t capacity, std::size_t per_block, std::uint64_t keep_us)
      : capacity_(capacity), per_block_(per_block), keep_us_(keep_us) {}
  AnsweredAddresses(const AnsweredAddresses&) = delete;
  AnsweredAddresses& operator=(const AnsweredAddresses&) = delete;
  void record(const NodeId& node, const SocketAddress& at, std::uint64_t now_us);
  bool answered(const NodeId& node, const SocketAddress& at, std::uint64_t now_us) const;
  // Whether the node answered at any port of `host`: its host is shown to be the node's, so a
  // stream dial info there reaches the node, not a bystander.
  bool answered_at_host(const NodeId& node, const Address& host, std::uint64_t now_us) const;
  std::size_t size() const;

 private:
  // The node id's kind and 32 bytes, the host's family and octets, then the port (big-endian):
  // every port of one node's host lies in one run of the order.
  static constexpr std::size_t kNodeIdBytes = 32;
  static constexpr std::size_t kHostKeyBytes = 4 + kNodeIdBytes + 1 + 16;
  using Key = std::array<std::uint8_t, kHostKeyBytes + 2>;
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const { return std::memcmp(a.data(), b.data(), a.size()) < 0; }
  };
  struct Entry;
  using Slot = std::pair<const Key, Entry>;
  // An entry's neighbours in one age order.
  struct Links {
    Slot* older = nullptr;
    Slot* newer = nullptr;
  };
  struct Entry {
    std::uint64_t at_us = 0;
    std::uint64_t block = 0;
    Links in_table;
    Links in_block;
  };
  // Entries by the time of their latest answer, oldest first.
  struct AgeOrder {
    Slot* oldest = nullptr;
    Slot* newest = nullptr;
    std::size_t size = 0;
  };
  // None for a node id of another length than this node's cryptosystem gives (never recorded).
  static std::optional<Key> key_of(const NodeId& node, const Address& host, std::uint16_t port);
  static void link(AgeOrder& order, Links Entry::*links, Slot* slot);
  static void unlink(AgeOrder& order, Links Entry::*links, Slot* slot);
  bool fresh(const Entry& entry, std::uint64_t now_us) const {
    return now_us >= entry.at_us && now_us - entry.at_us <= keep_us_;
  }
  void erase_locked(Slot* slot);
  std::size_t capacity_;
  std::size_t per_block_;
  std::uint64_t keep_us_;
  mutable std::mutex mutex_;
  std::map<Key, Entry, KeyLess> entries_;
  AgeOrder by_age_;
  // Each block's own age order (the block: the family and an IPv4 address or an IPv6 /56).
  std::map<std::uint64_t, AgeOrder> blocks_;
};

// App calls waiting for the application at once, beyond which new ones are refused.
inline constexpr std::uint32_t kMaxPendingAppCalls = 64;
// The share of them one source may hold: the address block a call arrived from, the node that
// delivered it and the route it was sent over each count, since node ids and routes cost nothing.
inline constexpr std::uint32_t kMaxPendingAppCallsPerSource = 16;

// Places held at once: at most `total` over all holders and `per_key` under each key (or the
// limit `key_limits` gives that key); a holder counts under every key it names. The table holds
// only keys with a place held.
class HeldPlaces {
 public:
  HeldPlaces(std::uint32_t total, std::uint32_t per_key,
             std::map<std::string, std::uint32_t, std::less<>> key_limits = {})
      : total_(total), per_key_(per_key), key_limits_(std::move(key_limits)) {}
  // False (nothing taken) when the total or any of the keys is at its limit.
  bool take(const std::vector<std::string>& keys);
  void release(const std::vector<std::string>& keys);
  std::uint32_t held() const;

 private:
  std::uint32_t total_;
  std::uint32_t per_key_;
  std::map<std::string, std::uint32_t, std::less<>> key_limits_;
  mutable std::mutex mutex_;
  std::uint32_t held_ = 0;
  std::map<std::string, std::uint32_t, std::less<>> counts_;
};

// Whether a status answer's report of this node's address may be believed: with a port, an
// address of the family of the flow the question went out on, and inside the exchange's routing
// domain (the caller takes it only from the target, straight, over any of its flows).
bool sender_info_acceptable(const SocketAddress& reported, const Flow& flow, RoutingDomain domain,
                            const RPCRoutingTableAccess& table);

}  // namespace brisel
