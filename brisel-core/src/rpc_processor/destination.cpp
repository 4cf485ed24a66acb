#include "brisel-core/src/rpc_processor/destination.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/rpc_processor/rpc_log.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

std::string_view sequence_ordering_name(SequenceOrdering o) {
  return o == SequenceOrdering::Ordered ? "Ordered" : "Unordered";
}

SequenceOrdering transport_ordering(const RPCTransportType& t) {
  return t.protocol_type == ProtocolType::UDP ? SequenceOrdering::Unordered : SequenceOrdering::Ordered;
}

std::string debug_form(const RPCTransportType& t, bool alternate) {
  return DebugStruct("TransportType", alternate)
      .field_debug("protocol_type", t.protocol_type)
      .field_debug("address_type", t.address_type)
      .finish();
}

bool same_node(const RPCNodeRef& a, const RPCNodeRef& b) {
  const auto ai = a.node_ids();
  const auto bi = b.node_ids();
  for (const auto& x : ai.items) {
    for (const auto& y : bi.items) {
      if (x == y) return true;
    }
  }
  return false;
}

void RouteUseCount::release() {
  std::uint64_t current = count_.load();
  while (current > 0 && !count_.compare_exchange_weak(current, current - 1)) {
  }
}

RouteRef::RouteRef(RouteId set_id, PublicKey route_key, std::shared_ptr<RouteUseCount> count)
    : set_id_(std::move(set_id)), route_key_(std::move(route_key)), count_(std::move(count)) {
  if (count_) count_->acquire();
}

RouteRef::RouteRef(const RouteRef& o) : set_id_(o.set_id_), route_key_(o.route_key_), count_(o.count_) {
  if (count_) count_->acquire();
}

RouteRef::~RouteRef() {
  if (count_) count_->release();
}

std::string debug_form(const RouteRefPtr& r, bool alternate) {
  if (!r) return "None";
  return "Some(" +
         DebugStruct("RouteRef", alternate)
             .field("set_id", typed_key_display(r->set_id()))
             .field("route_key", typed_key_display(r->route_key()))
             .finish() +
         ")";
}

bool private_route_is_stub(const PrivateRoute& route) {
  const auto* hop = std::get_if<RouteHop>(&route.hops);
  return hop && !hop->next_hop;
}

std::string debug_form(const Destination& d, bool alternate) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DestinationDirect>) {
          return DebugStruct("Direct", alternate)
              .field("node", debug_form(v.node, alternate))
              .field_debug("safety_selection", v.safety_selection)
              .finish();
        } else if constexpr (std::is_same_v<T, DestinationDialInfo>) {
          return DebugStruct("DialInfo", alternate)
              .field_debug("dial_info", v.dial_info)
              .field("node", debug_form(v.node, alternate))
              .finish();
        } else if constexpr (std::is_same_v<T, DestinationFlow>) {
          return DebugStruct("Flow", alternate)
              .field("flow", flow_debug(v.flow))
              .field("node", debug_form(v.node, alternate))
              .finish();
        } else {
          return DebugStruct("PrivateRoute", alternate)
              .field("private_route", v.private_route ? typed_key_display(v.private_route->public_key) : "None")
              .field_debug("safety_selection", v.safety_selection)
              .finish();
        }
      },
      d.value);
}

std::string safety_spec_display(const SafetySpec& spec, bool alternate) {
  const std::string pref = spec.preferred_route ? typed_key_display(*spec.preferred_route) : std::string();
  if (!alternate) {
    return fmt::format("hops={},{},{},pref={}", spec.hop_count, stability_name(spec.stability),
                       sequencing_text(spec.sequencing, false), pref);
  }
  std::vector<std::string> parts;
  if (spec.hop_count != 1) parts.push_back(fmt::format("#{}", spec.hop_count));
  if (spec.stability == Stability::LowLatency) parts.emplace_back("low");
  if (spec.sequencing != Sequencing::PreferOrdered) parts.emplace_back(sequencing_text(spec.sequencing, true));
  if (spec.preferred_route) parts.push_back("@" + pref);
  return fmt::format("{}", fmt::join(parts, ","));
}

