#pragma once
// What the network manager needs of the routing table, the RPC processor, the sending of data and
// the platform network's lifecycle. Those implement these interfaces; the network manager finds
// the first two in the registry by interface and is handed the others when it is built.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/network_manager/bootstrap/bootstrap_record.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/network_manager/types/udp_send_permit.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor_attachment_api.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

class PlatformNetwork;
class BriselComponentRegistry;
struct NetworkSignal;
struct NodeContactMethodResult;

// A counted reference to a routing-table entry, as far as the network manager uses it. Copies of
// the shared pointer count as references of the entry.
class NetNodeRef {
 public:
  virtual ~NetNodeRef() = default;
  virtual NodeId best_node_id() const = 0;
  virtual std::vector<NodeId> node_ids() const = 0;
  // Whether the node declared the envelope version (read under the entry's lock).
  virtual bool supports_envelope_version(const FourCC& version) const = 0;
  // Adds a version the node speaks (under the entry's write lock); unknown versions are refused
  // by the entry.
  virtual void add_envelope_version(const FourCC& version) = 0;
  // The node's last flow for the flow's transport, and the table's record of recently heard peers.
  virtual void set_last_flow(const Flow& flow, Timestamp ts) = 0;
  // Whether the node has a peer info in the domain.
  virtual bool has_peer_info(RoutingDomain domain) const = 0;
  // Whether the node's signed node info in the domain names one of this node's ids as its relay.
  virtual bool relays_through_this_node(RoutingDomain domain) const = 0;
  // The node's dial info in a domain (its direct dial info details, in order).
  virtual std::vector<DialInfo> dial_info(RoutingDomain domain) const = 0;
  // Text form (best node id) and debug form.
  virtual std::string to_string() const = 0;
  virtual std::string debug_string() const = 0;
  // The node's last flows, each with the time it was last used (one per protocol and address
  // type, read under the entry's lock). Stand-ins without flows keep none.
  virtual std::vector<std::pair<Flow, Timestamp>> last_flow_records() const { return {}; }
  // Forgets the last flow of the flow's protocol and address type (under the entry's write lock).
  virtual void clear_last_flow(const Flow&) {}
  // Whether the node has answered this node steadily for a while (its entry judged reliable, on
  // the monotonic clock). Stand-ins never have.
  virtual bool is_reliable(Timestamp) const { return false; }
  // Whether both refer to one routing-table entry.
  virtual bool same_node_entry(const NetNodeRef& other) const { return &other == this; }
  // Whose word a send to the node through this reference is made on, when not the node's own or
  // this node's: the send gate holds it to that road's bytes.
  virtual std::optional<OnWordOf> on_word_of() const { return std::nullopt; }
  // Whether a relay the node's peer infos name is reached at `at`: a send there for the node goes
  // into that relay. Stand-ins name none.
  virtual bool relay_named_at(const SocketAddress&) const { return false; }
};
using NetNodeRefPtr = std::shared_ptr<NetNodeRef>;

// A node reference narrowed to routing domains, protocol types and address types, with a
// sequencing preference.
struct NetFilteredNodeRef {
  NetNodeRefPtr node;
  RoutingDomainSet routing_domain_set = RoutingDomainSet::all();
  ProtocolTypeSet protocol_type_set = ProtocolTypeSet::all();
  AddressTypeSet address_type_set = AddressTypeSet::all();
  Sequencing sequencing = Sequencing::PreferUnordered;

  // "FilteredNodeRef { node: ..., domains: ..., protocols: ..., address_types: ..., sequencing: ... }"
  std::string debug_string() const;
  // The node id, "+" and the sequencing, then "/" and the filter's text when it is not empty
  // ("ZZZ0:...+PreferUnordered/UDP/IPV4"); the alternate form uses the short names.
  std::string to_string(bool alternate = false) const;
};

// A node reference filter's text: protocols (UDP, TCP, WS), address types (IPV6, IPV4), routing
// domains, joined by "/"; a full set prints nothing, an empty one "no-protocol-type",
// "no-address-type", "no-routing-domain" ("!PROT", "!ADDR", "!ROUT" in the alternate form).
std::string node_ref_filter_to_string(RoutingDomainSet domains, ProtocolTypeSet protocols, AddressTypeSet addresses,
                                      bool alternate = false);

