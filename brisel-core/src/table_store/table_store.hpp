#pragma once
// The TableStore component: named tables of the node, one SQLite file each, under stored names
// kept in the table list "__brisel_all_tables"; the device encryption key (DEK) under which every
// table's keys and values are encrypted; periodic flush of the table list and compaction of open
// tables; orderly shutdown.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/component.hpp"
#include "brisel-core/src/table_store/native/native_table_storage.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/secret.hpp"
#include "brisel-tools/src/startup_lock.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

// Where the DEK is kept. Without one, the store uses the registry's ProtectedStore.
class UserSecretStore {
 public:
  virtual ~UserSecretStore() = default;
  virtual APIResult<std::optional<SecretBytes>> load_user_secret(std::string_view key) = 0;
  // true when an entry existed before.
  virtual APIResult<bool> save_user_secret(std::string_view key, ByteView value) = 0;
};

// What the store needs besides the registry. `clock` drives the periodic tasks' due-ness
// (monotonic microseconds); empty means the steady clock.
struct TableStoreOptions {
  std::shared_ptr<UserSecretStore> secrets;
  MonotonicClock clock;
};

inline constexpr std::string_view kDeviceEncryptionKeyName = "device_encryption_key";

class Crypto;
class CryptoGuard;

// The stored forms of the DEK: 36 bytes unprotected, 76 bytes under a password (Argon2id and the
// AEAD through the crypto guard).
boost::asio::awaitable<Result<Bytes, ComponentError>> encode_device_encryption_key(const CryptoGuard& guard,
                                                                                   const SharedSecret& dek,
                                                                                   const SecretString& password);
boost::asio::awaitable<Result<SharedSecret, ComponentError>> decode_device_encryption_key(const Crypto& crypto,
                                                                                          ByteView stored,
                                                                                          const SecretString& password);

struct TableStoreInner {
  // Stored name -> the open table's shared state; a dead entry counts as closed.
  std::map<std::string, std::weak_ptr<TableDBUnlockedInner>> opened;
  std::optional<SharedSecret> encryption_key;
  // Namespaced name -> stored name.
  std::map<std::string, std::string> all_table_names;
  std::shared_ptr<KeyValueDatabase> table_list_db;
  // Counts the copies that flushes take, so an older copy never overwrites a newer one.
  std::uint64_t flush_generation = 0;
};

// A numbered copy of the table list, for one write.
struct TableListCopy {
  Bytes json;
  std::shared_ptr<KeyValueDatabase> db;
  std::uint64_t generation = 0;
};

// Orders the table list's writes, which may run on several threads: a copy older than one
// already written is stale.
struct TableListWriter {
  std::mutex mutex;
  std::uint64_t last_written_generation = 0;  // guarded by mutex
};

class TableStore final : public BriselComponent {
 public:
  TableStore(const BriselComponentRegistry& registry, TableStoreOptions options);
  ~TableStore() override;

  std::string_view name() const override { return "TableStore"; }
  std::vector<LogFacility> log_facilities() const override;

  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override;
  boost::asio::awaitable<void> pre_terminate() override;
  boost::asio::awaitable<void> terminate() override;

  // Arguments are taken by value: the coroutines may outlive the caller's buffers.
  // Opens (creating when new) the named table with at least `column_count` columns.
  boost::asio::awaitable<APIResult<TableDB>> open(std::string table_name, std::uint32_t column_count);
  // true when the table's database was deleted; false when there was nothing to delete.
  boost::asio::awaitable<APIResult<bool>> delete_(std::string table_name);
  // Writes the table list; failures are logged. flush() blocks the calling thread for the write;
  // flush_async() takes the list's copy at once and writes it on the blocking threads.
  void flush();
  boost::asio::awaitable<void> flush_async();

  // The handler of the node's tick: runs the flush and clean-up tasks when due.
  boost::asio::awaitable<void> tick();
  // One clean-up pass over the open tables (the clean-up task's routine).
  boost::asio::awaitable<void> cleanup_pass();

  APIResult<std::string> namespaced_name(std::string_view table_name) const;
  APIResult<std::optional<std::string>> name_get(std::string_view table_name) const;
  APIResult<std::string> name_get_or_create(std::string_view table_name);
  APIResult<std::optional<std::string>> name_delete(std::string_view table_name);

  // Views for diagnostics and tests.
  std::map<std::string, std::string> all_table_names() const;
  bool has_encryption_key() const;
  std::size_t open_table_count() const;
  std::string debug_string() const override;

 private:
  TableStoreConfig current_config() const;
  std::optional<SharedSecret> copy_encryption_key() const;
  TableDB make_table_db(const std::string& stored, std::shared_ptr<KeyValueDatabase> db, std::uint32_t column_count);
  // Run under the async lock.
  boost::asio::awaitable<APIResult<TableDB>> open_locked(std::string_view table_name, std::uint32_t column_count);
  boost::asio::awaitable<ComponentResult> init_locked();
  boost::asio::awaitable<void> delete_all_tables();
  std::optional<TableListCopy> table_list_copy();

  std::shared_ptr<UserSecretStore> secrets_;
  std::shared_ptr<const TableStoreContext> context_;
  mutable std::mutex inner_mutex_;
  TableStoreInner inner_;
  StartupLock startup_lock_;
  AsyncMutex<> async_lock_;
  NativeTableStorage storage_;
  TickTask<BriselAPIError> flush_tables_task_;
  TickTask<BriselAPIError> cleanup_tables_task_;
  std::shared_ptr<TableListWriter> table_list_writer_ = std::make_shared<TableListWriter>();
  std::optional<EventBusSubscription> tick_subscription_;  // guarded by inner_mutex_
};

}  // namespace brisel
