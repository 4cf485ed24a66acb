/*
 * Keeps the records of one store, and a bounded set of their subkey values, in memory in front of
 * two tables. A change goes into the caches, the size counters and a change log at once; the log
 * is then frozen into a CommitAction that writes the rows asynchronously. The caller takes the
 * action from prepare_commit_action or a writing method, awaits commit() and must hand it back to
 * finish_commit_action, which keeps, requeues or rolls back the changes. One such action can be
 * pending at a time. Reads of values work alike through LoadAction and finish_load_action.
 */
#include "brisel-core/src/storage_manager/record_store/record_index.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/store_log.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Creations gather in the log until this many records have changed; writes of subkeys ask for a
// commit at once unless told to defer.
constexpr std::size_t kRecordChangesPerCommit = 32;
// The most of a full remote store that one node id, and one address block, may hold before its
// new records take the place of its own: 16 and 32 of 128.
constexpr std::size_t kRemoteNodeShareDivisor = 8;
constexpr std::size_t kRemotePrefixShareDivisor = 4;
const std::string kUnwrapErr = "called `Result::unwrap_or_log()` on an `Err` value";

// Turns a limit in MiB into bytes: 2 becomes 2097152. A value too large to shift gives the largest
// number instead of losing its top bits, and no limit stays no limit.
std::optional<std::uint64_t> mib(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return *v > (kU64Max >> 20) ? kU64Max : (*v << 20);
}

// A JSON text that may carry a key pair's secret is wiped before it is freed.
struct IndexWipedText {
  std::string text;
  IndexWipedText() = default;
  explicit IndexWipedText(std::string t) : text(std::move(t)) {}
  IndexWipedText(const IndexWipedText&) = delete;
  ~IndexWipedText() { secure_wipe(text.data(), text.size()); }
  ByteView view() const { return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }
};

ByteView text_bytes(const SecretString& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.view().data()), text.size());
}

// The second argument carries no data: its type picks the reader for the detail, and load passes a
// null pointer.
Result<LocalRecord, json::JsonError> read_record_doc(std::string_view text, const LocalRecordDetail*) {
  return read_local_record_document(text);
}
Result<RemoteRecord, json::JsonError> read_record_doc(std::string_view text, const RemoteRecordDetail*) {
  return read_remote_record_document(text);
}

std::string data_size_text(const std::optional<SharedRecordData>& d) {
  if (!d || !*d) return "no data";
  return std::to_string(record_data_stored_size(**d));
}

std::string opt_data_text(const std::optional<SharedRecordData>& d, bool alt) {
  if (!d || !*d) return "None";
  return "Some(" + debug_form(**d, alt) + ")";
}

// The creator a remote record was made by; none in the local store.
template <class D>
const RecordCreator* record_creator(const Record<D>& r) {
  if constexpr (std::is_same_v<D, RemoteRecordDetail>) return r.detail.creator ? &*r.detail.creator : nullptr;
  else return nullptr;
}

template <class D>
std::string record_text(const Record<D>& r, bool alt = false) {
  return debug_form(r, alt);
}

template <class D>
std::string record_map_text(const RecordChangeMap<D>& m, bool alt) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [k, c] : m) entries.emplace_back(debug_form(k), debug_form<D>(c, alt));
  return debug_map(entries, alt);
}

std::string subkey_map_text(const SubkeyChangeMap& m, bool alt) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [k, c] : m) entries.emplace_back(debug_form(k), debug_form(c, alt));
  return debug_map(entries, alt);
}

// The record a change leaves behind, or for a deletion the one it removed. commit() asks only for
// creations and updates, so there it is the new row.
template <class D>
const Record<D>& change_new_or_old(const UncommittedRecordChange<D>& c) {
  if (auto* x = std::get_if<RecordChangeCreate<D>>(&c)) return x->new_record;
  if (auto* x = std::get_if<RecordChangeUpdate<D>>(&c)) return x->new_record;
  return std::get<RecordChangeDelete<D>>(c).old_record;
}

// The merge of a newer change into a key's entry: the entry's old side comes from the first
// change, its new side from the last; a creation followed by a deletion leaves nothing.
enum class Merge { Kept, Removed, Refused };

// Folds a second change to the same record into the first. Create then update stays a create with
// the newest record; update 100 to 120 bytes then 120 to 150 becomes one update 100 to 150; update
// then delete deletes the first old record; delete then create is an update. Sequences that cannot
// happen to one record are refused, and the entry is left as it was.
template <class D>
Merge merge_record(UncommittedRecordChange<D>& entry, UncommittedRecordChange<D>&& newer, std::string& refusal) {
  using C = RecordChangeCreate<D>;
  using U = RecordChangeUpdate<D>;
  using X = RecordChangeDelete<D>;
  if (auto* e = std::get_if<C>(&entry)) {
    if (std::holds_alternative<C>(newer)) return refusal = "record was created twice in uncommitted log: {}", Merge::Refused;
    if (auto* n = std::get_if<U>(&newer)) {
      entry = C{std::move(n->new_record), n->new_record_size};
      return Merge::Kept;
    }
    (void)e;
    // Within this log the record came and went, so there is no row to write or delete.
    return Merge::Removed;
  }
  if (auto* e = std::get_if<U>(&entry)) {
    if (std::holds_alternative<C>(newer)) {
      return refusal = "record was created after updated in uncommitted log: {}", Merge::Refused;
    }
    if (auto* n = std::get_if<U>(&newer)) {
      // The new object takes the old side out of the entry before the assignment replaces the
      // entry.
      entry = U{std::move(n->new_record), n->new_record_size, std::move(e->old_record), e->old_record_size};
      return Merge::Kept;
    }
    auto& n = std::get<X>(newer);
    // What a rollback must bring back is the record from before the first change, not the one in
    // the newer deletion.
    entry = X{std::move(e->old_record), e->old_record_size, n.is_lru};
    return Merge::Kept;
  }
  auto& e = std::get<X>(entry);
  if (auto* n = std::get_if<C>(&newer)) {
    // The deleted row is still in the table as far as this log knows, so the creation overwrites
    // it and the deletion's record becomes the old side.
    entry = U{std::move(n->new_record), n->new_record_size, std::move(e.old_record), e.old_record_size};
    return Merge::Kept;
  }
  if (std::holds_alternative<U>(newer)) {
    return refusal = "record was updated after being deleted in uncommitted log: {}", Merge::Refused;
  }
  return refusal = "record was deleted twice in uncommitted log: {}", Merge::Refused;
}

