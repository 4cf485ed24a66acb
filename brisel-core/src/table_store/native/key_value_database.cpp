/*
 * Stores byte keys and values in SQLite, one table per numbered column, with keys held as escaped
 * text so that equality and LIKE prefix searches work on them. Opening sets up the connection and
 * then creates or checks the tables before an object exists. Row operations lock mutex_, fetch a
 * cached statement, bind the key or pattern, step it and copy results out. Batches gather in a
 * DBTransaction and run through write, which commits them whole or returns them with the error.
 * Private helpers expect the lock to be held; mutex_ is not recursive, so locking methods must not
 * call each other.
 */
#include "brisel-core/src/table_store/native/key_value_database.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "brisel-core/src/types/debug_form.hpp"

namespace brisel {

// ---- errors

KvError KvError::from_sqlite(const sqlite::Error& e) {
  return KvError{Kind::Sqlite, e.extended_code, e.message};
}

KvError KvError::io(int errno_value, std::string message) { return KvError{Kind::Io, errno_value, std::move(message)}; }

std::string KvError::to_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("{} (os error {})", message, code);
    case Kind::Sqlite: return fmt::format("{} (sqlite error {})", message, code);
    case Kind::CorruptKey: return fmt::format("stored key is not readable: {}", message);
    case Kind::NoSuchColumn: return message;
  }
  return message;
}

std::string KvError::debug_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Os {{ code: {}, message: {} }}", code, debug_quoted(message));
    case Kind::Sqlite: return fmt::format("SqliteFailure {{ code: {}, message: {} }}", code, debug_quoted(message));
    case Kind::CorruptKey: return fmt::format("CorruptKey {{ key: {} }}", debug_quoted(message));
    case Kind::NoSuchColumn: return fmt::format("NoSuchColumn {{ message: {} }}", debug_quoted(message));
  }
  return message;
}

// CorruptKey and NoSuchColumn, like the errno and SQLite codes not picked out below, end in the
// generic error with the same text.
BriselAPIError api_error_from_kv(const KvError& e) {
  if (e.kind == KvError::Kind::Io) {
    switch (e.code) {
      case ETIMEDOUT: return BriselAPIError::timeout();
      case ECONNREFUSED:
      case ECONNRESET:
      case ECONNABORTED:
      case ENOTCONN:
      case EADDRINUSE:
      case EADDRNOTAVAIL: return BriselAPIError::no_connection(e.to_string());
      case ENOTSUP:
      case ENOMEM: return BriselAPIError::internal(e.to_string());
      default: break;
    }
  }
  // The low byte of an extended code is its primary code, so 266 gives 10 and falls through, while
  // an extended form of 7 matches.
  if (e.kind == KvError::Kind::Sqlite && (e.code & 0xff) == 7 /* SQLITE_NOMEM */)
    return BriselAPIError::internal(e.to_string());
  return BriselAPIError::generic(e.to_string());
}

// ---- batches

