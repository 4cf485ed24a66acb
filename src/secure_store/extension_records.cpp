/*
 * Stores small encrypted records in an SQLite table, finding each row by two keyed tags instead of
 * by its plain scope and id. Writes enter through commit_extension_updates, which opens one
 * transaction and hands each update to apply_extension_batch; that step seals the rows and checks
 * the quota totals last, so it relies on the caller's rollback when it fails. Reads derive the
 * same tags, open the row and check that the decrypted record names the expected scope and id. The
 * connection carries shared state between calls: prepared statements, a bounded cache of tags, and
 * the quota totals. The last function works on another table, removing one queued delivery under
 * the same transaction pattern.
 */
#include "src/secure_store/extension_records.hpp"

#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "src/records/auxiliary.hpp"
#include "src/records/delivery.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/connection_memory.hpp"
#include "src/secure_store/pending_queue.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

// The two-column primary key is also the conflict target of the upsert in apply_extension_batch,
// and its leading column serves the listing by scope tag alone. Without the key that upsert would
// not prepare.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS m7_auxiliary (scope_tag BLOB NOT NULL, record_tag BLOB NOT NULL, nonce BLOB NOT "
    "NULL, ciphertext BLOB NOT NULL, PRIMARY KEY(scope_tag,record_tag))";

// The maximum counts bytes, not characters. Zero bytes are refused, which also lets
// kept_extension_record_tags use one as the separator between scope and id.
bool is_identifier(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && text.find('\0') == std::string_view::npos;
}

// The quota totals kept per connection, so a commit need not scan the whole table: a TEMP table
// (never in the database file) maintained by TEMP triggers on every row change this connection
// makes. Being ordinary rows of this connection, the figures roll back with a failed transaction.
// Changes committed by any other connection move `PRAGMA data_version`, and a figure recorded
// under another version is rebuilt from the table. (A trigger body may not name a schema; the
// figures' table exists only in temp, where the name resolves first.)
constexpr std::string_view kCreateUsageTable =
    "CREATE TEMP TABLE IF NOT EXISTS zantle_extension_usage (id INTEGER PRIMARY KEY CHECK(id = 0), rows INTEGER NOT "
    "NULL, bytes INTEGER NOT NULL, data_version INTEGER NOT NULL)";
// The update trigger leaves rows alone because an upsert that hits an existing row fires it
// instead of the insert trigger. Replacing a 100-byte ciphertext with one of 140 bytes thus adds
// 40 to bytes and 0 to rows. The lengths counted here must match those summed by
// extension_storage_usage, or a rebuild would change the totals.
constexpr std::string_view kCreateUsageTriggers =
    "CREATE TEMP TRIGGER IF NOT EXISTS zantle_extension_usage_insert AFTER INSERT ON main.m7_auxiliary BEGIN "
    "UPDATE zantle_extension_usage SET rows = rows + 1, bytes = bytes + length(new.ciphertext); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS zantle_extension_usage_delete AFTER DELETE ON main.m7_auxiliary BEGIN "
    "UPDATE zantle_extension_usage SET rows = rows - 1, bytes = bytes - length(old.ciphertext); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS zantle_extension_usage_update AFTER UPDATE ON main.m7_auxiliary BEGIN "
    "UPDATE zantle_extension_usage SET bytes = bytes - length(old.ciphertext) + length(new.ciphertext); END;";
// Yields the number of our triggers still present, 0 to 3, and the version the figures were
// recorded under. The -1 stands for a missing figures row, so that the comparison with the current
// version sends the caller to a rebuild.
constexpr std::string_view kUsageState =
    "SELECT (SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger' AND name IN "
    "('zantle_extension_usage_insert', 'zantle_extension_usage_delete', 'zantle_extension_usage_update')), "
    "COALESCE((SELECT data_version FROM temp.zantle_extension_usage WHERE id = 0), -1)";