// Same rules as merge_record for one subkey. The old data may be absent, which means that it was
// not in memory when the change was made; the first change decides this as well.
Merge merge_subkey(UncommittedSubkeyChange& entry, UncommittedSubkeyChange&& newer, std::string& refusal) {
  using C = SubkeyChangeCreate;
  using U = SubkeyChangeUpdate;
  using X = SubkeyChangeDelete;
  if (std::holds_alternative<C>(entry)) {
    if (std::holds_alternative<C>(newer)) return refusal = "subkey was created twice in uncommitted log: {}", Merge::Refused;
    if (auto* n = std::get_if<U>(&newer)) {
      entry = C{std::move(n->new_data)};
      return Merge::Kept;
    }
    return Merge::Removed;
  }
  if (auto* e = std::get_if<U>(&entry)) {
    if (std::holds_alternative<C>(newer)) {
      return refusal = "subkey was created after updated in uncommitted log: {}", Merge::Refused;
    }
    if (auto* n = std::get_if<U>(&newer)) {
      entry = U{std::move(n->new_data), std::move(e->opt_old_data)};
      return Merge::Kept;
    }
    entry = X{std::move(e->opt_old_data), std::get<X>(newer).is_lru};
    return Merge::Kept;
  }
  auto& e = std::get<X>(entry);
  if (auto* n = std::get_if<C>(&newer)) {
    entry = U{std::move(n->new_data), std::move(e.opt_old_data)};
    return Merge::Kept;
  }
  if (std::holds_alternative<U>(newer)) {
    return refusal = "subkey was updated after being deleted in uncommitted log: {}", Merge::Refused;
  }
  return refusal = "subkey was deleted twice in uncommitted log: {}", Merge::Refused;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Printable forms

template <class D>
std::string debug_form(const UncommittedRecordChange<D>& change, bool alt) {
  if (auto* c = std::get_if<RecordChangeCreate<D>>(&change)) {
    return DebugStruct("Create", alt)
        .field("new_record", record_text(c->new_record, alt))
        .field("new_record_size", std::to_string(c->new_record_size))
        .finish();
  }
  if (auto* c = std::get_if<RecordChangeUpdate<D>>(&change)) {
    return DebugStruct("Update", alt)
        .field("new_record", record_text(c->new_record, alt))
        .field("new_record_size", std::to_string(c->new_record_size))
        .field("old_record", record_text(c->old_record, alt))
        .field("old_record_size", std::to_string(c->old_record_size))
        .finish();
  }
  const auto& c = std::get<RecordChangeDelete<D>>(change);
  return DebugStruct("Delete", alt)
      .field("old_record", record_text(c.old_record, alt))
      .field("old_record_size", std::to_string(c.old_record_size))
      .field("is_lru", c.is_lru ? "true" : "false")
      .finish();
}

std::string debug_form(const RecordData& data, bool alt) {
  return DebugStruct("RecordData", alt)
      .field("signed_value_data", data.signed_value_data ? debug_form(*data.signed_value_data, alt) : "None")
      .finish();
}

std::string debug_form(const UncommittedSubkeyChange& change, bool alt) {
  if (auto* c = std::get_if<SubkeyChangeCreate>(&change)) {
    return DebugStruct("Create", alt).field("new_data", c->new_data ? debug_form(*c->new_data, alt) : "None").finish();
  }
  if (auto* c = std::get_if<SubkeyChangeUpdate>(&change)) {
    return DebugStruct("Update", alt)
        .field("new_data", c->new_data ? debug_form(*c->new_data, alt) : "None")
        .field("opt_old_data", opt_data_text(c->opt_old_data, alt))
        .finish();
  }
  const auto& c = std::get<SubkeyChangeDelete>(change);
  return DebugStruct("Delete", alt)
      .field("opt_old_data", opt_data_text(c.opt_old_data, alt))
      .field("is_lru", c.is_lru ? "true" : "false")
      .finish();
}

std::string debug_form(const RecordStoreLimits& v, bool alt) {
  auto opt = [](const std::optional<std::uint64_t>& o) { return o ? fmt::format("Some({})", *o) : std::string("None"); };
  return DebugStruct("RecordStoreLimits", alt)
      .field("subkey_cache_size", std::to_string(v.subkey_cache_size))
      .field("max_subkey_size", std::to_string(v.max_subkey_size))
      .field("max_record_data_size", std::to_string(v.max_record_data_size))
      .field("max_records", opt(v.max_records))
      .field("max_subkey_cache_memory_mb", opt(v.max_subkey_cache_memory_mb))
      .field("max_storage_space_mb", opt(v.max_storage_space_mb))
      .field("public_watch_limit", std::to_string(v.public_watch_limit))
      .field("member_watch_limit", std::to_string(v.member_watch_limit))
      .field("max_watch_expiration", std::to_string(v.max_watch_expiration))
      .field("min_watch_expiration", std::to_string(v.min_watch_expiration))
      .field("public_transaction_limit", std::to_string(v.public_transaction_limit))
      .field("member_transaction_limit", std::to_string(v.member_transaction_limit))
      .field("transaction_timeout", std::to_string(v.transaction_timeout))
      .field("pool_concurrency", std::to_string(v.pool_concurrency))
      .finish();
}

// ---------------------------------------------------------------------------------------------
// Sizes

template <class D>
APIResult<std::uint64_t> record_storage_size(const RecordTableKey& key, const Record<D>& record) {
  // The descriptor is part of the row's text, so a record without one has no size to measure.
  if (!record.descriptor) return Err(BriselAPIError::internal("record without descriptor"));
  std::uint64_t json_length = 0;
  if constexpr (std::is_same_v<D, LocalRecordDetail>) {
    // Only the length counts: a membership's secret key is measured as zeros of the same length,
    // so the text written here never holds it.
    if (record.detail.transaction_membership) {
      Record<D> scrubbed = record;
      auto& secret = scrubbed.detail.transaction_membership->operation_signer.value.secret.bytes;
      std::fill(secret.begin(), secret.end(), 0);
      json_length = write_record_document(scrubbed).size();
    } else {
      json_length = write_record_document(record).size();
    }
  } else {
    json_length = write_record_document(record).size();
  }
  const std::uint64_t key_length = 4 + key.record_key.value.size();
  std::uint64_t subkey_total = 0;
  for (auto s : record.subkey_sizes) subkey_total = subkey_total > kU64Max - s ? kU64Max : subkey_total + s;
  // Half as much again is charged for the subkeys. Multiplying before dividing keeps the rounding
  // to one step at the end: sizes 100 and 201 give 301, then 903, then 451.
  subkey_total = subkey_total > kU64Max / 3 ? kU64Max : subkey_total * 3;
  subkey_total /= 2;
  // An estimate, not a measurement of the table. It must come out the same for the same key and
  // record, since the counter adds it on insertion and subtracts it on removal. With 500
  // characters of JSON, a 32-byte record key and the 451 above it is 500 + 72 + 14 + 451 = 1037.
  return json_length + 2 * key_length + 14 + subkey_total;
}

// What one cached value counts towards the memory limit. It depends on the key and data alone, so
// removal subtracts exactly what insertion added. A 32-byte key, a 1000-byte message and a 64-byte
// signature give 192 + 1064 = 1256.
std::uint64_t subkey_cache_entry_size(const SubkeyTableKey& key, const RecordData& data) {
  std::uint64_t n = 56 + key.record_key.value.size() + 104;
  if (data.signed_value_data) {
    n += data.signed_value_data->value_data.message_bytes().size() + data.signed_value_data->signature.value.size();
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Commit and load actions

template <class D>
CommitAction<D>::CommitAction(std::string log_key, TableDBTransaction rt, TableDBTransaction st,
                              std::shared_ptr<const RecordChangeMap<D>> records,
                              std::shared_ptr<const SubkeyChangeMap> subkeys)
    : rt_xact(std::move(rt)),
      st_xact(std::move(st)),
      uncommitted_record_changes(std::move(records)),
      uncommitted_subkey_changes(std::move(subkeys)),
      log_key_(std::move(log_key)) {}

// An action dropped without passing through finish_commit_action leaves the index's pending maps
// set, and prepare_commit_action then hands out no further action; the error line makes this
// visible.
template <class D>
CommitAction<D>::~CommitAction() {
  if (!finished) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", log_key_, "CommitAction dropped without being finished: {}",
                     debug_string(true));
  }
}

// Stages every change in the two table transactions, then commits them. How far it got is recorded
// in the transactions themselves: each is reset once its table is written, and
// finish_commit_action reads that to choose between done, requeue and rollback.
template <class D>
boost::asio::awaitable<APIResult<void>> CommitAction<D>::commit() {
  if (committed) co_return Err(BriselAPIError::internal("commit action already committed"));
  // Set before the first await, and kept on failure, so an action is tried once.
  committed = true;
  if (!rt_xact) co_return Err(BriselAPIError::internal("rt_xact is dead"));
  if (!st_xact) co_return Err(BriselAPIError::internal("st_xact is dead"));
  // A create and an update both store the whole new row; the old side is needed for rollback
  // alone.
  for (const auto& [key, change] : *uncommitted_record_changes) {
    const Bytes k = key.bytes();
    APIResult<void> r;
    if (std::holds_alternative<RecordChangeDelete<D>>(change)) {
      r = co_await rt_xact->delete_(0, k);
    } else {
      // The holder must live through the await below, because the store gets a view into it.
      const SecretString text = write_record_document(change_new_or_old(change));
      r = co_await rt_xact->store(0, k, text_bytes(text));
    }
    if (!r) co_return r;
  }
  for (const auto& [key, change] : *uncommitted_subkey_changes) {
    const Bytes k = key.bytes();
    APIResult<void> r;
    if (auto* del = std::get_if<SubkeyChangeDelete>(&change)) {
      (void)del;
      r = co_await st_xact->delete_(0, k);
    } else {
      const SharedRecordData& data = std::holds_alternative<SubkeyChangeCreate>(change)
                                         ? std::get<SubkeyChangeCreate>(change).new_data
                                         : std::get<SubkeyChangeUpdate>(change).new_data;
      const std::string text = write_record_data_document(*data);
      r = co_await st_xact->store(0, k, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    if (!r) co_return r;
  }
  // Subkey rows first: a record row must never name a value that is not on disk. Both tables are
  // written by one job on the blocking threads, each in its own engine transaction.
  auto both = TableDBTransaction::commit_in_order(*st_xact, *rt_xact);
  auto written = co_await std::move(both);
  if (!written.first) co_return std::move(written.first);
  // From here the values count as written: if the record rows then fail, they alone are put back
  // into the log.
  st_xact.reset();
  if (!written.second) co_return std::move(written.second);
  rt_xact.reset();
  co_return APIResult<void>{};
}

template <class D>
std::string CommitAction<D>::debug_string(bool alt) const {
  return DebugStruct("CommitAction", alt)
      .field("rt_xact", rt_xact ? "Some(" + rt_xact->debug_string(alt) + ")" : std::string("None"))
      .field("st_xact", st_xact ? "Some(" + st_xact->debug_string(alt) + ")" : std::string("None"))
      .field("uncommitted_record_changes",
             uncommitted_record_changes ? record_map_text<D>(*uncommitted_record_changes, alt) : "None")
      .field("uncommitted_subkey_changes",
             uncommitted_subkey_changes ? subkey_map_text(*uncommitted_subkey_changes, alt) : "None")
      .field("finished", finished ? "true" : "false")
      .field("committed", committed ? "true" : "false")
      .finish();
}

LoadAction::LoadAction(std::string log_key, SubkeyTableKey k, TableDB table, std::optional<SharedRecordData> v)
    : key(std::move(k)), subkey_table(std::move(table)), value(std::move(v)), log_key_(std::move(log_key)) {}

// A load must go back through finish_load_action so that its value can be cached. Actions marked
// release_only are exempt and may simply be dropped.
LoadAction::~LoadAction() {
  if (!finished && !release_only) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", log_key_, "LoadAction dropped without being finished: {}", to_string());
  }
}

// Fetches the value unless lookup_subkey already found it in memory. There are three outcomes: a
// value, an empty optional when there is no row, and an error when the row cannot be read or holds
// no value.
boost::asio::awaitable<APIResult<std::optional<SharedRecordData>>> LoadAction::load() {
  if (value) co_return value;
  const Bytes k = key.bytes();
  auto bytes = co_await subkey_table.load(0, k);
  if (!bytes) co_return Err(bytes.error());
  if (!*bytes) co_return std::optional<SharedRecordData>{};
  auto doc = read_record_data_document(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  if (!doc) co_return Err(BriselAPIError::internal(doc.error().message));
  if (!doc->signed_value_data) co_return Err(BriselAPIError::internal("subkey row without a value"));
  value = std::make_shared<const RecordData>(std::move(*doc));
  co_return value;
}

// ---------------------------------------------------------------------------------------------
// Construction and loading

template <class D>
RecordIndex<D>::RecordIndex(std::shared_ptr<const RecordStoreSettings> settings, LimitedSize subkey_total,
                            LimitedSize storage_total)
    : settings_(std::move(settings)),
      record_cache_(settings_->limits.max_records ? static_cast<std::size_t>(*settings_->limits.max_records)
                                                  : kLruUnbounded),
      subkey_cache_(static_cast<std::size_t>(settings_->limits.subkey_cache_size)),
      subkey_cache_total_size_(std::move(subkey_total)),
      total_storage_space_(std::move(storage_total)) {}

// Builds the counters from the settings, both starting at zero, and loads the tables before
// handing out the index. If any step fails no index is returned.
template <class D>
boost::asio::awaitable<APIResult<std::unique_ptr<RecordIndex<D>>>> RecordIndex<D>::open(
    std::shared_ptr<const RecordStoreSettings> settings) {
  auto subkey_total = LimitedSize::create(settings->log_key, "subkey_cache_total_size",
                                          mib(settings->limits.max_subkey_cache_memory_mb), 0);
  if (!subkey_total) co_return Err(BriselAPIError::internal(subkey_total.error().to_string()));
  auto storage_total =
      LimitedSize::create(settings->log_key, "total_storage_space", mib(settings->limits.max_storage_space_mb), 0);
  if (!storage_total) co_return Err(BriselAPIError::internal(storage_total.error().to_string()));
  std::unique_ptr<RecordIndex> index(
      new RecordIndex(std::move(settings), std::move(*subkey_total), std::move(*storage_total)));
  if (auto r = co_await index->load(); !r) co_return Err(r.error());
  co_return index;
}

// Fills the index from the tables in three steps: read all rows and drop those that cannot be
// read, trim what exceeds the limits, then insert the rest in order of use. Deletions are staged
// in transactions and committed at the end of their step; a deletion or commit that fails ends the
// load.
template <class D>
boost::asio::awaitable<APIResult<void>> RecordIndex<D>::load() {
  const auto& key_text = settings_->log_key;
  const auto& name = settings_->name;
  const Timestamp start = get_raw_timestamp();
  BRISEL_STORE_LOG(LogLevel::Info, "stor", key_text, "Loading record index: {}", name);
  auto keys = co_await settings_->record_table.get_keys(0);
  if (!keys) co_return Err(keys.error());

  // Phase 1: read every row; unreadable rows go, with the subkey rows they own.
  auto t1 = settings_->record_table.transact();
  std::vector<std::pair<RecordTableKey, RecordT>> list;
  list.reserve(keys->size());
  std::vector<Bytes> unreadable;
  Timestamp last_progress = get_raw_timestamp();
  std::uint64_t repaired = 0;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const Bytes& k = (*keys)[i];
    auto key = decode_record_table_key(k);
    // Such a key names no record, so there are no subkey rows to look for and the row alone is
    // dropped.
    if (!key) {
      BRISEL_STORE_LOG(LogLevel::Warn, "stor", key_text, "RecordIndex({}): deleting a record row with an invalid key",
                       name);
      if (auto d = co_await t1.delete_(0, k); !d) co_return Err(d.error());
      continue;
    }
    // Reads one row, and rebuilds its per-subkey lists if they do not fit. Errors are returned
    // instead of ending the load, so the loop below can drop this row and go on.
    auto read = [&]() -> boost::asio::awaitable<APIResult<RecordT>> {
      auto bytes = co_await settings_->record_table.load(0, k);
      if (!bytes) co_return Err(bytes.error());
      if (!*bytes) co_return Err(BriselAPIError::internal(fmt::format("missing record: {}", key->to_string())));
      IndexWipedText text(std::string((*bytes)->begin(), (*bytes)->end()));
      // The row may hold a signer's secret, so the raw bytes are wiped once copied; the copy wipes
      // itself.
      secure_wipe((*bytes)->data(), (*bytes)->size());
      auto rec = read_record_doc(text.text, static_cast<const D*>(nullptr));
      if (!rec) co_return Err(BriselAPIError::internal(rec.error().message));
      RecordT record = std::move(*rec);
      // The reader has already summed the sizes; without the reset this loop would double the
      // total.
      record.record_data_size = 0;
      for (auto s : record.subkey_sizes) record.record_data_size += s;
      // Rows whose lists are missing or of another length are rebuilt from the values. A row with
      // subkey_count 4 and no lists has length 0 against 4, so subkeys 0 to 3 are each looked up.
      if (record.subkey_seqs.size() != record.subkey_count || record.subkey_sizes.size() != record.subkey_count) {
        std::vector<SubkeyInfo> infos;
        infos.reserve(record.subkey_count);
        for (std::uint64_t s = 0; s < record.subkey_count; ++s) {
          const SubkeyTableKey sk{key->record_key, static_cast<ValueSubkey>(s)};
          auto row = co_await settings_->subkey_table.load(0, sk.bytes());
          std::optional<SubkeyInfo> info;
          if (row && *row) {
            auto data = read_record_data_document(
                std::string_view(reinterpret_cast<const char*>((*row)->data()), (*row)->size()));
            // A value too large for the 16-bit bookkeeping reads as absent rather than wrapped.
            if (data && data->signed_value_data && value_stored_size(*data->signed_value_data) <= 0xffff) {
              info = SubkeyInfo{value_seq(*data->signed_value_data),
                                static_cast<std::uint16_t>(value_stored_size(*data->signed_value_data))};
            }
          }
          // The position in infos is the subkey number, so an absent value still needs its entry,
          // with no sequence number and size 0.
          infos.push_back(info.value_or(SubkeyInfo{std::nullopt, 0}));
        }
        record_replace_subkey_infos(record, infos);
        // Storing the rebuilt row spares the next start the same work. It shares t1 with the
        // deletions and takes effect with their commit.
        const SecretString json = write_record_document(record);
        if (auto st = co_await t1.store(0, k, text_bytes(json)); !st) co_return Err(st.error());
        ++repaired;
      }
      co_return record;
    };
    auto record = co_await read();
    if (!record) {
      BRISEL_STORE_LOG(LogLevel::Warn, "stor", key_text, "RecordIndex({}): deleting unreadable record {}: {}", name,
                       key->to_string(), record.error().to_string());
      if (auto d = co_await t1.delete_(0, k); !d) co_return Err(d.error());
      unreadable.push_back(k);
      continue;
    }
    list.emplace_back(std::move(*key), std::move(*record));
    const Timestamp now = get_raw_timestamp();
    if ((now > last_progress ? now - last_progress : 0) > 1'000'000) {
      last_progress = now;
      BRISEL_STORE_LOG(LogLevel::Info, "stor", key_text, "  Records loaded: ({} / {}) {} repaired {}", i, keys->size(),
                       repaired, now > start ? now - start : 0);
    }
  }
  if (!unreadable.empty()) {
    // One listing of the subkey table: its stored keys are encrypted, so rows are matched on the
    // decoded key, never by a stored prefix.
    std::set<Bytes, BytesLess> owners(unreadable.begin(), unreadable.end());
    // A subkey key that cannot be decoded belongs to no record that could be read: it goes too,
    // rather than keeping the node from starting.
    auto listing = co_await settings_->subkey_table.get_keys_and_undecodable(0);
    if (!listing) co_return Err(listing.error());
    auto ts = settings_->subkey_table.transact();
    for (const auto& sk : listing->keys) {
      // A subkey row's key is its record's key followed by four bytes, so a 40-byte key is looked
      // up by its first 36. The length test keeps end() - 4 inside the key.
      if (sk.size() < 8) continue;
      if (!owners.contains(Bytes(sk.begin(), sk.end() - 4))) continue;
      if (auto d = co_await ts.delete_(0, sk); !d) co_return Err(d.error());
    }
    if (!listing->undecodable.empty()) {
      BRISEL_STORE_LOG(LogLevel::Warn, "stor", key_text, "RecordIndex({}): deleting {} subkey rows with an invalid key",
                       name, listing->undecodable.size());
    }
    for (const auto& stored : listing->undecodable) {
      if (auto d = ts.delete_stored(0, stored); !d) co_return Err(d.error());
    }
    // Committed before t1: if this fails, the unreadable record rows are still there and the next
    // load finds them again.
    if (auto c = co_await ts.commit(); !c) co_return Err(c.error());
  }
  if (auto c = co_await t1.commit(); !c) co_return Err(c.error());

  // Phase 2: keep the most recently touched records within the count and space limits.
  auto t2 = settings_->record_table.transact();
  auto t3 = settings_->subkey_table.transact();
  // Records that could not be measured. They stay in the list, as erasing would shift the
  // positions the loop uses, and are passed over on insertion.
  std::set<RecordTableKey> dead;
  // Newest first, so that cutting the tail drops the least recently touched. Records touched at
  // the same time keep their listing order.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second.last_touched_ts > b.second.last_touched_ts; });
  // Stages the deletion of a record's row and of every value it lists. It works on the tables
  // alone: the sizes of the records passed to it are not in the counter at that point.
  auto purge_from_tables = [&](const RecordTableKey& key, const RecordT& record) -> boost::asio::awaitable<APIResult<void>> {
    for (auto [first, last] : record.stored_subkeys.ranges()) {
      // The wider loop variable lets the loop end when last is the largest subkey number; one of
      // the subkey's own width would wrap to 0 and go on.
      for (std::uint64_t s = first; s <= last; ++s) {
        const SubkeyTableKey sk{key.record_key, static_cast<ValueSubkey>(s)};
        if (subkey_cache_.contains(sk)) {
          co_return Err(BriselAPIError::internal(
              fmt::format("should have removed subkey from cache already: {}", sk.to_string())));
        }
        if (auto d = co_await t3.delete_(0, sk.bytes()); !d) co_return d;
      }
    }
    co_return co_await t2.delete_(0, key.bytes());
  };
  const std::size_t max_records = record_cache_.capacity();
  if (list.size() > max_records) {
    // With room for 128 and 130 records listed, positions 128 and 129 go, the two least recently
    // touched.
    for (std::size_t j = max_records; j < list.size(); ++j) {
      if (auto p = co_await purge_from_tables(list[j].first, list[j].second); !p) co_return p;
    }
    list.resize(max_records);
  }
  for (std::size_t j = 0; j < list.size(); ++j) {
    auto& [key, record] = list[j];
    auto size = record_storage_size(key, record);
    if (!size) {
      BRISEL_STORE_LOG(LogLevel::Error, "stor", key_text,
                       "RecordIndex({}): Failed to estimate record storage size while loading db ({}): {} {}", name,
                       key.to_string(), size.error().to_string(), record_text(record));
      if (auto p = co_await purge_from_tables(key, record); !p) co_return p;
      dead.insert(key);
      continue;
    }
    // Each record is staged in its own guard and committed, so the counter holds the sum of the
    // records kept so far.
    auto modified = total_storage_space_.modify();
    if (!modified) co_return Err(BriselAPIError::internal(modified.error().description));
    auto guard = add_record_space(std::move(*modified), *size);
    if (!guard) co_return Err(guard.error());
    bool fits = true;
    if (!guard->within_limit()) {
      // The record that crosses the limit is taken back out, and it goes together with everything
      // older, even if a smaller one would still fit. Limit 1000 and sizes 600, 300, 200, 50: the
      // third makes 1100, the total returns to 900 and the last two are purged.
      guard = sub_record_space(std::move(*guard), *size);
      if (!guard) co_return Err(guard.error());
      fits = false;
    }
    if (!std::move(*guard).commit()) panic("stor", kUnwrapErr);
    if (!fits) {
      BRISEL_STORE_LOG(LogLevel::Info, "stor", key_text, "  Purging {} excess records", list.size() - j);
      for (std::size_t x = j; x < list.size(); ++x) {
        if (auto p = co_await purge_from_tables(list[x].first, list[x].second); !p) co_return p;
      }
      list.resize(j);
      break;
    }
  }
  // Record rows go first here, the reverse of a write: a record row left in place must not list
  // values that are already deleted.
  if (auto c = co_await t2.commit(); !c) co_return Err(c.error());
  if (auto c = co_await t3.commit(); !c) co_return Err(c.error());

  // Phase 3: least recently touched first, so the newest ends most recently used.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (dead.contains(it->first)) continue;
    record_cache_.insert(std::move(it->first), std::move(it->second));
  }
  const Timestamp now = get_raw_timestamp();
  BRISEL_STORE_LOG(LogLevel::Info, "stor", key_text, "Finished loading {} in {}", name,
                   format_duration(now > start ? now - start : 0));
  co_return APIResult<void>{};
}

// ---------------------------------------------------------------------------------------------
// Counters

template <class D>
LimitedSizeGuard RecordIndex<D>::modify_total_storage_space() {
  // modify refuses a second open guard. Callers here open and close theirs within one call, so a
  // refusal is a logic error and panics.
  auto g = total_storage_space_.modify();
  if (!g) panic("stor", g.error().description);
  return std::move(*g);
}

template <class D>
std::uint64_t RecordIndex<D>::total_storage_space() const {
  auto v = total_storage_space_.get();
  return v ? *v : 0;
}

template <class D>
std::uint64_t RecordIndex<D>::subkey_cache_total_size() const {
  auto v = subkey_cache_total_size_.get();
  return v ? *v : 0;
}

template <class D>
BriselAPIError RecordIndex<D>::space_fault(std::string_view what, const std::string& error) const {
  BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key, "RecordIndex({}): {}{}", settings_->name, what, error);
  return BriselAPIError::internal(error);
}

