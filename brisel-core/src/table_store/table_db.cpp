/*
 * Stores compressed, optionally encrypted key-value rows in a table's database, singly or in
 * batches. Writing compresses first and encrypts second, reading reverses this, and keys are
 * encoded deterministically so that a lookup can match stored bytes. Copies of a TableDB share one
 * inner object with the database, the secrets and the commit lock. A transaction collects encoded
 * operations in a shared batch until a commit takes it, waits for that lock and writes, or a
 * rollback discards it. The async methods push database calls to blocking threads, while the _now
 * methods work on the calling thread.
 */
#include "brisel-core/src/table_store/table_db.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {

namespace {

constexpr std::string_view kTableDbTarget = "tstore";
// Both limits are in microseconds: 200'000 is 200 ms and 1'000'000 is 1 s.
constexpr TimestampDuration kCommitLockLimitUs = 200'000;
constexpr TimestampDuration kCleanupLimitUs = 1'000'000;
// Length of the nonce stored in front of each ciphertext. Existing rows depend on it: with another
// value, decryption would split them in the wrong place.
constexpr std::size_t kNonceLength = 24;

void wipe_key(std::optional<SharedSecret>& key) {
  if (key && !key->value.bytes.empty()) secure_wipe(key->value.bytes.data(), key->value.bytes.size());
}

std::string hex_list(ByteView b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("{:02x}", b[i]);
  }
  return s + "]";
}

// The limit is inclusive and counts bytes before compression and encryption. With a limit of
// 1'048'576, a value of exactly that size is accepted and one byte more is refused.
APIResult<void> check_size_for_store(std::size_t size, std::size_t max, std::string_view what) {
  // What cannot be read back must not be written.
  if (size > max)
    return Err(BriselAPIError::generic(fmt::format("failed to store: {} exceeds maximum size: {} > {}", what, size, max)));
  return {};
}

// The hash input of a keyed nonce: the compressed key followed by the secret.
Bytes keyed_hash_input(ByteView data, const SharedSecret& key) {
  // The buffer holds a copy of the secret, so both callers wipe it as soon as the hash is made.
  Bytes input(data.size() + key.value.bytes.size());
  std::copy(data.begin(), data.end(), input.begin());
  std::copy(key.value.bytes.begin(), key.value.bytes.end(), input.begin() + static_cast<std::ptrdiff_t>(data.size()));
  return input;
}

// The encrypting helpers return plain Bytes and have no way to pass on an error, so a cipher
// failure panics. A decryption failure, by contrast, is returned as a value.
[[noreturn]] void cipher_failed(const BriselAPIError& e) { panic(kTableDbTarget, fmt::format("maybe_encrypt: {}", e.to_string())); }

DurationLogger commit_lock_logger(const TableDBUnlockedInner& shared) {
  return duration_limit_logger(kTableDbTarget, intern_text(shared.context().log_key),
                               fmt::format("TableDBTransaction({})::commit lock", shared.table()));
}

// The watched waits are built by plain functions, outside any co_await expression: g++ 12 destroys
// some temporaries of a co_await expression twice.
boost::asio::awaitable<AsyncMutex<>::Guard> watched_commit_lock(const TableDBUnlockedInner& shared) {
  return with_duration_limit(kCommitLockLimitUs, commit_lock_logger(shared), shared.commit_lock().lock());
}

boost::asio::awaitable<Result<void, KvError>> watched_checkpoint(const TableDBUnlockedInner& shared) {
  auto logger = duration_limit_logger(kTableDbTarget, intern_text(shared.context().log_key),
                                      fmt::format("TableDB::cleanup {}", shared.table()));
  // On the blocking threads: a slow checkpoint holds no runtime thread, and the watch can report
  // it while it runs.
  return with_duration_limit(kCleanupLimitUs, std::move(logger),
                             run_on_blocking_threads([db = shared.database()] { return db->cleanup(); }));
}

// Database work runs on the blocking threads: a read or write may wait up to the busy time-out for
// another connection's file lock, and must not hold a runtime thread meanwhile. Each job owns
// what it reads, so a task that stops waiting leaves its job running with data of its own.
using KvRow = Result<std::optional<Bytes>, KvError>;

// Not a coroutine itself: the arguments are moved into the job during the call, so nothing in the
// job refers to the caller's frame. The same holds for the three helpers that follow.
boost::asio::awaitable<KvRow> blocking_get(std::shared_ptr<KeyValueDatabase> db, std::uint32_t col, Bytes key) {
  return run_on_blocking_threads([db = std::move(db), col, key = std::move(key)] { return db->get(col, key); });
}

boost::asio::awaitable<KvRow> blocking_delete(std::shared_ptr<KeyValueDatabase> db, std::uint32_t col, Bytes key) {
  return run_on_blocking_threads(
      [db = std::move(db), col, key = std::move(key)] { return db->delete_and_return(col, key); });
}

boost::asio::awaitable<Result<std::vector<Bytes>, KvError>> blocking_keys(std::shared_ptr<KeyValueDatabase> db,
                                                                          std::uint32_t col) {
  return run_on_blocking_threads([db = std::move(db), col] { return db->keys(col); });
}

