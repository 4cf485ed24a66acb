/*
 * Builds the log texts for routing values. The enum functions choose between a short code from a
 * local table and the full name kept with the type, and the composite functions pass their
 * alternate flag on to the inner values.
 */
#include "brisel-core/src/routing_table/types/routing_text.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"

namespace brisel {

namespace {

// Each table is indexed by the enum's numeric value, so its order must follow the enum. A value
// outside it gives "?": index 3 in the three sequencing codes, for example.
template <std::size_t N>
std::string_view pick(const std::string_view (&names)[N], std::size_t index) {
  return index < N ? names[index] : std::string_view("?");
}

}  // namespace

std::string_view routing_domain_display(RoutingDomain d, bool alternate) {
  static constexpr std::string_view kShort[] = {"LOC", "PUB"};
  return alternate ? pick(kShort, static_cast<std::size_t>(d)) : routing_domain_name(d);
}

std::string_view address_type_display(AddressType a, bool) { return address_type_name(a); }

std::string_view sequencing_display(Sequencing s, bool alternate) {
  static constexpr std::string_view kShort[] = {"PRU", "PRO", "ENO"};
  return alternate ? pick(kShort, static_cast<std::size_t>(s)) : sequencing_name(s);
}

std::string_view stability_display(Stability s, bool alternate) {
  static constexpr std::string_view kShort[] = {"low", "rel"};
  return alternate ? pick(kShort, static_cast<std::size_t>(s)) : stability_name(s);
}

std::string safety_selection_display(const SafetySelection& s, bool alternate) {
  // A selection that holds a bare Sequencing is the unsafe kind; otherwise it holds a SafetySpec.
  if (const auto* seq = std::get_if<Sequencing>(&s)) return fmt::format("Unsafe({})", sequencing_display(*seq, alternate));
  // A spec has no plain form of its own: its diagnostic form stands in.
  return fmt::format("Safe({})", debug_form(std::get<SafetySpec>(s), alternate));
}

std::string timestamp_display(Timestamp ts, bool alternate) {
  return alternate ? format_timestamp(ts) : std::to_string(ts);
}

std::string keepalive_optimized_display(Timestamp keepalive, Timestamp optimized, bool alternate) {
  return "Keepalive:" + timestamp_display(keepalive, alternate) + "\nOptimized:" + timestamp_display(optimized, alternate);
}

std::string bare_key_pair_masked_display(const BareKeyPair& pair) {
  // Unpadded base64url: four characters per three bytes, two or three for a last partial group.
  const std::size_t secret_chars = (pair.secret.size() * 4 + 2) / 3;
  // The division rounds up: a 32-byte secret gives (128 + 2) / 3 = 43 stars, a single byte 6 / 3 =
  // 2.
  return encode_base64url(pair.key.view()) + ":" + std::string(secret_chars, '*');
}

std::string key_pair_masked_display(const KeyPair& pair) {
  return pair.kind.to_string() + ":" + bare_key_pair_masked_display(pair.value);
}

}  // namespace brisel