// Takes the open guard and gives it back with the amount staged, so calls can be chained before
// one commit. On overflow the whole guard is rolled back, including amounts staged earlier in the
// chain.
template <class D>
APIResult<LimitedSizeGuard> RecordIndex<D>::add_record_space(LimitedSizeGuard guard, std::uint64_t amount) {
  auto r = guard.add(amount);
  if (r) return guard;
  std::move(guard).rollback();
  return Err(space_fault("Record space overflow: ", r.error().to_string()));
}

// Counterpart of add_record_space. An underflow means that the counter no longer matches the
// records, so it is also recomputed. The rollback has to come first, because the recomputation
// opens a guard of its own and would panic on an open one.
template <class D>
APIResult<LimitedSizeGuard> RecordIndex<D>::sub_record_space(LimitedSizeGuard guard, std::uint64_t amount) {
  auto r = guard.sub(amount);
  if (r) return guard;
  std::move(guard).rollback();
  auto fault = space_fault("Record space underflow: ", r.error().to_string());
  recompute_total_storage_space(r.error().to_string());
  return Err(std::move(fault));
}

template <class D>
void RecordIndex<D>::recompute_total_storage_space(const std::string& cause) {
  // Emptying the cache would strand the records' rows outside the limit; the cache is the truth.
  std::uint64_t sum = 0;
  for (const auto& [key, record] : record_cache_) {
    auto s = record_storage_size(key, record);
    if (s) sum = sum > kU64Max - *s ? kU64Max : sum + *s;
  }
  const auto limit = total_storage_space_.limit();
  auto guard = modify_total_storage_space();
  // A sum past the limit cannot be committed; the limit is the nearest honest value, and the
  // next write that needs room evicts down from it.
  guard.set(limit && sum > *limit ? *limit : sum);
  if (!std::move(guard).commit()) panic("stor", kUnwrapErr);
  BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key,
                   "RecordIndex({}): total_storage_space recomputed from the record cache as {} after: {}",
                   settings_->name, sum, cause);
}

