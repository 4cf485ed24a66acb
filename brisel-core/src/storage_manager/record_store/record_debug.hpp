#pragma once
// Printable forms of the record-store and metadata records. Key pairs show their public key only.
#include <optional>
#include <string>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"

namespace brisel {

std::string debug_form(const ValueSubkeyRangeSet& v);
// "EncryptedValueData { seq, data (its first 64 bytes), writer, nonce }".
std::string debug_form(const EncryptedValueData& v, bool alternate = false);
std::string debug_form(const SignedValueData& v, bool alternate = false);
std::string debug_form(const SignedValueDescriptor& v, bool alternate = false);
std::string debug_form(const PerNodeRecordDetail& v, bool alternate = false);
std::string debug_form(const TransactionMembership& v, bool alternate = false);
std::string debug_form(const LocalRecordDetail& v, bool alternate = false);
std::string debug_form(const RemoteRecordDetail& v, bool alternate = false);
std::string debug_form(const LocalRecord& v, bool alternate = false);
std::string debug_form(const RemoteRecord& v, bool alternate = false);

// A stored value as log texts show it: "{len=<data length>, seq=<seq or ->, writer=<key text>,
// data_size=<stored size>, total_size=<stored size + 72>}".
std::string encrypted_value_data_display(const EncryptedValueData& v);
// Nothing for no value, otherwise its display form.
std::optional<std::string> optional_value_text(const std::optional<EncryptedValueData>& v);

}  // namespace brisel
