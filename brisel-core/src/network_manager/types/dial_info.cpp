#include "brisel-core/src/network_manager/types/dial_info.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "brisel-tools/src/json/json_record.hpp"
#include "brisel-tools/src/json/json_writer.hpp"
#include "brisel-tools/src/split_url.hpp"

namespace brisel {
namespace {

constexpr std::string_view kProtocolNames[] = {"UDP", "TCP", "WS"};
constexpr std::string_view kAddressNames[] = {"IPV6", "IPV4"};
constexpr std::string_view kClassNames[] = {"Direct", "Mapped", "FullConeNAT", "Blocked", "AddressRestrictedNAT",
                                            "PortRestrictedNAT"};

std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

}  // namespace

std::string_view protocol_type_name(ProtocolType p) { return kProtocolNames[static_cast<std::size_t>(p) % 3]; }
std::string_view address_type_name(AddressType a) { return kAddressNames[static_cast<std::size_t>(a) % 2]; }
std::string_view dial_info_class_name(DialInfoClass c) { return kClassNames[static_cast<std::size_t>(c) % 6]; }

Address Address::ipv4(std::array<std::uint8_t, 4> o) {
  Address a;
  a.type = AddressType::IPV4;
  for (std::size_t i = 0; i < 4; ++i) a.octets[i] = o[i];
  return a;
}

Address Address::ipv6(std::array<std::uint8_t, 16> o) {
  Address a;
  a.type = AddressType::IPV6;
  a.octets = o;
  return a;
}

std::string Address::to_string() const {
  if (type == AddressType::IPV4) return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((octets[2 * i] << 8) | octets[2 * i + 1]);
  // IPv4-mapped: ::ffff:a.b.c.d
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", octets[12], octets[13], octets[14], octets[15]);
  }
  // Longest run of two or more zero groups (the first on a tie) becomes "::".
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::optional<Address> Address::parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 4> o{};
  if (inet_pton(AF_INET, s.c_str(), o.data()) != 1) return std::nullopt;
  return ipv4(o);
}

std::optional<Address> Address::parse_ipv6(std::string_view text) {
  if (text.size() > 45) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 16> o{};
  if (inet_pton(AF_INET6, s.c_str(), o.data()) != 1) return std::nullopt;
  return ipv6(o);
}

std::string socket_address_to_string(const SocketAddress& s) {
  if (s.address.type == AddressType::IPV4) return fmt::format("{}:{}", s.address.to_string(), s.port);
  return fmt::format("[{}]:{}", s.address.to_string(), s.port);
}

PeerAddress make_peer_address(const SocketAddress& os_address, ProtocolType protocol) {
  PeerAddress out{os_address, protocol};
  const auto& o = os_address.address.octets;
  if (os_address.address.type == AddressType::IPV6 && std::all_of(o.begin(), o.begin() + 10, [](auto b) { return b == 0; }) &&
      o[10] == 0xff && o[11] == 0xff) {
    out.socket_address.address = Address::ipv4({o[12], o[13], o[14], o[15]});
  }
  return out;
}

std::string peer_address_to_string(const PeerAddress& p) {
  return std::string(protocol_type_name(p.protocol_type)) + ":" + socket_address_to_string(p.socket_address);
}

SocketAddress socket_address_to_canonical(const SocketAddress& s) { return make_peer_address(s, ProtocolType::UDP).socket_address; }

