#pragma once
// Peer info (what a node knows of another node in one routing domain) and the direct-bootstrap
// replies that carry peer infos between nodes: "BOOT" -> a JSON array of peer infos, "B01T" ->
// a BootV1Response.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/json/json_reader.hpp"

namespace brisel {

struct PeerInfo {
  RoutingDomain routing_domain = RoutingDomain::LocalNetwork;
  NodeIdGroup node_ids;
  NodeInfo node_info;
  // The node info's signed message (RPC schema), exactly the bytes the signatures cover.
  Bytes node_info_message;
  SignatureGroup signatures;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

using PeerInfoPtr = std::shared_ptr<const PeerInfo>;

// Equal domains, node ids and node infos apart from their timestamps; signatures not compared.
bool peer_info_eq_ignoring_timestamp(const PeerInfo& a, const PeerInfo& b);

struct BootV1Response {
  std::vector<std::string> records;
  std::vector<PeerInfoPtr> peers;
};

void write_json(json::Writer& w, const PeerInfo& v);
void read_json(json::Reader& r, PeerInfo& v);
void write_json(json::Writer& w, const PeerInfoPtr& v);
void read_json(json::Reader& r, PeerInfoPtr& v);
void write_json(json::Writer& w, const BootV1Response& v);
void read_json(json::Reader& r, BootV1Response& v);

// Whole replies (only white space may follow the value; nesting budget 128).
std::string write_boot_v0_reply(const std::vector<PeerInfoPtr>& peers);
std::string write_boot_v1_reply(const BootV1Response& reply);
Result<std::vector<PeerInfoPtr>, json::JsonError> read_boot_v0_reply(std::string_view text);
Result<BootV1Response, json::JsonError> read_boot_v1_reply(std::string_view text);

}  // namespace brisel
