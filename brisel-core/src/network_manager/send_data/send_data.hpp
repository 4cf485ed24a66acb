#pragma once
// The second half of the envelope send and everything below it: the contact method the network
// manager chose for a node is carried out (an existing flow, a direct dial, a relay, a reverse
// connection or a hole punch), the flow that worked is remembered as the node's last flow, each
// method's outcome is counted, and a timed-out signalled method is tried once more through its
// relay. Nothing here owns a task: every send runs in its caller's.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/contact_method.hpp"
#include "brisel-core/src/network_manager/network_manager_statement_api.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/network_manager/receipt_manager.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

class ExistingFlowSendResult;
class BriselComponentRegistry;

// What the send path uses of the network manager, the platform network, the routing table and the
// RPC processor. The node's host reaches them through the registry; tests script them.
class SendDataHost {
 public:
  virtual ~SendDataHost() = default;
  // Lives as long as the host (the timing loggers keep it).
  virtual std::string_view log_key() const = 0;

  // The platform network's sends (errors are the platform's report), each for `for_node`: a UDP
  // datagram passes the UDP send gate keyed on that node and the address it goes to (a relay's,
  // for a relayed send), which refuses it (ExistingFlowSendResult::refused, or NoConnection) when
  // the node has not answered this node there and it is unpaid.
  virtual boost::asio::awaitable<Result<ExistingFlowSendResult, std::string>> send_data_to_existing_flow(
      NetNodeRefPtr for_node, Flow flow, Bytes data) = 0;
  // The existing-flow send made on the calling thread: nothing (and `data` untouched) when it would
  // have to wait, would spend the gate's budgets, or when the host cannot tell.
  virtual std::optional<Result<ExistingFlowSendResult, std::string>> try_send_data_to_existing_flow_now(
      const NetNodeRefPtr& for_node, const Flow& flow, Bytes& data);
  virtual boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_to_dial_info(
      NetNodeRefPtr for_node, DialInfo dial_info, Bytes data) = 0;
  virtual boost::asio::awaitable<Result<NetworkResult<Flow>, std::string>> send_hole_punch_to_dial_info(
      NetNodeRefPtr for_node, DialInfo dial_info) = 0;

  // What the last-flow lookup needs: the routing domain of a flow's remote address, whether a
  // stream flow's connection is still in the connection table, and the wall clock.
  virtual std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const = 0;
  virtual bool stream_flow_is_live(const Flow& flow) const = 0;
  virtual Timestamp now() const = 0;
  // Records the flow as the node's last flow at `ts` (and what the network manager keeps beside).
  virtual void set_last_flow(const NetNodeRefPtr& node, const Flow& flow, Timestamp ts) = 0;

  virtual Result<NodeContactMethodResult, std::string> get_contact_method(const NetFilteredNodeRef& target) = 0;
  // Whether the node lately answered a question of this node's over UDP: at that very address, or
  // at any port of that host. A stream dial info where it has not is only the node's own word and
  // may be anyone's (unanswered_dial below). Stand-ins count every address as answered at and
  // allow every dial.
  virtual bool answered_at(const NetNodeRefPtr&, const SocketAddress&) const { return true; }
  virtual bool answered_at_host(const NetNodeRefPtr&, const Address&) const { return true; }
  // Whether the node lately answered a question of this node's over a stream connection to `at`.
  virtual bool answered_over_stream_at(const NetNodeRefPtr&, const SocketAddress&) const { return true; }
  // Whether a live stream connection to `to` is open (a send there dials nothing new).
  virtual bool stream_connection_open_to(const PeerAddress&) const { return false; }
  // Spends one unit of the address's budget of unanswered stream dials: false, nothing spent, when
  // none is left. (Datagrams are the UDP send gate's.)
  virtual bool unanswered_dial_allowed(const PeerAddress&) { return true; }
  virtual void record_contact_method_result(const NetFilteredNodeRef& target, const NodeContactMethodResult& method,
                                            bool succeeded) = 0;

