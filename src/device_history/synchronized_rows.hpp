#pragma once
// The message rows of one verified contact's conversation that other own devices shared and this
// device imported: every consenting source's cache merged (sources that disagree on one event are
// refused), edits, deletions and reactions applied, the retention period and a local deletion of
// the conversation honoured, the newest 100 rows kept. Reads only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/device_history/imported_history.hpp"
#include "src/records/delivery.hpp"

namespace zantle::device_history {

inline constexpr std::size_t kMaxSynchronizedRows = 100;

// The privacy settings of the local device's protected rich state; the conversation layer owns
// the reading of them.
using PrivacyLoader = std::function<HistoryResult<Privacy>(const AddressBook&, SecureStore&)>;

// "visibility-" and the unpadded base64url SHA-256 of the contact's address.
std::string history_visibility_id(std::string_view zantle_address);

// The rows carry decrypted history: the caller wipes them with `wipe_rows` once it has used them.
HistoryResult<std::vector<nlohmann::json>> synchronized_history_rows(const AddressBook& book, SecureStore& store,
                                                                     std::int32_t contact_id,
                                                                     const PrivacyLoader& load_privacy);

// Overwrites every text of a row (or of all rows, which are then dropped) with zero bytes.
void wipe_row_texts(nlohmann::json& row);
void wipe_rows(std::vector<nlohmann::json>& rows);

}  // namespace zantle::device_history