boost::asio::awaitable<Result<void, DBTransactionError>> blocking_write(std::shared_ptr<KeyValueDatabase> db,
                                                                        DBTransaction batch) {
  return run_on_blocking_threads(
      [db = std::move(db), batch = std::move(batch)]() mutable { return db->write(std::move(batch)); });
}

// Waits for the commit lock under the 200 ms watch, which only reports.
boost::asio::awaitable<AsyncMutex<>::Guard> lock_commit_watched(const TableDBUnlockedInner& shared) {
  // A free lock is taken at once, without building a logger and its text for a watch that is not
  // needed.
  if (auto guard = shared.commit_lock().try_lock()) co_return std::move(*guard);
  auto watched = watched_commit_lock(shared);
  co_return co_await std::move(watched);
}

}  // namespace

// ---- TableDBUnlockedInner

TableDBUnlockedInner::TableDBUnlockedInner(std::string table, CryptoSystemPtr crypto_system,
                                           std::shared_ptr<const TableStoreContext> context,
                                           std::shared_ptr<KeyValueDatabase> database,
                                           std::optional<SharedSecret> encryption_key,
                                           std::optional<SharedSecret> decryption_key)
    : table_(std::move(table)),
      crypto_system_(std::move(crypto_system)),
      context_(std::move(context)),
      database_(std::move(database)),
      encryption_key_(std::move(encryption_key)),
      decryption_key_(std::move(decryption_key)) {}

// Runs when the last TableDB, transaction or running call that shares this object lets go, so the
// secrets stay usable until then.
TableDBUnlockedInner::~TableDBUnlockedInner() {
  wipe_key(encryption_key_);
  wipe_key(decryption_key_);
}

// Gives the table name only; the secrets held here must stay out of debug text.
std::string TableDBUnlockedInner::debug_string() const { return fmt::format("TableDBUnlockedInner(table={})", table_); }

// ---- TableDB

TableDB::TableDB(std::string table, CryptoSystemPtr crypto_system, std::shared_ptr<const TableStoreContext> context,
                 std::shared_ptr<KeyValueDatabase> database, std::optional<SharedSecret> encryption_key,
                 std::optional<SharedSecret> decryption_key, std::uint32_t column_count)
    : TableDB(std::make_shared<TableDBUnlockedInner>(std::move(table), std::move(crypto_system), std::move(context),
                                                     std::move(database), std::move(encryption_key),
                                                     std::move(decryption_key)),
              column_count) {}

// A column_count of 0 means that the database is asked for the number; if it cannot tell, the
// constructor panics, having no result to return. The count fixed here bounds col in later calls,
// and another TableDB over the same inner object can have a count of its own.
TableDB::TableDB(std::shared_ptr<TableDBUnlockedInner> inner, std::uint32_t column_count)
    : unlocked_inner_(std::move(inner)), opened_column_count_(column_count) {
  if (opened_column_count_ == 0) {
    auto n = unlocked_inner_->database()->num_columns();
    if (!n) panic(kTableDbTarget, fmt::format("could not get column count: {}", n.error().to_string()));
    opened_column_count_ = *n;
  }
}

std::string TableDB::debug_string(bool alternate) const {
  return DebugStruct("TableDB", alternate)
      .field_debug("opened_column_count", opened_column_count_)
      .field_debug("unlocked_inner", unlocked_inner_)
      .finish();
}

std::string debug_form(const TableDBUnlockedInner& inner, bool) { return inner.debug_string(); }
std::string debug_form(const TableDB& db, bool alternate) { return db.debug_string(alternate); }
std::string debug_form(const TableDBTransaction& tx, bool alternate) { return tx.debug_string(alternate); }

// Columns run from 0 to one less than the opened count: with 3 opened, 2 passes and 3 is refused.
APIResult<void> TableDB::check_column(std::uint32_t col) const {
  if (col >= opened_column_count_)
    return Err(BriselAPIError::generic(
        fmt::format("Column exceeds opened column count {} >= {}", col, opened_column_count_)));
  return {};
}

// The cast comes before the multiplication, so the product is formed in std::size_t: a setting of
// 10 gives 10'485'760 bytes. The configuration is consulted at each call, so an operation reads
// the limit once and uses that one value throughout.
std::size_t TableDB::max_value_size() const {
  return static_cast<std::size_t>(unlocked_inner_->context().config().max_value_size_mb) * 1'048'576u;
}

// Kind and length are checked before a cipher sees the key. A mismatch panics, because it means
// the table was set up with a key that its cryptosystem cannot use.
CryptoSystemPtr TableDB::cryptosystem_for(const SharedSecret& key) const {
  const CryptoSystemPtr& system = unlocked_inner_->crypto_system();
  if (!system || system->kind() != key.kind)
    panic(kTableDbTarget, fmt::format("no cryptosystem for kind '{}'", key.kind.to_string()));
  if (key.value.bytes.size() != system->shared_secret_length()) panic(kTableDbTarget, "shared secret has the wrong length");
  return system;
}

// ---- cipher steps

