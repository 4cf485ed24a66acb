// The network manager's side of the contact-method choice, of returned receipts, of out-of-band
// receipts for dial-info validation, and of signals.
#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brisel-core/src/types/key_group_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/receipt/receipt.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/network_manager/send_data/send_data.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace {

std::string io_text(const IoError* e) { return e ? e->to_string() : std::string(); }

// "Timeout", "ServiceUnavailable(...)", "No connection(...)": the common form of a network outcome
// in this component's log lines.
std::string outcome_words(const NetworkResult<void>& r) {
  switch (r.kind()) {
    case NetworkResultKind::Timeout: return "Timeout";
    case NetworkResultKind::ServiceUnavailable: return "ServiceUnavailable(" + std::string(r.text()) + ")";
    case NetworkResultKind::NoConnection: return "No connection(" + io_text(r.io_error()) + ")";
    case NetworkResultKind::AlreadyExists: return "Already exists(" + io_text(r.io_error()) + ")";
    case NetworkResultKind::InvalidMessage: return "Invalid message(" + std::string(r.text()) + ")";
    case NetworkResultKind::Value: break;
  }
  return "Value";
}

// A WebSocket dial info's host and path are sent as they stand in the request this node makes: a
// peer's own words unless they take the form this node's own dial infos take (the address itself,
// then this node's own request path).
bool ws_request_in_own_form(const DialInfoWS& ws, const std::string& own_path) {
  return ws.request == socket_address_to_string(socket_address_to_canonical(ws.socket_address)) + "/" + own_path;
}

// The dial info a connect-back goes to, of those a peer info lists: one of a stream protocol when
// the Signal came over a stream (the asker waits for an ordered connection), else its first UDP
// one, else its first stream one; only of an address type this node sends from, and over
// WebSocket only in this node's own request form. Chosen before anything is charged: only the
// address the connect-back uses spends a target budget, however many the peer info names.
std::optional<DialInfo> connect_back_dial_info(const std::vector<DialInfo>& listed, bool ordered,
                                               AddressTypeSet address_types, const std::string& own_ws_path) {
  std::optional<DialInfo> stream;
  for (const auto& d : listed) {
    if (!address_types.contains(dial_info_socket_address(d).address.type)) continue;
    const auto* ws = std::get_if<DialInfoWS>(&d);
    if (ws && !ws_request_in_own_form(*ws, own_ws_path)) continue;
    if (dial_info_protocol_type(d) == ProtocolType::UDP) {
      if (!ordered) return d;
    } else if (!stream) {
      stream = d;
      if (ordered) return stream;
    }
  }
  return stream;
}

}  // namespace

std::string node_ref_filter_to_string(RoutingDomainSet domains, ProtocolTypeSet protocols, AddressTypeSet addresses,
                                      bool alternate) {
  std::vector<std::string> parts;
  if (std::string text = protocol_address_filter_display(protocols, addresses, alternate); !text.empty()) {
    parts.push_back(std::move(text));
  }
  if (domains.empty()) {
    parts.emplace_back(alternate ? "!ROUT" : "no-routing-domain");
  } else if (domains != RoutingDomainSet::all()) {
    if (domains.contains(RoutingDomain::LocalNetwork)) parts.emplace_back(alternate ? "LOC" : "LocalNetwork");
    if (domains.contains(RoutingDomain::PublicInternet)) parts.emplace_back(alternate ? "PUB" : "PublicInternet");
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "/";
    out += p;
  }
  return out;
}

std::string NetFilteredNodeRef::to_string(bool alternate) const {
  std::string out = node ? node->to_string() : std::string("None");
  out += "+";
  out += sequencing_text(sequencing, alternate);
  const std::string filter =
      node_ref_filter_to_string(routing_domain_set, protocol_type_set, address_type_set, alternate);
  if (!filter.empty()) out += "/" + filter;
  return out;
}

// ---- contact-method choice ----

