/*
 * Lets the network manager and the RPC processor work with routing table entries through their own
 * interfaces. The wrappers TableNetNodeRef and TableRPCNodeRef each hold a FilteredNodeRef and
 * reach the live entry through operate and operate_mut, whose callbacks run under the entry's
 * lock. The two bridge components look the table up in the registry, call it and wrap the nodes it
 * returns. Conversions back to table references use dynamic casts, so a reference of another type
 * gives nullopt. Peer infos are handed out as shared pointers and can be read after the lock is
 * released.
 */
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/node/route_store_bridge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/key_group_text.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/events/routing_domain_commit_event.hpp"
#include "brisel-core/src/network_manager/bootstrap/select_bootstrap_peers.hpp"
#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/routing_table/bucket_entry/entry_flows.hpp"
#include "brisel-core/src/routing_table/candidate_filters.hpp"
#include "brisel-core/src/routing_table/privacy.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/tasks/route_tests.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {
namespace {

// Searches that stop at the first hit go through this order, so LocalNetwork wins over
// PublicInternet when a node has peer info in both.
constexpr RoutingDomain kDomainOrder[] = {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet};
// Decides which protocol transport_of picks from a filter that allows several.
constexpr ProtocolType kProtocolOrder[] = {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS};
constexpr AddressType kAddressOrder[] = {AddressType::IPV4, AddressType::IPV6};
// A UDP flow is taken as live this long after it was last seen.
constexpr TimestampDuration kUdpFlowLifetimeUs = 15'000'000;

TransportKey transport_key(RPCTransportType t) { return TransportKey{t.protocol_type, t.address_type}; }

// The one transport a filter of one protocol and one address type names (a message's sender is
// filtered to the flow it came on); the first of each otherwise.
TransportKey transport_of(const DialInfoFilter& f) {
  // A filter allowing UDP, TCP, IPV4 and IPV6 gives UDP over IPV4. An empty set leaves its half of
  // the key at the default.
  TransportKey key;
  for (auto p : kProtocolOrder) {
    if (f.protocol_type_set.contains(p)) {
      key.protocol_type = p;
      break;
    }
  }
  for (auto a : kAddressOrder) {
    if (f.address_type_set.contains(a)) {
      key.address_type = a;
      break;
    }
  }
  return key;
}

// Treats a missing table as a broken expectation and not as an ordinary outcome. Code that has to
// report the absence, such as RoutingTableRPCBridge::init, asks the registry directly.
std::shared_ptr<RoutingTable> table_of(const BriselComponentRegistry& registry) {
  auto table = registry.lookup<RoutingTable>();
  if (!table) log_expect_failed(kOptionUnwrapMessage);
  return table;
}

// A TCP or WS flow is live while the connection manager holds its connection; a flow recorded
// before that connection closed names no way to the node.
bool stream_flow_is_live(const BriselComponentRegistry& registry, const Flow& flow) {
  auto network = registry.lookup<NetworkManager>();
  // While the network is missing or not started there is no connection to hold, so no stream flow
  // counts as live.
  if (!network || !network->is_started()) return false;
  auto connections = network->connection_manager();
  return connections && connections->get_connection(flow).has_value();
}

std::vector<NodeId> ids_of(const NodeIdGroup& group) { return std::vector<NodeId>(group.begin(), group.end()); }

// Lists the dial info of a peer info, leaving out its relays'. A null peer info gives an empty
// list, and a null filter lets every detail pass.
std::vector<DialInfo> dial_infos_in(const PeerInfoPtr& pi, const DialInfoFilter* filter) {
  std::vector<DialInfo> out;
  if (!pi) return out;
  const DialInfoDetailFilter passes = [filter](const DialInfoDetail& d) {
    return !filter || (filter->protocol_type_set.contains(dial_info_protocol_type(d.dial_info)) &&
                       filter->address_type_set.contains(dial_info_socket_address(d.dial_info).address.type));
  };
  for (auto& d : filtered_dial_info_details(pi->node_info.dial_info_detail_list, nullptr, passes)) {
    out.push_back(std::move(d.dial_info));
  }
  return out;
}

// Also counts the dial info of relays, so a node that can be reached through a relay alone gives
// true. This is wider than dial_infos_in, which returns the node's own.
bool lists_dial_info(const PeerInfoPtr& pi) {
  if (!pi) return false;
  if (has_dial_info(pi->node_info.dial_info_detail_list)) return true;
  return std::any_of(pi->node_info.relay_info_list.begin(), pi->node_info.relay_info_list.end(),
                     [](const RelayInfo& r) { return has_dial_info(r.dial_info_detail_list); });
}

NodeRefFilter filter_of(RoutingDomainSet domains, ProtocolTypeSet protocols, AddressTypeSet addresses) {
  NodeRefFilter f;
  f.routing_domain_set = domains;
  f.dial_info_filter.protocol_type_set = protocols;
  f.dial_info_filter.address_type_set = addresses;
  return f;
}

}  // namespace

// ---- conversions ----

NetNodeRefPtr table_net_node_ref(std::optional<FilteredNodeRef> ref) {
  if (!ref) return nullptr;
  return std::make_shared<TableNetNodeRef>(std::move(*ref));
}

// Copies the filter into plain fields beside the wrapped node. The fields are read before ref is
// moved into the wrapper on the last step; after that move it can no longer be relied on.
NetFilteredNodeRef table_net_filtered(FilteredNodeRef ref) {
  NetFilteredNodeRef out;
  out.routing_domain_set = ref.filter.routing_domain_set;
  out.protocol_type_set = ref.filter.dial_info_filter.protocol_type_set;
  out.address_type_set = ref.filter.dial_info_filter.address_type_set;
  out.sequencing = ref.sequencing;
  out.node = std::make_shared<TableNetNodeRef>(std::move(ref));
  return out;
}

