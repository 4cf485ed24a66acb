#pragma once
// Addresses, socket addresses and dial info: how a node can be reached, and their JSON forms.
// The short text forms ("udp|...") and URL parsing belong to the network manager.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/enum_set.hpp"

namespace brisel {

namespace json {
class Reader;
class Writer;
}  // namespace json

// Numbering and bit positions: IPV6 first.
enum class AddressType : std::uint8_t { IPV6 = 0, IPV4 = 1 };
using AddressTypeSet = EnumSet<AddressType, 0x3>;

enum class ProtocolType : std::uint8_t { UDP = 0, TCP = 1, WS = 2 };
using ProtocolTypeSet = EnumSet<ProtocolType, 0x7>;

std::string_view protocol_type_name(ProtocolType p);  // "UDP", "TCP", "WS"
std::string_view address_type_name(AddressType a);    // "IPV6", "IPV4"
// "UDP/IPV4"; the full sets print nothing, empty sets "no-protocol-type" / "no-address-type"
// ("!PROT" / "!ADDR" in the alternate form). The node-reference filter's text starts with it.
std::string protocol_address_filter_display(ProtocolTypeSet protocols, AddressTypeSet address_types,
                                            bool alternate = false);

// An IPv4 (first four octets used) or IPv6 address.
struct Address {
  AddressType type = AddressType::IPV4;
  std::array<std::uint8_t, 16> octets{};

  static Address ipv4(std::array<std::uint8_t, 4> o);
  static Address ipv6(std::array<std::uint8_t, 16> o);
  // Dotted decimal, or RFC 5952 (IPv4-mapped addresses with the dotted tail).
  std::string to_string() const;
  static std::optional<Address> parse_ipv4(std::string_view text);
  // RFC 4291 section 2.2 forms, without brackets or zone.
  static std::optional<Address> parse_ipv6(std::string_view text);
  std::array<std::uint8_t, 4> v4() const { return {octets[0], octets[1], octets[2], octets[3]}; }
  friend bool operator==(const Address&, const Address&) = default;
};

struct SocketAddress {
  Address address;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct DialInfoUDP {
  SocketAddress socket_address;
  friend bool operator==(const DialInfoUDP&, const DialInfoUDP&) = default;
};
struct DialInfoTCP {
  SocketAddress socket_address;
  friend bool operator==(const DialInfoTCP&, const DialInfoTCP&) = default;
};
struct DialInfoWS {
  SocketAddress socket_address;
  // The WebSocket URL without "ws://": host, optional port and path.
  std::string request;
  friend bool operator==(const DialInfoWS&, const DialInfoWS&) = default;
};

// Variant index = ProtocolType.
using DialInfo = std::variant<DialInfoUDP, DialInfoTCP, DialInfoWS>;

ProtocolType dial_info_protocol_type(const DialInfo& d);
const SocketAddress& dial_info_socket_address(const DialInfo& d);

enum class DialInfoClass : std::uint8_t {
  Direct = 0,
  Mapped = 1,
  FullConeNAT = 2,
  Blocked = 3,
  AddressRestrictedNAT = 4,
  PortRestrictedNAT = 5,
};
std::string_view dial_info_class_name(DialInfoClass c);

struct DialInfoDetail {
  DialInfoClass class_ = DialInfoClass::Direct;
  DialInfo dial_info;
  friend bool operator==(const DialInfoDetail&, const DialInfoDetail&) = default;
};

// Orderings that decide how dial info lists are sorted (so equal sets encode alike).
// Addresses: every IPv6 address before every IPv4 address, then the octets read big-endian.
std::strong_ordering compare_address(const Address& a, const Address& b);
// Address, then port.
std::strong_ordering compare_socket_address(const SocketAddress& a, const SocketAddress& b);
// Protocol (UDP, TCP, WS), then the socket address, then for WS the request bytes.
std::strong_ordering compare_dial_info(const DialInfo& a, const DialInfo& b);
// Class, then the dial info.
std::strong_ordering compare_dial_info_detail(const DialInfoDetail& a, const DialInfoDetail& b);

// "1.2.3.4:5" or "[::1]:5".
std::string socket_address_to_string(const SocketAddress& s);

// A peer's address as seen on a socket: the socket address and the protocol.
struct PeerAddress {
  SocketAddress socket_address;
  ProtocolType protocol_type = ProtocolType::UDP;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the IPv4 address; the port is kept.
PeerAddress make_peer_address(const SocketAddress& os_address, ProtocolType protocol);
// "UDP:1.2.3.4:5"
std::string peer_address_to_string(const PeerAddress& p);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the IPv4 address with the same port; every
// other socket address is returned unchanged.
SocketAddress socket_address_to_canonical(const SocketAddress& s);

// A WS dial info from a socket address and a "ws://" URL: the URL's port (80 when absent) must be
// the socket address's port and an IP host must be its address. Refusals are ParseError. The
// request is the URL without "ws://"; the socket address is kept in canonical form. A URL holding a
// space, CR, LF or another control character is refused first: the request text goes verbatim into
// an HTTP request line.
APIResult<DialInfo> try_ws(const SocketAddress& socket_address, std::string_view url);

// The display form: "udp|" or "tcp|" and the socket address; "ws|" and the request when the
// request's host is the socket address's IP literal, otherwise "ws|", the IP, "|" and the request.
std::string dial_info_to_string(const DialInfo& d);

// Whether a dial info may be registered: its port is not 0 and its address is of an accepted
// class. IPv4: global and not multicast, private (10/8, 172.16/12, 192.168/16), link-local
// 169.254/16, 192.0.0.0/24 or shared 100.64/10. IPv6: global unicast, fe80::/9 or fc00::/7.
// Loopback, unspecified, documentation and reserved addresses are refused; an IPv4-mapped IPv6
// address is judged as its IPv4 address.
bool is_valid(const DialInfo& d);

// The order of dial infos for ordered transports: TCP, then WS, then UDP; then the socket address;
// for WS then the request text.
std::strong_ordering compare_ordered(const DialInfo& a, const DialInfo& b);

// The protocol and socket address of a dial info (IPv4-mapped IPv6 becomes IPv4; a WS request plays
// no part).
PeerAddress to_peer_address(const DialInfo& d);

// JSON forms (the dial info is the one internally tagged value: {"kind":"UDP",...}).
void write_json(json::Writer& w, const SocketAddress& v);
void write_json(json::Writer& w, const DialInfo& v);
void write_json(json::Writer& w, const DialInfoDetail& v);
void write_json(json::Writer& w, DialInfoClass v);
void read_json(json::Reader& r, DialInfo& v);
void read_json(json::Reader& r, DialInfoDetail& v);
void read_json(json::Reader& r, DialInfoClass& v);

}  // namespace brisel
