#pragma once
// The processor's handle on a node of the routing table: the table's filtered reference seen
// through the few calls the RPC layer makes on it. The routing table hands such a handle in with
// every direct message and resolves destinations to one; the processor never reaches into the
// table's entries itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// The transport a message went over, as the send statistics key it. (Named apart from the
// network manager's own record of the same two fields, which stays behind its boundary.)
struct RPCTransportType {
  ProtocolType protocol_type = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;
  friend bool operator==(const RPCTransportType&, const RPCTransportType&) = default;
};

enum class SequenceOrdering : std::uint8_t { Unordered = 0, Ordered = 1 };
std::string_view sequence_ordering_name(SequenceOrdering o);
// Streams (TCP, WS) are ordered, datagrams (UDP) are not.
SequenceOrdering transport_ordering(const RPCTransportType& t);
// "RPCTransportType { protocol_type: UDP, address_type: IPV4 }"
std::string debug_form(const RPCTransportType& t, bool alternate = false);

class RPCNodeRef;
using RPCNodeRefPtr = std::shared_ptr<const RPCNodeRef>;

class RPCNodeRef {
 public:
  virtual ~RPCNodeRef() = default;
  virtual NodeIdGroup node_ids() const = 0;
  // The routing domains the reference's filter lets through.
  virtual RoutingDomainSet routing_domain_set() const = 0;
  virtual Sequencing sequencing() const = 0;
  // The best routing domain the node is reachable in under the filter, if any.
  virtual std::optional<RoutingDomain> best_routing_domain() const = 0;
  // Stores the newest own node-info timestamp the node has seen in `domain`; the previous value
  // when that changed it, nothing when it was already stored.
  virtual std::optional<Timestamp> set_seen_our_node_info_ts(RoutingDomain domain, Timestamp ts) const = 0;
  // A question (or statement) received from the node at `ts` with `bytes` of body over `transport`
  // (the flow it came on).
  virtual void stats_question_rcvd(Timestamp ts, std::uint64_t bytes, RPCTransportType transport) const = 0;
  // "FilteredNodeRef { node_ids: ..., filter: ..., sequencing: ... }".
  virtual std::string debug_string(bool alternate = false) const = 0;

  virtual ProtocolTypeSet protocol_type_set() const = 0;
  virtual AddressTypeSet address_type_set() const = 0;
  // A new reference to the same entry with another filter and sequencing.
  virtual RPCNodeRefPtr with_filter(RoutingDomainSet domains, ProtocolTypeSet protocols, AddressTypeSet addresses,
                                    Sequencing sequencing) const = 0;
  // The entry's preferred node id.
  virtual std::optional<NodeId> best_node_id() const = 0;
  // The signed peer info the entry holds for a routing domain.
  virtual PeerInfoPtr peer_info(RoutingDomain domain) const = 0;
  // The public key the node publishes in `domain`, read under the entry's lock (none without a
  // peer info there or keys in it).
  virtual std::optional<PublicKey> public_key_for_routing_domain(RoutingDomain domain) const = 0;
  // The own node-info timestamp the node has last seen in `domain` (0 when none).
  virtual Timestamp seen_our_node_info_ts(RoutingDomain domain) const = 0;
  // Neither punished, dead nor missing at `now`, and with dial info to reach it by.
  virtual bool is_usable(Timestamp now) const = 0;
  // Judged alive at `now` (unreliable or reliable; not yet judged counts as not alive). A
  // reference without liveness judgement answers as is_usable.
  virtual bool is_alive(Timestamp now) const { return is_usable(now); }
  // Judged reliable at `now`: answering steadily for a while, which one answer to the ping every
  // new entry gets does not make. A reference without liveness judgement is not.
  virtual bool is_reliable(Timestamp) const { return false; }
  // The node reported a node status in `domain`: under the entry's write lock, the flag of its
  // record for `domain` is set. Callers use node_ref_set_domain_flag.
  virtual void update_node_status(RoutingDomain domain) const = 0;
  // Keeps the address the node saw this node at, under (domain, address type, protocol type); the
  // address kept there before when it differs from the new one.
  virtual std::optional<SocketAddress> report_sender_info(RoutingDomain domain, AddressType address_type,
                                                          ProtocolType protocol_type,
                                                          const SocketAddress& address) const = 0;

  // Send statistics of the entry.
  // A send over `transport` failed: failed_to_send + 1, unreachable = 0, a question's send time.
  virtual void stats_failed_to_send(Timestamp send_ts, RPCTransportType transport, bool question) const = 0;
  // No transport could be tried: unreachable + 1, the first steady answer forgotten.
  virtual void stats_unreachable() const = 0;
  // Forgets the last flows the filter admits (all of them with `all`).
  virtual void clear_last_flows(bool all) const = 0;
  // Forgets the last flow over `transport` alone; the node's flows over other transports stay.
  virtual void clear_last_flow(RPCTransportType transport) const = 0;
  virtual void stats_message_sent(Timestamp send_ts, std::uint64_t bytes, bool expects_answer,
                                  RPCTransportType transport) const = 0;
  virtual void stats_answer_sent(std::uint64_t bytes, RPCTransportType transport) const = 0;
  virtual void stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, std::uint64_t bytes,
                                 RPCTransportType transport) const = 0;
  virtual void stats_question_lost(Timestamp send_ts, std::optional<RPCTransportType> transport) const = 0;
  // An answer to a question sent to this node came back over the route with key `route`: the
  // round trip and the answer's size go to that route's statistics in the entry.
  virtual void record_route_answer(const PublicKey& route, Timestamp send_ts, Timestamp recv_ts,
                                   std::uint64_t bytes) const = 0;
};

// The same entry: a node id in common.
bool same_node(const RPCNodeRef& a, const RPCNodeRef& b);

// Sets the node's flag for routing domain `domain` (a status exchange ran with it there); the
// other domain's flag is left as it is.
inline void node_ref_set_domain_flag(const RPCNodeRef& node, RoutingDomain domain) { node.update_node_status(domain); }

inline std::string debug_form(const RPCNodeRefPtr& ref, bool alternate = false) {
  return ref ? ref->debug_string(alternate) : std::string("None");
}

}  // namespace brisel
