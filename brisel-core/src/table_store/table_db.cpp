#include "brisel-core/src/table_store/table_db.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {


namespace {

constexpr std::string_view TARGET = "tstore";
constexpr std::uint64_t COMMIT_LOCK_LIMIT_US = 200'000;
constexpr std::uint64_t CLEANUP_LIMIT_US = 1'000'000;

void check_key_kind(const SharedSecret& key) {
  if (key.kind != CRYPTO_KIND_BRS0)
    panic(TARGET, fmt::format("no cryptosystem for kind '{}'", key.kind.to_string()));
  if (key.value.bytes.size() != BRS0_SHARED_SECRET_LENGTH) panic(TARGET, "shared secret has the wrong length");
}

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

APIResult<void> check_size_for_store(std::size_t size, std::size_t max, std::string_view what) {
  // What cannot be read back must not be written.
  if (size > max)
    return Err(BriselAPIError::generic(fmt::format("failed to store: {} exceeds maximum size: {} > {}", what, size, max)));
  return {};
}

}  // namespace

std::string format_duration_alternate(std::uint64_t micros) {
  if (micros < 1'000'000) return fmt::format("{}.{:03}ms", micros / 1000, micros % 1000);
  const std::uint64_t total_ms = micros / 1000;
  std::uint64_t secs = total_ms / 1000;
  const std::uint64_t ms = total_ms % 1000;
  const std::uint64_t days = secs / 86400;
  secs %= 86400;
  const std::uint64_t hours = secs / 3600;
  secs %= 3600;
  const std::uint64_t mins = secs / 60;
  secs %= 60;
  std::string out;
  if (days) out += fmt::format("{}d", days);
  if (hours) out += fmt::format("{}h", hours);
  if (mins) out += fmt::format("{}m", mins);
  out += fmt::format("{}.{:03}s", secs, ms);
  return out;
}

// ---- TableDBUnlockedInner

TableDBUnlockedInner::TableDBUnlockedInner(std::string table, std::shared_ptr<const TableStoreContext> context,
                                           std::shared_ptr<KeyValueDatabase> database,
                                           std::optional<SharedSecret> encryption_key,
                                           std::optional<SharedSecret> decryption_key)
    : table_(std::move(table)),
      context_(std::move(context)),
      database_(std::move(database)),
      encryption_key_(std::move(encryption_key)),
      decryption_key_(std::move(decryption_key)) {}

TableDBUnlockedInner::~TableDBUnlockedInner() {
  wipe_key(encryption_key_);
  wipe_key(decryption_key_);
}

std::string TableDBUnlockedInner::debug_string() const { return fmt::format("TableDBUnlockedInner(table={})", table_); }

// ---- TableDB

TableDB::TableDB(std::string table, std::shared_ptr<const TableStoreContext> context,
                 std::shared_ptr<KeyValueDatabase> database, std::optional<SharedSecret> encryption_key,
                 std::optional<SharedSecret> decryption_key, std::uint32_t column_count)
    : TableDB(std::make_shared<TableDBUnlockedInner>(std::move(table), std::move(context), std::move(database),
                                                     std::move(encryption_key), std::move(decryption_key)),
              column_count) {}

TableDB::TableDB(std::shared_ptr<TableDBUnlockedInner> inner, std::uint32_t column_count)
    : unlocked_inner_(std::move(inner)), opened_column_count_(column_count) {
  if (opened_column_count_ == 0) {
    auto n = unlocked_inner_->database()->num_columns();
    if (!n) panic(TARGET, fmt::format("could not get column count: {}", n.error().to_string()));
    opened_column_count_ = *n;
  }
}

std::string TableDB::debug_string() const {
  return fmt::format("TableDB {{ opened_column_count: {}, unlocked_inner: {} }}", opened_column_count_,
                     unlocked_inner_->debug_string());
}

APIResult<void> TableDB::check_column(std::uint32_t col) const {
  if (col >= opened_column_count_)
    return Err(BriselAPIError::generic(
        fmt::format("Column exceeds opened column count {} >= {}", col, opened_column_count_)));
  return {};
}

std::size_t TableDB::max_value_size() const {
  return static_cast<std::size_t>(unlocked_inner_->context().config().max_value_size_mb) * 1'048'576u;
}

Bytes TableDB::maybe_encrypt(ByteView data, bool keyed_nonce) const {
  const auto& key = unlocked_inner_->encryption_key();
  if (!key) return Bytes(data.begin(), data.end());
  check_key_kind(*key);
  const Brs0CryptoSystem& cs = standalone_brs0();
  Nonce nonce;
  if (keyed_nonce) {
    // Keys get a nonce derived from the key and the secret, so the same key is always stored alike.
    Bytes hash_input(data.size() + key->value.bytes.size());
    std::copy(data.begin(), data.end(), hash_input.begin());
    std::copy(key->value.bytes.begin(), key->value.bytes.end(), hash_input.begin() + static_cast<std::ptrdiff_t>(data.size()));
    const HashDigest digest = cs.generate_hash(hash_input);
    secure_wipe(hash_input.data(), hash_input.size());
    nonce = Nonce(ByteView(digest.value.bytes).first(BRS0_NONCE_LENGTH));
  } else {
    nonce = cs.random_nonce();
  }
  Bytes out(BRS0_NONCE_LENGTH + data.size(), 0);
  std::copy(nonce.bytes.begin(), nonce.bytes.end(), out.begin());
  if (auto r = cs.crypt_b2b_no_auth(data, std::span<std::uint8_t>(out.data() + BRS0_NONCE_LENGTH, data.size()), nonce, *key);
      !r)
    panic(TARGET, fmt::format("maybe_encrypt: {}", r.error().to_string()));
  return out;
}

