/*
 * Builds and receives the frames by which a user's own devices share private history. One half
 * turns a request into a batch, reading the journal as an index and then each event record it
 * names. The other checks an incoming control against the route's stored state, notes a request or
 * imports a relayed batch, and hands all resulting writes to one store call. Both need the consent
 * given for the other device before they do anything else.
 */
#include "src/device_history/history_frames.hpp"

#include <limits>

#include <sodium.h>

#include "src/device_history/history_import.hpp"
#include "src/records/record_json.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle::device_history {

namespace {

using brisel::Err;

// Adding 1 to this sequence would wrap to 0, so both additions in the answer builder test for it
// first.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A missing record is an empty success and one that does not decode is an error, so callers can
// start fresh on the first without overwriting the second.
template <class T>
HistoryResult<std::optional<T>> load_record(SecureStore& store, std::string_view scope, std::string_view record_id) {
  auto bytes = secure_store::read_extension_record(store, scope, record_id);
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return std::optional<T>{};
  auto value = records::decode_record_json<T>((*bytes)->view());
  if (!value) return Err(std::string(kStateMalformed));
  return std::optional<T>{std::move(*value)};
}

template <class T>
HistoryResult<records::EncodedRecord> encode_state(const T& value) {
  auto json = records::encode_record_compact(value);
  if (!json) return Err(std::string(kEncodeFailed));
  return std::move(*json);
}

}  // namespace

// The raw SHA-256 digest is 32 bytes; it is encoded as text so that it can be kept and compared as
// a string.
std::string history_record_digest(brisel::ByteView bytes) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return records::encode_base64url(brisel::ByteView(digest, sizeof digest));
}

HistoryResult<std::optional<history::Journal>> load_history_journal(SecureStore& store, std::string_view scope) {
  return load_record<history::Journal>(store, scope, "journal");
}

HistoryResult<std::optional<history::RouteState>> load_route_state(SecureStore& store, std::string_view scope,
                                                                   std::string_view record_id) {
  return load_record<history::RouteState>(store, scope, record_id);
}

HistoryResult<records::EncodedRecord> encode_history_journal(const history::Journal& journal) {
  return encode_state(journal);
}
HistoryResult<records::EncodedRecord> encode_history_envelope(const RichEnvelopeV3& envelope) {
  return encode_state(envelope);
}
HistoryResult<records::EncodedRecord> encode_route_state(const history::RouteState& state) {
  return encode_state(state);
}

// An empty answer means there is nothing to send, while an error means the request was refused or
// the history could not be read. With records 3, 6, 8 and 9, a request after 5 with limit 2 gives
// entries 6 and 8, starting at 6, with 3 as the floor.
HistoryResult<std::optional<DeviceHistoryBatch>> build_history_answer(SecureStore& store, const AddressBook& book,
                                                                      std::string_view requesting_device_id,
                                                                      std::uint64_t after_sequence, std::uint16_t limit,
                                                                      const CredentialVerifier& verify) {
  using Answer = std::optional<DeviceHistoryBatch>;
  auto consent = private_history_consent_enabled(store, book, requesting_device_id);
  if (!consent) return Err(consent.error());
  if (!*consent) return Err(std::string("Private-history sharing with this device is disabled."));
  if (auto c = history::check_request_limit(limit); !c) return Err(c.error());
  auto scope = private_history_scope(book);
  if (!scope) return Err(scope.error());
  auto journal = load_history_journal(store, *scope);
  if (!journal) return Err(journal.error());
  if (!*journal) return Answer{};
  const auto& records_map = (*journal)->records;
  if (auto c = history::check_journal_bound(**journal); !c) return Err(c.error());
  // Must come before the batch is made, which reads the map's first key.
  if (records_map.empty()) return Answer{};
  // A batch's floor is at least 1: a journal holding sequence 0 would otherwise make every batch
  // invalid, and the requester would ask again for ever without an answer.
  DeviceHistoryBatch batch{1, book.identity_id, book.device_id, std::max<std::uint64_t>(records_map.begin()->first, 1),
                           0, {}};
  // Stays at the maximum instead of wrapping to 0, which would start the answer again from the
  // oldest record.
  const std::uint64_t from = after_sequence == kU64Max ? kU64Max : after_sequence + 1;
  // The limit counts entries kept in the batch, so an oversized one that is passed over does not
  // use up a place.
  for (auto it = records_map.lower_bound(from); it != records_map.end() && batch.entries.size() < limit; ++it) {
    const std::uint64_t s = it->first;
    auto bytes = secure_store::read_extension_record(store, *scope, history::event_record_id(s));
    if (!bytes) return Err(bytes.error());
    // The journal names this sequence, so a missing record fails the whole answer and is not
    // skipped as a gap the requester could not notice.
    if (!*bytes) return Err(std::string("An encrypted history record is unavailable; existing data was kept."));
    const auto stored = (*bytes)->view();
    // The stored bytes are checked against the journal's record of them before they are decoded.
    if (auto c = history::check_journal_record(it->second, stored); !c) return Err(c.error());
    auto entry = records::decode_record_json<HistoryEntry>(stored);
    if (!entry) return Err(std::string("The protected history entry is malformed."));
    if (auto c = check_history_entry(*entry, book.identity_id, book.device_id, verify); !c) return Err(c.error());
    // Measures the entry inside a batch of its own, so the size includes the wrapping. The entry
    // is copied because the original is moved into the real batch later.
    const DeviceHistoryBatch alone{1, book.identity_id, book.device_id, s, s, {*entry}};
    auto measured = encode_history_batch(alone);
    if (!measured) return Err(std::string("Could not measure protected history."));
    if (measured->size() > kMaxHistoryBatchBytes) {
      // The floor may move only while the batch is empty, so an oversized entry met later ends the
      // batch. If 7 is too large, a request after 5 gets 6 alone; a request after 6 then passes
      // over 7, raises the floor to 8 and starts at 8 if it is held.
      if (!batch.entries.empty()) break;
      // An entry no batch can carry is passed over for good, as its floor moves past it.
      if (s == kU64Max) return Err(std::string("The history floor is exhausted."));
      batch.available_from = s + 1;
      continue;
    }
    // Set from the first entry kept, which may lie well past the sequence asked for when the
    // journal has gaps.
    if (batch.entries.empty()) batch.start_sequence = s;
    batch.entries.push_back(std::move(*entry));
    // The batch is validated whole after each addition, because entries that pass alone can still
    // fail together.
    if (!validate_device_history_batch(batch, verify)) {
      // The batch ends before the entry; one that was to be the first leaves no answer.
      batch.entries.pop_back();
      break;
    }
  }
  if (batch.entries.empty()) return Answer{};
  if (auto c = validate_device_history_batch(batch, verify); !c) return Err(c.error());
  return Answer{std::move(batch)};
}

