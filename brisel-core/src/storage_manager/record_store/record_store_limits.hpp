#pragma once
// The limits of one record store. The storage manager fills them from its configuration; the
// local store has no record count or storage limit.
#include <cstdint>
#include <optional>
#include <string>

#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

struct RecordStoreLimits {
  std::uint64_t subkey_cache_size = 0;
  std::uint64_t max_subkey_size = 32768;
  std::uint64_t max_record_data_size = 1048576;
  std::optional<std::uint64_t> max_records;
  std::optional<std::uint64_t> max_subkey_cache_memory_mb;
  std::optional<std::uint64_t> max_storage_space_mb;
  std::uint32_t public_watch_limit = 0;
  std::uint32_t member_watch_limit = 0;
  TimestampDuration max_watch_expiration = 0;
  TimestampDuration min_watch_expiration = 0;
  std::uint32_t public_transaction_limit = 0;
  std::uint32_t member_transaction_limit = 0;
  TimestampDuration transaction_timeout = 0;
  std::uint32_t pool_concurrency = 0;
};

std::string debug_form(const RecordStoreLimits& v, bool alternate = false);

}  // namespace brisel
