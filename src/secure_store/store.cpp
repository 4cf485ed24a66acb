/*
 * Opens an encrypted SQLite store and supplies the statement, column and transaction helpers that
 * work on it. Opening runs in a fixed order: key length, folder, connection settings, version
 * check, write-ahead logging, migrations, integrity and key check, and last the marker file. The
 * version check comes before the first step that can change an existing database, and the marker
 * after the key has been proven. Failures travel upward as values: the low-level helpers return
 * SQLite errors, and the opening steps turn them into a sentence with a context in front. The
 * connection is the shared state, so a transaction left open by one helper would block the next.
 */
#include "src/secure_store/store.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "brisel-tools/src/private_paths.hpp"
#include "platform/src/private_files.hpp"
#include "src/secure_store/sealing.hpp"

namespace zantle::secure_store {

namespace {

// Both codes are put into errors raised by this code itself, so a caller handles a wrong parameter
// count or column type like an error from SQLite.
constexpr int kSqliteRange = 25;     // SQLITE_RANGE: wrong parameter count
constexpr int kSqliteMismatch = 20;  // SQLITE_MISMATCH: a column of another storage class

using brisel::Err;

// The scripts that reach each version from the one before; each ends by setting the version.
constexpr std::array<std::string_view, 7> kMigrationScripts = {
    "CREATE TABLE messages ( conversation_tag BLOB NOT NULL, event_tag BLOB NOT NULL, nonce BLOB NOT NULL, "
    "ciphertext BLOB NOT NULL, PRIMARY KEY(conversation_tag, event_tag) ) WITHOUT ROWID;"
    "CREATE TABLE mls_state ( conversation_tag BLOB PRIMARY KEY, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL ) "
    "WITHOUT ROWID;"
    "CREATE TABLE processed_events ( conversation_tag BLOB NOT NULL, event_tag BLOB NOT NULL, "
    "PRIMARY KEY(conversation_tag, event_tag) ) WITHOUT ROWID;"
    "CREATE TABLE store_key_check ( id INTEGER PRIMARY KEY CHECK(id = 1), nonce BLOB NOT NULL, ciphertext BLOB NOT "
    "NULL ) WITHOUT ROWID;"
    "PRAGMA user_version = 1;",

    "CREATE TABLE mls_provider_state ( id INTEGER PRIMARY KEY CHECK(id = 1), nonce BLOB NOT NULL, ciphertext BLOB "
    "NOT NULL ) WITHOUT ROWID;"
    "PRAGMA user_version = 2;",

    "CREATE TABLE delivery_outbox ( peer_tag BLOB NOT NULL, conversation_tag BLOB NOT NULL, event_tag BLOB NOT NULL, "
    "slot INTEGER NOT NULL CHECK(slot >= 0 AND slot < 64), expires_at INTEGER NOT NULL, attempts INTEGER NOT NULL "
    "CHECK(attempts >= 0), next_attempt_at INTEGER NOT NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, "
    "PRIMARY KEY(peer_tag, slot), UNIQUE(peer_tag, event_tag) ) WITHOUT ROWID;"
    "CREATE INDEX delivery_outbox_due ON delivery_outbox(next_attempt_at, expires_at);"
    "CREATE TABLE delivery_inbox ( peer_tag BLOB NOT NULL, conversation_tag BLOB NOT NULL, event_tag BLOB NOT NULL, "
    "sequence INTEGER NOT NULL CHECK(sequence > 0), received_at INTEGER NOT NULL, status INTEGER NOT NULL "
    "CHECK(status IN (1, 2)), nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, PRIMARY KEY(peer_tag, event_tag), "
    "UNIQUE(peer_tag, conversation_tag, sequence) ) WITHOUT ROWID;"
    "CREATE INDEX delivery_inbox_order ON delivery_inbox(peer_tag, conversation_tag, sequence);"
    "CREATE TABLE delivery_send_rate ( peer_tag BLOB NOT NULL, sent_at INTEGER NOT NULL );"
    "CREATE INDEX delivery_send_rate_window ON delivery_send_rate(peer_tag, sent_at);"
    "PRAGMA user_version = 3;",

    "CREATE TABLE conversation_history ( active_conversation_tag BLOB NOT NULL, archived_conversation_tag BLOB NOT "
    "NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, PRIMARY KEY(active_conversation_tag, "
    "archived_conversation_tag), CHECK(active_conversation_tag <> archived_conversation_tag) ) WITHOUT ROWID;"
    "CREATE INDEX conversation_history_archived ON conversation_history(archived_conversation_tag);"
    "PRAGMA user_version = 4;",

    "CREATE TABLE pending_messages ( queue_order INTEGER PRIMARY KEY, owner_tag BLOB NOT NULL, peer_tag BLOB NOT "
    "NULL, scope_tag BLOB NOT NULL, event_tag BLOB NOT NULL, conversation_tag BLOB NOT NULL, nonce BLOB NOT NULL, "
    "ciphertext BLOB NOT NULL, UNIQUE(scope_tag, event_tag) );"
    "CREATE INDEX pending_messages_owner ON pending_messages(owner_tag);"
    "CREATE INDEX pending_messages_peer ON pending_messages(peer_tag);"
    "CREATE INDEX pending_messages_conversation ON pending_messages(conversation_tag);"
    "CREATE TABLE pending_message_receipts ( scope_tag BLOB NOT NULL, event_tag BLOB NOT NULL, digest_tag BLOB NOT "
    "NULL, conversation_tag BLOB NOT NULL, PRIMARY KEY(scope_tag, event_tag) ) WITHOUT ROWID;"
    "CREATE INDEX pending_message_receipts_conversation ON pending_message_receipts(conversation_tag);"
    "PRAGMA user_version = 5;",

    "CREATE TABLE messaging_owner ( id INTEGER PRIMARY KEY CHECK(id = 1), nonce BLOB NOT NULL, ciphertext BLOB NOT "
    "NULL ) WITHOUT ROWID;"
    "PRAGMA user_version = 6;",

    // Each processed mark keeps its packet's expiry and goes once it has passed (a packet past its
    // expiry is never taken in as current again), so a contact's traffic cannot grow the ledger for
    // good; a mark without one (NULL) is kept. The marks made before carry no expiry: each stands
    // for a packet taken in before now, which expired at the latest a packet lifetime (604,800 s)
    // and the allowed clock lead (300 s) from now.
    // An outbox row that fails its checks is moved aside into delivery_outbox_damaged, where it no
    // longer holds one of its peer's slots and stays, untouched, for inspection.
    "ALTER TABLE processed_events ADD COLUMN expires_at INTEGER;"
    "UPDATE processed_events SET expires_at = CAST(strftime('%s', 'now') AS INTEGER) + 604800 + 300;"
    "CREATE INDEX processed_events_expiry ON processed_events(expires_at);"
    "CREATE TABLE delivery_outbox_damaged ( peer_tag BLOB NOT NULL, conversation_tag BLOB NOT NULL, event_tag BLOB "
    "NOT NULL, slot INTEGER NOT NULL, expires_at INTEGER, attempts INTEGER, next_attempt_at INTEGER, nonce BLOB, "
    "ciphertext BLOB, set_aside_at INTEGER NOT NULL, reason TEXT NOT NULL );"
    "PRAGMA user_version = 7;",
};

// Folds only A to Z and ignores the locale, which is enough for SQLite keywords: "WAL" equals
// "wal". Other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal lengths are required first, so the loop can index b with a's positions.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Declared early because first_row needs it and the definition stands further down. Both unnamed
// namespace blocks of one source file are the same namespace, so this is the same function.
sqlite::SqlResult<sqlite::Statement> one_row(sqlite::Database& db, std::string_view sql,
                                             std::initializer_list<SqlParam> params);
sqlite::SqlResult<sqlite::Statement> first_row(sqlite::Database& db, std::string_view sql) {
  return one_row(db, sql, {});
}

// The value is returned by itself and the statement ends with this call, so no open read lingers.
// That matters for the journal mode, which SQLite won't change while a statement is still active.
sqlite::SqlResult<std::string> single_text(sqlite::Database& db, std::string_view sql) {
  auto stmt = first_row(db, sql);
  if (!stmt) return Err(stmt.error());
  return read_text_column(*stmt, 0);
}

// Fails on a value that is not stored as an integer, instead of letting SQLite convert it.
sqlite::SqlResult<std::int64_t> single_integer(sqlite::Database& db, std::string_view sql) {
  auto stmt = first_row(db, sql);
  if (!stmt) return Err(stmt.error());
  return read_integer_column(*stmt, 0);
}

// The form is known only at run time, so fmt cannot check it while compiling; a malformed one
// would throw here. Each form passed in has one {} for the version.
std::string migration_text(const char* form, int version) { return fmt::format(fmt::runtime(form), version); }

// Runs one step of the migration (version `target` from target-1) in its own transaction.
StoreResult<void> migrate_to(SecureStore& store, int target) {
  auto& db = store.db;
  // Version 1 differs in two ways: its messages carry no version number, and it also writes the
  // key-check row.
  const bool first = target == 1;
  if (auto r = begin_store_transaction(db); !r) {
    rollback_store_if_open(db);
    return Err(describe_store_error(
        first ? "Could not begin secure-state schema migration"
              : migration_text("Could not begin secure-state schema version {} migration", target),
        r.error()));
  }
  // Version 1 is at index 0, so target 7 runs script 6. The script sets user_version inside the
  // transaction, so tables and version become durable together; after a crash the file still says
  // target - 1 and the step can run again.
  if (auto r = db.exec(kMigrationScripts[static_cast<std::size_t>(target - 1)]); !r) {
    rollback_store_if_open(db);
    return Err(describe_store_error(migration_text("Could not create secure-state schema version {}", target),
                                    r.error()));
  }
  // The key-check row goes into the same transaction as the first tables. A database therefore
  // can't be left at version 1 without the row that check_integrity_and_key later reads.
  if (first) {
    auto sealed = seal_secure_state_record(store.key, {kind::kKeyCheck, {}, std::nullopt}, text_bytes(kKeyCheckText));
    if (!sealed) {
      rollback_store_if_open(db);
      return Err(sealed.error());
    }
    // The id is fixed at 1, the one value the table's CHECK allows, so there can be one such row
    // at most. Both views point into sealed, which outlives the call.
    auto r = execute_store_statement(db, "INSERT INTO store_key_check (id, nonce, ciphertext) VALUES (1, ?1, ?2)",
                                     {ByteView(sealed->nonce), ByteView(sealed->ciphertext)});
    if (!r) {
      rollback_store_if_open(db);
      return Err(describe_store_error("Could not initialize the secure-state key check", r.error()));
    }
  }
  if (auto r = commit_store_transaction(db); !r) {
    // commit_store_transaction has already tried to roll back by now, so this does something only
    // if the transaction is still open.
    rollback_store_if_open(db);
    return Err(describe_store_error(
        first ? "Could not commit secure-state schema migration"
              : migration_text("Could not commit secure-state schema version {} migration", target),
        r.error()));
  }
  return {};
}

// These settings belong to the connection and not to the file, so each open has to apply them
// again. They run outside a transaction because SQLite ignores a change of foreign_keys inside
// one.
StoreResult<void> apply_settings(sqlite::Database& db) {
  struct Setting {
    std::string_view name, value, context;
  };
  static constexpr Setting kSettings[] = {
      {"foreign_keys", "ON", "Could not enable secure-state constraints"},
      {"secure_delete", "ON", "Could not enable secure local deletion"},
      {"temp_store", "MEMORY", "Could not keep secure-state temporary data in memory"},
      {"trusted_schema", "OFF", "Could not restrict the secure-state schema"},
      {"synchronous", "FULL", "Could not enable durable secure-state commits"},
  };
  for (const auto& s : kSettings) {
    // Run as a query: pragmas that answer with a row must be stepped to the end.
    auto stmt = db.prepare(fmt::format("PRAGMA {} = {}", s.name, s.value));
    if (!stmt) return Err(describe_store_error(s.context, stmt.error()));
    if (auto r = stmt->run(); !r) return Err(describe_store_error(s.context, r.error()));
  }
  return {};
}

StoreResult<void> enable_wal(sqlite::Database& db) {
  auto mode = single_text(db, "PRAGMA journal_mode");
  if (!mode) return Err(describe_store_error("Could not inspect secure-state journaling", mode.error()));
  // A database keeps WAL mode in its file, so usually just the first open has to switch; later
  // ones skip the write.
  if (!equals_ignoring_ascii_case(*mode, "wal")) {
    auto switched = single_text(db, "PRAGMA journal_mode = WAL");
    if (!switched) {
      return Err(describe_store_error("Could not enable secure-state write-ahead logging", switched.error()));
    }
    // SQLite answers with the mode now in force. A switch it could not make may come back as the
    // old mode, such as "delete", without an error, so the answer itself has to be compared.
    if (!equals_ignoring_ascii_case(*switched, "wal")) {
      return Err(std::string("SQLite did not enable write-ahead logging for secure state."));
    }
  }
  return {};
}

// Reads the version and refuses what this build must not touch, before anything (the journal
// mode included) writes to the file, so a refused database stays byte for byte as it was.
StoreResult<std::int32_t> check_schema_version(sqlite::Database& db) {
  auto version = single_integer(db, "PRAGMA user_version");
  if (!version) return Err(describe_store_error("Could not read the secure-state schema version", version.error()));
  // SQLite keeps user_version as a signed 32-bit number, so the narrowing loses nothing.
  const auto v = static_cast<std::int32_t>(*version);
  // With schema version 7, a file marked 8 is refused here; 7 and below go on.
  if (v > kSchemaVersion) {
    return Err(fmt::format(
        "The secure-state database uses newer schema version {}; it was preserved without modification.", v));
  }
  // A negative version was never written by this program: a schema of unknown origin.
  if (v < 0) return Err(std::string("The secure-state database has an unknown unversioned schema; it was preserved."));
  // Zero is SQLite's default, so it fits a new empty file as well as a database made by something
  // else. The table count tells them apart: with no tables, migration may start from nothing; with
  // one or more, the file is refused.
  if (v == 0) {
    auto tables = single_integer(
        db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    if (!tables) {
      return Err(describe_store_error("Could not inspect the unversioned secure-state database", tables.error()));
    }
    if (*tables != 0) {
      return Err(std::string("The secure-state database has an unknown unversioned schema; it was preserved."));
    }
  }
  return v;
}

StoreResult<void> migrate(SecureStore& store, std::int32_t from) {
  // From 0 this runs steps 1 to 7, from 5 only 6 and 7, and from 7 none. Each step commits by
  // itself, so if step 7 fails the file stays at version 6 and the next open carries on there.
  for (int target = from + 1; target <= kSchemaVersion; ++target) {
    if (auto r = migrate_to(store, target); !r) return r;
  }
  return {};
}

StoreResult<void> check_integrity_and_key(SecureStore& store) {
  auto& db = store.db;
  // A sound database gives the single row "ok". A damaged one may give several rows of findings;
  // only the first is read and shown in the message.
  auto quick = single_text(db, "PRAGMA quick_check");
  if (!quick) return Err(describe_store_error("Could not verify the secure-state database", quick.error()));
  if (*quick != "ok") {
    return Err(fmt::format("The secure-state database failed its integrity check ({}); the file was preserved.",
                           *quick));
  }
  // This needs the table made by version 1, so it must run after migrate. A missing row comes back
  // from first_row as an error, not as an empty result.
  auto stmt = first_row(db, "SELECT nonce, ciphertext FROM store_key_check WHERE id = 1");
  if (!stmt) return Err(describe_store_error("Could not read the secure-state key check", stmt.error()));
  auto nonce = read_blob_column(*stmt, 0);
  auto ciphertext = read_blob_column(*stmt, 1);
  if (!nonce) return Err(describe_store_error("Could not read the secure-state key check", nonce.error()));
  if (!ciphertext) return Err(describe_store_error("Could not read the secure-state key check", ciphertext.error()));
  // The record is described exactly as in migrate_to, with the same kind, an empty middle part and
  // no third value. Changing one side alone would separate existing stores from their key check.
  auto plain = open_secure_state_record(store.key, {kind::kKeyCheck, {}, std::nullopt}, *nonce, *ciphertext);
  if (!plain) return Err(std::string("The secure-state key did not authenticate; existing files were preserved."));
  const std::string_view opened(reinterpret_cast<const char*>(plain->data()), plain->size());
  // A record that opens must also hold the expected text, so changing kKeyCheckText would make
  // every existing store fail here.
  if (opened != kKeyCheckText) return Err(std::string("The secure-state key check failed; existing files were preserved."));
  return {};
}

StoreResult<void> settle_marker(const std::filesystem::path& marker) {
  // The result has three outcomes: true when the marker was created now, false when the name was
  // already taken, and an error when creation failed. Only the second goes on to read the file, so
  // an existing marker is never overwritten.
  auto created = platform::create_file_exclusive(marker, text_bytes(kReadyMarker), 0600);
  if (created && *created) return {};
  if (!created) {
    // The exclusive creation writes a temporary file first: any failure before the marker's name
    // appears is a failure to persist it; nothing half-written is left under the marker's name.
    return Err(fmt::format("Could not persist the secure-state initialization marker: {}", created.error().message));
  }
  // The limit is far above the marker's 29 bytes. A larger file is reported with EFBIG and counts
  // as a wrong marker, while other read failures keep their own message.
  auto existing = platform::read_file(marker, 4096);
  if (!existing) {
    if (existing.error().error_number == EFBIG) {
      return Err(std::string("The secure-state initialization marker is invalid; existing files were preserved."));
    }
    return Err(fmt::format("Could not verify the secure-state initialization marker: {}", existing.error().message));
  }
  const std::string_view content(reinterpret_cast<const char*>(existing->data()), existing->size());
  // The whole content must match, final newline included; a marker of 28 bytes without it is
  // refused.
  if (content != kReadyMarker) {
    return Err(std::string("The secure-state initialization marker is invalid; existing files were preserved."));
  }
  return {};
}

}  // namespace

std::string describe_store_error(std::string_view context, const sqlite::Error& error) {
  return fmt::format("{}: {}", context, error.message);
}

// IMMEDIATE takes the write lock at the start, so any waiting for another writer happens here. A
// plain BEGIN would ask for it at the first write, where a transaction that has already read can
// fail as busy halfway through.
sqlite::SqlResult<void> begin_store_transaction(sqlite::Database& db) { return db.exec("BEGIN IMMEDIATE"); }

sqlite::SqlResult<void> commit_store_transaction(sqlite::Database& db) {
  auto r = db.exec("COMMIT");
  // A failed COMMIT, for instance a busy one, can leave the transaction open, and the next BEGIN
  // would then fail. The caller still gets the COMMIT's own error.
  if (!db.is_autocommit()) (void)db.exec("ROLLBACK");
  return r;
}

sqlite::SqlResult<void> rollback_store_transaction(sqlite::Database& db) {
  auto r = db.exec("ROLLBACK");
  // SQLite reports an error for ROLLBACK when no transaction is open, so callers who can't be sure
  // of that use rollback_store_if_open.
  if (!db.is_autocommit()) (void)db.exec("ROLLBACK");
  return r;
}

void rollback_store_if_open(sqlite::Database& db) {
  // Some errors, such as a full disk, make SQLite roll back by itself. The autocommit flag shows
  // this, and the second ROLLBACK is then left out.
  if (!db.is_autocommit()) (void)db.exec("ROLLBACK");
}

std::string_view secure_state_migration_script(int version) {
  // Versions outside 1 to kSchemaVersion give an empty text. The check guards the index only while
  // kSchemaVersion equals the number of scripts, so both have to grow together.
  if (version < 1 || version > kSchemaVersion) return {};
  return kMigrationScripts[static_cast<std::size_t>(version - 1)];
}

std::filesystem::path readiness_marker_path(const std::filesystem::path& database_path) {
  auto marker = database_path;
  // "secure-state.db" becomes "secure-state.ready"; replace_extension adds the dot itself. A name
  // without an extension simply gains one.
  marker.replace_extension("ready");
  return marker;
}

StoreResult<SecureStore> open_secure_state_database_with_key(const std::filesystem::path& database_path,
                                                             SecretBytes key) {
  // Checked before anything touches the disk, so a key of the wrong length creates neither folder
  // nor database.
  if (key.size() != kStoreKeyBytes) {
    return Err(std::string("The protected secure-state key has an invalid length; it was preserved."));
  }
  const auto parent = database_path.parent_path();
  // A bare file name has an empty parent and means the current folder, so there is nothing to
  // create.
  if (!parent.empty()) {
    const std::error_code ec = brisel::create_private_folders(parent);
    if (ec) return Err(fmt::format("Could not create secure-state storage: {}", ec.message()));
  }
  // No URI flag: a path that starts with "file:" is a file name, never a set of options.
  auto db = sqlite::Database::open(database_path.string(),
                                   sqlite::kOpenReadWrite | sqlite::kOpenCreate | sqlite::kOpenNoMutex);
  if (!db) return Err(describe_store_error("Could not open the secure-state database", db.error()));
  // The store owns key and connection from here on, so every early return below destroys both. The
  // connection is opened without SQLite's own mutex, so two threads must not use it at once.
  SecureStore store{std::move(key), std::move(*db)};
  // Set before the first statement, so the steps below wait up to 5000 ms for another connection's
  // lock before they fail as busy.
  if (auto r = store.db.set_busy_timeout(kBusyTimeoutMs); !r) {
    return Err(describe_store_error("Could not open the secure-state database", r.error()));
  }
  if (auto r = apply_settings(store.db); !r) return Err(r.error());
  // The version found here is also the starting point for migrate below. A refusal returns before
  // enable_wal, the first call that may change the file.
  auto version = check_schema_version(store.db);
  if (!version) return Err(version.error());
  // Has to stand outside a transaction, since SQLite can't switch to WAL within one; migrate opens
  // its own transactions afterwards.
  if (auto r = enable_wal(store.db); !r) return Err(r.error());
  if (auto r = migrate(store, *version); !r) return Err(r.error());
  if (auto r = check_integrity_and_key(store); !r) return Err(r.error());
  // Comes last, so a newly written marker means that the database was migrated and its key check
  // passed. If this step fails, the open fails too, although the migrations stay committed.
  if (auto r = settle_marker(readiness_marker_path(database_path)); !r) return Err(r.error());
  // A returned local is moved, which is required here because the store holds a unique_ptr and
  // can't be copied. Its memory member is still null.
  return store;
}

// ---- statements ----

sqlite::SqlResult<void> bind_store_params(sqlite::Statement& stmt, std::span<const SqlParam> params) {
  // SQLite treats a parameter that was never bound as NULL, so one value too few would otherwise
  // run with wrong data. A number used twice, such as ?1 in two places, counts once.
  if (stmt.parameter_count() != static_cast<int>(params.size())) {
    return Err(sqlite::Error{kSqliteRange, kSqliteRange,
                             fmt::format("statement takes {} parameters, {} given", stmt.parameter_count(),
                                         params.size())});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] is bound to ?1.
    const int index = static_cast<int>(i) + 1;
    // The last branch covers nullptr, the one alternative left in the variant.
    auto r = std::holds_alternative<ByteView>(params[i])       ? stmt.bind_blob(index, std::get<ByteView>(params[i]))
             : std::holds_alternative<std::int64_t>(params[i]) ? stmt.bind_int64(index, std::get<std::int64_t>(params[i]))
                                                               : stmt.bind_null(index);
    if (!r) return r;
  }
  return {};
}

// The statement comes back bound but not yet stepped, so the caller fetches even the first row and
// deals with an empty result.
StoreResult<sqlite::Statement> prepare_store_query(sqlite::Database& db, std::string_view sql,
                                                   std::span<const SqlParam> params, std::string_view prepare_context,
                                                   std::string_view bind_context) {
  auto stmt = db.prepare(sql);
  if (!stmt) return Err(describe_store_error(prepare_context, stmt.error()));
  if (auto r = bind_store_params(*stmt, params); !r) return Err(describe_store_error(bind_context, r.error()));
  return std::move(*stmt);
}

sqlite::SqlResult<std::int64_t> execute_store_statement(sqlite::Database& db, std::string_view sql,
                                                        std::span<const SqlParam> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return Err(stmt.error());
  if (auto r = bind_store_params(*stmt, params); !r) return Err(r.error());
  if (auto r = stmt->run(); !r) return Err(r.error());
  // Must be read directly after the run, before another statement changes it. SQLite updates this
  // number for INSERT, UPDATE and DELETE only, so after other statements it says nothing about
  // them.
  return static_cast<std::int64_t>(db.changes());
}

namespace {
// Gives texts such as "column 1 is not a blob"; columns are counted from 0, unlike parameters.
sqlite::Error mismatch(int index, std::string_view wanted) {
  return sqlite::Error{kSqliteMismatch, kSqliteMismatch, fmt::format("column {} is not {}", index, wanted)};
}
}  // namespace

sqlite::SqlResult<Bytes> read_blob_column(const sqlite::Statement& stmt, int index) {
  // The storage class is checked before the read because SQLite converts silently: a NULL would
  // come out as an empty blob and a number as its digits.
  if (stmt.column_storage_class(index) != sqlite::StorageClass::Blob) return Err(mismatch(index, "a blob"));
  return stmt.column_blob(index);
}

sqlite::SqlResult<std::int64_t> read_integer_column(const sqlite::Statement& stmt, int index) {
  // Without this check a NULL or a text such as "abc" would be read as 0 and pass for a real
  // value.
  if (stmt.column_storage_class(index) != sqlite::StorageClass::Integer) return Err(mismatch(index, "an integer"));
  return stmt.column_int64(index);
}

sqlite::SqlResult<std::string> read_text_column(const sqlite::Statement& stmt, int index) {
  // A stored number 12 would otherwise arrive as the text "12".
  if (stmt.column_storage_class(index) != sqlite::StorageClass::Text) return Err(mismatch(index, "text"));
  return stmt.column_text(index);
}

namespace {
// Prepares, binds and steps to the first row; no row is an error.
sqlite::SqlResult<sqlite::Statement> one_row(sqlite::Database& db, std::string_view sql,
                                             std::initializer_list<SqlParam> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return Err(stmt.error());
  if (auto r = bind_store_params(*stmt, std::span<const SqlParam>(params.begin(), params.size())); !r) {
    return Err(r.error());
  }
  auto row = stmt->step();
  if (!row) return Err(row.error());
  // Reports an empty result with the mismatch code, so callers can read columns without asking
  // whether a row exists.
  if (!*row) return Err(sqlite::Error{kSqliteMismatch, kSqliteMismatch, "query returned no rows"});
  // The statement is handed over still standing on its first row. While it lives, it can hold a
  // read open on the database, so callers keep it just long enough to read the columns.
  return std::move(*stmt);
}
}  // namespace

sqlite::SqlResult<std::int64_t> query_store_count(sqlite::Database& db, std::string_view sql,
                                                  std::initializer_list<SqlParam> params) {
  auto stmt = one_row(db, sql, params);
  if (!stmt) return Err(stmt.error());
  // COUNT gives 0 for an empty table and passes. SUM over no rows gives NULL, which is an error
  // here and not 0.
  return read_integer_column(*stmt, 0);
}

sqlite::SqlResult<std::pair<std::int64_t, std::int64_t>> query_store_count_pair(
    sqlite::Database& db, std::string_view sql, std::initializer_list<SqlParam> params) {
  auto stmt = one_row(db, sql, params);
  if (!stmt) return Err(stmt.error());
  // Both numbers come from one row of one statement, so they describe the same state of the
  // database; two separate queries could have a write between them.
  auto a = read_integer_column(*stmt, 0);
  if (!a) return Err(a.error());
  auto b = read_integer_column(*stmt, 1);
  if (!b) return Err(b.error());
  return std::pair{*a, *b};
}

}  // namespace zantle::secure_store
