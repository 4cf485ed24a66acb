#pragma once
// Liveness probes and the one task that runs them. Producers (the routing domains, route tests,
// route keepalives) hand batches of probes to the routing table's queue; the processor drops
// duplicates, queues the rest by kind and priority, runs a bounded number of each kind at once as
// status questions and hands each result to the probe's completion handler.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

// Where a probe's status question goes: a known node directly (under its reference's filter and
// sequencing), or a private route reached through a safety selection. The RPC processor turns it
// into its own destination.
struct PingNodeTarget {
  FilteredNodeRef node;
  SafetySelection safety_selection;
};
struct PingRouteTarget {
  std::shared_ptr<const PrivateRoute> private_route;
  SafetySelection safety_selection;
};
struct PingDestination {
  std::variant<PingNodeTarget, PingRouteTarget> value;

  static PingDestination node(FilteredNodeRef node, SafetySelection safety = Sequencing::PreferUnordered) {
    return {PingNodeTarget{std::move(node), std::move(safety)}};
  }
  static PingDestination private_route(std::shared_ptr<const PrivateRoute> route, SafetySelection safety) {
    return {PingRouteTarget{std::move(route), std::move(safety)}};
  }
  const SafetySelection& safety_selection() const;
  // Same entry with the same filter and sequencing, or the same route key and route; and the same
  // safety selection.
  friend bool operator==(const PingDestination& a, const PingDestination& b);
};
std::size_t hash_value(const PingDestination& d);
// "Direct { node: ..., safety_selection: ... }" or "PrivateRoute { key: ..., safety_selection: ... }".
std::string debug_form(const PingDestination& d, bool alternate = false);

enum class PingValidationKind : std::uint8_t { Keepalive = 0, RouteTest = 1, Reliability = 2 };
// How many probes of a kind run at once: 32 reliability pings, 4 of every other kind.
std::size_t ping_validation_limit(std::uint8_t kind);

struct PingValidationKey {
  struct Ping {
    PingDestination destination;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Route {
    RouteId route_id;
    std::uint64_t index = 0;
    friend bool operator==(const Route&, const Route&) = default;
  };
  std::variant<Ping, Route> value;

  static PingValidationKey ping(PingDestination d) { return {Ping{std::move(d)}}; }
  static PingValidationKey route(RouteId id, std::uint64_t index) { return {Route{std::move(id), index}}; }
  friend bool operator==(const PingValidationKey&, const PingValidationKey&) = default;
};
struct PingValidationKeyHash {
  std::size_t operator()(const PingValidationKey& k) const;
};
// "Ping({destination})" or "Route({route id} #{index})"; the alternate flag reaches the inner value.
std::string display(const PingValidationKey& k, bool alternate = false);

// The four ends of a status question.
struct PingAnswered {};
// The question left the node and no answer came: the flow it left on, else the dial info its
// contact method used, when known.
struct PingNoAnswer {
  std::optional<UniqueFlow> flow;
  std::optional<DialInfo> contact_dial_info;
};
// The send failed without a value; the network result's text ("Timeout", "NoConnection" ...).
struct PingNotSent {
  std::string network_result;
};
using PingStatusResult = std::variant<RPCError, PingAnswered, PingNoAnswer, PingNotSent>;

struct PingValidation;
// Called at most once, on the processor's task, with the question's end; returns follow-up probes.
using PingValidationCallback =
    std::move_only_function<std::vector<PingValidation>(const BriselComponentRegistry&, PingStatusResult)>;

struct PingValidation {
  PingDestination destination;
  PingValidationKey key;
  std::uint64_t priority = 0;
  PingValidationCallback callback;
  std::uint8_t kind = static_cast<std::uint8_t>(PingValidationKind::Reliability);
};

struct PingValidationBatch {
  std::string name;
  std::vector<PingValidation> validations;
};

// The status question a probe sends. The RPC processor implements it; the processor finds it in
// the registry by this interface.
class PingStatusCallAPI {
 public:
  virtual ~PingStatusCallAPI() = default;
  virtual boost::asio::awaitable<PingStatusResult> rpc_call_status(const PingDestination& destination) = 0;
};

// An unbounded multi-producer queue of batches with one receiving end.
class PingValidationQueue {
 public:
  struct State;
  enum class Wake : std::uint8_t { Batch, Interrupted, Stopped };
  class Sender;
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state);
    ~Receiver();
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    std::optional<PingValidationBatch> try_receive();
    // The next batch; nothing once the stop token fired.
    boost::asio::awaitable<std::optional<PingValidationBatch>> receive(StopToken stop);
    // Waits for a batch (left in the queue), an interruption or the stop.
    boost::asio::awaitable<Wake> wait(StopToken stop);
    // A sending end on the same queue (the processor's runs wake it through it).
    Sender sender() const;

   private:
    std::shared_ptr<State> state_;
  };
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // False when no receiving end exists any more.
    bool send(PingValidationBatch batch) const;
    // Wakes the receiver without a batch.
    void interrupt() const;

   private:
    std::shared_ptr<State> state_;
  };
  // A new queue: its sending and receiving ends.
  static std::pair<Sender, Receiver> make();
};

// The processor's bookkeeping, owned by its task alone.
class PingValidationState {
 public:
  // Drops an item whose key is queued or running; otherwise queues it. True when queued.
  bool admit(PingValidation item);
  // Takes what may start now: kinds in ascending order, each up to its free slots, lowest
  // priority value first and oldest first within one; their keys move to the running set.
  std::vector<PingValidation> dispatch();
  // A run ended: its key leaves the running set and its kind's count drops (never below zero).
  void finished(const PingValidationKey& key, std::uint8_t kind);
  std::size_t queued_count() const;
  std::size_t in_flight_count() const;
  std::size_t in_flight_count(std::uint8_t kind) const;

 private:
  std::unordered_set<PingValidationKey, PingValidationKeyHash> queued_;
  std::unordered_set<PingValidationKey, PingValidationKeyHash> in_flight_;
  std::map<std::uint8_t, std::map<std::uint64_t, std::deque<PingValidation>>> queues_;
  std::map<std::uint8_t, std::size_t> in_flight_counts_;
};

// The processor: runs until the stop token fires or the queue's senders are gone. Logs
// "Ping validation processor stopped. {} queued, {} in-flight remaining." and discards both.
boost::asio::awaitable<void> ping_validation_processor(BriselComponentRegistry registry,
                                                       PingValidationQueue::Receiver receiver, StopToken stop);

}  // namespace brisel
