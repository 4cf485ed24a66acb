/*
 * Wraps SQLite connections, prepared statements and transactions in owning types that hand
 * failures back as Error values. A Database opens the connection and compiles SQL into Statements,
 * which are bound, stepped and then read column by column. A borrowed statement leaves the cache
 * of its Database and comes back through give_back when the CachedStatement is destroyed, so the
 * Database object has to outlive it. A Transaction points at its Database in the same way. Moving
 * a handle type clears the source's pointer, so each handle is released once.
 */
#include "brisel-tools/src/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "brisel-tools/src/private_paths.hpp"

namespace brisel::sqlite {

namespace {

// SQLite keeps the primary code in the low byte: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff gives 5
// (SQLITE_BUSY). The extended code and the message belong to the connection's latest call, so this
// must run before another call on that connection replaces them.
Error error_of(sqlite3* db, int rc) {
  Error e;
  e.code = rc & 0xff;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.message = msg ? msg : sqlite3_errstr(rc);
  return e;
}

}  // namespace

std::string Error::to_string() const { return fmt::format("{} (code {})", message, extended_code); }

std::string Error::debug_string() const {
  return fmt::format("SqliteFailure {{ code: {}, extended_code: {}, message: \"{}\" }}", code, extended_code,
                     message);
}

bool Error::is_nomem() const { return code == SQLITE_NOMEM; }
// error_of has masked the code, so extended variants of both codes match as well.
bool Error::is_busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// ---- Statement

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
  other.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be finalized before its pointer is overwritten, or it would
    // leak.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
    other.db_ = nullptr;
  }
  return *this;
}

SqlResult<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return Err(error_of(db_, rc));
  return {};
}

SqlResult<void> Statement::bind_text(int index, std::string_view text) {
  // The length is passed along, so the view needs no terminating NUL.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<void> Statement::bind_blob(int index, ByteView bytes) {
  // A zero-length blob must still bind as a blob, not NULL.
  static const std::uint8_t empty = 0;
  // An empty view may carry a null pointer, which SQLite binds as NULL whatever the length. The
  // static byte only supplies an address; with length 0 it is not read.
  const void* data = bytes.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(bytes.data());
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqlResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(error_of(db_, rc));
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    // The first failure ends the loop. The statement is not reset here, so its bindings stay until
    // reset().
    if (!r) return Err(r.error());
    if (!*r) return {};
  }
}

Bytes Statement::column_blob(int index) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  // The size is asked for after the pointer, because fetching the value may convert it and change
  // its length. SQLite owns the memory and may free it at the next step, hence the copy below.
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p || n <= 0) return {};
  return Bytes(p, p + n);
}

std::string Statement::column_text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  // NULL and empty text both end here; column_is_null() tells them apart.
  if (!p || n <= 0) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

StorageClass Statement::column_storage_class(int index) const {
  // The enumerators equal SQLite's type codes, so a cast is enough. Read this before column_text()
  // or column_blob(), since a conversion leaves the reported type undefined.
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, index));
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

int Statement::parameter_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values; without this the next user of a cached statement would
  // inherit them.
  sqlite3_clear_bindings(stmt_);
}

// ---- CachedStatement

