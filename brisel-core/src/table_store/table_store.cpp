/*
 * Keeps a node's named tables: it maps each table name to a random stored name, opens one database
 * per table, and holds the device encryption key (DEK) under which their rows are stored. Init
 * loads or creates the key and reads the name map from a list database; after that the startup
 * lock admits opens, deletes and ticks. Opens and deletes run one at a time under async_lock_,
 * while inner_mutex_ guards the map, the key and the weak handles of open tables for short
 * sections that never suspend. Changes to the map are made in memory and reach the list database
 * through a flush. Terminate stops the periodic tasks, flushes once more and then clears the
 * shared state.
 */
#include "brisel-core/src/table_store/table_store.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "brisel-core/src/serialize_helpers/serialize_json.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/events/tick_event.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/protected_store/protected_store.hpp"
#include "brisel-core/src/table_store/table_naming.hpp"
#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {


namespace {

constexpr std::string_view kTableStoreTarget = "tstore";
constexpr std::string_view kTickTarget = "brisel_core::table_store";
// Row key of the name map in column 0 of the list database. It is part of the stored format: under
// a different key, init would find no names.
constexpr std::string_view kAllTableNamesKey = "all_table_names";

ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

ByteView password_bytes(const SecretString& p) { return text_bytes(p.view()); }

void wipe_secret(SharedSecret& s) {
  // Overwrites the bytes in place and leaves the object as it is, so an optional holding it still
  // counts as set until it is reset or replaced. The empty check avoids handing over a null
  // pointer.
  if (!s.value.bytes.empty()) secure_wipe(s.value.bytes.data(), s.value.bytes.size());
}

SharedSecret shared_secret_from(const CryptoKind& kind, ByteView bytes) {
  SharedSecret s;
  s.kind = kind;
  s.value = BareSharedSecret(bytes);
  return s;
}

std::string new_stored_name() {
  // The stored name is random and tells nothing of the table's name; the name map is the only link
  // between the two. The 32 bytes become 43 characters, the length is_stored_table_name expects.
  Bytes raw(32);
  random_bytes(raw);
  return encode_base64url(raw);
}

// The routines reach the store through a weak handle: the store owns its tasks, and a strong
// handle there would keep the node alive through them. A node already gone has nothing to do.
boost::asio::awaitable<Result<void, BriselAPIError>> flush_tables_routine(WeakBriselComponentRegistry weak) {
  // The strong handle lives through the whole co_await, so the registry cannot go away in the
  // middle of a flush.
  if (auto registry = weak.lock()) co_await registry->table_store<TableStore>()->flush_async();
  co_return Result<void, BriselAPIError>{};
}

boost::asio::awaitable<Result<void, BriselAPIError>> cleanup_tables_routine(WeakBriselComponentRegistry weak) {
  if (auto registry = weak.lock()) co_await registry->table_store<TableStore>()->cleanup_pass();
  co_return Result<void, BriselAPIError>{};
}

// File and SQLite work of the store, on the blocking threads (built here, outside any co_await
// expression: g++ 12 destroys some temporaries of a co_await expression twice).
boost::asio::awaitable<APIResult<std::shared_ptr<KeyValueDatabase>>> blocking_open(NativeTableStorage storage,
                                                                                  std::string stored,
                                                                                  std::uint32_t column_count) {
  // This is a plain function that returns an awaitable, so its parameters end when it returns,
  // possibly before the job runs. The closure therefore has to own the storage handle and the
  // name. The helpers below follow the same pattern.
  return run_on_blocking_threads(
      [storage = std::move(storage), stored = std::move(stored), column_count] {
        return storage.open_database(stored, column_count);
      });
}

boost::asio::awaitable<APIResult<bool>> blocking_delete_database(NativeTableStorage storage, std::string stored) {
  return run_on_blocking_threads(
      [storage = std::move(storage), stored = std::move(stored)] { return storage.delete_database(stored); });
}

boost::asio::awaitable<APIResult<std::size_t>> blocking_delete_namespace(NativeTableStorage storage) {
  return run_on_blocking_threads([storage = std::move(storage)] { return storage.delete_all_in_namespace(); });
}

boost::asio::awaitable<Result<std::uint32_t, KvError>> blocking_column_count(std::shared_ptr<KeyValueDatabase> db) {
  return run_on_blocking_threads([db = std::move(db)] { return db->num_columns(); });
}

}  // namespace

// ---- DEK stored forms

