/*
 * Fills a zeroed sockaddr_storage with the IPv4 or IPv6 form of a dial info's address, chosen by
 * the address type.
 */
#include "brisel-core/src/routing_table/types/platform_socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace brisel {

PlatformSocketAddress dial_info_to_socket_addr(const DialInfo& dial_info) {
  const SocketAddress& socket_address = dial_info_socket_address(dial_info);
  PlatformSocketAddress out;
  if (socket_address.address.type == AddressType::IPV4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(socket_address.port);
    // The octets already stand in network order and are copied unchanged; only the port needs
    // htons. IPv4 uses just the first four of them.
    std::memcpy(&v4.sin_addr, socket_address.address.octets.data(), 4);
    std::memcpy(&out.storage, &v4, sizeof(v4));
    out.length = sizeof(v4);
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(socket_address.port);
    v6.sin6_flowinfo = 0;
    v6.sin6_scope_id = 0;
    std::memcpy(&v6.sin6_addr, socket_address.address.octets.data(), 16);
    std::memcpy(&out.storage, &v6, sizeof(v6));
    out.length = sizeof(v6);
  }
  return out;
}

}  // namespace brisel