RPCNodeRefPtr table_rpc_node_ref(std::optional<FilteredNodeRef> ref) {
  if (!ref) return nullptr;
  return std::make_shared<const TableRPCNodeRef>(std::move(*ref));
}

// The way back from table_rpc_node_ref. A null pointer or another implementation of the interface
// gives nullopt.
std::optional<FilteredNodeRef> table_filtered_node_ref(const RPCNodeRefPtr& ref) {
  auto table_ref = std::dynamic_pointer_cast<const TableRPCNodeRef>(ref);
  if (!table_ref) return std::nullopt;
  return table_ref->filtered();
}

std::optional<FilteredNodeRef> table_filtered_node_ref(const NetFilteredNodeRef& ref) {
  auto table_ref = std::dynamic_pointer_cast<TableNetNodeRef>(ref.node);
  if (!table_ref) return std::nullopt;
  // Builds the filter and sequencing from the struct's own fields, not from the reference inside
  // the wrapper, so changes made to those fields since table_net_filtered take effect.
  return FilteredNodeRef(table_ref->filtered().node_ref,
                         filter_of(ref.routing_domain_set, ref.protocol_type_set, ref.address_type_set), ref.sequencing);
}

// ---- the network manager's and the connection layer's view ----

NetFilteredNodeRef TableNetNodeRef::net_filtered() const { return table_net_filtered(ref_); }

NodeId TableNetNodeRef::best_node_id() const { return ref_.node_ref.best_node_id(); }

std::vector<NodeId> TableNetNodeRef::node_ids() const { return ids_of(ref_.node_ref.node_ids()); }

bool TableNetNodeRef::supports_envelope_version(const FourCC& version) const {
  return ref_.node_ref.operate([&](const BucketEntryLiveState& st) {
    return std::find(st.envelope_support.begin(), st.envelope_support.end(), version) != st.envelope_support.end();
  });
}

void TableNetNodeRef::add_envelope_version(const FourCC& version) {
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) { st.add_envelope_support(version); });
}

void TableNetNodeRef::set_last_flow(const Flow& flow, Timestamp ts) {
  // One flow is kept per protocol and address type of the remote end: a new TCP flow over IPV4
  // replaces the recorded one and leaves a UDP flow alone. The timestamps are not compared, so the
  // latest call wins. clear_last_flow builds its key in the same way.
  const TransportKey key{flow.remote.protocol_type, flow.remote.socket_address.address.type};
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) {
    // A punished node is not to be reached again over the flows it used.
    if (st.punishment) return;
    st.last_flows[key] = {flow, ts};
  });
  // Touched after the entry's lock is released, punished or not.
  if (auto bridge = ref_.node_ref.registry().lookup<RoutingTableNetworkBridge>()) {
    bridge->recent_peers().touch(ref_.node_ref.best_node_id(), flow);
  }
}

bool TableNetNodeRef::is_reliable(Timestamp now) const {
  return ref_.node_ref.state(now) == BucketEntryState::Reliable;
}

// Copies the records out, so the caller can go through them without holding the entry's lock. The
// transport keys are dropped, as each flow names its own transport.
std::vector<std::pair<Flow, Timestamp>> TableNetNodeRef::last_flow_records() const {
  return ref_.node_ref.operate([](const BucketEntryLiveState& st) {
    std::vector<std::pair<Flow, Timestamp>> out;
    out.reserve(st.last_flows.size());
    for (const auto& [key, record] : st.last_flows) out.push_back(record);
    return out;
  });
}

// The flow given supplies just the transport; the record for that transport is erased whatever
// flow it holds.
void TableNetNodeRef::clear_last_flow(const Flow& flow) {
  const TransportKey key{flow.remote.protocol_type, flow.remote.socket_address.address.type};
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) { st.last_flows.erase(key); });
}

// Two references are the same when they lead to the same table entry, whatever their filters are.
// A reference of another implementation is never the same.
bool TableNetNodeRef::same_node_entry(const NetNodeRef& other) const {
  const auto* o = dynamic_cast<const TableNetNodeRef*>(&other);
  return o && o->ref_.node_ref.same_entry(ref_.node_ref);
}

bool TableNetNodeRef::has_peer_info(RoutingDomain domain) const {
  return ref_.node_ref.operate([&](const BucketEntryLiveState& st) { return st.peer_info(domain) != nullptr; });
}

bool TableNetNodeRef::relays_through_this_node(RoutingDomain domain) const {
  // The peer info is taken out first, so the table is asked about the relay ids after the entry's
  // lock has been released.
  auto pi = ref_.node_ref.operate([&](const BucketEntryLiveState& st) { return st.peer_info(domain); });
  if (!pi) return false;
  const auto relay_ids = node_info_relay_ids(pi->node_info);
  if (relay_ids.empty()) return false;
  return table_of(ref_.node_ref.registry())->matches_own_node_id(relay_ids);
}

// Looks in both routing domains, because the caller has an address and no domain to go by.
bool TableNetNodeRef::relay_named_at(const SocketAddress& at) const {
  return ref_.node_ref.operate([&](const BucketEntryLiveState& st) {
    for (auto d : kDomainOrder) {
      const auto pi = st.peer_info(d);
      if (pi && node_info_names_relay_at(pi->node_info, at)) return true;
    }
    return false;
  });
}

