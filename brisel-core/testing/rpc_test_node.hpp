#pragma once
// An RPC processor in a registry of its own on a multi-threaded runtime, a stand-in for the
// routing table's node references, and an asynchronous gate that tests open from their thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <tuple>
#include <vector>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::testing {

// What the stand-in references to one node share: its peer infos, usability and statistics.
struct FakeNodeEntry {
  std::mutex mutex;
  PeerInfoPtr peer_infos[2];
  bool usable = true;
  // Judged alive (has answered this node); as `usable` when not set.
  std::optional<bool> alive;
  // Judged reliable (answering steadily); as `alive` when not set.
  std::optional<bool> reliable;
  Timestamp seen_our_node_info_ts[2] = {0, 0};
  // Node status reported, per routing domain.
  bool node_status[2] = {false, false};
  // Addresses the node reported for this node, by (domain, address type, protocol type).
  std::map<std::tuple<RoutingDomain, AddressType, ProtocolType>, SocketAddress> last_sender_info;
  int questions_rcvd = 0;
  std::vector<RPCTransportType> question_transports;
  int failed_to_send = 0;
  int unreachable = 0;
  int last_flow_clears = 0;
  int all_flow_clears = 0;
  // Transports whose last flow alone was forgotten, in order.
  std::vector<RPCTransportType> transport_flow_clears;
  int messages_sent = 0;
  int answers_sent = 0;
  int answers_rcvd = 0;
  int questions_lost = 0;
  std::optional<Timestamp> last_question_ts;
  // Route answers recorded: the route's key and the answer's size, in order.
  std::vector<std::pair<PublicKey, std::uint64_t>> route_answers;
};

// A node reference with fixed ids, filter and best routing domain.
class FakeRPCNodeRef final : public RPCNodeRef {
 public:
  FakeRPCNodeRef(NodeIdGroup ids, RoutingDomainSet domains, std::optional<RoutingDomain> best,
                 Sequencing sequencing = Sequencing::PreferUnordered,
                 std::shared_ptr<FakeNodeEntry> entry = std::make_shared<FakeNodeEntry>(),
                 ProtocolTypeSet protocols = ProtocolTypeSet::all(), AddressTypeSet addresses = AddressTypeSet::all())
      : FakeRPCNodeRef(std::make_shared<const NodeIdGroup>(std::move(ids)), domains, best, sequencing, std::move(entry),
                       protocols, addresses) {}
  // Filtered copies share the ids, which never change: a filter costs one object, not a copy of
  // every id.
  FakeRPCNodeRef(std::shared_ptr<const NodeIdGroup> ids, RoutingDomainSet domains, std::optional<RoutingDomain> best,
                 Sequencing sequencing, std::shared_ptr<FakeNodeEntry> entry, ProtocolTypeSet protocols,
                 AddressTypeSet addresses)
      : ids_(std::move(ids)),
        domains_(domains),
        best_(best),
        sequencing_(sequencing),
        entry_(std::move(entry)),
        protocols_(protocols),
        addresses_(addresses) {}
  NodeIdGroup node_ids() const override { return *ids_; }
  RoutingDomainSet routing_domain_set() const override { return domains_; }
  Sequencing sequencing() const override { return sequencing_; }
  std::optional<RoutingDomain> best_routing_domain() const override;
  std::optional<Timestamp> set_seen_our_node_info_ts(RoutingDomain domain, Timestamp ts) const override;
  void stats_question_rcvd(Timestamp ts, std::uint64_t bytes, RPCTransportType transport) const override;
  std::string debug_string(bool alternate = false) const override;
  ProtocolTypeSet protocol_type_set() const override { return protocols_; }
  AddressTypeSet address_type_set() const override { return addresses_; }
  RPCNodeRefPtr with_filter(RoutingDomainSet domains, ProtocolTypeSet protocols, AddressTypeSet addresses,
                            Sequencing sequencing) const override;
  std::optional<NodeId> best_node_id() const override;
  PeerInfoPtr peer_info(RoutingDomain domain) const override;
  std::optional<PublicKey> public_key_for_routing_domain(RoutingDomain domain) const override;
  Timestamp seen_our_node_info_ts(RoutingDomain domain) const override;
  bool is_usable(Timestamp now) const override;
  bool is_alive(Timestamp now) const override;
  bool is_reliable(Timestamp now) const override;
  void update_node_status(RoutingDomain domain) const override;
  std::optional<SocketAddress> report_sender_info(RoutingDomain domain, AddressType address_type,
                                                  ProtocolType protocol_type,
                                                  const SocketAddress& address) const override;
  void stats_failed_to_send(Timestamp send_ts, RPCTransportType transport, bool question) const override;
  void stats_unreachable() const override;
  void clear_last_flows(bool all) const override;
  void clear_last_flow(RPCTransportType transport) const override;
  void stats_message_sent(Timestamp send_ts, std::uint64_t bytes, bool expects_answer,
                          RPCTransportType transport) const override;
  void stats_answer_sent(std::uint64_t bytes, RPCTransportType transport) const override;
  void stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, std::uint64_t bytes,
                         RPCTransportType transport) const override;
  void stats_question_lost(Timestamp send_ts, std::optional<RPCTransportType> transport) const override;
  void record_route_answer(const PublicKey& route, Timestamp send_ts, Timestamp recv_ts,
                           std::uint64_t bytes) const override;

  int questions_rcvd() const;
  const std::shared_ptr<FakeNodeEntry>& entry() const { return entry_; }
  // Reachable in `domain` with this peer info (null: unknown there).
  void set_peer_info(RoutingDomain domain, PeerInfoPtr pi) const;
  // Without a best domain the node has no routing domain.
  void set_best(std::optional<RoutingDomain> best) { best_ = best; }

 private:
  std::shared_ptr<const NodeIdGroup> ids_;
  RoutingDomainSet domains_;
  std::optional<RoutingDomain> best_;
  Sequencing sequencing_;
  std::shared_ptr<FakeNodeEntry> entry_;
  ProtocolTypeSet protocols_;
  AddressTypeSet addresses_;
};