Result<Bytes, std::string> TableDB::maybe_decrypt(ByteView data) const {
  const auto& key = unlocked_inner_->decryption_key();
  if (!key) return Bytes(data.begin(), data.end());
  check_key_kind(*key);
  if (data.size() < BRS0_NONCE_LENGTH) {
    BRISEL_ERROR(TARGET, "maybe_decrypt: data too short for nonce: {} < {}", data.size(), BRS0_NONCE_LENGTH);
    return Err(std::string("data too short for nonce"));
  }
  if (data.size() == BRS0_NONCE_LENGTH) return Bytes{};
  Bytes out(data.size() - BRS0_NONCE_LENGTH, 0);
  const Nonce nonce(data.first(BRS0_NONCE_LENGTH));
  if (auto r = standalone_brs0().crypt_b2b_no_auth(data.subspan(BRS0_NONCE_LENGTH), out, nonce, *key); !r)
    return Err(r.error().to_string());
  return out;
}

Bytes TableDB::stored_key(ByteView key) const { return maybe_encrypt(compress_prepend_size(key), true); }

Bytes TableDB::stored_value(ByteView value) const { return maybe_encrypt(compress_prepend_size(value), false); }

APIResult<Bytes> TableDB::decode_stored(ByteView stored, std::size_t max_size) const {
  auto decrypted = maybe_decrypt(stored);
  if (!decrypted) return Err(BriselAPIError::generic(decrypted.error()));
  auto plain = decompress_size_prepended(*decrypted, max_size);
  if (!plain) return Err(BriselAPIError::generic(plain.error().to_string()));
  return std::move(*plain);
}

APIResult<std::optional<Bytes>> TableDB::load_now(std::uint32_t col, ByteView key) const {
  if (auto c = check_column(col); !c) return Err(c.error());
  ScopedLogKey log_key(unlocked_inner_->context().log_key);
  auto db = unlocked_inner_->database();
  const Bytes skey = stored_key(key);
  const std::size_t max = max_value_size();
  auto row = db->get(col, skey);
  if (!row) return Err(api_error_from_kv(row.error()));
  if (!*row) return std::optional<Bytes>{};
  auto value = decode_stored(**row, max);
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
  batch.put(col, ByteView(stored_key(key)), ByteView(stored_value(value)));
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
  auto value = decode_stored(**removed, max);
  if (!value) {
    // The row is gone: the delete succeeded, only the old value cannot be given back.
    BRISEL_WARN(TARGET, "TableDB::delete({}) col={}: removed a value that could not be decoded: {}",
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
    std::string detail;
    auto decrypted = maybe_decrypt(raw);
    if (!decrypted) {
      detail = fmt::format("idx={} maybe_decrypt failed (raw_len={}): {}", i, raw.size(), decrypted.error());
    } else {
      auto plain = decompress_size_prepended(*decrypted, max);
      if (plain) {
        out.push_back(std::move(*plain));
        continue;
      }
      const ByteView first(decrypted->data(), std::min<std::size_t>(16, decrypted->size()));
      detail = fmt::format("idx={} decompress failed (raw_len={} decrypted_len={} first_bytes={}): {}", i, raw.size(),
                           decrypted->size(), hex_list(first), plain.error().to_string());
    }
    BRISEL_WARN(TARGET, "TableDB::get_keys({}) col={} {}", unlocked_inner_->table(), col, detail);
    return Err(BriselAPIError::generic(detail));
  }
  return out;
}

APIResult<void> TableDB::cleanup() const {
  ScopedLogKey log_key(unlocked_inner_->context().log_key);
  const auto start = std::chrono::steady_clock::now();
  auto r = unlocked_inner_->database()->cleanup();
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  if (elapsed > CLEANUP_LIMIT_US) {
    BRISEL_DEBUG(TARGET, "TableDB::cleanup {}: {}", unlocked_inner_->table(),
                 fmt::format("Duration limit exceeded: {}", format_duration_alternate(CLEANUP_LIMIT_US)));
    BRISEL_DEBUG(TARGET, "TableDB::cleanup {}: {}", unlocked_inner_->table(),
                 fmt::format("Excessive duration: {}", format_duration_alternate(elapsed)));
  }
  if (!r) return Err(api_error_from_kv(r.error()));
  return {};
}

boost::asio::awaitable<APIResult<std::optional<Bytes>>> TableDB::load(std::uint32_t col, ByteView key) const {
  co_return load_now(col, key);
}
boost::asio::awaitable<APIResult<void>> TableDB::store(std::uint32_t col, ByteView key, ByteView value) const {
  co_return store_now(col, key, value);
}
boost::asio::awaitable<APIResult<std::optional<Bytes>>> TableDB::delete_(std::uint32_t col, ByteView key) const {
  co_return delete_now(col, key);
}
boost::asio::awaitable<APIResult<std::vector<Bytes>>> TableDB::get_keys(std::uint32_t col) const {
  co_return get_keys_now(col);
}

TableDBTransaction TableDB::transact() const { return TableDBTransaction(*this); }

// ---- TableDBTransaction

struct TableDBTransactionInner {
  std::mutex mutex;
  std::optional<DBTransaction> batch;
  std::string log_key;

  ~TableDBTransactionInner() {
    if (batch) {
      ScopedLogKey key(log_key);
      BRISEL_ERROR(TARGET, "Dropped transaction without commit or rollback");
    }
  }
};

TableDBTransaction::TableDBTransaction(TableDB db) : db_(std::move(db)), inner_(std::make_shared<TableDBTransactionInner>()) {
  inner_->batch = db_.unlocked_inner()->database()->transaction();
  inner_->log_key = db_.unlocked_inner()->context().log_key;
}

bool TableDBTransaction::is_completed() const {
  std::lock_guard lock(inner_->mutex);
  return !inner_->batch.has_value();
}

std::string TableDBTransaction::debug_string() const {
  std::string len;
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->batch) len = fmt::format("len={}", inner_->batch->ops.size());
  }
  return fmt::format("TableDBTransaction {{ db: {}, inner: Mutex {{ data: TableDBTransactionInner({}) }} }}",
                     db_.debug_string(), len);
}

