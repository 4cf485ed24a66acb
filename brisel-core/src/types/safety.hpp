#pragma once
// Safety selection of a send or watch: unsafe with a sequencing preference, or safe with a safety
// spec (optional preferred route, hop count, stability, sequencing). JSON forms included.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brisel-core/src/types/enum_text_formatter.hpp"
#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

namespace json {
class Reader;
class Writer;
}  // namespace json

enum class Sequencing : std::uint8_t { PreferUnordered = 0, PreferOrdered = 1, EnsureOrdered = 2 };
enum class Stability : std::uint8_t { LowLatency = 0, Reliable = 1 };

std::string_view sequencing_name(Sequencing s);
std::string_view stability_name(Stability s);
// The name in a printable form: the full name, or "PRU", "PRO", "ENO" in the alternate form.
std::string_view sequencing_text(Sequencing s, bool alternate);

struct SafetySpec {
  std::optional<RouteId> preferred_route;
  std::uint64_t hop_count = 0;
  Stability stability = Stability::Reliable;
  Sequencing sequencing = Sequencing::PreferOrdered;
  // Equal: routes both absent or same kind and bytes; hop count, stability, sequencing equal.
  friend bool operator==(const SafetySpec&, const SafetySpec&) = default;
};

// Unsafe (index 0) holds a Sequencing, Safe (index 1) a SafetySpec.
using SafetySelection = std::variant<Sequencing, SafetySpec>;

// Printable forms: "PreferOrdered", "Reliable", "SafetySpec { preferred_route: ..., hop_count: ...,
// stability: ..., sequencing: ... }", "Unsafe(EnsureOrdered)" or "Safe(SafetySpec { ... })".
std::string debug_form(Sequencing v, bool alternate = false);
std::string debug_form(Stability v, bool alternate = false);
std::string debug_form(const SafetySpec& v, bool alternate = false);
std::string debug_form(const SafetySelection& v, bool alternate = false);

void write_json(json::Writer& w, Sequencing v);
void write_json(json::Writer& w, Stability v);
void write_json(json::Writer& w, const SafetySpec& v);
void write_json(json::Writer& w, const SafetySelection& v);
void read_json(json::Reader& r, Sequencing& v);
void read_json(json::Reader& r, Stability& v);
// Every member defaulted (the default spec above).
void read_json(json::Reader& r, SafetySpec& v);
void read_json(json::Reader& r, SafetySelection& v);

}  // namespace brisel

// The value's name in both forms; never padded.
template <>
struct fmt::formatter<brisel::Sequencing>
    : brisel::EnumTextFormatter<brisel::Sequencing, brisel::sequencing_name, brisel::sequencing_name> {};
