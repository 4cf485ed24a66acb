/*
 * Turns peer infos and the two bootstrap replies into JSON text and back. The whole-reply
 * functions at the end run the member coders above them over a complete document. Writers and
 * readers spell the member names separately, so a renamed member must be changed in both.
 */
#include "brisel-core/src/routing_table/types/peer_info.hpp"

#include "brisel-core/src/serialize_helpers/serialize_json.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {

void write_json(json::Writer& w, const PeerInfo& v) {
  w.begin_object();
  w.key("routing_domain");
  write_json(w, v.routing_domain);
  w.key("node_ids");
  write_json(w, v.node_ids);
  w.key("node_info");
  write_json(w, v.node_info);
  w.key("node_info_message");
  w.byte_array(v.node_info_message);
  w.key("signatures");
  write_json(w, v.signatures);
  w.end_object();
}

void read_json(json::Reader& r, PeerInfo& v) {
  static constexpr json::Field kFields[] = {
      {"routing_domain"}, {"node_ids"}, {"node_info"}, {"node_info_message"}, {"signatures"}};
  // Clearing the target first means a reused value keeps nothing from an earlier read.
  v = PeerInfo{};
  json::read_record(r, "struct PeerInfo", kFields, [&](std::size_t i) {
    // The case numbers are positions in kFields, with signatures (4) as the default, so the table
    // and the switch must change together.
    switch (i) {
      case 0: read_json(r, v.routing_domain); break;
      case 1: read_json(r, v.node_ids); break;
      case 2: read_json(r, v.node_info); break;
      case 3: v.node_info_message = r.read_byte_array(); break;
      default: read_json(r, v.signatures); break;
    }
  });
}

void write_json(json::Writer& w, const PeerInfoPtr& v) {
  if (v) write_json(w, *v);
  else w.null();
}

// Fills a mutable object first and shares it as const only when the reader has not failed. After a
// failure the caller gets null, never a half-read peer.
void read_json(json::Reader& r, PeerInfoPtr& v) {
  auto p = std::make_shared<PeerInfo>();
  read_json(r, *p);
  v = r.failed() ? nullptr : std::move(p);
}

void write_json(json::Writer& w, const BootV1Response& v) {
  w.begin_object();
  w.key("records");
  json::write_json(w, v.records);
  w.key("peers");
  w.begin_array();
  for (const auto& p : v.peers) write_json(w, p);
  w.end_array();
  w.end_object();
}

void read_json(json::Reader& r, BootV1Response& v) {
  static constexpr json::Field kFields[] = {{"records"}, {"peers"}};
  v = BootV1Response{};
  json::read_record(r, "struct BootV1Response", kFields, [&](std::size_t i) {
    if (i == 0) {
      json::read_json(r, v.records);
    } else {
      json::read_seq(r, [&] {
        PeerInfoPtr p;
        read_json(r, p);
        // A peer that could not be read is null and is not added, so the list holds no null
        // pointers.
        if (p) v.peers.push_back(std::move(p));
      });
    }
  });
}

std::string write_boot_v0_reply(const std::vector<PeerInfoPtr>& peers) { return serialize_json(peers); }

std::string write_boot_v1_reply(const BootV1Response& reply) { return serialize_json(reply); }

Result<std::vector<PeerInfoPtr>, json::JsonError> read_boot_v0_reply(std::string_view text) {
  return json::read_document<std::vector<PeerInfoPtr>>(text, [](json::Reader& r) {
    std::vector<PeerInfoPtr> out;
    json::read_seq(r, [&] {
      PeerInfoPtr p;
      read_json(r, p);
      if (p) out.push_back(std::move(p));
    });
    return out;
  });
}

Result<BootV1Response, json::JsonError> read_boot_v1_reply(std::string_view text) {
  return json::read_document<BootV1Response>(text, [](json::Reader& r) {
    BootV1Response out;
    read_json(r, out);
    return out;
  });
}

// The signed message bytes are left out as well, so two infos can match here while operator==
// tells them apart.
bool peer_info_eq_ignoring_timestamp(const PeerInfo& a, const PeerInfo& b) {
  return a.routing_domain == b.routing_domain && a.node_ids == b.node_ids && node_info_eq(a.node_info, b.node_info);
}

}  // namespace brisel
