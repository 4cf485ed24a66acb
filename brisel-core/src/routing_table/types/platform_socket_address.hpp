#pragma once
// The operating system's form of a dial info's socket address, for calls that take a sockaddr. The
// native network's sockets are Asio's and take its endpoints, built from the same socket address
// (network_manager/native/endpoint.hpp), so its sends need no conversion of their own.
#include <sys/socket.h>

#include "brisel-core/src/network_manager/types/dial_info.hpp"

namespace brisel {

// A socket address as the socket calls take it: the storage and the length actually used.
struct PlatformSocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The dial info's socket address, alike for UDP, TCP and WS (a WS request path plays no part):
// an IPv4 address gives an AF_INET address, an IPv6 one an AF_INET6 address with flow
// information 0 and scope id 0. The port is in network byte order, as the socket calls expect.
PlatformSocketAddress dial_info_to_socket_addr(const DialInfo& dial_info);

}  // namespace brisel
