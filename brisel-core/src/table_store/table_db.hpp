#pragma once
// TableDB: the handle of one open table, and TableDBTransaction: a write batch on it. Keys and
// values are stored compressed (size-prepended LZ4) and, under the device encryption key,
// encrypted with the XChaCha20 keystream: keys with a nonce derived from the key (so lookups work),
// values with a fresh random nonce.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/brisel_api/api_error.hpp"
#include "brisel-core/src/crypto/typed_keys.hpp"
#include "brisel-core/src/json/json_values.hpp"
#include "brisel-core/src/table_store/native/key_value_database.hpp"
#include "brisel-core/src/table_store/table_store_config.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

// What a table needs of its node: the log key and the current configuration.
struct TableStoreContext {
  std::string log_key;
  TableStoreConfigSource config;
};

// How a value is written to and read from a table as JSON: through the node's JSON layer
// (write_json/read_json of the type), compact, with only white space allowed after the value.
template <class T>
struct TableJsonCodec {
  static Result<Bytes, std::string> encode(const T& value) {
    json::Writer w;
    using json::write_json;
    write_json(w, value);
    if (w.failed()) return Err(std::string(w.error()));
    const std::string text = w.take();
    Bytes out;
    out.reserve(text.size() < 128 ? 128 : text.size());
    out.assign(text.begin(), text.end());
    return out;
  }
  static Result<T, std::string> decode(ByteView bytes) {
    json::Reader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    T value{};
    using json::read_json;
    read_json(r, value);
    if (!r.failed()) r.expect_end();
    if (r.failed()) return Err(r.error().to_string());
    return value;
  }
};

// The shared, fixed part of an open table.
class TableDBUnlockedInner {
 public:
  TableDBUnlockedInner(std::string table, std::shared_ptr<const TableStoreContext> context,
                       std::shared_ptr<KeyValueDatabase> database, std::optional<SharedSecret> encryption_key,
                       std::optional<SharedSecret> decryption_key);
  ~TableDBUnlockedInner();
  TableDBUnlockedInner(const TableDBUnlockedInner&) = delete;
  TableDBUnlockedInner& operator=(const TableDBUnlockedInner&) = delete;

  const std::string& table() const { return table_; }
  const TableStoreContext& context() const { return *context_; }
  const std::shared_ptr<KeyValueDatabase>& database() const { return database_; }
  const std::optional<SharedSecret>& encryption_key() const { return encryption_key_; }
  const std::optional<SharedSecret>& decryption_key() const { return decryption_key_; }
  std::timed_mutex& commit_lock() const { return commit_lock_; }
  // "TableDBUnlockedInner(table=...)": never a key.
  std::string debug_string() const;

 private:
  std::string table_;
  std::shared_ptr<const TableStoreContext> context_;
  std::shared_ptr<KeyValueDatabase> database_;
  std::optional<SharedSecret> encryption_key_;
  std::optional<SharedSecret> decryption_key_;
  mutable std::timed_mutex commit_lock_;
};

class TableDBTransaction;

class TableDB {
 public:
  // column_count 0: every column the database has.
  TableDB(std::string table, std::shared_ptr<const TableStoreContext> context,
          std::shared_ptr<KeyValueDatabase> database, std::optional<SharedSecret> encryption_key,
          std::optional<SharedSecret> decryption_key, std::uint32_t column_count);
  TableDB(std::shared_ptr<TableDBUnlockedInner> inner, std::uint32_t column_count);

  std::uint32_t opened_column_count() const { return opened_column_count_; }
  const std::shared_ptr<TableDBUnlockedInner>& unlocked_inner() const { return unlocked_inner_; }
  const std::string& table_name() const { return unlocked_inner_->table(); }

  // The byte views must stay valid until the operation has been awaited.
  boost::asio::awaitable<APIResult<std::optional<Bytes>>> load(std::uint32_t col, ByteView key) const;
  boost::asio::awaitable<APIResult<void>> store(std::uint32_t col, ByteView key, ByteView value) const;
  boost::asio::awaitable<APIResult<std::optional<Bytes>>> delete_(std::uint32_t col, ByteView key) const;
  boost::asio::awaitable<APIResult<std::vector<Bytes>>> get_keys(std::uint32_t col) const;

