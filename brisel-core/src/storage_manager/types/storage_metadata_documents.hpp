/*
 * Declares the values held in these documents and a write and read function for each document.
 * Writing returns the text directly, while reading returns either the whole container or a
 * JsonError. Record keys live in the maps and not in the mapped values, so a record has at most
 * one offline write entry and one rehydration request.
 */
#pragma once
// The storage manager's metadata documents (table "storage_manager_metadata"): offline subkey
// writes and rehydration requests by record, and the keys of the descriptor cache.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/json/json_reader.hpp"

namespace brisel {

struct OfflineSubkeyWrite {
  // One selection serves the whole entry, so subkeys of the same record cannot carry different
  // ones.
  SafetySelection safety_selection;
  ValueSubkeyRangeSet subkeys;
  // Written as a field of its own beside subkeys; the reader treats it as Defaulted.
  ValueSubkeyRangeSet subkeys_in_flight;
  friend bool operator==(const OfflineSubkeyWrite&, const OfflineSubkeyWrite&) = default;
};

struct RehydrationRequest {
  ValueSubkeyRangeSet subkeys;
  // The zero is only the starting value of a new request; the reader fills the count from the
  // document.
  std::uint64_t consensus_count = 0;
  friend bool operator==(const RehydrationRequest&, const RehydrationRequest&) = default;
};

struct DescriptorCacheKey {
  // Record and node together form the key, so one record may appear with several nodes.
  OpaqueRecordKey opaque_record_key;
  NodeId node_id;
  friend bool operator==(const DescriptorCacheKey&, const DescriptorCacheKey&) = default;
};

BRISEL_DEBUG_RECORD(OfflineSubkeyWrite, safety_selection, subkeys, subkeys_in_flight)
BRISEL_DEBUG_RECORD(RehydrationRequest, subkeys, consensus_count)
BRISEL_DEBUG_RECORD(DescriptorCacheKey, opaque_record_key, node_id)

using OfflineSubkeyWrites = std::map<OpaqueRecordKey, OfflineSubkeyWrite>;
using RehydrationRequests = std::map<OpaqueRecordKey, RehydrationRequest>;

std::string write_offline_subkey_writes(const OfflineSubkeyWrites& v);
Result<OfflineSubkeyWrites, json::JsonError> read_offline_subkey_writes(std::string_view text);
std::string write_rehydration_requests(const RehydrationRequests& v);
Result<RehydrationRequests, json::JsonError> read_rehydration_requests(std::string_view text);
std::string write_descriptor_cache_keys(const std::vector<DescriptorCacheKey>& v);
Result<std::vector<DescriptorCacheKey>, json::JsonError> read_descriptor_cache_keys(std::string_view text);

}  // namespace brisel