// The route state is changed only in memory until the last call, so a refusal on the way leaves
// the stored one as it was. The caller passes the provider state in so that it is saved with the
// frame's effects.
HistoryResult<void> receive_own_device_history_control(SecureStore& store, const AddressBook& book,
                                                       const DeviceCredential& route_credential,
                                                       std::string_view conversation_id,
                                                       const RichEnvelopeV3& envelope,
                                                       const brisel::SecretBytes& provider_state,
                                                       const CredentialVerifier& verify) {
  if (auto c = require_private_history_consent(store, book, route_credential); !c) return c;
  if (auto c = validate_rich_envelope(envelope, verify); !c) return Err(c.error());
  // The sender must be this identity and the very device the route's credential names, so a frame
  // cannot speak for another of the user's devices. The generation on this channel is fixed at 1.
  if (envelope.identity_id != book.identity_id || envelope.device_id != route_credential.body.device_id ||
      envelope.generation != 1) {
    return Err(std::string("The history frame is not from this authenticated own-device profile."));
  }
  auto scope = private_history_scope(book);
  if (!scope) return Err(scope.error());
  const std::string route_id = history::route_record_id(conversation_id);
  auto loaded = load_route_state(store, *scope, route_id);
  if (!loaded) return Err(loaded.error());
  // The first frame on a route finds no record and starts from a default state.
  history::RouteState state = loaded->value_or(history::RouteState{});
  auto encoded = encode_history_envelope(envelope);
  if (!encoded) return Err(encoded.error());
  // Taken over the envelope as encoded here, not over the bytes that arrived, so it does not
  // depend on how the sender laid out the JSON.
  const std::string digest = history_record_digest(encoded->bytes());
  const std::uint64_t s = envelope.sequence;
  // Checked before the state is touched; the sequence and digest are recorded only after the
  // control itself has been accepted.
  if (auto c = history::check_route_receive(state, s, digest); !c) return Err(c.error());
  secure_store::ExtensionUpdate update{*scope, {}, {}};
  if (const auto* request = std::get_if<RichEvent::HistoryRequest>(&envelope.event.value)) {
    // The request is only noted here, not answered, and a later one replaces the values of an
    // earlier one.
    state.pending_after = request->after_sequence;
    state.pending_limit = request->limit;
  } else if (const auto* relay = std::get_if<RichEvent::HistoryRelay>(&envelope.event.value)) {
    auto imported = import_history_batch(store, book, route_credential, relay->batch);
    if (!imported) return Err(imported.error());
    // Replaces the whole update, scope included. The route state's write is therefore appended
    // afterwards; added earlier, it would be lost.
    update = std::move(*imported);
  } else {
    return Err(std::string("Only explicitly scoped history controls may use this own-device channel."));
  }
  history::record_route_receive(state, s, digest);
  auto route_bytes = encode_route_state(state);
  if (!route_bytes) return Err(route_bytes.error());
  update.writes.push_back(secure_store::ExtensionWrite{route_id, brisel::SecretBytes(route_bytes->bytes())});
  std::optional<secure_store::ExtensionBatch> batch{secure_store::ExtensionBatch{}};
  batch->updates.push_back(std::move(update));
  const brisel::Bytes marker(conversation_id.begin(), conversation_id.end());
  // The provider state, any imported entries and the route state go in with one call, so the route
  // cannot be marked as having received a frame by a write separate from that frame's effects.
  auto accepted = secure_store::accept_conversation_event(store, conversation_id, envelope.message_id, std::nullopt,
                                                          marker, brisel::ByteView(provider_state.view()), std::nullopt,
                                                          std::nullopt, batch);
  if (!accepted) return Err(accepted.error());
  return {};
}

}  // namespace zantle::device_history