boost::asio::awaitable<Bytes> TableDB::maybe_encrypt(ByteView data, bool keyed_nonce) const {
  const auto& key = unlocked_inner_->encryption_key();
  // Without an encryption key the row holds the compressed bytes alone, with no nonce in front.
  // Decryption makes the same choice by the decryption key, so rows read back only if both keys
  // are given or both are left out.
  if (!key) co_return Bytes(data.begin(), data.end());
  const CryptoGuard guard(cryptosystem_for(*key));
  // The stored form is 24 nonce bytes, then a ciphertext as long as the input. A 100-byte input
  // gives 124 bytes, with the nonce in 0 to 23 and the ciphertext in 24 to 123.
  Bytes out(kNonceLength + data.size(), 0);
  if (keyed_nonce) {
    // Keys get a nonce derived from the key and the secret, so the same key is always stored alike.
    Bytes hash_input = keyed_hash_input(data, *key);
    const HashDigest digest = co_await guard.generate_hash(hash_input);
    secure_wipe(hash_input.data(), hash_input.size());
    std::copy_n(digest.value.bytes.begin(), kNonceLength, out.begin());
  } else {
    // Values are not looked up by content, so they get a fresh random nonce, and storing the same
    // value twice gives different bytes.
    const Nonce nonce = guard.system()->random_nonce();
    std::copy_n(nonce.bytes.begin(), kNonceLength, out.begin());
  }
  const Nonce nonce(ByteView(out).first(kNonceLength));
  auto r = co_await guard.crypt_b2b_no_auth(data, std::span<std::uint8_t>(out).subspan(kNonceLength), nonce, *key);
  if (!r) cipher_failed(r.error());
  co_return out;
}

// Blocking twin of maybe_encrypt. Both must keep the same layout and nonce derivation, because a
// key stored through one has to be found through the other.
Bytes TableDB::maybe_encrypt_now(ByteView data, bool keyed_nonce) const {
  const auto& key = unlocked_inner_->encryption_key();
  if (!key) return Bytes(data.begin(), data.end());
  const CryptoSystemPtr system = cryptosystem_for(*key);
  Bytes out(kNonceLength + data.size(), 0);
  if (keyed_nonce) {
    Bytes hash_input = keyed_hash_input(data, *key);
    const HashDigest digest = system->generate_hash(hash_input);
    secure_wipe(hash_input.data(), hash_input.size());
    std::copy_n(digest.value.bytes.begin(), kNonceLength, out.begin());
  } else {
    const Nonce nonce = system->random_nonce();
    std::copy_n(nonce.bytes.begin(), kNonceLength, out.begin());
  }
  const Nonce nonce(ByteView(out).first(kNonceLength));
  if (auto r = system->crypt_b2b_no_auth(data, std::span<std::uint8_t>(out).subspan(kNonceLength), nonce, *key); !r)
    cipher_failed(r.error());
  return out;
}

