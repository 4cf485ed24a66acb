#pragma once
// Where a message came from or went: the remote peer address and the local socket address it was
// seen on. Also the conversions between the node's socket addresses and the system's endpoints.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "brisel-core/src/network_manager/types/dial_info.hpp"

namespace boost::asio::ip {
class address;
}

namespace brisel {

struct Flow {
  PeerAddress remote;
  std::optional<SocketAddress> local;
  friend bool operator==(const Flow&, const Flow&) = default;
};

// The flow a message took and, for a stream connection, that connection's id.
struct UniqueFlow {
  Flow flow;
  std::optional<std::uint64_t> connection_id;
  friend bool operator==(const UniqueFlow&, const UniqueFlow&) = default;
};

// What a send held to one flow (the one its question or watch came in on) carries. An answer goes
// over that flow, or another live stream of its node to the same host, or nowhere: its asker asks
// again. A watch's notification may take its node's own way when that flow cannot carry it.
enum class OverFlowSend : std::uint8_t { Answer, Notification };

// Remote peer address first (protocol, then socket address), then the local address (absent first).
std::strong_ordering compare_peer_address(const PeerAddress& a, const PeerAddress& b);
std::strong_ordering compare_flow(const Flow& a, const Flow& b);
struct FlowLess {
  bool operator()(const Flow& a, const Flow& b) const { return compare_flow(a, b) < 0; }
};
struct SocketAddressLess {
  bool operator()(const SocketAddress& a, const SocketAddress& b) const { return compare_socket_address(a, b) < 0; }
};
struct AddressLess {
  bool operator()(const Address& a, const Address& b) const { return compare_address(a, b) < 0; }
};
struct PeerAddressLess {
  bool operator()(const PeerAddress& a, const PeerAddress& b) const { return compare_peer_address(a, b) < 0; }
};
struct SocketAddressHash {
  std::size_t operator()(const SocketAddress& s) const;
};

// "local -> UDP:1.2.3.4:5", or the remote peer address alone when the local one is unknown.
std::string flow_to_string(const Flow& f);
// "Flow { remote: PeerAddress { ... }, local: Some(...) }"
std::string flow_debug(const Flow& f);
// "UniqueFlow { flow: ..., connection_id: Some(3) }"
std::string unique_flow_debug(const UniqueFlow& f);
// "PeerAddress { protocol_type: TCP, socket_address: 1.2.3.4:5 }"
std::string peer_address_debug(const PeerAddress& p);
// "None" or "Some(1.2.3.4:5)"
std::string optional_socket_address_debug(const std::optional<SocketAddress>& s);

// The address with an IPv4-mapped IPv6 address (::ffff:a.b.c.d) reduced to a.b.c.d.
Address canonical_address(const Address& a);
// Every bit after the first `prefix_size` bits of an IPv6 address set to one; IPv4 unchanged.
Address ip_prefix_block(std::uint64_t prefix_size, const Address& address);
bool address_is_unspecified(const Address& a);
bool address_is_loopback(const Address& a);

// The transport a stream protocol runs on: UDP stays UDP, TCP and WS become TCP.
ProtocolType low_level_protocol(ProtocolType p);
// The peer address with its protocol reduced to the transport below it.
PeerAddress low_level_peer_address(const PeerAddress& p);

// A dial info in log lines: "udp|1.2.3.4:5", "tcp|...", "ws|<ip>|<request>". The network
// manager's dial-info text form (with the WebSocket host test) replaces it once it exists.
std::string dial_info_log_text(const DialInfo& d);

// The system's addresses (kept apart so that callers need not include Asio's socket headers).
Address address_from_asio(const boost::asio::ip::address& a);
boost::asio::ip::address address_to_asio(const Address& a);

}  // namespace brisel