// One row of integers from a statement the connection keeps prepared (the quota figures are read
// on every commit).
sqlite::SqlResult<std::pair<std::int64_t, std::int64_t>> cached_integers(sqlite::Database& db, std::string_view sql,
                                                                         int columns) {
  auto stmt = db.cached(sql);
  if (!stmt) return Err(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return Err(row.error());
  if (!*row) return Err(sqlite::Error{20, 20, "query returned no rows"});  // SQLITE_MISMATCH, as the store's own reads
  auto a = read_integer_column(**stmt, 0);
  if (!a) return Err(a.error());
  std::int64_t b = 0;
  // With a single column the second half of the pair stays 0 and must be ignored.
  if (columns > 1) {
    auto second = read_integer_column(**stmt, 1);
    if (!second) return Err(second.error());
    b = *second;
  }
  return std::pair{*a, b};
}

sqlite::SqlResult<void> run_cached(sqlite::Database& db, std::string_view sql) {
  auto stmt = db.cached(sql);
  if (!stmt) return Err(stmt.error());
  return (*stmt)->run();
}

// Makes the kept figures current for the table as it stands; the table must exist. Rebuilds from a
// scan only when the figures are missing, were recorded under another data version, or the triggers
// are gone (the table was dropped and created again).
sqlite::SqlResult<void> track_extension_usage(sqlite::Database& db) {
  // Has to come before the state query, which names this table and could not be prepared without
  // it. It runs on every call because a rolled back transaction also undoes the creation of a TEMP
  // table.
  if (auto r = run_cached(db, kCreateUsageTable); !r) return Err(r.error());
  // Read before the scan below on purpose. If another connection commits between the two, the
  // figures are filed under the older version and the next call rebuilds them; the other order
  // could file stale figures as current.
  auto version = cached_integers(db, "PRAGMA data_version", 1);
  if (!version) return Err(version.error());
  auto state = cached_integers(db, kUsageState, 2);
  if (!state) return Err(state.error());
  // The usual path: all three triggers have been counting and no other connection has committed
  // since, so no scan is needed.
  if (state->first == 3 && state->second == version->first) return {};
  // Goes through exec because the text holds three statements, while a prepared statement would
  // cover just the first. IF NOT EXISTS leaves surviving triggers in place, so no change is
  // counted twice.
  if (auto r = db.exec(kCreateUsageTriggers); !r) return Err(r.error());
  auto usage = extension_storage_usage(db);
  if (!usage) return Err(usage.error());
  // The fixed id 0 makes this replace the one figures row instead of adding a second.
  auto r = execute_store_statement(
      db, "INSERT OR REPLACE INTO temp.zantle_extension_usage (id, rows, bytes, data_version) VALUES (0, ?1, ?2, ?3)",
      {usage->first, usage->second, version->first});
  if (!r) return Err(r.error());
  return {};
}

// The record half of a row's tags (the scope half is the same for every record of a scope).
StoreResult<Bytes> extension_record_tag(const SecretBytes& store_key, std::string_view scope, std::string_view id) {
  // Only the id is checked here. Both callers check the scope first, and a new caller must do the
  // same.
  if (!is_identifier(id, 512)) return Err(std::string("The extension record identifier is empty or invalid."));
  // Writing the pair as a two-element array keeps the boundary between scope and id: joined
  // directly, "ab" with "c" and "a" with "bc" would give the same tag. The exact bytes matter,
  // since another layout would produce other tags and existing rows would no longer be found.
  records::RecordWriter w(records::Layout::Compact);
  w.begin_array();
  w.string(scope);
  w.string(id);
  w.end_array();
  // Stops before the derivation, so no tag is ever made from a partly written array.
  if (w.failed()) return Err(std::string("Could not bind an extension record."));
  const auto array = w.take();
  return derive_secure_state_lookup_tag(store_key, purpose::kAuxiliaryRecord, array.bytes());
}

}  // namespace

