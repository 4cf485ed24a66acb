#pragma once
// Printable forms of the record-store and metadata records. Key pairs show their public key only.
#include <optional>
#include <string>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"

namespace brisel {

std::string debug_form(const PerNodeRecordDetail& v, bool alternate = false);
std::string debug_form(const TransactionMembership& v, bool alternate = false);
std::string debug_form(const LocalRecordDetail& v, bool alternate = false);
std::string debug_form(const RemoteRecordDetail& v, bool alternate = false);
std::string debug_form(const LocalRecord& v, bool alternate = false);
std::string debug_form(const RemoteRecord& v, bool alternate = false);

// Nothing for no value, otherwise its display form.
std::optional<std::string> optional_value_text(const std::optional<EncryptedValueData>& v);

}  // namespace brisel
