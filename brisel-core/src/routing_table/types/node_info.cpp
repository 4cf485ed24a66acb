#include "brisel-core/src/routing_table/types/node_info.hpp"

#include <algorithm>

#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRoutingDomainNames[] = {"LocalNetwork", "PublicInternet"};
constexpr std::string_view kRelayKindNames[] = {"Inbound", "Outbound"};
constexpr std::string_view kCryptoInfoNames[] = {"BRS0"};
constexpr json::VariantShape kCryptoInfoShapes[] = {json::VariantShape::Struct};

void write_codes(json::Writer& w, const std::vector<FourCC>& codes) {
  w.begin_array();
  for (const auto& c : codes) write_json(w, c);
  w.end_array();
}

void read_codes(json::Reader& r, std::vector<FourCC>& out) {
  out.clear();
  json::read_seq(r, [&] {
    FourCC c;
    read_json(r, c);
    out.push_back(c);
  });
}

template <class T>
void read_list(json::Reader& r, std::vector<T>& out) {
  out.clear();
  json::read_seq(r, [&] {
    T v{};
    read_json(r, v);
    if (!r.failed()) out.push_back(std::move(v));
  });
}

template <class T>
void write_list(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& v : list) write_json(w, v);
  w.end_array();
}

}  // namespace

std::string_view routing_domain_name(RoutingDomain d) { return kRoutingDomainNames[static_cast<std::size_t>(d) % 2]; }
std::string_view relay_kind_name(RelayKind k) { return kRelayKindNames[static_cast<std::size_t>(k) % 2]; }

void write_json(json::Writer& w, RoutingDomain v) { w.string(routing_domain_name(v)); }
void read_json(json::Reader& r, RoutingDomain& v) {
  v = static_cast<RoutingDomain>(json::read_unit_enum(r, kRoutingDomainNames));
}

void write_json(json::Writer& w, const CryptoInfo& v) {
  w.begin_object();
  w.key(v.kind.to_string());
  w.begin_object();
  w.key("public_key");
  write_json(w, v.public_key);
  w.end_object();
  w.end_object();
}

void read_json(json::Reader& r, CryptoInfo& v) {
  const auto open = json::read_variant_begin(r, kCryptoInfoNames, kCryptoInfoShapes);
  if (r.failed()) return;
  static constexpr json::Field kFields[] = {{"public_key"}};
  v.kind = CRYPTO_KIND_BRS0;
  json::read_record(r, "struct variant CryptoInfo::BRS0", kFields, [&](std::size_t) { read_json(r, v.public_key); });
  if (!r.failed() && open.has_content) json::read_variant_end(r);
}

void write_json(json::Writer& w, const RelayInfo& v) {
  w.begin_object();
  w.key("timestamp");
  w.u64_text(v.timestamp);
  w.key("node_ids");
  write_json(w, v.node_ids);
  w.key("outbound_protocols");
  w.uint(v.outbound_protocols.bits);
  w.key("address_types");
  w.uint(v.address_types.bits);
  w.key("dial_info_detail_list");
  write_list(w, v.dial_info_detail_list);
  w.key("relay_kind");
  w.string(relay_kind_name(v.relay_kind));
  w.end_object();
}

void read_json(json::Reader& r, RelayInfo& v) {
  static constexpr json::Field kFields[] = {{"timestamp"},    {"node_ids"},
                                            {"outbound_protocols"}, {"address_types"},
                                            {"dial_info_detail_list"}, {"relay_kind"}};
  v = RelayInfo{};
  json::read_record(r, "struct RelayInfo", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: v.timestamp = r.read_u64_text(); break;
      case 1: read_json(r, v.node_ids); break;
      case 2: v.outbound_protocols = ProtocolTypeSet::from_bits(r.read_u8()); break;
      case 3: v.address_types = AddressTypeSet::from_bits(r.read_u8()); break;
      case 4: read_list(r, v.dial_info_detail_list); break;
      default: v.relay_kind = static_cast<RelayKind>(json::read_unit_enum(r, kRelayKindNames)); break;
    }
  });
}

void write_json(json::Writer& w, const NodeInfo& v) {
  w.begin_object();
  w.key("timestamp");
  w.u64_text(v.timestamp);
  w.key("envelope_support");
  write_codes(w, v.envelope_support);
  w.key("crypto_info_list");
  write_list(w, v.crypto_info_list);
  w.key("capabilities");
  write_codes(w, v.capabilities);
  w.key("outbound_protocols");
  w.uint(v.outbound_protocols.bits);
  w.key("address_types");
  w.uint(v.address_types.bits);
  w.key("dial_info_detail_list");
  write_list(w, v.dial_info_detail_list);
  w.key("relay_info_list");
  write_list(w, v.relay_info_list);
  w.end_object();
}

