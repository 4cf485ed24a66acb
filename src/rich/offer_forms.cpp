/*
 * Turns offer records into compact JSON and reads single capability items back. The two encoders
 * return a whole document or an error; the two writers append to the caller's writer and return
 * nothing, so a failure has to be looked up on that writer.
 */
#include "src/rich/offer_forms.hpp"

namespace zantle::rich {

brisel::Result<records::EncodedRecord, std::string> encode_rich_offer_body(const RichOfferBody& body) {
  return records::encode_record_compact(body);
}

brisel::Result<records::EncodedRecord, std::string> encode_rich_offer_card(const RichOfferCard& card) {
  return records::encode_record_compact(card);
}

void write_offer_replay_floor(records::RecordWriter& writer, const OfferReplayFloor& floor) {
  records::write_value(writer, floor);
}

void write_transcript_peer(records::RecordWriter& writer, const TranscriptPeer& peer) {
  records::write_value(writer, peer);
}

brisel::Result<RichCapability, std::string> read_rich_capability_item(std::string_view json) {
  auto item = records::decode_record_json<RichCapability>(json);
  if (!item) return brisel::Err(item.error().to_string());
  return *item;
}

}  // namespace zantle::rich
