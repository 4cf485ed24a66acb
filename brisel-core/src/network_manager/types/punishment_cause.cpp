/*
 * Turns a punishment cause into its name, readable text or short code. The three public functions
 * share one lookup into a constant table, and their views point at string literals, so they stay
 * valid for the whole run.
 */
#include "brisel-core/src/network_manager/types/punishment_cause.hpp"

#include <array>

namespace brisel {
namespace {

struct CauseForms {
  std::string_view name;
  std::string_view text;
  std::string_view code;
};

// Rows are found by position: each must stand at its enumerator's value, as ShortPacket = 3 is the
// fourth row.
constexpr std::array<CauseForms, 8> kForms{{
    {"Manual", "Manual", "PMANUL"},
    {"FailedToDecryptEnvelopeBody", "Failed to decrypt envelope body", "PCRYPT"},
    {"FailedToDecodeEnvelope", "Failed to decode envelope", "PDECEN"},
    {"ShortPacket", "Short packet", "PSHORT"},
    {"InvalidFraming", "Invalid framing", "PFRAME"},
    {"FailedToDecodeOperation", "Failed to decode operation", "PDECOP"},
    {"WrongSenderPeerInfo", "Wrong sender peer info", "PSPBAD"},
    {"FailedToRegisterSenderPeerInfo", "Failed to register sender peer info", "PSPREG"},
}};

// The modulo keeps the index within the table: a value of 8 would read row 0.
const CauseForms& forms(PunishmentCause c) { return kForms[static_cast<std::size_t>(c) % kForms.size()]; }

}  // namespace

std::string_view punishment_cause_name(PunishmentCause c) { return forms(c).name; }
std::string_view punishment_cause_text(PunishmentCause c) { return forms(c).text; }
std::string_view punishment_cause_code(PunishmentCause c) { return forms(c).code; }

}  // namespace brisel