template <class D>
APIResult<LimitedSizeGuard> RecordIndex<D>::add_subkey_space(LimitedSizeGuard guard, std::uint64_t amount) {
  auto r = guard.add(amount);
  if (r) return guard;
  std::move(guard).rollback();
  // This line has no blank after the colon.
  return Err(space_fault("Subkey space overflow:", r.error().to_string()));
}

// Unlike the record counter, an underflow here empties the cache and sets the total to 0. The
// cached values are copies: they can be loaded again from the table, or found in the change logs
// if not yet written.
template <class D>
APIResult<LimitedSizeGuard> RecordIndex<D>::sub_subkey_space(LimitedSizeGuard guard, std::uint64_t amount) {
  auto r = guard.sub(amount);
  if (r) return guard;
  subkey_cache_.clear();
  guard.set(0);
  if (!std::move(guard).commit()) panic("stor", kUnwrapErr);
  return Err(space_fault("Subkey space underflow: ", r.error().to_string()));
}

// ---------------------------------------------------------------------------------------------
// Subkey cache

template <class D>
APIResult<void> RecordIndex<D>::check_record_data_size(const RecordData& data) const {
  // The limit is on the value's data, as writers are held to it; the stored message adds the
  // sequence number, writer and nonce around it, so measuring that would refuse a full-size value.
  const std::uint64_t size = data.signed_value_data ? data.signed_value_data->value_data.data_size() : 0;
  if (size > settings_->limits.max_subkey_size) {
    return Err(BriselAPIError::internal(fmt::format("record data too large for record index {}: {} > {}",
                                                    settings_->name, size, settings_->limits.max_subkey_size)));
  }
  return {};
}

// Opens a guard of its own, so no other guard on this counter may be open when it is called. In
// cache_subkey the failed step has already closed the one in use.
template <class D>
void RecordIndex<D>::purge_subkey_cache() {
  auto g = subkey_cache_total_size_.modify();
  if (!g) panic("stor", g.error().description);
  g->set(0);
  subkey_cache_.clear();
  if (!std::move(*g).commit()) panic("stor", kUnwrapErr);
}

// Puts a value in the cache as the most recently used entry and keeps the byte total in step.
// Returns the value it replaced, or nothing if there was none or the cache had to be purged. The
// new entry can itself be evicted when it alone exceeds the limit, so callers may not count on a
// later hit.
template <class D>
std::optional<SharedRecordData> RecordIndex<D>::cache_subkey(const SubkeyTableKey& key, SharedRecordData data) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key, "cache_subkey: {} <-- {} bytes",
                   key.to_string(), record_data_stored_size(*data));
  // Nothing to store or count for an equal value. It is returned as its own predecessor, which
  // write_subkeys logs as an update.
  if (SharedRecordData* hit = subkey_cache_.get(key); hit && record_data_equal(*hit, data)) return data;
  auto fail = [&](const BriselAPIError& e) -> std::optional<SharedRecordData> {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key, "purging subkey cache due to cache error: {}",
                     e.to_string());
    purge_subkey_cache();
    return std::nullopt;
  };
  const std::uint64_t size = subkey_cache_entry_size(key, *data);
  auto modified = subkey_cache_total_size_.modify();
  if (!modified) panic("stor", modified.error().description);
  auto guard = add_subkey_space(std::move(*modified), size);
  if (!guard) return fail(guard.error());
  auto inserted = subkey_cache_.insert(key, data, /*evict=*/true);
  if (inserted.evicted) {
    guard = sub_subkey_space(std::move(*guard), subkey_cache_entry_size(inserted.evicted->first, *inserted.evicted->second));
    if (!guard) return fail(guard.error());
  }
  std::optional<SharedRecordData> previous = std::move(inserted.replaced);
  if (previous) {
    guard = sub_subkey_space(std::move(*guard), subkey_cache_entry_size(key, **previous));
    if (!guard) return fail(guard.error());
  }
  // Evicts by bytes. With a limit of 1000, 900 in use and 300 added, the staged total is 1200;
  // dropping a 250-byte oldest entry gives 950 and ends the loop.
  while (!guard->within_limit()) {
    auto oldest = subkey_cache_.pop_lru();
    // An empty cache with a total still over the limit means that the total does not match the
    // entries, so both start afresh.
    if (!oldest) {
      const std::string text =
          fmt::format("purging subkey cache due to inability to make room: space={}", guard->debug_string());
      previous.reset();
      guard = Err(BriselAPIError::internal(""));  // drops the open guard: the staged total is discarded
      return fail(BriselAPIError::internal(text));
    }
    guard = sub_subkey_space(std::move(*guard), subkey_cache_entry_size(oldest->first, *oldest->second));
    if (!guard) return fail(guard.error());
  }
  if (!std::move(*guard).commit()) panic("stor", kUnwrapErr);
  return previous;
  // The early returns destroy `previous` here; g++ 12 follows the shared pointer's release as if it
  // ran for an empty optional too.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wmaybe-uninitialized")
}
BRISEL_GCC_FALSE_POSITIVE_END

template <class D>
std::optional<SharedRecordData> RecordIndex<D>::uncache_subkey(const SubkeyTableKey& key) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key, "uncache_subkey: {}", key.to_string());
  auto removed = subkey_cache_.remove(key);
  // Not an error: the value may have been evicted or never loaded. The total is untouched.
  if (!removed) return std::nullopt;
  auto fail = [&](const BriselAPIError& e) -> std::optional<SharedRecordData> {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key, "purging subkey cache due to uncache error: {}",
                     e.to_string());
    purge_subkey_cache();
    return std::nullopt;
  };
  auto modified = subkey_cache_total_size_.modify();
  if (!modified) panic("stor", modified.error().description);
  auto guard = sub_subkey_space(std::move(*modified), subkey_cache_entry_size(key, **removed));
  if (!guard) return fail(guard.error());
  if (auto c = std::move(*guard).commit(); !c) return fail(BriselAPIError::internal(c.error().to_string()));
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Change log

template <class D>
void RecordIndex<D>::add_record_change(const RecordTableKey& key, UncommittedRecordChange<D> change,
                                       RecordChangeMap<D>& map) {
  // The first change to a record goes in as it is. Later ones are merged, so the map holds one
  // entry per record and a commit writes each row once.
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(key, std::move(change));
    return;
  }
  std::string refusal;
  switch (merge_record<D>(it->second, std::move(change), refusal)) {
    case Merge::Kept: break;
    case Merge::Removed: map.erase(it); break;
    case Merge::Refused:
      BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key, "{}",
                       fmt::format(fmt::runtime(refusal), key.to_string()));
      break;
  }
}

