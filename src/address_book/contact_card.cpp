/*
 * Signs and checks contact cards and turns them into text and back. Signing and checking both
 * rebuild the same bytes from the card's fields and combine them with one label, so the signature
 * stops matching once a signed field changes. encode_contact_card_text and parse_contact_card_text
 * both run verify_contact_card, so a card that fails the checks is neither given out nor accepted.
 * Signing does not run those checks itself.
 */
#include "src/address_book/contact_card.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/pairing_request.hpp"
#include "src/records/text_forms.hpp"
#include "src/records/text_error.hpp"

namespace zantle {
namespace {

// Goes into the message on both the signing and the checking side, so changing it makes the
// signatures of existing cards fail.
constexpr std::string_view kLabel = "ZANTLE-CONTACT-CARD-V2";


}  // namespace

brisel::Result<brisel::Bytes, std::string> contact_card_signing_bytes(const ContactShareCard& card) {
  auto fields = encode_contact_card_signed_fields(card);
  if (!fields) return brisel::Err(fmt::format("Could not encode signed contact-card fields: {}", fields.error()));
  return fields->to_bytes();
}

brisel::Result<std::string, std::string> sign_contact_card(std::string_view identity_id,
                                                           std::string_view identity_keypair_text,
                                                           brisel::ByteView field_bytes) {
  auto keypair = parse_keypair_text(identity_keypair_text);
  if (!keypair) return text_error("The saved Zantle identity key is invalid.");
  // The public key is taken from the saved key pair and compared in its display form with the
  // identity, so a key pair of another identity is refused here instead of yielding a signature
  // that verify_contact_card would reject.
  if (keypair->kind != brisel::CRYPTO_KIND_BRS0 ||
      brisel::typed_key_display(brisel::keypair_public_key(*keypair)) != identity_id)
    return text_error("The root signing key does not match the contact card identity.");
  const std::string_view fields(reinterpret_cast<const char*>(field_bytes.data()), field_bytes.size());
  auto signature = sign_with_root_key(*keypair, labelled_message(kLabel, fields));
  if (!signature) return brisel::Err(signature.error());
  return brisel::typed_key_display(*signature);
}

brisel::Result<void, std::string> sign_contact_card_fields(ContactShareCard& card, std::string_view identity_keypair_text) {
  card.version = 2;
  // Cleared first, so a failure in a later step leaves the card with no signature instead of one
  // made over earlier field values.
  card.root_signature.clear();
  auto fields = contact_card_signing_bytes(card);
  if (!fields) return brisel::Err(fields.error());
  auto signature = sign_contact_card(card.identity_id, identity_keypair_text, *fields);
  if (!signature) return brisel::Err(signature.error());
  card.root_signature = std::move(*signature);
  return {};
}

// Callers must look at both layers of the result: an error, and a plain false, which
// verify_contact_card turns into its own message about a wrong signer.
brisel::Result<bool, std::string> verify_contact_card_signature(std::string_view identity_id,
                                                                brisel::ByteView field_bytes,
                                                                std::string_view signature) {
  const std::string_view fields(reinterpret_cast<const char*>(field_bytes.data()), field_bytes.size());
  return verify_root_signature(identity_id, labelled_message(kLabel, fields), signature);
}

brisel::Result<void, std::string> verify_contact_card(const ContactShareCard& card) {
  // Sizes count bytes, not characters: a display name of 128 two-byte letters is 256 bytes and
  // passes, one more letter fails. Name, phone and email may be empty; the identity and the
  // signature may not. The roster must name the same identity as the card, so another identity's
  // roster cannot be attached.
  const bool shaped = card.version == 2 && !card.identity_id.empty() && card.identity_id.size() <= 512 &&
                      card.display_name.size() <= 256 && card.phone.size() <= 64 && card.email.size() <= 254 &&
                      is_key32_base64url(card.roster_record_key) && card.roster.body.identity_id == card.identity_id &&
                      !card.root_signature.empty() && card.root_signature.size() <= 1024;
  if (!shaped) return text_error("The signed Zantle contact card is incomplete or unsupported.");
  auto roster_valid = verify_signed_device_roster(card.identity_id, card.roster);
  if (!roster_valid) return brisel::Err(roster_valid.error());
  if (!*roster_valid) return text_error("The contact card has an invalid root-signed device roster.");
  auto fields = contact_card_signing_bytes(card);
  if (!fields) return brisel::Err(fields.error());
  auto signed_ok = verify_contact_card_signature(card.identity_id, *fields, card.root_signature);
  if (!signed_ok) return brisel::Err(signed_ok.error());
  if (!*signed_ok) return text_error("The contact-card fields were not signed by this Zantle identity.");
  // Asked last, once the roster's signature and the card's have both held, so its answer rests on
  // data the identity has signed.
  return require_messaging_roster(card.identity_id, card.roster);
}

brisel::Result<std::string, std::string> encode_contact_card_text(const ContactShareCard& card) {
  if (auto ok = verify_contact_card(card); !ok) return brisel::Err(ok.error());
  auto json = records::encode_record_compact(card);
  if (!json) return brisel::Err(fmt::format("Could not encode the Zantle contact card: {}", json.error()));
  return std::string(kContactCardPrefix) + brisel::encode_base64url(json->bytes());
}

brisel::Result<ContactShareCard, std::string> parse_contact_card_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.starts_with(kContactCardPrefix)) {
    const std::string_view payload = trimmed.substr(kContactCardPrefix.size());
    // Measured on the encoded text, so oversized input is turned away before any decoding. Four
    // characters carry three bytes, so the JSON is at most about three quarters of this limit.
    if (payload.size() > kMaxContactCardPayload) return text_error("The Zantle contact card is too large.");
    auto bytes = brisel::decode_base64url(payload);
    if (!bytes) return text_error("The Zantle contact card encoding is invalid.");
    auto card = records::decode_record_json<ContactShareCard>(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!card) return text_error("The Zantle contact card contents are invalid.");
    if (auto ok = verify_contact_card(*card); !ok) return brisel::Err(ok.error());
    return std::move(*card);
  }
  if (trimmed.starts_with("ZANTLE-CONTACT-1:"))
    return text_error("This contact card is unsigned. Ask the sender to share a current signed card.");
  return text_error("This text is not a signed Zantle contact card.");
}

}  // namespace zantle