  template <class T>
  boost::asio::awaitable<APIResult<std::optional<T>>> load_json(std::uint32_t col, ByteView key) const {
    co_return load_json_now<T>(col, key);
  }
  template <class T>
  boost::asio::awaitable<APIResult<void>> store_json(std::uint32_t col, ByteView key, const T& value) const {
    co_return store_json_now(col, key, value);
  }

  // A new, open transaction on this table.
  TableDBTransaction transact() const;

  // The database's compaction step (WAL checkpoint), reported when it runs past one second.
  APIResult<void> cleanup() const;

  // The same operations, run to completion on the calling thread.
  APIResult<std::optional<Bytes>> load_now(std::uint32_t col, ByteView key) const;
  APIResult<void> store_now(std::uint32_t col, ByteView key, ByteView value) const;
  APIResult<std::optional<Bytes>> delete_now(std::uint32_t col, ByteView key) const;
  APIResult<std::vector<Bytes>> get_keys_now(std::uint32_t col) const;
  template <class T>
  APIResult<std::optional<T>> load_json_now(std::uint32_t col, ByteView key) const {
    auto bytes = load_now(col, key);
    if (!bytes) return Err(bytes.error());
    if (!*bytes) return std::optional<T>{};
    auto value = TableJsonCodec<T>::decode(**bytes);
    if (!value) return Err(BriselAPIError::internal(value.error()));
    return std::optional<T>{std::move(*value)};
  }
  template <class T>
  APIResult<void> store_json_now(std::uint32_t col, ByteView key, const T& value) const {
    auto bytes = TableJsonCodec<T>::encode(value);
    if (!bytes) return Err(BriselAPIError::internal(bytes.error()));
    return store_now(col, key, *bytes);
  }

  // The stored forms (compressed, then encrypted when the handle has a key).
  Bytes stored_key(ByteView key) const;
  Bytes stored_value(ByteView value) const;
  // Reverse of the stored form with the read limit: the caller's bytes, or the error message.
  APIResult<Bytes> decode_stored(ByteView stored, std::size_t max_size) const;
  Bytes maybe_encrypt(ByteView data, bool keyed_nonce) const;
  Result<Bytes, std::string> maybe_decrypt(ByteView data) const;
  // The read limit in bytes from the current configuration.
  std::size_t max_value_size() const;

  APIResult<void> check_column(std::uint32_t col) const;
  // "TableDB { opened_column_count: N, unlocked_inner: TableDBUnlockedInner(table=...) }"
  std::string debug_string() const;

 private:
  std::shared_ptr<TableDBUnlockedInner> unlocked_inner_;
  std::uint32_t opened_column_count_;
};

struct TableDBTransactionInner;

class TableDBTransaction {
 public:
  explicit TableDBTransaction(TableDB db);

  boost::asio::awaitable<APIResult<void>> store(std::uint32_t col, ByteView key, ByteView value) const;
  template <class T>
  boost::asio::awaitable<APIResult<void>> store_json(std::uint32_t col, ByteView key, const T& value) const {
    co_return store_json_now(col, key, value);
  }
  boost::asio::awaitable<APIResult<void>> delete_(std::uint32_t col, ByteView key) const;
  // Ends the transaction: the batch is written in one engine transaction, or nothing of it.
  boost::asio::awaitable<APIResult<void>> commit() const;
  // Ends the transaction, discarding the batch; nothing reaches the engine. Cannot fail.
  void rollback() const;

  APIResult<void> store_now(std::uint32_t col, ByteView key, ByteView value) const;
  template <class T>
  APIResult<void> store_json_now(std::uint32_t col, ByteView key, const T& value) const {
    auto bytes = TableJsonCodec<T>::encode(value);
    if (!bytes) return Err(BriselAPIError::internal(bytes.error()));
    return store_now(col, key, *bytes);
  }
  APIResult<void> delete_now(std::uint32_t col, ByteView key) const;
  APIResult<void> commit_now() const;

  // Appends an already stored-form write to the pending batch (the byte-level append).
  APIResult<void> append_stored(std::uint32_t col, ByteView stored_key, ByteView stored_value) const;

  const TableDB& db() const { return db_; }
  bool is_completed() const;
  // "TableDBTransaction { db: ..., inner: Mutex { data: TableDBTransactionInner(len=N) } }"
  std::string debug_string() const;

 private:
  TableDB db_;
  std::shared_ptr<TableDBTransactionInner> inner_;
};

// "200.000ms", "1.000s", "1m1.500s": the alternate display of a microsecond duration.
std::string format_duration_alternate(std::uint64_t micros);

}  // namespace brisel
