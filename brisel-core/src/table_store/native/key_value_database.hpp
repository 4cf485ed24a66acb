#pragma once
// The key-value layer of the table store: numbered columns, each a map from byte keys to byte
// values, over one SQLite file. Its schema, key text form, statements and connection settings
// are what the node keeps on disk. One connection per database; its statements run one at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/sqlite/sqlite.hpp"

namespace brisel {

// Failure of the key-value layer: an I/O or SQLite failure, or a stored key that cannot be read.
struct KvError {
  enum class Kind { Io, Sqlite, CorruptKey, NoSuchColumn };
  Kind kind = Kind::Sqlite;
  int code = 0;  // errno for Io, the extended result code for Sqlite
  std::string message;

  static KvError from_sqlite(const sqlite::Error& e);
  static KvError io(int errno_value, std::string message);
  std::string to_string() const;
  std::string debug_string() const;
};

// Storage failures as API errors: time-outs, connection failures, unsupported operations and
// exhausted memory keep their kind; everything else is Generic with the text.
BriselAPIError api_error_from_kv(const KvError& e);

struct DBOp {
  enum class Kind { Insert, Delete, DeletePrefix };
  Kind kind;
  std::uint32_t col;
  Bytes key;  // the prefix for DeletePrefix
  Bytes value;
};

// A write batch: operations applied in order, atomically.
struct DBTransaction {
  std::vector<DBOp> ops;
  void put(std::uint32_t col, ByteView key, ByteView value);
  void put(std::uint32_t col, std::string_view key, ByteView value);
  // Takes over buffers the caller no longer needs.
  void put(std::uint32_t col, Bytes&& key, Bytes&& value);
  void delete_key(std::uint32_t col, ByteView key);
  void delete_prefix(std::uint32_t col, ByteView prefix);
  // Inserts show their column and key only: values may carry secrets.
  std::string debug_string() const;
};

struct DBTransactionError {
  KvError error;
  DBTransaction transaction;
  // "TransactionError { error: <error debug form> }"
  std::string to_string() const;
  // "DBTransactionError { error: ..., transaction: DBTransaction { ops: [...] } }"
  std::string debug_string() const;
};

// Printable forms (found by the structured printer). An insert shows its column and key only.
std::string debug_form(const DBOp& op, bool alternate = false);
std::string debug_form(const DBTransaction& tx, bool alternate = false);
std::string debug_form(const DBTransactionError& e, bool alternate = false);

// Key text form: bytes 0x20..0x7E other than '$' stand for themselves, others are "$XX".
std::string key_to_text(ByteView key);
// The same, written over `out` (whose capacity is reused).
void key_to_text_into(ByteView key, std::string& out);
// Accepts upper- and lower-case digits; nothing for a '$' without two hexadecimal digits.
std::optional<Bytes> key_from_text(std::string_view text);
// LIKE pattern for a prefix, escaped with '\'.
std::string prefix_pattern(ByteView prefix);

class KeyValueDatabase {
 public:
  // Opens or creates the file with at least `columns` column tables (columns >= 1).
  static Result<std::shared_ptr<KeyValueDatabase>, KvError> open(const std::string& path, std::uint32_t columns);
  ~KeyValueDatabase();
  KeyValueDatabase(const KeyValueDatabase&) = delete;
  KeyValueDatabase& operator=(const KeyValueDatabase&) = delete;

  const std::string& path() const { return path_; }
  Result<std::uint32_t, KvError> num_columns() const;

  Result<std::optional<Bytes>, KvError> get(std::uint32_t col, ByteView key);
  Result<bool, KvError> has_key(std::uint32_t col, ByteView key);
  Result<bool, KvError> has_prefix(std::uint32_t col, ByteView prefix);
  Result<std::optional<std::pair<Bytes, Bytes>>, KvError> first_with_prefix(std::uint32_t col, ByteView prefix);
  // Deletes at once, outside any batch, and returns the value the key had.
  Result<std::optional<Bytes>, KvError> delete_and_return(std::uint32_t col, ByteView key);
  Result<std::vector<Bytes>, KvError> keys(std::uint32_t col, std::optional<ByteView> prefix = std::nullopt);
  Result<std::vector<std::pair<Bytes, Bytes>>, KvError> entries(std::uint32_t col,
                                                                 std::optional<ByteView> prefix = std::nullopt);

  DBTransaction transaction() const { return {}; }
  // One deferred SQLite transaction; rolled back when any step fails, with the batch handed back.
  Result<void, DBTransactionError> write(DBTransaction batch);

  // WAL checkpoint (TRUNCATE).
  Result<void, KvError> cleanup();

  // Test hook: the next write fails at its n-th operation (1-based) with an I/O error, once.
  void inject_write_failure_at(std::size_t n);

 private:
  // The statements of a column table; the connection's statement cache keeps them prepared.
  enum class Stmt : std::uint8_t {
    HasKey, HasPrefix, Get, FirstWithPrefix, Put, Delete, DeleteReturning, DeletePrefix, EntriesPrefix, Entries,
    KeysPrefix, Keys, Count_
  };

  KeyValueDatabase(std::string path, sqlite::Database db, std::uint32_t columns)
      : path_(std::move(path)), db_(std::move(db)), columns_(columns) {}
  Result<void, KvError> check_column(std::uint32_t col) const;
  Result<void, KvError> apply(const DBOp& op);
  // A ready statement of a column (under mutex_), back in the cache, reset, when released.
  Result<sqlite::CachedStatement, KvError> statement(std::uint32_t col, Stmt which);

  std::string path_;
  mutable std::mutex mutex_;
  sqlite::Database db_;
  std::uint32_t columns_;
  std::string key_text_;  // scratch for bound keys, under mutex_
  std::size_t fail_write_at_ = 0;
};

}  // namespace brisel
