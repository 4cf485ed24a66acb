#pragma once
// What the API and its routing contexts use of the storage manager. The storage manager component
// implements it; the API finds it in the registry through this interface.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_record_types.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/safety.hpp"

namespace brisel {

class StorageManagerAPI {
 public:
  virtual ~StorageManagerAPI() = default;

  // The key a record with this schema, owner and encryption key has (see record_key_derivation.hpp).
  virtual boost::asio::awaitable<APIResult<RecordKey>> get_record_key(
      const DHTSchema& schema, const PublicKey& owner_key, const std::optional<SharedSecret>& encryption_key) = 0;
  virtual APIResult<MemberId> generate_member_id(const PublicKey& writer_key) = 0;
  // Every routing-context operation that takes a record key calls this before any other work.
  virtual APIResult<void> validate_record_key(const RecordKey& key) = 0;

  // A new record, open for writing by its owner. Without an encryption key the storage manager
  // draws one.
  virtual boost::asio::awaitable<APIResult<DHTRecordDescriptor>> create_record(
      CryptoKind kind, DHTSchema schema, std::optional<KeyPair> owner, SafetySelection safety_selection,
      std::optional<SharedSecret> encryption_key) = 0;
  virtual boost::asio::awaitable<APIResult<DHTRecordDescriptor>> open_record(
      RecordKey key, std::optional<KeyPair> default_writer, SafetySelection safety_selection) = 0;
  // A record that is not open: InvalidArgument ("record not open", "record_key", key text).
  virtual boost::asio::awaitable<APIResult<std::optional<ValueData>>> get_value(RecordKey key, ValueSubkey subkey,
                                                                                bool force_refresh) = 0;
  // Nothing when the value was accepted; the newer value when one is held already.
  virtual boost::asio::awaitable<APIResult<std::optional<ValueData>>> set_value(
      RecordKey key, ValueSubkey subkey, Bytes data, std::optional<SetDHTValueOptions> options) = 0;
  virtual boost::asio::awaitable<APIResult<void>> close_record(RecordKey key) = 0;
};

}  // namespace brisel