template <class D>
void RecordIndex<D>::add_subkey_change(const SubkeyTableKey& key, UncommittedSubkeyChange change,
                                       SubkeyChangeMap& map) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(key, std::move(change));
    return;
  }
  std::string refusal;
  switch (merge_subkey(it->second, std::move(change), refusal)) {
    case Merge::Kept: break;
    case Merge::Removed: map.erase(it); break;
    case Merge::Refused:
      BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key, "{}",
                       fmt::format(fmt::runtime(refusal), key.to_string()));
      break;
  }
}

template <class D>
void RecordIndex<D>::add_uncommitted_record_create(const RecordTableKey& key, RecordT new_record,
                                                   std::uint64_t new_size) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key,
                   "add_uncommitted_record_create: {}, {} bytes", key.to_string(), new_size);
  add_record_change(key, RecordChangeCreate<D>{std::move(new_record), new_size}, uncommitted_record_changes_);
}

// Carries both records and both sizes, so that a rollback can restore the cache and the counter
// without reading the table.
template <class D>
void RecordIndex<D>::add_uncommitted_record_update(const RecordTableKey& key, RecordT new_record,
                                                   std::uint64_t new_size, RecordT old_record,
                                                   std::uint64_t old_size) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key,
                   "add_uncommitted_record_update: {}, {} -> {} bytes", key.to_string(), old_size, new_size);
  add_record_change(key, RecordChangeUpdate<D>{std::move(new_record), new_size, std::move(old_record), old_size},
                    uncommitted_record_changes_);
}

template <class D>
void RecordIndex<D>::add_uncommitted_record_delete(const RecordTableKey& key, RecordT old_record,
                                                   std::uint64_t old_size, bool is_lru) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key,
                   "add_uncommitted_record_delete: {}, {} bytes, is_lru={}", key.to_string(), old_size, is_lru);
  add_record_change(key, RecordChangeDelete<D>{std::move(old_record), old_size, is_lru}, uncommitted_record_changes_);
}

template <class D>
void RecordIndex<D>::add_uncommitted_subkey_create(const SubkeyTableKey& key, SharedRecordData new_data) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key,
                   "add_uncommitted_subkey_create: {}, {} bytes", key.to_string(), record_data_stored_size(*new_data));
  add_subkey_change(key, SubkeyChangeCreate{std::move(new_data)}, uncommitted_subkey_changes_);
}

// opt_old_data is empty when the subkey was stored before but its value was not in the cache. A
// rollback then drops the new value rather than restoring the old.
template <class D>
void RecordIndex<D>::add_uncommitted_subkey_update(const SubkeyTableKey& key, SharedRecordData new_data,
                                                   std::optional<SharedRecordData> opt_old_data) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key,
                   "add_uncommitted_subkey_update: {}, {} --> {} bytes", key.to_string(), data_size_text(opt_old_data),
                   record_data_stored_size(*new_data));
  add_subkey_change(key, SubkeyChangeUpdate{std::move(new_data), std::move(opt_old_data)},
                    uncommitted_subkey_changes_);
}

template <class D>
void RecordIndex<D>::add_uncommitted_subkey_delete(const SubkeyTableKey& key,
                                                   std::optional<SharedRecordData> opt_old_data, bool is_lru) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key, "add_uncommitted_subkey_delete: {}, {}",
                   key.to_string(), data_size_text(opt_old_data));
  add_subkey_change(key, SubkeyChangeDelete{std::move(opt_old_data), is_lru}, uncommitted_subkey_changes_);
}

// Finishes the removal of a record that the caller has already taken out of record_cache_: its
// size leaves the counter, its values leave the subkey cache, and deletions are logged for the
// rows. The tables change at the next commit, and the logged copies let a rollback restore the
// record.
template <class D>
APIResult<void> RecordIndex<D>::purge_record_and_subkeys(const RecordTableKey& key, RecordT record, bool is_lru) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key,
                   "purge_record_and_subkeys: {}, stored_subkey={}, is_lru={}", key.to_string(),
                   debug_form(record.stored_subkeys), is_lru);
  if (record_cache_.contains(key)) {
    return Err(BriselAPIError::internal(fmt::format("RecordIndex({}): Should already have removed record from cache: {}",
                                                    settings_->name, key.to_string())));
  }
  // Measured once and used for both the counter and the log entry, so a rollback adds back the
  // same amount that was taken off here.
  auto size = record_storage_size(key, record);
  if (!size) return Err(size.error());
  auto guard = sub_record_space(modify_total_storage_space(), *size);
  if (!guard) return Err(guard.error());
  if (auto c = std::move(*guard).commit(); !c) return Err(BriselAPIError::internal(c.error().to_string()));
  for (auto [first, last] : record.stored_subkeys.ranges()) {
    for (std::uint64_t s = first; s <= last; ++s) {
      const SubkeyTableKey sk{key.record_key, static_cast<ValueSubkey>(s)};
      auto cached = uncache_subkey(sk);
      add_uncommitted_subkey_delete(sk, std::move(cached), is_lru);
    }
  }
  add_uncommitted_record_delete(key, std::move(record), *size, is_lru);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Making room

template <class D>
std::optional<RecordTableKey> RecordIndex<D>::next_remote_victim(const std::vector<RecordTableKey>& skip,
                                                                 const std::vector<RecordTableKey>& chosen,
                                                                 const RecordCreator* creator, bool is_new) const {
  if constexpr (!std::is_same_v<D, RemoteRecordDetail>) {
    return std::nullopt;
  } else {
    auto listed = [](const std::vector<RecordTableKey>& v, const RecordTableKey& k) {
      return std::find(v.begin(), v.end(), k) != v.end();
    };
    // Every peer can make records here, and node ids cost nothing: what a creator holds is
    // counted by its address block, and by its node id within the block.
    std::map<std::string_view, std::size_t> by_prefix;
    std::map<NodeId, std::size_t> by_node;
    // Records already chosen as victims are left out of the counts, so each choice sees the store
    // as it will be after the earlier ones. Records in skip still count, though they cannot be
    // chosen. The by_prefix keys are views into the cached records, which this method does not
    // change.
    for (const auto& [k, r] : record_cache_) {
      if (listed(chosen, k) || !r.detail.creator) continue;
      ++by_prefix[r.detail.creator->prefix];
      ++by_node[r.detail.creator->node_id];
    }
    // A record without a creator (kept from before creators were recorded) is a block of its own.
    auto prefix_count = [&](const RecordT& r) -> std::size_t {
      return r.detail.creator ? by_prefix[r.detail.creator->prefix] : 1;
    };
    auto node_count = [&](const RecordT& r) -> std::size_t { return r.detail.creator ? by_node[r.detail.creator->node_id] : 1; };
    // A new record counts for its creator before it is stored, so the share is tested on what the
    // creator would hold.
    const std::size_t added = is_new ? 1 : 0;
    const std::size_t own_prefix = (creator ? by_prefix[creator->prefix] : 0) + added;
    const std::size_t own_node = (creator ? by_node[creator->node_id] : 0) + added;
    auto same_prefix = [&](const RecordT& r) { return creator && r.detail.creator && r.detail.creator->prefix == creator->prefix; };
    auto same_node = [&](const RecordT& r) { return creator && r.detail.creator && r.detail.creator->node_id == creator->node_id; };

    // A creator past its share of a full store makes room from its own records only.
    enum class Scope { OwnNode, OwnPrefix, Heavier, Any };
    Scope first = Scope::Heavier;
    const std::size_t max_records = record_cache_.capacity();
    // With 128 records, 128 / 8 = 16 and 128 / 4 = 32: a node that holds 16 is at 17 with the new
    // one and gives up its own. In a store for 4 records 4 / 8 is 0, which max raises to 1. The
    // node's share is tested first as the narrower. An unbounded store has no shares.
    if (creator && is_new && max_records != kLruUnbounded) {
      if (own_node > std::max<std::size_t>(1, max_records / kRemoteNodeShareDivisor)) first = Scope::OwnNode;
      else if (own_prefix > std::max<std::size_t>(1, max_records / kRemotePrefixShareDivisor)) first = Scope::OwnPrefix;
    }
    // Under Heavier, a creator whose block would hold 3 records can displace records of blocks
    // with 3 or more, and its own, but not those of a block with 2.
    auto in_scope = [&](Scope scope, const RecordT& r) {
      switch (scope) {
        case Scope::OwnNode: return same_node(r);
        case Scope::OwnPrefix: return same_prefix(r);
        // Only a creator at least as heavy as the one asking gives up a record (itself included).
        case Scope::Heavier: return same_prefix(r) || prefix_count(r) >= own_prefix;
        case Scope::Any: return true;
      }
      return true;
    };
    // Widens the search only when a narrower scope has no candidate left, for example because its
    // records are all being written or already chosen. When first is Heavier its second pass finds
    // nothing new.
    for (Scope scope : {first, Scope::Heavier, Scope::Any}) {
      const RecordTableKey* best = nullptr;
      std::tuple<std::size_t, std::size_t> best_rank{};
      // Least recently used first, so among equals the oldest goes. The heaviest creator's first;
      // reads earn nothing: a reader is one more address a writer can have.
      for (const auto& [k, r] : record_cache_) {
        if (listed(chosen, k) || listed(skip, k) || !in_scope(scope, r)) continue;
        // Tuples compare the block's count before the node's, so (5, 1) outranks (4, 4). The
        // strict comparison keeps the first of equals, which is the least recently used.
        const std::tuple<std::size_t, std::size_t> rank{prefix_count(r), node_count(r)};
        if (!best || rank > best_rank) {
          best = &k;
          best_rank = rank;
        }
      }
      if (best) return *best;
    }
    return std::nullopt;
  }
}

