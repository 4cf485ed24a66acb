#pragma once
// Doubles for the routing table's probes and route tests: a status caller whose questions wait
// until the test ends them (or end at once with a set result), an online detector with settable
// state that records lost-question reports, and a route store with scripted route sets, remote
// routes and assembly results that journals every call.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_test_store.hpp"
#include "brisel-core/src/routing_table/tasks/route_tests.hpp"
#include "brisel-core/testing/quiet_component.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel::testing {

struct ProbeScript {
  struct Call {
    PingDestination destination;
    std::shared_ptr<brisel::detail::WaitNode> node;
    std::optional<PingStatusResult> result;
  };
  std::mutex mutex;
  std::condition_variable changed;
  // Every status question, in the order asked.
  std::deque<Call> calls;
  // When set, questions end at once with this result.
  std::optional<PingStatusResult> immediate;

  bool offline = false;
  std::optional<Timestamp> back_online_ts;
  // "report <domain> <node count> <UDP|TCP|WS>" per lost-question report.
  std::vector<std::string> journal;

  // Waits (at most 10 s) until `n` questions were asked; false on time-out.
  bool wait_calls(std::size_t n);
  // Ends question `index` with `result`.
  void complete(std::size_t index, PingStatusResult result);
  std::size_t call_count();
};

class ScriptedProbeServices final : public QuietComponent, public PingStatusCallAPI, public OnlineStateAPI {
 public:
  ScriptedProbeServices(const BriselComponentRegistry& r, std::shared_ptr<ProbeScript> s)
      : QuietComponent(r, "ProbeServices"), script_(std::move(s)) {}

  boost::asio::awaitable<PingStatusResult> rpc_call_status(const PingDestination& destination) override;
  bool domain_is_offline(RoutingDomain domain) const override;
  std::optional<Timestamp> domain_back_online_ts(RoutingDomain domain, Timestamp now) const override;
  void report_lost_question(RoutingDomain domain, std::vector<NodeId> node_ids, const PeerAddress& remote,
                            bool unordered) override;

 private:
  std::shared_ptr<ProbeScript> script_;
};

// A route store with scripted content. Statistics are kept per route key as the test reads them.
class RtRouteStoreDouble final : public RouteTestStore {
 public:
  struct RouteSet {
    RouteSetProbeInfo info;
    // Assembly outcomes in order; once used up, a route with the set's key.
    std::deque<APIResult<std::shared_ptr<const PrivateRoute>>> assembly;
    bool worked = false;  // some ordering has a last valid time: the short form is assembled
  };
  struct Stats {
    std::map<Ordering, std::uint32_t> failure_count;
    std::map<Ordering, Timestamp> last_valid_ts;
    std::map<Ordering, std::uint32_t> lost_questions;
    std::uint32_t tests_sent = 0;
    bool dead = false;
  };

  mutable std::mutex mutex;
  std::map<RouteId, RouteSet> route_sets;
  std::map<PublicKey, RouteId> id_by_key;
  // Remote private routes with the time of their last use.
  std::map<RouteId, std::pair<std::shared_ptr<const PrivateRoute>, Timestamp>> remote_routes;
  std::map<PublicKey, Stats> stats;
  std::uint64_t default_hops = 2;
  // "assemble <key> full|short|auto", "release <id>", "sent <key>", "success <key> <ordering>",
  // "failure <key> <ordering>", "dead? <key>", "lost <id> <remote|own> <ordering>", "roll transfers",
  // "roll answers".
  std::vector<std::string> journal;

  void add_route_set(const RouteId& id, RouteSetProbeInfo info);
  std::vector<std::string> take_journal();

  std::optional<RouteSetProbeInfo> lookup_route_set_probe_info(const RouteId& id) const override;
  std::shared_ptr<const PrivateRoute> remote_route_cache_lookup(const RouteId& id, Timestamp cur_ts) override;
  std::uint64_t default_route_hop_count() const override { return default_hops; }
  boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> assemble_private_route(
      PublicKey key, std::optional<bool> full) override;
  void release_route(const RouteId& id) override;
  void record_test_sent(const PublicKey& key, OrderingSet orderings, Timestamp cur_ts) override;
  void record_test_success(const PublicKey& key, Ordering ordering, Timestamp cur_ts) override;
  void record_test_failure(const PublicKey& key, Ordering ordering) override;
  void mark_dead_route_for_release(const PublicKey& key) override;
  void record_question_lost(const LostQuestionRoute& route, bool remote, Ordering ordering) override;
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts) override;
  void roll_answers(Timestamp cur_ts) override;

 private:
  void note(std::string s) { journal.push_back(std::move(s)); }
};

// A probe of route `route` (its key bytes all `route`) with the given index, kind and priority,
// sent to a private route of that key.
PingValidation route_probe(std::uint8_t route, std::uint64_t index, PingValidationKind kind, std::uint64_t priority,
                           PingValidationCallback callback = {});
RouteId route_id_of(std::uint8_t b);
PublicKey route_key_of(std::uint8_t b);

}  // namespace brisel::testing