class RoutingTableNetworkAPI {
 public:
  virtual ~RoutingTableNetworkAPI() = default;
  virtual std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const = 0;
  virtual bool matches_own_node_id(const std::vector<NodeId>& ids) const = 0;
  virtual std::optional<NodeId> own_node_id(const CryptoKind& kind) const = 0;
  virtual std::optional<SecretKey> secret_key(const CryptoKind& kind) const = 0;
  // The node's reference, null when the table does not hold it, or an error text. (Named apart
  // from the connection layer's lookup, which the same routing table implements.)
  virtual Result<NetNodeRefPtr, std::string> lookup_net_node_ref(const NodeId& id) const = 0;
  // The public-internet peer infos of at most six times `per_kind_limit` of the fastest nodes fit
  // to bootstrap from (at most `per_kind_limit` per protocol and address type).
  virtual std::vector<PeerInfoPtr> find_bootstrap_peer_infos(std::size_t per_kind_limit) const = 0;
  // Registers (or finds) the node in one routing domain.
  virtual Result<NetNodeRefPtr, std::string> register_node_with_id(RoutingDomain domain, const NodeId& id,
                                                                   Timestamp ts) = 0;
  // Registers or updates the node from its signed peer info (refused when not valid in its
  // routing domain): a reference filtered to that domain, sequencing PreferUnordered.
  virtual Result<NetFilteredNodeRef, std::string> register_node_with_peer_info(const PeerInfoPtr& peer_info) = 0;
  // The address types this node can use outbound in the domain.
  virtual AddressTypeSet outbound_address_types(RoutingDomain domain) const = 0;
  // The recently heard peers that the table still knows, each with its ids, the text of its most
  // recent flow and its statistics; and this node's own ids.
  virtual std::vector<PeerTableData> recent_peer_table() const = 0;
  virtual std::vector<NodeId> own_node_ids() const = 0;
  // Of the ids, in order, those whose nodes the table holds and that have answered steadily.
  virtual std::vector<NodeId> known_node_ids(const std::vector<NodeId>& ids) const = 0;
  // The RPC processor's handle on the same entry under the same filter and sequencing (the
  // sender of a message handed to the RPC processor's inbound queue).
  virtual RPCNodeRefPtr rpc_node_ref(const NetFilteredNodeRef& ref) const = 0;
  // The node came back online in the domain: a change of its own network (its entries' marks
  // cleared, its peer info renewed; at most once in a steady span). Nothing by default.
  virtual void own_network_returned(RoutingDomain) {}
};

// What the network manager asks of the RPC processor besides queueing inbound messages (which
// goes through the processor's own RPCProcessorInboundAPI).
class RPCProcessorNetworkAPI {
 public:
  virtual ~RPCProcessorNetworkAPI() = default;
  // The node, found by a search when need be; null when not found.
  virtual boost::asio::awaitable<Result<NetNodeRefPtr, std::string>> resolve_node(NodeId id,
                                                                                  SafetySelection safety) = 0;
  // Sends a ReturnReceipt statement carrying the receipt to the node directly (no safety route), at
  // exactly the dial info `to` (not over whatever flow the node last used); the error is the RPC
  // error's printable form.
  virtual boost::asio::awaitable<Result<NetworkResult<void>, std::string>> rpc_call_return_receipt(
      NetFilteredNodeRef node, Sequencing sequencing, DialInfo to, Bytes receipt) = 0;
  // Sends a Signal statement to the node through the relay at `relay_di`. Stand-ins without
  // signals refuse it.
  virtual boost::asio::awaitable<Result<NetworkResult<void>, std::string>> rpc_call_signal(NetNodeRefPtr node,
                                                                                          DialInfo relay_di,
                                                                                          NetworkSignal signal);
  // A status question to the node its own way (its contact method; every datagram of it passes
  // the UDP send gate, as any first contact's): whether it answered. Stand-ins ping nobody.
  virtual boost::asio::awaitable<Result<bool, std::string>> rpc_call_status_ping(NetNodeRefPtr node);
  // Whether `node` lately answered a question this node sent it straight (not through a relay)
  // over UDP at `at`; and at any port of `host`. Stand-ins have seen no answer.
  virtual bool has_answered_at(const NodeId&, const SocketAddress&) const { return false; }
  virtual bool has_answered_at_host(const NodeId&, const Address&) const { return false; }
  // Whether `node` lately answered a question this node sent it over a stream connection to `at`
  // (TCP or WebSocket, the address this node dialled).
  virtual bool has_answered_over_stream_at(const NodeId&, const SocketAddress&) const { return false; }
};

// Why a node could or could not be contacted.
enum class NodeContactMethodResultKind : std::uint8_t {
  Resolved = 0,
  NoRoutingDomain = 1,
  NoPeerInfo = 2,
  NoContactMethod = 3,
  Punished = 4,
};
std::string_view node_contact_method_result_name(NodeContactMethodResultKind k);

