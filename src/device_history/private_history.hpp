#pragma once
// Consent to share private history between two devices of one account: the local device's
// private-history scope, which other device may take part at all (an active roster device other
// than this one), the consent record that names that device's exact credential, and the lists
// built on them. Consent lapses by itself when the credential, the roster or this device changes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "src/records/contacts.hpp"
#include "src/records/history.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::device_history {

template <class T>
using HistoryResult = brisel::Result<T, std::string>;
using secure_store::SecureStore;

inline constexpr std::string_view kNoWritableDevice = "A writable current device is required for private history.";
inline constexpr std::string_view kNotOwnPeer =
    "Only a different active device in the current account may synchronize private history.";
inline constexpr std::string_view kStateMalformed = "Protected private-history state is malformed; it was preserved.";
inline constexpr std::string_view kEncodeFailed = "Could not encode the protected private-history state.";

// "m7-device-history:{identity_id}:{device_id}" of a writable current device.
HistoryResult<std::string> private_history_scope(const AddressBook& book);
// The credential the roster lists for another active device of this account.
HistoryResult<DeviceCredential> own_device_history_peer(const AddressBook& book, std::string_view peer_device_id);
HistoryResult<void> set_private_history_consent(SecureStore& store, const AddressBook& book,
                                                std::string_view peer_device_id, bool enabled);
HistoryResult<std::optional<history::Consent>> load_history_consent(SecureStore& store, std::string_view scope,
                                                                    std::string_view record_id);
HistoryResult<bool> private_history_consent_enabled(SecureStore& store, const AddressBook& book,
                                                    std::string_view peer_device_id);
// The credential of an authenticated own-device route must be the roster's, with consent.
HistoryResult<void> require_private_history_consent(SecureStore& store, const AddressBook& book,
                                                    const DeviceCredential& route_credential);
// Own devices with consent, sorted.
HistoryResult<std::vector<std::string>> list_private_history_peers(SecureStore& store, const AddressBook& book);
// The devices whose imported history the conversation view may show, sorted.
HistoryResult<std::vector<std::string>> cached_history_sources(SecureStore& store, const AddressBook& book);

}  // namespace zantle::device_history
