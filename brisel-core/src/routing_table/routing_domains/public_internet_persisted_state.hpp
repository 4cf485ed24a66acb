#pragma once
// The PublicInternet routing domain's persisted state: its low-water mark of capability counts
// per crypto kind, stored under "public_internet_persisted_state".
#include <map>
#include <string>
#include <string_view>

#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-tools/src/json/json_reader.hpp"

namespace brisel {

struct LowWaterMark {
  std::map<CryptoKind, CapabilityCounts> per_crypto_kind;
  friend bool operator==(const LowWaterMark&, const LowWaterMark&) = default;
};

struct PublicInternetPersistedState {
  LowWaterMark low_water_mark;
  friend bool operator==(const PublicInternetPersistedState&, const PublicInternetPersistedState&) = default;
};

std::string write_public_internet_persisted_state(const PublicInternetPersistedState& state);
Result<PublicInternetPersistedState, json::JsonError> read_public_internet_persisted_state(std::string_view text);

// Printable form: "LowWaterMark { per_crypto_kind: {<kind>: <capability counts>} }".
std::string debug_form(const LowWaterMark& v, bool alternate = false);
// Display: "BRS0({any=..})" per kind in key order joined by ", "; alternate "BRS0: {any=..}" per
// kind joined by "\n"; "None" without any.
std::string low_water_mark_display(const LowWaterMark& v, bool alternate = false);

}  // namespace brisel