boost::asio::awaitable<Result<Bytes, ComponentError>> encode_device_encryption_key(const CryptoGuard& guard,
                                                                                   const SharedSecret& dek,
                                                                                   const SecretString& password) {
  // Without a password the form is the 4 kind bytes and the bare key; with one it is the kind, the
  // sealed key and the nonce. With a 32-byte key, 16 bytes of AEAD overhead and a 24-byte nonce,
  // that gives 4 + 32 = 36 or 4 + 48 + 24 = 76 bytes. decode_device_encryption_key relies on this
  // order and on the exact lengths.
  Bytes out(dek.kind.bytes.begin(), dek.kind.bytes.end());
  if (password.empty()) {
    out.insert(out.end(), dek.value.bytes.begin(), dek.value.bytes.end());
    co_return out;
  }
  // One fresh nonce serves both as the salt of the password derivation and as the AEAD nonce. It
  // is appended in the clear at the end, because decoding needs it before anything can be opened.
  const Nonce nonce = co_await guard.random_nonce();
  auto key = co_await guard.derive_shared_secret(password_bytes(password), nonce.bytes);
  if (!key)
    co_return Err(ComponentError::message(fmt::format("failed to derive shared secret: {}", key.error().to_string())));
  auto sealed = co_await guard.encrypt_aead(dek.value.bytes, nonce, *key);
  // Wiped before the result is looked at, so that the failure path leaves no derived key behind
  // either.
  wipe_secret(*key);
  if (!sealed) co_return Err(ComponentError(sealed.error()));
  out.insert(out.end(), sealed->begin(), sealed->end());
  out.insert(out.end(), nonce.bytes.begin(), nonce.bytes.end());
  co_return out;
}

boost::asio::awaitable<Result<SharedSecret, ComponentError>> decode_device_encryption_key(const Crypto& crypto,
                                                                                          ByteView b,
                                                                                          const SecretString& password) {
  // The kind is read from the first four bytes, so a shorter input has to be turned away first.
  if (b.size() < 4) co_return Err(ComponentError::message("device encryption key is not valid"));
  const CryptoKind kind(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]});
  // Just this one kind is accepted for the device key, whatever other cryptosystems are available.
  // Any other kind leaves the pointer null and ends in the error below.
  const CryptoSystemPtr system = kind == CRYPTO_KIND_BRS0 ? crypto.get(kind) : nullptr;
  if (!system) co_return Err(ComponentError::message(fmt::format("unsupported cryptosystem '{}'", kind.to_string())));
  const std::size_t key_len = system->shared_secret_length();
  const std::size_t sealed_len = key_len + system->aead_overhead();
  const std::size_t nonce_len = system->nonce_length();
  if (!password.empty()) {
    // The lengths of the two forms differ, so a key stored without a password fails here when a
    // password is configured, and a sealed key fails the unprotected check at the end when none
    // is. Neither case can yield a wrong key. The check also keeps both subspan calls within the
    // input.
    if (b.size() != 4 + sealed_len + nonce_len)
      co_return Err(ComponentError::message("password protected device encryption key is not valid"));
    const CryptoGuard guard(system);
    const Nonce nonce(b.subspan(4 + sealed_len, nonce_len));
    auto key = co_await guard.derive_shared_secret(password_bytes(password), nonce.bytes);
    if (!key)
      co_return Err(
          ComponentError::message(fmt::format("failed to derive shared secret: {}", key.error().to_string())));
    auto plain = co_await guard.decrypt_aead(b.subspan(4, sealed_len), nonce, *key);
    wipe_secret(*key);
    if (!plain)
      co_return Err(ComponentError::message(
          fmt::format("failed to decrypt device encryption key: {}", plain.error().message())));
    SharedSecret dek = shared_secret_from(kind, *plain);
    // The opened key has been taken over into dek, so the plain buffer is cleared before it is
    // released.
    secure_wipe(plain->data(), plain->size());
    co_return dek;
  }
  if (b.size() != 4 + key_len) co_return Err(ComponentError::message("unprotected device encryption key is not valid"));
  co_return shared_secret_from(kind, b.subspan(4, key_len));
}

// ---- construction

namespace {

// The store's settings, read afresh from the node's configuration each time they are asked for.
TableStoreConfig table_store_config(const BriselConfig& config) {
  TableStoreConfig c;
  c.directory = config.table_store.directory;
  c.delete_all = config.table_store.delete_;
  c.wipe_on_invalid_device_encryption_key = config.table_store.wipe_on_invalid_device_encryption_key;
  c.max_value_size_mb = config.table_store.max_value_size_mb;
  c.namespace_name = config.namespace_;
  return c;
}

}  // namespace

TableStore::TableStore(const BriselComponentRegistry& registry, TableStoreOptions options)
    : BriselComponent(registry),
      secrets_(std::move(options.secrets)),
      storage_([config = registry.config()]() { return table_store_config(*config); }),
      flush_tables_task_("flush_tables_task", 60, options.clock),
      cleanup_tables_task_("cleanup_tables_task", 600, options.clock) {
  // The context is shared by every table this store opens. Its settings reader captures the
  // configuration rather than the registry, and reads it again on each call, so open tables see a
  // changed value limit.
  auto config = registry.config();
  context_ = std::make_shared<const TableStoreContext>(TableStoreContext{
      std::string(registry.log_key()), [config]() { return table_store_config(*config); }});
  ScopedLogKey log_key(context_->log_key);
  // The routines find the store through the registry when they run.
  BRISEL_DEBUG(kTableStoreTarget, "starting flush tables task");
  // The routines are plain closures that hand the registry to a coroutine by value: a coroutine
  // lambda's captures would die with the closure while the run is still going.
  const WeakBriselComponentRegistry weak(registry);
  flush_tables_task_.set_routine([weak](StopToken, Timestamp, Timestamp) { return flush_tables_routine(weak); });
  BRISEL_DEBUG(kTableStoreTarget, "starting cleanup tables task");
  cleanup_tables_task_.set_routine([weak](StopToken, Timestamp, Timestamp) { return cleanup_tables_routine(weak); });
}