// The scope tag depends on the scope alone, so one value selects all of its rows; the record tag
// covers scope and id, so the same id in two scopes gets different tags.
StoreResult<ExtensionTags> extension_record_tags(const SecretBytes& store_key, std::string_view scope,
                                                 std::string_view id) {
  if (!is_identifier(scope, kMaxExtensionScopeBytes)) {
    return Err(std::string("The extension scope identifier is empty or invalid."));
  }
  if (!is_identifier(id, 512)) return Err(std::string("The extension record identifier is empty or invalid."));
  auto record_tag = extension_record_tag(store_key, scope, id);
  if (!record_tag) return Err(record_tag.error());
  auto scope_tag = derive_secure_state_lookup_tag(store_key, purpose::kAuxiliaryScope, scope);
  if (!scope_tag) return Err(scope_tag.error());
  return ExtensionTags{std::move(*scope_tag), std::move(*record_tag)};
}

namespace {

// The tags of a record this connection reads: two key derivations each time, dearer than the read
// itself, so they are kept with the connection under a digest of the key they were derived with.
StoreResult<ExtensionTags> kept_extension_record_tags(SecureStore& store, std::string_view scope,
                                                      std::string_view id) {
  auto& memory = connection_memory(store);
  std::array<std::uint8_t, 32> digest{};
  // An unkeyed 32-byte hash of the store key. Keeping this instead of the key lets the connection
  // notice a key change without holding a second copy of the key.
  crypto_generichash(digest.data(), digest.size(), store.key.data(), store.key.size(), nullptr, 0);
  // Tags made with another key would match no row written under this one, so the cache is emptied
  // in the same step that records the new digest.
  if (sodium_memcmp(digest.data(), memory.tags_key_digest.data(), digest.size()) != 0) {
    memory.extension_tags.clear();
    memory.tags_key_digest = digest;
  }
  // The cache key is scope, zero byte, id: scope "a" with id "bc" stays distinct from "ab" with
  // "c". The lookup comes before the names are validated, which works because only valid names are
  // stored: their keys have text on both sides of exactly one zero byte, a form no invalid name
  // can produce by containing a zero byte or being empty.
  std::string key;
  key.reserve(scope.size() + 1 + id.size());
  key.append(scope).push_back('\0');
  key.append(id);
  if (auto it = memory.extension_tags.find(key); it != memory.extension_tags.end()) {
    return ExtensionTags{it->second.first, it->second.second};
  }
  auto tags = extension_record_tags(store.key, scope, id);
  if (!tags) return Err(tags.error());
  // A full cache is dropped whole instead of tracking which entry is oldest. The only cost is
  // deriving tags again, so correctness never depends on an entry being present.
  if (memory.extension_tags.size() >= kExtensionTagsKept) memory.extension_tags.clear();
  memory.extension_tags.emplace(std::move(key), std::pair{tags->scope_tag, tags->record_tag});
  return tags;
}

// `tags_of_id`: the caller looked the row up by tags derived from `scope` and `id` themselves, so
// once the record names both, its binding holds without deriving the tags again.
StoreResult<std::pair<std::string, SecretBytes>> open_extension_row_at(const SecretBytes& store_key,
                                                                       std::string_view scope,
                                                                       std::optional<std::string_view> id,
                                                                       ByteView scope_tag, ByteView record_tag,
                                                                       ByteView nonce, ByteView ciphertext,
                                                                       bool tags_of_id) {
  // Checked before opening, so an oversized row costs no decryption.
  if (ciphertext.size() > kMaxExtensionCiphertextBytes) {
    return Err(std::string("A protected extension record exceeds its size limit; it was preserved."));
  }
  // Kind and both tags are the same binding that apply_extension_batch passes when sealing; the
  // two calls must stay in step.
  auto plain = open_secure_state_record(store_key, {kind::kAuxiliary, scope_tag, record_tag}, nonce, ciphertext);
  if (!plain) return Err(plain.error());
  auto read = read_auxiliary_record_payload(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!read) return Err(std::string("A protected extension record is malformed; it was preserved."));
  auto* record = &read->record;
  // The payload text is as secret as the plaintext it came from.
  struct WipeText {
    std::string& text;
    // Runs on every return below, the error paths included. The parsed record is declared earlier
    // and so destroyed later, which keeps the reference valid here.
    ~WipeText() { brisel::secure_wipe(text.data(), text.size()); }
  } wipe{record->data_base64};
  // Without an id, as when listing, only the version and scope can be compared at this point; the
  // id is covered by the tag check that follows.
  if (record->version != 1 || record->scope != scope || (id && record->id != *id)) {
    return Err(std::string("A protected extension record belongs to another context."));
  }
  // When the caller could not vouch for the tags, they are derived again from the names inside the
  // record and compared with the row's own. A record naming "x" but stored under the tag of "y"
  // fails here.
  if (!(tags_of_id && id)) {
    auto tags = extension_record_tags(store_key, record->scope, record->id);
    if (!tags) return Err(tags.error());
    if (tags->scope_tag != Bytes(scope_tag.begin(), scope_tag.end()) ||
        tags->record_tag != Bytes(record_tag.begin(), record_tag.end())) {
      return Err(std::string("A protected extension record has an invalid binding."));
    }
  }
  // The parser may already have decoded the payload; those bytes are then size-checked and moved
  // out. Otherwise the payload is decoded from the record's text below.
  if (read->data) {
    if (read->data->size() > kMaxAuxiliaryPayloadBytes) {
      return Err(std::string("A protected extension record exceeds its size limit."));
    }
    return std::pair{std::move(record->id), std::move(*read->data)};
  }
  auto data = auxiliary_record_data(*record);
  if (!data) return Err(data.error());
  return std::pair{std::move(record->id), std::move(*data)};
}

}  // namespace

