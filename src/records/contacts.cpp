#include "src/records/contacts.hpp"

namespace zantle {

bool version_stamp_newer(const VersionStamp& a, const VersionStamp& b) {
  if (a.clock != b.clock) return a.clock > b.clock;
  return a.device_id > b.device_id;
}

brisel::Result<records::EncodedRecord, std::string> encode_contact_card_signed_fields(const ContactShareCard& card) {
  const ContactShareCardSignedFields signed_fields{card.version, card.identity_id, card.display_name, card.phone,
                                                   card.email, card.roster_record_key, card.roster};
  return records::encode_record_compact(signed_fields);
}

brisel::Result<AddressBook, records::JsonError> read_address_book(std::string_view plaintext) {
  return records::decode_record_json<AddressBook>(plaintext, records::DecodeLimits{kMaxAddressBookBytes});
}

}  // namespace zantle