TableStore::~TableStore() {
  // Covers a store destroyed without terminate(), which otherwise has already wiped and reset the
  // key.
  if (inner_.encryption_key) wipe_secret(*inner_.encryption_key);
}

std::vector<LogFacility> TableStore::log_facilities() const {
  return {unwrap_or_log(LogFacility::try_new("tstore", {"#common"}))};
}

TableStoreConfig TableStore::current_config() const { return context_->config(); }

std::optional<SharedSecret> TableStore::copy_encryption_key() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.encryption_key;
}

// ---- names

APIResult<std::string> TableStore::namespaced_name(std::string_view table_name) const {
  // Checks the name and adds the namespace, giving the key used in all_table_names. Table "users"
  // in namespace "app" becomes "_ns_app_users"; with no namespace it stays "users". The namespace
  // comes from the current configuration, so the same table name leads to another entry once the
  // namespace changes.
  if (!is_valid_table_name(table_name))
    return Err(BriselAPIError::invalid_argument("table name is invalid", "table", std::string(table_name)));
  const std::string ns = current_config().namespace_name;
  if (ns.empty()) return std::string(table_name);
  return fmt::format("_ns_{}_{}", ns, table_name);
}

APIResult<std::optional<std::string>> TableStore::name_get(std::string_view table_name) const {
  // An invalid name is an error, while a valid name without an entry gives an empty optional.
  // Callers have to tell the two apart.
  auto name = namespaced_name(table_name);
  if (!name) return Err(name.error());
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.all_table_names.find(*name);
  if (it == inner_.all_table_names.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

APIResult<std::string> TableStore::name_get_or_create(std::string_view table_name) {
  auto name = namespaced_name(table_name);
  if (!name) return Err(name.error());
  // Search and insertion share one lock, so two callers asking for the same new name get the same
  // stored name. The entry exists in memory alone until a flush writes it.
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.all_table_names.find(*name);
  if (it != inner_.all_table_names.end()) return it->second;
  std::string stored = new_stored_name();
  auto [pos, inserted] = inner_.all_table_names.insert_or_assign(*name, stored);
  // The search above found nothing and the lock has been held since, so this reports a broken
  // invariant.
  if (!inserted) BRISEL_ERROR(kTableStoreTarget, "should not have already had this table name: {}", *name);
  return stored;
}

APIResult<std::optional<std::string>> TableStore::name_delete(std::string_view table_name) {
  auto name = namespaced_name(table_name);
  if (!name) return Err(name.error());
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.all_table_names.find(*name);
  if (it == inner_.all_table_names.end()) return std::optional<std::string>{};
  // The stored name is moved out before the erase ends the entry. As with creation, the caller has
  // to flush to make the removal last.
  std::optional<std::string> stored = std::move(it->second);
  inner_.all_table_names.erase(it);
  return stored;
}

std::map<std::string, std::string> TableStore::all_table_names() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.all_table_names;
}

bool TableStore::has_encryption_key() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.encryption_key.has_value();
}

std::size_t TableStore::open_table_count() const {
  std::lock_guard lock(inner_mutex_);
  // Entries of closed tables stay in the map as expired handles until a wipe or terminate()
  // removes them, so the size of the map would count too many.
  return static_cast<std::size_t>(std::count_if(inner_.opened.begin(), inner_.opened.end(),
                                                [](const auto& e) { return !e.second.expired(); }));
}

std::string TableStore::debug_string() const {
  // Both locks are tried once: printing never waits for a holder.
  const std::string inner = debug_mutex_with(inner_mutex_, [&] {
    std::string opened;
    for (const auto& [stored, weak] : inner_.opened) {
      if (!opened.empty()) opened += ", ";
      opened += fmt::format("\"{}\"", stored);
    }
    return fmt::format("TableStoreInner {{ opened: {{{}}}, encryption_key: {}, all_table_names: {} entries }}", opened,
                       inner_.encryption_key ? "Some(<redacted>)" : "None", inner_.all_table_names.size());
  });
  return fmt::format("TableStore {{ registry: .., startup_lock: .., inner: {}, async_lock: {} }}", inner,
                     debug_form(async_lock_));
}

// ---- flush

std::optional<TableListCopy> TableStore::table_list_copy() {
  std::lock_guard lock(inner_mutex_);
  // Nothing during a wipe, or after a wipe whose table list could not be reopened.
  if (!inner_.table_list_db) return std::nullopt;
  // The JSON, the database handle and the number are taken under one lock, so a higher generation
  // never carries an older map. The shared handle also keeps the list database open for the
  // pending write if the store drops its own handle meanwhile.
  return TableListCopy{serialize_json_bytes(inner_.all_table_names), inner_.table_list_db, ++inner_.flush_generation};
}

