#pragma once
// The history imported from one other own device S, kept as a bounded cache in the private-history
// scope: "import-{S}" (the index: floor, truncated_before, fragment count), "import-{S}-parts" (the
// count written last time) and "import-{S}-{n}" (fragments of at most 768 KiB of the cache's JSON,
// 8 MiB in all). Loading checks the index against the fragments; staging returns the record
// changes that replace the whole cache in the caller's transaction.
#include <string>
#include <string_view>

#include "src/device_history/private_history.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle::device_history {

HistoryResult<history::Imported> load_imported_history(SecureStore& store, std::string_view scope,
                                                       std::string_view source_device_id);
// Evicts the oldest events while the JSON is over 8 MiB. Writes nothing.
HistoryResult<secure_store::ExtensionUpdate> stage_imported_history(SecureStore& store, std::string_view scope,
                                                                    std::string_view source_device_id,
                                                                    history::Imported imported);
// From which sequence on the source's history is still needed (0: never imported).
HistoryResult<std::uint64_t> imported_history_floor(SecureStore& store, const AddressBook& book,
                                                    std::string_view source_device_id);

}  // namespace zantle::device_history