std::vector<DialInfo> TableNetNodeRef::dial_info(RoutingDomain domain) const {
  auto pi = ref_.node_ref.operate([&](const BucketEntryLiveState& st) { return st.peer_info(domain); });
  return dial_infos_in(pi, nullptr);
}

std::string TableNetNodeRef::to_string() const { return ref_.node_ref.to_string(); }
std::string TableNetNodeRef::debug_string() const { return ref_.node_ref.debug_string(false); }

bool TableNetNodeRef::same_entry(const ConnectionNodeRef& other) const {
  const auto* o = dynamic_cast<const TableNetNodeRef*>(&other);
  return o && o->ref_.node_ref.same_entry(ref_.node_ref);
}

void TableNetNodeRef::record_connection_lifetime(TimestampDuration lifetime) {
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) {
    // Connection lifetimes go through the same accounting as latencies: each lifetime is one
    // sample, and the entry keeps the figures worked out from the samples so far.
    st.protected_drop_span = record_latency(st.protected_drop_span_accounting, lifetime);
  });
}

void TableNetNodeRef::failed_to_send(Timestamp ts, ProtocolType protocol, AddressType address_type) {
  // The false says that the failed send was not a question; stats_failed_to_send passes on what
  // its caller knows about that.
  ref_.node_ref.operate_mut(
      [&](BucketEntryLiveState& st) { st.failed_send(ts, false, TransportKey{protocol, address_type}); });
}

// Sets or lifts a punishment. Setting one clears the flows under the same lock, and set_last_flow
// records no new ones while it stands, so a punished node gets no flow back through these methods.
// Lifting it with nullopt does not restore the flows that were dropped.
void TableNetNodeRef::set_punishment(std::optional<PunishmentCause> cause) {
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) {
    st.punishment = cause;
    if (cause) st.last_flows.clear();
  });
}

bool TableNetNodeRef::has_dial_info(RoutingDomain domain) const {
  return ref_.node_ref.operate([&](const BucketEntryLiveState& st) { return lists_dial_info(st.peer_info(domain)); });
}

// ---- the RPC processor's view ----

NodeIdGroup TableRPCNodeRef::node_ids() const { return ref_.node_ref.node_ids(); }

// Chooses the domain in which to talk to a node. Peer info decides first, with LocalNetwork ahead
// of PublicInternet, and flows are looked at just when no domain in the set has peer info. nullopt
// means that neither gave a domain within the set.
std::optional<RoutingDomain> best_routing_domain(const NodeRef& node_ref, RoutingDomainSet set) {
  for (auto d : kDomainOrder) {
    if (!set.contains(d)) continue;
    if (node_ref.operate([&](const BucketEntryLiveState& st) { return st.peer_info(d) != nullptr; })) return d;
  }
  // No peer info: the smallest domain among the live last flows.
  auto flows = node_ref.operate([](const BucketEntryLiveState& st) { return st.last_flows; });
  auto table = table_of(node_ref.registry());
  const Timestamp now = get_raw_timestamp();
  std::optional<RoutingDomain> best;
  for (const auto& [key, flow_ts] : flows) {
    const auto& [flow, seen] = flow_ts;
    if (key.protocol_type == ProtocolType::UDP) {
      // With the lifetime of 15'000'000, a flow last seen at 100'000'000 still counts when now is
      // 115'000'000 and is passed over from 115'000'001 on.
      if (seen + kUdpFlowLifetimeUs < now) continue;
    } else if (!stream_flow_is_live(node_ref.registry(), flow)) {
      continue;
    }
    auto d = table->routing_domain_for_flow(flow.remote.socket_address.address,
                                            flow.local ? std::optional<Address>(flow.local->address) : std::nullopt);
    if (!d || !set.contains(*d)) continue;
    // Compares the numeric values of the enumeration, so the result does not depend on the order
    // of the flows in the map.
    if (!best || static_cast<int>(*d) < static_cast<int>(*best)) best = d;
  }
  return best;
}

std::optional<RoutingDomain> TableRPCNodeRef::best_routing_domain() const {
  // The qualifier is needed: inside the class the member of the same name hides the free function.
  return brisel::best_routing_domain(ref_.node_ref, ref_.filter.routing_domain_set);
}

// Returns the earlier timestamp when the stored one changed and nullopt when it was already equal.
// With 5 stored, setting 5 gives nullopt, while setting 8 stores 8 and returns 5. Comparing and
// storing happen under one lock, so two callers setting the same value do not both see a change.
std::optional<Timestamp> TableRPCNodeRef::set_seen_our_node_info_ts(RoutingDomain domain, Timestamp ts) const {
  return ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) -> std::optional<Timestamp> {
    auto& stored = st.domain(domain).last_seen_our_node_info_ts;
    if (stored == ts) return std::nullopt;
    const Timestamp previous = stored;
    stored = ts;
    return previous;
  });
}

// Every message to or from a node also counts in the node-wide totals (taken before the entry's
// lock: the two are never held together).
void TableRPCNodeRef::stats_question_rcvd(Timestamp ts, std::uint64_t bytes, RPCTransportType transport) const {
  // The first argument is the bytes received and the second the bytes sent, as the calls for sent
  // messages below show.
  table_of(ref_.node_ref.registry())->record_own_transfer(bytes, 0);
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) { st.message_rcvd(ts, bytes, transport_key(transport)); });
}

std::string TableRPCNodeRef::debug_string(bool alternate) const { return ref_.debug_string(alternate); }

