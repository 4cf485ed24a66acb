#include "brisel-core/src/routing_table/types/address_rules.hpp"

namespace brisel {

bool address_is_not_loopback_or_link_local(const Address& a) {
  if (a.type == AddressType::IPV4) return !(a.octets[0] == 127 || (a.octets[0] == 169 && a.octets[1] == 254));
  bool loopback = a.octets[15] == 1;
  for (std::size_t i = 0; i < 15; ++i) loopback = loopback && a.octets[i] == 0;
  const bool link_local = a.octets[0] == 0xfe && (a.octets[1] & 0xc0) == 0x80;
  return !loopback && !link_local;
}

bool order_socket_addresses_preferring_port(const SocketAddress& a, const SocketAddress& b, std::uint16_t preferred_port) {
  if (a.address.type != b.address.type) return a.address.type == AddressType::IPV4;
  const std::size_t n = a.address.type == AddressType::IPV4 ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (a.address.octets[i] != b.address.octets[i]) return a.address.octets[i] < b.address.octets[i];
  }
  if (a.port == b.port) return false;
  if (a.port == preferred_port) return true;
  if (b.port == preferred_port) return false;
  return a.port < b.port;
}

}  // namespace brisel