APIResult<void> TableDBTransaction::append_stored(std::uint32_t col, ByteView skey, ByteView svalue) const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->batch) return Err(BriselAPIError::generic("store failed, transaction already completed"));
  inner_->batch->put(col, skey, svalue);
  return {};
}

APIResult<void> TableDBTransaction::store_now(std::uint32_t col, ByteView key, ByteView value) const {
  if (auto c = db_.check_column(col); !c) return Err(c.error());
  const std::size_t max = db_.max_value_size();
  if (auto r = check_size_for_store(key.size(), max, "key"); !r) return r;
  if (auto r = check_size_for_store(value.size(), max, "value"); !r) return r;
  const Bytes skey = db_.stored_key(key);
  const Bytes svalue = db_.stored_value(value);
  return append_stored(col, skey, svalue);
}

APIResult<void> TableDBTransaction::delete_now(std::uint32_t col, ByteView key) const {
  if (auto c = db_.check_column(col); !c) return Err(c.error());
  const Bytes skey = db_.stored_key(key);
  std::lock_guard lock(inner_->mutex);
  if (!inner_->batch) return Err(BriselAPIError::generic("delete failed, transaction already completed"));
  inner_->batch->delete_key(col, skey);
  return {};
}

APIResult<void> TableDBTransaction::commit_now() const {
  std::optional<DBTransaction> batch;
  {
    std::lock_guard lock(inner_->mutex);
    batch.swap(inner_->batch);
  }
  if (!batch) return Err(BriselAPIError::generic("transaction already completed"));
  if (batch->ops.empty()) return {};
  const auto& shared = *db_.unlocked_inner();
  ScopedLogKey log_key(shared.context().log_key);
  auto& commit_lock = shared.commit_lock();
  std::unique_lock lock(commit_lock, std::defer_lock);
  if (!lock.try_lock()) {
    const auto start = std::chrono::steady_clock::now();
    if (!lock.try_lock_for(std::chrono::microseconds(COMMIT_LOCK_LIMIT_US))) {
      BRISEL_DEBUG(TARGET, "TableDBTransaction({})::commit lock: {}", shared.table(),
                   fmt::format("Duration limit exceeded: {}", format_duration_alternate(COMMIT_LOCK_LIMIT_US)));
      lock.lock();
    }
    const auto waited = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    if (waited > COMMIT_LOCK_LIMIT_US)
      BRISEL_DEBUG(TARGET, "TableDBTransaction({})::commit lock: {}", shared.table(),
                   fmt::format("Excessive duration: {}", format_duration_alternate(waited)));
  }
  auto r = shared.database()->write(std::move(*batch));
  if (!r) {
    BRISEL_ERROR(TARGET, "commit failed, transaction lost: {}", r.error().debug_string());
    return Err(BriselAPIError::generic(fmt::format("commit failed, transaction lost: {}", r.error().to_string())));
  }
  return {};
}

void TableDBTransaction::rollback() const {
  std::lock_guard lock(inner_->mutex);
  inner_->batch.reset();
}

boost::asio::awaitable<APIResult<void>> TableDBTransaction::store(std::uint32_t col, ByteView key, ByteView value) const {
  co_return store_now(col, key, value);
}
boost::asio::awaitable<APIResult<void>> TableDBTransaction::delete_(std::uint32_t col, ByteView key) const {
  co_return delete_now(col, key);
}
boost::asio::awaitable<APIResult<void>> TableDBTransaction::commit() const { co_return commit_now(); }

}  // namespace brisel
