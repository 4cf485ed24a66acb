/*
 * Creates, checks and renews signed capability offers. Creation signs the encoded body with the
 * device key, then runs the same verification that is applied to received offers. Verification
 * works from the contact card embedded in the offer, and the roster variant also ties that card to
 * a roster the caller already holds. The contact code function joins this to the store: it hands
 * out the saved offer while that still verifies, and otherwise commits a new one together with its
 * generation counter and the own card.
 */
#include "src/rich/offers.hpp"

#include <limits>

#include <sodium.h>

#include "src/address_book/contact_card.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/device_signatures.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/offer_forms.hpp"
#include "src/rich/rich_records.hpp"
#include "src/root_operations/context_digests.hpp"

namespace zantle::rich {

namespace {

using brisel::Err;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kStale = "The rich offer is stale, incomplete or uses an unsupported profile.";
constexpr std::string_view kDeviceAuth = "The rich capability offer failed device authentication.";

// Clamps at the maximum instead of wrapping, so a clock near the top of the range cannot turn the
// lead-time check into a comparison with a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// The pointer refers into the roster passed in, which must outlive it; null means no active entry
// has this ID.
const DeviceRosterEntry* active_entry(const SignedDeviceRoster& roster, std::string_view device_id) {
  const auto& devices = roster.body.devices;
  const auto found = find_active_roster_entry(devices.begin(), devices.end(), device_id);
  return found == devices.end() ? nullptr : &*found;
}

}  // namespace

// current_rich_contact_code compares this set with the saved offer's, so changing the list makes
// the next call there issue a new offer.
CapabilitySet local_rich_capabilities() {
  using C = RichCapability;
  return {C::Attachments, C::Read, C::Typing, C::Reaction, C::Reply, C::Edit, C::Delete, C::Groups, C::MailboxBudget6k};
}

// The roster comes from the card inside the offer, so success shows that offer, card and roster
// agree with each other, not that the roster is the one the caller holds;
// verify_rich_offer_for_roster adds that.
brisel::Result<void, std::string> verify_rich_offer(const RichOfferCard& card, std::uint64_t now) {
  const auto& b = card.body;
  auto contact = parse_contact_card_text(b.contact_card);
  if (!contact) return Err(contact.error());
  // The lifetime subtraction is reached only once issue is known to precede expiry, so it cannot
  // wrap. Expiry is exclusive and issue may lead the clock by 300 seconds: an offer issued at 1000
  // and expiring at 3700 is accepted from 700 through 3699.
  const bool ok = b.version == 1 && b.profile == kRichProfile && b.identity_id == contact->identity_id &&
                  b.roster_revision == contact->roster.body.revision &&
                  b.sync_epoch == contact->roster.body.sync_epoch && b.issued_at_unix != 0 && b.generation != 0 &&
                  b.generation != kU64Max && b.issued_at_unix < b.expires_at_unix &&
                  b.expires_at_unix - b.issued_at_unix <= kMaxRichOfferLifetimeSeconds &&
                  b.issued_at_unix <= saturating_add(now, kRichOfferClockLeadSeconds) && now < b.expires_at_unix;
  if (!ok) return Err(std::string(kStale));
  // Encoding the parsed card again and comparing texts admits only the canonical form; a card that
  // parses but is written differently is refused.
  auto again = encode_contact_card_text(*contact);
  if (!again) return Err(again.error());
  if (*again != b.contact_card) return Err(std::string(kStale));
  // The decoded bytes are not used further; this refuses a nonce text that does not decode.
  if (auto nonce = decode_rich_key32(b.offer_nonce); !nonce) return Err(nonce.error());
  const DeviceRosterEntry* entry = active_entry(contact->roster, b.device_id);
  if (!entry) return Err(std::string("The offering device is not active in the signed roster."));
  // The outer result says whether the check could be carried out, the inner bool gives its answer,
  // so both are tested. The signature check below has the same shape.
  auto listed = roster_lists_active_credential(contact->identity_id, contact->roster, entry->credential);
  if (!listed) return Err(listed.error());
  if (!*listed) return Err(std::string(kDeviceAuth));
  // The signature covers exactly these bytes, so the encoding must match what create_rich_offer
  // signed; changing it invalidates offers already handed out.
  auto body = encode_rich_offer_body(b);
  if (!body) return Err(std::string("The offer could not be encoded."));
  auto signed_ok = verify_device_signature(entry->credential.body.device_public_key, body->bytes(),
                                           card.device_signature, kRichOfferSignatureLabel);
  if (!signed_ok) return Err(signed_ok.error());
  if (!*signed_ok) return Err(std::string(kDeviceAuth));
  return {};
}

brisel::Result<void, std::string> verify_rich_offer_for_roster(const RichOfferCard& card,
                                                               const SignedDeviceRoster& trusted_roster,
                                                               std::uint64_t now) {
  if (auto v = verify_rich_offer(card, now); !v) return v;
  auto contact = parse_contact_card_text(card.body.contact_card);
  if (!contact) return Err(contact.error());
  if (auto r = require_messaging_roster(card.body.identity_id, trusted_roster); !r) return r;
  // Compares whole rosters, not just revision and epoch, so a different roster carrying the same
  // revision number is refused.
  if (!(contact->roster == trusted_roster)) {
    return Err(std::string("The offer does not match the current trusted device roster."));
  }
  return {};
}

// Stores nothing: the caller picks a generation above the ones it has used and must record it, as
// current_rich_contact_code does.
brisel::Result<RichOfferCard, std::string> create_rich_offer(const ContactShareCard& own_card,
                                                             std::string_view device_keypair_text,
                                                             const DeviceCredential& credential,
                                                             std::uint64_t generation, const CapabilitySet& capabilities,
                                                             std::uint64_t now) {
  if (auto v = verify_contact_card(own_card); !v) return Err(v.error());
  auto valid = verify_signed_device_roster(own_card.identity_id, own_card.roster);
  if (!valid) return Err(valid.error());
  bool listed = false;
  // The whole credential has to match, so an unrevoked entry with the same device ID but another
  // credential does not count.
  for (const auto& e : own_card.roster.body.devices) {
    if (!e.revoked_at_revision && e.credential == credential) {
      listed = true;
      break;
    }
  }
  if (!*valid || !listed || generation == 0 || generation == kU64Max || now == 0) {
    return Err(std::string("An active authorized device and monotonic offer generation are required."));
  }
  std::uint8_t nonce[32];
  randombytes_buf(nonce, sizeof nonce);
  const std::string offer_nonce = records::encode_base64url(brisel::ByteView(nonce, sizeof nonce));
  sodium_memzero(nonce, sizeof nonce);
  auto card_text = encode_contact_card_text(own_card);
  if (!card_text) return Err(card_text.error());
  // The guard uses the 86400-second ceiling, which is larger than the 2700 seconds added below, so
  // the expiry sum cannot wrap.
  if (now > kU64Max - kMaxRichOfferLifetimeSeconds) return Err(std::string("The offer clock is invalid."));
  RichOfferCard card;
  // The values are positional and must follow the field order of RichOfferBody. Identity, revision
  // and epoch are taken from the own card because verification compares them with the embedded
  // one.
  card.body = RichOfferBody{1,
                            std::string(kRichProfile),
                            *card_text,
                            own_card.identity_id,
                            credential.body.device_id,
                            own_card.roster.body.revision,
                            own_card.roster.body.sync_epoch,
                            generation,
                            offer_nonce,
                            now,
                            now + RICH_OFFER_LIFETIME_SECONDS,
                            capabilities};
  auto body = encode_rich_offer_body(card.body);
  if (!body) return Err(std::string("The offer could not be encoded."));
  auto signature = sign_as_authorized_device(own_card.identity_id, device_keypair_text, credential, body->bytes(),
                                             kRichOfferSignatureLabel);
  if (!signature) return Err(signature.error());
  card.device_signature = std::move(*signature);
  // Checking the finished offer here stops one that verify_rich_offer would refuse from being
  // returned or stored.
  if (auto v = verify_rich_offer(card, now); !v) return Err(v.error());
  return card;
}

// The one-argument overload reads the text and its errors pass through unchanged. The result is
// valid at `now` only, so a card kept for later has to be verified again.
brisel::Result<RichOfferCard, std::string> parse_rich_offer_text(std::string_view text, std::uint64_t now) {
  auto card = parse_rich_offer_text(text);
  if (!card) return card;
  if (auto v = verify_rich_offer(*card, now); !v) return Err(v.error());
  return card;
}

// Not a pure read: without a reusable offer it writes three records to the store.
brisel::Result<std::string, std::string> current_rich_contact_code(const secure_store::LocalIdentityState& local,
                                                                   secure_store::SecureStore& store,
                                                                   const ContactShareCard& own_card, std::uint64_t now) {
  if (own_card.identity_id != local.identity_id || !local.roster || !(own_card.roster == *local.roster)) {
    return Err(std::string("The local share code does not match the current signed device roster."));
  }
  const std::string scope = protected_rich_scope(local.identity_id, local.device_id);
  auto saved = load_rich_offer(store, scope, "offer-local-current");
  if (!saved) return Err(saved.error());
  // A failed check of the saved offer is not reported as an error. An expired offer, a changed
  // roster or a different capability set all lead to renewal below; only a failed load stops the
  // call.
  if (*saved && (*saved)->body.capabilities == local_rich_capabilities() &&
      verify_rich_offer_for_roster(**saved, own_card.roster, now)) {
    return encode_rich_offer_text(**saved);
  }
  auto counter = load_local_offer_generation(store, scope);
  if (!counter) return Err(counter.error());
  // A missing counter reads as 0, so the first offer gets generation 1; generation 0 is refused by
  // verification.
  const std::uint64_t current = counter->value_or(0);
  // Verification also refuses the maximum value, so the last usable generation is one below it,
  // and a counter already there cannot advance.
  if (current >= kU64Max - 1) return Err(std::string("The local rich offer counter is exhausted."));
  if (!local.device_credential) return Err(std::string("This device has no authorized credential."));
  auto card = create_rich_offer(own_card, local.device_keypair_text.view(), *local.device_credential, current + 1,
                                local_rich_capabilities(), now);
  if (!card) return Err(card.error());
  // Offer, counter and card go into one update, and the code is returned only after the commit
  // succeeds, so no offer is handed out whose generation was not recorded.
  secure_store::ExtensionUpdate update{scope, {}, {}};
  if (auto r = stage_rich_offer(update.writes, "offer-local-current", *card); !r) return Err(r.error());
  if (auto r = stage_rich_counter(update.writes, "offer-local-generation", current + 1); !r) return Err(r.error());
  if (auto r = stage_own_card(update.writes, "own-card", own_card); !r) return Err(r.error());
  if (auto r = secure_store::commit_extension_updates(store, std::span<const secure_store::ExtensionUpdate>(&update, 1));
      !r) {
    return Err(r.error());
  }
  return encode_rich_offer_text(*card);
}

}  // namespace zantle::rich
