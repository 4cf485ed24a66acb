#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"

#include <utility>
#include <vector>

#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {

std::string write_public_internet_persisted_state(const PublicInternetPersistedState& state) {
  json::Writer w;
  w.begin_object();
  w.key("low_water_mark");
  w.begin_object();
  w.key("per_crypto_kind");
  w.begin_object();
  for (const auto& [kind, counts] : state.low_water_mark.per_crypto_kind) {
    w.key(kind.to_string());
    write_json(w, counts);
  }
  w.end_object();
  w.end_object();
  w.end_object();
  return w.take();
}

Result<PublicInternetPersistedState, json::JsonError> read_public_internet_persisted_state(std::string_view text) {
  return json::read_document<PublicInternetPersistedState>(text, [](json::Reader& r) {
    static constexpr json::Field kFields[] = {{"low_water_mark"}};
    static constexpr json::Field kMarkFields[] = {{"per_crypto_kind"}};
    PublicInternetPersistedState v;
    json::read_record(r, "struct PublicInternetPersistedState", kFields, [&](std::size_t) {
      json::read_record(r, "struct LowWaterMark", kMarkFields, [&](std::size_t) {
        json::read_map(r, [&](const std::string& name) {
          auto kind = fourcc_from_text(name);
          if (!kind) {
            r.fail(kind.error().to_string());
            return;
          }
          CapabilityCounts c;
          read_json(r, c);
          v.low_water_mark.per_crypto_kind.insert_or_assign(*kind, c);
        });
      });
    });
    return v;
  });
}

std::string low_water_mark_display(const LowWaterMark& v, bool alternate) {
  if (v.per_crypto_kind.empty()) return "None";
  std::string out;
  for (const auto& [kind, counts] : v.per_crypto_kind) {
    if (!out.empty()) out += alternate ? "\n" : ", ";
    out += kind.to_string() + (alternate ? ": " + capability_counts_display(counts)
                                         : "(" + capability_counts_display(counts) + ")");
  }
  return out;
}

std::string debug_form(const LowWaterMark& v, bool alt) {
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto& [k, c] : v.per_crypto_kind) kinds.emplace_back(k.to_string(), debug_form(c, alt));
  return DebugStruct("LowWaterMark", alt).field("per_crypto_kind", debug_map(kinds, alt)).finish();
}

}  // namespace brisel