// Makes a new reference to the same entry and leaves this one as it is. The new filter replaces
// the old one and is not combined with it, so it can also be wider.
RPCNodeRefPtr TableRPCNodeRef::with_filter(RoutingDomainSet domains, ProtocolTypeSet protocols,
                                           AddressTypeSet addresses, Sequencing sequencing) const {
  return std::make_shared<const TableRPCNodeRef>(
      FilteredNodeRef(ref_.node_ref, filter_of(domains, protocols, addresses), sequencing));
}

std::optional<NodeId> TableRPCNodeRef::best_node_id() const { return ref_.node_ref.best_node_id(); }

PeerInfoPtr TableRPCNodeRef::peer_info(RoutingDomain domain) const {
  return ref_.node_ref.operate([&](const BucketEntryLiveState& st) { return st.peer_info(domain); });
}

std::optional<PublicKey> TableRPCNodeRef::public_key_for_routing_domain(RoutingDomain domain) const {
  return ref_.node_ref.operate(
      [&](const BucketEntryLiveState& st) { return brisel::public_key_for_routing_domain(st, domain); });
}

Timestamp TableRPCNodeRef::seen_our_node_info_ts(RoutingDomain domain) const {
  return ref_.node_ref.operate(
      [&](const BucketEntryLiveState& st) { return st.domain(domain).last_seen_our_node_info_ts; });
}

// Takes more than a living node: the state must not be Punished, Dead or Missing, and the entry
// must list dial info, its own or a relay's, in one of the two domains. is_alive looks at the
// state alone.
bool TableRPCNodeRef::is_usable(Timestamp now) const {
  const BucketEntryState state = ref_.node_ref.state(now);
  if (state == BucketEntryState::Punished || state == BucketEntryState::Dead || state == BucketEntryState::Missing) {
    return false;
  }
  return ref_.node_ref.operate([&](const BucketEntryLiveState& st) {
    return lists_dial_info(st.peer_info(RoutingDomain::LocalNetwork)) ||
           lists_dial_info(st.peer_info(RoutingDomain::PublicInternet));
  });
}

bool TableRPCNodeRef::is_alive(Timestamp now) const {
  const BucketEntryState state = ref_.node_ref.state(now);
  return state == BucketEntryState::Unreliable || state == BucketEntryState::Reliable;
}

bool TableRPCNodeRef::is_reliable(Timestamp now) const {
  return ref_.node_ref.state(now) == BucketEntryState::Reliable;
}

void TableRPCNodeRef::update_node_status(RoutingDomain domain) const {
  // Stores a default NodeStatus in place of the previous one, since the caller passes no contents
  // to keep.
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) { st.domain(domain).node_status = NodeStatus{}; });
}

// Remembers the address the peer reported and returns the previous one just when it differs.
// Reports of A, A and B return nullopt, nullopt and A. The key joins domain, protocol and address
// type, so an address seen over UDP is not compared with one seen over TCP.
std::optional<SocketAddress> TableRPCNodeRef::report_sender_info(RoutingDomain domain, AddressType address_type,
                                                                 ProtocolType protocol_type,
                                                                 const SocketAddress& address) const {
  return ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) -> std::optional<SocketAddress> {
    const auto key = std::make_pair(domain, TransportKey{protocol_type, address_type});
    auto it = st.last_sender_info.find(key);
    std::optional<SocketAddress> previous;
    if (it != st.last_sender_info.end() && !(it->second == address)) previous = it->second;
    st.last_sender_info[key] = address;
    return previous;
  });
}

void TableRPCNodeRef::stats_failed_to_send(Timestamp send_ts, RPCTransportType transport, bool question) const {
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) {
    st.failed_send(send_ts, question, transport_key(transport));
    // Puts back to 0 the count that stats_unreachable raises, in the same locked step that books
    // the failure.
    st.rpc_stats.unreachable = 0;
  });
}

void TableRPCNodeRef::stats_unreachable() const {
  ref_.node_ref.operate_mut([](BucketEntryLiveState& st) {
    st.rpc_stats.unreachable += 1;
    // Ends the node's run of steady answers. known_node_ids goes by this field, so the node drops
    // out of its result until the field is set again.
    st.rpc_stats.first_steady_answer_ts.reset();
  });
}

void TableRPCNodeRef::clear_last_flows(bool all) const {
  // With all set, a default filter takes the place of the reference's own dial info filter;
  // otherwise the clearing is limited by the transports this reference is filtered to.
  const DialInfoFilter filter = all ? DialInfoFilter{} : ref_.filter.dial_info_filter;
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) { brisel::clear_last_flows(st, filter); });
}

void TableRPCNodeRef::clear_last_flow(RPCTransportType transport) const {
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) { brisel::clear_last_flow(st, transport_key(transport)); });
}

void TableRPCNodeRef::stats_message_sent(Timestamp send_ts, std::uint64_t bytes, bool expects_answer,
                                         RPCTransportType transport) const {
  table_of(ref_.node_ref.registry())->record_own_transfer(0, bytes);
  ref_.node_ref.operate_mut(
      [&](BucketEntryLiveState& st) { st.question_sent(send_ts, bytes, expects_answer, transport_key(transport)); });
}

// Books an answer through the same entry method as a question, with false for the expected answer,
// so the entry does not wait for a reply to it. The send time is read here because the caller
// gives none.
void TableRPCNodeRef::stats_answer_sent(std::uint64_t bytes, RPCTransportType transport) const {
  const Timestamp now = get_raw_timestamp();
  table_of(ref_.node_ref.registry())->record_own_transfer(0, bytes);
  ref_.node_ref.operate_mut(
      [&](BucketEntryLiveState& st) { st.question_sent(now, bytes, false, transport_key(transport)); });
}