void DBTransaction::put(std::uint32_t col, ByteView key, ByteView value) {
  // Copies both buffers, so the caller may drop its own as soon as this returns; the column number
  // is not checked until write applies the operation.
  ops.push_back(DBOp{DBOp::Kind::Insert, col, Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
}

void DBTransaction::put(std::uint32_t col, std::string_view key, ByteView value) {
  put(col, ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), value);
}

void DBTransaction::put(std::uint32_t col, Bytes&& key, Bytes&& value) {
  ops.push_back(DBOp{DBOp::Kind::Insert, col, std::move(key), std::move(value)});
}

void DBTransaction::delete_key(std::uint32_t col, ByteView key) {
  ops.push_back(DBOp{DBOp::Kind::Delete, col, Bytes(key.begin(), key.end()), {}});
}

// An empty prefix becomes the pattern "%" and clears the whole column.
void DBTransaction::delete_prefix(std::uint32_t col, ByteView prefix) {
  ops.push_back(DBOp{DBOp::Kind::DeletePrefix, col, Bytes(prefix.begin(), prefix.end()), {}});
}

std::string debug_form(const DBOp& op, bool alternate) {
  switch (op.kind) {
    case DBOp::Kind::Insert:
      // The written bytes stay out: documents written through the table store carry secret keys.
      return DebugStruct("Insert", alternate).field_debug("col", op.col).field_debug("key", op.key).finish();
    case DBOp::Kind::Delete:
      return DebugStruct("Delete", alternate).field_debug("col", op.col).field_debug("key", op.key).finish();
    case DBOp::Kind::DeletePrefix:
      return DebugStruct("DeletePrefix", alternate).field_debug("col", op.col).field_debug("prefix", op.key).finish();
  }
  return {};
}

std::string debug_form(const DBTransaction& tx, bool alternate) {
  return DebugStruct("DBTransaction", alternate).field_debug("ops", tx.ops).finish();
}

std::string debug_form(const DBTransactionError& e, bool alternate) {
  return DebugStruct("DBTransactionError", alternate)
      .field("error", e.error.debug_string())
      .field_debug("transaction", e.transaction)
      .finish();
}

std::string DBTransaction::debug_string() const { return debug_form(*this); }

std::string DBTransactionError::to_string() const { return fmt::format("TransactionError {{ error: {} }}", error.debug_string()); }

std::string DBTransactionError::debug_string() const { return debug_form(*this); }

// ---- key text form

std::string key_to_text(ByteView key) {
  std::string out;
  key_to_text_into(key, out);
  return out;
}

// Each byte is encoded by itself, so the text of a prefix is a prefix of the key's text; the bytes
// 41 24 0A become A$24$0A. Digits are written in upper case alone: the UNIQUE column and the =
// lookups compare text, so one key must have one spelling.
void key_to_text_into(ByteView key, std::string& out) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(key.size() * 3);
  for (std::uint8_t b : key) {
    if (b >= 0x20 && b <= 0x7E && b != '$') {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('$');
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
    }
  }
}