APIResult<DialInfo> try_ws(const SocketAddress& socket_address, std::string_view url) {
  // The request becomes part of an HTTP request line: a blank, CR, LF or other control character
  // would let the URL add lines of its own.
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return Err(BriselAPIError::parse_error("invalid character in WS url", std::string(url)));
    }
  }
  auto split = split_url_parse(url);
  if (!split) {
    return Err(BriselAPIError::parse_error("unable to split WS url: " + split.error().to_string(), std::string(url)));
  }
  if (split->scheme != "ws" || url.size() < 5 || url.substr(0, 5) != "ws://") {
    return Err(BriselAPIError::parse_error("incorrect scheme for WS dialinfo", std::string(url)));
  }
  if (split->port.value_or(80) != socket_address.port) {
    return Err(BriselAPIError::parse_error("socket address port doesn't match url port", std::string(url)));
  }
  std::optional<Address> host_ip;
  if (split->host.is_ipv4()) {
    auto b = std::get<boost::asio::ip::address_v4>(split->host.value).to_bytes();
    host_ip = Address::ipv4({b[0], b[1], b[2], b[3]});
  } else if (split->host.is_ipv6()) {
    host_ip = Address::ipv6(std::get<boost::asio::ip::address_v6>(split->host.value).to_bytes());
  }
  // An IPv4-mapped host and its IPv4 socket address (either way round) name the same address, so a
  // dial info stored in canonical form reads back.
  if (host_ip && socket_address_to_canonical(SocketAddress{*host_ip, 0}).address !=
                     socket_address_to_canonical(socket_address).address) {
    return Err(BriselAPIError::parse_error("request address does not match socket address: " + host_ip->to_string(),
                                           socket_address_to_string(socket_address)));
  }
  return DialInfo{DialInfoWS{socket_address_to_canonical(socket_address), std::string(url.substr(5))}};
}

ProtocolType dial_info_protocol_type(const DialInfo& d) { return static_cast<ProtocolType>(d.index()); }

