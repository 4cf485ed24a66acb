/*
 * Converts addresses, sender infos and dial infos between the node's own types and their Cap'n
 * Proto messages. The coders nest as the messages do: a dial info detail holds a dial info, which
 * holds a socket address, which holds an address, and an error from an inner coder is passed
 * outward. Protocols, address types and classes travel as four-character codes turned into 32-bit
 * numbers. Decoders answer unknown codes and missing parts with an ignore error, and forbidden or
 * malformed contents with a protocol error.
 */
#include "brisel-core/src/rpc_processor/coders/dial_info.hpp"

#include <algorithm>

#include "brisel-tools/src/utf8.hpp"

namespace brisel {

namespace rs = rpc_schema;

namespace {

// The position of a code is the numeric value of its DialInfoClass. Decoding casts the index to
// the class and encoding indexes by the class, so the order must follow that enum.
constexpr FourCC kClassCodes[] = {FourCC{"dicD"}, FourCC{"dicM"}, FourCC{"dicF"},
                                  FourCC{"dicB"}, FourCC{"dicA"}, FourCC{"dicP"}};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The inverse of be32; each cast keeps only the lowest eight bits of the shifted value.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::uint32_t protocol_type_code(ProtocolType p) {
  switch (p) {
    case ProtocolType::UDP: return four_cc_to_u32(kProtocolCodeUDP);
    case ProtocolType::TCP: return four_cc_to_u32(kProtocolCodeTCP);
    case ProtocolType::WS: return four_cc_to_u32(kProtocolCodeWS);
  }
  // Reached only for a value outside the three enumerators.
  return 0;
}

std::uint32_t address_type_code(AddressType a) {
  return four_cc_to_u32(a == AddressType::IPV4 ? kAddressCodeIPV4 : kAddressCodeIPV6);
}

RPCResult<Address> decode_address(rs::Address::Reader reader) {
  return capnp_guard([&]() -> RPCResult<Address> {
    const auto any = capnp::toAny(reader);
    const std::uint32_t type = reader.getType();
    const bool is_v4 = type == four_cc_to_u32(kAddressCodeIPV4);
    // Cap'n Proto reads a field beyond the end of a short data section as its default. The size
    // test makes a message that carries no type code fail here whatever that default is.
    if (any.getDataSection().size() < 4 || (!is_v4 && type != four_cc_to_u32(kAddressCodeIPV6))) {
      return Err(RPCError::ignore("unknown address type"));
    }
    // A null value reads as an empty struct: 0.0.0.0 or ::.
    auto value = reader.getValue();
    if (is_v4) {
      std::array<std::uint8_t, 4> o{};
      put_be32(o.data(), value.as<rs::AddressIPV4>().getAddr());
      return Address::ipv4(o);
    }
    auto v6 = value.as<rs::AddressIPV6>();
    std::array<std::uint8_t, 16> o{};
    // Each of the four words holds four octets, the first word the leading ones, in the same order
    // encode_address writes them.
    put_be32(o.data(), v6.getAddr0());
    put_be32(o.data() + 4, v6.getAddr1());
    put_be32(o.data() + 8, v6.getAddr2());
    put_be32(o.data() + 12, v6.getAddr3());
    return Address::ipv6(o);
  });
}

void encode_address(const Address& address, rs::Address::Builder builder) {
  // The value is set through the struct's first pointer, emptied beforehand, and then given the
  // struct that fits the address type.
  auto slot = capnp::toAny(builder).getPointerSection()[0];
  slot.clear();
  const auto* o = address.octets.data();
  if (address.type == AddressType::IPV4) {
    builder.setType(four_cc_to_u32(kAddressCodeIPV4));
    slot.initAs<rs::AddressIPV4>().setAddr(be32(o));
    return;
  }
  builder.setType(four_cc_to_u32(kAddressCodeIPV6));
  auto v6 = slot.initAs<rs::AddressIPV6>();
  v6.setAddr0(be32(o));
  v6.setAddr1(be32(o + 4));
  v6.setAddr2(be32(o + 8));
  v6.setAddr3(be32(o + 12));
}

RPCResult<SocketAddress> decode_socket_address(rs::SocketAddress::Reader reader) {
  return capnp_guard([&]() -> RPCResult<SocketAddress> {
    // Without this test a missing address would be read as a default struct and not be reported as
    // missing.
    if (!reader.hasAddress()) return Err(RPCError::ignore("missing address"));
    auto address = decode_address(reader.getAddress());
    if (!address) return Err(address.error());
    return SocketAddress{*address, reader.getPort()};
  });
}

void encode_socket_address(const SocketAddress& socket_address, rs::SocketAddress::Builder builder) {
  builder.setPort(socket_address.port);
  encode_address(socket_address.address, builder.initAddress());
}

RPCResult<SenderInfo> decode_sender_info(rs::SenderInfo::Reader reader) {
  return capnp_guard([&]() -> RPCResult<SenderInfo> {
    if (!reader.hasSocketAddress()) return Err(RPCError::ignore("missing socket_address"));
    auto sa = decode_socket_address(reader.getSocketAddress());
    if (!sa) return Err(sa.error());
    return SenderInfo{*sa};
  });
}

void encode_sender_info(const SenderInfo& sender_info, rs::SenderInfo::Builder builder) {
  encode_socket_address(sender_info.socket_address, builder.initSocketAddress());
}

RPCResult<void> reject_unspecified_address(const SocketAddress& socket_address) {
  const auto& o = socket_address.address.octets;
  const std::size_t n = socket_address.address.type == AddressType::IPV4 ? 4 : 16;
  if (std::all_of(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; })) {
    return Err(RPCError::protocol("dial info with unspecified (0.0.0.0 or ::) address not allowed"));
  }
  return {};
}

RPCResult<DialInfo> decode_dial_info(rs::DialInfo::Reader reader) {
  return capnp_guard([&]() -> RPCResult<DialInfo> {
    const std::uint32_t code = reader.getProtocol();
    // Stays -1 when the code is unknown or the data section is too short to hold one; 0, 1 and 2
    // stand for UDP, TCP and WS below.
    int protocol = -1;
    if (capnp::toAny(reader).getDataSection().size() >= 4) {
      if (code == four_cc_to_u32(kProtocolCodeUDP)) protocol = 0;
      if (code == four_cc_to_u32(kProtocolCodeTCP)) protocol = 1;
      if (code == four_cc_to_u32(kProtocolCodeWS)) protocol = 2;
    }
    if (protocol < 0) return Err(RPCError::ignore("unknown protocol type"));
    auto body = reader.getBody();
    if (!has_pointer(body, 0)) return Err(RPCError::ignore("missing socket_address"));
    // Every body keeps its socket address at pointer 0.
    auto sa = decode_socket_address(body.as<rs::DialInfoUDP>().getSocketAddress());
    if (!sa) return Err(sa.error());
    if (auto r = reject_unspecified_address(*sa); !r) return Err(r.error());
    // UDP and TCP need nothing beyond the address, which is made canonical here. WS goes on to its
    // request and hands try_ws the address as decoded.
    if (protocol == 0) return DialInfo{DialInfoUDP{socket_address_to_canonical(*sa)}};
    if (protocol == 1) return DialInfo{DialInfoTCP{socket_address_to_canonical(*sa)}};
    if (!has_pointer(body, 1)) return Err(RPCError::ignore("missing request"));
    auto text = body.as<rs::DialInfoWS>().getRequest();
    const std::string_view request(text.begin(), text.size());
    // Cap'n Proto does not check that Text is valid UTF-8, so the bytes are tested before the
    // request is parsed.
    if (auto fault = utf8_first_fault(request)) {
      return Err(RPCError::protocol(fmt::format("invalid WS request string: invalid utf-8 sequence of {} bytes from index {}",
                                                fault->length, fault->index)));
    }
    auto ws = try_ws(*sa, request);
    if (!ws) return Err(rpc_error_protocol_with_cause("invalid WS dial info", ws.error()));
    return std::move(*ws);
  });
}

RPCResult<void> encode_dial_info(const DialInfo& dial_info, rs::DialInfo::Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    const ProtocolType protocol = dial_info_protocol_type(dial_info);
    builder.setProtocol(protocol_type_code(protocol));
    auto slot = capnp::toAny(builder).getPointerSection()[0];
    slot.clear();
    // UDP and TCP bodies have the same layout, so one struct writes both and the protocol code
    // alone tells them apart.
    if (protocol != ProtocolType::WS) {
      auto body = slot.initAs<rs::DialInfoUDP>();
      encode_socket_address(dial_info_socket_address(dial_info), body.initSocketAddress());
      return {};
    }
    const auto& ws = std::get<DialInfoWS>(dial_info);
    // The stored request has no scheme, so it is added for the message, and the length test below
    // covers the text with those five characters included.
    const std::string url = "ws://" + ws.request;
    if (!fits_u32(url.size())) return Err(rpc_error_protocol_length_overflow("request too long"));
    auto body = slot.initAs<rs::DialInfoWS>();
    encode_socket_address(ws.socket_address, body.initSocketAddress());
    // Text::Reader needs a zero byte just after the given size, which std::string guarantees.
    body.setRequest(capnp::Text::Reader(url.data(), url.size()));
    return {};
  });
}

