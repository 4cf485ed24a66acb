/*
 * Orders, hashes, prints and converts flows and the addresses inside them, all in free functions
 * that keep no state and return new values. The comparisons nest: a flow is ordered through its
 * peer address, and that through its socket address. The debug printers nest the same way. The
 * address helpers work directly on the octets, most significant first, and the last two functions
 * carry those octets to and from Asio.
 */
#include "brisel-core/src/network_manager/types/flow.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace brisel {

std::strong_ordering compare_peer_address(const PeerAddress& a, const PeerAddress& b) {
  if (auto c = a.protocol_type <=> b.protocol_type; c != 0) return c;
  return compare_socket_address(a.socket_address, b.socket_address);
}

std::strong_ordering compare_flow(const Flow& a, const Flow& b) {
  if (auto c = compare_peer_address(a.remote, b.remote); c != 0) return c;
  if (a.local.has_value() != b.local.has_value()) return a.local.has_value() ? std::strong_ordering::greater
                                                                              : std::strong_ordering::less;
  // Both sides agree on having a local address by now, so testing one is enough before both are
  // dereferenced.
  if (!a.local) return std::strong_ordering::equal;
  return compare_socket_address(*a.local, *b.local);
}

// Unsigned arithmetic wraps, so overflow is harmless. The address is hashed as it stands: a caller
// that wants ::ffff:a.b.c.d and a.b.c.d under one key must reduce it with canonical_address first.
std::size_t SocketAddressHash::operator()(const SocketAddress& s) const {
  std::size_t h = static_cast<std::size_t>(s.address.type) * 1000003u + s.port;
  for (std::uint8_t o : s.address.octets) h = h * 131u + o;
  return h;
}

std::string flow_to_string(const Flow& f) {
  if (f.local) return fmt::format("{} -> {}", socket_address_to_string(*f.local), peer_address_to_string(f.remote));
  return peer_address_to_string(f.remote);
}

std::string peer_address_debug(const PeerAddress& p) {
  return fmt::format("PeerAddress {{ protocol_type: {}, socket_address: {} }}", protocol_type_name(p.protocol_type),
                     socket_address_to_string(p.socket_address));
}

std::string optional_socket_address_debug(const std::optional<SocketAddress>& s) {
  return s ? fmt::format("Some({})", socket_address_to_string(*s)) : std::string("None");
}

std::string flow_debug(const Flow& f) {
  return fmt::format("Flow {{ remote: {}, local: {} }}", peer_address_debug(f.remote),
                     optional_socket_address_debug(f.local));
}

std::string unique_flow_debug(const UniqueFlow& f) {
  return fmt::format("UniqueFlow {{ flow: {}, connection_id: {} }}", flow_debug(f.flow),
                     f.connection_id ? fmt::format("Some({})", *f.connection_id) : std::string("None"));
}

std::string dial_info_log_text(const DialInfo& d) {
  const std::string addr = socket_address_to_string(dial_info_socket_address(d));
  switch (dial_info_protocol_type(d)) {
    case ProtocolType::UDP: return "udp|" + addr;
    case ProtocolType::TCP: return "tcp|" + addr;
    case ProtocolType::WS: break;
  }
  // Only WS may get here, since std::get throws when the variant holds another alternative.
  return "ws|" + dial_info_socket_address(d).address.to_string() + "|" + std::get<DialInfoWS>(d).request;
}

Address ip_prefix_block(std::uint64_t prefix_size, const Address& address) {
  if (address.type == AddressType::IPV4) return address;
  // Number of host bits; the test keeps the unsigned subtraction from wrapping for prefixes above
  // 128. A prefix of 60 leaves 68: octets 8 to 15 become 0xff, and the remaining 4 bits turn on
  // 0x0f in octet 7.
  const std::uint64_t h = prefix_size >= 128 ? 0 : 128 - prefix_size;
  Address out = address;
  // The host bits set a byte at a time: the send gate's per-block tables ask on every send.
  const std::size_t whole = static_cast<std::size_t>(h / 8);
  for (std::size_t i = 0; i < whole; ++i) out.octets[15 - i] = 0xff;
  // With a prefix of 0 all 16 octets are already set and no bits remain, so this test also keeps
  // the index from going below 0.
  if (const std::uint64_t rest = h % 8; rest != 0) {
    out.octets[15 - whole] |= static_cast<std::uint8_t>((1u << rest) - 1);
  }
  return out;
}

// Mapped means ten zero octets, then two of 0xff; ::1 fails at octet 10 and comes back unchanged.
Address canonical_address(const Address& a) {
  if (a.type != AddressType::IPV6) return a;
  for (std::size_t i = 0; i < 10; ++i) {
    if (a.octets[i] != 0) return a;
  }
  if (a.octets[10] != 0xff || a.octets[11] != 0xff) return a;
  return Address::ipv4({a.octets[12], a.octets[13], a.octets[14], a.octets[15]});
}


bool address_is_unspecified(const Address& a) {
  const std::size_t n = a.type == AddressType::IPV4 ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (a.octets[i] != 0) return false;
  }
  return true;
}

bool address_is_loopback(const Address& a) {
  if (a.type == AddressType::IPV4) return a.octets[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (a.octets[i] != 0) return false;
  }
  return a.octets[15] == 1;
}

ProtocolType low_level_protocol(ProtocolType p) { return p == ProtocolType::UDP ? ProtocolType::UDP : ProtocolType::TCP; }

PeerAddress low_level_peer_address(const PeerAddress& p) {
  return {p.socket_address, low_level_protocol(p.protocol_type)};
}

Address address_from_asio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return Address::ipv4(a.to_v4().to_bytes());
  // Only the 16 octets are taken, so an IPv6 scope id is lost here and the way back yields scope
  // 0.
  return Address::ipv6(a.to_v6().to_bytes());
}

boost::asio::ip::address address_to_asio(const Address& a) {
  if (a.type == AddressType::IPV4) return boost::asio::ip::address_v4(a.v4());
  return boost::asio::ip::address_v6(a.octets);
}

}  // namespace brisel