Result<NodeContactMethodResult, std::string> NetworkManager::get_contact_method(const NetFilteredNodeRef& target) {
  const std::string key(registry().log_key());
  // Read once: the punishment check and the cache key both take them.
  std::vector<NodeId> target_ids = target.node->node_ids();
  for (const auto& id : target_ids) {
    if (address_filter_->is_node_id_punished(id)) {
      BRISEL_TRACE_K("net", key, "node id was punished {}", target.to_string());
      return NodeContactMethodResult::refused(NodeContactMethodResultKind::Punished);
    }
  }
  const auto& env = options_.contact_methods;
  if (!env) log_expect_failed(kOptionUnwrapMessage);
  const auto domain = env->best_routing_domain(target);
  if (!domain) {
    BRISEL_TRACE_K("net", key, "no routing domain for node {}", target.to_string());
    return NodeContactMethodResult::refused(NodeContactMethodResultKind::NoRoutingDomain);
  }
  const PeerInfoPtr peer_a = env->own_peer_info(*domain);
  const PeerInfoPtr published = env->own_published_peer_info(*domain);
  const PeerInfoPtr peer_b = env->target_peer_info(target, *domain);
  if (!peer_b) {
    BRISEL_TRACE_K("net", key, "no node info for node {}", target.to_string());
    return NodeContactMethodResult::refused(NodeContactMethodResultKind::NoPeerInfo);
  }
  if (!peer_a) {
    // This node has nothing of its own in the domain yet: nothing to compute from.
    BRISEL_TRACE_K("net", key, "no own peer info for: routing_domain={}, target_node_ref={}", routing_domain_name(*domain),
                   target.to_string());
    return NodeContactMethodResult::refused(NodeContactMethodResultKind::NoContactMethod);
  }

  NodeContactMethodCacheKey ncm_key;
  ncm_key.node_ids = std::move(target_ids);
  ncm_key.own_node_info_ts = peer_a->node_info.timestamp;
  if (published) ncm_key.own_published_node_info_ts = published->node_info.timestamp;
  ncm_key.target_node_info_ts = peer_b->node_info.timestamp;
  ncm_key.target_routing_domain_set = target.routing_domain_set.bits;
  ncm_key.target_protocol_type_set = target.protocol_type_set.bits;
  ncm_key.target_address_type_set = target.address_type_set.bits;
  ncm_key.target_node_ref_sequencing = target.sequencing;

  std::optional<std::vector<ContactMethod>> candidates;
  {
    std::lock_guard lock(inner_mutex_);
    candidates = inner_.node_contact_method_cache.lookup(ncm_key);
  }
  if (!candidates) {
    const ProtocolTypeSet protocols = target.protocol_type_set & peer_a->node_info.outbound_protocols;
    const AddressTypeSet addresses = target.address_type_set & peer_a->node_info.address_types;
    // The node's own peer info is built afresh, with a new timestamp, whenever its relay's changes;
    // when nothing else changed the published one stays (it is the same but for its timestamps)
    // and still tells every other node how to reach this one: it counts as current, or a node
    // behind a relay could never signal anyone once its relay re-signed.
    const bool published_is_current =
        published && (published->node_info.timestamp == peer_a->node_info.timestamp ||
                      peer_info_eq_ignoring_timestamp(*published, *peer_a));
    auto computed = env->compute_contact_methods(*domain, peer_a, peer_b, protocols, addresses, target.sequencing,
                                                 published_is_current);
    if (!computed) return Err(computed.error());
    if (computed->empty()) {
      BRISEL_TRACE_K("net", key,
                     "no contact method kind for: routing_domain={}, target_node_ref={}, peer_a={}, peer_b={}, ncm_key={}",
                     routing_domain_name(*domain), target.to_string(), typed_key_group_display(peer_a->node_ids),
                     typed_key_group_display(peer_b->node_ids), node_contact_method_cache_key_debug(ncm_key));
      return NodeContactMethodResult::refused(NodeContactMethodResultKind::NoContactMethod);
    }
    {
      std::lock_guard lock(inner_mutex_);
      inner_.node_contact_method_cache.insert(ncm_key, *computed);
    }
    candidates = std::move(*computed);
  }
  auto ordered = order_by_failure(*candidates,
                                  [&](const ContactMethod& m) { return env->contact_method_failure(target, m); });
  if (ordered.empty()) return Err("no contact method found for target node ref " + target.to_string());
  return NodeContactMethodResult::resolved(std::move(ordered.front()));
}