StoreResult<std::pair<std::string, SecretBytes>> open_extension_row(const SecretBytes& store_key,
                                                                    std::string_view scope,
                                                                    std::optional<std::string_view> id,
                                                                    ByteView scope_tag, ByteView record_tag,
                                                                    ByteView nonce, ByteView ciphertext) {
  // Passing false forces the tag comparison even when an id is given, because nothing here shows
  // where the caller's tags came from.
  return open_extension_row_at(store_key, scope, id, scope_tag, record_tag, nonce, ciphertext, false);
}

// The table is created by the first batch applied, so a store that has had none lacks it. Readers
// use this to report no records instead of an SQL error.
sqlite::SqlResult<bool> extension_table_exists(sqlite::Database& db) {
  auto exists =
      query_store_count(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='m7_auxiliary')", {});
  if (!exists) return Err(exists.error());
  return *exists != 0;
}

sqlite::SqlResult<std::pair<std::int64_t, std::int64_t>> extension_storage_usage(sqlite::Database& db) {
  // A full scan over all scopes. COALESCE turns the NULL sum of an empty table into 0. Only
  // ciphertext bytes count towards the total, not nonces or tags.
  return query_store_count_pair(db, "SELECT COUNT(*), COALESCE(SUM(length(ciphertext)),0) FROM m7_auxiliary", {});
}

sqlite::SqlResult<std::pair<std::int64_t, std::int64_t>> tracked_extension_storage_usage(sqlite::Database& db) {
  // Must come first, since the select below needs the figures row to exist and be current. The
  // records table itself must already exist.
  if (auto r = track_extension_usage(db); !r) return Err(r.error());
  return cached_integers(db, "SELECT rows, bytes FROM temp.zantle_extension_usage WHERE id = 0", 2);
}