void TableRPCNodeRef::stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, std::uint64_t bytes,
                                        RPCTransportType transport) const {
  table_of(ref_.node_ref.registry())->record_own_transfer(bytes, 0);
  ref_.node_ref.operate_mut(
      [&](BucketEntryLiveState& st) { st.answer_rcvd(send_ts, recv_ts, bytes, transport_key(transport)); });
}

void TableRPCNodeRef::stats_question_lost(Timestamp send_ts, std::optional<RPCTransportType> transport) const {
  // When the caller does not know the transport, the reference's own filter names it. If the
  // filter allows more than one, transport_of settles on the first.
  const TransportKey key = transport ? transport_key(*transport) : transport_of(ref_.filter.dial_info_filter);
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) { st.question_lost(send_ts, key); });
}

void TableRPCNodeRef::record_route_answer(const PublicKey& route, Timestamp send_ts, Timestamp recv_ts,
                                          std::uint64_t bytes) const {
  ref_.node_ref.operate_mut([&](BucketEntryLiveState& st) { st.record_route_answer(route, send_ts, recv_ts, bytes); });
}

// ---- the routing table for the network manager ----

std::shared_ptr<RoutingTable> RoutingTableNetworkBridge::table() const { return table_of(registry()); }

std::optional<RoutingDomain> RoutingTableNetworkBridge::routing_domain_for_flow(const Flow& flow) const {
  return table()->routing_domain_for_flow(flow.remote.socket_address.address,
                                          flow.local ? std::optional<Address>(flow.local->address) : std::nullopt);
}

bool RoutingTableNetworkBridge::matches_own_node_id(const std::vector<NodeId>& ids) const {
  return table()->matches_own_node_id(ids);
}

std::optional<NodeId> RoutingTableNetworkBridge::own_node_id(const CryptoKind& kind) const {
  return table()->own_node_id_of(kind);
}

std::optional<SecretKey> RoutingTableNetworkBridge::secret_key(const CryptoKind& kind) const {
  auto t = table();
  // Tested first so that secret_key is asked just for a crypto kind the node has an identity in;
  // for other kinds the caller gets nullopt.
  if (!t->has_own_node_id_of(kind)) return std::nullopt;
  return t->secret_key(kind);
}

// Has three outcomes: an error when the lookup itself failed, a null pointer in a successful
// result when the node is not in the table, and otherwise a reference without restrictions.
// Callers must test both the result and the pointer.
Result<NetNodeRefPtr, std::string> RoutingTableNetworkBridge::lookup_net_node_ref(const NodeId& id) const {
  auto found = table()->lookup_node_ref(id);
  if (!found) return Err(found.error());
  if (!*found) return NetNodeRefPtr{};
  return table_net_node_ref(FilteredNodeRef(std::move(**found), NodeRefFilter{}, Sequencing::PreferUnordered));
}

std::vector<PeerInfoPtr> RoutingTableNetworkBridge::find_bootstrap_peer_infos(std::size_t per_kind_limit) const {
  auto t = table();
  // The table offers its entries one at a time, in its own order, to one selection whose counters
  // fill up; the accepted ones come back fastest first.
  BootstrapPeerSelection selection(per_kind_limit);
  // The filter has a side effect: each accepted offer uses up room in selection, so the outcome
  // depends on the order of the entries. selection is captured by reference and outlives the call.
  auto nodes = t->select_filtered_nodes(per_kind_limit, [&selection](Candidate c, Timestamp) {
    if (!c) return false;
    std::vector<CryptoKind> kinds;
    for (const auto& id : c->node_ids) kinds.push_back(id.kind);
    const PeerInfoPtr& public_internet = c->peer_info(RoutingDomain::PublicInternet);
    return selection.offer(c->peer_info(RoutingDomain::LocalNetwork) != nullptr, kinds,
                           public_internet ? &public_internet->node_info : nullptr);
  });
  std::vector<PeerInfoPtr> out;
  for (const auto& n : nodes) {
    auto pi = n.operate([](const BucketEntryLiveState& st) { return st.peer_info(RoutingDomain::PublicInternet); });
    // Tested again because the entry is read anew here, after the selection, and its peer info may
    // have changed in between.
    if (pi) out.push_back(std::move(pi));
  }
  return out;
}

Result<NetNodeRefPtr, std::string> RoutingTableNetworkBridge::register_node_with_id(RoutingDomain domain,
                                                                                    const NodeId& id, Timestamp ts) {
  auto made = table()->register_node_with_id(id, ts);
  if (!made) return Err(made.error());
  // Limits the reference to the domain given, whereas lookup_net_node_ref returns one with a
  // default filter.
  return table_net_node_ref(FilteredNodeRef(std::move(*made), domain_filter(domain), Sequencing::PreferUnordered));
}

Result<NetFilteredNodeRef, std::string> RoutingTableNetworkBridge::register_node_with_peer_info(
    const PeerInfoPtr& peer_info) {
  auto made = table()->register_node_with_peer_info(peer_info, false);
  if (!made) return Err(made.error());
  return table_net_filtered(std::move(*made));
}

AddressTypeSet RoutingTableNetworkBridge::outbound_address_types(RoutingDomain domain) const {
  // The second half of the pair holds the address types.
  return table()->own_outbound_capabilities(domain).second;
}

