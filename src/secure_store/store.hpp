#pragma once
// The secure-state store: secure-state.db (SQLite, WAL, every payload row sealed), the key file
// secure-state.key and the readiness marker secure-state.ready. Opening creates, migrates and
// checks the database; the transaction helpers and the error-text form are shared by every
// operation of the store. The store belongs to one thread (the UI thread) for its whole life.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "brisel-tools/src/sqlite/sqlite.hpp"
#include "src/secure_store/sealing.hpp"

namespace zantle::secure_store {

namespace sqlite = brisel::sqlite;

template <class T>
using StoreResult = brisel::Result<T, std::string>;

inline constexpr std::int32_t kSchemaVersion = 7;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::string_view kDatabaseFileName = "secure-state.db";
inline constexpr std::string_view kKeyFileName = "secure-state.key";
inline constexpr std::string_view kMarkerFileName = "secure-state.ready";
inline constexpr std::string_view kReadyMarker = "ZANTLE-SECURE-STATE-READY-V1\n";
// Sealed in the key-check row of every store; fixed forever.
inline constexpr std::string_view kKeyCheckText = "ZANTLE-SECURE-STATE-KEY-CHECK-V1:intact";
static_assert(kKeyCheckText.size() == 39);
static_assert(kReadyMarker.size() == 29);

// What a connection keeps of what it read and wrote (connection_memory.hpp): matched against the
// rows' nonces before each use, wiped when dropped.
struct ConnectionMemory;
struct ConnectionMemoryDrop {
  void operator()(ConnectionMemory* memory) const noexcept;
};

// The open store: its 32-byte key and its single connection.
struct SecureStore {
  SecretBytes key;
  sqlite::Database db;
  std::unique_ptr<ConnectionMemory, ConnectionMemoryDrop> memory{};
};

// "<context>: <the SQLite error's own text>".
std::string describe_store_error(std::string_view context, const sqlite::Error& error);

// Transactions. "Inside a transaction" is SQLite's autocommit flag being off.
sqlite::SqlResult<void> begin_store_transaction(sqlite::Database& db);  // "BEGIN IMMEDIATE"
// COMMIT; when still inside a transaction afterwards, ROLLBACK (result ignored). COMMIT's result.
sqlite::SqlResult<void> commit_store_transaction(sqlite::Database& db);
// ROLLBACK; when still inside afterwards, one more ROLLBACK (ignored). The first one's result.
sqlite::SqlResult<void> rollback_store_transaction(sqlite::Database& db);
// ROLLBACK when inside a transaction, result ignored.
void rollback_store_if_open(sqlite::Database& db);

// The statement batch that creates `version` (1 to 7) from the version before it.
std::string_view secure_state_migration_script(int version);

// The marker's path: the database path with its extension replaced by "ready".
std::filesystem::path readiness_marker_path(const std::filesystem::path& database_path);

// Opens (creating and migrating when needed) with a store key already read from or written to
// the key file. The key is zeroed on every failure.
StoreResult<SecureStore> open_secure_state_database_with_key(const std::filesystem::path& database_path,
                                                             SecretBytes key);

// ---- statements shared by the store's operations ----

// A statement parameter: a blob (tags, nonces, ciphertexts), a 64-bit integer or NULL.
using SqlParam = std::variant<ByteView, std::int64_t, std::nullptr_t>;

// Prepares, requires exactly as many declared parameters as given (no run otherwise), binds ?1..,
// runs; the number of changed rows.
sqlite::SqlResult<std::int64_t> execute_store_statement(sqlite::Database& db, std::string_view sql,
                                                        std::span<const SqlParam> params);
inline sqlite::SqlResult<std::int64_t> execute_store_statement(sqlite::Database& db, std::string_view sql,
                                                               std::initializer_list<SqlParam> params) {
  return execute_store_statement(db, sql, std::span<const SqlParam>(params.begin(), params.size()));
}

// Strict column reads: a value of another storage class is an error.
sqlite::SqlResult<Bytes> read_blob_column(const sqlite::Statement& stmt, int index);
sqlite::SqlResult<std::int64_t> read_integer_column(const sqlite::Statement& stmt, int index);
sqlite::SqlResult<std::string> read_text_column(const sqlite::Statement& stmt, int index);

// Reads the current row's columns 0, 1, ... into `out...` in order, each a blob (Bytes) or an
// integer (std::int64_t). The first column that cannot be read fails, worded with `context`; it
// and the columns after it are left unassigned.
template <class... Out>
StoreResult<void> read_store_columns(const sqlite::Statement& stmt, std::string_view context, Out&... out) {
  static_assert(((std::is_same_v<Out, Bytes> || std::is_same_v<Out, std::int64_t>) && ...),
                "columns are read as blobs or integers");
  int index = 0;
  std::optional<std::string> fault;
  auto read_one = [&](auto& slot) {
    if (fault) return;
    auto r = [&] {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(slot)>, Bytes>) {
        return read_blob_column(stmt, index);
      } else {
        return read_integer_column(stmt, index);
      }
    }();
    if (r) {
      slot = std::move(*r);
    } else {
      fault = describe_store_error(context, r.error());
    }
    ++index;
  };
  (read_one(out), ...);
  if (fault) return brisel::Err(std::move(*fault));
  return {};
}

// Binds the parameters of a prepared statement after checking their count.
sqlite::SqlResult<void> bind_store_params(sqlite::Statement& stmt, std::span<const SqlParam> params);

// Prepares and binds a query; failures worded with the preparing and the binding context.
StoreResult<sqlite::Statement> prepare_store_query(sqlite::Database& db, std::string_view sql,
                                                   std::span<const SqlParam> params, std::string_view prepare_context,
                                                   std::string_view bind_context);
inline StoreResult<sqlite::Statement> prepare_store_query(sqlite::Database& db, std::string_view sql,
                                                          std::initializer_list<SqlParam> params,
                                                          std::string_view prepare_context,
                                                          std::string_view bind_context) {
  return prepare_store_query(db, sql, std::span<const SqlParam>(params.begin(), params.size()), prepare_context,
                             bind_context);
}

// One-row queries that always return a row (counts, EXISTS): the first column(s) as integers.
sqlite::SqlResult<std::int64_t> query_store_count(sqlite::Database& db, std::string_view sql,
                                                  std::initializer_list<SqlParam> params);
sqlite::SqlResult<std::pair<std::int64_t, std::int64_t>> query_store_count_pair(sqlite::Database& db,
                                                                                std::string_view sql,
                                                                                std::initializer_list<SqlParam> params);

}  // namespace zantle::secure_store