// An empty optional means there is no such record; a row that exists but cannot be opened or
// checked is an error, so callers can tell absence from damage.
StoreResult<std::optional<SecretBytes>> read_extension_record(SecureStore& store, std::string_view scope,
                                                              std::string_view id) {
  auto tags = kept_extension_record_tags(store, scope, id);
  if (!tags) return Err(tags.error());
  static constexpr std::string_view kContext = "Could not read a protected extension record";
  // The connection keeps this statement prepared: every timer tick reads thousands of records.
  auto stmt = store.db.cached("SELECT nonce,ciphertext FROM m7_auxiliary WHERE scope_tag=?1 AND record_tag=?2");
  // The table's existence is looked up only when the read cannot be prepared or run: a missing
  // table (never created, or dropped after the statement was kept) reads as no record, any other
  // failure stays an error.
  const auto missing_table = [&](const sqlite::Error& error) -> StoreResult<std::optional<SecretBytes>> {
    auto exists = extension_table_exists(store.db);
    if (!exists) return Err(describe_store_error("Could not inspect protected extension storage", exists.error()));
    if (!*exists) return std::optional<SecretBytes>{};
    return Err(describe_store_error(kContext, error));
  };
  if (!stmt) return missing_table(stmt.error());
  const SqlParam params[] = {ByteView(tags->scope_tag), ByteView(tags->record_tag)};
  if (auto r = bind_store_params(**stmt, params); !r) return Err(describe_store_error(kContext, r.error()));
  auto row = (*stmt)->step();
  if (!row) return missing_table(row.error());
  if (!*row) return std::optional<SecretBytes>{};
  Bytes nonce, ciphertext;
  if (auto c = read_store_columns(**stmt, kContext, nonce, ciphertext); !c) return Err(c.error());
  // The tags were derived from this very scope and id, so true is correct here and spares two
  // derivations per read.
  auto opened =
      open_extension_row_at(store.key, scope, id, tags->scope_tag, tags->record_tag, nonce, ciphertext, true);
  if (!opened) return Err(opened.error());
  return std::optional<SecretBytes>{std::move(opened->second)};
}

// Takes tags already derived and returns the stored nonce as it is, without opening the record. A
// missing row or table gives an empty optional, as in read_extension_record.
StoreResult<std::optional<Bytes>> extension_record_nonce(SecureStore& store, const ExtensionTags& tags) {
  static constexpr std::string_view kContext = "Could not read a protected extension record";
  // Only the nonce column: a large record's ciphertext pages are not read.
  auto stmt = store.db.cached("SELECT nonce FROM m7_auxiliary WHERE scope_tag=?1 AND record_tag=?2");
  const auto missing_table = [&](const sqlite::Error& error) -> StoreResult<std::optional<Bytes>> {
    auto exists = extension_table_exists(store.db);
    if (!exists) return Err(describe_store_error("Could not inspect protected extension storage", exists.error()));
    if (!*exists) return std::optional<Bytes>{};
    return Err(describe_store_error(kContext, error));
  };
  if (!stmt) return missing_table(stmt.error());
  const SqlParam params[] = {ByteView(tags.scope_tag), ByteView(tags.record_tag)};
  if (auto r = bind_store_params(**stmt, params); !r) return Err(describe_store_error(kContext, r.error()));
  auto row = (*stmt)->step();
  if (!row) return missing_table(row.error());
  if (!*row) return std::optional<Bytes>{};
  Bytes nonce;
  if (auto c = read_store_columns(**stmt, kContext, nonce); !c) return Err(c.error());
  return std::optional<Bytes>{std::move(nonce)};
}

