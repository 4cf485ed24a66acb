#pragma once
// Route tests: status questions sent through the node's own route sets (a loopback back to the
// node over a private route built for the test) and to other nodes' cached private routes, what
// their ends mean for the routes, and the accounting of questions that got no answer.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/routing_table/route_spec_store/route_test_store.hpp"
#include "brisel-core/src/routing_table/tasks/ping_validation.hpp"

namespace brisel {

class RoutingTable;

// What lost-question accounting and the route test ends ask of the network manager's online
// detector. The network manager implements it; it is found in the registry by this interface.
class OnlineStateAPI {
 public:
  virtual ~OnlineStateAPI() = default;
  // The domain's offline flag; false for LocalNetwork and for a domain with no record.
  virtual bool domain_is_offline(RoutingDomain domain) const = 0;
  // When the domain last came back online, if that is at most 120 s before `now` and no
  // detection is pending; nothing for LocalNetwork.
  virtual std::optional<Timestamp> domain_back_online_ts(RoutingDomain domain, Timestamp now) const = 0;
  // A lost question over a flow, with the ids of the nodes involved; may switch the domain offline.
  virtual void report_lost_question(RoutingDomain domain, std::vector<NodeId> node_ids, const PeerAddress& remote,
                                    bool unordered) = 0;
};

// The private route a loopback test sends its question to.
struct TestPrivateRoute {
  PublicKey route_public_key;
  std::shared_ptr<const PrivateRoute> private_route;
  std::uint64_t hop_count = 0;
};

// Assembles the test private route of an allocated route set; nothing when it cannot be tested
// now (gone, not yet published, an assembly error). A key the store no longer knows releases the set.
boost::asio::awaitable<std::optional<TestPrivateRoute>> test_private_route(std::shared_ptr<RouteTestStore> store,
                                                                           RouteId route_id);

// One loopback probe per ordering of the target (Unordered first), keys Route(id, 0), (id, 1) ...;
// records the test as sent once the test private route was built.
boost::asio::awaitable<std::vector<PingValidation>> build_route_probes(std::shared_ptr<RouteTestStore> store,
                                                                      Timestamp cur_ts, RouteProbeTarget target,
                                                                      std::uint64_t priority);

// The probe of a cached remote private route, or nothing when the cache no longer holds it. It is
// the routing table's route-test validation too: beside the destination, kind and completion it
// carries the route key and priority the ping validation processor orders and matches pings by,
// and the loopback probes above build their own private-route destinations and completions.
std::optional<PingValidation> build_remote_route_test(const std::shared_ptr<RouteTestStore>& store, const RouteId& id,
                                                      Timestamp cur_ts, std::uint64_t priority);

// Builds the probes of every listed route and queues them as one "RouteTest" batch.
boost::asio::awaitable<void> test_routes(RoutingTable& table, std::vector<RouteId> route_ids, Timestamp cur_ts,
                                         std::uint64_t priority);

// The completion handlers of the two kinds of route test.
struct RouteLoopbackOutcome {
  std::vector<NodeRef> hop_node_refs;
  PublicKey route_public_key;
  RouteId route_id;
  Ordering ordering = Ordering::Unordered;
};
PingValidationCallback route_loopback_outcome_handler(std::shared_ptr<RouteTestStore> store, RouteLoopbackOutcome state);
PingValidationCallback remote_route_test_outcome_handler(std::shared_ptr<RouteTestStore> store, RouteId route_id);

// The transport of a no-answer end: the flow's, else the contact method's dial info's.
std::optional<TransportKey> no_answer_transport(const PingNoAnswer& outcome);
// "UDP/IPV4".
std::string transport_text(const TransportKey& t);

// A question that got no answer, as the RPC processor hands it over.
struct LostQuestion {
  NodeRef target;
  // The target's best routing domain under the question's filter (a direct question).
  std::optional<RoutingDomain> target_routing_domain;
  // The flow the question left on, when it was sent.
  std::optional<UniqueFlow> flow;
  std::optional<LostQuestionRoute> safety_route;
  std::optional<LostQuestionRoute> remote_private_route;
  std::optional<LostQuestionRoute> reply_private_route;
};

// Charges a lost question to what carried it, feeds the online detector and, for a question over
// an own safety route, tests that route at once.
boost::asio::awaitable<void> record_lost_question(RoutingTable& table, LostQuestion question);

}  // namespace brisel