void NetworkManager::record_contact_method_result(const NetFilteredNodeRef& target,
                                                  const NodeContactMethodResult& result, bool succeeded) {
  {
    std::lock_guard lock(inner_mutex_);
    inner_.node_contact_method_cache.record_result(contact_method_kind_of(result), succeeded);
  }
  if (result.kind == NodeContactMethodResultKind::Resolved && result.method && options_.contact_methods) {
    // The failure time is wall-clock time, like the other times kept on the node's entry.
    options_.contact_methods->set_contact_method_outcome(target, *result.method, succeeded, get_raw_timestamp());
  }
}

PeerInfoPtr NetworkManager::published_peer_info(RoutingDomain domain) const {
  return options_.contact_methods ? options_.contact_methods->own_published_peer_info(domain) : nullptr;
}

NodeContactMethodCache NetworkManager::contact_method_cache() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.node_contact_method_cache;
}

// ---- receipts handed out ----

boost::asio::awaitable<Result<NetworkManager::SingleShotReceipt, std::string>>
NetworkManager::generate_single_shot_receipt(TimestampDuration expiration_us, Bytes extra_data,
                                             ReceiptExpectation expectation) {
  using Out = Result<SingleShotReceipt, std::string>;
  auto guard = startup_lock_.enter();
  auto c = guard ? components() : std::nullopt;
  if (!c) co_return Out(Err(std::string("network is not started")));
  auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
  auto crypto = registry().crypto();
  auto system = crypto->get(CRYPTO_KIND_BRS0);
  if (!system) log_expect_failed(kOptionUnwrapMessage);
  auto own_id = routing_table->own_node_id(CRYPTO_KIND_BRS0);
  auto secret = routing_table->secret_key(CRYPTO_KIND_BRS0);
  if (!own_id || !secret) log_expect_failed(kOptionUnwrapMessage);
  auto receipt = Receipt::try_new(*crypto, CRYPTO_KIND_BRS0, system->random_nonce(), *own_id, extra_data);
  if (!receipt) co_return Out(Err(receipt.error().to_string()));
  auto bytes = co_await to_signed_data(*receipt, *crypto, *secret);
  if (!bytes) co_return Out(Err("failed to generate signed receipt: " + bytes.error().to_string()));
  const Timestamp now = c->receipt_manager->now();
  const Timestamp expires_at =
      expiration_us > std::numeric_limits<Timestamp>::max() - now ? std::numeric_limits<Timestamp>::max() : now + expiration_us;
  OneShotCompletion completion;
  ReceiptWaiter waiter = completion.waiter();
  c->receipt_manager->record_single_shot_receipt(std::move(*receipt), expires_at, std::move(completion),
                                                 std::move(expectation));
  co_return Out(SingleShotReceipt{std::move(*bytes), std::move(waiter)});
}

// ---- returned receipts ----

boost::asio::awaitable<NetworkResult<void>> NetworkManager::accept_receipt(Bytes receipt_bytes, ReceiptReturn how) {
  auto guard = startup_lock_.enter();
  if (!guard) co_return NetworkResult<void>::service_unavailable("network is not started");
  auto c = components();
  if (!c) co_return NetworkResult<void>::service_unavailable("network is not started");
  auto crypto = registry().crypto();
  auto receipt = co_await Receipt::from_signed_data(*crypto, receipt_bytes);
  if (!receipt) co_return NetworkResult<void>::invalid_message(receipt.error().to_string());
  if (!c->receipt_manager->is_started()) {
    co_return NetworkResult<void>::service_unavailable("receipt manager not started");
  }
  if (auto handled = c->receipt_manager->on_receipt_returned(std::move(how), *receipt); !handled) {
    if (handled.error() == "receipt manager not started") {
      co_return NetworkResult<void>::service_unavailable(handled.error());
    }
    co_return NetworkResult<void>::invalid_message(handled.error());
  }
  co_return NetworkResult<void>::value();
}

