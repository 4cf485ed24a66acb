#pragma once
// This device's side of own-device history: reading its journal and route states, answering a
// linked device's history request with a bounded batch, and receiving the history control frames
// (requests and relayed batches) that arrive on an own-device route.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/device_history/private_history.hpp"
#include "src/records/history.hpp"
#include "src/records/rich_checks.hpp"

namespace zantle::device_history {

inline constexpr std::size_t kMaxHistoryBatchBytes = 6144;

// SHA-256 of the bytes, unpadded base64url.
std::string history_record_digest(brisel::ByteView bytes);

HistoryResult<std::optional<history::Journal>> load_history_journal(SecureStore& store, std::string_view scope);
HistoryResult<std::optional<history::RouteState>> load_route_state(SecureStore& store, std::string_view scope,
                                                                   std::string_view record_id);
HistoryResult<records::EncodedRecord> encode_history_journal(const history::Journal& journal);
HistoryResult<records::EncodedRecord> encode_history_envelope(const RichEnvelopeV3& envelope);
HistoryResult<records::EncodedRecord> encode_route_state(const history::RouteState& state);

// The entries after `after_sequence` (at most `limit`, within one batch's bounds), or no answer.
HistoryResult<std::optional<DeviceHistoryBatch>> build_history_answer(SecureStore& store, const AddressBook& book,
                                                                      std::string_view requesting_device_id,
                                                                      std::uint64_t after_sequence, std::uint16_t limit,
                                                                      const CredentialVerifier& verify);


// A history control received on the own-device route over `conversation_id`, whose linked device's
// credential is `route_credential`; committed with the route state and the event ledger.
HistoryResult<void> receive_own_device_history_control(SecureStore& store, const AddressBook& book,
                                                       const DeviceCredential& route_credential,
                                                       std::string_view conversation_id,
                                                       const RichEnvelopeV3& envelope,
                                                       const brisel::SecretBytes& provider_state,
                                                       const CredentialVerifier& verify);

}  // namespace zantle::device_history
