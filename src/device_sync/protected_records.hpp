#pragma once
// Small pieces of protected state the UI thread keeps in the secure-state store: one extension
// record written on its own, and the one-time key packages the MLS provider still holds for a
// peer device (retired once claimed).
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/store.hpp"

namespace zantle {

// One upsert of one record in one transaction. The bytes are copied into a wiping buffer for the
// update; the store's message on failure, the stored record unchanged.
brisel::Result<void, std::string> save_extension_record(secure_store::SecureStore& store, std::string_view scope,
                                                        std::string_view record_id, brisel::ByteView bytes);

// Removes the first pending package under `key` whose reference is `reference` (a key left without
// packages goes too) and saves the provider: true when removed, false when there was no such
// package (nothing saved), or the save's message. A failed save leaves the stored provider as it
// was; the in-memory provider has lost the package either way, as the one now holding it.
brisel::Result<bool, std::string> retire_pending_key_package(secure_store::MlsProvider& provider,
                                                             secure_store::SecureStore& store, std::string_view key,
                                                             std::string_view reference);

// Whether the provider holds at least one pending package under `key`.
bool has_pending_key_packages(const secure_store::MlsProvider& provider, std::string_view key);

}  // namespace zantle