CachedStatement::~CachedStatement() {
  // After a move both members are empty, so only the last holder returns the statement.
  if (stmt_ && db_) db_->give_back(std::move(sql_), std::move(stmt_));
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : db_(other.db_), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {
  other.db_ = nullptr;
}

// ---- Database

Database::~Database() { close(); }

// A CachedStatement still out keeps pointing at the moved-from object. On return it finds that
// object closed, and give_back finalizes the statement instead of storing it.
Database::Database(Database&& other) noexcept
    : db_(other.db_), cache_capacity_(other.cache_capacity_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Finalizes this object's own cached statements and closes its connection before the new ones
    // take their place.
    close();
    db_ = other.db_;
    cache_capacity_ = other.cache_capacity_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

void Database::close() {
  cache_.clear();
  if (db_) {
    // The v2 call tolerates statements that are still held elsewhere: SQLite frees the connection
    // once the last of them is finalized. A second close() finds a null pointer and does nothing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

namespace {

// Process-wide settings, made once before the library starts (it refuses them later, and then
// keeps its defaults). Without a bulk block, each connection's page cache holds the pages it has
// read rather than a block for 20 of them from its first read: a node keeps a connection open
// per table, most of them a few pages long.
void configure_library_once() {
  // Initialization of a static local runs once even when several threads open their first database
  // together; the others wait for it.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

// SQLite creates a database 0644 less the umask, and its journal, WAL and shared-memory files with
// the database file's own mode: a database made 0600 first keeps all of them private. Files left
// by an older build are narrowed too.
static SqlResult<void> make_database_files_private(const std::string& path, int flags) {
  // Acts only when the open may create a file and the path is a plain file name, not a URI or an
  // in-memory database.
  if ((flags & SQLITE_OPEN_CREATE) == 0 || (flags & (SQLITE_OPEN_MEMORY | SQLITE_OPEN_URI)) != 0) return {};
  if (path.empty() || path == ":memory:") return {};
  std::error_code ec = make_private_file(path);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (ec) break;
    // For "node.db" the names are "node.db-wal", "node.db-shm" and "node.db-journal". The loop
    // stops at the first failure, so ec still holds it below.
    ec = narrow_existing_file(path + suffix);
  }
  if (ec) return Err(Error{SQLITE_CANTOPEN, SQLITE_CANTOPEN, fmt::format("cannot make {} private: {}", path, ec.message())});
  return {};
}

SqlResult<Database> Database::open(const std::string& path, int flags) {
  configure_library_once();
  // Must come before sqlite3_open_v2, which would otherwise create the file with its own wider
  // mode.
  if (auto made = make_database_files_private(path, flags); !made) return Err(made.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. The error is copied out first
    // because its message lives in that handle, which must still be closed.
    Error e = error_of(db, rc);
    if (db) sqlite3_close_v2(db);
    return Err(std::move(e));
  }
  // From here on calls return extended codes, such as 517 where plain SQLITE_BUSY would be 5.
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Error Database::last_error() const { return error_of(db_, db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE); }

SqlResult<void> Database::exec(std::string_view sql) {
  if (!db_) return Err(Error{SQLITE_MISUSE, SQLITE_MISUSE, "database is closed"});
  // sqlite3_exec needs a NUL-terminated string, which a view does not promise. It stops at the
  // first failing statement; outside a transaction the earlier ones stay applied.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err(error_of(db_, rc));
  return {};
}

SqlResult<Statement> Database::prepare(std::string_view sql) {
  if (!db_) return Err(Error{SQLITE_MISUSE, SQLITE_MISUSE, "database is closed"});
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement in the text; with a null tail pointer the rest is ignored.
  // Text without a statement succeeds and gives a Statement whose valid() is false.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return Err(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

SqlResult<CachedStatement> Database::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    // Matches the exact text, so a difference in spacing or case is a miss.
    if (it->first == sql) {
      auto stmt = std::move(it->second);
      std::string key = std::move(it->first);
      // A borrowed statement is out of the cache, so two borrowers of the same SQL never share one
      // cursor: the second gets its own, and both may be stored later.
      cache_.erase(it);
      return CachedStatement(this, std::move(key), std::move(stmt));
    }
  }
  auto prepared = prepare(sql);
  if (!prepared) return Err(prepared.error());
  return CachedStatement(this, std::string(sql), std::make_unique<Statement>(std::move(*prepared)));
}

void Database::give_back(std::string sql, std::unique_ptr<Statement> stmt) {
  // With a closed database or capacity 0 the statement is finalized as the parameter goes away.
  if (!db_ || cache_capacity_ == 0) return;
  // Resetting now also ends any read the statement still has open, so it holds no lock while it
  // sits in the cache.
  stmt->reset();
  cache_.emplace_front(std::move(sql), std::move(stmt));
  while (cache_.size() > cache_capacity_) cache_.pop_back();
}

void Database::set_statement_cache_capacity(std::size_t capacity) {
  // A smaller capacity evicts the least recently returned statements at once, and 0 turns caching
  // off.
  cache_capacity_ = capacity;
  while (cache_.size() > cache_capacity_) cache_.pop_back();
}

SqlResult<std::optional<std::string>> Database::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return Err(stmt.error());
  auto row = stmt->step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<std::string>{};
  // A NULL in the first column gives an empty string, not the nullopt that means no row.
  return std::optional<std::string>{stmt->column_text(0)};
}

SqlResult<void> Database::set_busy_timeout(int milliseconds) {
  if (!db_) return Err(Error{SQLITE_MISUSE, SQLITE_MISUSE, "database is closed"});
  // Zero or a negative value turns waiting off, so a held lock fails at once.
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return Err(error_of(db_, rc));
  return {};
}

void Database::release_cached_pages() {
  if (db_) (void)sqlite3_db_release_memory(db_);
}

int Database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

bool Database::is_autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

// ---- Transaction

SqlResult<Transaction> Transaction::begin(Database& db, TransactionMode mode) {
  // Immediate takes the write lock here, so a busy database shows up at begin; Deferred puts that
  // off until a statement needs a lock.
  const char* sql = mode == TransactionMode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == TransactionMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  auto r = db.exec(sql);
  if (!r) return Err(r.error());
  // Keeps the address of db, so the Database must be neither moved nor destroyed while the
  // transaction is open.
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Transaction::~Transaction() {
  if (db_) (void)rollback();
}

SqlResult<void> Transaction::commit() {
  if (!db_) return Err(Error{21, 21, "transaction already ended"});
  auto r = db_->exec("COMMIT");
  if (!r) return r;  // still open: the destructor rolls back
  db_ = nullptr;
  return {};
}

SqlResult<void> Transaction::rollback() {
  if (!db_) return {};
  Database* db = db_;
  // Cleared before the statement runs, so the destructor does not try again if ROLLBACK fails.
  db_ = nullptr;
  return db->exec("ROLLBACK");
}

}  // namespace brisel::sqlite