namespace {

// The checks of a decryption before the cipher runs: the stored bytes as they are without a key,
// nothing for input that cannot hold a nonce, empty for a bare nonce.
std::optional<Result<Bytes, std::string>> decrypt_shortcut(ByteView data, const std::optional<SharedSecret>& key) {
  // A nullopt result promises the callers that there is a key and at least one byte after the
  // nonce, so they dereference and subtract without further checks. With a key set, 23 bytes fail,
  // 24 give an empty result and 25 go on to the cipher.
  if (!key) return Result<Bytes, std::string>(Bytes(data.begin(), data.end()));
  if (data.size() < kNonceLength) {
    BRISEL_ERROR(kTableDbTarget, "maybe_decrypt: data too short for nonce: {} < {}", data.size(), kNonceLength);
    return Result<Bytes, std::string>(Err(std::string("data too short for nonce")));
  }
  if (data.size() == kNonceLength) return Result<Bytes, std::string>(Bytes{});
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<Bytes, std::string>> TableDB::maybe_decrypt(ByteView data) const {
  const auto& key = unlocked_inner_->decryption_key();
  const CryptoSystemPtr system = key ? cryptosystem_for(*key) : nullptr;
  {
    // The block closes before the co_await below: after a suspension the coroutine may continue on
    // another thread, where this log key was not set.
    ScopedLogKey log_key(unlocked_inner_->context().log_key);
    if (auto early = decrypt_shortcut(data, key)) co_return std::move(*early);
  }
  const CryptoGuard guard(system);
  Bytes out(data.size() - kNonceLength, 0);
  const Nonce nonce(data.first(kNonceLength));
  auto r = co_await guard.crypt_b2b_no_auth(data.subspan(kNonceLength), out, nonce, *key);
  if (!r) co_return Err(r.error().to_string());
  co_return out;
}

// Sets no log key of its own: the _now operations that read rows hold one for their whole run, as
// they never suspend.
Result<Bytes, std::string> TableDB::maybe_decrypt_now(ByteView data) const {
  const auto& key = unlocked_inner_->decryption_key();
  const CryptoSystemPtr system = key ? cryptosystem_for(*key) : nullptr;
  if (auto early = decrypt_shortcut(data, key)) return std::move(*early);
  Bytes out(data.size() - kNonceLength, 0);
  const Nonce nonce(data.first(kNonceLength));
  if (auto r = system->crypt_b2b_no_auth(data.subspan(kNonceLength), out, nonce, *key); !r)
    return Err(r.error().to_string());
  return out;
}

// Lookups compare whole stored keys, so the same key must give the same bytes each time. A change
// in the compressed form, the nonce derivation or the encryption key would leave existing rows out
// of reach of load and delete_.
boost::asio::awaitable<Bytes> TableDB::stored_key_async(ByteView key) const {
  const Bytes compressed = compress_prepend_size(key);
  co_return co_await maybe_encrypt(compressed, true);
}

// A value may carry a secret: its compressed plaintext is wiped once the stored form is made.
boost::asio::awaitable<Bytes> TableDB::stored_value_async(ByteView value) const {
  // Compression has to come before encryption, since ciphertext has no repetition left to
  // compress. The buffer lives in this frame because maybe_encrypt gets only a view of it and may
  // suspend.
  Bytes compressed = compress_prepend_size(value);
  Bytes out = co_await maybe_encrypt(compressed, false);
  secure_wipe(compressed.data(), compressed.size());
  co_return out;
}

Bytes TableDB::stored_key(ByteView key) const { return maybe_encrypt_now(compress_prepend_size(key), true); }

Bytes TableDB::stored_value(ByteView value) const {
  Bytes compressed = compress_prepend_size(value);
  Bytes out = maybe_encrypt_now(compressed, false);
  secure_wipe(compressed.data(), compressed.size());
  return out;
}

namespace {

// The decrypted, still compressed value is wiped once it has been expanded (it may carry a secret).
APIResult<Bytes> decompress_stored(Result<Bytes, std::string> decrypted, std::size_t max_size) {
  if (!decrypted) return Err(BriselAPIError::generic(decrypted.error()));
  auto plain = decompress_size_prepended(*decrypted, max_size);
  // The wipe comes before the error check, so the decrypted bytes are cleared whether or not they
  // could be expanded.
  secure_wipe(decrypted->data(), decrypted->size());
  if (!plain) return Err(BriselAPIError::generic(plain.error().to_string()));
  return std::move(*plain);
}

}  // namespace

boost::asio::awaitable<APIResult<Bytes>> TableDB::decode_stored(ByteView stored, std::size_t max_size) const {
  auto decrypted = co_await maybe_decrypt(stored);
  co_return decompress_stored(std::move(decrypted), max_size);
}

APIResult<Bytes> TableDB::decode_stored_now(ByteView stored, std::size_t max_size) const {
  return decompress_stored(maybe_decrypt_now(stored), max_size);
}

// Turns one listed row into its plain key, or into a message that is also logged. The index and
// the raw length serve only to identify the row in that message. Failed decryption and failed
// decompression end in the same warning.
Result<Bytes, std::string> TableDB::decode_listed_key(std::uint32_t col, std::size_t i, ByteView raw,
                                                      const Result<Bytes, std::string>& decrypted,
                                                      std::size_t max) const {
  std::string detail;
  if (!decrypted) {
    detail = fmt::format("idx={} maybe_decrypt failed (raw_len={}): {}", i, raw.size(), decrypted.error());
  } else {
    auto plain = decompress_size_prepended(*decrypted, max);
    if (plain) return std::move(*plain);
    const ByteView first(decrypted->data(), std::min<std::size_t>(16, decrypted->size()));
    detail = fmt::format("idx={} decompress failed (raw_len={} decrypted_len={} first_bytes={}): {}", i, raw.size(),
                         decrypted->size(), hex_list(first), plain.error().to_string());
  }
  BRISEL_WARN(kTableDbTarget, "TableDB::get_keys({}) col={} {}", unlocked_inner_->table(), col, detail);
  return Err(std::move(detail));
}

// ---- single-key operations, asynchronous
//
// The log key is a per-thread setting: it is set only around sections that do not suspend.

boost::asio::awaitable<APIResult<std::optional<Bytes>>> TableDB::load(std::uint32_t col, ByteView key) const {
  // key is a view, so the caller must keep its bytes, and this TableDB, alive until the awaitable
  // finishes. A missing row gives an empty optional, while a row that cannot be decrypted or
  // expanded gives an error.
  if (auto c = check_column(col); !c) co_return Err(c.error());
  const auto& shared = *unlocked_inner_;
  Bytes skey = co_await stored_key_async(key);
  const std::size_t max = max_value_size();
  // The awaitable is built in a statement of its own and awaited in the next, which keeps its
  // temporaries out of the co_await expression. The other operations follow the same pattern.
  auto read = blocking_get(shared.database(), col, std::move(skey));
  auto row = co_await std::move(read);
  if (!row) co_return Err(api_error_from_kv(row.error()));
  if (!*row) co_return std::optional<Bytes>{};
  auto decrypted = co_await maybe_decrypt(**row);
  // Set only here, after the last suspension of this method.
  ScopedLogKey log_key(shared.context().log_key);
  auto value = decompress_stored(std::move(decrypted), max);
  if (!value) co_return Err(value.error());
  co_return std::optional<Bytes>{std::move(*value)};
}

// Sizes are checked before anything is encoded. value is first read after the key has been
// encoded, possibly after a suspension, so the caller must keep both views valid until the
// awaitable finishes. The row is written as a batch of its own and, unlike a transaction's commit,
// without taking the commit lock.
boost::asio::awaitable<APIResult<void>> TableDB::store(std::uint32_t col, ByteView key, ByteView value) const {
  if (auto c = check_column(col); !c) co_return Err(c.error());
  const std::size_t max = max_value_size();
  if (auto r = check_size_for_store(key.size(), max, "key"); !r) co_return r;
  if (auto r = check_size_for_store(value.size(), max, "value"); !r) co_return r;
  auto db = unlocked_inner_->database();
  DBTransaction batch = db->transaction();
  Bytes skey = co_await stored_key_async(key);
  Bytes svalue = co_await stored_value_async(value);
  batch.put(col, std::move(skey), std::move(svalue));
  auto write = blocking_write(std::move(db), std::move(batch));
  auto r = co_await std::move(write);
  if (!r) co_return Err(BriselAPIError::generic(fmt::format("failed to store: {}", r.error().to_string())));
  co_return APIResult<void>{};
}

// An empty result means either that no row matched or that the removed value could not be decoded;
// only the logged warning tells the two apart.
boost::asio::awaitable<APIResult<std::optional<Bytes>>> TableDB::delete_(std::uint32_t col, ByteView key) const {
  if (auto c = check_column(col); !c) co_return Err(c.error());
  const auto& shared = *unlocked_inner_;
  Bytes skey = co_await stored_key_async(key);
  const std::size_t max = max_value_size();
  auto deletion = blocking_delete(shared.database(), col, std::move(skey));
  auto removed = co_await std::move(deletion);
  if (!removed) co_return Err(api_error_from_kv(removed.error()));
  if (!*removed) co_return std::optional<Bytes>{};
  auto decrypted = co_await maybe_decrypt(**removed);
  ScopedLogKey log_key(shared.context().log_key);
  auto value = decompress_stored(std::move(decrypted), max);
  if (!value) {
    // The row is gone: the delete succeeded, only the old value cannot be given back.
    BRISEL_WARN(kTableDbTarget, "TableDB::delete({}) col={}: removed a value that could not be decoded: {}", shared.table(),
                col, value.error().to_string());
    co_return std::optional<Bytes>{};
  }
  co_return std::optional<Bytes>{std::move(*value)};
}

// All or nothing: the first key that cannot be decoded ends the listing with an error, and the
// keys decoded so far are dropped. get_keys_and_undecodable gets past such rows.
boost::asio::awaitable<APIResult<std::vector<Bytes>>> TableDB::get_keys(std::uint32_t col) const {
  if (auto c = check_column(col); !c) co_return Err(c.error());
  auto listing = blocking_keys(unlocked_inner_->database(), col);
  auto stored = co_await std::move(listing);
  if (!stored) co_return Err(api_error_from_kv(stored.error()));
  const std::size_t max = max_value_size();
  std::vector<Bytes> out;
  out.reserve(stored->size());
  for (std::size_t i = 0; i < stored->size(); ++i) {
    const Bytes& raw = (*stored)[i];
    auto decrypted = co_await maybe_decrypt(raw);
    ScopedLogKey log_key(unlocked_inner_->context().log_key);
    auto plain = decode_listed_key(col, i, raw, decrypted, max);
    if (!plain) co_return Err(BriselAPIError::generic(plain.error()));
    out.push_back(std::move(*plain));
  }
  co_return out;
}

// Puts each row into keys or undecodable, so one bad row does not hide the rest: five rows with
// one unreadable give 4 keys and 1 raw entry. Raw entries keep their stored form, which is what
// TableDBTransaction::delete_stored takes.
boost::asio::awaitable<APIResult<TableDB::KeyListing>> TableDB::get_keys_and_undecodable(std::uint32_t col) const {
  if (auto c = check_column(col); !c) co_return Err(c.error());
  auto listing = blocking_keys(unlocked_inner_->database(), col);
  auto stored = co_await std::move(listing);
  if (!stored) co_return Err(api_error_from_kv(stored.error()));
  const std::size_t max = max_value_size();
  KeyListing out;
  out.keys.reserve(stored->size());
  for (std::size_t i = 0; i < stored->size(); ++i) {
    Bytes& raw = (*stored)[i];
    auto decrypted = co_await maybe_decrypt(raw);
    ScopedLogKey log_key(unlocked_inner_->context().log_key);
    auto plain = decode_listed_key(col, i, raw, decrypted, max);
    if (plain) {
      out.keys.push_back(std::move(*plain));
    } else {
      // raw can be given away here: decode_listed_key was its last reader, and the message it
      // returned owns its text.
      out.undecodable.push_back(std::move(raw));
    }
  }
  co_return out;
}

boost::asio::awaitable<APIResult<void>> TableDB::cleanup() const {
  // The copied pointer keeps the table's state alive for the whole checkpoint, even if this
  // TableDB goes away meanwhile.
  const auto shared = unlocked_inner_;
  auto watched = watched_checkpoint(*shared);
  auto r = co_await std::move(watched);
  if (!r) co_return Err(api_error_from_kv(r.error()));
  co_return APIResult<void>{};
}

// ---- single-key operations, blocking

APIResult<std::optional<Bytes>> TableDB::load_now(std::uint32_t col, ByteView key) const {
  // Nothing here suspends, so one log key can cover all the work, unlike in load. The calling
  // thread waits for the database.
  if (auto c = check_column(col); !c) return Err(c.error());
  ScopedLogKey log_key(unlocked_inner_->context().log_key);
  auto db = unlocked_inner_->database();
  const Bytes skey = stored_key(key);
  const std::size_t max = max_value_size();
  auto row = db->get(col, skey);
  if (!row) return Err(api_error_from_kv(row.error()));
  if (!*row) return std::optional<Bytes>{};
  auto value = decode_stored_now(**row, max);
  if (!value) return Err(value.error());
  return std::optional<Bytes>{std::move(*value)};
}

APIResult<void> TableDB::store_now(std::uint32_t col, ByteView key, ByteView value) const {
  if (auto c = check_column(col); !c) return Err(c.error());
  ScopedLogKey log_key(unlocked_inner_->context().log_key);
  const std::size_t max = max_value_size();
  if (auto r = check_size_for_store(key.size(), max, "key"); !r) return r;
  if (auto r = check_size_for_store(value.size(), max, "value"); !r) return r;
  auto db = unlocked_inner_->database();
  DBTransaction batch = db->transaction();
  // The two encodings do not depend on each other, so it does not matter which argument is
  // evaluated first.
  batch.put(col, stored_key(key), stored_value(value));
  auto r = db->write(std::move(batch));
  if (!r) return Err(BriselAPIError::generic(fmt::format("failed to store: {}", r.error().to_string())));
  return {};
}

APIResult<std::optional<Bytes>> TableDB::delete_now(std::uint32_t col, ByteView key) const {
  if (auto c = check_column(col); !c) return Err(c.error());
  ScopedLogKey log_key(unlocked_inner_->context().log_key);
  auto db = unlocked_inner_->database();
  const Bytes skey = stored_key(key);
  const std::size_t max = max_value_size();
  auto removed = db->delete_and_return(col, skey);
  if (!removed) return Err(api_error_from_kv(removed.error()));
  if (!*removed) return std::optional<Bytes>{};
  auto value = decode_stored_now(**removed, max);
  // As in delete_, the row is already gone at this point, so a value that cannot be decoded is
  // logged and reported as empty, not as an error.
  if (!value) {
    BRISEL_WARN(kTableDbTarget, "TableDB::delete({}) col={}: removed a value that could not be decoded: {}",
                unlocked_inner_->table(), col, value.error().to_string());
    return std::optional<Bytes>{};
  }
  return std::optional<Bytes>{std::move(*value)};
}

APIResult<std::vector<Bytes>> TableDB::get_keys_now(std::uint32_t col) const {
  if (auto c = check_column(col); !c) return Err(c.error());
  ScopedLogKey log_key(unlocked_inner_->context().log_key);
  auto db = unlocked_inner_->database();
  auto stored = db->keys(col);
  if (!stored) return Err(api_error_from_kv(stored.error()));
  const std::size_t max = max_value_size();
  std::vector<Bytes> out;
  out.reserve(stored->size());
  for (std::size_t i = 0; i < stored->size(); ++i) {
    const Bytes& raw = (*stored)[i];
    auto plain = decode_listed_key(col, i, raw, maybe_decrypt_now(raw), max);
    if (!plain) return Err(BriselAPIError::generic(plain.error()));
    out.push_back(std::move(*plain));
  }
  return out;
}

// The transaction gets a copy of this TableDB, so it shares the inner object and does not depend
// on the life of this handle.
TableDBTransaction TableDB::transact() const { return TableDBTransaction(*this); }

// ---- TableDBTransaction

struct TableDBTransactionInner {
  // Guards batch. It is a plain mutex, so it is held only for short steps that do not suspend.
  std::mutex mutex;
  // Holds a value while the transaction is open, and none once a commit or rollback has taken it.
  // There is no other completion flag: is_completed, the append methods and the destructor all go
  // by this.
  std::optional<DBTransaction> batch;
  // A copy, so that the destructor can log without reaching back to the table's context.
  std::string log_key;

  ~TableDBTransactionInner() {
    // Copies of a transaction share this object, so the error is logged when the last copy goes
    // with the transaction still open, even if no operation was added.
    if (batch) {
      ScopedLogKey key(log_key);
      BRISEL_ERROR(kTableDbTarget, "Dropped transaction without commit or rollback");
    }
  }
};

// Three pending operations print as TableDBTransactionInner(len=3); a completed transaction prints
// empty parentheses.
std::string table_db_transaction_inner_display(const std::optional<std::size_t>& pending_ops) {
  return fmt::format("TableDBTransactionInner({})", pending_ops ? fmt::format("len={}", *pending_ops) : "");
}

TableDBTransaction::TableDBTransaction(TableDB db) : db_(std::move(db)), inner_(std::make_shared<TableDBTransactionInner>()) {
  inner_->batch = db_.unlocked_inner()->database()->transaction();
  inner_->log_key = db_.unlocked_inner()->context().log_key;
}

// The answer may be out of date on return, since another copy can commit or roll back in between.
bool TableDBTransaction::is_completed() const {
  std::lock_guard lock(inner_->mutex);
  return !inner_->batch.has_value();
}

std::string TableDBTransaction::debug_string(bool alternate) const {
  // The inner state sits behind a plain mutex, and prints as such.
  const std::string mutex = debug_mutex_with(
      inner_->mutex,
      [&] {
        return table_db_transaction_inner_display(inner_->batch ? std::optional<std::size_t>(inner_->batch->ops.size())
                                                                : std::nullopt);
      },
      alternate);
  return DebugStruct("TableDBTransaction", alternate).field_debug("db", db_).field("inner", mutex).finish();
}

// Adds bytes that are already in stored form, as they are. Neither column nor size is checked
// here, so that is up to the caller.
APIResult<void> TableDBTransaction::append_stored(std::uint32_t col, ByteView skey, ByteView svalue) const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->batch) return Err(BriselAPIError::generic("store failed, transaction already completed"));
  inner_->batch->put(col, skey, svalue);
  return {};
}

