#pragma once
// Reading the pair's rich state from the protected store the way every conversation step does: a
// record that is missing is nothing, one that does not decode is refused and left where it is.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brisel-tools/src/result.hpp"
#include "src/records/rich_state.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle {

template <class T>
brisel::Result<std::optional<T>, std::string> read_rich_record(secure_store::SecureStore& store,
                                                               std::string_view scope, std::string_view id) {
  auto bytes = secure_store::read_extension_record(store, scope, id);
  if (!bytes) return brisel::Err(bytes.error());
  if (!*bytes) return std::optional<T>{};
  auto decoded = records::decode_record_json<T>((*bytes)->view());
  if (!decoded) return brisel::Err(std::string(rich::kRichMalformed));
  return std::optional<T>{std::move(*decoded)};
}

// The local device's and the peer's sides of a negotiation's transcript.
inline const TranscriptPeer& local_transcript_side(const rich::NegotiationState& s) {
  return s.local_is_initiator ? s.transcript.initiator : s.transcript.responder;
}
inline const TranscriptPeer& peer_transcript_side(const rich::NegotiationState& s) {
  return s.local_is_initiator ? s.transcript.responder : s.transcript.initiator;
}

}  // namespace zantle
