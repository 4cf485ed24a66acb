// Saving the routing table into the table store and loading it back at start-up.
#include <fmt/format.h>

#include <blake3/blake3.hpp>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/json/json_writer.hpp"

namespace brisel {
namespace {

constexpr std::string_view kPersistenceTarget = "rtab";
constexpr std::string_view kModuleTarget = "brisel_core::routing_table";
// Texts of refused stored values are shown only this far (they may be long or hold anything).
constexpr std::size_t kPersistenceEchoLimit = 64;

ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
std::string_view bytes_text(ByteView b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

void hash_piece(blake3::Hasher& h, ByteView piece) {
  std::array<std::uint8_t, 8> len{};
  std::uint64_t n = piece.size();
  for (auto& b : len) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  h.update(len);
  h.update(piece);
}

std::string write_bucket_map(const std::map<CryptoKind, std::vector<std::string>>& map) {
  json::Writer w;
  w.begin_object();
  for (const auto& [kind, buckets] : map) {
    w.key(kind.to_string());
    w.begin_array();
    for (const auto& b : buckets) w.byte_array(text_bytes(b));
    w.end_array();
  }
  w.end_object();
  return w.take();
}

std::string write_entry_list(const std::vector<std::string>& entries) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : entries) w.byte_array(text_bytes(e));
  w.end_array();
  return w.take();
}

Result<std::vector<std::pair<CryptoKind, std::vector<Bytes>>>, std::string> read_bucket_map(std::string_view text) {
  json::Reader r(text);
  std::vector<std::pair<CryptoKind, std::vector<Bytes>>> out;
  if (r.begin_object_or_fail("a map")) {
    std::string key;
    while (r.object_next_key(key)) {
      if (key.size() != 4) {
        r.fail(fmt::format("invalid crypto kind: {}", key));
        break;
      }
      const CryptoKind kind(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(key[0]), static_cast<std::uint8_t>(key[1]),
                                                        static_cast<std::uint8_t>(key[2]), static_cast<std::uint8_t>(key[3])});
      for (const auto& [k, v] : out) {
        if (k == kind) r.fail(fmt::format("duplicate field `{}`", key));
      }
      std::vector<Bytes> buckets;
      if (r.begin_array_or_fail("a sequence")) {
        while (r.array_has_next()) buckets.push_back(r.read_byte_array());
      }
      if (r.failed()) break;
      out.emplace_back(kind, std::move(buckets));
    }
  }
  if (!r.failed()) r.expect_end();
  if (r.failed()) return Err(r.error().to_string());
  return out;
}

Result<std::vector<Bytes>, std::string> read_entry_list(std::string_view text) {
  json::Reader r(text);
  std::vector<Bytes> out;
  if (r.begin_array_or_fail("a sequence")) {
    while (r.array_has_next()) out.push_back(r.read_byte_array());
  }
  if (!r.failed()) r.expect_end();
  if (r.failed()) return Err(r.error().to_string());
  return out;
}

}  // namespace

// The parse error of a stored JSON byte string, echoing at most 64 of its bytes.
BriselAPIError deserialize_json_bytes_error(ByteView bytes, std::string message, std::string_view type_name) {
  std::string shown;
  const std::size_t n = std::min(bytes.size(), kPersistenceEchoLimit);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) shown += ", ";
    shown += std::to_string(bytes[i]);
  }
  if (bytes.size() > n) shown += ", ..";
  return BriselAPIError::parse_error(
      std::move(message), fmt::format("deserialize_json_bytes:\n---\n[{}]\n---\n to type {}", shown, type_name));
}

Bytes RoutingTable::cache_validity_key() const {
  auto config = this->config();
  blake3::Hasher h;
  // The key in use (configured or stored), so that a new identity never reloads another's table.
  std::optional<PublicKey> own;
  {
    std::shared_lock lock(public_keys_lock_);
    own = typed_key_group_get(public_keys_, CRYPTO_KIND_BRS0);
  }
  hash_piece(h, own ? own->value.view() : ByteView{});
  const auto& bootstrap = config->network.routing_table.bootstrap;
  std::array<std::uint8_t, 8> count{};
  std::uint64_t n = bootstrap.size();
  for (auto& b : count) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  h.update(count);
  for (const auto& b : bootstrap) hash_piece(h, text_bytes(b));
  const auto& password = config->network.network_key_password;
  const std::uint8_t has_password = password ? 1 : 0;
  h.update(std::span<const std::uint8_t>(&has_password, 1));
  if (password) hash_piece(h, text_bytes(password->view()));
  const auto digest = h.finalize();
  return Bytes(digest.begin(), digest.end());
}