void read_json(json::Reader& r, NodeInfo& v) {
  static constexpr json::Field kFields[] = {{"timestamp"},          {"envelope_support"}, {"crypto_info_list"},
                                            {"capabilities"},       {"outbound_protocols"}, {"address_types"},
                                            {"dial_info_detail_list"}, {"relay_info_list"}};
  v = NodeInfo{};
  json::read_record(r, "struct NodeInfo", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: v.timestamp = r.read_u64_text(); break;
      case 1: read_codes(r, v.envelope_support); break;
      case 2: read_list(r, v.crypto_info_list); break;
      case 3: read_codes(r, v.capabilities); break;
      case 4: v.outbound_protocols = ProtocolTypeSet::from_bits(r.read_u8()); break;
      case 5: v.address_types = AddressTypeSet::from_bits(r.read_u8()); break;
      case 6: read_list(r, v.dial_info_detail_list); break;
      default: read_list(r, v.relay_info_list); break;
    }
  });
}

void write_json(json::Writer& w, const CapabilityCounts& v) {
  w.begin_object();
  w.key("any_capabilities");
  w.uint(v.any_capabilities);
  w.key("connectivity_capabilities");
  w.uint(v.connectivity_capabilities);
  w.key("distance_metric_capabilities");
  w.uint(v.distance_metric_capabilities);
  w.end_object();
}

void read_json(json::Reader& r, CapabilityCounts& v) {
  static constexpr json::Field kFields[] = {
      {"any_capabilities"}, {"connectivity_capabilities"}, {"distance_metric_capabilities"}};
  v = CapabilityCounts{};
  json::read_record(r, "struct CapabilityCounts", kFields, [&](std::size_t i) {
    const std::uint64_t n = r.read_usize();
    if (i == 0) v.any_capabilities = n;
    else if (i == 1) v.connectivity_capabilities = n;
    else v.distance_metric_capabilities = n;
  });
}

}  // namespace brisel

namespace brisel {
namespace {

bool detail_lists_eq(const std::vector<DialInfoDetail>& a, const std::vector<DialInfoDetail>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].class_ != b[i].class_ || !(a[i].dial_info == b[i].dial_info)) return false;
  }
  return true;
}

