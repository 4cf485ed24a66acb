/*
 * Moves rich-session records between typed values and the extension records of the secure store.
 * The stage functions only append encoded writes to the caller's vector, so nothing is stored
 * until the caller commits them. The load functions read at once and return an empty optional for
 * an absent record, which is distinct from the error for a failed read or malformed content. Most
 * records are compact JSON; the counter is stored as plain decimal digits.
 */
#include "src/rich/rich_records.hpp"

#include <charconv>

#include "src/rich/offer_forms.hpp"

namespace zantle::rich {

namespace {

using brisel::Err;

// Takes the encoder's result unopened, so callers can pass it straight in. On failure nothing is
// appended, writes staged earlier stay in the vector, and the encoder's own message is replaced by
// the fixed one.
StoreResult<void> stage_encoded(std::vector<ExtensionWrite>& writes, std::string record_id,
                                brisel::Result<records::EncodedRecord, std::string> encoded) {
  if (!encoded) return Err(std::string(kRichEncodeFailed));
  // The staged copy is exactly the encoded length; the working buffer wipes itself when released.
  writes.push_back(ExtensionWrite{std::move(record_id), brisel::SecretBytes(encoded->bytes())});
  return {};
}

// Absent, malformed and present records come out as an empty optional, an error and a value.
// `parse` must return a value that owns its data, because the text it is given is a view of bytes
// released on return.
template <class T, class Parse>
StoreResult<std::optional<T>> load_with(SecureStore& store, std::string_view scope, std::string_view record_id,
                                        Parse parse) {
  auto bytes = secure_store::read_extension_record(store, scope, record_id);
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return std::optional<T>{};
  // The decrypted bytes are wiped when `bytes` goes out of scope, parsed or not.
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  std::optional<T> value = parse(text);
  if (!value) return Err(std::string(kRichMalformed));
  return value;
}

// Decoder details are dropped here; load_with turns the empty result into its fixed malformed
// message.
template <class T>
StoreResult<std::optional<T>> load_json(SecureStore& store, std::string_view scope, std::string_view record_id) {
  return load_with<T>(store, scope, record_id, [](std::string_view text) -> std::optional<T> {
    auto v = records::decode_record_json<T>(text);
    if (!v) return std::nullopt;
    return std::move(*v);
  });
}

}  // namespace

// Loading and staging must build the scope the same way: identity A with device B gives
// "m7-rich:A:B". Changing the format would leave records stored under the old scope unfound.
std::string protected_rich_scope(std::string_view identity_id, std::string_view device_id) {
  return "m7-rich:" + std::string(identity_id) + ":" + std::string(device_id);
}

brisel::Result<records::EncodedRecord, std::string> encode_rich_session(const Session& session) {
  return records::encode_record_compact(session);
}

brisel::Result<records::EncodedRecord, std::string> encode_own_card(const ContactShareCard& card) {
  return records::encode_record_compact(card);
}

StoreResult<void> stage_rich_session(std::vector<ExtensionWrite>& writes, std::string record_id, const Session& value) {
  return stage_encoded(writes, std::move(record_id), encode_rich_session(value));
}

StoreResult<void> stage_own_card(std::vector<ExtensionWrite>& writes, std::string record_id,
                                 const ContactShareCard& value) {
  return stage_encoded(writes, std::move(record_id), encode_own_card(value));
}

StoreResult<void> stage_rich_offer(std::vector<ExtensionWrite>& writes, std::string record_id,
                                   const RichOfferCard& value) {
  return stage_encoded(writes, std::move(record_id), encode_rich_offer_card(value));
}

// write_offer_replay_floor reports nothing itself, so the writer's failure state is checked before
// its content is taken.
StoreResult<void> stage_offer_floor(std::vector<ExtensionWrite>& writes, std::string record_id,
                                    const OfferReplayFloor& value) {
  records::RecordWriter w(records::Layout::Compact);
  write_offer_replay_floor(w, value);
  if (w.failed()) return Err(std::string(kRichEncodeFailed));
  return stage_encoded(writes, std::move(record_id), w.take());
}

// The value is stored as a quoted and escaped JSON string, which is what load_rich_text_value
// decodes; raw text staged in its place would read back as malformed.
StoreResult<void> stage_rich_text_value(std::vector<ExtensionWrite>& writes, std::string record_id,
                                        std::string_view value) {
  records::RecordWriter w(records::Layout::Compact);
  w.string(value);
  if (w.failed()) return Err(std::string(kRichEncodeFailed));
  return stage_encoded(writes, std::move(record_id), w.take());
}

// Writes bare digits, so 42 becomes two bytes, the form load_local_offer_generation parses. No
// encoder is involved, and the result is always success.
StoreResult<void> stage_rich_counter(std::vector<ExtensionWrite>& writes, std::string record_id, std::uint64_t value) {
  const std::string digits = std::to_string(value);
  writes.push_back(ExtensionWrite{std::move(record_id), brisel::SecretBytes(secure_store::text_bytes(digits))});
  return {};
}

StoreResult<std::optional<RichIndex>> load_rich_index(SecureStore& store, std::string_view scope) {
  return load_json<RichIndex>(store, scope, "index");
}

StoreResult<std::optional<Session>> load_rich_session(SecureStore& store, std::string_view scope,
                                                      std::string_view record_id) {
  return load_json<Session>(store, scope, record_id);
}

StoreResult<std::optional<RichOfferCard>> load_rich_offer(SecureStore& store, std::string_view scope,
                                                          std::string_view record_id) {
  return load_json<RichOfferCard>(store, scope, record_id);
}

StoreResult<std::optional<OfferReplayFloor>> load_offer_floor(SecureStore& store, std::string_view scope,
                                                              std::string_view record_id) {
  return load_json<OfferReplayFloor>(store, scope, record_id);
}

StoreResult<std::optional<std::string>> load_rich_text_value(SecureStore& store, std::string_view scope,
                                                             std::string_view record_id) {
  return load_json<std::string>(store, scope, record_id);
}

// An absent counter is an empty optional, which current_rich_contact_code treats as 0. A damaged
// one is an error instead, so numbering does not silently start over.
StoreResult<std::optional<std::uint64_t>> load_local_offer_generation(SecureStore& store, std::string_view scope) {
  return load_with<std::uint64_t>(store, scope, "offer-local-generation",
                                  [](std::string_view text) -> std::optional<std::uint64_t> {
                                    std::uint64_t v = 0;
                                    const char* end = text.data() + text.size();
                                    auto [p, ec] = std::from_chars(text.data(), end, v);
                                    // Refuses text without leading digits and numbers too large
                                    // for 64 bits. Leading spaces and signs are refused too, since
                                    // from_chars does not skip them for an unsigned value.
                                    if (ec != std::errc() || p == text.data()) return std::nullopt;
                                    // Only whitespace may follow the number: "42" and a newline
                                    // gives 42, while "42x" or "4 2" is malformed.
                                    for (; p != end; ++p) {
                                      if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return std::nullopt;
                                    }
                                    return v;
                                  });
}

// The ID is appended to a fixed prefix, so whoever stages an intent must use the same record name
// and the JSON string form.
StoreResult<std::optional<std::string>> load_attachment_intent(SecureStore& store, std::string_view scope,
                                                               std::string_view attachment_id) {
  return load_rich_text_value(store, scope, "attachment-intent-" + std::string(attachment_id));
}

}  // namespace zantle::rich