RoutingTable::SerializedBucketMap RoutingTable::serialize_bucket_map() const {
  SerializedBucketMap saved;
  std::shared_lock lock(inner_lock_);
  std::vector<BucketEntryPtr> entries;
  std::unordered_map<const BucketEntry*, std::uint32_t> index;
  for (const auto& kind : kValidCryptoKinds) {
    auto it = inner_.buckets.find(kind);
    if (it == inner_.buckets.end()) continue;
    auto& texts = saved.bucket_map[kind];
    for (const auto& b : it->second) texts.push_back(b.save_bucket(entries, index));
  }
  for (const auto& e : entries) {
    saved.entries.push_back(e->with([](const BucketEntryLiveState& st) {
      return write_bucket_entry(static_cast<const BucketEntryInner&>(st));
    }));
  }
  return saved;
}

boost::asio::awaitable<void> RoutingTable::flush() {
  // Nothing was loaded (a failed start): writing now would replace the saved table with nothing.
  if (!loaded_) co_return;
  auto serial = co_await flush_mutex_->lock();
  const SerializedBucketMap saved = serialize_bucket_map();
  NetworkEstimator estimator;
  {
    std::lock_guard lock(estimator_mutex_);
    estimator = estimator_;
  }
  auto table_store = registry().table_store();
  auto save = [&]() -> boost::asio::awaitable<APIResult<void>> {
    auto db = co_await table_store->open("routing_table", 1);
    if (!db) co_return Err(db.error());
    TableDBTransaction tx(*db);
    auto fail = [&](BriselAPIError e) {
      tx.rollback();
      return APIResult<void>(Err(std::move(e)));
    };
    auto estimator_text = write_network_estimator(estimator);
    if (!estimator_text) co_return fail(BriselAPIError::internal(estimator_text.error()));
    if (auto r = co_await tx.store(0, text_bytes("serialized_bucket_map"), text_bytes(write_bucket_map(saved.bucket_map)));
        !r) {
      co_return fail(r.error());
    }
    if (auto r = co_await tx.store(0, text_bytes("all_entry_bytes"), text_bytes(write_entry_list(saved.entries))); !r) {
      co_return fail(r.error());
    }
    if (auto r = co_await tx.store(0, text_bytes("network_estimator_history"), text_bytes(*estimator_text)); !r) {
      co_return fail(r.error());
    }
    for (auto& c : routing_domain_controllers()) {
      if (auto r = co_await c->save_persisted_state(tx); !r) co_return fail(r.error());
    }
    co_return co_await tx.commit();
  };
  if (auto r = co_await save(); !r) BRISEL_ERROR(kModuleTarget, "failed to save routing table state: {}", r.error());

  // The content holds route secret keys; its holder wipes it.
  SecretString content;
  {
    std::shared_lock lock(route_spec_store_.content_lock);
    content = write_route_spec_store_content(route_spec_store_.content);
  }
  auto db = co_await table_store->open("RouteSpecStore", 1);
  // No conditional with a co_await in one branch: g++ 12 freed the other branch's error before the
  // variable it initialised was read, so a failed open's error was logged from freed memory.
  if (!db) {
    BRISEL_ERROR(kModuleTarget, "couldn't save route spec store: {}", db.error());
    co_return;
  }
  auto stored = co_await db->store(0, text_bytes("content"), text_bytes(content.view()));
  if (!stored) BRISEL_ERROR(kModuleTarget, "couldn't save route spec store: {}", stored.error());
}

