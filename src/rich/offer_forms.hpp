#pragma once
// The byte forms that offer signatures and hashes cover: one compact JSON text per value, fields
// in declaration order, capabilities in capability order whatever order they were added in.
#include <string>
#include <string_view>

#include "src/records/record_json.hpp"
#include "src/records/rich_state.hpp"

namespace zantle::rich {

brisel::Result<records::EncodedRecord, std::string> encode_rich_offer_body(const RichOfferBody& body);
brisel::Result<records::EncodedRecord, std::string> encode_rich_offer_card(const RichOfferCard& card);
// Append the object to a document being written (where these records are nested).
void write_offer_replay_floor(records::RecordWriter& writer, const OfferReplayFloor& floor);
void write_transcript_peer(records::RecordWriter& writer, const TranscriptPeer& peer);
// One element of a capabilities array: a name as a string, or {"<name>":null}.
brisel::Result<RichCapability, std::string> read_rich_capability_item(std::string_view json);

}  // namespace zantle::rich
