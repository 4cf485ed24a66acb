#pragma once
// Checks a received rich event must pass before it is applied: it names the device that delivered
// it, and its clock is plausible (not far ahead; a typing indicator short-lived and still current).
#include <cstdint>
#include <string>
#include <string_view>

#include "src/records/rich_checks.hpp"
#include "src/records/rich_envelope.hpp"

namespace zantle::secure_store {

inline constexpr std::uint64_t kMaxRichClockLeadSeconds = 300;
inline constexpr std::uint64_t kMaxTypingLifetimeSeconds = 30;

Check check_rich_delivery_sender(const RichEnvelopeV3& envelope, std::string_view message_id,
                                 std::string_view identity_id, std::string_view device_id,
                                 const CredentialVerifier& verify);
Check check_rich_event_clock(const RichEnvelopeV3& envelope, std::uint64_t now, const CredentialVerifier& verify);

}  // namespace zantle::secure_store