boost::asio::awaitable<NetworkResult<void>> NetworkManager::accept_in_band_receipt(Bytes receipt,
                                                                                   NetNodeRefPtr sender, Flow flow) {
  ReceiptReturn how = ReceiptReturn::in_band(std::move(sender), std::move(flow));
  co_return co_await accept_receipt(std::move(receipt), std::move(how));
}

boost::asio::awaitable<NetworkResult<void>> NetworkManager::accept_safety_routed_receipt(Bytes receipt) {
  ReceiptReturn how = ReceiptReturn::safety();
  co_return co_await accept_receipt(std::move(receipt), std::move(how));
}

boost::asio::awaitable<NetworkResult<void>> NetworkManager::accept_private_routed_receipt(Bytes receipt,
                                                                                          RouteId private_route) {
  ReceiptReturn how = ReceiptReturn::private_route(std::move(private_route));
  co_return co_await accept_receipt(std::move(receipt), std::move(how));
}

// ---- out-of-band receipts ----

boost::asio::awaitable<Result<NetworkResult<void>, std::string>> NetworkManager::send_out_of_band_receipt(
    DialInfo dial_info, Bytes rcpt_data, OutOfBandReceiptAsker asker) {
  using Out = Result<NetworkResult<void>, std::string>;
  const std::string key(registry().log_key());
  auto guard = startup_lock_.enter();
  auto c = guard ? components() : std::nullopt;
  if (!c) {
    BRISEL_DEBUG_K("net", key, "not sending out-of-band receipt to {} because network is stopped",
                   dial_info_to_string(dial_info));
    co_return Out(NetworkResult<void>::value());
  }
  // The dial info and the bytes are the asker's word: without these any peer could have this node
  // send what it likes (a datagram, a connection and its first bytes, a WebSocket request of its
  // own making) to any port of any host.
  const Address target = canonical_address(dial_info_socket_address(dial_info).address);
  // A datagram's source is forged at will: only a stream shows where the asker is, unless the
  // receipt goes back over UDP, as any datagram the asker could send itself from that source.
  const bool own_address = target == canonical_address(asker.flow.remote.socket_address.address) &&
                           (asker.flow.remote.protocol_type != ProtocolType::UDP || dial_info_protocol_type(dial_info) == ProtocolType::UDP);
  if (!own_address && !asker.validator) {
    co_return Out(NetworkResult<void>::invalid_message("validated dial info is not the sender's address"));
  }
  if (const auto* ws = std::get_if<DialInfoWS>(&dial_info);
      ws && !ws_request_in_own_form(*ws, registry().config()->network.protocol.ws.path)) {
    co_return Out(NetworkResult<void>::invalid_message("validated dial info is not in this node's request form"));
  }
  // What the asking side makes: a receipt of its own, with no extra data.
  auto receipt = co_await Receipt::from_signed_data(*registry().crypto(), rcpt_data);
  if (!receipt) co_return Out(NetworkResult<void>::invalid_message(receipt.error().to_string()));
  if (!receipt->extra_data.empty()) {
    co_return Out(NetworkResult<void>::invalid_message("out-of-band receipt carries extra data"));
  }
  // A connection attempt to a named address can last the connect's whole time-out (an address that
  // drops it): the asker's side decides whether one may be made now, before the target's budget is
  // spent, so that refused ones spend none of it.
  if (dial_info_protocol_type(dial_info) != ProtocolType::UDP && asker.before_connect &&
      !asker.before_connect(dial_info)) {
    co_return Out(NetworkResult<void>::service_unavailable("too many validation connects in progress"));
  }
  // A datagram passes the UDP send gate as every datagram does, keyed on the asker and the dial
  // info's address: the statement paid for its receipt, a forged one for no more. (A stream
  // asker's host is its own; a validator's named address is held to the Signals' budget too.)
  const bool allowed = own_address ? address_filter_->own_address_target_allowed(asker.id, target)
                                   : address_filter_->signal_targets_allowed({target});
  if (!allowed) co_return Out(NetworkResult<void>::service_unavailable("validation target is over its budget"));
  std::string extra;
  if (log_enabled(LogLevel::Debug, "network_result")) {
    extra = fmt::format(": dial_info={}, rcpt_data.len={}", dial_info_to_string(dial_info), rcpt_data.size());
  }
  // A fresh socket or connection: the receipt must show that the dial info itself is reachable, not
  // that a flow already open to the asker is.
  auto sent = co_await c->platform->net()->send_oneshot_to_dial_info(dial_info, std::move(rcpt_data),
                                                                     UdpSendFor::node(std::vector<NodeId>(1, asker.id)));
  if (!sent) co_return Out(Err(sent.error().message));
  if (!sent->is_value()) {
    BRISEL_DEBUG_K("net", key, "{} at {} in NetworkManager::send_out_of_band_receipt{}", outcome_words(*sent),
                   "network_manager_statements.cpp", extra);
  }
  co_return Out(NetworkResult<void>::value());
}

