#pragma once
// A routing context: the handle through which an application creates, opens, reads, writes and
// closes DHT records. Each operation checks its arguments, hands the work to the storage manager
// and returns its result unchanged, leaving a timed trace in the log.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/types/dht/dht_record_types.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/safety.hpp"

namespace brisel {

class RoutingContext {
 public:
  RoutingContext(BriselAPI api, SafetySelection safety_selection);

  const BriselAPI& api() const { return api_; }
  const SafetySelection& safety_selection() const { return inner_->safety_selection; }

  boost::asio::awaitable<APIResult<DHTRecordDescriptor>> create_dht_record(CryptoKind kind, DHTSchema schema,
                                                                           std::optional<KeyPair> owner) const;
  // Not timed: no entry or exit line.
  boost::asio::awaitable<APIResult<DHTRecordDescriptor>> create_dht_record_with_encryption_key(
      CryptoKind kind, DHTSchema schema, std::optional<KeyPair> owner, SharedSecret encryption_key) const;
  boost::asio::awaitable<APIResult<DHTRecordDescriptor>> open_dht_record(RecordKey key,
                                                                         std::optional<KeyPair> default_writer) const;
  boost::asio::awaitable<APIResult<std::optional<ValueData>>> get_dht_value(RecordKey key, ValueSubkey subkey,
                                                                            bool force_refresh) const;
  boost::asio::awaitable<APIResult<std::optional<ValueData>>> set_dht_value(
      RecordKey key, ValueSubkey subkey, Bytes data, std::optional<SetDHTValueOptions> options) const;
  boost::asio::awaitable<APIResult<void>> close_dht_record(RecordKey key) const;

  // RoutingContext { ptr: "0x...", safety_selection: ... }
  std::string debug_string() const;

 private:
  struct Inner {
    SafetySelection safety_selection;
  };
  BriselAPI api_;
  std::shared_ptr<const Inner> inner_;
};

}  // namespace brisel
