#include "brisel-core/src/storage_manager/store_limits.hpp"

namespace brisel {
namespace {

RecordStoreLimits shared_limits(const BriselConfigInternal& tuning) {
  const auto& dht = tuning.network.dht;
  const TimestampDuration rpc_timeout_us = TimestampDuration{tuning.network.rpc.timeout_ms} * 1000u;
  RecordStoreLimits l;
  l.max_subkey_size = 32768;
  l.max_record_data_size = 1048576;
  l.public_watch_limit = dht.public_watch_limit;
  l.member_watch_limit = dht.member_watch_limit;
  l.max_watch_expiration = TimestampDuration{dht.max_watch_expiration_ms} * 1000u;
  l.min_watch_expiration = rpc_timeout_us;
  l.public_transaction_limit = dht.public_transaction_limit;
  l.member_transaction_limit = dht.member_transaction_limit;
  l.transaction_timeout = rpc_timeout_us * 2u;  // two RPC time-outs
  return l;
}

}  // namespace

RecordStoreLimits local_limits_from_config(const BriselConfig& config, const BriselConfigInternal& tuning) {
  RecordStoreLimits l = shared_limits(tuning);
  l.subkey_cache_size = config.network.dht.local_subkey_cache_size;
  l.max_subkey_cache_memory_mb = config.network.dht.local_max_subkey_cache_memory_mb;
  l.pool_concurrency = 1;
  return l;
}

RecordStoreLimits remote_limits_from_config(const BriselConfig& config, const BriselConfigInternal& tuning,
                                            unsigned hardware_threads) {
  RecordStoreLimits l = shared_limits(tuning);
  l.subkey_cache_size = config.network.dht.remote_subkey_cache_size;
  l.max_records = config.network.dht.remote_max_records;
  l.max_subkey_cache_memory_mb = config.network.dht.remote_max_subkey_cache_memory_mb;
  l.max_storage_space_mb = config.network.dht.remote_max_storage_space_mb;
  l.pool_concurrency = (hardware_threads + 3u) / 4u;
  return l;
}

}  // namespace brisel
