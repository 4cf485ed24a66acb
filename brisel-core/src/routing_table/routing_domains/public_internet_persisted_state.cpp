#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"

#include "brisel-core/src/crypto/typed_key_json.hpp"
#include "brisel-core/src/json/json_values.hpp"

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

}  // namespace brisel
