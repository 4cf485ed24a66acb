#pragma once
// Signed rich capability offers: the checks that tie an offer to its identity's signed contact card
// and roster, creating the device's own offer, reading a pasted rich contact code, and the upkeep
// of the device's current offer (handed out again while it still holds, renewed otherwise).
#include <cstdint>
#include <string>
#include <string_view>

#include "src/records/contacts.hpp"
#include "src/records/identity.hpp"
#include "src/records/rich_state.hpp"
#include "src/secure_store/local_identity.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::rich {

inline constexpr std::string_view kRichProfile = "zantle-rich-3";
// The lifetime of a new offer (an accepted one may live up to a day).
inline constexpr std::uint64_t RICH_OFFER_LIFETIME_SECONDS = 2700;
inline constexpr std::uint64_t kMaxRichOfferLifetimeSeconds = 86400;
inline constexpr std::uint64_t kRichOfferClockLeadSeconds = 300;

// Everything this device offers (device history is not offered).
CapabilitySet local_rich_capabilities();

brisel::Result<void, std::string> verify_rich_offer(const RichOfferCard& card, std::uint64_t now);
brisel::Result<void, std::string> verify_rich_offer_for_roster(const RichOfferCard& card,
                                                               const SignedDeviceRoster& trusted_roster,
                                                               std::uint64_t now);
brisel::Result<RichOfferCard, std::string> create_rich_offer(const ContactShareCard& own_card,
                                                             std::string_view device_keypair_text,
                                                             const DeviceCredential& credential,
                                                             std::uint64_t generation, const CapabilitySet& capabilities,
                                                             std::uint64_t now);
// The code read, in canonical form, and verified at `now`.
brisel::Result<RichOfferCard, std::string> parse_rich_offer_text(std::string_view text, std::uint64_t now);

brisel::Result<std::string, std::string> current_rich_contact_code(const secure_store::LocalIdentityState& local,
                                                                   secure_store::SecureStore& store,
                                                                   const ContactShareCard& own_card, std::uint64_t now);

}  // namespace zantle::rich