namespace {

void write_table_list(TableListWriter& writer, TableListCopy copy) {
  // Writes are ordered by the copies' age: a copy older than one already written is stale.
  std::lock_guard write_lock(writer.mutex);
  // If copies 5 and 6 are waiting and 6 gets the lock first, 5 is dropped here; writing it would
  // bring back the older map.
  if (copy.generation < writer.last_written_generation) return;
  DBTransaction batch = copy.db->transaction();
  batch.put(0, kAllTableNamesKey, copy.json);
  auto r = copy.db->write(std::move(batch));
  if (!r) {
    BRISEL_ERROR(kTableStoreTarget, "failed to write all tables db: {}", r.error().to_string());
    return;
  }
  // Advanced only after a successful write. If copy 6 fails, a waiting copy 5 may still be
  // written, and the next flush brings a newer copy anyway.
  writer.last_written_generation = copy.generation;
}

}  // namespace

void TableStore::flush() {
  ScopedLogKey log_key(context_->log_key);
  // Does the write on the calling thread, which blocks for the writer's mutex and the database.
  // flush_async() is the form for coroutines.
  if (auto copy = table_list_copy()) write_table_list(*table_list_writer_, std::move(*copy));
}

boost::asio::awaitable<void> TableStore::flush_async() {
  // The copy is taken now, in call order; only the write waits for a blocking thread.
  auto copy = table_list_copy();
  if (!copy) co_return;
  // The job takes the writer, the log key and the copy with it and does not touch the store
  // itself. A failed write is logged inside write_table_list, so callers of a flush get no sign of
  // it.
  auto write = run_on_blocking_threads(
      [writer = table_list_writer_, key = context_->log_key, copy = std::move(*copy)]() mutable {
        ScopedLogKey log_key(key);
        write_table_list(*writer, std::move(copy));
      });
  co_await std::move(write);
}

// ---- open

TableDB TableStore::make_table_db(const std::string& stored, std::shared_ptr<KeyValueDatabase> db,
                                  std::uint32_t column_count) {
  // A table gets its own copy of the key as it is at this moment. Without a key, both key
  // arguments are empty and the cryptosystem is null.
  auto key = copy_encryption_key();
  // The handle takes one key for writing and one for reading. Both are the DEK here, so that what
  // the table writes can be read back.
  std::optional<SharedSecret> key2 = key;
  // The table holds its cryptosystem itself, never the registry (which holds the components that
  // keep tables open).
  CryptoSystemPtr system = key ? crypto<Crypto>()->get(key->kind) : nullptr;
  return TableDB(stored, std::move(system), context_, std::move(db), std::move(key), std::move(key2), column_count);
}

boost::asio::awaitable<APIResult<TableDB>> TableStore::open(std::string table_name, std::uint32_t column_count) {
  if (column_count == 0)
    co_return Err(BriselAPIError::invalid_argument("column count must be greater than zero", "column_count", "0"));
  // Held until the coroutine ends, so the open counts as inside the store across all its
  // suspensions.
  auto entered = startup_lock_.enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  // open_locked() releases inner_mutex_ at each wait. This lock is what keeps another open or a
  // delete from changing the same table in between.
  auto guard = co_await async_lock_.lock();
  // open_locked() takes the name as a view, which stays valid because table_name lives in this
  // frame until the call has been awaited.
  co_return co_await open_locked(table_name, column_count);
}