// Takes over the buffers that the store methods have just encoded. If another copy completed the
// transaction while they were encoding, the refusal comes here and nothing is added.
APIResult<void> TableDBTransaction::append_put(std::uint32_t col, Bytes&& skey, Bytes&& svalue) const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->batch) return Err(BriselAPIError::generic("store failed, transaction already completed"));
  inner_->batch->put(col, std::move(skey), std::move(svalue));
  return {};
}

APIResult<void> TableDBTransaction::append_delete(std::uint32_t col, ByteView skey) const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->batch) return Err(BriselAPIError::generic("delete failed, transaction already completed"));
  inner_->batch->delete_key(col, skey);
  return {};
}

// Encoding happens before the mutex is taken, so the mutex is not held over a suspension.
// Operations enter the batch in the order in which their encoding finishes, which for overlapping
// calls need not be the order of the calls. Where the order matters, await one call before
// starting the next.
boost::asio::awaitable<APIResult<void>> TableDBTransaction::store(std::uint32_t col, ByteView key,
                                                                  ByteView value) const {
  if (auto c = db_.check_column(col); !c) co_return Err(c.error());
  const std::size_t max = db_.max_value_size();
  if (auto r = check_size_for_store(key.size(), max, "key"); !r) co_return r;
  if (auto r = check_size_for_store(value.size(), max, "value"); !r) co_return r;
  Bytes skey = co_await db_.stored_key_async(key);
  Bytes svalue = co_await db_.stored_value_async(value);
  co_return append_put(col, std::move(skey), std::move(svalue));
}