// Evicts records until one of new_record_size bytes fits the space and count limits. With an old
// size given the record replaces itself, so that size is credited and the count does not grow. The
// counter is left for the caller to raise; only the victims' sizes are taken off here. Fails
// without evicting anything if the candidates are not enough.
template <class D>
APIResult<void> RecordIndex<D>::make_room_for_record(std::uint64_t new_record_size,
                                                     std::optional<std::uint64_t> opt_old_record_size,
                                                     const std::vector<RecordTableKey>& skip,
                                                     const RecordCreator* creator, bool is_new) {
  const auto limit = total_storage_space_.limit();
  // A new record must also fit the record count: eviction for the count keeps the cache's own
  // eviction (which would drop a record without accounting) from ever running.
  const std::size_t max_records = record_cache_.capacity();
  std::size_t count_excess = 0;
  // A full store of 128 gives 128 + 1 - 128 = 1 record to drop. Replacing a record leaves the
  // count as it is.
  if (!opt_old_record_size && record_cache_.size() + 1 > max_records) count_excess = record_cache_.size() + 1 - max_records;
  if (!limit && count_excess == 0) return {};
  std::uint64_t projected = 0;
  if (limit) {
    auto total = total_storage_space_.get();
    if (!total) return Err(BriselAPIError::internal(total.error().to_string()));
    std::uint64_t t = *total;
    if (opt_old_record_size) {
      // The counter should include the old record; being smaller shows that it is out of step, so
      // it is recomputed and this call fails.
      if (t < *opt_old_record_size) {
        const std::string text = fmt::format("Cache size underflow making room for record: current={} removed={}", t,
                                             *opt_old_record_size);
        recompute_total_storage_space(text);
        return Err(BriselAPIError::internal(text));
      }
      t -= *opt_old_record_size;
    }
    if (t > kU64Max - new_record_size) {
      return Err(BriselAPIError::internal(
          fmt::format("Cache size overflow making room for record: current={} removed={}", t, new_record_size)));
    }
    // A total of 900, an old size of 100 and a new size of 250 project to 1050; against a limit of
    // 1000 at least 50 bytes must go.
    projected = t + new_record_size;
  }
  auto over = [&] { return (limit && projected > *limit) || count_excess > 0; };
  // Count first, purge after: a failed count changes nothing. Records being written are never
  // candidates, so a write cannot evict (and so delete) its own record.
  std::vector<RecordTableKey> victims;
  // The remote store's records are chosen by their creators' shares; the local store's (all this
  // node's own) by age alone.
  auto next = [&, it = record_cache_.begin()]() mutable -> std::optional<std::pair<RecordTableKey, const RecordT*>> {
    // Remote candidates are worked out anew each time because every choice shifts the counts. For
    // local ones the captured iterator goes on where it stopped, from the least recently used, so
    // no record is offered twice.
    if constexpr (std::is_same_v<D, RemoteRecordDetail>) {
      auto key = next_remote_victim(skip, victims, creator, is_new);
      if (!key) return std::nullopt;
      return std::make_pair(*key, record_cache_.peek(*key));
    } else {
      for (; it != record_cache_.end(); ++it) {
        if (std::find(skip.begin(), skip.end(), it->first) != skip.end()) continue;
        auto out = std::make_pair(it->first, &it->second);
        ++it;
        return out;
      }
      return std::nullopt;
    }
  };
  while (over()) {
    auto candidate = next();
    if (!candidate) break;
    const auto& [victim_key, victim] = *candidate;
    auto size = record_storage_size(victim_key, *victim);
    if (!size) return Err(size.error());
    if (limit) {
      if (projected < *size) {
        const std::string text = fmt::format("Cache size underflow making room for record in LRU: current={} removed={}",
                                             projected, *size);
        recompute_total_storage_space(text);
        return Err(BriselAPIError::internal(text));
      }
      projected -= *size;
    }
    // Each victim also frees one place, whether space or count made it necessary.
    if (count_excess > 0) --count_excess;
    victims.push_back(victim_key);
  }
  if (over()) return Err(BriselAPIError::generic("can not make enough room in record store"));
  // The victims are now certain. Each leaves the cache first, as purge_record_and_subkeys
  // requires, and is logged as an eviction, which a rollback uses to put it back at the old end.
  for (const auto& key : victims) {
    auto record = record_cache_.remove(key);
    if (!record) panic("stor", "called `Option::unwrap_or_log()` on a `None` value");
    if (auto p = purge_record_and_subkeys(key, std::move(*record), true); !p) return p;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Creation, writes, lookups

template <class D>
APIResult<std::unique_ptr<CommitAction<D>>> RecordIndex<D>::create_new_record(RecordTableKey key, RecordT record) {
  bool has_nodes = false;
  if constexpr (std::is_same_v<D, LocalRecordDetail>) has_nodes = !record.detail.nodes.empty();
  // A new record must list no stored values, as no rows were logged for them, and a local one must
  // have no nodes yet.
  if (!record.stored_subkeys.empty() || record.record_data_size != 0 || has_nodes) {
    return Err(BriselAPIError::internal(
        fmt::format("record was not new during create: key={}: {}", key.to_string(), record_text(record))));
  }
  if (const RecordT* existing = record_cache_.get(key)) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key, "RecordIndex({}): Record already existed with key {}: {}",
                     settings_->name, key.to_string(), record_text(*existing));
    return Err(BriselAPIError::internal("record already exists"));
  }
  auto size = record_storage_size(key, record);
  if (!size) return Err(size.error());
  // Space is made before the insertion, and the record's creator is passed on so that a remote
  // creator past its share pays with its own records.
  if (auto room = make_room_for_record(*size, std::nullopt, {}, record_creator(record), true); !room) {
    return Err(room.error());
  }
  auto inserted = record_cache_.insert(key, record, /*evict=*/true);
  // From here a failure takes the inserted record out again, so the cache never holds a record
  // the counter does not count.
  auto undo_insert = [&] { record_cache_.remove(key); };
  if (inserted.replaced) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key,
                     "RecordIndex({}): Consistency failure, check for existing record failed {}: {}", settings_->name,
                     key.to_string(), record_text(*inserted.replaced));
    return Err(BriselAPIError::internal("record existed despite previous check"));
  }
  // make_room_for_record should have left a free place. If the cache evicted a record all the
  // same, it is purged here so that counter and log still cover it.
  if (inserted.evicted) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key,
                     "RecordIndex({}): Consistency failure, not enough room made for new record {}: lru_out={}",
                     settings_->name, key.to_string(), inserted.evicted->first.to_string());
    if (auto p = purge_record_and_subkeys(inserted.evicted->first, std::move(inserted.evicted->second), true); !p) {
      undo_insert();
      return Err(p.error());
    }
  }
  auto guard = modify_total_storage_space();
  if (auto a = guard.add(*size); !a) {
    std::move(guard).rollback();
    undo_insert();
    return Err(BriselAPIError::internal(a.error().to_string()));
  }
  if (auto c = std::move(guard).commit(); !c) {
    undo_insert();
    return Err(BriselAPIError::internal(c.error().to_string()));
  }
  add_uncommitted_record_create(key, std::move(record), *size);
  // With 31 changed records in the log the caller gets an empty pointer and the changes wait. From
  // 32 on an action is asked for, which can still be empty while an earlier commit is pending.
  if (uncommitted_record_changes_.size() >= kRecordChangesPerCommit) return prepare_commit_action();
  return std::unique_ptr<CommitActionT>{};
}

// Writes one value through write_subkeys as a batch of one record and one subkey, so single and
// batched writes follow the same steps.
template <class D>
APIResult<std::unique_ptr<CommitAction<D>>> RecordIndex<D>::set_subkey(const RecordTableKey& key, ValueSubkey subkey,
                                                                       SharedRecordData value,
                                                                       const SubkeyChangedMarker& mark,
                                                                       bool defer_commit) {
  std::vector<std::pair<RecordTableKey, SubkeyWrites>> one;
  one.emplace_back(key, SubkeyWrites{{subkey, std::move(value)}});
  return write_subkeys(std::move(one), mark, defer_commit);
}

template <class D>
APIResult<std::unique_ptr<CommitAction<D>>> RecordIndex<D>::set_subkeys(
    std::vector<std::pair<RecordTableKey, SubkeyWrites>> records, const SubkeyChangedMarker& mark, bool defer_commit) {
  return write_subkeys(std::move(records), mark, defer_commit);
}

template <class D>
APIResult<std::unique_ptr<CommitAction<D>>> RecordIndex<D>::set_subkeys_single_record(const RecordTableKey& key,
                                                                                      SubkeyWrites values,
                                                                                      const SubkeyChangedMarker& mark,
                                                                                      bool defer_commit) {
  std::vector<std::pair<RecordTableKey, SubkeyWrites>> one;
  one.emplace_back(key, std::move(values));
  return write_subkeys(std::move(one), mark, defer_commit);
}