boost::asio::awaitable<APIResult<TableDB>> TableStore::open_locked(std::string_view table_name,
                                                                   std::uint32_t column_count) {
  // The log key is a per-thread setting: it is lifted while the open waits.
  std::optional<ScopedLogKey> log_key;
  log_key.emplace(context_->log_key);
  {
    std::lock_guard lock(inner_mutex_);
    // Apart from a store that is not running, this is also the state after a wipe that failed
    // half-way; opens are refused until a list database is set again.
    if (!inner_.table_list_db) co_return Err(BriselAPIError::not_initialized());
  }
  // Remembers whether the name had an entry before this call, since a failed open may undo only an
  // entry it made itself. An invalid name gives false here and is reported by the next call.
  const bool existed = [&] {
    auto n = name_get(table_name);
    return n && n->has_value();
  }();
  auto stored = name_get_or_create(table_name);
  if (!stored) co_return Err(stored.error());

  // Reuse of a table that is open now.
  {
    std::shared_ptr<TableDBUnlockedInner> live;
    {
      std::lock_guard lock(inner_mutex_);
      auto it = inner_.opened.find(*stored);
      // The strong handle keeps the table open while its columns are counted, even if the last
      // user drops it meanwhile.
      if (it != inner_.opened.end()) live = it->second.lock();
    }
    if (live) {
      log_key.reset();
      auto counting = blocking_column_count(live->database());
      auto n = co_await std::move(counting);
      log_key.emplace(context_->log_key);
      if (!n) co_return Err(api_error_from_kv(n.error()));
      // Columns cannot be added under a live connection. With 2 columns in the database, asking
      // for 3 fails with "2 -> 3", while asking for 1 gives a handle with an opened column count
      // of 1.
      if (*n < column_count)
        co_return Err(BriselAPIError::generic(
            fmt::format("database must be closed before increasing column count {} -> {}", *n, column_count)));
      // The new handle shares the connection, the keys and the commit lock with the existing ones,
      // so their commits stay in order.
      co_return TableDB(std::move(live), column_count);
    }
  }

  // Opening may wait for another connection's lock and checkpoints the file: blocking threads.
  log_key.reset();
  auto opening = blocking_open(storage_, *stored, column_count);
  auto db = co_await std::move(opening);
  log_key.emplace(context_->log_key);
  if (!db) {
    // Removes just a name added by this call. A table that existed keeps its entry, because
    // without it the stored name, and so its rows, could no longer be found.
    if (!existed) (void)name_delete(table_name);
    log_key.reset();
    co_await flush_async();
    co_return Err(db.error());
  }
  log_key.reset();
  // The list is flushed before the handle is given out, so that rows stored through it can be
  // found by name after a restart.
  co_await flush_async();
  log_key.emplace(context_->log_key);
  auto stored_count = (*db)->num_columns();
  if (!stored_count) co_return Err(api_error_from_kv(stored_count.error()));
  // The database may have more columns than were asked for. If it has 3 and the caller wants 1, it
  // is opened again with 3, so that the key check below covers columns 0 to 2; the caller's handle
  // is still limited to 1. The first connection is dropped before the second is opened.
  if (*stored_count > column_count) {
    db->reset();
    log_key.reset();
    auto reopening = blocking_open(storage_, *stored, *stored_count);
    db = co_await std::move(reopening);
    if (!db) {
      co_await flush_async();
      co_return Err(db.error());
    }
    log_key.emplace(context_->log_key);
  }

  // The key check: every stored key of every column must decode under the DEK.
  std::optional<std::pair<std::uint32_t, std::string>> first_failure;
  {
    TableDB check = make_table_db(*stored, *db, *stored_count);
    // The check goes on after a failure so that each failing column is logged, but the first one
    // is kept for the messages below. It decodes keys, not values, and a table without rows has
    // nothing that could fail.
    for (std::uint32_t c = 0; c < *stored_count; ++c) {
      log_key.reset();
      auto keys = co_await check.get_keys(c);
      log_key.emplace(context_->log_key);
      if (!keys) {
        BRISEL_WARN(kTableStoreTarget, "table {}({}) col {}: get_keys failed: {}", table_name, *stored, c, keys.error().to_string());
        if (!first_failure) first_failure.emplace(c, keys.error().to_string());
      }
    }
    if (!first_failure) {
      // Reuses the connection and keys of the check handle with the column count the caller asked
      // for.
      TableDB handle(check.unlocked_inner(), column_count);
      std::lock_guard lock(inner_mutex_);
      // The map keeps a weak handle, so it does not hold the table open: the table closes when its
      // last user drops it.
      inner_.opened[*stored] = handle.unlocked_inner();
      co_return handle;
    }
  }
  // The check handle ended with its scope, so this gives up the last hold on the connection here
  // before any file is deleted.
  db->reset();

  const TableStoreConfig config = current_config();
  const auto& [fail_col, fail_text] = *first_failure;
  // By default of this setting being off, nothing is changed: the files and the names stay, and
  // the open is refused, so the tables can be used again once the right key is back.
  if (!config.wipe_on_invalid_device_encryption_key) {
    BRISEL_ERROR(kTableStoreTarget,
                 "table {}({}) has invalid encryption key (col {} failed: {}); "
                 "wipe_on_invalid_device_encryption_key=false, refusing to wipe namespace '{}'",
                 table_name, *stored, fail_col, fail_text, config.namespace_name);
    co_return Err(BriselAPIError::not_initialized());
  }
  BRISEL_WARN(kTableStoreTarget,
              "table {}({}) has invalid encryption key (col {} failed: {}); wiping all tables in namespace '{}' and "
              "starting fresh",
              table_name, *stored, fail_col, fail_text, config.namespace_name);
  {
    std::lock_guard lock(inner_mutex_);
    // Cleared before the files are deleted: without a list database, a flush that arrives during
    // the wipe takes no copy and writes nothing. If a later step fails, the handle stays empty and
    // further opens and deletes are refused.
    inner_.table_list_db.reset();
    inner_.all_table_names.clear();
    inner_.opened.clear();
  }
  log_key.reset();
  auto wiping = blocking_delete_namespace(storage_);
  auto removed = co_await std::move(wiping);
  log_key.emplace(context_->log_key);
  if (!removed) co_return Err(removed.error());
  BRISEL_WARN(kTableStoreTarget, "wiped {} table file(s) from namespace '{}'", *removed, config.namespace_name);
  log_key.reset();
  // The list database was deleted with the rest, so it is created again with the single column
  // that init also uses.
  auto list_opening = blocking_open(storage_, std::string(kAllTablesTableName), 1);
  auto list = co_await std::move(list_opening);
  log_key.emplace(context_->log_key);
  if (!list) co_return Err(list.error());
  {
    std::lock_guard lock(inner_mutex_);
    inner_.table_list_db = *list;
  }
  // The map was emptied above, so this makes a new random stored name instead of finding the old
  // one.
  auto fresh = name_get_or_create(table_name);
  if (!fresh) co_return Err(fresh.error());
  log_key.reset();
  co_await flush_async();
  auto fresh_opening = blocking_open(storage_, *fresh, column_count);
  auto fresh_db = co_await std::move(fresh_opening);
  log_key.emplace(context_->log_key);
  if (!fresh_db) co_return Err(fresh_db.error());
  // The database is new under a new name, so it has no stored keys to check and has the requested
  // column count.
  TableDB handle = make_table_db(*fresh, std::move(*fresh_db), column_count);
  {
    std::lock_guard lock(inner_mutex_);
    inner_.opened[*fresh] = handle.unlocked_inner();
  }
  co_return handle;
}

