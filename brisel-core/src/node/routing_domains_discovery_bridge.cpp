/*
 * Gives the native network its view of the routing domains and carries out the survey questions of
 * address discovery. Questions about a domain go through its controller, and each has a fallback
 * for when there is none. For a survey, find_survey_peers picks entries from the routing table and
 * stores each one as the handle of a DiscoveryPeer; request_status and validate_dial_info turn
 * that handle back into the entry and ask the peer through the RPC processor. The bridge keeps no
 * state of its own between these calls.
 */
#include "brisel-core/src/node/routing_domains_discovery_bridge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/bucket_entry/entry_flows.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

namespace brisel {
namespace {

// The survey's own handle on a peer: its routing-table entry.
std::shared_ptr<const NodeRef> survey_node_of(const DiscoveryPeer& peer) {
  // The cast is unchecked, so the handle must be one that find_survey_peers made. A null handle
  // stays null, which the callers test for.
  return std::static_pointer_cast<const NodeRef>(peer.handle);
}

// The peer's own addresses for the protocol and address type: those of the dial info its
// PublicInternet peer info lists.
std::vector<Address> survey_own_addresses(const NodeRef& node, ProtocolType protocol, AddressType type) {
  std::vector<Address> out;
  // The lambda returns the shared pointer, so the dial info list is walked after operate has
  // returned, not inside it.
  const PeerInfoPtr info = node.operate([](const BucketEntryLiveState& st) { return st.peer_info(RoutingDomain::PublicInternet); });
  if (!info) return out;
  for (const auto& d : info->node_info.dial_info_detail_list) {
    // Made canonical here and again in survey_at_own_address, so both sides of the comparison have
    // the same form. The address type is tested on the canonical form too.
    const Address a = canonical_address(dial_info_socket_address(d.dial_info).address);
    if (dial_info_protocol_type(d.dial_info) == protocol && a.type == type) out.push_back(a);
  }
  return out;
}

// Compares addresses without ports. An empty list matches nothing, so for a peer that lists no
// address of the wanted kind every flow counts as one to another node.
bool survey_at_own_address(const std::vector<Address>& own, const Address& address) {
  return std::find(own.begin(), own.end(), canonical_address(address)) != own.end();
}

// Limits a question to PublicInternet and the given transports, so that the peer answers for the
// kind of address being surveyed.
FilteredNodeRef survey_question_ref(const NodeRef& node, ProtocolTypeSet protocols, AddressTypeSet address_types) {
  NodeRefFilter filter = domain_filter(RoutingDomain::PublicInternet);
  filter.dial_info_filter.protocol_type_set = protocols;
  filter.dial_info_filter.address_type_set = address_types;
  return FilteredNodeRef(node, filter, Sequencing::PreferUnordered);
}

}  // namespace

bool survey_peer_suitable(const PeerInfoPtr& peer_info, ProtocolType protocol, AddressType address_type) {
  if (!peer_info) return false;
  const NodeInfo& info = peer_info->node_info;
  // A peer that has relays may be answering from behind one, so a single relay is enough to turn
  // it down.
  if (!info.relay_info_list.empty()) return false;
  if (std::find(info.capabilities.begin(), info.capabilities.end(), Capability("DIAL")) == info.capabilities.end()) {
    return false;
  }
  bool has_kind = false;
  // The loop runs to the end even after a match, because one detail of another class rules the
  // whole peer out. A peer with a Direct UDP detail over IPV4 followed by a detail of a fourth
  // class is refused, although the first detail alone would have passed.
  for (const auto& d : info.dial_info_detail_list) {
    if (d.class_ != DialInfoClass::Direct && d.class_ != DialInfoClass::Mapped && d.class_ != DialInfoClass::FullConeNAT) {
      return false;
    }
    if (dial_info_protocol_type(d.dial_info) == protocol && dial_info_socket_address(d.dial_info).address.type == address_type) {
      has_kind = true;
    }
  }
  return has_kind;
}

// Null when there is no routing table, or when the domain's controller is not a
// RoutingDomainControllerCommon; the callers treat both alike.
std::shared_ptr<RoutingDomainControllerCommon> RoutingDomainsDiscoveryBridge::controller(RoutingDomain domain) const {
  auto table = registry().lookup<RoutingTable>();
  if (!table) return nullptr;
  return std::dynamic_pointer_cast<RoutingDomainControllerCommon>(table->routing_domain_controller(domain));
}

DialInfoConfirmationStage RoutingDomainsDiscoveryBridge::inbound_stage(RoutingDomain domain) const {
  auto c = controller(domain);
  if (!c) return DialInfoConfirmationStage::Invalid;
  // The two enumerations hold the same stages in the same order.
  return static_cast<DialInfoConfirmationStage>(static_cast<std::uint8_t>(c->compute_domain_state().inbound_stage));
}

// nullopt means the figure is not known: no controller, no summary yet, or no entry for this
// crypto kind. It is not the same as a count of 0.
std::optional<std::uint64_t> RoutingDomainsDiscoveryBridge::peer_count(RoutingDomain domain, const CryptoKind& kind) const {
  auto c = controller(domain);
  if (!c) return std::nullopt;
  const auto summary = c->domain_state_summary().entry_summary;
  if (!summary) return std::nullopt;
  auto it = summary->per_crypto_kind.find(kind);
  if (it == summary->per_crypto_kind.end()) return std::nullopt;
  return it->second.live.any_capabilities;
}

bool RoutingDomainsDiscoveryBridge::own_peer_info_has_dial_info(RoutingDomain domain) const {
  auto c = controller(domain);
  if (!c) return false;
  auto own = c->get_peer_info();
  // Looks at the node's own dial info and not at that of its relays, so a node reached through a
  // relay alone gives false.
  return own && !own->node_info.dial_info_detail_list.empty();
}

RoutingDomainNetworkConfig RoutingDomainsDiscoveryBridge::network_config(RoutingDomain domain) const {
  auto c = controller(domain);
  if (!c) return {};
  return c->with_detail([](const RoutingDomainDetail& d) { return d.network_config(); });
}

void RoutingDomainsDiscoveryBridge::unpublish_peer_info(RoutingDomain domain) {
  if (auto c = controller(domain)) c->unpublish_peer_info();
}

std::vector<DiscoveryPeer> RoutingDomainsDiscoveryBridge::find_survey_peers(ProtocolType protocol, AddressType type,
                                                                            std::size_t limit) {
  std::vector<DiscoveryPeer> out;
  auto table = registry().lookup<RoutingTable>();
  if (!table) return out;
  CandidateFilter suitable = [protocol, type](Candidate c, Timestamp) {
    return c && survey_peer_suitable(c->peer_info(RoutingDomain::PublicInternet), protocol, type);
  };
  for (auto& ref : table->find_fastest_nodes(limit, {std::move(suitable)})) {
    // The name is taken before ref is moved into the handle on the next line.
    std::string name = ref.to_string();
    out.push_back(DiscoveryPeer{std::move(name), std::make_shared<const NodeRef>(std::move(ref))});
  }
  return out;
}

boost::asio::awaitable<DiscoveryStatusOutcome> RoutingDomainsDiscoveryBridge::request_status(const DiscoveryPeer& peer,
                                                                                           ProtocolType protocol,
                                                                                           AddressType type) {
  auto node = survey_node_of(peer);
  auto rpc = registry().lookup<RPCProcessor>();
  if (!node || !rpc) co_return DiscoveryStatusRPCError{"no RPC processor or peer"};
  ProtocolTypeSet protocols;
  protocols.insert(protocol);
  AddressTypeSet address_types;
  address_types.insert(type);
  // The question must reach the peer from this node's own address. A node behind NAT holds, as its
  // last flow of a peer whose envelopes its relay passed on, the flow to that relay; a question
  // over it reaches the peer from the relay, and the answer names the relay's address. Such a flow
  // is forgotten first, so the question goes to the peer's dial info; an answer to a question that
  // went over another node's flow all the same (one recorded again meanwhile) tells nothing.
  const std::vector<Address> own = survey_own_addresses(*node, protocol, type);
  node->operate_mut([&](BucketEntryLiveState& st) {
    const TransportKey key{protocol, type};
    auto it = st.last_flows.find(key);
    // Just the flow for this protocol and address type is examined; flows of other transports
    // stay. The list in own is read once before the question and used again on the answer, so both
    // checks go by the same addresses.
    if (it != st.last_flows.end() && !survey_at_own_address(own, it->second.first.remote.socket_address.address)) {
      clear_last_flow(st, key);
    }
  });
  auto result =
      co_await rpc->rpc_call_status(Destination::direct(table_rpc_node_ref(survey_question_ref(*node, protocols, address_types))));
  // An error of the RPC call itself is kept apart from a peer that gave no usable answer, which
  // becomes DiscoveryStatusNoValue below.
  if (!result) co_return DiscoveryStatusRPCError{result.error().to_string()};
  if (auto* answered = std::get_if<StatusAnswered>(&*result)) {
    const Flow& went = answered->unique_flow.flow;
    if (!survey_at_own_address(own, went.remote.socket_address.address)) {
      co_return DiscoveryStatusNoValue{fmt::format("asked over a flow to another node ({})", flow_to_string(went))};
    }
    const auto& seen = answered->sender_info.opt_sender_info;
    co_return DiscoveryStatusAnswer{
        fmt::format("StatusA(sender_info={})", seen ? socket_address_to_string(*seen) : std::string("None")), seen};
  }
  if (std::holds_alternative<StatusNoAnswer>(*result)) co_return DiscoveryStatusNoValue{"Timeout"};
  // With the answered and unanswered cases handled above, std::get expects StatusNotSent here; it
  // would throw for another alternative.
  co_return DiscoveryStatusNoValue{std::get<StatusNotSent>(*result).network_result.to_string()};
}

boost::asio::awaitable<Result<bool, std::string>> RoutingDomainsDiscoveryBridge::validate_dial_info(
    const DiscoveryPeer& peer, const DialInfo& dial_info, bool redirect) {
  auto node = survey_node_of(peer);
  auto rpc = registry().lookup<RPCProcessor>();
  if (!node || !rpc) co_return Err(std::string("no RPC processor or peer"));
  // Unlike the status question, this one may travel over any protocol and address type: the dial
  // info to be validated is passed as an argument and does not depend on how the question gets
  // there.
  auto ref = survey_question_ref(*node, ProtocolTypeSet::all(), AddressTypeSet::all());
  auto result = co_await rpc->rpc_call_validate_dial_info(table_rpc_node_ref(ref), dial_info, redirect);
  if (!result) co_return Err(result.error().to_string());
  co_return *result;
}

}  // namespace brisel