  // The signalled methods: the network manager's stop token (none while it is not started), a
  // single-shot receipt, this node's published peer info, the Signal statement through a relay,
  // and the pause between two hole punches.
  virtual std::optional<StopToken> stop_token() = 0;
  struct Receipt {
    Bytes receipt;
    ReceiptWaiter waiter;
  };
  // `returned_by`: the node the receipt must come back from, in band; `from_host`, when given, the
  // host its envelope must come from.
  virtual boost::asio::awaitable<Result<Receipt, std::string>> generate_single_shot_receipt(
      TimestampDuration lifetime_us, Bytes extra_data, NetNodeRefPtr returned_by, std::optional<Address> from_host) = 0;
  virtual PeerInfoPtr published_peer_info(RoutingDomain domain) const = 0;
  virtual boost::asio::awaitable<Result<NetworkResult<void>, std::string>> rpc_call_signal(NetNodeRefPtr target,
                                                                                          DialInfo relay_di,
                                                                                          NetworkSignal signal) = 0;
  virtual boost::asio::awaitable<void> pause(std::uint32_t ms) = 0;
  // The RPC processor's status ping of the node, its own way (under the gate's first-contact
  // bytes, as any first contact): whether it answered. Stand-ins ping nobody.
  virtual boost::asio::awaitable<bool> ping_node(NetNodeRefPtr node);
};

// Notifications the gate refused over their watch's flow, waiting for their watcher's answer to a
// ping: one a watcher (the newest), for at most this many watchers. The places are shared by the
// watch's source block (an IPv4 address, an IPv6 /56, as a record's watch places are): ids are
// free to mint, and one block's fresh watchers would otherwise hold every place.
inline constexpr std::size_t kMaxNotificationsAwaitingPing = 64;
inline constexpr std::uint64_t kNotificationAwaitingPingBlockIpv6PrefixBits = 56;

// The flows recorded for a node that pass the reference's routing domains, protocol types and
// address types, newest first; with `only_live`, only those still usable (a stream flow while its
// connection is in the connection table, a UDP flow for 15 s after it was last used).
std::vector<std::pair<Flow, Timestamp>> node_last_flows(const SendDataHost& host, const NetFilteredNodeRef& ref,
                                                        bool only_live);
// The flow to send over: the first live one, reordered by protocol for ordered sequencing
// (EnsureOrdered admits TCP and WS only).
std::optional<Flow> last_flow(const SendDataHost& host, const NetFilteredNodeRef& ref);
// The same node with no filter: PreferUnordered when the reference admits UDP and does not demand
// order itself, else EnsureOrdered.
NetFilteredNodeRef unfiltered_with_sequencing(const NetFilteredNodeRef& ref);

// Whether a stream dial of this node's own making to `to`, a dial info of the node's (or of its
// relay's), spends the address's budget of unanswered dials: not on loopback, nor at a stream
// address of a host where the node answered over UDP (a host that answered as the node is the
// node's), nor at the very address where it answered over a stream. A UDP address spends none of
// it: its datagrams are held by the UDP send gate, in bytes. A connection so charged carries only
// what the send gate lets a first contact carry until the node answers over it, and is not the
// node's flow before then.
bool unanswered_dial(const SendDataHost& host, const NetNodeRefPtr& target, const PeerAddress& to);

// Whether a datagram to `to` is held by the UDP send gate at all: a UDP address off this host where
// the node has not answered this node (`answered_at` is asked only when it comes to it). The
// gate's own rule, for the answer bound that shrinks an answer to what the gate will pass.
template <class Answered>
bool held_to_udp_send_credit(const PeerAddress& to, const Answered& answered_at) {
  if (to.protocol_type != ProtocolType::UDP || address_is_loopback(to.socket_address.address)) return false;
  return !answered_at();
}

// The contact method's text form: the resolved kind's, or the refusal's name.
std::string contact_method_text(const NodeContactMethodResult& method);

class SendData final : public NetworkSendData {
 public:
  explicit SendData(std::shared_ptr<SendDataHost> host) : host_(std::move(host)) {}