// ---- delete

boost::asio::awaitable<APIResult<bool>> TableStore::delete_(std::string table_name) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  const std::string& name = table_name;
  auto guard = co_await async_lock_.lock();
  // The log key is a per-thread setting: it is lifted while the delete waits.
  std::optional<ScopedLogKey> log_key;
  log_key.emplace(context_->log_key);
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_.table_list_db) co_return Err(BriselAPIError::not_initialized());
  }
  auto stored = name_get(name);
  if (!stored) co_return Err(stored.error());
  // A name without an entry is not an error: there is nothing to delete, and storage is not
  // touched.
  if (!*stored) co_return false;
  {
    std::lock_guard lock(inner_mutex_);
    auto it = inner_.opened.find(**stored);
    // An expired handle means the table has been closed and may go. async_lock_ is held, so no
    // open can come between this check and the deletion.
    if (it != inner_.opened.end() && !it->second.expired())
      co_return Err(BriselAPIError::generic("Not deleting table that is still opened"));
  }
  log_key.reset();
  auto deleting = blocking_delete_database(storage_, **stored);
  auto deleted = co_await std::move(deleting);
  log_key.emplace(context_->log_key);
  // The name is still in the map at this point, so a failed deletion can be tried again.
  if (!deleted) co_return Err(deleted.error());
  if (!*deleted) BRISEL_WARN(kTableStoreTarget, "table existed in name table but not in storage: {} : {}", name, **stored);
  auto removed = name_delete(name);
  if (!removed) {
    BRISEL_ERROR(kTableStoreTarget, "failed to delete name: {}", removed.error().to_string());
    co_return Err(removed.error());
  }
  log_key.reset();
  co_await flush_async();
  // True when storage held the database. An entry whose database was already gone is removed all
  // the same, but gives false.
  co_return *deleted;
}

// ---- init

boost::asio::awaitable<ComponentResult> TableStore::init() {
  auto startup = startup_lock_.startup();
  if (!startup) co_return Err(ComponentError::message("Already started"));
  {
    auto guard = co_await async_lock_.lock();
    auto r = co_await init_locked();
    if (!r) co_return r;  // the startup guard goes uncommitted: still not started
  }
  // Has to come before delete_all_tables(), which enters the startup lock and would return without
  // doing anything while the store is not started.
  startup->commit();
  {
    // Moves the guard into a scope that ends at once. Otherwise it would live until the coroutine
    // returns, with delete_all_tables() entering the same lock meanwhile.
    auto dropped = std::move(*startup);
  }
  if (current_config().delete_all) {
    BRISEL_DEBUG_K(kTableStoreTarget, context_->log_key, "TableStore config 'delete' enabled: deleting all tables");
    co_await delete_all_tables();
  }
  co_return ComponentResult{};
}