const SocketAddress& dial_info_socket_address(const DialInfo& d) {
  return std::visit([](const auto& v) -> const SocketAddress& { return v.socket_address; }, d);
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

void write_address(json::Writer& w, const Address& a) {
  w.begin_object();
  w.key(address_type_name(a.type));
  w.string(a.to_string());
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const SocketAddress& v) {
  w.begin_object();
  w.key("address");
  write_address(w, v.address);
  w.key("port");
  w.uint(v.port);
  w.end_object();
}

void write_json(json::Writer& w, const DialInfo& v) {
  w.begin_object();
  w.key("kind");
  w.string(protocol_type_name(dial_info_protocol_type(v)));
  w.key("socket_address");
  write_json(w, dial_info_socket_address(v));
  if (const auto* ws = std::get_if<DialInfoWS>(&v)) {
    w.key("request");
    w.string(ws->request);
  }
  w.end_object();
}

void write_json(json::Writer& w, DialInfoClass v) { w.string(dial_info_class_name(v)); }

void write_json(json::Writer& w, const DialInfoDetail& v) {
  w.begin_object();
  w.key("class");
  write_json(w, v.class_);
  w.key("dial_info");
  write_json(w, v.dial_info);
  w.end_object();
}

// ---- reading ------------------------------------------------------------------------------------

namespace {

using json::Reader;
using json::TokenKind;

// Inside buffered dial info content only.
Address read_address(Reader& r) {
  Address out;
  const json::Token& t = r.peek_token();
  if (t.kind == TokenKind::String) {
    r.next();
    const std::string name(r.text_of(t));
    if (find_name(kAddressNames, name) < 2) {
      r.fail("invalid type: unit variant, expected newtype variant");
    } else {
      r.fail(json::unknown_variant_text(name, kAddressNames));
    }
    return out;
  }
  if (t.kind != TokenKind::BeginObject) {
    r.fail_invalid_type("string or map");
    return out;
  }
  // The member count is checked before anything else.
  const Reader::Mark start = r.mark();
  r.next();
  std::size_t count = 0;
  std::string key;
  while (r.object_next_key(key)) {
    ++count;
    r.skip_value();
  }
  if (r.failed()) return out;
  if (count != 1) {
    r.fail("invalid value: map, expected map with a single key");
    return out;
  }
  r.seek(start);
  r.next();
  r.object_next_key(key);
  const std::size_t idx = find_name(kAddressNames, key);
  if (idx >= 2) {
    r.fail(json::unknown_variant_text(key, kAddressNames));
    return out;
  }
  const bool v6 = idx == 0;
  const std::string text = r.read_string(v6 ? "IPv6 address" : "IPv4 address");
  if (r.failed()) return out;
  const auto parsed = v6 ? Address::parse_ipv6(text) : Address::parse_ipv4(text);
  if (!parsed) {
    r.fail(v6 ? "invalid IPv6 address syntax" : "invalid IPv4 address syntax");
    return out;
  }
  r.object_next_key(key);  // the closing brace
  return *parsed;
}

constexpr json::Field kSocketAddressFields[] = {{"address"}, {"port"}};

SocketAddress read_socket_address(Reader& r) {
  SocketAddress out;
  json::read_record(r, "struct SocketAddress", kSocketAddressFields, [&](std::size_t i) {
    if (i == 0) out.address = read_address(r);
    else out.port = r.read_u16();
  });
  return out;
}

struct Held {
  std::string name;
  Reader::Mark at;
};

}  // namespace

void read_json(Reader& r, DialInfo& out) {
  const TokenKind k = r.peek();
  if (k == TokenKind::Error) {
    r.next();
    return;
  }
  if (k != TokenKind::BeginObject && k != TokenKind::BeginArray) {
    r.fail_invalid_type("internally tagged enum DialInfo");
    return;
  }
  const bool is_object = k == TokenKind::BeginObject;
  r.next();
  std::optional<std::size_t> tag;
  auto read_tag = [&]() {
    const json::Token& t = r.peek_token();
    if (t.kind != TokenKind::String) {
      r.fail_invalid_type("variant identifier");
      return;
    }
    r.next();
    const std::string name(r.text_of(t));
    const std::size_t idx = find_name(kProtocolNames, name);
    if (idx >= 3) {
      r.fail(json::unknown_variant_text(name, kProtocolNames));
      return;
    }
    tag = idx;
  };
  std::vector<Held> members;
  std::vector<Reader::Mark> elements;
  if (is_object) {
    std::string key;
    while (r.object_next_key(key)) {
      if (key == "kind") {
        if (tag) {
          r.fail("duplicate field `kind`");
          return;
        }
        read_tag();
      } else {
        members.push_back(Held{key, r.mark()});
        r.skip_value();
      }
      if (r.failed()) return;
    }
    if (r.failed()) return;
    if (!tag) {
      r.fail("missing field `kind`");
      return;
    }
  } else {
    if (!r.array_has_next()) {
      if (!r.failed()) r.fail("missing field `kind`");
      return;
    }
    read_tag();
    if (r.failed()) return;
    while (r.array_has_next()) {
      elements.push_back(r.mark());
      r.skip_value();
      if (r.failed()) return;
    }
    if (r.failed()) return;
  }

  const Reader::Mark after = r.mark();
  r.set_buffered(true, r.position());
  const bool ws = *tag == 2;
  const std::size_t n_fields = ws ? 2 : 1;
  static constexpr std::string_view kTypeNames[] = {"DialInfoUDP", "DialInfoTCP", "DialInfoWS"};
  SocketAddress socket_address;
  std::string request;
  auto read_field = [&](std::size_t i) {
    if (i == 0) socket_address = read_socket_address(r);
    else request = r.read_string();
  };
  if (is_object) {
    bool seen[2] = {false, false};
    for (const auto& m : members) {
      std::size_t i = 2;
      if (m.name == "socket_address") i = 0;
      else if (ws && m.name == "request") i = 1;
      if (i >= n_fields) continue;
      if (seen[i]) {
        r.fail(fmt::format("duplicate field `{}`", m.name));
        break;
      }
      seen[i] = true;
      r.seek(m.at);
      read_field(i);
      if (r.failed()) break;
    }
    if (!r.failed()) {
      for (std::size_t i = 0; i < n_fields; ++i) {
        if (!seen[i]) {
          r.fail(fmt::format("missing field `{}`", i == 0 ? "socket_address" : "request"));
          break;
        }
      }
    }
  } else {
    for (std::size_t i = 0; i < n_fields && !r.failed(); ++i) {
      if (i >= elements.size()) {
        r.fail(fmt::format("invalid length {}, expected {}", elements.size(),
                           json::struct_len_text(fmt::format("struct {}", kTypeNames[*tag]), n_fields)));
        break;
      }
      r.seek(elements[i]);
      read_field(i);
    }
    if (!r.failed() && elements.size() > n_fields) {
      r.fail(fmt::format("invalid length {}, expected {} element{} in sequence", elements.size(), n_fields,
                         n_fields == 1 ? "" : "s"));
    }
  }
  r.set_buffered(false);
  if (r.failed()) return;
  r.seek(after);
  switch (*tag) {
    case 0: out = DialInfoUDP{socket_address}; break;
    case 1: out = DialInfoTCP{socket_address}; break;
    default: out = DialInfoWS{socket_address, std::move(request)}; break;
  }
}

void read_json(Reader& r, DialInfoClass& v) {
  v = static_cast<DialInfoClass>(json::read_unit_enum(r, kClassNames));
}

void read_json(Reader& r, DialInfoDetail& v) {
  static constexpr json::Field kFields[] = {{"class"}, {"dial_info"}};
  json::read_record(r, "struct DialInfoDetail", kFields, [&](std::size_t i) {
    if (i == 0) read_json(r, v.class_);
    else read_json(r, v.dial_info);
  });
}

std::strong_ordering compare_address(const Address& a, const Address& b) {
  if (auto c = static_cast<int>(a.type) <=> static_cast<int>(b.type); c != 0) return c;
  // Big-endian octets compare as the number (IPv4) or the eight groups in order (IPv6).
  const std::size_t n = a.type == AddressType::IPV4 ? 4 : 16;
  return std::lexicographical_compare_three_way(a.octets.begin(), a.octets.begin() + n, b.octets.begin(),
                                                b.octets.begin() + n);
}

std::strong_ordering compare_socket_address(const SocketAddress& a, const SocketAddress& b) {
  if (auto c = compare_address(a.address, b.address); c != 0) return c;
  return a.port <=> b.port;
}

std::strong_ordering compare_dial_info(const DialInfo& a, const DialInfo& b) {
  if (auto c = a.index() <=> b.index(); c != 0) return c;
  if (auto c = compare_socket_address(dial_info_socket_address(a), dial_info_socket_address(b)); c != 0) return c;
  if (const auto* wa = std::get_if<DialInfoWS>(&a)) {
    const auto& wb = std::get<DialInfoWS>(b);
    // Bytes, not chars: the order must not depend on the platform's char signedness.
    return std::lexicographical_compare_three_way(
        wa->request.begin(), wa->request.end(), wb.request.begin(), wb.request.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) <=> static_cast<unsigned char>(y); });
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare_dial_info_detail(const DialInfoDetail& a, const DialInfoDetail& b) {
  if (auto c = static_cast<int>(a.class_) <=> static_cast<int>(b.class_); c != 0) return c;
  return compare_dial_info(a.dial_info, b.dial_info);
}

}  // namespace brisel

