#pragma once
// Contact cards: an identity's signed introduction (its roster and roster record key), carried
// as one line of text, "ZANTLE-CONTACT-2:" and unpadded base64url of the card's compact JSON.
#include <cstddef>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "src/records/contacts.hpp"

namespace zantle {

inline constexpr std::string_view kContactCardPrefix = "ZANTLE-CONTACT-2:";
inline constexpr std::size_t kMaxContactCardPayload = 131072;

brisel::Result<brisel::Bytes, std::string> contact_card_signing_bytes(const ContactShareCard& card);
brisel::Result<void, std::string> sign_contact_card_fields(ContactShareCard& card, std::string_view identity_keypair_text);
brisel::Result<std::string, std::string> sign_contact_card(std::string_view identity_id,
                                                           std::string_view identity_keypair_text,
                                                           brisel::ByteView field_bytes);
brisel::Result<bool, std::string> verify_contact_card_signature(std::string_view identity_id,
                                                                brisel::ByteView field_bytes,
                                                                std::string_view signature);
brisel::Result<void, std::string> verify_contact_card(const ContactShareCard& card);
brisel::Result<std::string, std::string> encode_contact_card_text(const ContactShareCard& card);
brisel::Result<ContactShareCard, std::string> parse_contact_card_text(std::string_view text);

}  // namespace zantle
