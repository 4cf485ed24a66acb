#pragma once
// What the storage tasks need of the storage manager: copies of its two record store handles
// (absent before start-up and after shutdown) and the sending of one value-change statement.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/network_result.hpp"

#include "brisel-core/src/storage_manager/record_store/record_store.hpp"

namespace brisel {

class RecordStoreHandleSource {
 public:
  virtual ~RecordStoreHandleSource() = default;
  // Each copies the handle under the manager's state mutex and releases it at once.
  virtual std::optional<LocalRecordStore> local_record_store() = 0;
  virtual std::optional<RemoteRecordStore> remote_record_store() = 0;
};

// The ValueChanged statement to a watcher: its target resolved (a node straight, or its private
// route), never through a safety route of this node. NoConnection "could not get remote private
// route" or "could not resolve node id" when the target cannot be reached; a network outcome
// without a value is not an error.
class ValueChangedStatementSender {
 public:
  virtual ~ValueChangedStatementSender() = default;
  virtual boost::asio::awaitable<APIResult<NetworkResult<void>>> send_value_changed(const ValueChangedInfo& info) = 0;
};

class ValueChangeSender {
 public:
  virtual ~ValueChangeSender() = default;
  // Sends one ValueChanged statement to the info's target; logs its own failure, never fails.
  virtual boost::asio::awaitable<void> send_value_change(ValueChangedInfo info) = 0;
};

}  // namespace brisel