boost::asio::awaitable<ComponentResult> TableStore::init_locked() {
  // The log key is a per-thread setting: it is lifted while init waits for the crypto guard.
  std::optional<ScopedLogKey> log_key;
  log_key.emplace(context_->log_key);
  const auto config = registry().config();
  const auto crypto = this->crypto<Crypto>();
  const SecretString& password = config->protected_store.device_encryption_key_password;
  const auto& new_password = config->protected_store.new_device_encryption_key_password;

  // The protected store of the registry, unless the owner handed in another keeper. Both keep
  // their secrets in files or a vault: their calls run on the blocking threads.
  std::shared_ptr<ProtectedStore> pstore;
  if (!secrets_) pstore = protected_store<ProtectedStore>();
  // Both helpers hold the keeper by value, because they are copied into jobs that run on other
  // threads.
  auto load_secret = [secrets = secrets_, pstore](std::string_view key) {
    return secrets ? secrets->load_user_secret(key) : pstore->load_user_secret(key);
  };
  auto save_secret = [secrets = secrets_, pstore](std::string_view key, ByteView value) {
    return secrets ? secrets->save_user_secret(key, value) : pstore->save_user_secret(key, value);
  };

  std::optional<SharedSecret> dek;
  log_key.reset();
  auto loading = run_on_blocking_threads([load_secret] { return load_secret(kDeviceEncryptionKeyName); });
  auto loaded = co_await std::move(loading);
  log_key.emplace(context_->log_key);
  // A failed read must not be taken for a missing key: going on would create a new key and
  // overwrite the stored one.
  if (!loaded) co_return Err(ComponentError(loaded.error()));
  if (!*loaded) {
    BRISEL_DEBUG(kTableStoreTarget, "no device encryption key");
  } else {
    log_key.reset();
    auto decoded = co_await decode_device_encryption_key(*crypto, (*loaded)->view(), password);
    log_key.emplace(context_->log_key);
    // A wrong or missing password ends init here. A new key in its place would make the rows
    // stored under the old one unreadable.
    if (!decoded) co_return Err(decoded.error());
    dek = std::move(*decoded);
  }
  const CryptoGuard guard(crypto->brs0());
  bool is_new = false;
  if (!dek) {
    log_key.reset();
    dek = co_await guard.random_shared_secret();
    log_key.emplace(context_->log_key);
    is_new = true;
  }
  // A loaded key with no new password configured is left as stored. A new key is saved under the
  // current password; if a new password is set, it is used instead, for new and loaded keys alike,
  // on each init while it stays configured. An empty new password stores the key without
  // protection.
  if (is_new || new_password) {
    const SecretString* use = &password;
    if (new_password) {
      BRISEL_DEBUG(kTableStoreTarget, "changing dek password");
      use = &*new_password;
    } else {
      BRISEL_DEBUG(kTableStoreTarget, "saving with existing dek password");
    }
    if (use->empty()) BRISEL_DEBUG(kTableStoreTarget, "no dek password");
    log_key.reset();
    auto encoded = co_await encode_device_encryption_key(guard, *dek, *use);
    log_key.emplace(context_->log_key);
    if (!encoded) {
      wipe_secret(*dek);
      co_return Err(encoded.error());
    }
    // Without a password the encoded bytes contain the bare key, so they go into a wiping buffer
    // and the first copy is cleared.
    SecretBytes stored_form(*encoded);
    secure_wipe(encoded->data(), encoded->size());
    log_key.reset();
    auto saving = run_on_blocking_threads([save_secret, value = std::move(stored_form)] {
      return save_secret(kDeviceEncryptionKeyName, value.view());
    });
    auto saved = co_await std::move(saving);
    log_key.emplace(context_->log_key);
    // Init fails if the key cannot be saved; otherwise tables would be written under a key that is
    // lost at the next start.
    if (!saved) {
      wipe_secret(*dek);
      co_return Err(ComponentError(saved.error()));
    }
    BRISEL_DEBUG(kTableStoreTarget, "saving device encryption key. existed: {}", *saved ? "true" : "false");
  }

  log_key.reset();
  auto list_opening = blocking_open(storage_, std::string(kAllTablesTableName), 1);
  auto list = co_await std::move(list_opening);
  log_key.emplace(context_->log_key);
  if (!list) {
    BRISEL_ERROR(kTableStoreTarget, "failed to create all tables table: {}", list.error().to_string());
    wipe_secret(*dek);
    co_return Err(ComponentError(list.error()));
  }
  log_key.reset();
  // The name map is kept as JSON directly in column 0 and not in a table's stored form, so reading
  // it does not depend on the DEK.
  auto reading = run_on_blocking_threads([db = *list] { return db->get(0, text_bytes(kAllTableNamesKey)); });
  auto value = co_await std::move(reading);
  log_key.emplace(context_->log_key);
  if (!value) {
    BRISEL_ERROR(kTableStoreTarget, "could not get __brisel_all_tables: {}", value.error().to_string());
  } else if (!*value) {
    BRISEL_TRACE(kTableStoreTarget, "__brisel_all_tables is empty");
  } else {
    auto names = deserialize_json_bytes<std::map<std::string, std::string>>(**value);
    if (!names) {
      BRISEL_ERROR(kTableStoreTarget, "could not deserialize __brisel_all_tables: {}", names.error().to_string());
    } else {
      std::lock_guard lock(inner_mutex_);
      inner_.all_table_names = std::move(*names);
    }
  }
  std::lock_guard lock(inner_mutex_);
  // The key and the list database are published together as the last step, so a failure above
  // leaves neither newly set. A key from an earlier init is wiped before it is replaced.
  if (inner_.encryption_key) wipe_secret(*inner_.encryption_key);
  inner_.encryption_key = std::move(dek);
  inner_.table_list_db = std::move(*list);
  co_return ComponentResult{};
}

boost::asio::awaitable<void> TableStore::delete_all_tables() {
  auto entered = startup_lock_.enter();
  if (!entered) co_return;
  std::map<std::string, std::string> names;
  {
    std::lock_guard lock(inner_mutex_);
    // Empties the map and takes its entries in one step, so the mutex is not held while files are
    // being deleted.
    names.swap(inner_.all_table_names);
  }
  auto deleting = run_on_blocking_threads([storage = storage_, key = context_->log_key, names = std::move(names)] {
    ScopedLogKey log_key(key);
    for (const auto& [name, stored] : names) {
      BRISEL_DEBUG(kTableStoreTarget, "deleting table: {} ({})", stored, name);
      auto r = storage.delete_database(stored);
      // An error with one table is logged and the loop goes on with the rest.
      if (!r) BRISEL_ERROR(kTableStoreTarget, "error deleting table: {}", r.error().to_string());
    }
  });
  co_await std::move(deleting);
  // Writes the emptied map after the deletions. If the process ends in between, the old list names
  // databases that are gone, a case delete_() handles.
  co_await flush_async();
}

// ---- tasks and shutdown

boost::asio::awaitable<ComponentResult> TableStore::post_init() {
  // The handler captures the bare store pointer, so it has to be unsubscribed before the store is
  // destroyed; pre_terminate() does that.
  auto subscription =
      event_bus().subscribe<TickEvent>([this](std::shared_ptr<const TickEvent>) { return tick(); });
  std::optional<EventBusSubscription> previous;
  {
    std::lock_guard lock(inner_mutex_);
    previous = std::exchange(tick_subscription_, subscription);
  }
  // A second post_init must not leave the first handler behind.
  if (previous) event_bus().unsubscribe(*previous);
  co_return ComponentResult{};
}