StoreResult<std::vector<std::pair<std::string, SecretBytes>>> list_extension_records(SecureStore& store,
                                                                                     std::string_view scope) {
  using List = std::vector<std::pair<std::string, SecretBytes>>;
  // Only the scope tag is used. The id is there because the function requires a valid one, and its
  // value has no effect on the result.
  auto tags = extension_record_tags(store.key, scope, "catalog");
  if (!tags) return Err(tags.error());
  auto exists = extension_table_exists(store.db);
  if (!exists) return Err(describe_store_error("Could not inspect protected extension storage", exists.error()));
  if (!*exists) return List{};
  // The overflow check in the loop can only fire if at least one row beyond kMaxExtensionRows is
  // fetched, so this LIMIT and that constant must change together. There is no ORDER BY, so
  // callers must not rely on the order of the list.
  auto stmt = store.db.prepare("SELECT record_tag,nonce,ciphertext FROM m7_auxiliary WHERE scope_tag=?1 LIMIT 8193");
  if (!stmt) return Err(describe_store_error("Could not list protected extension records", stmt.error()));
  const SqlParam params[] = {ByteView(tags->scope_tag)};
  if (auto r = bind_store_params(*stmt, params); !r) {
    return Err(describe_store_error("Could not read protected extension records", r.error()));
  }
  List out;
  for (;;) {
    static constexpr std::string_view kDecode = "Could not decode protected extension storage";
    auto row = stmt->step();
    if (!row) return Err(describe_store_error(kDecode, row.error()));
    if (!*row) return out;
    Bytes record_tag, nonce, ciphertext;
    if (auto c = read_store_columns(*stmt, kDecode, record_tag, nonce, ciphertext); !c) return Err(c.error());
    // Tested before the row is opened and added: a list already at the maximum plus one more row
    // fails as a whole, instead of returning a silently shortened result.
    if (out.size() == static_cast<std::size_t>(kMaxExtensionRows)) {
      return Err(std::string("Protected extension storage exceeds its record limit."));
    }
    // The id is not known until the record is decrypted, hence nullopt. One row that fails to open
    // fails the entire listing.
    auto opened = open_extension_row(store.key, scope, std::nullopt, tags->scope_tag, record_tag, nonce, ciphertext);
    if (!opened) return Err(opened.error());
    out.push_back(std::move(*opened));
  }
}

