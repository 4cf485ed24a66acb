/*
 * Lets a test drive probing and route testing step by step, with scripted answers in place of the
 * network and a real route store. A status question adds an entry to the shared ProbeScript and
 * suspends; the test sees it with wait_calls and ends it with complete, which hands the result
 * back through that entry. The route store double resolves a route key to its set through
 * id_by_key, and its assembly, release, record and roll calls leave journal lines while the two
 * lookups leave none. Each double guards its state with one mutex, so the test and the code under
 * test may run on different threads.
 */
#include "brisel-core/testing/rt_probe_doubles.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"

namespace brisel::testing {

// Counts questions since the script was made, finished ones included, because entries stay in
// calls after they end. A second wait therefore needs the running total, not the number of new
// questions.
bool ProbeScript::wait_calls(std::size_t n) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
}

// The question must already have been asked: at() throws for an index not yet in calls.
void ProbeScript::complete(std::size_t index, PingStatusResult result) {
  std::shared_ptr<detail::WaitNode> node;
  {
    std::lock_guard lock(mutex);
    auto& call = calls.at(index);
    call.result = std::move(result);
    node = call.node;
  }
  // The result is stored before the wake because the resumed coroutine dereferences it. Waking
  // after the lock is released keeps that coroutine from running into a mutex still held here.
  node->wake();
}

std::size_t ProbeScript::call_count() {
  std::lock_guard lock(mutex);
  return calls.size();
}

boost::asio::awaitable<PingStatusResult> ScriptedProbeServices::rpc_call_status(const PingDestination& destination) {
  auto script = script_;
  auto node = detail::WaitNode::make();
  std::size_t index = 0;
  {
    std::lock_guard lock(script->mutex);
    // The size before the push is this question's own slot, and it stays valid because entries are
    // only appended.
    index = script->calls.size();
    script->calls.push_back(ProbeScript::Call{destination, node, std::nullopt});
    // Here the wake comes before the wait below, so this path relies on the node keeping an early
    // wake.
    if (script->immediate) {
      script->calls.back().result = *script->immediate;
      node->wake();
    }
  }
  script->changed.notify_all();
  // No lock is held while suspended; otherwise complete could never store the result.
  if (!co_await node->wait()) co_return RPCError::internal("cancelled");
  std::lock_guard lock(script->mutex);
  co_return std::move(*script->calls.at(index).result);
}

bool ScriptedProbeServices::domain_is_offline(RoutingDomain domain) const {
  std::lock_guard lock(script_->mutex);
  // Only PublicInternet follows the offline flag; any other domain always counts as online.
  return domain == RoutingDomain::PublicInternet && script_->offline;
}

std::optional<Timestamp> ScriptedProbeServices::domain_back_online_ts(RoutingDomain domain, Timestamp now) const {
  std::lock_guard lock(script_->mutex);
  if (domain == RoutingDomain::LocalNetwork || !script_->back_online_ts) return std::nullopt;
  // The first comparison keeps the difference from going below zero when now is earlier. With a
  // back-online time of 1000, a now of 120'001'000 still returns it and 120'001'001 returns none.
  if (now > *script_->back_online_ts && now - *script_->back_online_ts > 120'000'000) return std::nullopt;
  return script_->back_online_ts;
}

void ScriptedProbeServices::report_lost_question(RoutingDomain domain, std::vector<NodeId> node_ids,
                                                 const PeerAddress& remote, bool) {
  std::lock_guard lock(script_->mutex);
  script_->journal.push_back(fmt::format("report {} {} {}", routing_domain_name(domain), node_ids.size(),
                                         protocol_type_name(remote.protocol_type)));
}

// ---- route store ----

namespace {
std::string key_text(const PublicKey& k) { return typed_key_display(k); }
std::string id_text(const RouteId& k) { return typed_key_display(k); }
}  // namespace

void RtRouteStoreDouble::add_route_set(const RouteId& id, RouteSetProbeInfo info) {
  std::lock_guard lock(mutex);
  // The key is read before info is moved from on the next line. Adding an id again replaces its
  // info but keeps its assembly queue and worked flag.
  id_by_key[info.first_route_key] = id;
  route_sets[id].info = std::move(info);
}

std::vector<std::string> RtRouteStoreDouble::take_journal() {
  std::lock_guard lock(mutex);
  return std::exchange(journal, {});
}

std::optional<RouteSetProbeInfo> RtRouteStoreDouble::lookup_route_set_probe_info(const RouteId& id) const {
  std::lock_guard lock(mutex);
  auto it = route_sets.find(id);
  if (it == route_sets.end()) return std::nullopt;
  return it->second.info;
}

std::shared_ptr<const PrivateRoute> RtRouteStoreDouble::remote_route_cache_lookup(const RouteId& id, Timestamp cur_ts) {
  std::lock_guard lock(mutex);
  auto it = remote_routes.find(id);
  if (it == remote_routes.end()) return nullptr;
  auto& [route, last_used] = it->second;
  // A hit renews last_used, so a route in steady use does not expire. Last used at 1000, it is
  // still found at 300'000'999 but not one unit later; the expired entry stays in the map.
  if (cur_ts > last_used && cur_ts - last_used > 299'999'999) return nullptr;
  last_used = cur_ts;
  return route;
}

boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> RtRouteStoreDouble::assemble_private_route(
    PublicKey key, std::optional<bool> full) {
  // The lock spans the whole body, which works because this coroutine has no co_await and so never
  // suspends while holding it.
  std::lock_guard lock(mutex);
  auto id = id_by_key.find(key);
  if (id == id_by_key.end()) {
    note(fmt::format("assemble {} {}", key_text(key), full ? (*full ? "full" : "short") : "auto"));
    co_return Err(BriselAPIError::invalid_target("route key does not exist"));
  }
  auto& set = route_sets[id->second];
  // When full is unset, the journal shows the form that worked selects, so "auto" appears only for
  // unknown keys. The note precedes the scripted outcome, so failed assemblies are journaled too.
  note(fmt::format("assemble {} {}", key_text(key), full ? (*full ? "full" : "short") : (set.worked ? "short" : "full")));
  if (!set.assembly.empty()) {
    auto r = std::move(set.assembly.front());
    set.assembly.pop_front();
    co_return r;
  }
  auto route = std::make_shared<PrivateRoute>();
  route->public_key = key;
  co_return std::shared_ptr<const PrivateRoute>(std::move(route));
}

void RtRouteStoreDouble::release_route(const RouteId& id) {
  std::lock_guard lock(mutex);
  note("release " + id_text(id));
  // An id held as a remote route ends here, leaving any own set of the same id untouched.
  if (remote_routes.erase(id) != 0) return;
  auto it = route_sets.find(id);
  if (it == route_sets.end()) return;
  // The key mapping goes first, since it is read from the set erased next. Stats stay, so a test
  // can still read them after the release.
  id_by_key.erase(it->second.info.first_route_key);
  route_sets.erase(it);
}

void RtRouteStoreDouble::record_test_sent(const PublicKey& key, OrderingSet, Timestamp) {
  std::lock_guard lock(mutex);
  note("sent " + key_text(key));
  // Unknown keys are journaled but get no stats entry; the other record calls follow the same
  // rule.
  if (id_by_key.contains(key)) stats[key].tests_sent += 1;
}

void RtRouteStoreDouble::record_test_success(const PublicKey& key, Ordering ordering, Timestamp cur_ts) {
  std::lock_guard lock(mutex);
  note(fmt::format("success {} {}", key_text(key), ordering_display(ordering, true)));
  if (!id_by_key.contains(key)) return;
  auto& s = stats[key];
  s.last_valid_ts[ordering] = cur_ts;
  // Clearing both counts for this ordering alone makes a later mark_dead_route_for_release find
  // the route alive, if the set supports the ordering.
  s.failure_count[ordering] = 0;
  s.lost_questions[ordering] = 0;
}

void RtRouteStoreDouble::record_test_failure(const PublicKey& key, Ordering ordering) {
  std::lock_guard lock(mutex);
  note(fmt::format("failure {} {}", key_text(key), ordering_display(ordering, true)));
  if (id_by_key.contains(key)) stats[key].failure_count[ordering] += 1;
}

void RtRouteStoreDouble::mark_dead_route_for_release(const PublicKey& key) {
  std::lock_guard lock(mutex);
  note("dead? " + key_text(key));
  auto id = id_by_key.find(key);
  if (id == id_by_key.end()) return;
  const auto& set = route_sets[id->second];
  auto& s = stats[key];
  // Dead means each ordering the set supports has a failure or a lost question. With both
  // supported and one failure on Ordered only, the route is not dead. The flag is computed afresh
  // on each call, and nothing is released here.
  bool all_failed = true;
  for (auto o : {Ordering::Unordered, Ordering::Ordered}) {
    if (!set.info.orderings.contains(o)) continue;
    if (s.failure_count[o] == 0 && s.lost_questions[o] == 0) all_failed = false;
  }
  s.dead = all_failed;
}

void RtRouteStoreDouble::record_question_lost(const LostQuestionRoute& route, bool remote, Ordering ordering) {
  std::lock_guard lock(mutex);
  note(fmt::format("lost {} {} {}", id_text(route.route_id), remote ? "remote" : "own", ordering_display(ordering, true)));
  if (id_by_key.contains(route.key)) stats[route.key].lost_questions[ordering] += 1;
}

void RtRouteStoreDouble::roll_transfers(Timestamp, Timestamp) {
  std::lock_guard lock(mutex);
  note("roll transfers");
}

void RtRouteStoreDouble::roll_answers(Timestamp) {
  std::lock_guard lock(mutex);
  note("roll answers");
}

// The same byte gives an id and a key with equal bytes, but the store links them only once
// add_route_set is called.
RouteId route_id_of(std::uint8_t b) { return RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, b))}; }
PublicKey route_key_of(std::uint8_t b) { return PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, b))}; }

PingValidation route_probe(std::uint8_t route, std::uint64_t index, PingValidationKind kind, std::uint64_t priority,
                           PingValidationCallback callback) {
  // The route is built here without asking a store, so a probe can name a route that no store
  // holds.
  auto pr = std::make_shared<PrivateRoute>();
  pr->public_key = route_key_of(route);
  return PingValidation{PingDestination::private_route(std::move(pr), SafetySpec{}),
                        PingValidationKey::route(route_id_of(route), index), priority, std::move(callback),
                        static_cast<std::uint8_t>(kind)};
}

}  // namespace brisel::testing