namespace {

std::string plain_node_text(const RPCNodeRefPtr& node) {
  if (!node) return "None";
  auto id = node->best_node_id();
  return id ? typed_key_display(*id) : std::string("None");
}

std::string safe_suffix(const SafetySpec& spec, bool alternate) {
  const std::string text = safety_spec_display(spec, alternate);
  return text.empty() ? std::string("%SR") : "%SR(" + text + ")";
}

}  // namespace

std::string destination_display(const Destination& d, bool alternate) {
  if (const auto* x = std::get_if<DestinationDirect>(&d.value)) {
    if (const auto* spec = std::get_if<SafetySpec>(&x->safety_selection)) {
      return plain_node_text(x->node) + safe_suffix(*spec, alternate);
    }
    std::string out = plain_node_text(x->node) + "+";
    if (!x->node) return out + std::string(sequencing_text(std::get<Sequencing>(x->safety_selection), alternate));
    out += sequencing_text(x->node->sequencing(), alternate);
    const std::string filter = node_ref_filter_to_string(x->node->routing_domain_set(), x->node->protocol_type_set(),
                                                         x->node->address_type_set(), alternate);
    if (!filter.empty()) out += "/" + filter;
    return out;
  }
  if (const auto* y = std::get_if<DestinationDialInfo>(&d.value)) {
    return plain_node_text(y->node) + "@" + dial_info_to_string(y->dial_info);
  }
  if (const auto* f = std::get_if<DestinationFlow>(&d.value)) return plain_node_text(f->node) + "~" + flow_to_string(f->flow);
  const auto& z = std::get<DestinationPrivateRoute>(d.value);
  std::string out = "PR%" + (z.private_route ? typed_key_display(z.private_route->public_key) : std::string("None"));
  if (const auto* spec = std::get_if<SafetySpec>(&z.safety_selection)) out += safe_suffix(*spec, alternate);
  return out;
}

SafetySelection destination_safety_selection(const Destination& d) {
  if (const auto* x = std::get_if<DestinationDirect>(&d.value)) return x->safety_selection;
  if (const auto* x = std::get_if<DestinationPrivateRoute>(&d.value)) return x->safety_selection;
  if (const auto* x = std::get_if<DestinationFlow>(&d.value)) {
    return x->flow.remote.protocol_type == ProtocolType::UDP ? Sequencing::PreferUnordered : Sequencing::EnsureOrdered;
  }
  return Sequencing::PreferUnordered;
}

std::optional<NodeIdGroup> destination_node_ids(const Destination& d) {
  if (const auto* x = std::get_if<DestinationDirect>(&d.value)) return x->node->node_ids();
  if (const auto* x = std::get_if<DestinationDialInfo>(&d.value)) return x->node->node_ids();
  if (const auto* x = std::get_if<DestinationFlow>(&d.value)) return x->node->node_ids();
  return std::nullopt;
}

RPCResult<PublicKey> destination_recipient_key(const Destination& d, const RPCRoutingTableAccess& table) {
  RPCNodeRefPtr node;
  std::optional<RoutingDomain> domain;
  if (const auto* x = std::get_if<DestinationDirect>(&d.value)) {
    node = x->node;
    domain = node->best_routing_domain();
  } else if (const auto* f = std::get_if<DestinationFlow>(&d.value)) {
    node = f->node;
    domain = node->best_routing_domain();
  } else if (const auto* y = std::get_if<DestinationDialInfo>(&d.value)) {
    // The dial info's own domain; its key is read whatever the reference's filter.
    node = y->node->with_filter(RoutingDomainSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(),
                                y->node->sequencing());
    domain = table.routing_domain_for_address(dial_info_socket_address(y->dial_info));
  } else {
    return std::get<DestinationPrivateRoute>(d.value).private_route->public_key;
  }
  if (!domain) return Err(RPCError::internal("no reachable routing domain"));
  auto key = node->public_key_for_routing_domain(*domain);
  if (!key) return Err(RPCError::internal("no public key in routing domain"));
  return *key;
}