Address address_block(const Address& a, unsigned prefix) {
  if (a.type == AddressType::IPV4) return a;
  Address out = a;
  if (prefix > 128) prefix = 128;
  for (unsigned bit = prefix; bit < 128; ++bit) {
    out.octets[bit / 8] = static_cast<std::uint8_t>(out.octets[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  return out;
}

bool lists_share_block(const std::vector<DialInfoDetail>& first, const std::vector<DialInfoDetail>& second,
                       unsigned prefix) {
  for (const auto& x : first) {
    const Address bx = address_block(dial_info_socket_address(x.dial_info).address, prefix);
    for (const auto& y : second) {
      const Address& ay = dial_info_socket_address(y.dial_info).address;
      if (ay.type == bx.type && address_block(ay, prefix) == bx) return true;
    }
  }
  return false;
}

}  // namespace

bool relay_info_eq(const RelayInfo& a, const RelayInfo& b) {
  return a.node_ids == b.node_ids && a.address_types == b.address_types && a.outbound_protocols == b.outbound_protocols &&
         detail_lists_eq(a.dial_info_detail_list, b.dial_info_detail_list);
}

bool node_info_eq(const NodeInfo& a, const NodeInfo& b) {
  if (a.envelope_support != b.envelope_support || a.crypto_info_list != b.crypto_info_list ||
      a.capabilities != b.capabilities || a.outbound_protocols != b.outbound_protocols ||
      a.address_types != b.address_types || !detail_lists_eq(a.dial_info_detail_list, b.dial_info_detail_list) ||
      a.relay_info_list.size() != b.relay_info_list.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.relay_info_list.size(); ++i) {
    if (!relay_info_eq(a.relay_info_list[i], b.relay_info_list[i])) return false;
  }
  return true;
}

bool node_info_has_capability(const NodeInfo& n, const Capability& c) {
  for (const auto& x : n.capabilities) {
    if (x == c) return true;
  }
  return false;
}

bool node_info_has_capabilities(const NodeInfo& n, const std::vector<Capability>& cs) {
  for (const auto& c : cs) {
    if (!node_info_has_capability(n, c)) return false;
  }
  return true;
}

bool node_info_has_dial_info(const NodeInfo& n, std::uint8_t sequencing) {
  auto any = [&](const std::vector<DialInfoDetail>& list) {
    if (sequencing != 2) return !list.empty();
    for (const auto& d : list) {
      if (dial_info_protocol_type(d.dial_info) != ProtocolType::UDP) return true;
    }
    return false;
  };
  if (any(n.dial_info_detail_list)) return true;
  for (const auto& r : n.relay_info_list) {
    if (any(r.dial_info_detail_list)) return true;
  }
  return false;
}

std::uint8_t node_info_sequencing_mask(const NodeInfo& n, ProtocolTypeSet protocols, AddressTypeSet address_types) {
  std::uint8_t mask = 0;
  auto scan = [&](const std::vector<DialInfoDetail>& list) {
    for (const auto& d : list) {
      const ProtocolType p = dial_info_protocol_type(d.dial_info);
      const AddressType a = dial_info_socket_address(d.dial_info).address.type;
      if (!protocols.contains(p) || !address_types.contains(a)) continue;
      mask = static_cast<std::uint8_t>(mask | (p == ProtocolType::UDP ? 1 : 2));
    }
  };
  scan(n.dial_info_detail_list);
  for (const auto& r : n.relay_info_list) scan(r.dial_info_detail_list);
  return mask;
}

bool node_infos_share_address_block(const NodeInfo& a, const NodeInfo& b, unsigned ipv6_prefix_length) {
  const unsigned p = ipv6_prefix_length;
  if (lists_share_block(a.dial_info_detail_list, b.dial_info_detail_list, p)) return true;
  for (const auto& rb : b.relay_info_list) {
    if (lists_share_block(a.dial_info_detail_list, rb.dial_info_detail_list, p)) return true;
    for (const auto& ra : a.relay_info_list) {
      if (lists_share_block(ra.dial_info_detail_list, rb.dial_info_detail_list, p)) return true;
    }
  }
  for (const auto& ra : a.relay_info_list) {
    if (lists_share_block(ra.dial_info_detail_list, b.dial_info_detail_list, p)) return true;
  }
  return false;
}

std::vector<NodeId> node_info_relay_ids(const NodeInfo& n) {
  std::vector<NodeId> out;
  for (const auto& r : n.relay_info_list) out.insert(out.end(), r.node_ids.items.begin(), r.node_ids.items.end());
  return out;
}

bool node_info_names_relay_at(const NodeInfo& n, const SocketAddress& at) {
  const SocketAddress wanted = socket_address_to_canonical(at);
  for (const auto& r : n.relay_info_list) {
    for (const auto& d : r.dial_info_detail_list) {
      if (socket_address_to_canonical(dial_info_socket_address(d.dial_info)) == wanted) return true;
    }
  }
  return false;
}

namespace {

void sort_details(std::vector<DialInfoDetail>& list) {
  std::stable_sort(list.begin(), list.end(), [](const DialInfoDetail& a, const DialInfoDetail& b) {
    return compare_dial_info_detail(a, b) < 0;
  });
}

std::strong_ordering compare_node_ids(const NodeIdGroup& a, const NodeIdGroup& b) {
  return std::lexicographical_compare_three_way(a.items.begin(), a.items.end(), b.items.begin(), b.items.end());
}

}  // namespace

NodeInfo node_info_new(Timestamp timestamp, std::vector<EnvelopeVersion> envelope_support,
                       std::vector<CryptoInfo> crypto_info_list, std::vector<Capability> capabilities,
                       ProtocolTypeSet outbound_protocols, AddressTypeSet address_types,
                       std::vector<DialInfoDetail> dial_info_detail_list, std::vector<RelayInfo> relay_info_list) {
  // FourCC orders by its bytes from first to last, which is the order of the codes' texts.
  std::stable_sort(envelope_support.begin(), envelope_support.end());
  std::stable_sort(capabilities.begin(), capabilities.end());
  std::stable_sort(crypto_info_list.begin(), crypto_info_list.end(), [](const CryptoInfo& a, const CryptoInfo& b) {
    return a.public_key < b.public_key;
  });
  sort_details(dial_info_detail_list);
  std::stable_sort(relay_info_list.begin(), relay_info_list.end(), [](const RelayInfo& a, const RelayInfo& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return compare_node_ids(a.node_ids, b.node_ids) < 0;
  });
  NodeInfo n;
  n.timestamp = timestamp;
  n.envelope_support = std::move(envelope_support);
  n.crypto_info_list = std::move(crypto_info_list);
  n.capabilities = std::move(capabilities);
  n.outbound_protocols = outbound_protocols;
  n.address_types = address_types;
  n.dial_info_detail_list = std::move(dial_info_detail_list);
  n.relay_info_list = std::move(relay_info_list);
  return n;
}

RelayInfo relay_info_new(Timestamp timestamp, NodeIdGroup node_ids, ProtocolTypeSet outbound_protocols,
                         AddressTypeSet address_types, std::vector<DialInfoDetail> dial_info_detail_list,
                         RelayKind relay_kind) {
  sort_details(dial_info_detail_list);
  std::erase_if(dial_info_detail_list, [](const DialInfoDetail& d) {
    return d.class_ != DialInfoClass::Direct && d.class_ != DialInfoClass::Mapped &&
           d.class_ != DialInfoClass::FullConeNAT;
  });
  RelayInfo r;
  r.timestamp = timestamp;
  r.node_ids = std::move(node_ids);
  r.outbound_protocols = outbound_protocols;
  r.address_types = address_types;
  r.dial_info_detail_list = std::move(dial_info_detail_list);
  r.relay_kind = relay_kind;
  return r;
}

}  // namespace brisel
