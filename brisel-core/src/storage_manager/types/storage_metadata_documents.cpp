/*
 * Turns the storage manager's metadata into JSON text and back. The two documents kept by record
 * share one pair of templates, which handle the outer object and its record keys and leave each
 * value to a small writer or reader passed in. The descriptor cache keys are a plain array with
 * their own pair. A failure while reading is kept in the json::Reader, so the callbacks check it
 * before they store an entry.
 */
#include "brisel-core/src/storage_manager/types/storage_metadata_documents.hpp"

#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {
namespace {

using json::Field;
using json::FieldMode;

void write_osw(json::Writer& w, const OfflineSubkeyWrite& v) {
  w.begin_object();
  w.key("safety_selection");
  write_json(w, v.safety_selection);
  w.key("subkeys");
  write_json(w, v.subkeys);
  w.key("subkeys_in_flight");
  write_json(w, v.subkeys_in_flight);
  w.end_object();
}

void read_osw(json::Reader& r, OfflineSubkeyWrite& v) {
  // The position in this table is the index the switch below receives, so the two must change
  // together. When subkeys_in_flight is not read, it keeps the empty set that read_keyed starts
  // with.
  static constexpr Field kFields[] = {{"safety_selection"}, {"subkeys"}, {"subkeys_in_flight", FieldMode::Defaulted}};
  json::read_record(r, "struct OfflineSubkeyWrite", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: read_json(r, v.safety_selection); break;
      case 1: read_json(r, v.subkeys); break;
      default: read_json(r, v.subkeys_in_flight); break;
    }
  });
}

void write_rr(json::Writer& w, const RehydrationRequest& v) {
  w.begin_object();
  w.key("subkeys");
  write_json(w, v.subkeys);
  w.key("consensus_count");
  w.uint(v.consensus_count);
  w.end_object();
}

void read_rr(json::Reader& r, RehydrationRequest& v) {
  // Neither field is marked Defaulted, unlike the last one of an offline write.
  static constexpr Field kFields[] = {{"subkeys"}, {"consensus_count"}};
  json::read_record(r, "struct RehydrationRequest", kFields, [&](std::size_t i) {
    if (i == 0) read_json(r, v.subkeys);
    else v.consensus_count = r.read_usize();
  });
}

template <class V, class W>
std::string write_keyed(const std::map<OpaqueRecordKey, V>& m, W&& write_value) {
  json::Writer w;
  w.begin_object();
  // The map is walked in key order, so equal maps give the same text whatever order they were
  // filled in.
  for (const auto& [k, v] : m) {
    w.key(typed_key_display(k));
    write_value(w, v);
  }
  w.end_object();
  return w.take();
}

template <class V, class R>
Result<std::map<OpaqueRecordKey, V>, json::JsonError> read_keyed(std::string_view text, R&& read_value) {
  return json::read_document<std::map<OpaqueRecordKey, V>>(text, [&](json::Reader& r) {
    std::map<OpaqueRecordKey, V> out;
    json::read_map(r, [&](const std::string& key) {
      // JSON keys are strings, so the record key is parsed back from the text typed_key_display
      // wrote. A key that does not parse fails the reader with the parser's own message, and its
      // value is not read.
      auto k = typed_from_text<OpaqueRecordKey>(key);
      if (!k) {
        r.fail(k.error().to_string());
        return;
      }
      V v{};
      read_value(r, v);
      // A value that failed halfway is dropped. If a record key comes twice, the later value
      // replaces the earlier one.
      if (!r.failed()) out.insert_or_assign(std::move(*k), std::move(v));
    });
    return out;
  });
}

}  // namespace

std::string write_offline_subkey_writes(const OfflineSubkeyWrites& v) { return write_keyed(v, write_osw); }

Result<OfflineSubkeyWrites, json::JsonError> read_offline_subkey_writes(std::string_view text) {
  return read_keyed<OfflineSubkeyWrite>(text, read_osw);
}

std::string write_rehydration_requests(const RehydrationRequests& v) { return write_keyed(v, write_rr); }

Result<RehydrationRequests, json::JsonError> read_rehydration_requests(std::string_view text) {
  return read_keyed<RehydrationRequest>(text, read_rr);
}

std::string write_descriptor_cache_keys(const std::vector<DescriptorCacheKey>& v) {
  json::Writer w;
  w.begin_array();
  // Order and duplicates are kept as given, since the document is an array and not a map.
  for (const auto& k : v) {
    w.begin_object();
    w.key("opaque_record_key");
    write_json(w, k.opaque_record_key);
    w.key("node_id");
    write_json(w, k.node_id);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::vector<DescriptorCacheKey>, json::JsonError> read_descriptor_cache_keys(std::string_view text) {
  return json::read_document<std::vector<DescriptorCacheKey>>(text, [](json::Reader& r) {
    static constexpr Field kFields[] = {{"opaque_record_key"}, {"node_id"}};
    std::vector<DescriptorCacheKey> out;
    json::read_seq(r, [&] {
      DescriptorCacheKey k;
      json::read_record(r, "struct DescriptorCacheKey", kFields, [&](std::size_t i) {
        if (i == 0) read_json(r, k.opaque_record_key);
        else read_json(r, k.node_id);
      });
      // Only a key whose record was read without a failure is added, so no half-filled key enters
      // the list.
      if (!r.failed()) out.push_back(std::move(k));
    });
    return out;
  });
}

}  // namespace brisel
