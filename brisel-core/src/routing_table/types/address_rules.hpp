#pragma once
// Address rules the native network applies and the routing table's filters share: which
// addresses are neither loopback nor link-local, and the order of the address discovery's answers.
// They live with the routing table's vocabulary so that the network manager can use them.
#include <cstdint>

#include "brisel-core/src/network_manager/types/dial_info.hpp"

namespace brisel {

// Neither 127.0.0.0/8 nor 169.254.0.0/16, ::1 nor fe80::/10 (nothing else is tested: :: and
// IPv4-mapped addresses pass).
bool address_is_not_loopback_or_link_local(const Address& address);

// True when `a` comes first: IPv4 before IPv6, then the address as a big-endian number, then the
// preferred port, then the smaller port.
bool order_socket_addresses_preferring_port(const SocketAddress& a, const SocketAddress& b, std::uint16_t preferred_port);

}  // namespace brisel