boost::asio::awaitable<ComponentResult> RoutingTable::load_state() {
  const std::string key(log_key());
  const Bytes validity = cache_validity_key();
  auto table_store = registry().table_store();
  auto db = co_await table_store->open("routing_table", 1);
  if (!db) co_return Err(ComponentError(db.error()));
  auto stored_key = co_await db->load(0, text_bytes("cache_validity_key"));
  if (!stored_key) co_return Err(ComponentError(stored_key.error()));
  if (!*stored_key || **stored_key != validity) {
    BRISEL_DEBUG_K(kPersistenceTarget, key, "cache validity key changed, emptying routing table");
    // The handle must be closed before the table can be deleted.
    db = APIResult<TableDB>(Err(BriselAPIError::generic("closed")));
    if (auto r = co_await table_store->delete_("routing_table"); !r) co_return Err(ComponentError(r.error()));
    auto fresh = co_await table_store->open("routing_table", 1);
    if (!fresh) co_return Err(ComponentError(fresh.error()));
    if (auto r = co_await fresh->store(0, text_bytes("cache_validity_key"), validity); !r) {
      co_return Err(ComponentError(r.error()));
    }
    co_return ComponentResult{};
  }
  auto map_bytes = co_await db->load(0, text_bytes("serialized_bucket_map"));
  if (!map_bytes) co_return Err(ComponentError(map_bytes.error()));
  if (!*map_bytes) {
    BRISEL_DEBUG_K(kPersistenceTarget, key, "no bucket map in saved routing table");
    co_return ComponentResult{};
  }
  auto bucket_map = read_bucket_map(bytes_text(**map_bytes));
  if (!bucket_map) co_return Err(ComponentError(BriselAPIError::internal(bucket_map.error())));
  auto entry_bytes = co_await db->load(0, text_bytes("all_entry_bytes"));
  if (!entry_bytes) co_return Err(ComponentError(entry_bytes.error()));
  if (!*entry_bytes) {
    BRISEL_DEBUG_K(kPersistenceTarget, key, "no all_entry_bytes in saved routing table");
    co_return ComponentResult{};
  }
  auto entry_list = read_entry_list(bytes_text(**entry_bytes));
  if (!entry_list) co_return Err(ComponentError(BriselAPIError::internal(entry_list.error())));
  if (auto history = co_await db->load(0, text_bytes("network_estimator_history")); history && *history) {
    if (auto decoded = read_network_estimator(bytes_text(**history))) {
      repair_network_estimator(*decoded);
      std::lock_guard lock(estimator_mutex_);
      estimator_ = std::move(*decoded);
    }
  }

  // restore_buckets
  {
    std::unique_lock lock(inner_lock_);
    std::vector<BucketEntryPtr> slots;
    slots.reserve(entry_list->size());
    for (const auto& bytes : *entry_list) {
      auto inner = deserialize_bucket_entry(bytes_text(bytes));
      if (!inner) {
        BRISEL_DEBUG_K(kPersistenceTarget, key, "skipping bucket entry on load: {}", inner.error());
        slots.push_back(nullptr);
        continue;
      }
      auto e = std::make_shared<BucketEntry>(registry(), std::move(*inner));
      inner_.all_entries.emplace(e.get(), e);
      slots.push_back(std::move(e));
    }
    bool refused = false;
    for (const auto& [kind, buckets] : *bucket_map) {
      bool valid = false;
      for (const auto& v : kValidCryptoKinds) valid = valid || v == kind;
      if (!valid) {
        BRISEL_WARN_K(kPersistenceTarget, key, "crypto kind is not valid, not loading routing table");
        refused = true;
        break;
      }
      if (buckets.size() != BUCKET_COUNT) {
        BRISEL_WARN_K(kPersistenceTarget, key, "bucket count is different, not loading routing table");
        refused = true;
        break;
      }
    }
    if (!refused) {
      for (const auto& [kind, buckets] : *bucket_map) {
        auto& own_buckets = inner_.buckets.at(kind);
        const NodeId own = node_id(kind);
        for (std::size_t n = 0; n < BUCKET_COUNT; ++n) {
          auto r = own_buckets[n].load_bucket(bytes_text(buckets[n]), slots);
          if (!r) {
            sweep_all_entries();
            co_return Err(ComponentError(deserialize_json_bytes_error(
                buckets[n], r.error(), "brisel_core::routing_table::bucket::SerializedBucketData")));
          }
          // A pair filed under the wrong bucket for this node's id would never be found again.
          std::vector<BareNodeId> misplaced;
          for (const auto& [id, e] : own_buckets[n].entries()) {
            auto idx = bucket_index_of(own.value.view(), id.view());
            if (!idx || !*idx || **idx != n) misplaced.push_back(id);
          }
          for (const auto& id : misplaced) {
            BRISEL_DEBUG_K(kPersistenceTarget, key, "dropping bucket entry filed in the wrong bucket {}:{}", kind.to_string(), n);
            own_buckets[n].remove_entry(id);
          }
        }
      }
    }
    slots.clear();
    sweep_all_entries();
  }
  if (const auto purged = purge_entries_without_direct_dial_info(); purged != 0) {
    BRISEL_DEBUG_K(kPersistenceTarget, key, "Purged {} relay-only entries on load", purged);
  }
  for (auto& c : routing_domain_controllers()) {
    if (auto r = co_await c->load_persisted_state(*db); !r) {
      BRISEL_WARN_K(kPersistenceTarget, key, "failed to load persisted state for {}: {}", routing_domain_name(c->routing_domain()),
                    r.error());
    }
  }
  co_return ComponentResult{};
}

}  // namespace brisel
