#pragma once
// An in-memory DHT for tests: one shared record table that several node instances in one process
// read and write through their own storage-manager stand-in, so that DHT users can be tested
// before the network exists. Record keys, member ids and key checks are the real derivations.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/storage_manager/storage_manager_api.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel::testing {

// A scripted operation that waits until the test releases it (it then runs as usual) or until the
// waiting task is cancelled (a time-out or shutdown dropping the caller).
class DhtHold {
 public:
  // Completes once an operation reached the hold.
  boost::asio::awaitable<void> reached() const { co_await reached_.wait(); }
  bool was_reached() const { return reached_.is_set(); }
  void release() { released_.set(); }

 private:
  friend class InMemoryStorageManager;
  WaitableFlag reached_;
  WaitableFlag released_;
};

// One scripted fault of the table's operations, matched by operation and, for reads and writes,
// by subkey (any subkey when absent). It fires for the next `times` matching operations of any
// node over the table:
// - an error: the operation fails with it and changes nothing;
// - a value: a read answers it as the network's value, a write answers it as the newer value the
//   network holds (nothing is written); open, create and close take no value;
// - a hold (see DhtHold).
struct DhtFault {
  enum class Operation : std::uint8_t { Open, Create, Get, Set, Close };
  Operation operation = Operation::Get;
  std::optional<ValueSubkey> subkey;
  std::variant<BriselAPIError, ValueData, std::shared_ptr<DhtHold>> action = BriselAPIError::generic("scripted");
  std::size_t times = 1;
};

class InMemoryDHT {
 public:
  struct StoredValue {
    std::uint32_t seq = 0;
    Bytes data;
    PublicKey writer;
  };
  struct StoredRecord {
    RecordKey key;
    PublicKey owner;
    DHTSchema schema;
    std::map<ValueSubkey, StoredValue> subkeys;
  };

  std::size_t record_count() const;
  std::optional<StoredRecord> find(const OpaqueRecordKey& key) const;
  // False when a record with that key exists already.
  bool insert(StoredRecord record);
  // Runs `look` on the stored record under the table's lock, without copying it (a record holds up
  // to a few megabytes of values); false when the key is unknown.
  template <class F>
  bool read(const OpaqueRecordKey& key, F&& look) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return false;
    look(it->second);
    return true;
  }
  // Runs `change` on the stored record under the table's lock; false when the key is unknown.
  template <class F>
  bool modify(const OpaqueRecordKey& key, F&& change) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return false;
    change(it->second);
    return true;
  }

  void script(DhtFault fault);
  // The faults that have not fired yet.
  std::size_t pending_faults() const;
  // Takes one firing of the first fault matching the operation and subkey.
  std::optional<DhtFault> take_fault(DhtFault::Operation operation, std::optional<ValueSubkey> subkey);

 private:
  mutable std::mutex mutex_;
  std::map<OpaqueRecordKey, StoredRecord> records_;
  std::deque<DhtFault> faults_;
};

// A node's storage manager over the shared table: it tracks which records this node has open and
// with which default writer.
class InMemoryStorageManager final : public BriselComponent, public StorageManagerAPI {
 public:
  InMemoryStorageManager(const BriselComponentRegistry& registry, std::shared_ptr<InMemoryDHT> dht);

  std::string_view name() const override { return "StorageManager"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override;
  // Closes every open record.
  boost::asio::awaitable<void> pre_terminate() override;
  boost::asio::awaitable<void> terminate() override;

  boost::asio::awaitable<APIResult<RecordKey>> get_record_key(const DHTSchema& schema, const PublicKey& owner_key,
                                                              const std::optional<SharedSecret>& encryption_key) override;
  APIResult<MemberId> generate_member_id(const PublicKey& writer_key) override;
  APIResult<void> validate_record_key(const RecordKey& key) override;
  boost::asio::awaitable<APIResult<DHTRecordDescriptor>> create_record(
      CryptoKind kind, DHTSchema schema, std::optional<KeyPair> owner, SafetySelection safety_selection,
      std::optional<SharedSecret> encryption_key) override;
  boost::asio::awaitable<APIResult<DHTRecordDescriptor>> open_record(RecordKey key,
                                                                     std::optional<KeyPair> default_writer,
                                                                     SafetySelection safety_selection) override;
  boost::asio::awaitable<APIResult<std::optional<ValueData>>> get_value(RecordKey key, ValueSubkey subkey,
                                                                        bool force_refresh) override;
  boost::asio::awaitable<APIResult<std::optional<ValueData>>> set_value(
      RecordKey key, ValueSubkey subkey, Bytes data, std::optional<SetDHTValueOptions> options) override;
  boost::asio::awaitable<APIResult<void>> close_record(RecordKey key) override;

  std::size_t open_record_count() const;
  // Every close this node was asked for, whatever its outcome.
  std::size_t close_calls() const;

 private:
  struct OpenedRecord {
    std::optional<KeyPair> writer;
  };
  // The scripted fault of this operation, after a hold was released; the hold's wait throws
  // when the caller is cancelled.
  boost::asio::awaitable<std::optional<DhtFault>> scripted(DhtFault::Operation operation,
                                                           std::optional<ValueSubkey> subkey);

  std::shared_ptr<InMemoryDHT> dht_;
  mutable std::mutex mutex_;
  std::map<OpaqueRecordKey, OpenedRecord> opened_;
  // Records this node has opened or created at least once: its local record store holds them, so
  // closing one that is no longer open is no error.
  std::set<OpaqueRecordKey> held_;
  std::size_t close_calls_ = 0;
};

}  // namespace brisel::testing