struct SendDataResult {
  NetworkResult<UniqueFlow> network_result;
  NodeContactMethodResultKind node_contact_method_result = NodeContactMethodResultKind::NoContactMethod;
  // The contact method's text form when resolved ("Direct(udp|...)").
  std::string contact_method;
  // The dial info the bytes were taken to, when the method tried one (a direct dial info or a
  // relay's): its transport is the one a failed send is charged to.
  std::optional<DialInfo> contact_dial_info;
  // That dial info is the target's own (a Direct method, not a relay's): what the target saw of the
  // send is where it sees this node on that transport.
  bool direct_contact = false;
};

// The sending of data to a node: to the relay dial info when one is given, otherwise over a
// contact method it chooses.
class NetworkSendData {
 public:
  virtual ~NetworkSendData() = default;
  virtual boost::asio::awaitable<Result<SendDataResult, std::string>> send_data(NetFilteredNodeRef target,
                                                                                std::optional<DialInfo> opt_relay_di,
                                                                                Bytes data) = 0;
  // The send made on the calling thread when it waits on nothing: its result, with the bytes taken
  // from `data`; nothing (`data` untouched, nothing sent) when send_data must make it. Stand-ins
  // answer nothing.
  virtual std::optional<Result<SendDataResult, std::string>> try_send_data_at_once(
      const NetFilteredNodeRef& target, const std::optional<DialInfo>& opt_relay_di, Bytes& data) {
    (void)target;
    (void)opt_relay_di;
    (void)data;
    return std::nullopt;
  }
  // Over exactly `flow`, never the node's newest one: an answer goes back over the flow its question
  // came in on. Stand-ins send as send_data does.
  virtual boost::asio::awaitable<Result<SendDataResult, std::string>> send_data_over_flow(NetFilteredNodeRef target,
                                                                                          Flow flow, OverFlowSend kind,
                                                                                          Bytes data);
  // That send when it waits on nothing, as try_send_data_at_once. Stand-ins answer nothing.
  virtual std::optional<Result<SendDataResult, std::string>> try_send_data_over_flow_at_once(
      const NetFilteredNodeRef& target, const Flow& flow, Bytes& data) {
    (void)target;
    (void)flow;
    (void)data;
    return std::nullopt;
  }
  // Over the contact method already chosen for the node, counting nothing and retrying nothing.
  // Stand-ins that choose for themselves ignore the method.
  virtual boost::asio::awaitable<Result<SendDataResult, std::string>> send_data_via_contact_method(
      NetFilteredNodeRef target, const NodeContactMethodResult& method, Bytes data);
  // Over the node's most recent flow that the sequencing allows, opening no connection.
  virtual boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_cm_existing(
      NetNodeRefPtr node, Sequencing sequencing, Bytes data) = 0;
};

// What the version-1 direct bootstrap answer is made of: the TXT records of the configured
// bootstrap host names and the peers that they name.
class BootstrapResolver {
 public:
  virtual ~BootstrapResolver() = default;
  virtual boost::asio::awaitable<Result<std::vector<std::string>, std::string>> txt_lookup(std::string host) = 0;
  // Parses and checks the sorted record texts; the public-internet peer infos of the nodes named.
  // The records' host names are resolved off the runtime's threads.
  virtual boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> record_peers(
      std::vector<std::string> records) = 0;
  // Asking a server by dial info, version 1: the reply's record texts checked against the bootstrap
  // keys and merged per node (host names resolved off the runtime's threads), then their peer infos
  // given the reply's peers (the own node left out).
  virtual boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> process_v1_records(
      std::vector<std::string>) {
    co_return Err(std::string("bootstrap records cannot be checked here"));
  }
  virtual std::vector<PeerInfoPtr> v1_records_to_peer_infos(std::vector<BootstrapRecord>, const std::vector<PeerInfoPtr>&) {
    return {};
  }
};

// The platform network of one run of the network, with its lifecycle.
class ManagedPlatformNetwork {
 public:
  virtual ~ManagedPlatformNetwork() = default;
  virtual std::shared_ptr<PlatformNetwork> net() const = 0;
  // True when started; false when the listeners could not be bound and start-up should be retried.
  virtual boost::asio::awaitable<Result<bool, std::string>> startup() = 0;
  virtual boost::asio::awaitable<void> stop_tasks() = 0;
  virtual boost::asio::awaitable<void> shutdown() = 0;
  virtual boost::asio::awaitable<Result<void, std::string>> tick() = 0;
  virtual bool is_started() const = 0;
  virtual bool needs_restart() const = 0;
};
using PlatformNetworkFactory =
    std::function<std::shared_ptr<ManagedPlatformNetwork>(const BriselComponentRegistry& registry)>;

}  // namespace brisel
