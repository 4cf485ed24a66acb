#pragma once
// The local device's rich state kept as protected extension records of the scope
// "m7-rich:<identity>:<device>": writers stage values into an update (nothing is stored before the
// update is committed); readers never repair or remove a record they cannot read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/contacts.hpp"
#include "src/records/rich_state.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle::rich {

using secure_store::ExtensionWrite;
using secure_store::SecureStore;
template <class T>
using StoreResult = secure_store::StoreResult<T>;

inline constexpr std::string_view kRichEncodeFailed = "Could not encode protected rich state.";
inline constexpr std::string_view kRichMalformed = "Protected rich state is malformed; it was preserved.";

std::string protected_rich_scope(std::string_view identity_id, std::string_view device_id);

brisel::Result<records::EncodedRecord, std::string> encode_rich_session(const Session& session);
brisel::Result<records::EncodedRecord, std::string> encode_own_card(const ContactShareCard& card);

// Each appends (record ID, exact copy of the encoded value) to `writes`; on failure `writes` is
// left as it was.
StoreResult<void> stage_rich_session(std::vector<ExtensionWrite>& writes, std::string record_id, const Session& value);
StoreResult<void> stage_own_card(std::vector<ExtensionWrite>& writes, std::string record_id,
                                 const ContactShareCard& value);
StoreResult<void> stage_rich_offer(std::vector<ExtensionWrite>& writes, std::string record_id,
                                   const RichOfferCard& value);
StoreResult<void> stage_offer_floor(std::vector<ExtensionWrite>& writes, std::string record_id,
                                    const OfferReplayFloor& value);
StoreResult<void> stage_rich_text_value(std::vector<ExtensionWrite>& writes, std::string record_id,
                                        std::string_view value);
StoreResult<void> stage_rich_counter(std::vector<ExtensionWrite>& writes, std::string record_id, std::uint64_t value);

StoreResult<std::optional<RichIndex>> load_rich_index(SecureStore& store, std::string_view scope);
StoreResult<std::optional<Session>> load_rich_session(SecureStore& store, std::string_view scope,
                                                      std::string_view record_id);
StoreResult<std::optional<RichOfferCard>> load_rich_offer(SecureStore& store, std::string_view scope,
                                                          std::string_view record_id);
StoreResult<std::optional<OfferReplayFloor>> load_offer_floor(SecureStore& store, std::string_view scope,
                                                              std::string_view record_id);
StoreResult<std::optional<std::string>> load_rich_text_value(SecureStore& store, std::string_view scope,
                                                             std::string_view record_id);
StoreResult<std::optional<std::uint64_t>> load_local_offer_generation(SecureStore& store, std::string_view scope);
StoreResult<std::optional<std::string>> load_attachment_intent(SecureStore& store, std::string_view scope,
                                                               std::string_view attachment_id);

}  // namespace zantle::rich
