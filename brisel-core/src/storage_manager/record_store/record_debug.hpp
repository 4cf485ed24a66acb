#pragma once
// Printable forms of the record-store and metadata records. Key pairs show their public key only.
#include <string>

#include "brisel-core/src/brisel_api/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/brisel_api/types/safety.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry_document.hpp"
#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"

namespace brisel {

std::string debug_form(const ValueSubkeyRangeSet& v);
std::string debug_form(const SafetySelection& v, bool alternate = false);
std::string debug_form(const EncryptedValueData& v, bool alternate = false);
std::string debug_form(const SignedValueData& v, bool alternate = false);
std::string debug_form(const SignedValueDescriptor& v, bool alternate = false);
std::string debug_form(const PerNodeRecordDetail& v, bool alternate = false);
std::string debug_form(const TransactionMembership& v, bool alternate = false);
std::string debug_form(const LocalRecordDetail& v, bool alternate = false);
std::string debug_form(const RemoteRecordDetail& v, bool alternate = false);
std::string debug_form(const LocalRecord& v, bool alternate = false);
std::string debug_form(const RemoteRecord& v, bool alternate = false);
std::string debug_form(const SerializedBucketEntryData& v, bool alternate = false);
std::string debug_form(const CapabilityCounts& v, bool alternate = false);
std::string debug_form(const LowWaterMark& v, bool alternate = false);

}  // namespace brisel