boost::asio::awaitable<APIResult<void>> TableDBTransaction::delete_(std::uint32_t col, ByteView key) const {
  if (auto c = db_.check_column(col); !c) co_return Err(c.error());
  const Bytes skey = co_await db_.stored_key_async(key);
  co_return append_delete(col, skey);
}

APIResult<void> TableDBTransaction::store_now(std::uint32_t col, ByteView key, ByteView value) const {
  if (auto c = db_.check_column(col); !c) return Err(c.error());
  const std::size_t max = db_.max_value_size();
  if (auto r = check_size_for_store(key.size(), max, "key"); !r) return r;
  if (auto r = check_size_for_store(value.size(), max, "value"); !r) return r;
  return append_put(col, db_.stored_key(key), db_.stored_value(value));
}

APIResult<void> TableDBTransaction::delete_now(std::uint32_t col, ByteView key) const {
  if (auto c = db_.check_column(col); !c) return Err(c.error());
  return append_delete(col, db_.stored_key(key));
}

// Serves rows whose plain key is unknown, such as the undecodable entries of a listing. The bytes
// go in as given, because encoding them again would name a different row.
APIResult<void> TableDBTransaction::delete_stored(std::uint32_t col, ByteView stored_key) const {
  if (auto c = db_.check_column(col); !c) return Err(c.error());
  return append_delete(col, stored_key);
}