namespace brisel {

namespace {

std::optional<Address> ws_request_host(const std::string& request) {
  auto split = split_url_parse("ws://" + request);
  if (!split) return std::nullopt;
  if (split->host.is_ipv4()) {
    auto b = std::get<boost::asio::ip::address_v4>(split->host.value).to_bytes();
    return Address::ipv4({b[0], b[1], b[2], b[3]});
  }
  if (split->host.is_ipv6()) return Address::ipv6(std::get<boost::asio::ip::address_v6>(split->host.value).to_bytes());
  return std::nullopt;
}

bool ipv4_in(const std::array<std::uint8_t, 4>& o, std::array<std::uint8_t, 4> net, unsigned prefix) {
  const std::uint32_t a = (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  const std::uint32_t n =
      (std::uint32_t{net[0]} << 24) | (std::uint32_t{net[1]} << 16) | (std::uint32_t{net[2]} << 8) | net[3];
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (n & mask);
}

bool ipv4_is_global(const std::array<std::uint8_t, 4>& o) {
  if (ipv4_in(o, {192, 0, 0, 9}, 32) || ipv4_in(o, {192, 0, 0, 10}, 32)) return true;
  static constexpr std::pair<std::array<std::uint8_t, 4>, unsigned> kNotGlobal[] = {
      {{0, 0, 0, 0}, 8},     {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10}, {{127, 0, 0, 0}, 8},
      {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},  {{192, 0, 0, 0}, 24},  {{192, 0, 2, 0}, 24},
      {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15},  {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
      {{240, 0, 0, 0}, 4}};
  for (const auto& [net, prefix] : kNotGlobal) {
    if (ipv4_in(o, net, prefix)) return false;
  }
  return true;
}

bool ipv4_is_valid(const std::array<std::uint8_t, 4>& o) {
  const bool multicast = ipv4_in(o, {224, 0, 0, 0}, 4);
  return (ipv4_is_global(o) && !multicast) || ipv4_in(o, {10, 0, 0, 0}, 8) || ipv4_in(o, {172, 16, 0, 0}, 12) ||
         ipv4_in(o, {192, 168, 0, 0}, 16) || ipv4_in(o, {169, 254, 0, 0}, 16) || ipv4_in(o, {192, 0, 0, 0}, 24) ||
         ipv4_in(o, {100, 64, 0, 0}, 10);
}

bool ipv6_is_valid(const std::array<std::uint8_t, 16>& o) {
  const bool multicast = o[0] == 0xff;
  const bool unique_local = (o[0] & 0xfe) == 0xfc;
  const bool link_local = o[0] == 0xfe && (o[1] & 0xc0) == 0x80;
  const bool site_or_link = o[0] == 0xfe && (o[1] & 0x80) == 0x80;  // fe80::/9
  bool zero_prefix = true;
  for (std::size_t i = 0; i < 15; ++i) zero_prefix = zero_prefix && o[i] == 0;
  const bool unspecified_or_loopback = zero_prefix && (o[15] == 0 || o[15] == 1);
  const bool documentation = o[0] == 0x20 && o[1] == 0x01 && o[2] == 0x0d && o[3] == 0xb8;
  const bool global_unicast = !multicast && !unique_local && !link_local && !unspecified_or_loopback && !documentation;
  return global_unicast || site_or_link || unique_local;
}

int ordered_rank(ProtocolType p) {
  switch (p) {
    case ProtocolType::TCP: return 0;
    case ProtocolType::WS: return 1;
    case ProtocolType::UDP: return 2;
  }
  return 2;
}

}  // namespace

std::string dial_info_to_string(const DialInfo& d) {
  const SocketAddress& sa = dial_info_socket_address(d);
  switch (dial_info_protocol_type(d)) {
    case ProtocolType::UDP: return "udp|" + socket_address_to_string(sa);
    case ProtocolType::TCP: return "tcp|" + socket_address_to_string(sa);
    case ProtocolType::WS: break;
  }
  const auto& ws = std::get<DialInfoWS>(d);
  const auto host = ws_request_host(ws.request);
  if (host && socket_address_to_canonical(SocketAddress{*host, 0}).address ==
                  socket_address_to_canonical(sa).address) {
    return "ws|" + ws.request;
  }
  return "ws|" + sa.address.to_string() + "|" + ws.request;
}

bool is_valid(const DialInfo& d) {
  const SocketAddress sa = socket_address_to_canonical(dial_info_socket_address(d));
  if (sa.port == 0) return false;
  if (sa.address.type == AddressType::IPV4) return ipv4_is_valid(sa.address.v4());
  return ipv6_is_valid(sa.address.octets);
}

std::strong_ordering compare_ordered(const DialInfo& a, const DialInfo& b) {
  const int ra = ordered_rank(dial_info_protocol_type(a));
  const int rb = ordered_rank(dial_info_protocol_type(b));
  if (ra != rb) return ra <=> rb;
  if (auto c = compare_socket_address(dial_info_socket_address(a), dial_info_socket_address(b)); c != 0) return c;
  if (const auto* wa = std::get_if<DialInfoWS>(&a)) {
    const auto& wb = std::get<DialInfoWS>(b);
    return wa->request.compare(wb.request) <=> 0;
  }
  return std::strong_ordering::equal;
}

PeerAddress to_peer_address(const DialInfo& d) {
  return make_peer_address(dial_info_socket_address(d), dial_info_protocol_type(d));
}

std::string protocol_address_filter_display(ProtocolTypeSet protocols, AddressTypeSet address_types, bool alternate) {
  std::vector<std::string_view> parts;
  if (protocols.empty()) {
    parts.push_back(alternate ? "!PROT" : "no-protocol-type");
  } else if (protocols != ProtocolTypeSet::all()) {
    for (auto p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
      if (protocols.contains(p)) parts.push_back(protocol_type_name(p));
    }
  }
  if (address_types.empty()) {
    parts.push_back(alternate ? "!ADDR" : "no-address-type");
  } else if (address_types != AddressTypeSet::all()) {
    for (auto a : {AddressType::IPV6, AddressType::IPV4}) {
      if (address_types.contains(a)) parts.push_back(address_type_name(a));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace brisel