std::vector<PeerTableData> RoutingTableNetworkBridge::recent_peer_table() const {
  auto t = table();
  // A peer the table no longer knows, or one without a flow left, leaves the cache; the others are
  // listed with their newest flow.
  std::map<NodeId, NodeRef> refs;
  // The callback does two jobs: it tells the cache which flow to list for an id, and it keeps the
  // node reference in refs for the loop below. An id enters refs exactly when a flow is returned
  // for it, which is what refs.at relies on.
  auto listed = recent_peers_.list([&](const NodeId& id) -> std::optional<Flow> {
    auto found = t->lookup_node_ref(id);
    if (!found || !*found) return std::nullopt;
    auto newest = (*found)->operate([](const BucketEntryLiveState& st) -> std::optional<Flow> {
      // Points into the entry's own map, so it is valid just inside this callback; the flow is
      // copied before the lock is released. Among records of equal time the first in map order
      // stays.
      const std::pair<Flow, Timestamp>* best = nullptr;
      for (const auto& [key, record] : st.last_flows) {
        if (!best || record.second > best->second) best = &record;
      }
      return best ? std::optional<Flow>(best->first) : std::nullopt;
    });
    if (newest) refs.insert_or_assign(id, **found);
    return newest;
  });
  std::vector<PeerTableData> out;
  out.reserve(listed.size());
  for (const auto& [id, flow] : listed) {
    const NodeRef& ref = refs.at(id);
    out.push_back(PeerTableData{ids_of(ref.node_ids()), flow_debug(flow), ref.peer_stats()});
  }
  return out;
}

std::vector<NodeId> RoutingTableNetworkBridge::own_node_ids() const { return ids_of(table()->node_ids()); }

// Keeps the order of the ids given and leaves out those without a table entry. Having an entry is
// not enough: the node must also have a steady run of answers, which stats_unreachable ends.
std::vector<NodeId> RoutingTableNetworkBridge::known_node_ids(const std::vector<NodeId>& ids) const {
  auto t = table();
  std::vector<NodeId> out;
  for (const auto& id : ids) {
    auto found = t->lookup_node_ref(id);
    if (!found || !*found) continue;
    if ((*found)->operate([](const BucketEntryLiveState& st) { return st.rpc_stats.first_steady_answer_ts.has_value(); })) {
      out.push_back(id);
    }
  }
  return out;
}

RPCNodeRefPtr RoutingTableNetworkBridge::rpc_node_ref(const NetFilteredNodeRef& ref) const {
  // A reference that does not wrap a routing table node becomes nullopt in the inner call and a
  // null pointer in the outer one.
  return table_rpc_node_ref(table_filtered_node_ref(ref));
}

std::unique_ptr<RoutingDomainEditor> RoutingTableNetworkBridge::edit(RoutingDomain domain) {
  return table()->routing_domain_controller(domain)->edit();
}

void RoutingTableNetworkBridge::own_network_returned(RoutingDomain domain) {
  if (auto t = table()) t->own_network_returned(domain, RoutingTable::OwnNetworkReturn::Online);
}

void RoutingTableNetworkBridge::publish_peer_info(RoutingDomain domain) {
  table()->routing_domain_controller(domain)->publish_peer_info();
}

bool RoutingTableNetworkBridge::dial_info_confirmed(RoutingDomain domain) const {
  return table()->routing_domain_controller(domain)->dial_info_confirmed();
}

std::optional<RoutingDomain> RoutingTableNetworkBridge::routing_domain_for_address(const Address& address) const {
  // The controllers are asked in the table's order and the first that can contain the address
  // decides, so that order matters when more than one can.
  for (const auto& c : table()->routing_domain_controllers()) {
    if (c->can_contain_address(address)) return c->routing_domain();
  }
  return std::nullopt;
}

bool RoutingTableNetworkBridge::is_own_address(const SocketAddress& address) const {
  for (const auto& c : table()->routing_domain_controllers()) {
    for (const auto& d : c->own_dial_info_details()) {
      // Compares the whole socket address, port included: the node's own host address with another
      // port does not count. The protocol is not compared.
      if (dial_info_socket_address(d.dial_info) == address) return true;
    }
  }
  return false;
}

std::vector<RelayAddresses> RoutingTableNetworkBridge::relays(RoutingDomain domain) const {
  std::vector<RelayAddresses> out;
  auto controller = table()->routing_domain_controller(domain);
  // A relay whose entry has no peer info for the domain is still returned, with an empty address
  // list, so callers cannot count on an address being there.
  for (auto& relay : controller->relay_node_refs()) {
    auto pi = relay.operate([&](const BucketEntryLiveState& st) { return st.peer_info(domain); });
    RelayAddresses entry;
    for (const auto& d : dial_infos_in(pi, nullptr))
      entry.addresses.push_back(PeerAddress{dial_info_socket_address(d), dial_info_protocol_type(d)});
    entry.node = std::make_shared<TableNetNodeRef>(FilteredNodeRef(relay, domain_filter(domain), Sequencing::PreferUnordered));
    out.push_back(std::move(entry));
  }
  return out;
}

ConnectionNodeRefPtr RoutingTableNetworkBridge::lookup_node_ref(const NodeId& node_id) const {
  auto found = table()->lookup_node_ref(node_id);
  // Both a failed lookup and an unknown id become null here; lookup_net_node_ref keeps the two
  // apart.
  if (!found || !*found) return nullptr;
  return std::make_shared<TableNetNodeRef>(FilteredNodeRef(std::move(**found), NodeRefFilter{}, Sequencing::PreferUnordered));
}

