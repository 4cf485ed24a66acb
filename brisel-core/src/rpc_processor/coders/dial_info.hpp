#pragma once
// Addresses, socket addresses, dial info and dial info details in their wire forms, and the lists
// that carry protocol and address type sets. An unspecified address is never accepted as dial
// info, and IPv4-mapped IPv6 addresses in dial info read back as IPv4.
#include <string>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "rpc.capnp.h"

namespace brisel {

// Where a status question was seen to come from (StatusA).
struct SenderInfo {
  SocketAddress socket_address;
  friend bool operator==(const SenderInfo&, const SenderInfo&) = default;
};

inline constexpr FourCC kAddressCodeIPV4{"ipV4"};
inline constexpr FourCC kAddressCodeIPV6{"ipV6"};
inline constexpr FourCC kProtocolCodeUDP{"pUDP"};
inline constexpr FourCC kProtocolCodeTCP{"pTCP"};
inline constexpr FourCC kProtocolCodeWS{"p_WS"};

RPCResult<Address> decode_address(rpc_schema::Address::Reader reader);
void encode_address(const Address& address, rpc_schema::Address::Builder builder);
RPCResult<SocketAddress> decode_socket_address(rpc_schema::SocketAddress::Reader reader);
// The port, and the address in an Address struct allocated at pointer 0.
void encode_socket_address(const SocketAddress& socket_address, rpc_schema::SocketAddress::Builder builder);
RPCResult<SenderInfo> decode_sender_info(rpc_schema::SenderInfo::Reader reader);
void encode_sender_info(const SenderInfo& sender_info, rpc_schema::SenderInfo::Builder builder);
RPCResult<DialInfo> decode_dial_info(rpc_schema::DialInfo::Reader reader);
RPCResult<void> encode_dial_info(const DialInfo& dial_info, rpc_schema::DialInfo::Builder builder);
RPCResult<DialInfoDetail> decode_dial_info_detail(rpc_schema::DialInfoDetail::Reader reader);
RPCResult<void> encode_dial_info_detail(const DialInfoDetail& detail, rpc_schema::DialInfoDetail::Builder builder);

// Set lists: codes outside the table are skipped, repeats set the same member.
ProtocolTypeSet decode_protocol_type_set(capnp::List<std::uint32_t>::Reader reader);
AddressTypeSet decode_address_type_set(capnp::List<std::uint32_t>::Reader reader);
// One element per member, lowest bit first; the caller picks the field to init with `init(n)`.
template <class Init>
void encode_protocol_type_set(ProtocolTypeSet set, Init&& init);
template <class Init>
void encode_address_type_set(AddressTypeSet set, Init&& init);

// Protocol "dial info with unspecified (0.0.0.0 or ::) address not allowed" for an all-zero address.
RPCResult<void> reject_unspecified_address(const SocketAddress& socket_address);

// ---- templates ----

std::uint32_t protocol_type_code(ProtocolType p);
std::uint32_t address_type_code(AddressType a);

template <class Init>
void encode_protocol_type_set(ProtocolTypeSet set, Init&& init) {
  unsigned n = 0;
  for (auto p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) n += set.contains(p) ? 1 : 0;
  auto list = init(n);
  unsigned i = 0;
  for (auto p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    if (set.contains(p)) list.set(i++, protocol_type_code(p));
  }
}

template <class Init>
void encode_address_type_set(AddressTypeSet set, Init&& init) {
  unsigned n = 0;
  for (auto a : {AddressType::IPV6, AddressType::IPV4}) n += set.contains(a) ? 1 : 0;
  auto list = init(n);
  unsigned i = 0;
  for (auto a : {AddressType::IPV6, AddressType::IPV4}) {
    if (set.contains(a)) list.set(i++, address_type_code(a));
  }
}

}  // namespace brisel