std::optional<UnsafeRoutingInfo> destination_routing_domain(const Destination& d, const RPCRoutingTableAccess& table) {
  if (std::holds_alternative<SafetySpec>(destination_safety_selection(d)) &&
      !std::holds_alternative<DestinationDialInfo>(d.value)) {
    return std::nullopt;
  }
  if (const auto* x = std::get_if<DestinationDirect>(&d.value)) {
    UnsafeRoutingInfo out{x->node, x->node->best_routing_domain()};
    if (!out.routing_domain) {
      BRISEL_WARN(kRpcTarget, "No routing domain for node: node={}", x->node->debug_string());
    }
    return out;
  }
  if (const auto* f = std::get_if<DestinationFlow>(&d.value)) {
    UnsafeRoutingInfo out{f->node, f->node->best_routing_domain()};
    // A node made from its id alone (a stream watcher the table had dropped) has none of its own:
    // the flow's is the one it reached this node in.
    if (!out.routing_domain) out.routing_domain = table.routing_domain_for_address(f->flow.remote.socket_address);
    if (!out.routing_domain) {
      BRISEL_WARN(kRpcTarget, "No routing domain for node: node={}", f->node->debug_string());
    }
    return out;
  }
  if (const auto* y = std::get_if<DestinationDialInfo>(&d.value)) {
    UnsafeRoutingInfo out{y->node, table.routing_domain_for_address(dial_info_socket_address(y->dial_info))};
    if (!out.routing_domain) {
      BRISEL_WARN(kRpcTarget, "No routing domain for relay {} for node={}", dial_info_to_string(y->dial_info),
                  y->node->debug_string());
    }
    return out;
  }
  return UnsafeRoutingInfo{nullptr, RoutingDomain::PublicInternet};
}

RPCResult<DestinationTarget> destination_target(const Destination& d, RPCRouteStore* store) {
  if (const auto* x = std::get_if<DestinationDirect>(&d.value)) {
    auto id = x->node->best_node_id();
    if (!id) return Err(RPCError::internal("no best node id"));
    return DestinationTarget{*id};
  }
  if (const auto* y = std::get_if<DestinationDialInfo>(&d.value)) {
    auto id = y->node->best_node_id();
    if (!id) return Err(RPCError::internal("no best node id"));
    return DestinationTarget{*id};
  }
  if (const auto* f = std::get_if<DestinationFlow>(&d.value)) {
    auto id = f->node->best_node_id();
    if (!id) return Err(RPCError::internal("no best node id"));
    return DestinationTarget{*id};
  }
  if (!store) return Err(RPCError::internal(std::string(kRouteStoreUnavailable)));
  auto imported = store->import_remote_private_route(std::get<DestinationPrivateRoute>(d.value).private_route);
  if (!imported) return Err(rpc_error_from_api_error(imported.error()));
  return DestinationTarget{*imported};
}

namespace {

std::optional<PublicKey> key_of_kind(const std::vector<PublicKey>& keys, const CryptoKind& kind) {
  for (const auto& k : keys) {
    if (k.kind == kind) return k;
  }
  return std::nullopt;
}

// Selection, then assembly of the chosen own route; the reply target or the mapped failure.
boost::asio::awaitable<RPCResult<NetworkResult<RespondTo>>> select_and_assemble(RPCRouteStore& store, CryptoKind kind,
                                                                                  SafetySpec spec, bool lengthen,
                                                                                  std::vector<NodeId> avoid) {
  auto selected = co_await store.find_or_allocate_private_route(kind, std::move(spec), lengthen, std::move(avoid));
  if (!selected) co_return map_route_store_error<RespondTo>(selected.error());
  auto key = key_of_kind(selected->public_keys, kind);
  if (!key) log_expect_failed(kOptionUnwrapMessage);
  auto assembled = co_await store.assemble_own_private_route(*key);
  if (!assembled) co_return map_route_store_error<RespondTo>(assembled.error());
  co_return NetworkResult<RespondTo>::value(RespondTo{std::move(*assembled)});
}

}  // namespace

