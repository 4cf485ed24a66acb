#pragma once
// What the network manager and the connection manager reach of the node's platform network. The
// desktop's native network implements it; tests use a stand-in that binds loopback listeners.
#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/network_manager/native/protocol_connection.hpp"
#include "brisel-core/src/network_manager/types/udp_send_permit.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"

namespace brisel {

// What a send along an existing flow did: sent over the flow (with the connection's id when a
// stream carried it), or not sent with the caller's data handed back to try another way (refused:
// by the UDP send gate, the flow itself being fine).
class ExistingFlowSendResult {
 public:
  static ExistingFlowSendResult sent(UniqueFlow flow) { return ExistingFlowSendResult(std::move(flow)); }
  static ExistingFlowSendResult not_sent(Bytes data) { return ExistingFlowSendResult(std::move(data)); }
  static ExistingFlowSendResult refused(Bytes data) {
    ExistingFlowSendResult out(std::move(data));
    out.refused_ = true;
    return out;
  }
  bool is_sent() const { return v_.index() == 0; }
  bool refused_by_gate() const { return refused_; }
  // Sent only.
  const UniqueFlow& unique_flow() const { return std::get<0>(v_); }
  // NotSent only: the data as the caller gave it.
  Bytes& data() { return std::get<1>(v_); }
  const Bytes& data() const { return std::get<1>(v_); }
  // "Sent(UniqueFlow { flow: ..., connection_id: ... })" or "NotSent".
  std::string to_string() const;

 private:
  explicit ExistingFlowSendResult(UniqueFlow flow) : v_(std::in_place_index<0>, std::move(flow)) {}
  explicit ExistingFlowSendResult(Bytes data) : v_(std::in_place_index<1>, std::move(data)) {}
  std::variant<UniqueFlow, Bytes> v_;
  bool refused_ = false;
};

// What the UDP send gate refused reads so.
inline constexpr std::string_view kUdpSendGateRefusedText =
    "the UDP send gate refused it: the address has not answered for the node and is unpaid";
// And a stream message it refused.
inline constexpr std::string_view kStreamSendGateRefusedText =
    "the send gate refused it: the node has not answered over the stream and its host's first-contact bytes are spent";

class PlatformNetwork {
 public:
  virtual ~PlatformNetwork() = default;

  // Every UDP send names who its datagram is for (`send_for`): the address filter's send gate
  // issues the permit the UDP transport takes, or refuses it (NoConnection, or NotSent refused for
  // an existing flow). A stream message passes the same gate (the stream permit the connection's
  // queue and one-shot streams take), weighed on what the connection shows of that node.
  //
  // One message to a dial info: over UDP, or queued on a reused or new stream connection.
  virtual boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, NetworkError>> send_data_to_dial_info(
      DialInfo dial_info, Bytes data, UdpSendFor send_for) = 0;
  // An outbound stream connection (TCP or WS).
  virtual boost::asio::awaitable<Result<NetworkResult<ProtocolNetworkConnectionPtr>, NetworkError>> connect_to_dial_info(
      std::optional<SocketAddress> local_address, DialInfo dial_info, std::uint32_t timeout_ms) = 0;
  virtual boost::asio::awaitable<Result<NetworkResult<Flow>, NetworkError>> send_hole_punch_to_dial_info(
      DialInfo dial_info, UdpSendFor send_for) = 0;
  // Bytes to a dial info over a socket or connection made for this message alone and closed
  // afterwards, recording no flow (out-of-band receipts).
  virtual boost::asio::awaitable<Result<NetworkResult<void>, NetworkError>> send_oneshot_to_dial_info(
      DialInfo dial_info, Bytes data, UdpSendFor send_for) = 0;
  // The same, then one reply on that socket or connection within `timeout_ms` (direct bootstrap).
  virtual boost::asio::awaitable<Result<NetworkResult<Bytes>, NetworkError>> send_recv_oneshot_to_dial_info(
      DialInfo dial_info, Bytes data, std::uint32_t timeout_ms, UdpSendFor send_for) = 0;
  // One message back along a flow the node already knows (a UDP flow, or a live stream
  // connection), opening nothing new.
  virtual boost::asio::awaitable<Result<ExistingFlowSendResult, NetworkError>> send_data_to_existing_flow(
      Flow flow, Bytes data, UdpSendFor send_for) = 0;
  // The same send when it can be made on the calling thread without a wait: its result, with the
  // bytes taken from `data`; nothing, `data` untouched and nothing sent, when the send would have to
  // wait (send_data_to_existing_flow then makes it). Networks that cannot tell answer nothing.
  virtual std::optional<Result<ExistingFlowSendResult, NetworkError>> try_send_data_to_existing_flow_now(
      const Flow& flow, Bytes& data, const UdpSendFor& send_for) {
    (void)flow;
    (void)data;
    (void)send_for;
    return std::nullopt;
  }
  virtual std::optional<SocketAddress> get_preferred_local_address_by_routing_domain(const DialInfo& dial_info) const = 0;
  virtual std::optional<SocketAddress> get_preferred_local_address(const DialInfo& dial_info) const = 0;
  virtual std::optional<SocketAddress> get_preferred_local_address(ProtocolType protocol,
                                                                   AddressType address_type) const = 0;
  virtual RoutingDomainSet routing_domain_detect_address_changes() const = 0;
  virtual bool routing_domain_request_confirm_dial_info(RoutingDomain domain) = 0;
  // Whether a stream accepted from this address is still being taken in (its protocol detected,
  // its registration waited for). Networks without listeners answer false.
  virtual bool inbound_stream_in_progress_from(const Address& remote) const {
    (void)remote;
    return false;
  }
};

}  // namespace brisel
