/*
 * Converts safety selections, and the specs, stability and sequencing values inside them, to
 * names, debug text and JSON, and reads the JSON back. Writers index the name tables by enum
 * value, and readers cast a matched name's index back to the enum. Selection functions delegate to
 * those for specs, which delegate to those for the enums. Errors travel in the json::Reader, so a
 * value just read counts only if that reader has not failed.
 */
#include "brisel-core/src/types/safety.hpp"

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {
namespace {

// Order matters: each name's position must equal its enumerator's value, and in kSelectionNames
// the alternative's index in SafetySelection.
constexpr std::string_view kSequencingNames[] = {"PreferUnordered", "PreferOrdered", "EnsureOrdered"};
constexpr std::string_view kStabilityNames[] = {"LowLatency", "Reliable"};
constexpr std::string_view kSelectionNames[] = {"Unsafe", "Safe"};
constexpr json::VariantShape kSelectionShapes[] = {json::VariantShape::Newtype, json::VariantShape::Newtype};

}  // namespace

// The modulo keeps an out-of-range value inside the table: 3 gives index 0, "PreferUnordered".
std::string_view sequencing_name(Sequencing s) { return kSequencingNames[static_cast<std::size_t>(s) % 3]; }
std::string_view stability_name(Stability s) { return kStabilityNames[static_cast<std::size_t>(s) % 2]; }

std::string_view sequencing_text(Sequencing s, bool alternate) {
  if (!alternate) return sequencing_name(s);
  switch (s) {
    case Sequencing::PreferUnordered: return "PRU";
    case Sequencing::PreferOrdered: return "PRO";
    case Sequencing::EnsureOrdered: return "ENO";
  }
  // Reached only when the value is none of the three enumerators.
  return "PRU";
}

std::string debug_form(Sequencing v, bool) { return std::string(sequencing_name(v)); }
std::string debug_form(Stability v, bool) { return std::string(stability_name(v)); }

std::string debug_form(const SafetySpec& spec, bool alternate) {
  return DebugStruct("SafetySpec", alternate)
      .field_debug("preferred_route", spec.preferred_route)
      .field_debug("hop_count", spec.hop_count)
      .field_debug("stability", spec.stability)
      .field_debug("sequencing", spec.sequencing)
      .finish();
}

std::string debug_form(const SafetySelection& v, bool alternate) {
  if (const auto* s = std::get_if<Sequencing>(&v)) return DebugTuple("Unsafe", alternate).field_debug(*s).finish();
  return DebugTuple("Safe", alternate).field_debug(std::get<SafetySpec>(v)).finish();
}

void write_json(json::Writer& w, Sequencing v) { w.string(sequencing_name(v)); }
void write_json(json::Writer& w, Stability v) { w.string(stability_name(v)); }

void write_json(json::Writer& w, const SafetySpec& v) {
  w.begin_object();
  w.key("preferred_route");
  // An absent route is written as null, so the key is present either way; the reader turns null
  // back into an empty optional.
  if (v.preferred_route) write_json(w, *v.preferred_route);
  else w.null();
  w.key("hop_count");
  w.uint(v.hop_count);
  w.key("stability");
  write_json(w, v.stability);
  w.key("sequencing");
  write_json(w, v.sequencing);
  w.end_object();
}

// Writes an object with one key naming the alternative, for example {"Unsafe":"EnsureOrdered"}.
void write_json(json::Writer& w, const SafetySelection& v) {
  w.begin_object();
  if (const auto* seq = std::get_if<Sequencing>(&v)) {
    w.key("Unsafe");
    write_json(w, *seq);
  } else {
    w.key("Safe");
    write_json(w, std::get<SafetySpec>(v));
  }
  w.end_object();
}

void read_json(json::Reader& r, Sequencing& v) {
  v = static_cast<Sequencing>(json::read_unit_enum(r, kSequencingNames));
}

void read_json(json::Reader& r, Stability& v) {
  v = static_cast<Stability>(json::read_unit_enum(r, kStabilityNames));
}

void read_json(json::Reader& r, SafetySpec& v) {
  static constexpr json::Field kFields[] = {{"preferred_route", json::FieldMode::Defaulted},
                                            {"hop_count", json::FieldMode::Defaulted},
                                            {"stability", json::FieldMode::Defaulted},
                                            {"sequencing", json::FieldMode::Defaulted}};
  // Starting from the defaults means a member absent from the JSON gets its default, such as
  // Reliable, and not what v held before.
  v = SafetySpec{};
  json::read_record(r, "struct SafetySpec", kFields, [&](std::size_t i) {
    // The index is the position in kFields, so reordering that table means reordering these cases;
    // index 3, sequencing, falls to the default.
    switch (i) {
      case 0:
        if (r.take_null()) {
          v.preferred_route.reset();
        } else {
          RouteId id;
          read_json(r, id);
          v.preferred_route = std::move(id);
        }
        break;
      case 1: v.hop_count = r.read_usize(); break;
      case 2: read_json(r, v.stability); break;
      default: read_json(r, v.sequencing); break;
    }
  });
}

void read_json(json::Reader& r, SafetySelection& v) {
  const auto open = json::read_variant_begin(r, kSelectionNames, kSelectionShapes);
  // Leaves v untouched when the variant could not be opened, since open.index then selects
  // nothing.
  if (r.failed()) return;
  if (open.index == 0) {
    Sequencing s{};
    read_json(r, s);
    v = s;
  } else {
    SafetySpec spec;
    read_json(r, spec);
    v = std::move(spec);
  }
  // The variant is closed only if it was opened with content and its value was read without
  // failure.
  if (!r.failed() && open.has_content) json::read_variant_end(r);
}

}  // namespace brisel
