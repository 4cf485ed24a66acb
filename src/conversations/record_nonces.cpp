#include "src/conversations/record_nonces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

namespace zantle {
namespace {

using brisel::Err;

// The lookup tags of a record are derived from the store key by two key derivations, dearer than
// the nonce read itself: they are kept under the scope's tag (itself derived from the store key,
// so no other store's tags are ever found).
constexpr std::size_t kTagEntries = 4096;
std::mutex tag_mutex;
std::map<std::pair<brisel::Bytes, std::string>, brisel::Bytes> record_tags;

void remember(const brisel::Bytes& scope_tag, std::string_view id, const brisel::Bytes& record_tag) {
  std::lock_guard lock(tag_mutex);
  if (record_tags.size() >= kTagEntries) record_tags.clear();
  record_tags.insert_or_assign({scope_tag, std::string(id)}, record_tag);
}

}  // namespace

brisel::Result<secure_store::ExtensionTags, std::string> RecordNonceReader::tags_of(std::string_view id) {
  if (scope_tag_) {
    std::lock_guard lock(tag_mutex);
    if (auto it = record_tags.find(std::pair<brisel::Bytes, std::string>{*scope_tag_, std::string(id)});
        it != record_tags.end()) {
      return secure_store::ExtensionTags{*scope_tag_, it->second};
    }
  }
  auto tags = secure_store::extension_record_tags(store_.key, scope_, id);
  if (!tags) return Err(tags.error());
  if (!scope_tag_) scope_tag_ = tags->scope_tag;
  remember(*scope_tag_, id, tags->record_tag);
  return std::move(*tags);
}

namespace {

// The most nonces one statement reads.
constexpr std::size_t kNoncesRead = 16;

// The nonces of several rows of one scope in one read, in the order of `record_tags`, each
// nothing when its row (or the table) does not exist: as many single nonce reads would give.
// A point read's cost is mostly the statement's own (bind, step, reset), not its index lookup.
brisel::Result<std::vector<std::optional<brisel::Bytes>>, std::string> read_nonces(
    secure_store::SecureStore& store, const brisel::Bytes& scope_tag, std::span<const brisel::Bytes> record_tags) {
  using Nonces = std::vector<std::optional<brisel::Bytes>>;
  static constexpr std::string_view kContext = "Could not read a protected extension record";
  Nonces out(record_tags.size());
  if (record_tags.empty()) return out;
  // The text depends only on the count, so each count is prepared once.
  std::string sql = "SELECT record_tag, nonce FROM m7_auxiliary WHERE scope_tag=?1 AND record_tag IN (?2";
  for (std::size_t i = 1; i < record_tags.size(); ++i) sql += fmt::format(",?{}", i + 2);
  sql += ")";
  const auto missing_table = [&](const brisel::sqlite::Error& error) -> brisel::Result<Nonces, std::string> {
    auto exists = secure_store::extension_table_exists(store.db);
    if (!exists) {
      return Err(secure_store::describe_store_error("Could not inspect protected extension storage", exists.error()));
    }
    if (!*exists) return Nonces(record_tags.size());
    return Err(secure_store::describe_store_error(kContext, error));
  };
  auto stmt = store.db.cached(sql);
  if (!stmt) return missing_table(stmt.error());
  std::vector<secure_store::SqlParam> params;
  params.reserve(record_tags.size() + 1);
  params.emplace_back(brisel::ByteView(scope_tag));
  for (const auto& tag : record_tags) params.emplace_back(brisel::ByteView(tag));
  if (auto r = secure_store::bind_store_params(**stmt, params); !r) {
    return Err(secure_store::describe_store_error(kContext, r.error()));
  }
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return missing_table(row.error());
    if (!*row) break;
    brisel::Bytes tag, nonce;
    if (auto c = secure_store::read_store_columns(**stmt, kContext, tag, nonce); !c) return Err(c.error());
    // A tag asked for twice gets its nonce in each place.
    for (std::size_t i = 0; i < record_tags.size(); ++i) {
      if (record_tags[i] == tag) out[i] = nonce;
    }
  }
  return out;
}

void append_nonce(brisel::Bytes& out, const std::optional<brisel::Bytes>& nonce) {
  const std::size_t size = nonce ? nonce->size() : 0;
  out.push_back(static_cast<std::uint8_t>(size & 0xff));
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  if (nonce) out.insert(out.end(), nonce->begin(), nonce->end());
}

}  // namespace

brisel::Result<void, std::string> RecordNonceReader::append(brisel::Bytes& out, std::string_view id) {
  auto tags = tags_of(id);
  if (!tags) return Err(tags.error());
  auto nonce = secure_store::extension_record_nonce(store_, *tags);
  if (!nonce) return Err(nonce.error());
  append_nonce(out, *nonce);
  return {};
}

brisel::Result<void, std::string> RecordNonceReader::append_each(brisel::Bytes& out,
                                                                 std::span<const std::string> ids) {
  for (std::size_t first = 0; first < ids.size(); first += kNoncesRead) {
    const auto batch = ids.subspan(first, std::min(kNoncesRead, ids.size() - first));
    std::vector<brisel::Bytes> record_tags;
    record_tags.reserve(batch.size());
    for (const auto& id : batch) {
      auto tags = tags_of(id);
      if (!tags) return Err(tags.error());
      record_tags.push_back(std::move(tags->record_tag));
    }
    auto nonces = read_nonces(store_, *scope_tag_, record_tags);
    if (!nonces) return Err(nonces.error());
    for (const auto& nonce : *nonces) append_nonce(out, nonce);
  }
  return {};
}

}  // namespace zantle