  // The envelope send's second half: to the dial info when the caller fixed one, else over the
  // contact method the network manager chooses, counted, with one retry of a timed-out
  // signalled method as an inbound relay.
  boost::asio::awaitable<Result<SendDataResult, std::string>> send_data(NetFilteredNodeRef target,
                                                                        std::optional<DialInfo> opt_relay_di,
                                                                        Bytes data) override;
  // The same send when it waits on nothing: over a live flow of the node (its existing flow, or
  // one to its direct dial info) that takes the bytes at once. Its result, with the bytes taken;
  // nothing, with `data` untouched, nothing sent and nothing recorded, when the send would have
  // to wait or take another way (send_data then makes it).
  std::optional<Result<SendDataResult, std::string>> try_send_data_at_once(const NetFilteredNodeRef& target,
                                                                           const std::optional<DialInfo>& opt_relay_di,
                                                                           Bytes& data) override;
  // Over exactly `flow`: a UDP flow is its remote address and local socket, and takes the bytes
  // whatever the node's newer flows. When the flow cannot carry them (a stream that has closed, a
  // UDP flow the send gate refuses), an answer goes over another live stream of the node to the
  // same host or is dropped. A notification over a closed stream takes the node's own contact
  // method; one the gate refuses goes nowhere else: the watcher is pinged its own way and the
  // notification (the newest, should more come meanwhile) goes once, after it answered, or is
  // dropped.
  boost::asio::awaitable<Result<SendDataResult, std::string>> send_data_over_flow(NetFilteredNodeRef target, Flow flow,
                                                                                  OverFlowSend kind,
                                                                                  Bytes data) override;
  std::optional<Result<SendDataResult, std::string>> try_send_data_over_flow_at_once(const NetFilteredNodeRef& target,
                                                                                     const Flow& flow,
                                                                                     Bytes& data) override;
  // The contact-method dispatch.
  boost::asio::awaitable<Result<SendDataResult, std::string>> send_data_via_contact_method(
      NetFilteredNodeRef target, const NodeContactMethodResult& method, Bytes data) override;
  // Over the node's most recent live flow that the sequencing allows, dialling nothing.
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_cm_existing(
      NetNodeRefPtr target, Sequencing sequencing, Bytes data) override;

  // The steps, one operation each.
  boost::asio::awaitable<Result<SendDataResult, std::string>> send_data_via_dial_info(NetFilteredNodeRef target,
                                                                                     DialInfo dial_info, Bytes data);
  boost::asio::awaitable<Result<SendDataResult, std::string>> send_data_to_node(NetFilteredNodeRef target, Bytes data);
  // To `dial_info`, over a live flow of the node's when one fits; `via_relay` when the dial info is
  // a relay's, whose flow must then go to that very relay.
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_cm_direct(NetNodeRefPtr target,
                                                                                            DialInfo dial_info,
                                                                                            Bytes data,
                                                                                            bool via_relay = false);
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_unreachable(NetFilteredNodeRef target,
                                                                                              Bytes data);
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_cm_signal_reverse(
      DialInfo relay_di, NetFilteredNodeRef target, Bytes data);
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_cm_signal_hole_punch(
      DialInfo relay_di, DialInfo hole_punch_di, DialInfo reverse_hole_punch_di, NetFilteredNodeRef target, Bytes data);
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> do_reverse_connect(DialInfo relay_di,
                                                                                           NetNodeRefPtr target,
                                                                                           Bytes data);
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> do_hole_punch(DialInfo relay_di,
                                                                                      DialInfo hole_punch_di,
                                                                                      DialInfo reverse_hole_punch_di,
                                                                                      NetNodeRefPtr target, Bytes data);

  const std::shared_ptr<SendDataHost>& host() const { return host_; }

  // How many watchers have a notification waiting for their answer to a ping.
  std::size_t notifications_awaiting_ping() const;

 private:
  struct AwaitingPing {
    struct Place {
      Bytes newest;
      // The watch's source block.
      Address block;
      // In the order places were taken: the oldest gives way first, and a ping's task knows
      // whether the place it took is still its own.
      std::uint64_t number = 0;
    };
    mutable std::mutex mutex;
    std::map<NodeId, Place> places;
    std::uint64_t taken = 0;
    // Pings still under way whose places went to another block's watcher: at most as many as the
    // places, so that taking places in turn never has more pings under way than twice them.
    std::size_t given_way = 0;
  };
  boost::asio::awaitable<Result<SendDataResult, std::string>> notify_after_ping(NetFilteredNodeRef target, Flow flow,
                                                                                Bytes data);

  std::shared_ptr<SendDataHost> host_;
  std::shared_ptr<AwaitingPing> awaiting_ping_ = std::make_shared<AwaitingPing>();
};

// The host of a node's network manager: the platform network and the connection table of its
// current run, the routing table and the RPC processor found in the registry.
std::shared_ptr<SendDataHost> network_manager_send_data_host(const BriselComponentRegistry& registry);

}  // namespace brisel