std::vector<EventBusSubscription> RoutingTableNetworkBridge::subscribe_relay_changes(
    EventBus& bus, std::function<boost::asio::awaitable<void>()> handler) {
  // Relays change only through the routing domains' commits.
  std::vector<EventBusSubscription> out;
  out.push_back(bus.subscribe<RoutingDomainCommitEvent>(
      [handler = std::move(handler)](std::shared_ptr<const RoutingDomainCommitEvent> event) -> boost::asio::awaitable<void> {
        // Commits that leave the relays as they were are passed over. The handler is awaited
        // inside the event's own coroutine, and it is read from the closure, which therefore has
        // to live until that coroutine ends.
        if (event->relays_changed) co_await handler();
      }));
  return out;
}

// ---- the routing table for the RPC processor ----

std::shared_ptr<RoutingTable> RoutingTableRPCBridge::table() const { return table_of(registry()); }

std::shared_ptr<RPCRouteStore> RoutingTableRPCBridge::route_store() const {
  auto t = table();
  if (!t) return nullptr;
  // A new bridge is made on each call. That loses nothing, because the bridge holds just the
  // shared table and the routes and statistics live in the table's store.
  return std::make_shared<RouteStoreRPCBridge>(std::move(t));
}

boost::asio::awaitable<ComponentResult> RoutingTableRPCBridge::init() {
  auto t = registry().lookup<RoutingTable>();
  if (!t) co_return Err(ComponentError::message("routing table is not registered"));
  // The registry holds the table until every component is released, this one with it.
  verifier_ = std::make_unique<RoutingTablePeerInfoVerifier>(*t);
  co_return ComponentResult{};
}

// Leaves verifier_ in place, so peer_info_verifier still answers until this component is
// destroyed.
boost::asio::awaitable<void> RoutingTableRPCBridge::terminate() { co_return; }

// May be called once init has succeeded, since that is where the verifier is made.
const PeerInfoVerifier& RoutingTableRPCBridge::peer_info_verifier() const {
  if (!verifier_) log_expect_failed(kOptionUnwrapMessage);
  return *verifier_;
}

std::optional<PublicKey> RoutingTableRPCBridge::own_public_key(const CryptoKind& kind) const {
  return table()->own_public_key_of(kind);
}

std::optional<SecretKey> RoutingTableRPCBridge::own_secret_key(const CryptoKind& kind) const {
  auto t = table();
  if (!t->has_own_node_id_of(kind)) return std::nullopt;
  return t->secret_key(kind);
}

Result<RPCNodeRefPtr, std::string> RoutingTableRPCBridge::register_node_with_peer_info(PeerInfoPtr peer_info) {
  auto made = table()->register_node_with_peer_info(std::move(peer_info), false);
  if (!made) return Err(made.error());
  return table_rpc_node_ref(std::move(*made));
}

// Null when the table yields no reference for the route node, so the caller must test the result
// before using it as a hop.
RPCNodeRefPtr RoutingTableRPCBridge::route_node_ref(const RouteNode& node) {
  auto ref = route_node_node_ref(node, *table());
  if (!ref) return nullptr;
  return table_rpc_node_ref(FilteredNodeRef(std::move(*ref), NodeRefFilter{}, Sequencing::PreferUnordered));
}

// As in the network bridge, an error means that the lookup failed, and a null pointer in a
// successful result means that the node is not known.
Result<RPCNodeRefPtr, std::string> RoutingTableRPCBridge::lookup_node_ref(const NodeId& id) const {
  auto found = table()->lookup_node_ref(id);
  if (!found) return Err(found.error());
  if (!*found) return RPCNodeRefPtr{};
  return table_rpc_node_ref(FilteredNodeRef(std::move(**found), NodeRefFilter{}, Sequencing::PreferUnordered));
}

Result<RPCNodeRefPtr, std::string> RoutingTableRPCBridge::register_node_with_id(const NodeId& id) {
  auto made = table()->register_node_with_id(id, get_raw_timestamp());
  if (!made) return Err(made.error());
  return table_rpc_node_ref(FilteredNodeRef(std::move(*made), NodeRefFilter{}, Sequencing::PreferUnordered));
}

std::optional<NodeId> RoutingTableRPCBridge::own_node_id(const CryptoKind& kind) const {
  return table()->own_node_id_of(kind);
}

PeerInfoPtr RoutingTableRPCBridge::own_peer_info(RoutingDomain domain) const {
  auto own = table()->routing_domain_controller(domain)->get_peer_info();
  // A peer info with no dial info of its own or of a relay (a node behind NAT that has no relay
  // yet) is valid in no routing domain: every receiver refuses the whole message that carries it,
  // so the node has none to offer.
  if (own && !table()->valid_routing_domains_of_node_info(own->node_info).contains(domain)) return nullptr;
  return own;
}

std::optional<RoutingDomain> RoutingTableRPCBridge::routing_domain_for_address(const SocketAddress& address) const {
  return table()->routing_domain_for_address(address.address);
}

std::vector<RPCNodeRefPtr> RoutingTableRPCBridge::closest_nodes_filtered(
    std::size_t count, const HashCoordinate& key, const std::function<bool(const PeerInfoPtr&)>& filter) const {
  CandidateFilter accept = [filter](Candidate c, Timestamp) {
    if (!c) return false;
    for (auto d : kDomainOrder) {
      // One domain that passes is enough: if the filter refuses the LocalNetwork info but accepts
      // the PublicInternet one, the node is taken. An empty filter takes every node that has peer
      // info in either domain.
      if (const auto& pi = c->peer_info(d); pi && (!filter || filter(pi))) return true;
    }
    return false;
  };
  std::vector<RPCNodeRefPtr> out;
  for (auto& n : table()->find_closest_nodes(count, key, {accept})) {
    out.push_back(table_rpc_node_ref(FilteredNodeRef(std::move(n), NodeRefFilter{}, Sequencing::PreferUnordered)));
  }
  return out;
}