// ---- signals ----

boost::asio::awaitable<Result<NetworkResult<void>, std::string>> NetworkManager::handle_signal(NetworkSignal signal,
                                                                                               Flow flow) {
  using Out = Result<NetworkResult<void>, std::string>;
  auto guard = startup_lock_.enter();
  auto c = guard ? components() : std::nullopt;
  auto stop = guard ? startup_lock_.stop_token() : std::nullopt;
  if (!c || !stop) co_return Out(NetworkResult<void>::service_unavailable("network is not started"));
  // A connect-back or a punch in progress does not hold up the network's shutdown: the stop ends it.
  // Named steps: g++ 12 mishandles some temporaries inside a co_await expression.
  auto acting = act_on_signal(std::move(signal), flow, std::move(*c));
  auto raced = timeout_at_stop_token(std::move(*stop), std::move(acting));
  auto acted = co_await std::move(raced);
  if (!acted) co_return Out(NetworkResult<void>::service_unavailable("network is not started"));
  co_return std::move(*acted);
}

boost::asio::awaitable<Result<NetworkResult<void>, std::string>> NetworkManager::act_on_signal(NetworkSignal signal,
                                                                                                Flow flow,
                                                                                                NetworkComponents comps) {
  using Out = Result<NetworkResult<void>, std::string>;
  const NetworkComponents* c = &comps;
  auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
  auto rpc = required_component_as<RPCProcessorNetworkAPI>(registry());
  const bool hole_punch = signal.kind == NetworkSignal::Kind::HolePunch;

  // A node signals another only through that node's relay (it cannot reach it directly): a Signal
  // that came any other way is not one this node can have been asked for, and acting on it would
  // let any peer aim this node at an address of its choosing without even passing a relay.
  if (!is_own_relay_flow(*connection_routing_table(registry()), flow.remote)) {
    co_return Out(NetworkResult<void>::service_unavailable("signal did not come over a relay of this node"));
  }

  // What the node is made to send goes where the sender's own peer info (or its named dial info)
  // says, an address of its choosing: each target prefix takes a few of them, so no sender aims
  // this node's punches and connections at a third party. Checked before the peer info is taken
  // into the routing table: a refused one leaves no entry there for the table's own pings to
  // follow to the target.
  auto over_budget = [] {
    return Out(NetworkResult<void>::service_unavailable("signal target is over its budget"));
  };
  if (!signal.peer_info || signal.peer_info->node_ids.items.empty()) {
    co_return Out(NetworkResult<void>::invalid_message("signal carries no peer info"));
  }
  const RoutingDomain asker_domain = signal.peer_info->routing_domain;
  // A target the asker has shown is its own is charged to the asker's own budget for it, which no
  // other sender can spend: signals naming an honest node's address must not use up what that
  // node's own hole punches need. Shown means the asker's entry has answered this node steadily
  // and last exchanged envelopes with it at that address, not over this node's relay. A fresh id
  // has no such entry, and a forged datagram cannot make one answer steadily from an address that
  // is not its own; every other target spends the shared per-address and per-prefix budgets.
  NetNodeRefPtr asker_entry;
  NodeId asker_id;
  for (const NodeId& id : signal.peer_info->node_ids.items) {
    auto found = routing_table->lookup_net_node_ref(id);
    if (found && *found) {
      asker_entry = *found;
      asker_id = id;
      break;
    }
  }
  if (asker_entry && !asker_entry->is_reliable(get_monotonic_timestamp())) asker_entry.reset();
  auto asker_owns = [&](const Address& target) {
    if (!asker_entry) return false;
    const Address at = canonical_address(target);
    for (const auto& [last, ts] : asker_entry->last_flow_records()) {
      if (canonical_address(last.remote.socket_address.address) == at &&
          !is_own_relay_flow(*connection_routing_table(registry()), last.remote))
        return true;
    }
    return false;
  };
  auto targets_allowed = [&](const std::vector<Address>& targets) {
    std::vector<Address> shared;
    for (const Address& a : targets) {
      if (!asker_owns(a)) {
        shared.push_back(a);
      } else if (!address_filter_->own_address_target_allowed(asker_id, a)) {
        return false;
      }
    }
    return shared.empty() || address_filter_->signal_targets_allowed(shared);
  };
  const AddressTypeSet punch_address_types = routing_table->outbound_address_types(RoutingDomain::PublicInternet);
  std::optional<DialInfo> punch_to;
  if (hole_punch) {
    if (signal.opt_dial_info) {
      punch_to = *signal.opt_dial_info;
    } else if (signal.peer_info && signal.peer_info->routing_domain == RoutingDomain::PublicInternet) {
      for (const auto& d : signal.peer_info->node_info.dial_info_detail_list) {
        if (dial_info_protocol_type(d.dial_info) == ProtocolType::UDP &&
            punch_address_types.contains(dial_info_socket_address(d.dial_info).address.type)) {
          punch_to = d.dial_info;
          break;
        }
      }
    }
    if (punch_to && !targets_allowed({dial_info_socket_address(*punch_to).address})) {
      co_return over_budget();
    }
  }
  // The connect-back's dial info is chosen before anything is charged or registered, and is the
  // only address charged: a peer info listing many honest nodes' addresses must not spend every one
  // of their budgets for the one connection made.
  const bool ordered = flow.remote.protocol_type != ProtocolType::UDP;
  const Sequencing sequencing = ordered ? Sequencing::EnsureOrdered : Sequencing::PreferUnordered;
  const AddressTypeSet connect_address_types = routing_table->outbound_address_types(asker_domain);
  const std::string& own_ws_path = registry().config()->network.protocol.ws.path;
  std::optional<DialInfo> connect_to;
  // Chooses the connect-back's dial info among `listed` and charges it; the answer when refused
  // (`whose` names the node). A stream connect-back can last the connect's whole time-out (an
  // address that drops it): the side that admitted the signal decides whether one may be made now,
  // before the target's budget is spent (asked again, to no further cost, when the entry's newer
  // peer info moves it).
  auto choose_connect_back = [&](const std::vector<DialInfo>& listed, const auto& whose) -> std::optional<Out> {
    connect_to = connect_back_dial_info(listed, ordered, connect_address_types, own_ws_path);
    if (!connect_to) {
      return Out(NetworkResult<void>::no_connection(
          IoError::other("No reverse connect capable dialinfo found for node: " + whose())));
    }
    if (dial_info_protocol_type(*connect_to) != ProtocolType::UDP && signal.before_connect &&
        !signal.before_connect(*connect_to)) {
      return Out(NetworkResult<void>::service_unavailable("too many connect-backs in progress"));
    }
    if (!targets_allowed({dial_info_socket_address(*connect_to).address})) return over_budget();
    return std::nullopt;
  };
  if (!hole_punch) {
    std::vector<DialInfo> carried;
    for (const auto& d : signal.peer_info->node_info.dial_info_detail_list) carried.push_back(d.dial_info);
    if (auto refused = choose_connect_back(carried, [&] { return typed_key_display(signal.peer_info->node_ids.items.front()); })) {
      co_return std::move(*refused);
    }
  }

  auto registered = routing_table->register_node_with_peer_info(signal.peer_info);
  if (!registered) {
    co_return Out(NetworkResult<void>::invalid_message(
        (hole_punch ? "unable to register hole punch connect peerinfo: " : "unable to register reverse connect peerinfo: ") +
        registered.error()));
  }
  NetFilteredNodeRef node = std::move(*registered);

  if (!hole_punch) {
    // The entry keeps the peer info it held when that was newer than the carried one: the
    // connect-back then goes where the held one says, and that dial info is charged in its turn
    // (its entry was there before, so a refusal leaves none behind).
    const std::vector<DialInfo> held = node.node->dial_info(asker_domain);
    if (std::find(held.begin(), held.end(), *connect_to) == held.end()) {
      if (auto refused = choose_connect_back(held, [&] { return node.to_string(); })) co_return std::move(*refused);
    }
    node.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(dial_info_protocol_type(*connect_to)));
    node.address_type_set =
        AddressTypeSet::from_bits(AddressTypeSet::bit(dial_info_socket_address(*connect_to).address.type));
    // The signal came in over the relay's flow, which the receive path records as the asker's:
    // the receipt must not go back over it, or the asker gets no connection of its own.
    node.node->clear_last_flow(flow);
    node.sequencing = sequencing;
    // Sent to exactly the charged dial info: a flow of the asker's id that a datagram forged from
    // another address recorded must not carry it elsewhere.
    auto sent = co_await rpc->rpc_call_return_receipt(std::move(node), sequencing, *connect_to, std::move(signal.receipt));
    if (!sent) co_return Out(Err(std::string("rpc failure")));
    co_return Out(std::move(*sent));
  }

  node.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet));
  if (!punch_to) {
    co_return Out(NetworkResult<void>::no_connection(
        IoError::other("No hole punch capable dialinfo found for node: " + node.to_string())));
  }
  node.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(dial_info_protocol_type(*punch_to)));
  node.address_type_set = AddressTypeSet::from_bits(AddressTypeSet::bit(dial_info_socket_address(*punch_to).address.type));

  auto punched = co_await c->platform->net()->send_hole_punch_to_dial_info(*punch_to,
                                                                         UdpSendFor::node(node.node->node_ids()));
  if (!punched) co_return Out(Err(punched.error().message));
  if (!punched->is_value()) co_return Out(punched->template cast<void>());
  const Flow punched_flow = **punched;

  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await pause.async_wait(boost::asio::use_awaitable);

  node.node->set_last_flow(punched_flow, get_raw_timestamp());
  // To the punched (and charged) dial info itself: a datagram of the asker's id forged from
  // elsewhere during the pause would otherwise have recorded a newer flow for the receipt to follow.
  auto sent = co_await rpc->rpc_call_return_receipt(std::move(node), Sequencing::PreferUnordered, *punch_to,
                                                    std::move(signal.receipt));
  if (!sent) co_return Out(Err(std::string("rpc failure")));
  co_return Out(std::move(*sent));
}

}  // namespace brisel
