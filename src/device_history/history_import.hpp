#pragma once
// Importing a batch of another own device's history journal that arrived on an authenticated
// own-device route: consent, the batch's shape, its route, continuity with the cache held for
// that source, entry-by-entry duplicate checks, then the record changes that store the new cache.
// The frame handler commits them with its own changes; nothing is written here.
#include "src/device_history/imported_history.hpp"

namespace zantle::device_history {

HistoryResult<secure_store::ExtensionUpdate> import_history_batch(SecureStore& store, const AddressBook& book,
                                                                  const DeviceCredential& route_credential,
                                                                  const DeviceHistoryBatch& batch);

}  // namespace zantle::device_history