boost::asio::awaitable<void> TableStore::pre_terminate() {
  std::optional<EventBusSubscription> subscription;
  {
    std::lock_guard lock(inner_mutex_);
    // Taking the subscription out under the lock makes a second call find none and do nothing. The
    // bus is called after the lock is released.
    subscription = std::exchange(tick_subscription_, std::nullopt);
  }
  if (subscription) event_bus().unsubscribe(*subscription);
  co_return;
}

boost::asio::awaitable<void> TableStore::tick() {
  auto entered = startup_lock_.enter();
  // Ticks that arrive while the store is not running are dropped silently.
  if (!entered) co_return;
  auto r = co_await flush_tables_task_.tick();
  // The cleanup task is ticked only if the flush task's tick succeeded, so r holds the first error
  // of the two.
  if (r) r = co_await cleanup_tables_task_.tick();
  if (!r) {
    ScopedLogKey log_key(context_->log_key);
    BRISEL_ERROR(kTickTarget, "Error in table store tick: {}", r.error().to_string());
  }
}

boost::asio::awaitable<void> TableStore::cleanup_pass() {
  std::vector<std::shared_ptr<TableDBUnlockedInner>> snapshot;
  {
    std::lock_guard lock(inner_mutex_);
    for (const auto& [stored, weak] : inner_.opened)
      if (auto live = weak.lock()) snapshot.push_back(std::move(live));
  }
  for (auto& table : snapshot) {
    // The count waits behind any write of the table's connection: blocking threads.
    auto counting = blocking_column_count(table->database());
    auto n = co_await std::move(counting);
    if (!n) {
      // Without its column count the table gets no handle; the others are still compacted.
      BRISEL_ERROR_K(kTableStoreTarget, context_->log_key, "Error cleaning up database '{}': {}", table->table(),
                     api_error_from_kv(n.error()).to_string());
      continue;
    }
    const TableDB db(table, *n);
    auto r = co_await db.cleanup();
    if (!r)
      BRISEL_ERROR_K(kTableStoreTarget, context_->log_key, "Error cleaning up database '{}': {}", table->table(),
                     r.error().to_string());
    // Gives up the table after its own turn instead of at the end of the pass; the local handle
    // goes with this iteration. A table whose users have left meanwhile closes here.
    table.reset();
  }
}

boost::asio::awaitable<void> TableStore::terminate() {
  // The log key is a per-thread setting: it is set only around sections that do not suspend.
  const std::string key = context_->log_key;
  // Fails if the store is not running, so a second terminate() changes nothing. The guard is
  // committed at the very end, after the state has been cleared.
  auto shutdown = co_await startup_lock_.shutdown();
  if (!shutdown) {
    ScopedLogKey log_key(key);
    BRISEL_ERROR(kTableStoreTarget, "table store is already shut down");
    co_return;
  }
  {
    ScopedLogKey log_key(key);
    BRISEL_DEBUG(kTableStoreTarget, "stopping flush tables task");
  }
  // Both tasks are stopped before the state is torn down, since their routines use the map and the
  // open tables. A failed stop is logged and does not hold up the shutdown.
  if (auto r = co_await flush_tables_task_.stop(); !r) {
    ScopedLogKey log_key(key);
    BRISEL_WARN(kTableStoreTarget, "flush_tables_task not stopped: {}", r.error().to_string());
  }
  {
    ScopedLogKey log_key(key);
    BRISEL_DEBUG(kTableStoreTarget, "stopping cleanup tables task");
  }
  if (auto r = co_await cleanup_tables_task_.stop(); !r) {
    ScopedLogKey log_key(key);
    BRISEL_WARN(kTableStoreTarget, "cleanup_tables_task not stopped: {}", r.error().to_string());
  }
  // The last flush has to run while the list database is still set; after the reset below there
  // would be nothing to write to.
  co_await flush_async();
  {
    ScopedLogKey log_key(key);
    std::lock_guard lock(inner_mutex_);
    // Closed tables leave expired entries behind. They are removed first so that the warning names
    // just the tables still in use.
    std::erase_if(inner_.opened, [](const auto& e) { return e.second.expired(); });
    if (!inner_.opened.empty()) {
      std::string listed;
      for (const auto& [stored, weak] : inner_.opened) {
        if (!listed.empty()) listed += ", ";
        listed += fmt::format("\"{}\": TableDBUnlockedInner(table={})", stored, stored);
      }
      BRISEL_WARN(kTableStoreTarget, "all open databases should have been closed: {{{}}}", listed);
      // Drops weak handles only: tables that are still held elsewhere stay open until their
      // holders let go.
      inner_.opened.clear();
    }
    inner_.table_list_db.reset();
    inner_.all_table_names.clear();
    // Wiped before the reset, as resetting the optional alone is not relied on to clear the bytes.
    if (inner_.encryption_key) wipe_secret(*inner_.encryption_key);
    inner_.encryption_key.reset();
  }
  shutdown->commit();
}

}  // namespace brisel
