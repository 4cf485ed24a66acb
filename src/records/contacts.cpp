/*
 * Orders version stamps, and hands the card and the address book to the generic field-table writer
 * and reader.
 */
#include "src/records/contacts.hpp"

namespace zantle {

bool version_stamp_newer(const VersionStamp& a, const VersionStamp& b) {
  // Strict order: equal stamps are newer in neither direction. {5, "b"} beats {5, "a"}, and {6,
  // "a"} beats both.
  if (a.clock != b.clock) return a.clock > b.clock;
  return a.device_id > b.device_id;
}

brisel::Result<records::EncodedRecord, std::string> encode_contact_card_signed_fields(const ContactShareCard& card) {
  records::RecordWriter w;
  w.begin_object();
  records::write_fields(w, card, "root_signature");
  w.end_object();
  if (w.failed()) return brisel::Err(w.error());
  return w.take();
}

brisel::Result<AddressBook, records::JsonError> read_address_book(std::string_view plaintext) {
  return records::decode_record_json<AddressBook>(plaintext, records::DecodeLimits{kMaxAddressBookBytes});
}

}  // namespace zantle
