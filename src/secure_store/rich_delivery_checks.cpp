/*
 * Decides whether a received rich envelope may be accepted, through two independent checks that
 * each validate the envelope first and return the first error found.
 */
#include "src/secure_store/rich_delivery_checks.hpp"

#include <limits>

namespace zantle::secure_store {

namespace {
// Stops at the largest value instead of wrapping, since a wrapped sum would turn a very late limit
// into a very early one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

Check check_rich_delivery_sender(const RichEnvelopeV3& envelope, std::string_view message_id,
                                 std::string_view identity_id, std::string_view device_id,
                                 const CredentialVerifier& verify) {
  if (auto c = validate_rich_envelope(envelope, verify); !c) return c;
  if (envelope.message_id != message_id || envelope.identity_id != identity_id || envelope.device_id != device_id) {
    return brisel::Err(std::string("The rich event does not match its authenticated delivery sender."));
  }
  return {};
}

Check check_rich_event_clock(const RichEnvelopeV3& envelope, std::uint64_t now, const CredentialVerifier& verify) {
  if (auto c = validate_rich_envelope(envelope, verify); !c) return c;
  // With now at 1000, a creation time of 1300 passes and 1301 does not. Old events pass, as there
  // is no lower limit.
  if (envelope.created_at_unix > saturating_add(now, kMaxRichClockLeadSeconds)) {
    return brisel::Err(std::string("The rich event clock is too far in the future."));
  }
  if (const auto* typing = std::get_if<RichEvent::Typing>(&envelope.event.value)) {
    const std::uint64_t e = typing->expires_at_unix;
    // Created at 1000, an indicator may expire at 1030 at the latest, and when now reaches 1030 it
    // already counts as expired.
    if (e > saturating_add(envelope.created_at_unix, kMaxTypingLifetimeSeconds) || now >= e ||
        envelope.created_at_unix >= e) {
      return brisel::Err(std::string("The typing indicator expired or exceeds its privacy lifetime."));
    }
  }
  return {};
}

}  // namespace zantle::secure_store
