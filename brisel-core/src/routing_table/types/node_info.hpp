#pragma once
// Node info, relay info and capability counts: how a node can be reached, as persisted in bucket
// entries and exchanged in direct-bootstrap replies, with their JSON forms.
#include <cstdint>
#include <string_view>
#include <vector>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

using EnvelopeVersion = FourCC;
using Capability = FourCC;

enum class RoutingDomain : std::uint8_t { LocalNetwork = 0, PublicInternet = 1 };
using RoutingDomainSet = EnumSet<RoutingDomain, 0x3>;
std::string_view routing_domain_name(RoutingDomain d);

enum class RelayKind : std::uint8_t { Inbound = 0, Outbound = 1 };
std::string_view relay_kind_name(RelayKind k);

// Per supported crypto kind, the node's public key (BRS0 is the one kind).
struct CryptoInfo {
  CryptoKind kind = CRYPTO_KIND_BRS0;
  BarePublicKey public_key;
  friend bool operator==(const CryptoInfo&, const CryptoInfo&) = default;
};

struct RelayInfo {
  Timestamp timestamp = 0;
  NodeIdGroup node_ids;
  ProtocolTypeSet outbound_protocols;
  AddressTypeSet address_types;
  std::vector<DialInfoDetail> dial_info_detail_list;
  RelayKind relay_kind = RelayKind::Inbound;
  friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
};

struct NodeInfo {
  Timestamp timestamp = 0;
  std::vector<EnvelopeVersion> envelope_support;
  std::vector<CryptoInfo> crypto_info_list;
  std::vector<Capability> capabilities;
  ProtocolTypeSet outbound_protocols;
  AddressTypeSet address_types;
  std::vector<DialInfoDetail> dial_info_detail_list;
  std::vector<RelayInfo> relay_info_list;
  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

struct CapabilityCounts {
  std::uint64_t any_capabilities = 0;
  std::uint64_t connectivity_capabilities = 0;
  std::uint64_t distance_metric_capabilities = 0;
  friend bool operator==(const CapabilityCounts&, const CapabilityCounts&) = default;
};

void write_json(json::Writer& w, RoutingDomain v);
void read_json(json::Reader& r, RoutingDomain& v);
void write_json(json::Writer& w, const CryptoInfo& v);
void read_json(json::Reader& r, CryptoInfo& v);
void write_json(json::Writer& w, const RelayInfo& v);
void read_json(json::Reader& r, RelayInfo& v);
void write_json(json::Writer& w, const NodeInfo& v);
void read_json(json::Reader& r, NodeInfo& v);
void write_json(json::Writer& w, const CapabilityCounts& v);
void read_json(json::Reader& r, CapabilityCounts& v);

}  // namespace brisel

namespace brisel {

// Constructors that sort every list (stable sorts), so equal contents give equal, alike-encoding
// values. Codes by their bytes; crypto infos by their key bytes; dial info details by class then
// dial info; relays by timestamp, then node ids (BRS0 first).
NodeInfo node_info_new(Timestamp timestamp, std::vector<EnvelopeVersion> envelope_support,
                       std::vector<CryptoInfo> crypto_info_list, std::vector<Capability> capabilities,
                       ProtocolTypeSet outbound_protocols, AddressTypeSet address_types,
                       std::vector<DialInfoDetail> dial_info_detail_list, std::vector<RelayInfo> relay_info_list);
// Sorts the details and keeps only those a relay can be reached by (Direct, Mapped, FullConeNAT).
RelayInfo relay_info_new(Timestamp timestamp, NodeIdGroup node_ids, ProtocolTypeSet outbound_protocols,
                         AddressTypeSet address_types, std::vector<DialInfoDetail> dial_info_detail_list,
                         RelayKind relay_kind);

// Queries over node infos. Equality here ignores timestamps (and relay kinds for relays).
bool relay_info_eq(const RelayInfo& a, const RelayInfo& b);
bool node_info_eq(const NodeInfo& a, const NodeInfo& b);
bool node_info_has_capability(const NodeInfo& n, const Capability& c);
// True for an empty list.
bool node_info_has_capabilities(const NodeInfo& n, const std::vector<Capability>& cs);
// EnsureOrdered (2) needs some own or relay dial info that is not UDP; otherwise any dial info.
bool node_info_has_dial_info(const NodeInfo& n, std::uint8_t sequencing);
// Bit 0: a matching UDP detail; bit 1: a matching TCP or WS detail (own details, then relays').
std::uint8_t node_info_sequencing_mask(const NodeInfo& n, ProtocolTypeSet protocols, AddressTypeSet address_types);
// An IPv4 address is its own block; an IPv6 address is cut to `ipv6_prefix_length` bits.
bool node_infos_share_address_block(const NodeInfo& a, const NodeInfo& b, unsigned ipv6_prefix_length);
std::vector<NodeId> node_info_relay_ids(const NodeInfo& n);
// Whether one of the node's relays is reached at `at` (address and port, compared in canonical
// form): what is sent the node there goes into that relay.
bool node_info_names_relay_at(const NodeInfo& n, const SocketAddress& at);

}  // namespace brisel
