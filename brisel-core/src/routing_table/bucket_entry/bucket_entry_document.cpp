#include "brisel-core/src/routing_table/bucket_entry/bucket_entry_document.hpp"

#include <fmt/format.h>

#include "brisel-core/src/serialize_helpers/serialize_json.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {
namespace {

using json::Field;
using json::FieldMode;

void write_domain(json::Writer& w, const BucketEntryRoutingDomainData& v) {
  w.begin_object();
  w.key("peer_info");
  write_json(w, v.peer_info);
  w.key("last_seen_our_node_info_ts");
  w.u64_text(v.last_seen_our_node_info_ts);
  w.key("node_status");
  if (v.node_status) {
    w.begin_object();
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void read_node_status(json::Reader& r, std::optional<NodeStatus>& out) {
  if (r.take_null()) {
    out.reset();
    return;
  }
  json::read_record(r, "struct NodeStatus", std::span<const Field>{}, [](std::size_t) {});
  if (!r.failed()) out = NodeStatus{};
}

void read_domain(json::Reader& r, std::string_view type_desc, BucketEntryRoutingDomainData& v) {
  static constexpr Field kFields[] = {{"peer_info", FieldMode::Optional},
                                      {"last_seen_our_node_info_ts"},
                                      {"node_status", FieldMode::Optional}};
  v = BucketEntryRoutingDomainData{};
  json::read_record(r, type_desc, kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        if (r.take_null()) v.peer_info.reset();
        else read_json(r, v.peer_info);
        break;
      case 1: v.last_seen_our_node_info_ts = r.read_u64_text(); break;
      default: read_node_status(r, v.node_status); break;
    }
  });
}

}  // namespace

void write_json(json::Writer& w, const BucketEntryInner& v) {
  w.begin_object();
  w.key("node_ids");
  write_json(w, v.node_ids);
  w.key("time_added");
  w.u64_text(v.time_added);
  w.key("envelope_support");
  w.begin_array();
  for (const auto& e : v.envelope_support) write_json(w, e);
  w.end_array();
  w.key("updated_since_last_network_change");
  w.boolean(v.updated_since_last_network_change);
  w.key("public_internet");
  write_domain(w, v.public_internet);
  w.key("local_network");
  write_domain(w, v.local_network);
  w.key("peer_stats");
  write_json(w, v.peer_stats);
  w.key("rpc_stats");
  write_json(w, v.rpc_stats);
  w.end_object();
}

std::string write_bucket_entry(const BucketEntryInner& entry) { return serialize_json(entry); }

Result<BucketEntryInner, json::JsonError> read_bucket_entry(std::string_view text) {
  return json::read_document<BucketEntryInner>(
      text,
      [](json::Reader& r) {
        BucketEntryInner v;
        if (r.peek() != json::TokenKind::BeginObject) {
          r.fail_invalid_type("a BucketEntryInner map");
          return v;
        }
        static constexpr Field kFields[] = {{"node_ids"},
                                            {"time_added"},
                                            {"envelope_support"},
                                            {"updated_since_last_network_change"},
                                            {"public_internet"},
                                            {"local_network"},
                                            {"peer_stats", FieldMode::Defaulted},
                                            {"rpc_stats", FieldMode::Defaulted}};
        json::read_record(r, "a BucketEntryInner map", kFields, [&](std::size_t i) {
          switch (i) {
            case 0: read_json(r, v.node_ids); break;
            case 1: v.time_added = r.read_u64_text(); break;
            case 2:
              v.envelope_support.clear();
              json::read_seq(r, [&] {
                FourCC c;
                read_json(r, c);
                v.envelope_support.push_back(c);
              });
              break;
            case 3: v.updated_since_last_network_change = r.read_bool(); break;
            case 4: read_domain(r, "struct BucketEntryPublicInternet", v.public_internet); break;
            case 5: read_domain(r, "struct BucketEntryLocalNetwork", v.local_network); break;
            case 6: read_json(r, v.peer_stats); break;
            default: read_json(r, v.rpc_stats); break;
          }
        });
        if (!r.failed() && !typed_key_group_get(v.node_ids, CRYPTO_KIND_BRS0)) {
          r.fail("bucket entry has no valid node id");
        }
        return v;
      },
      /*allow_trailing=*/true);
}

void write_json(json::Writer& w, const SerializedBucketData& v) {
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const auto& e : v.entries) {
    w.begin_object();
    w.key("key");
    write_json(w, e.key);
    w.key("value");
    w.uint(e.value);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void read_json(json::Reader& r, SerializedBucketData& v) {
  static constexpr Field kFields[] = {{"entries"}};
  static constexpr Field kEntryFields[] = {{"key"}, {"value"}};
  v = SerializedBucketData{};
  json::read_record(r, "struct SerializedBucketData", kFields, [&](std::size_t) {
    json::read_seq(r, [&] {
      SerializedBucketEntryData e;
      json::read_record(r, "struct SerializedBucketEntryData", kEntryFields, [&](std::size_t i) {
        if (i == 0) read_json(r, e.key);
        else e.value = r.read_u32();
      });
      if (!r.failed()) v.entries.push_back(std::move(e));
    });
  });
}

std::string write_serialized_bucket_data(const SerializedBucketData& bucket) { return serialize_json(bucket); }

Result<SerializedBucketData, json::JsonError> read_serialized_bucket_data(std::string_view text,
                                                                          std::optional<std::size_t> entry_count) {
  return json::read_document<SerializedBucketData>(text, [&](json::Reader& r) {
    SerializedBucketData v;
    read_json(r, v);
    if (!r.failed() && entry_count) {
      for (const auto& e : v.entries) {
        if (e.value >= *entry_count) {
          r.fail(fmt::format("invalid value: integer `{}`, expected an entry position below {}", e.value, *entry_count));
          break;
        }
      }
    }
    return v;
  });
}

std::string debug_form(const SerializedBucketEntryData& v, bool alt) {
  return DebugStruct("SerializedBucketEntryData", alt)
      .field("key", "BareNodeId(" + bare_key_to_text(v.key.view()) + ")")
      .field("value", std::to_string(v.value))
      .finish();
}

}  // namespace brisel
