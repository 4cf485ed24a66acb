// Node discovery: asking known peers for the nodes they know near a coordinate, and the wide
// search that spreads its targets over the id space around this node.
#include <source_location>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/find_node_call.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel {
namespace {

constexpr std::string_view kFindNodesDiscoveryTarget = "rtab";

// The common form of a network outcome: the kind, with the result's text in parentheses.
std::string outcome_text(const NetworkResult<std::vector<NodeRef>>& r) {
  const std::string payload = r.io_error() ? r.io_error()->to_string() : std::string(r.text());
  switch (r.kind()) {
    case NetworkResultKind::Timeout: return "Timeout";
    case NetworkResultKind::ServiceUnavailable: return fmt::format("ServiceUnavailable({})", payload);
    case NetworkResultKind::NoConnection: return fmt::format("No connection({})", payload);
    case NetworkResultKind::AlreadyExists: return fmt::format("Already exists({})", payload);
    case NetworkResultKind::InvalidMessage: return fmt::format("Invalid message({})", payload);
    case NetworkResultKind::Value: return "Value";
  }
  return "?";
}

std::string capabilities_text(const std::vector<Capability>& caps) {
  std::vector<std::string> names;
  for (const auto& c : caps) names.push_back(c.to_string());
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

boost::asio::awaitable<RoutingTable::DiscoveryResult> RoutingTable::find_nodes_close_to_node_id(
    const FilteredNodeRef& node, const NodeId& node_id, const std::vector<Capability>& capabilities) {
  auto rpc = required_component_as<FindNodeCallAPI>(registry());
  auto answer = co_await rpc->rpc_call_find_node(node, as_typed_coordinate(node_id), capabilities);
  if (!answer) co_return Err(std::move(answer.error()));
  if (!answer->is_value()) co_return answer->template cast<std::vector<NodeRef>>();
  co_return NetworkResult<std::vector<NodeRef>>::value(register_nodes_with_peer_info_list(answer->get()));
}

boost::asio::awaitable<RoutingTable::DiscoveryResult> RoutingTable::find_nodes_close_to_node_ref(
    const CryptoKind& kind, const FilteredNodeRef& node, const std::vector<Capability>& capabilities) {
  auto id = typed_key_group_get(node.node_ref.node_ids(), kind);
  if (!id) co_return Err(RPCError::internal("no target node ids for this crypto kind"));
  co_return co_await find_nodes_close_to_node_id(node, *id, capabilities);
}

boost::asio::awaitable<RoutingTable::DiscoveryResult> RoutingTable::find_nodes_close_to_self(
    const CryptoKind& kind, const FilteredNodeRef& node, const std::vector<Capability>& capabilities,
    const std::set<NodeId>& excluded) {
  const NodeId self = node_id(kind);
  auto r = co_await find_nodes_close_to_node_id(node, self, capabilities);
  if (r && r->is_value()) prune_node_refs(r->get(), excluded, now());
  co_return r;
}

std::vector<HashCoordinate> wide_search_targets(const NodeId& own, std::uint8_t segments) {
  const unsigned step = 256 / segments;
  Bytes step_bytes(32, 0);
  step_bytes[0] = static_cast<std::uint8_t>(step);
  Bytes first(32, 0);
  first[0] = static_cast<std::uint8_t>(step / 2);
  BareHashCoordinate offset(first);
  std::vector<HashCoordinate> out;
  for (unsigned i = 0; i < segments; ++i) {
    out.push_back(HashCoordinate{own.kind, BareHashCoordinate(distance(own.value.view(), offset.view()).bytes)});
    offset = coordinate_add(offset, BareHashCoordinate(step_bytes));
  }
  return out;
}

boost::asio::awaitable<Result<std::vector<NodeRef>, std::string>> RoutingTable::find_new_nodes_wide(
    RoutingDomain d, const CryptoKind& kind, const std::vector<Capability>& capabilities,
    const std::set<NodeId>& excluded, std::optional<std::uint8_t> segments_opt) {
  const std::uint8_t segments = segments_opt.value_or(16);
  if (segments < 2 || segments > 64) co_return Err(std::string("segments must be between 2 and 64"));
  const std::string key(log_key());
  const auto targets = wide_search_targets(node_id(kind), segments);
  auto set = take_entry_snapshot(now(), BucketEntryState::Initial);
  auto picks = find_closest_node_per_target(d, targets, capabilities, *set);
  std::vector<FilteredNodeRef> queried;
  for (std::size_t i = 0; i < picks.size(); ++i) {
    if (!picks[i]) {
      BRISEL_TRACE_K(kFindNodesDiscoveryTarget, key, "find_nodes_wide: no node found closest to hash coordinate: {}", debug_form(targets[i]));
      continue;
    }
    const bool dup = std::any_of(queried.begin(), queried.end(),
                                 [&](const FilteredNodeRef& q) { return q.node_ref.same_entry(picks[i]->node_ref); });
    if (dup) {
      BRISEL_TRACE_K(kFindNodesDiscoveryTarget, key, "find_nodes_wide: duplicate node found: {}", debug_form(targets[i]));
      continue;
    }
    queried.push_back(*picks[i]);
  }
  std::vector<MustJoinHandle<DiscoveryResult>> running;
  std::vector<std::string> contexts;
  // Where each query starts, for the line that reports its network outcome.
  std::vector<std::source_location> started_at;
  for (const auto& q : queried) {
    contexts.push_back(log_enabled(LogLevel::Debug, "network_result")
                           ? fmt::format(": crypto_kind={} target_node_ref={} capabilities={}", kind.to_string(),
                                         q.debug_string(), capabilities_text(capabilities))
                           : std::string());
    started_at.push_back(std::source_location::current());
    running.push_back(spawn(find_nodes_close_to_node_ref(kind, q, capabilities)));
  }
  // The queries all run at once; joining them in start order changes only the order of the log
  // lines and of the list, which promises none.
  std::vector<NodeRef> found;
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto r = co_await running[i].join();
    if (!r) {
      BRISEL_ERROR_K(kFindNodesDiscoveryTarget, key, "find_nodes_close_to_node_ref failed for {}: {}", queried[i].debug_string(), r.error());
      continue;
    }
    if (!r->is_value()) {
      BRISEL_DEBUG_K(kFindNodesDiscoveryTarget, key, "{} at {}@{}:{} in find_new_nodes_wide{}", outcome_text(*r),
                     started_at[i].file_name(), started_at[i].line(), started_at[i].column(), contexts[i]);
      continue;
    }
    for (auto& n : r->get()) {
      const bool dup = std::any_of(found.begin(), found.end(), [&](const NodeRef& f) { return f.same_entry(n); });
      if (dup) {
        BRISEL_TRACE_K(kFindNodesDiscoveryTarget, key, "find_nodes_wide: duplicate node found near target node: {}", n.debug_string());
        continue;
      }
      found.push_back(std::move(n));
    }
  }
  prune_node_refs(found, excluded, now());
  co_return found;
}

}  // namespace brisel