// Completes the transaction: of several copies racing to commit, one gets the batch and the others
// get nothing. The swap matters, because moving out of a std::optional leaves it engaged, and the
// transaction would still look open to is_completed and to the inner destructor.
std::optional<DBTransaction> TableDBTransaction::take_batch() const {
  std::optional<DBTransaction> batch;
  std::lock_guard lock(inner_->mutex);
  batch.swap(inner_->batch);
  return batch;
}

// The outcome of a commit's write, made with the commit lock held.
APIResult<void> TableDBTransaction::report_write(const Result<void, DBTransactionError>& r) const {
  const auto& shared = *db_.unlocked_inner();
  // The write has used up the batch, so a failed commit cannot be repeated on this transaction;
  // the caller has to build a new one.
  if (!r) {
    ScopedLogKey log_key(shared.context().log_key);
    BRISEL_ERROR(kTableDbTarget, "commit failed, transaction lost: {}", r.error().debug_string());
    return Err(BriselAPIError::generic(fmt::format("commit failed, transaction lost: {}", r.error().to_string())));
  }
  return {};
}

boost::asio::awaitable<APIResult<void>> TableDBTransaction::commit() const {
  // From here on the transaction is completed, whatever follows; a caller that stops waiting for
  // the lock drops the batch silently.
  auto batch = take_batch();
  if (!batch) co_return Err(BriselAPIError::generic("transaction already completed"));
  // With nothing to write, neither the lock nor the database is touched, yet the transaction is
  // completed all the same.
  if (batch->ops.empty()) co_return APIResult<void>{};
  const auto shared = db_.unlocked_inner();
  // The guard lives to the end of the coroutine, so it is still held while the write is awaited
  // below.
  auto guard = co_await lock_commit_watched(*shared);
  auto write = blocking_write(shared->database(), std::move(*batch));
  auto r = co_await std::move(write);
  co_return report_write(r);
}