// Writes values to existing records as one unit: plan and check, stage the size changes in one
// guard, update the caches, then log. Returns an action to commit, or an empty pointer when
// deferred or when an earlier commit is still pending; the changes then wait in the log.
template <class D>
APIResult<std::unique_ptr<CommitAction<D>>> RecordIndex<D>::write_subkeys(
    std::vector<std::pair<RecordTableKey, SubkeyWrites>> records, const SubkeyChangedMarker& mark, bool defer_commit) {
  // A record before and after the batch's writes. newly_stored runs parallel to the record's
  // values and tells whether each subkey was absent before.
  struct Planned {
    RecordT old_record;
    RecordT new_record;
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    std::vector<bool> newly_stored;
  };
  // The records of the batch are never evicted to make room for one another.
  std::vector<RecordTableKey> batch_keys;
  for (const auto& r : records) batch_keys.push_back(r.first);

  // Phase 1: every check before any cache changes.
  std::vector<Planned> plans;
  plans.reserve(records.size());
  for (auto& [key, values] : records) {
    for (const auto& [subkey, value] : values) {
      if (!value || !value->signed_value_data) return Err(BriselAPIError::internal("subkey write without a value"));
      if (auto c = check_record_data_size(*value); !c) return Err(c.error());
    }
    RecordT* cached = record_cache_.get(key);
    if (!cached) return Err(BriselAPIError::key_not_found(key.record_key));
    // Both sides start as copies, so the cached record stays as it is until the third step.
    Planned p{*cached, *cached, 0, 0, {}};
    for (const auto& [subkey, value] : values) {
      // The values are applied in turn to the same new copy, so the record's total limit is held
      // against them together, not one by one.
      auto added = record_set_subkey(p.new_record, subkey, *value->signed_value_data, settings_->limits.max_record_data_size);
      if (!added) return Err(added.error());
      p.newly_stored.push_back(*added);
    }
    // Set before new_size is measured, because the time's digits are part of the JSON length. load
    // also orders records by it.
    p.new_record.last_touched_ts = get_monotonic_timestamp();
    auto old_size = record_storage_size(key, p.old_record);
    if (!old_size) return Err(old_size.error());
    auto new_size = record_storage_size(key, p.new_record);
    if (!new_size) return Err(new_size.error());
    p.old_size = *old_size;
    p.new_size = *new_size;
    if (auto room = make_room_for_record(p.new_size, p.old_size, batch_keys, record_creator(p.old_record)); !room) {
      return Err(room.error());
    }
    plans.push_back(std::move(p));
  }

  // Phase 2: one guard for the whole batch.
  auto modified = total_storage_space_.modify();
  if (!modified) return Err(BriselAPIError::internal(modified.error().to_string()));
  APIResult<LimitedSizeGuard> guard = std::move(*modified);
  for (const auto& p : plans) {
    // Old size out, new size in, record by record, on the same guard: 1000 with a record growing
    // from 100 to 150 becomes 900 and then 1050. An error rolls back the amounts of the whole
    // batch.
    guard = sub_record_space(std::move(*guard), p.old_size);
    if (!guard) return Err(guard.error());
    guard = add_record_space(std::move(*guard), p.new_size);
    if (!guard) return Err(guard.error());
  }
  // Tested on the staged total while the batch's records are unchanged in the cache; returning
  // here lets the guard go without a commit.
  if (auto e = guard->check_limit()) return Err(BriselAPIError::internal(e->to_string()));

  // Phase 3: caches.
  std::vector<SubkeyTableKey> cached_keys;
  std::vector<std::optional<SharedRecordData>> previous;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& key = records[i].first;
    auto inserted = record_cache_.insert(key, plans[i].new_record, /*evict=*/false);
    if (!inserted.replaced) {
      return Err(BriselAPIError::internal(fmt::format("Missing record cache for key {}: None != {}", key.to_string(),
                                                      record_text(plans[i].old_record))));
    }
    // The replaced record must be the one the plan was made from, otherwise the sizes staged above
    // belong to another content.
    if (!records_equal(*inserted.replaced, plans[i].old_record)) {
      return Err(BriselAPIError::internal(fmt::format("Inconsistent record cache for key {}: {} != {}", key.to_string(),
                                                      record_text(*inserted.replaced), record_text(plans[i].old_record))));
    }
    for (const auto& [subkey, value] : records[i].second) {
      SubkeyTableKey sk{key.record_key, subkey};
      // previous and cached_keys grow together across all records; the log step walks them with
      // the single index n.
      previous.push_back(cache_subkey(sk, value));
      cached_keys.push_back(std::move(sk));
    }
  }
  if (auto c = std::move(*guard).commit(); !c) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key, "Failed to commit record space: {}",
                     c.error().to_string());
    for (const auto& sk : cached_keys) uncache_subkey(sk);
    return Err(BriselAPIError::internal(c.error().to_string()));
  }

  // Phase 4: the log, subkeys before their record.
  std::size_t n = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& key = records[i].first;
    for (std::size_t j = 0; j < records[i].second.size(); ++j, ++n) {
      const auto& value = records[i].second[j].second;
      // A replaced value makes an update with its old data. Without one, a subkey new to the
      // record is a create, and a subkey stored before but not cached is an update without old
      // data.
      if (previous[n]) add_uncommitted_subkey_update(cached_keys[n], value, previous[n]);
      else if (plans[i].newly_stored[j]) add_uncommitted_subkey_create(cached_keys[n], value);
      else add_uncommitted_subkey_update(cached_keys[n], value, std::nullopt);
    }
    add_uncommitted_record_update(key, std::move(plans[i].new_record), plans[i].new_size, std::move(plans[i].old_record),
                                  plans[i].old_size);
  }
  // Marks come last, when every write of the batch is in the log.
  if (mark) {
    for (const auto& [key, values] : records) {
      for (const auto& [subkey, value] : values) mark(key.record_key, subkey);
    }
  }
  if (defer_commit) return std::unique_ptr<CommitActionT>{};
  return prepare_commit_action();
}

// Ends a load and caches what it found. A release_only action is dropped without caching.
template <class D>
void RecordIndex<D>::finish_load_action(std::unique_ptr<LoadAction> action) {
  if (!action || action->release_only) return;
  // Key and value are taken out before the action is destroyed, and finished is set so that its
  // destructor logs nothing.
  action->finished = true;
  SubkeyTableKey key = action->key;
  auto value = std::move(action->value);
  action.reset();
  if (value && *value) cache_subkey(key, std::move(*value));
}

// Finds where a value is without reading the table. The answer is no record, no such subkey (with
// the descriptor), or a LoadAction that already holds the value if memory has it. The caller
// awaits its load() and hands it to finish_load_action.
template <class D>
APIResult<SubkeyLookup> RecordIndex<D>::lookup_subkey(const RecordTableKey& key, ValueSubkey subkey) {
  RecordT* record = record_cache_.get(key);
  if (!record) return SubkeyLookup{SubkeyLookupNoRecord{}};
  // The test for 0 comes first because 0 - 1 would wrap and let every subkey through. A count of 4
  // allows 0 to 3.
  if (record->subkey_count == 0 || subkey > record->subkey_count - 1) {
    return Err(api_error_invalid_argument_u32("subkey out of range", "subkey", subkey));
  }
  if (!record->stored_subkeys.contains(subkey)) return SubkeyLookup{SubkeyLookupNoSubkey{record->descriptor}};
  const SubkeyTableKey sk{key.record_key, subkey};
  std::optional<SharedRecordData> data;
  auto from_change = [](const UncommittedSubkeyChange& c) -> std::optional<SharedRecordData> {
    if (auto* x = std::get_if<SubkeyChangeCreate>(&c)) return x->new_data;
    if (auto* x = std::get_if<SubkeyChangeUpdate>(&c)) return x->new_data;
    return std::nullopt;
  };
  // Looks from newest to oldest: the cache, the open log, then the log being committed. The logs
  // matter because the cache may have evicted a value that is not yet on disk, and the table would
  // then give an older one or none. A key in the open log settles it, and the pending log is not
  // asked.
  if (SharedRecordData* hit = subkey_cache_.get(sk)) {
    data = *hit;
  } else if (auto it = uncommitted_subkey_changes_.find(sk); it != uncommitted_subkey_changes_.end()) {
    data = from_change(it->second);
  } else if (pending_subkey_changes_) {
    if (auto pit = pending_subkey_changes_->find(sk); pit != pending_subkey_changes_->end()) data = from_change(pit->second);
  }
  return SubkeyLookup{SubkeyLookupFound{
      record->descriptor, std::make_unique<LoadAction>(settings_->log_key, sk, settings_->subkey_table, std::move(data))}};
}

template <class D>
APIResult<std::optional<std::pair<ValueSubkey, ValueSubkeyRangeSet>>> RecordIndex<D>::snapshot_lookup(
    const RecordTableKey& key) {
  return modify_cached_record(key, [](RecordT& r) {
    return std::make_pair(static_cast<ValueSubkey>(r.subkey_count - 1), r.stored_subkeys);
  });
}

// Collects the sequence numbers of the requested subkeys after bounding the request to the schema.
// It works from the cached record; no value is loaded.
template <class D>
APIResult<std::optional<InspectResult>> RecordIndex<D>::inspect_record(const RecordTableKey& key,
                                                                       const ValueSubkeyRangeSet& subkeys) {
  const std::string& log_key = settings_->log_key;
  auto r = modify_cached_record(key, [&](RecordT& rec) -> APIResult<InspectResult> {
    auto bound = bound_subkeys_to_schema(rec.descriptor, subkeys);
    if (!bound) return Err(bound.error());
    const ValueSubkeyRangeSet& bounded = bound->second;
    auto seqs = record_subkey_seqs_for(rec, bounded);
    if (!seqs) return Err(seqs.error());
    return InspectResult::create("inspect_record", log_key, bounded, bounded, std::move(*seqs), rec.descriptor);
  });
  // Three layers are taken apart: the access itself can fail, the record can be missing, and the
  // inspection inside can return its own error.
  if (!r) return Err(r.error());
  if (!*r) return std::optional<InspectResult>{};
  if (!**r) return Err((**r).error());
  return std::optional<InspectResult>{std::move(***r)};
}

// Runs f on the cached record and returns false if there is none.
template <class D>
APIResult<bool> RecordIndex<D>::update_cached_record(const RecordTableKey& key, const std::function<void(RecordT&)>& f) {
  if (!record_cache_.contains(key)) return false;
  // The counter cannot be read while a guard is open, and changing a record in the middle of
  // another change could put it out of step with the counter, so the call is refused before f
  // runs.
  if (!total_storage_space_.get()) {
    return Err(BriselAPIError::internal(
        LimitConcurrentAccess{"Concurrent attempt to modify LimitedSize(total_storage_space)"}.to_string()));
  }
  auto r = modify_cached_record(key, [&](RecordT& rec) {
    f(rec);
    return true;
  });
  if (!r) return Err(r.error());
  return r->has_value();
}

template <class D>
std::vector<RecordTableKey> RecordIndex<D>::record_keys_lru_order() const {
  std::vector<RecordTableKey> out;
  for (const auto& [k, v] : record_cache_) out.push_back(k);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Commit and rollback

template <class D>
std::unique_ptr<CommitAction<D>> RecordIndex<D>::prepare_commit_action() {
  // One commit at a time: while maps are pending, new changes gather in the open log and the
  // caller gets an empty pointer. The next test gives the same answer when there is nothing to
  // write.
  if (pending_record_changes_ || pending_subkey_changes_) return nullptr;
  if (uncommitted_record_changes_.empty() && uncommitted_subkey_changes_.empty()) return nullptr;
  auto rt = settings_->record_table.transact();
  auto st = settings_->subkey_table.transact();
  // Each log is replaced by an empty one and frozen as a shared const map, so later writes cannot
  // alter what is being committed.
  auto records = std::make_shared<const RecordChangeMap<D>>(std::exchange(uncommitted_record_changes_, {}));
  auto subkeys = std::make_shared<const SubkeyChangeMap>(std::exchange(uncommitted_subkey_changes_, {}));
  // The index keeps a share of the maps so that lookup_subkey can still find values not yet on
  // disk.
  pending_record_changes_ = records;
  pending_subkey_changes_ = subkeys;
  auto action = std::make_unique<CommitActionT>(settings_->log_key, std::move(rt), std::move(st), std::move(records),
                                                std::move(subkeys));
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key, "prepare_commit_action: {}",
                   action->debug_string(true));
  return action;
}

