#pragma once
// TableDB: the handle of one open table, and TableDBTransaction: a write batch on it. Keys and
// values are stored compressed (size-prepended LZ4) and, under the device encryption key,
// encrypted with the XChaCha20 keystream: keys with a nonce derived from the key (so lookups work),
// values with a fresh random nonce.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/table_store/native/key_value_database.hpp"
#include "brisel-core/src/table_store/table_store_config.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/json/json_values.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {

// What a table needs of its node: the log key and the current configuration.
struct TableStoreContext {
  std::string log_key;
  TableStoreConfigSource config;
};

// A table value's JSON text. Values may carry secret fields (key pairs, secret keys), so the text
// is wiped when it is dropped.
using TableJsonBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// How a value is written to and read from a table as JSON: through the node's JSON layer
// (write_json/read_json of the type), compact, with only white space allowed after the value.
template <class T>
struct TableJsonCodec {
  static Result<TableJsonBytes, std::string> encode(const T& value) {
    json::Writer w;
    using json::write_json;
    write_json(w, value);
    if (w.failed()) return Err(std::string(w.error()));
    // Copied out of the writer, which wipes its own text when it held a secret.
    const std::string& text = w.str();
    return TableJsonBytes(text.begin(), text.end());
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

// The shared, fixed part of an open table. The table holds the cryptosystem of its keys itself,
// not the node's registry: components keep tables open, and a table holding the registry that
// holds them would keep the whole node alive.
class TableDBUnlockedInner {
 public:
  // `crypto_system`: the cryptosystem of the keys' kind (null when there is no key, or none of
  // that kind, which is a broken invariant at the first cipher step).
  TableDBUnlockedInner(std::string table, CryptoSystemPtr crypto_system,
                       std::shared_ptr<const TableStoreContext> context, std::shared_ptr<KeyValueDatabase> database,
                       std::optional<SharedSecret> encryption_key, std::optional<SharedSecret> decryption_key);
  ~TableDBUnlockedInner();
  TableDBUnlockedInner(const TableDBUnlockedInner&) = delete;
  TableDBUnlockedInner& operator=(const TableDBUnlockedInner&) = delete;

  const std::string& table() const { return table_; }
  const CryptoSystemPtr& crypto_system() const { return crypto_system_; }
  const TableStoreContext& context() const { return *context_; }
  const std::shared_ptr<KeyValueDatabase>& database() const { return database_; }
  const std::optional<SharedSecret>& encryption_key() const { return encryption_key_; }
  const std::optional<SharedSecret>& decryption_key() const { return decryption_key_; }
  // Orders the commits of this table; held across the engine write of each.
  AsyncMutex<>& commit_lock() const { return commit_lock_; }
  // "TableDBUnlockedInner(table=...)": never a key.
  std::string debug_string() const;

 private:
  std::string table_;
  CryptoSystemPtr crypto_system_;
  std::shared_ptr<const TableStoreContext> context_;
  std::shared_ptr<KeyValueDatabase> database_;
  std::optional<SharedSecret> encryption_key_;
  std::optional<SharedSecret> decryption_key_;
  mutable AsyncMutex<> commit_lock_;
};

class TableDBTransaction;

class TableDB {
 public:
  // column_count 0: every column the database has.
  TableDB(std::string table, CryptoSystemPtr crypto_system, std::shared_ptr<const TableStoreContext> context,
          std::shared_ptr<KeyValueDatabase> database, std::optional<SharedSecret> encryption_key,
          std::optional<SharedSecret> decryption_key, std::uint32_t column_count);
  TableDB(std::shared_ptr<TableDBUnlockedInner> inner, std::uint32_t column_count);

  std::uint32_t opened_column_count() const { return opened_column_count_; }
  const std::shared_ptr<TableDBUnlockedInner>& unlocked_inner() const { return unlocked_inner_; }
  const std::string& table_name() const { return unlocked_inner_->table(); }

  // The asynchronous operations run their cipher work through the crypto guard (large inputs on
  // the CPU pool) and their database work on the blocking threads, never on the caller's runtime
  // thread. The byte views must stay valid until the operation has been awaited.
  boost::asio::awaitable<APIResult<std::optional<Bytes>>> load(std::uint32_t col, ByteView key) const;
  boost::asio::awaitable<APIResult<void>> store(std::uint32_t col, ByteView key, ByteView value) const;
  boost::asio::awaitable<APIResult<std::optional<Bytes>>> delete_(std::uint32_t col, ByteView key) const;
  boost::asio::awaitable<APIResult<std::vector<Bytes>>> get_keys(std::uint32_t col) const;
  // Every key of a column that decodes, and the stored form of each one that does not (logged as
  // get_keys logs it), so that a caller can drop a corrupt row instead of failing on it.
  struct KeyListing {
    std::vector<Bytes> keys;
    std::vector<Bytes> undecodable;
  };
  boost::asio::awaitable<APIResult<KeyListing>> get_keys_and_undecodable(std::uint32_t col) const;

  template <class T>
  boost::asio::awaitable<APIResult<std::optional<T>>> load_json(std::uint32_t col, ByteView key) const {
    auto bytes = co_await load(col, key);
    co_return decode_json<T>(std::move(bytes));
  }
  template <class T>
  boost::asio::awaitable<APIResult<void>> store_json(std::uint32_t col, ByteView key, const T& value) const {
    auto bytes = TableJsonCodec<T>::encode(value);
    if (!bytes) co_return Err(BriselAPIError::internal(bytes.error()));
    co_return co_await store(col, key, *bytes);
  }

  // A new, open transaction on this table.
  TableDBTransaction transact() const;

  // The database's compaction step (WAL checkpoint), reported when it runs past one second.
  boost::asio::awaitable<APIResult<void>> cleanup() const;

  // The same operations, run to completion on the calling thread (the cipher runs inline). For
  // callers outside the async runtime.
  APIResult<std::optional<Bytes>> load_now(std::uint32_t col, ByteView key) const;
  APIResult<void> store_now(std::uint32_t col, ByteView key, ByteView value) const;
  APIResult<std::optional<Bytes>> delete_now(std::uint32_t col, ByteView key) const;
  APIResult<std::vector<Bytes>> get_keys_now(std::uint32_t col) const;
  template <class T>
  APIResult<std::optional<T>> load_json_now(std::uint32_t col, ByteView key) const {
    return decode_json<T>(load_now(col, key));
  }
  template <class T>
  APIResult<void> store_json_now(std::uint32_t col, ByteView key, const T& value) const {
    auto bytes = TableJsonCodec<T>::encode(value);
    if (!bytes) return Err(BriselAPIError::internal(bytes.error()));
    return store_now(col, key, *bytes);
  }

  // The stored forms (compressed, then encrypted when the handle has a key).
  boost::asio::awaitable<Bytes> stored_key_async(ByteView key) const;
  boost::asio::awaitable<Bytes> stored_value_async(ByteView value) const;
  Bytes stored_key(ByteView key) const;
  Bytes stored_value(ByteView value) const;
  // Encrypts already compressed bytes: a nonce derived from data and key when `keyed_nonce`,
  // otherwise a random one. Never fails.
  boost::asio::awaitable<Bytes> maybe_encrypt(ByteView data, bool keyed_nonce) const;
  Bytes maybe_encrypt_now(ByteView data, bool keyed_nonce) const;
  // The compressed bytes, or "data too short for nonce".
  boost::asio::awaitable<Result<Bytes, std::string>> maybe_decrypt(ByteView data) const;
  Result<Bytes, std::string> maybe_decrypt_now(ByteView data) const;
  // Reverse of the stored form with the read limit: the caller's bytes, or the error message.
  boost::asio::awaitable<APIResult<Bytes>> decode_stored(ByteView stored, std::size_t max_size) const;
  APIResult<Bytes> decode_stored_now(ByteView stored, std::size_t max_size) const;
  // The read limit in bytes from the current configuration.
  std::size_t max_value_size() const;

  APIResult<void> check_column(std::uint32_t col) const;
  // "TableDB { opened_column_count: N, unlocked_inner: TableDBUnlockedInner(table=...) }"
  std::string debug_string(bool alternate = false) const;

 private:
  template <class T>
  static APIResult<std::optional<T>> decode_json(APIResult<std::optional<Bytes>> bytes) {
    if (!bytes) return Err(bytes.error());
    if (!*bytes) return std::optional<T>{};
    auto value = TableJsonCodec<T>::decode(**bytes);
    // The text may have carried a secret field; the value holds what it needs.
    secure_wipe((*bytes)->data(), (*bytes)->size());
    if (!value) return Err(BriselAPIError::internal(value.error()));
    return std::optional<T>{std::move(*value)};
  }
  // The table's cryptosystem, checked against a key; a missing one is a broken invariant.
  CryptoSystemPtr cryptosystem_for(const SharedSecret& key) const;
  // One listed key from its decrypted form: the key, or the failure detail (logged here).
  Result<Bytes, std::string> decode_listed_key(std::uint32_t col, std::size_t index, ByteView raw,
                                               const Result<Bytes, std::string>& decrypted, std::size_t max) const;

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
    auto bytes = TableJsonCodec<T>::encode(value);
    if (!bytes) co_return Err(BriselAPIError::internal(bytes.error()));
    co_return co_await store(col, key, *bytes);
  }
  boost::asio::awaitable<APIResult<void>> delete_(std::uint32_t col, ByteView key) const;
  // Ends the transaction: the batch is written in one engine transaction, or nothing of it. Waits
  // for the table's commit lock without holding the thread; the write (which may wait for another
  // connection's file lock) runs on the blocking threads.
  boost::asio::awaitable<APIResult<void>> commit() const;
  // Ends `first` and then `second` as commit() does, each in its own engine transaction, but in one
  // job on the blocking threads with both tables' commit locks held: `second` is written only after
  // `first` was. The outcome of each; when the first fails, the second fails unwritten.
  static boost::asio::awaitable<std::pair<APIResult<void>, APIResult<void>>> commit_in_order(TableDBTransaction first,
                                                                                             TableDBTransaction second);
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
  // Deletes a row by its stored key, as a listing gave it (one whose key cannot be decoded).
  APIResult<void> delete_stored(std::uint32_t col, ByteView stored_key) const;
  // commit() for callers outside the async runtime: blocks the calling thread while it waits for
  // the commit lock. Never call it from a runtime thread.
  APIResult<void> commit_now() const;

  // Appends an already stored-form write to the pending batch (the byte-level append).
  APIResult<void> append_stored(std::uint32_t col, ByteView stored_key, ByteView stored_value) const;

  const TableDB& db() const { return db_; }
  bool is_completed() const;
  // "TableDBTransaction { db: ..., inner: Mutex { data: TableDBTransactionInner(len=N) } }"
  std::string debug_string(bool alternate = false) const;

 private:
  APIResult<void> append_put(std::uint32_t col, Bytes&& stored_key, Bytes&& stored_value) const;
  APIResult<void> append_delete(std::uint32_t col, ByteView stored_key) const;
  std::optional<DBTransaction> take_batch() const;
  APIResult<void> report_write(const Result<void, DBTransactionError>& r) const;

  TableDB db_;
  std::shared_ptr<TableDBTransactionInner> inner_;
};

// Printable forms (found by the structured printer).
std::string debug_form(const TableDBUnlockedInner& inner, bool alternate = false);
std::string debug_form(const TableDB& db, bool alternate = false);
std::string debug_form(const TableDBTransaction& tx, bool alternate = false);

// "TableDBTransactionInner()" once completed, "TableDBTransactionInner(len=N)" while open.
std::string table_db_transaction_inner_display(const std::optional<std::size_t>& pending_ops);

}  // namespace brisel
