#pragma once
// Text forms of subkey sets and stored values, shared by the record stores' printable forms and
// the DHT operations' log lines.
#include <string>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/storage_manager/types/signed_value_data.hpp"

namespace brisel {

// "[0..=5, 7]".
std::string debug_form(const ValueSubkeyRangeSet& v);

// Printable forms of the value types, beside them, so the DHT operations' contexts print them
// without reaching into the record store: "EncryptedValueData { seq, data (its first 64 bytes),
// writer, nonce }", "SignedValueData { value_data, signature }", "SignedValueDescriptor { owner,
// schema_data, signature }".
std::string debug_form(const EncryptedValueData& v, bool alternate = false);
std::string debug_form(const SignedValueData& v, bool alternate = false);
std::string debug_form(const SignedValueDescriptor& v, bool alternate = false);

// A stored value as log texts show it: "{len=<data length>, seq=<seq or ->, writer=<key text>,
// data_size=<stored size>, total_size=<stored size + 72>}".
std::string encrypted_value_data_display(const EncryptedValueData& v);
inline std::string signed_value_data_text(const SignedValueData& v) { return encrypted_value_data_display(v.value_data); }

}  // namespace brisel