// Settles an action whatever became of its commit. Both tables written: nothing more to do. Only
// the values written: the record changes go back into the log. Neither written: all logged changes
// are undone in memory, the newer ones included. An action whose commit was not run counts as the
// last case.
template <class D>
void RecordIndex<D>::finish_commit_action(std::unique_ptr<CommitActionT> action) {
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", settings_->log_key, "finish_commit_action: {}",
                   action->debug_string(true));
  if (!pending_record_changes_ && !pending_subkey_changes_) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", settings_->log_key, "commit action was not pending");
  }
  // Cleared before the rollback, so the maps below have one owner again and the next commit can
  // start.
  pending_record_changes_.reset();
  pending_subkey_changes_.reset();
  action->finished = true;
  // commit() resets a transaction once its table is written, so an empty one stands for a written
  // table.
  const bool subkeys_written = !action->st_xact;
  const bool records_written = !action->rt_xact;
  if (action->rt_xact) action->rt_xact->rollback();
  if (action->st_xact) action->st_xact->rollback();
  auto frozen_records = std::move(action->uncommitted_record_changes);
  auto frozen_subkeys = std::move(action->uncommitted_subkey_changes);
  action.reset();
  if (subkeys_written && records_written) return;
  if (subkeys_written) {
    // The values are on disk, their records not: the record changes go back under the log and
    // are written with the next commit; memory already shows them.
    merge_back_record_changes(*frozen_records);
    return;
  }
  // Nothing reached the tables: undo, newest first.
  rollback_record_changes(std::exchange(uncommitted_record_changes_, {}));
  rollback_subkey_changes(std::exchange(uncommitted_subkey_changes_, {}));
  if (frozen_records.use_count() != 1 || frozen_subkeys.use_count() != 1) {
    panic("stor", "called `Option::unwrap_or_log()` on a `None` value");
  }
  rollback_record_changes(RecordChangeMap<D>(*frozen_records));
  rollback_subkey_changes(SubkeyChangeMap(*frozen_subkeys));
}

// Makes the frozen changes the base of the log and merges over them whatever was logged since. A
// frozen create followed by a newer update comes out as one create with the newest record.
template <class D>
void RecordIndex<D>::merge_back_record_changes(const RecordChangeMap<D>& frozen) {
  RecordChangeMap<D> newer = std::exchange(uncommitted_record_changes_, RecordChangeMap<D>(frozen));
  for (auto& [key, change] : newer) add_record_change(key, std::move(change), uncommitted_record_changes_);
}

// Undoes logged record changes in the cache and the counter; the tables are not touched. A change
// that cannot be undone is logged and passed over, so the others are still restored.
template <class D>
void RecordIndex<D>::rollback_record_changes(RecordChangeMap<D> changes) {
  if (changes.empty()) return;
  const auto& lk = settings_->log_key;
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", lk, "rollback_record_changes: {}",
                   record_map_text<D>(changes, true));
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const RecordTableKey& key = it->first;
    const std::string k = key.to_string();
    // Each change has its own guard, committed before the cache is altered, so a failure leaves
    // that record's cache entry alone.
    auto guard = modify_total_storage_space();
    if (auto* c = std::get_if<RecordChangeCreate<D>>(&it->second)) {
      auto g = sub_record_space(std::move(guard), c->new_record_size);
      if (!g) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Create rollback: {} cache space underflow: {}", k, g.error().to_string());
        continue;
      }
      if (auto cm = std::move(*g).commit(); !cm) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Create rollback: {} cache space commit failure: {}", k, cm.error().to_string());
        continue;
      }
      auto removed = record_cache_.remove(key);
      if (!removed) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Create rollback: {} had missing created record", k);
      } else if (!records_equal(*removed, c->new_record)) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Create rollback: {} had unexpected created record", k);
      }
    } else if (auto* u = std::get_if<RecordChangeUpdate<D>>(&it->second)) {
      // The update's accounting in reverse: a record that grew from 100 to 150 bytes takes a total
      // of 1050 to 900 and back to 1000. The error path covers both steps, since the addition is
      // skipped after a failed subtraction.
      auto g = sub_record_space(std::move(guard), u->new_record_size);
      if (g) g = add_record_space(std::move(*g), u->old_record_size);
      if (!g) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Update rollback: {} cache space underflow: {}", k, g.error().to_string());
        continue;
      }
      if (auto cm = std::move(*g).commit(); !cm) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Update rollback: {} cache space commit failure: {}", k, cm.error().to_string());
        continue;
      }
      auto inserted = record_cache_.insert(key, u->old_record, /*evict=*/false);
      if (!inserted.replaced || !records_equal(*inserted.replaced, u->new_record)) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Update rollback: {} had unexpected updated value", k);
      }
    } else {
      auto& x = std::get<RecordChangeDelete<D>>(it->second);
      auto g = add_record_space(std::move(guard), x.old_record_size);
      if (!g) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Delete rollback: {} cache space underflow: {}", k, g.error().to_string());
        continue;
      }
      if (auto cm = std::move(*g).commit(); !cm) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Delete rollback: {} cache space commit failure: {}", k, cm.error().to_string());
        continue;
      }
      // Never evicts: a record dropped here would stay counted. The cache may sit one over its
      // maximum until the next creation makes room.
      auto inserted = record_cache_.insert(key, x.old_record, /*evict=*/false);
      if (inserted.replaced) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Delete rollback: {} had unexpected deleted value", k);
      }
      // Insertion makes the record the most recently used. One that had been evicted to make room
      // goes back to the old end, where it was taken from the less used records.
      if (x.is_lru && !record_cache_.demote(key)) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedRecordChange::Delete rollback: {} was not present directly after insertion", k);
      }
    }
  }
}

// Undoes logged value changes in the subkey cache. A value missing from the cache is no fault in
// the create and update cases, because it may have been evicted since; a value other than the
// expected one is logged.
template <class D>
void RecordIndex<D>::rollback_subkey_changes(SubkeyChangeMap changes) {
  if (changes.empty()) return;
  const auto& lk = settings_->log_key;
  BRISEL_STORE_LOG(LogLevel::Debug, "stor::record_index", lk, "rollback_subkey_changes: {}", subkey_map_text(changes, true));
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const SubkeyTableKey& key = it->first;
    if (auto* c = std::get_if<SubkeyChangeCreate>(&it->second)) {
      auto removed = uncache_subkey(key);
      if (removed && !record_data_equal(*removed, c->new_data)) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedSubkeyChange::Create rollback: {} had mismatched previous data", key.to_string());
      }
    } else if (auto* u = std::get_if<SubkeyChangeUpdate>(&it->second)) {
      // The earlier value was not in memory. Dropping the new one is enough: a later lookup can go
      // to the table, whose row was not changed.
      if (!u->opt_old_data) {
        auto removed = uncache_subkey(key);
        if (removed && !record_data_equal(*removed, u->new_data)) {
          BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedSubkeyChange::Update (without data) rollback: {} had mismatched previous data", key.to_string());
        }
      } else {
        auto prev = cache_subkey(key, *u->opt_old_data);
        if (prev && !record_data_equal(*prev, u->new_data)) {
          BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedSubkeyChange::Update (with data) rollback: {} had mismatched previous value upon removal", key.to_string());
        }
      }
    } else {
      auto& x = std::get<SubkeyChangeDelete>(it->second);
      // Nothing was cached when the row was marked for deletion, so there is nothing to put back.
      if (!x.opt_old_data) continue;
      auto prev = cache_subkey(key, *x.opt_old_data);
      if (prev) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedSubkeyChange::Delete rollback: {} had unexpected previous value", key.to_string());
      }
      // cache_subkey may have evicted the value again at once to keep the limit, so its presence
      // is tested before it is moved to the old end.
      if (x.is_lru && subkey_cache_.contains(key) && !subkey_cache_.demote(key)) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "UncommittedSubkeyChange::Delete rollback: {} was not present for the move", key.to_string());
      }
    }
  }
}

template <class D>
std::string RecordIndex<D>::debug_string(bool alt) const {
  std::vector<std::pair<std::string, std::string>> records, subkeys;
  for (const auto& [k, v] : record_cache_) records.emplace_back(k.to_string(), record_text(v, alt));
  for (const auto& [k, v] : subkey_cache_) subkeys.emplace_back(k.to_string(), v ? debug_form(*v, alt) : "None");
  return DebugStruct("RecordIndex", alt)
      .field("record_cache", debug_map(records, alt))
      .field("subkey_cache", debug_map(subkeys, alt))
      .field("uncommitted_record_changes", record_map_text<D>(uncommitted_record_changes_, alt))
      .field("uncommitted_subkey_changes", subkey_map_text(uncommitted_subkey_changes_, alt))
      .field("pending_uncommitted_record_changes",
             pending_record_changes_ ? "Some(" + record_map_text<D>(*pending_record_changes_, alt) + ")" : "None")
      .field("pending_uncommitted_subkey_changes",
             pending_subkey_changes_ ? "Some(" + subkey_map_text(*pending_subkey_changes_, alt) + ")" : "None")
      .field("subkey_cache_total_size", subkey_cache_total_size_.debug_string(alt))
      .field("total_storage_space", total_storage_space_.debug_string(alt))
      .finish();
}

// The template bodies are in this source file, so other sources can link only against the forms
// named here. A third detail type needs its own set of these lines.
template APIResult<std::uint64_t> record_storage_size(const RecordTableKey&, const Record<LocalRecordDetail>&);
template APIResult<std::uint64_t> record_storage_size(const RecordTableKey&, const Record<RemoteRecordDetail>&);
template std::string debug_form(const UncommittedRecordChange<LocalRecordDetail>&, bool);
template std::string debug_form(const UncommittedRecordChange<RemoteRecordDetail>&, bool);
template class CommitAction<LocalRecordDetail>;
template class CommitAction<RemoteRecordDetail>;
template class RecordIndex<LocalRecordDetail>;
template class RecordIndex<RemoteRecordDetail>;

}  // namespace brisel
