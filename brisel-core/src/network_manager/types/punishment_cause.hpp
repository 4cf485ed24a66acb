#pragma once
// Why an address or a node id is punished.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brisel {

enum class PunishmentCause : std::uint8_t {
  Manual = 0,
  FailedToDecryptEnvelopeBody = 1,
  FailedToDecodeEnvelope = 2,
  ShortPacket = 3,
  InvalidFraming = 4,
  FailedToDecodeOperation = 5,
  WrongSenderPeerInfo = 6,
  FailedToRegisterSenderPeerInfo = 7,
};

// "InvalidFraming" (the debug form; the punishment log lines print it).
std::string_view punishment_cause_name(PunishmentCause c);
// "Invalid framing"
std::string_view punishment_cause_text(PunishmentCause c);
// "PFRAME"
std::string_view punishment_cause_code(PunishmentCause c);
// Printable form: the name.
inline std::string debug_form(PunishmentCause c, bool = false) { return std::string(punishment_cause_name(c)); }

}  // namespace brisel

// "{}" gives the text, "{:#}" the six-character code.
template <>
struct fmt::formatter<brisel::PunishmentCause> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  auto format(brisel::PunishmentCause c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? brisel::punishment_cause_code(c) : brisel::punishment_cause_text(c));
  }
};
