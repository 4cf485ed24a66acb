#pragma once
// A small RAII wrapper over the SQLite C API: a database connection, prepared statements (with a
// bounded per-connection cache) and transactions. General purpose: nothing here knows about tables
// of the node. A Database is not thread-safe; its owner serialises access.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brisel::sqlite {

struct Error {
  int code = 0;           // primary result code (SQLITE_IOERR, ...)
  int extended_code = 0;  // extended result code
  std::string message;

  // "<message> (code N)"
  std::string to_string() const;
  // "SqliteFailure { code: N, extended_code: M, message: \"...\" }"
  std::string debug_string() const;
  bool is_nomem() const;
  bool is_busy() const;
};

template <class T>
using SqlResult = Result<T, Error>;

// Open flags (the SQLite values).
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenNoMutex = 0x00008000;

// A column value's storage class (the SQLite type codes), for readers that accept only one.
enum class StorageClass : int { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQLite. Bound bytes are copied.
  SqlResult<void> bind_text(int index, std::string_view text);
  SqlResult<void> bind_blob(int index, ByteView bytes);
  SqlResult<void> bind_int64(int index, std::int64_t value);
  SqlResult<void> bind_null(int index);

  // true: a row is available; false: done.
  SqlResult<bool> step();
  // Steps to the end, discarding rows.
  SqlResult<void> run();

  // Columns are 0-based. A NULL column reads as empty.
  Bytes column_blob(int index) const;
  std::string column_text(int index) const;
  std::int64_t column_int64(int index) const;
  bool column_is_null(int index) const;
  // The storage class of the column's value in the current row (before any conversion).
  StorageClass column_storage_class(int index) const;
  // The number of result columns.
  int column_count() const;
  // The number of parameters the statement text declares (the largest index).
  int parameter_count() const;

  // Ready for another execution: reset and bindings cleared.
  void reset();
  bool valid() const { return stmt_ != nullptr; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqlResult<void> check_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database;

// A statement borrowed from the connection's cache; reset and returned when it goes.
class CachedStatement {
 public:
  ~CachedStatement();
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;
  Statement* operator->() { return stmt_.get(); }
  Statement& operator*() { return *stmt_; }

 private:
  friend class Database;
  CachedStatement(Database* db, std::string sql, std::unique_ptr<Statement> stmt)
      : db_(db), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  Database* db_;
  std::string sql_;
  std::unique_ptr<Statement> stmt_;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  static SqlResult<Database> open(const std::string& path, int flags);

  // Runs one or more statements that return no rows of interest.
  SqlResult<void> exec(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  // From the statement cache (prepared on first use).
  SqlResult<CachedStatement> cached(std::string_view sql);
  void set_statement_cache_capacity(std::size_t capacity);
  // How long a statement waits for a lock another connection holds before it fails "busy".
  SqlResult<void> set_busy_timeout(int milliseconds);
  std::size_t statement_cache_capacity() const { return cache_capacity_; }

  // The first column of the first row as text, or nothing when there is no row.
  SqlResult<std::optional<std::string>> query_text(std::string_view sql);

  int changes() const;
  // Frees the pages the connection keeps cached between statements (they are read again when
  // needed); nothing while a statement or transaction holds them.
  void release_cached_pages();
  // SQLite's autocommit flag: false while the connection is inside an explicit transaction.
  bool is_autocommit() const;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // Closes now (statements first); later calls fail.
  void close();

  Error last_error() const;

 private:
  friend class CachedStatement;
  explicit Database(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, std::unique_ptr<Statement> stmt);

  sqlite3* db_ = nullptr;
  std::size_t cache_capacity_ = 16;
  // Most recently returned at the front.
  std::list<std::pair<std::string, std::unique_ptr<Statement>>> cache_;
};

enum class TransactionMode { Deferred, Immediate, Exclusive };

// BEGIN on construction (through begin), ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Database& db, TransactionMode mode = TransactionMode::Deferred);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;

  SqlResult<void> commit();
  SqlResult<void> rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace brisel::sqlite