namespace {

// The route store work a reply target still needs: an assembly of `assemble` when set, else a
// selection (then an assembly) by the other fields.
struct RespondToPlan {
  std::shared_ptr<RPCRouteStore> store;
  CryptoKind kind;
  SafetySpec spec;
  bool lengthen = false;
  std::vector<NodeId> avoid;
  std::optional<PublicKey> assemble;
};

using RespondToStep = std::variant<RPCResult<NetworkResult<RespondTo>>, RespondToPlan>;

RespondToStep plan_respond_to(const BriselComponentRegistry& registry, const Destination& d) {
  using Out = NetworkResult<RespondTo>;
  auto table = required_component_as<RPCRoutingTableAccess>(registry);
  if (std::holds_alternative<DestinationDialInfo>(d.value) || std::holds_alternative<DestinationFlow>(d.value)) {
    return RPCResult<Out>(Out::value(RespondTo{RespondToSender{}}));
  }
  if (const auto* x = std::get_if<DestinationDirect>(&d.value)) {
    const auto* spec = std::get_if<SafetySpec>(&x->safety_selection);
    if (!spec) return RPCResult<Out>(Out::value(RespondTo{RespondToSender{}}));
    auto best = x->node->best_node_id();
    if (!best) log_expect_failed(kOptionUnwrapMessage);
    auto store = table->route_store();
    if (!store) return RPCResult<Out>(Err(RPCError::internal(std::string(kRouteStoreUnavailable))));
    return RespondToPlan{std::move(store), best->kind, *spec, true, x->node->node_ids().items, std::nullopt};
  }

  const auto& pr = *std::get<DestinationPrivateRoute>(d.value).private_route;
  const SafetySelection& safety = std::get<DestinationPrivateRoute>(d.value).safety_selection;
  const auto* first = std::get_if<RouteHop>(&pr.hops);
  if (!first) return RPCResult<Out>(Err(RPCError::internal("destination private route must have first hop")));
  const CryptoKind kind = pr.public_key.kind;
  // The node to avoid: the first hop's, by id or by the peer info's id of the route's kind. A peer
  // info that lists none has nothing to avoid by, and is refused rather than let through.
  std::optional<NodeId> avoid_node;
  if (const auto* id = std::get_if<NodeId>(&first->node)) {
    avoid_node = *id;
  } else if (const auto& pi = std::get<PeerInfoPtr>(first->node)) {
    for (const auto& pid : pi->node_ids.items) {
      if (pid.kind == kind) avoid_node = pid;
    }
  }
  if (!avoid_node) return RPCResult<Out>(Err(RPCError::internal("destination private route must have first hop")));

  auto store = table->route_store();
  if (!store) return RPCResult<Out>(Err(RPCError::internal(std::string(kRouteStoreUnavailable))));
  if (std::holds_alternative<Sequencing>(safety)) {
    auto published = table->own_peer_info(RoutingDomain::PublicInternet);
    if (!published) {
      return RPCResult<Out>(Out::service_unavailable("Own node info must be published to use private route"));
    }
    RouteNode stub_node;
    if (store->remote_route_knows_our_node_info(pr.public_key, *published)) {
      auto own = table->own_node_id(kind);
      if (!own) log_expect_failed(kOptionUnwrapMessage);
      stub_node = *own;
    } else {
      stub_node = published;
    }
    auto own_key = table->own_public_key(kind);
    if (!own_key) log_expect_failed(kOptionUnwrapMessage);
    auto stub = std::make_shared<const PrivateRoute>(new_stub_private_route(*own_key, std::move(stub_node)));
    return RPCResult<Out>(Out::value(RespondTo{std::move(stub)}));
  }

  const SafetySpec& spec = std::get<SafetySpec>(safety);
  auto own_id = store->lookup_route_id_by_key(pr.public_key);
  if (own_id && spec.preferred_route && *spec.preferred_route == *own_id) {
    return RespondToPlan{std::move(store), kind, spec, false, {}, pr.public_key};
  }
  return RespondToPlan{std::move(store), kind, spec, false, std::vector<NodeId>{*avoid_node}, std::nullopt};
}

}  // namespace

boost::asio::awaitable<RPCResult<NetworkResult<RespondTo>>> reply_target_for_destination(
    const BriselComponentRegistry& registry, Destination d) {
  RespondToStep step = plan_respond_to(registry, d);
  if (auto* done = std::get_if<0>(&step)) co_return std::move(*done);
  RespondToPlan plan = std::move(std::get<1>(step));
  if (plan.assemble) {
    auto assembled = co_await plan.store->assemble_own_private_route(*plan.assemble);
    if (!assembled) co_return map_route_store_error<RespondTo>(assembled.error());
    co_return NetworkResult<RespondTo>::value(RespondTo{std::move(*assembled)});
  }
  co_return co_await select_and_assemble(*plan.store, plan.kind, plan.spec, plan.lengthen, std::move(plan.avoid));
}

}  // namespace brisel