// A BRS0 node id of 32 bytes, all `fill`.
NodeId rpc_test_node_id(std::uint8_t fill);
// A reference to that node filtered to exactly `domain`.
RPCNodeRefPtr rpc_test_node_ref(std::uint8_t fill, RoutingDomain domain = RoutingDomain::PublicInternet);
// An envelope header from node `from` to node `to`.
EnvelopeENV0 rpc_test_envelope(std::uint8_t from, std::uint8_t to);

// Opens once; tasks wait for it without blocking a thread.
class RpcGate {
 public:
  RpcGate();
  boost::asio::awaitable<void> wait();
  void open();

 private:
  std::optional<RPCQueue<int>::Sender> sender_;
  std::optional<RPCQueue<int>::Receiver> receiver_;
};

// Bounded wait of a test thread for a future (5 s): false when it did not become ready.
template <class T>
bool rpc_ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

struct RpcTestNode {
  // `extra` registers further components (doubles) before the processor.
  explicit RpcTestNode(RPCProcessorOptions options = {}, std::size_t threads = 4,
                       std::function<void(BriselComponentRegistry&)> extra = {});
  ~RpcTestNode();
  RpcTestNode(const RpcTestNode&) = delete;
  RpcTestNode& operator=(const RpcTestNode&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  // Starts the processor on the runtime (its workers are tasks there).
  ComponentResult start_rpc() {
    return runtime.block_on([](std::shared_ptr<RPCProcessor> p) -> boost::asio::awaitable<ComponentResult> {
      co_return p->startup();
    }(rpc));
  }
  // Starts `task` on the runtime; its result arrives in the future.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    auto wrapper = [](boost::asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(t);
          p->set_value();
        } else {
          p->set_value(co_await std::move(t));
        }
      } catch (...) {
        p->set_exception(std::current_exception());
      }
    };
    runtime.block_on([](boost::asio::awaitable<void> w) -> boost::asio::awaitable<void> {
      spawn_detached(std::move(w));
      co_return;
    }(wrapper(std::move(task), promise)));
    return f;
  }

  Runtime runtime;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<RPCProcessor> rpc;
};

// A steady clock the test moves.
struct RpcTestClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  MonotonicClock clock() const {
    return [n = now] { return n->load(); };
  }
  void advance(std::uint64_t us) const { *now += us; }
};

// Holds the calling runtime thread until work handed to its runtime from outside has run, and
// reports whether it ran within 5 s. Only the runtime's other thread can run that work, so
// everything queued for any thread before it, a task woken by a plain wake, has run there by then;
// a task woken as a continuation of this thread's work stays in this thread's own queue, and waits
// for this thread. (Work from outside wakes the other thread however the runtime's scheduler is
// set up, so the hold does not depend on it.)
inline bool hold_until_posted_work_runs_elsewhere() {
  struct Latch {
    std::mutex mutex;
    std::condition_variable ran_cv;
    bool ran = false;
  };
  auto latch = std::make_shared<Latch>();
  std::thread outside([executor = current_executor(), latch] {
    boost::asio::post(executor, [latch] {
      {
        std::lock_guard lock(latch->mutex);
        latch->ran = true;
      }
      latch->ran_cv.notify_all();
    });
  });
  outside.join();
  std::unique_lock lock(latch->mutex);
  return latch->ran_cv.wait_for(lock, std::chrono::seconds(5), [&] { return latch->ran; });
}

}  // namespace brisel::testing