// Lets a dead entry be revived on a third party's word once per kThirdPartyRevivalIntervalUs.
// Admitted at 100, an entry is refused until 100 plus the interval and admitted again from that
// moment on. A refused try does not change the stored time, so asking repeatedly does not lengthen
// the wait. The lock covers both steps, so two callers cannot both be admitted for one entry.
bool RoutingTableRPCBridge::admit_third_party_revival(const NodeId& entry, Timestamp now) {
  std::lock_guard lock(revival_mutex_);
  // Drops the records that have run out, which also keeps the map from growing without end. A
  // record later than now, as after the clock was set back, goes as well; testing for it first
  // keeps the subtraction from going below zero.
  std::erase_if(third_party_revivals_, [now](const auto& kv) {
    return now < kv.second || now - kv.second >= kThirdPartyRevivalIntervalUs;
  });
  return third_party_revivals_.try_emplace(entry, now).second;
}

// Registers peer infos received from another node and holds back those that would revive a dead
// entry too soon. Null and held back infos are skipped, so the result can be shorter than the
// input and must not be matched to it by index.
std::vector<RPCNodeRefPtr> RoutingTableRPCBridge::register_peer_info_list(const std::vector<PeerInfoPtr>& peer_infos) {
  auto t = table();
  const Timestamp now = t->now();
  std::vector<PeerInfoPtr> admitted;
  admitted.reserve(peer_infos.size());
  for (const auto& pi : peer_infos) {
    if (!pi) continue;
    std::optional<NodeRef> existing;
    // The first of the peer's ids that the table knows decides which entry's state is tested; the
    // remaining ids are not looked up.
    for (const auto& id : pi->node_ids.items) {
      auto found = t->lookup_node_ref(id);
      if (found && *found) {
        existing = std::move(**found);
        break;
      }
    }
    // The order of the tests matters: admit_third_party_revival records the revival it allows, so
    // it must be asked just for entries that are dead.
    if (existing && existing->state(now) == BucketEntryState::Dead &&
        !admit_third_party_revival(existing->best_node_id(), now)) {
      BRISEL_DEBUG_K("rtab", registry().log_key(), "not reviving dead node {} from a third party's peer list",
                     typed_key_display(existing->best_node_id()));
      continue;
    }
    admitted.push_back(pi);
  }
  std::vector<RPCNodeRefPtr> out;
  if (admitted.empty()) return out;
  for (auto& n : t->register_nodes_with_peer_info_list(admitted)) {
    out.push_back(table_rpc_node_ref(FilteredNodeRef(std::move(n), NodeRefFilter{}, Sequencing::PreferUnordered)));
  }
  return out;
}

std::vector<PeerInfoPtr> RoutingTableRPCBridge::find_closest_peers(RoutingDomain domain, const HashCoordinate& key,
                                                                   const std::vector<Capability>& capabilities) const {
  // Passes the search to the table as it is; the peer infos come back directly and need no
  // wrapping as node references.
  return table()->find_closest_peers(domain, key, capabilities);
}

NetworkResult<std::vector<PeerInfoPtr>> RoutingTableRPCBridge::find_closer_peers(
    RoutingDomain domain, const HashCoordinate& key, const std::vector<Capability>& capabilities) const {
  return table()->find_closer_peers(domain, key, capabilities);
}

Result<bool, std::string> RoutingTableRPCBridge::check_closer_peers(const HashCoordinate& far,
                                                                    const HashCoordinate& near,
                                                                    const std::vector<PeerInfoPtr>& peers) const {
  // Qualified to reach the free function, since the member of the same name hides it here and the
  // call would otherwise find the member.
  return brisel::check_closer_peers(far, near, peers);
}

// Turns the RPC layer's account of a lost question into the table's own type and hands it on to be
// charged. If the target is not a routing table reference there is no entry to charge, and the
// question is dropped with a log line.
boost::asio::awaitable<void> RoutingTableRPCBridge::record_lost_question(RPCLostQuestion question) {
  auto target = table_filtered_node_ref(question.target);
  if (!target) {
    BRISEL_DEBUG_K("rpc", registry().log_key(), "lost question not charged: target is not a routing table node");
    co_return;
  }
  // Moves the contents out of the optional it is given. That is allowed because question was
  // passed by value and belongs to this coroutine; each of its three routes is converted once and
  // not read again.
  auto route = [](std::optional<RPCLostQuestionRoute>& r) -> std::optional<LostQuestionRoute> {
    if (!r) return std::nullopt;
    return LostQuestionRoute{{std::move(r->id), std::move(r->hop_node_ids)}, std::move(r->key)};
  };
  // Takes the bare node reference, so the filter that the target was sent with does not go along;
  // the domain and the flow are passed on separately.
  LostQuestion lost{target->node_ref, question.target_routing_domain, std::move(question.flow),
                    route(question.safety_route), route(question.remote_private_route),
                    route(question.reply_private_route)};
  // Kept in a local variable so that the coroutine holds the table while it waits:
  // record_lost_question is given a plain reference to it.
  auto t = table();
  co_await brisel::record_lost_question(*t, std::move(lost));
}

}  // namespace brisel
