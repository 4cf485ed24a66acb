#pragma once
// What route tests, lost-question accounting and the statistics roll-ups ask of the route spec
// store: the probe data of an allocated route set, the remote private route cache, the assembly of
// a private route, releases, and the route statistics updates. The store implements it; tests use
// a scripted double.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/privacy.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"

namespace brisel {

// What a probe needs of an allocated route set.
struct RouteSetProbeInfo {
  std::vector<NodeRef> hop_node_refs;  // hop order
  PublicKey first_route_key;
  OrderingSet orderings;
};

// The input of one probe build: the route set, the orderings to probe, and whether the probes are
// keepalives.
struct RouteProbeTarget {
  RouteId route_id;
  OrderingSet orderings;
  bool keepalive = false;
};

// A route a lost question used (an own safety or reply route, or a remote private route): its id
// and hops as captured when the question was given up, and the key it was used by.
struct LostQuestionRoute : RouteTestHops {
  PublicKey key;
};

class RouteTestStore {
 public:
  virtual ~RouteTestStore() = default;

  // The allocated route set with that id, when it holds at least one route.
  virtual std::optional<RouteSetProbeInfo> lookup_route_set_probe_info(const RouteId& id) const = 0;
  // The cached remote private route, when used less than 300 s before `cur_ts`; a hit counts as a
  // use (its last-used time becomes `cur_ts`).
  virtual std::shared_ptr<const PrivateRoute> remote_route_cache_lookup(const RouteId& id, Timestamp cur_ts) = 0;
  virtual std::uint64_t default_route_hop_count() const = 0;
  // The private route of an allocated route key; `full` empty lets the store pick the form.
  virtual boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> assemble_private_route(
      PublicKey key, std::optional<bool> full) = 0;
  // Releases the route with that id: a recently used remote route leaves the cache, otherwise the
  // allocated route set is released.
  virtual void release_route(const RouteId& id) = 0;

  // Statistics of the allocated route set that holds `key`; an own public key or a key of no
  // allocated set records nothing.
  virtual void record_test_sent(const PublicKey& key, OrderingSet orderings, Timestamp cur_ts) = 0;
  virtual void record_test_success(const PublicKey& key, Ordering ordering, Timestamp cur_ts) = 0;
  virtual void record_test_failure(const PublicKey& key, Ordering ordering) = 0;
  // Marks the set dead when every ordering of it has failed, and releases it once nothing holds it.
  virtual void mark_dead_route_for_release(const PublicKey& key) = 0;
  // A question lost on a route (`remote`: another node's private route).
  virtual void record_question_lost(const LostQuestionRoute& route, bool remote, Ordering ordering) = 0;

  // The roll-ups of every route's transfer and answer accounting.
  virtual void roll_transfers(Timestamp last_ts, Timestamp cur_ts) = 0;
  virtual void roll_answers(Timestamp cur_ts) = 0;
};

}  // namespace brisel