// Must run inside the caller's transaction, because an error can come after some rows have
// changed. All names, sizes and tags are settled before the first SQL statement, so a malformed
// batch is refused without touching the database.
StoreResult<void> apply_extension_batch(SecureStore& store, std::string_view scope,
                                        std::span<const ExtensionWrite> writes,
                                        std::span<const std::string> removals) {
  if (writes.size() + removals.size() > kMaxExtensionBatch) {
    return Err(std::string("The extension batch exceeds its record limit."));
  }
  if (!is_identifier(scope, kMaxExtensionScopeBytes)) {
    return Err(std::string("The extension scope identifier is empty or invalid."));
  }
  // Every row of the batch shares the scope's tag: derived once.
  Bytes scope_tag;
  // An empty batch needs no scope tag, yet it still goes on to create the table and check the
  // quota.
  if (!writes.empty() || !removals.empty()) {
    auto tag = derive_secure_state_lookup_tag(store.key, purpose::kAuxiliaryScope, scope);
    if (!tag) return Err(tag.error());
    scope_tag = std::move(*tag);
  }
  std::vector<Bytes> write_tags;
  std::vector<Bytes> removal_tags;
  write_tags.reserve(writes.size());
  removal_tags.reserve(removals.size());
  // One set serves both loops, so an id may appear once in the whole batch. Writing "a" and
  // removing "a" together is refused, which is why the order of deletes and saves below cannot
  // affect the outcome. The views point into the caller's spans.
  std::set<std::string_view> seen;
  for (const auto& w : writes) {
    auto tag = extension_record_tag(store.key, scope, w.id);
    if (!tag) return Err(tag.error());
    if (w.data.size() > kMaxExtensionRecordBytes || !seen.insert(w.id).second) {
      return Err(std::string("The extension batch contains an oversized or duplicate record."));
    }
    // Kept in the order of writes: the save loop pairs entry i of one with entry i of the other.
    write_tags.push_back(std::move(*tag));
  }
  for (const auto& id : removals) {
    auto tag = extension_record_tag(store.key, scope, id);
    if (!tag) return Err(tag.error());
    if (!seen.insert(id).second) return Err(std::string("The extension batch reuses a record identifier."));
    removal_tags.push_back(std::move(*tag));
  }
  if (auto r = run_cached(store.db, kCreateTable); !r) {
    return Err(describe_store_error("Could not create protected extension storage", r.error()));
  }
  // Needs the table just created, and has to precede the row changes so that the triggers count
  // them. Otherwise the quota check at the end would have to scan the table.
  if (auto r = track_extension_usage(store.db); !r) {
    return Err(describe_store_error("Could not enforce protected extension quotas", r.error()));
  }
  // One statement each for the whole batch, reset between rows.
  static constexpr std::string_view kRemoveContext = "Could not remove a protected extension record";
  static constexpr std::string_view kSaveContext = "Could not save a protected extension record";
  if (!removal_tags.empty()) {
    auto remove = store.db.cached("DELETE FROM m7_auxiliary WHERE scope_tag=?1 AND record_tag=?2");
    if (!remove) return Err(describe_store_error(kRemoveContext, remove.error()));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round resets first. Removing an id that has no row deletes nothing and is not an error.
    for (const auto& t : removal_tags) {
      (*remove)->reset();
      const SqlParam params[] = {ByteView(scope_tag), ByteView(t)};
      if (auto r = bind_store_params(**remove, params); !r) return Err(describe_store_error(kRemoveContext, r.error()));
      if (auto r = (*remove)->run(); !r) return Err(describe_store_error(kRemoveContext, r.error()));
    }
  }
  if (!writes.empty()) {
    auto save = store.db.cached(
        "INSERT INTO m7_auxiliary(scope_tag,record_tag,nonce,ciphertext) VALUES(?1,?2,?3,?4) ON "
        "CONFLICT(scope_tag,record_tag) DO UPDATE SET nonce=excluded.nonce,ciphertext=excluded.ciphertext");
    if (!save) return Err(describe_store_error(kSaveContext, save.error()));
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const auto& t = write_tags[i];
      auto plaintext = write_auxiliary_record(scope, writes[i].id, writes[i].data.view());
      if (!plaintext) return Err(plaintext.error());
      auto sealed = seal_secure_state_record(store.key, {kind::kAuxiliary, scope_tag, ByteView(t)}, plaintext->bytes());
      // Wiped before the sealing result is looked at, so the plaintext is cleared on failure too.
      plaintext->wipe();
      if (!sealed) return Err(sealed.error());
      (*save)->reset();
      const SqlParam params[] = {ByteView(scope_tag), ByteView(t), ByteView(sealed->nonce),
                                 ByteView(sealed->ciphertext)};
      if (auto r = bind_store_params(**save, params); !r) return Err(describe_store_error(kSaveContext, r.error()));
      if (auto r = (*save)->run(); !r) return Err(describe_store_error(kSaveContext, r.error()));
    }
  }
  // The limits apply to the totals after the batch, across all scopes. In a full table, removing
  // one record and adding another no larger passes, while adding one alone exceeds the row limit
  // by one. Landing exactly on a limit is allowed. The existing data survives a refusal because
  // the caller rolls back.
  auto usage = tracked_extension_storage_usage(store.db);
  if (!usage) return Err(describe_store_error("Could not enforce protected extension quotas", usage.error()));
  if (usage->first > kMaxExtensionRows || usage->second > kMaxExtensionStorageBytes) {
    return Err(std::string("Protected extension storage is full; existing data was preserved."));
  }
  return {};
}

// All updates take effect or none do. They are applied in order, and ids are checked for repeats
// only within one update, so a later update may overwrite or remove what an earlier one wrote.
StoreResult<void> commit_extension_updates(SecureStore& store, std::span<const ExtensionUpdate> updates) {
  if (updates.empty() || updates.size() > kMaxExtensionUpdates) {
    return Err(std::string("The protected extension update count is unsupported."));
  }
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin a protected extension update", r.error()));
  }
  for (const auto& u : updates) {
    // The quota is checked after each update, so one that goes over the limit fails even if a
    // later update would have freed the space.
    if (auto r = apply_extension_batch(store, u.scope, u.writes, u.removals); !r) {
      rollback_store_if_open(store.db);
      return r;
    }
  }
  if (auto r = commit_store_transaction(store.db); !r) {
    // A commit can fail and leave the transaction open, for example when the database is busy.
    // Without this rollback the next begin on the connection would fail.
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not commit a protected extension update", r.error()));
  }
  return {};
}