std::optional<Bytes> key_from_text(std::string_view text) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      out.push_back(static_cast<std::uint8_t>(text[i]));
      continue;
    }
    // Both digits must lie inside the text: "$41" passes at i = 0 since 2 < 3, "$4" does not.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexval(text[i + 1]);
    const int lo = hexval(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string prefix_pattern(ByteView prefix) {
  std::string text = key_to_text(prefix);
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// ---- database

namespace {

std::string column_table(std::uint32_t col) { return fmt::format("column_{}", col); }

// "columns" as stored: decimal text fitting 32 bits, optional leading '+'; anything else is 0.
std::uint32_t parse_column_count(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so v stays small enough for the next multiplication in 64 bits;
    // 4294967296 is one too many and counts as 0.
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

Result<void, KvError> sql(sqlite::Database& db, std::string_view text) {
  auto r = db.exec(text);
  if (!r) return Err(KvError::from_sqlite(r.error()));
  return {};
}

// A table's file has one connection at a time, except while a closing connection (the last
// handle dropped on another thread) still folds its log back in as the table is opened again: the
// new connection waits for that instead of failing "database is locked".
constexpr int kBusyTimeoutMs = 5000;

Result<void, KvError> init_connection(sqlite::Database& db) {
  db.set_statement_cache_capacity(256);
  // The time-out comes first, so that the switch to WAL and the checkpoint below already wait for
  // a closing connection.
  if (auto r = db.set_busy_timeout(kBusyTimeoutMs); !r) return Err(KvError::from_sqlite(r.error()));
  // Prefix searches depend on case_sensitive_like: LIKE otherwise ignores ASCII case, and the
  // prefix "a" would also find or delete keys starting with "A". WAL mode stays with the file,
  // while the LIKE, synchronous and size-limit settings last only for this connection and must be
  // set at each open.
  for (const char* pragma : {"PRAGMA case_sensitive_like = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = normal",
                             "PRAGMA journal_size_limit = 6144000", "PRAGMA wal_checkpoint(TRUNCATE)"}) {
    if (auto r = sql(db, pragma); !r) return r;
  }
  auto mode = db.query_text("PRAGMA auto_vacuum");
  if (!mode) return Err(KvError::from_sqlite(mode.error()));
  if (*mode && **mode != "0") {
    // The mode only takes effect through a VACUUM run after it is set.
    if (auto r = sql(db, "PRAGMA auto_vacuum = 0"); !r) return r;
    if (auto r = sql(db, "VACUUM"); !r) return r;
  }
  return {};
}

// Returns the number of columns the file has, which may exceed n, as the count is not lowered.
// With 3 stored and n = 5 it creates column_3 and column_4 and stores 5; with 5 stored and n = 3
// it checks the tables and returns 5.
Result<std::uint32_t, KvError> init_schema(sqlite::Database& db, std::uint32_t n) {
  if (auto r = sql(db, "CREATE TABLE IF NOT EXISTS control (id INTEGER PRIMARY KEY AUTOINCREMENT, [key] TEXT UNIQUE, value TEXT)");
      !r)
    return Err(r.error());
  auto stmt = db.prepare("SELECT value FROM control WHERE [key] = ? LIMIT 1");
  if (!stmt) return Err(KvError::from_sqlite(stmt.error()));
  (void)stmt->bind_text(1, "columns");
  auto row = stmt->step();
  if (!row) return Err(KvError::from_sqlite(row.error()));
  std::optional<std::string> stored;
  if (*row && !stmt->column_is_null(0)) stored = stmt->column_text(0);
  // The text in stored is its own copy, so the SELECT can be ended here, before the write
  // transaction starts.
  stmt->reset();
  const std::uint32_t k = parse_column_count(stored);
  if (k >= n) {
    // A damaged count must not claim more column tables than the file holds: the handle would
    // take every column below it as present.
    auto have = db.query_text("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name GLOB 'column_[0-9]*'");
    // GLOB, unlike LIKE, takes '_' literally, so only names with a digit right after "column_" are
    // counted.
    if (!have) return Err(KvError::from_sqlite(have.error()));
    const std::uint32_t tables = parse_column_count(*have);
    // Only a shortage is an error; more tables than k are accepted, and columns from k up stay out
    // of reach.
    if (tables < k)
      return Err(KvError{KvError::Kind::Sqlite, 11 /* SQLITE_CORRUPT */,
                         fmt::format("table file is damaged: control row 'columns' is {} but {} column tables exist", k,
                                     tables)});
    return k;
  }
  // Groups the new tables with the new count, so that the count is not committed ahead of its
  // tables.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return Err(KvError::from_sqlite(tx.error()));
  for (std::uint32_t c = k; c < n; ++c) {
    // IF NOT EXISTS keeps a table, and its rows, that is already there although the count did not
    // cover it.
    auto r = sql(db, fmt::format("CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY AUTOINCREMENT, [key] TEXT UNIQUE, value BLOB)",
                                 column_table(c)));
    if (!r) return Err(r.error());
  }
  auto put = db.prepare("INSERT OR REPLACE INTO control ([key], value) VALUES(?, ?)");
  if (!put) return Err(KvError::from_sqlite(put.error()));
  (void)put->bind_text(1, "columns");
  (void)put->bind_text(2, fmt::format("{}", n));
  if (auto r = put->run(); !r) return Err(KvError::from_sqlite(r.error()));
  if (auto r = tx->commit(); !r) return Err(KvError::from_sqlite(r.error()));
  return n;
}

}  // namespace

Result<std::shared_ptr<KeyValueDatabase>, KvError> KeyValueDatabase::open(const std::string& path,
                                                                          std::uint32_t columns) {
  if (columns == 0) return Err(KvError{KvError::Kind::NoSuchColumn, 0, "a database needs at least one column"});
  // kOpenNoMutex turns off SQLite's own per-connection locking, so mutex_ is what keeps threads
  // apart on this connection.
  auto db = sqlite::Database::open(path, sqlite::kOpenReadWrite | sqlite::kOpenCreate | sqlite::kOpenNoMutex);
  if (!db) return Err(KvError::from_sqlite(db.error()));
  if (auto r = init_connection(*db); !r) return Err(r.error());
  auto n = init_schema(*db, columns);
  if (!n) return Err(n.error());
  // The constructor is private, so make_shared cannot reach it. The object gets the count from
  // init_schema, not the requested one, so the further columns of a wider file stay usable.
  return std::shared_ptr<KeyValueDatabase>(new KeyValueDatabase(path, std::move(*db), *n));
}

KeyValueDatabase::~KeyValueDatabase() = default;

Result<std::uint32_t, KvError> KeyValueDatabase::num_columns() const {
  std::lock_guard lock(mutex_);
  if (!db_.is_open()) return Err(KvError{KvError::Kind::Sqlite, 21, "database is closed"});
  return columns_;
}

Result<void, KvError> KeyValueDatabase::check_column(std::uint32_t col) const {
  if (col >= columns_)
    return Err(KvError{KvError::Kind::NoSuchColumn, 0, fmt::format("no such column: {} >= {}", col, columns_)});
  return {};
}

namespace {

// Every operation gives back the pages it read once it is done: a node keeps one connection per
// table open for its whole life, most of them used now and then, and each would otherwise keep
// its last pages cached in the heap. Declared after the lock and before the statements, so it
// runs once they are reset and before the lock is released.
class CachedPagesRelease {
 public:
  explicit CachedPagesRelease(sqlite::Database& db) : db_(db) {}
  ~CachedPagesRelease() { db_.release_cached_pages(); }
  CachedPagesRelease(const CachedPagesRelease&) = delete;
  CachedPagesRelease& operator=(const CachedPagesRelease&) = delete;

 private:
  sqlite::Database& db_;
};

}  // namespace

// Leaves the calling function with a KvError when a sqlite call fails, so it fits only functions
// whose Result carries a KvError. The do/while makes it one statement, which bind_prefix needs to
// use it under an if without braces.
#define KV_TRY(expr)                                                   \
  do {                                                                 \
    auto _r = (expr);                                                  \
    if (!_r) return Err(KvError::from_sqlite(_r.error()));             \
  } while (0)

namespace {

// The statement texts of a column table, "{}" standing for its name; in the order of Stmt.
constexpr std::array<std::string_view, 12> kColumnStatements{
    "SELECT 1 FROM {} WHERE [key] = ? LIMIT 1",
    "SELECT 1 FROM {} WHERE [key] LIKE ? ESCAPE '\\' LIMIT 1",
    "SELECT value FROM {} WHERE [key] = ? LIMIT 1",
    "SELECT key, value FROM {} WHERE [key] LIKE ? ESCAPE '\\' LIMIT 1",
    "INSERT OR REPLACE INTO {} ([key], value) VALUES(?, ?)",
    "DELETE FROM {} WHERE [key] = ?",
    "DELETE FROM {} WHERE [key] = ? RETURNING value",
    "DELETE FROM {} WHERE [key] LIKE ? ESCAPE '\\'",
    "SELECT key, value FROM {} WHERE [key] LIKE ? ESCAPE '\\'",
    "SELECT key, value FROM {}",
    "SELECT key FROM {} WHERE [key] LIKE ? ESCAPE '\\'",
    "SELECT key FROM {}",
};

}  // namespace

Result<sqlite::CachedStatement, KvError> KeyValueDatabase::statement(std::uint32_t col, Stmt which) {
  // A table name cannot be a bound parameter, so the number goes into the SQL text; this check
  // keeps it to the tables init_schema accounted for.
  if (auto c = check_column(col); !c) return Err(c.error());
  // The enum value is the index into kColumnStatements, so the two must change together. The
  // finished text is the same for each use of a column and statement, which lets the cache find it
  // again.
  auto stmt = db_.cached(
      fmt::format(fmt::runtime(kColumnStatements[static_cast<std::size_t>(which)]), column_table(col)));
  if (!stmt) return Err(KvError::from_sqlite(stmt.error()));
  return std::move(*stmt);
}

namespace {

// True means a row is ready to read, false that the statement has finished; a row's columns must
// be read before the next step.
Result<bool, KvError> step_row(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return Err(KvError::from_sqlite(row.error()));
  return *row;
}

// Column 0 of a row as a key; a stored key text that does not read back is reported, not skipped.
Result<Bytes, KvError> key_column(const sqlite::Statement& stmt) {
  auto key = key_from_text(stmt.column_text(0));
  if (!key) return Err(KvError{KvError::Kind::CorruptKey, 0, stmt.column_text(0)});
  return std::move(*key);
}

// Every row of a scan, handed to `take` in order.
template <class Take>
Result<void, KvError> each_row(sqlite::Statement& stmt, Take&& take) {
  // Stops at the first failing step or the first error from take; rows handed over before that are
  // not taken back.
  for (;;) {
    auto row = step_row(stmt);
    if (!row) return Err(row.error());
    if (!*row) return {};
    if (auto r = take(stmt); !r) return r;
  }
}

// A column statement with its one parameter bound to a key's text, written through `scratch`.
Result<sqlite::CachedStatement, KvError> bind_key(Result<sqlite::CachedStatement, KvError> stmt, ByteView key,
                                                  std::string& scratch) {
  // Takes the Result of statement() as it is, so a bad column or a failed prepare passes through
  // and callers test once.
  if (!stmt) return Err(stmt.error());
  key_to_text_into(key, scratch);
  KV_TRY((*stmt)->bind_text(1, scratch));
  return std::move(*stmt);
}

// A column statement with its one parameter bound to a prefix pattern where a prefix is given.
Result<sqlite::CachedStatement, KvError> bind_prefix(Result<sqlite::CachedStatement, KvError> stmt,
                                                     std::optional<ByteView> prefix) {
  if (!stmt) return Err(stmt.error());
  if (prefix) KV_TRY((*stmt)->bind_text(1, prefix_pattern(*prefix)));
  return std::move(*stmt);
}

}  // namespace

Result<std::optional<Bytes>, KvError> KeyValueDatabase::get(std::uint32_t col, ByteView key) {
  std::lock_guard lock(mutex_);
  const CachedPagesRelease release(db_);
  auto stmt = bind_key(statement(col, Stmt::Get), key, key_text_);
  if (!stmt) return Err(stmt.error());
  auto row = step_row(**stmt);
  if (!row) return Err(row.error());
  // An empty optional means there is no such key; a key stored with an empty value still comes
  // back as a present one.
  if (!*row) return std::optional<Bytes>{};
  return std::optional<Bytes>{(*stmt)->column_blob(0)};
}

Result<bool, KvError> KeyValueDatabase::has_key(std::uint32_t col, ByteView key) {
  std::lock_guard lock(mutex_);
  const CachedPagesRelease release(db_);
  auto stmt = bind_key(statement(col, Stmt::HasKey), key, key_text_);
  if (!stmt) return Err(stmt.error());
  return step_row(**stmt);
}

Result<bool, KvError> KeyValueDatabase::has_prefix(std::uint32_t col, ByteView prefix) {
  std::lock_guard lock(mutex_);
  const CachedPagesRelease release(db_);
  auto stmt = bind_prefix(statement(col, Stmt::HasPrefix), prefix);
  if (!stmt) return Err(stmt.error());
  return step_row(**stmt);
}

// The SQL gives no ORDER BY, so "first" is whichever matching row SQLite returns; callers cannot
// count on the smallest key.
Result<std::optional<std::pair<Bytes, Bytes>>, KvError> KeyValueDatabase::first_with_prefix(std::uint32_t col,
                                                                                            ByteView prefix) {
  std::lock_guard lock(mutex_);
  const CachedPagesRelease release(db_);
  auto stmt = bind_prefix(statement(col, Stmt::FirstWithPrefix), prefix);
  if (!stmt) return Err(stmt.error());
  auto row = step_row(**stmt);
  if (!row) return Err(row.error());
  if (!*row) return std::optional<std::pair<Bytes, Bytes>>{};
  auto key = key_column(**stmt);
  if (!key) return Err(key.error());
  return std::optional<std::pair<Bytes, Bytes>>{std::pair{std::move(*key), (*stmt)->column_blob(1)}};
}

Result<std::optional<Bytes>, KvError> KeyValueDatabase::delete_and_return(std::uint32_t col, ByteView key) {
  std::lock_guard lock(mutex_);
  const CachedPagesRelease release(db_);
  auto stmt = bind_key(statement(col, Stmt::DeleteReturning), key, key_text_);
  if (!stmt) return Err(stmt.error());
  auto row = step_row(**stmt);
  if (!row) return Err(row.error());
  // Stays empty when the key was absent, in which case the delete changes nothing and still
  // succeeds.
  std::optional<Bytes> old;
  if (*row) old = (*stmt)->column_blob(0);
  // RETURNING rows are produced before the delete completes; finish the statement.
  KV_TRY((*stmt)->run());
  return old;
}

// Builds the whole list under the lock, in no promised order. One unreadable key fails the call
// and drops what was gathered, so a caller does not take a partial list for the full one.
Result<std::vector<Bytes>, KvError> KeyValueDatabase::keys(std::uint32_t col, std::optional<ByteView> prefix) {
  std::lock_guard lock(mutex_);
  const CachedPagesRelease release(db_);
  auto stmt = bind_prefix(statement(col, prefix ? Stmt::KeysPrefix : Stmt::Keys), prefix);
  if (!stmt) return Err(stmt.error());
  std::vector<Bytes> out;
  auto r = each_row(**stmt, [&](const sqlite::Statement& row) -> Result<void, KvError> {
    auto key = key_column(row);
    if (!key) return Err(key.error());
    out.push_back(std::move(*key));
    return {};
  });
  if (!r) return Err(r.error());
  return out;
}

Result<std::vector<std::pair<Bytes, Bytes>>, KvError> KeyValueDatabase::entries(std::uint32_t col,
                                                                                  std::optional<ByteView> prefix) {
  std::lock_guard lock(mutex_);
  const CachedPagesRelease release(db_);
  // Statement and binding must agree: the pattern is bound only when a prefix is given, and only
  // the EntriesPrefix text has a parameter to take it.
  auto stmt = bind_prefix(statement(col, prefix ? Stmt::EntriesPrefix : Stmt::Entries), prefix);
  if (!stmt) return Err(stmt.error());
  std::vector<std::pair<Bytes, Bytes>> out;
  auto r = each_row(**stmt, [&](const sqlite::Statement& row) -> Result<void, KvError> {
    auto key = key_column(row);
    if (!key) return Err(key.error());
    out.emplace_back(std::move(*key), row.column_blob(1));
    return {};
  });
  if (!r) return Err(r.error());
  return out;
}

// Runs one operation inside the transaction that write has begun, with its lock held; outside one,
// each statement would commit by itself. Deleting a key or prefix that matches nothing succeeds.
Result<void, KvError> KeyValueDatabase::apply(const DBOp& op) {
  switch (op.kind) {
    case DBOp::Kind::Insert: {
      // OR REPLACE on the UNIQUE key drops an existing row and inserts a new one, so the row gets
      // a new id and the later of two puts in a batch wins.
      auto stmt = bind_key(statement(op.col, Stmt::Put), op.key, key_text_);
      if (!stmt) return Err(stmt.error());
      KV_TRY((*stmt)->bind_blob(2, op.value));
      KV_TRY((*stmt)->run());
      return {};
    }
    case DBOp::Kind::Delete: {
      auto stmt = bind_key(statement(op.col, Stmt::Delete), op.key, key_text_);
      if (!stmt) return Err(stmt.error());
      KV_TRY((*stmt)->run());
      return {};
    }
    case DBOp::Kind::DeletePrefix: {
      auto stmt = bind_prefix(statement(op.col, Stmt::DeletePrefix), ByteView(op.key));
      if (!stmt) return Err(stmt.error());
      KV_TRY((*stmt)->run());
      return {};
    }
  }
  return {};
}

Result<void, DBTransactionError> KeyValueDatabase::write(DBTransaction batch) {
  std::lock_guard lock(mutex_);
  const CachedPagesRelease release(db_);
  // Deferred means SQLite takes no lock until the first statement needs one. An empty batch just
  // begins and commits.
  auto tx = sqlite::Transaction::begin(db_, sqlite::TransactionMode::Deferred);
  if (!tx) return Err(DBTransactionError{KvError::from_sqlite(tx.error()), std::move(batch)});
  std::size_t index = 0;
  for (const auto& op : batch.ops) {
    ++index;
    // The index counts from 1, so 0 can mean that no failure is set. With 2 set and three
    // operations, the first is applied and then rolled back, and the other two do not run.
    if (fail_write_at_ != 0 && index == fail_write_at_) {
      // Cleared before returning, so a retry of the same batch goes through to SQLite.
      fail_write_at_ = 0;
      (void)tx->rollback();
      return Err(DBTransactionError{KvError::io(EIO, "injected write failure"), std::move(batch)});
    }
    if (auto r = apply(op); !r) {
      (void)tx->rollback();
      // The loop's op refers into batch, so the batch is moved out only here, once op is no longer
      // used.
      return Err(DBTransactionError{r.error(), std::move(batch)});
    }
  }
  // The commit itself can fail, for instance on a full disk; the rollback then ends the
  // transaction, so that the next write can begin its own.
  if (auto r = tx->commit(); !r) {
    (void)tx->rollback();
    return Err(DBTransactionError{KvError::from_sqlite(r.error()), std::move(batch)});
  }
  return {};
}

Result<void, KvError> KeyValueDatabase::cleanup() {
  std::lock_guard lock(mutex_);
  // Moves what the write-ahead log holds into the main file, then cuts the log to zero bytes.
  auto r = db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!r) return Err(KvError::from_sqlite(r.error()));
  return {};
}

// Counting restarts with each batch, so a batch shorter than n is not failed and leaves the
// setting for a later one; 0 turns it off.
void KeyValueDatabase::inject_write_failure_at(std::size_t n) {
  std::lock_guard lock(mutex_);
  fail_write_at_ = n;
}

}  // namespace brisel