RPCResult<DialInfoDetail> decode_dial_info_detail(rs::DialInfoDetail::Reader reader) {
  return capnp_guard([&]() -> RPCResult<DialInfoDetail> {
    if (!reader.hasDialInfo()) return Err(RPCError::ignore("missing dial_info"));
    // The dial info is decoded before the class is looked at, so an error in it is the one
    // reported when both are bad.
    auto dial_info = decode_dial_info(reader.getDialInfo());
    if (!dial_info) return Err(dial_info.error());
    if (capnp::toAny(reader).getDataSection().size() >= 4) {
      const std::uint32_t code = reader.getClass();
      for (std::size_t i = 0; i < std::size(kClassCodes); ++i) {
        // A match at index 2, "dicF", yields the class whose numeric value is 2.
        if (code == four_cc_to_u32(kClassCodes[i])) {
          return DialInfoDetail{static_cast<DialInfoClass>(i), std::move(*dial_info)};
        }
      }
    }
    return Err(RPCError::ignore("unsupported dial info class"));
  });
}

RPCResult<void> encode_dial_info_detail(const DialInfoDetail& detail, rs::DialInfoDetail::Builder builder) {
  // A dial info that cannot be encoded ends the call before the class is set.
  if (auto r = encode_dial_info(detail.dial_info, builder.initDialInfo()); !r) return r;
  // The remainder keeps the index inside the six-entry table; class values 0 to 5 pass through
  // unchanged.
  builder.setClass(four_cc_to_u32(kClassCodes[static_cast<std::size_t>(detail.class_) % std::size(kClassCodes)]));
  return {};
}

// A code that matches no known protocol is skipped without an error, so a list containing newer
// codes still yields the known ones. Repeated codes add nothing to the set.
ProtocolTypeSet decode_protocol_type_set(capnp::List<std::uint32_t>::Reader reader) {
  ProtocolTypeSet set;
  for (std::uint32_t code : reader) {
    for (auto p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
      if (code == protocol_type_code(p)) set.insert(p);
    }
  }
  return set;
}

AddressTypeSet decode_address_type_set(capnp::List<std::uint32_t>::Reader reader) {
  AddressTypeSet set;
  for (std::uint32_t code : reader) {
    for (auto a : {AddressType::IPV6, AddressType::IPV4}) {
      // Compares with the codes the encoder uses, so both directions share one mapping; unknown
      // codes are skipped here too.
      if (code == address_type_code(a)) set.insert(a);
    }
  }
  return set;
}

}  // namespace brisel