// Writes two batches one after the other, the second only if the first did not fail. These are two
// database writes and not one atomic step: if the second fails, the first stays written. Taking
// the transactions by value keeps them alive through the waits.
boost::asio::awaitable<std::pair<APIResult<void>, APIResult<void>>> TableDBTransaction::commit_in_order(
    TableDBTransaction first, TableDBTransaction second) {
  using Out = std::pair<APIResult<void>, APIResult<void>>;
  const auto unwritten = [] {
    return APIResult<void>(Err(BriselAPIError::generic("commit not written, the transaction before it failed")));
  };
  auto b1 = first.take_batch();
  auto b2 = second.take_batch();
  if (!b1) co_return Out{Err(BriselAPIError::generic("transaction already completed")), unwritten()};
  if (!b2) co_return Out{APIResult<void>{}, Err(BriselAPIError::generic("transaction already completed"))};
  // An empty batch was committed already: it reaches no engine and takes no lock.
  const bool w1 = !b1->ops.empty();
  const bool w2 = !b2->ops.empty();
  if (!w1 && !w2) co_return Out{APIResult<void>{}, APIResult<void>{}};
  const auto s1 = first.db_.unlocked_inner();
  const auto s2 = second.db_.unlocked_inner();
  // The locks are taken in one order, by address, whichever table comes first, so two such commits
  // over the same tables never wait for each other crosswise.
  std::vector<const TableDBUnlockedInner*> lock_order;
  if (w1) lock_order.push_back(s1.get());
  // Two batches for one table need one lock; listing it twice would make this coroutine wait for a
  // guard it holds itself. If the tables are equal but the first batch is empty, the lock is still
  // added once, for the second.
  if (w2 && !(w1 && s2 == s1)) lock_order.push_back(s2.get());
  // std::less gives a total order on pointers, which the built-in comparison does not promise for
  // unrelated objects.
  std::sort(lock_order.begin(), lock_order.end(), std::less<>{});
  std::vector<AsyncMutex<>::Guard> guards;
  guards.reserve(lock_order.size());
  for (const auto* shared : lock_order) {
    auto guard = co_await lock_commit_watched(*shared);
    guards.push_back(std::move(guard));
  }
  using Written = std::optional<Result<void, DBTransactionError>>;
  // Both writes run in one job, which owns the databases and batches, so nothing is awaited
  // between them. The locks stay with the guards in this frame until the results are back.
  auto job = run_on_blocking_threads([d1 = s1->database(), d2 = s2->database(), b1 = std::move(*b1),
                                      b2 = std::move(*b2), w1, w2]() mutable {
    std::pair<Written, Written> out;
    if (w1) out.first = d1->write(std::move(b1));
    // An unset first result means the first batch was empty and does not hold back the second. If
    // the first write failed, out.second stays unset.
    if (w2 && (!out.first || *out.first)) out.second = d2->write(std::move(b2));
    return out;
  });
  auto written = co_await std::move(job);
  Out out{APIResult<void>{}, APIResult<void>{}};
  if (written.first) out.first = first.report_write(*written.first);
  // A failed first write marks the second as not written, even if the second had no operations. If
  // the first went well and written.second is unset, the second batch was empty and its default
  // success stands.
  if (!out.first) {
    out.second = unwritten();
  } else if (written.second) {
    out.second = second.report_write(*written.second);
  }
  co_return out;
}

APIResult<void> TableDBTransaction::commit_now() const {
  auto batch = take_batch();
  if (!batch) return Err(BriselAPIError::generic("transaction already completed"));
  if (batch->ops.empty()) return {};
  const auto shared = db_.unlocked_inner();
  // Kept to the end of the function: the return expression finishes the write before the guard is
  // destroyed.
  std::optional<AsyncMutex<>::Guard> guard = shared->commit_lock().try_lock();
  if (!guard) {
    // Contended: wait for the lock as the async commits do, on a private loop of this thread, so
    // that blocking and async commits queue on one lock in arrival order.
    boost::asio::io_context io;
    std::exception_ptr failure;
    // The spawned coroutine keeps the loop busy, so io.run returns only once it has finished and
    // the captured references stay valid until then. Afterwards either guard or failure is set. An
    // exception is carried out through failure and rethrown to the caller of commit_now.
    boost::asio::co_spawn(io, lock_commit_watched(*shared),
                          [&](std::exception_ptr e, AsyncMutex<>::Guard g) {
                            failure = e;
                            if (!e) guard.emplace(std::move(g));
                          });
    io.run();
    if (failure) std::rethrow_exception(failure);
  }
  return report_write(shared->database()->write(std::move(*batch)));
}

// Discards the pending operations without reaching the database, and leaves the inner destructor
// nothing to report. On a completed transaction it does nothing.
void TableDBTransaction::rollback() const {
  std::lock_guard lock(inner_->mutex);
  inner_->batch.reset();
}

}  // namespace brisel