// Removes the one outgoing packet matching all three identifiers. Finding none counts as success,
// so cancelling twice is harmless.
StoreResult<void> cancel_extension_delivery(SecureStore& store, std::string_view peer_device_id,
                                            std::string_view conversation_id, std::string_view message_id) {
  if (auto c = check_store_identifier("peer device", peer_device_id); !c) return Err(c.error());
  if (auto c = check_store_identifier("conversation", conversation_id); !c) return Err(c.error());
  if (auto c = check_store_identifier("message", message_id); !c) return Err(c.error());
  // The tags are derived before the transaction begins, so a failure here needs no rollback. The
  // event tag covers the conversation as well as the message.
  auto peer = derive_secure_state_lookup_tag(store.key, purpose::kDeliveryPeer, peer_device_id);
  auto conv = conversation_tag(store.key, conversation_id);
  auto event = event_tag(store.key, conversation_id, message_id);
  if (!peer) return Err(peer.error());
  if (!conv) return Err(conv.error());
  if (!event) return Err(event.error());
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin local extension cancellation", r.error()));
  }
  // The lambda gathers every early return, a failed commit included, into one result, so a single
  // rollback after it covers them all.
  auto result = [&]() -> StoreResult<void> {
    static constexpr std::string_view kInspect = "Could not inspect local extension cancellation";
    auto stmt = store.db.prepare(
        "SELECT nonce,ciphertext FROM delivery_outbox WHERE peer_tag=?1 AND conversation_tag=?2 AND event_tag=?3");
    if (!stmt) return Err(describe_store_error(kInspect, stmt.error()));
    const SqlParam params[] = {ByteView(*peer), ByteView(*conv), ByteView(*event)};
    if (auto r = bind_store_params(*stmt, params); !r) return Err(describe_store_error(kInspect, r.error()));
    auto row = stmt->step();
    if (!row) return Err(describe_store_error(kInspect, row.error()));
    if (*row) {
      Bytes nonce, ciphertext;
      if (auto c = read_store_columns(*stmt, kInspect, nonce, ciphertext); !c) return Err(c.error());
      // Ends the select, so it is not still active on the row while that row is deleted and the
      // transaction commits.
      stmt->reset();
      // The binding holds the conversation and event tags but not the peer's, so the peer is
      // confirmed by the comparison of names below.
      auto plain = open_secure_state_record(store.key, {kind::kDeliveryOutbox, *conv, ByteView(*event)}, nonce,
                                            ciphertext);
      if (!plain) return Err(plain.error());
      auto stored = records::decode_record_json<StoredOutgoingDelivery>(plain->view());
      // A packet that cannot be read, or that names other identifiers, is left in the queue: the
      // error leads to a rollback, not a delete.
      if (!stored) return Err(std::string(delivery_text::kCancelUnreadable));
      if (stored->peer_device_id != peer_device_id || stored->conversation_id != conversation_id ||
          stored->message_id != message_id) {
        return Err(std::string(delivery_text::kCancelOtherContext));
      }
      auto deleted = execute_store_statement(
          store.db, "DELETE FROM delivery_outbox WHERE peer_tag=?1 AND conversation_tag=?2 AND event_tag=?3",
          {ByteView(*peer), ByteView(*conv), ByteView(*event)});
      if (!deleted) return Err(describe_store_error("Could not cancel the exact extension packet", deleted.error()));
    }
    if (auto r = commit_store_transaction(store.db); !r) {
      return Err(describe_store_error("Could not commit local extension cancellation", r.error()));
    }
    return {};
  }();
  // The statement inside the lambda is already gone by now, so no read is pending when the
  // rollback runs.
  if (!result) rollback_store_if_open(store.db);
  return result;
}

}  // namespace zantle::secure_store
