#pragma once
// Conversions between the node's socket addresses and Asio's endpoints (for the socket code only).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brisel-core/src/network_manager/types/flow.hpp"

namespace brisel {

// An IPv4-mapped IPv6 address becomes the IPv4 address.
template <class Endpoint>
SocketAddress to_socket_address(const Endpoint& e) {
  return {canonical_address(address_from_asio(e.address())), e.port()};
}

inline boost::asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& s) {
  return {address_to_asio(s.address), s.port};
}
inline boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddress& s) {
  return {address_to_asio(s.address), s.port};
}

}  // namespace brisel

namespace brisel {

// A freshly connected TCP socket and its flow.
struct ConnectedStream {
  boost::asio::ip::tcp::socket socket;
  Flow flow;
};

}  // namespace brisel
