/*
 * Holds the node's own keys and ids, its routing domain controllers, route store and ping queue,
 * and takes them through their life. init() comes first: it makes the controllers, settles the
 * keys, derives the node ids and loads the saved table and routes. startup() then starts the
 * controllers, the ping processor and the tick subscription; tick() does the periodic work until
 * shutdown() ends it, and terminate() flushes and empties the table. attach() brings up the
 * network, the RPC processor and this table in that order. Mutexes are held for short scopes and
 * never across a co_await.
 */
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/core_context_crypto.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/events/tick_event.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/network_manager/network_manager_attachment_api.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-tools/src/secret.hpp"
#include "brisel-core/src/routing_table/tasks/routing_table_tasks.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor_attachment_api.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRoutingTableTarget = "rtab";
constexpr std::string_view kTasksTarget = "brisel_core::routing_table::tasks";

// A view without a copy: the text must stay alive until the storage call that uses it has
// finished. The callers here pass literals or locals that live across the co_await.
ByteView routing_table_text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace

// ---- ping validation queue ----

void RoutingTable::enqueue_ping_validations(std::string name, std::vector<PingValidation> validations) {
  if (validations.empty()) return;
  // shutdown() replaces the sender under this mutex, so a send must not run beside it.
  std::lock_guard lock(ping_mutex_);
  // Counted before the vector is moved into the batch, because the warning needs the number
  // afterwards.
  const std::size_t n = validations.size();
  if (!ping_sender_->send(PingValidationBatch{std::move(name), std::move(validations)})) {
    BRISEL_WARN_K(kRoutingTableTarget, log_key(), "Failed to enqueue ping validations: channel closed ({} entries dropped)", n);
  }
}

// Wraps each destination in a validation with the same priority and kind and queues them as one
// batch. An empty list ends in enqueue_ping_validations without a send.
void RoutingTable::enqueue_destination_pings(std::string name, std::uint8_t kind, std::uint64_t priority,
                                             std::vector<PingDestination> destinations) {
  std::vector<PingValidation> items;
  items.reserve(destinations.size());
  for (auto& d : destinations) {
    // The key is made from the destination, so this has to come before d is moved into the item.
    auto key = PingValidationKey::ping(d);
    items.push_back(PingValidation{std::move(d), std::move(key), priority, {}, kind});
  }
  enqueue_ping_validations(std::move(name), std::move(items));
}

// ---- construction and lifecycle ----

RoutingTable::RoutingTable(const BriselComponentRegistry& registry, RoutingTableOptions options)
    : BriselComponent(registry),
      options_(std::move(options)),
      startup_lock_(std::make_shared<StartupLock>()),
      health_(std::make_shared<RoutingTableHealth>()),
      estimator_(empty_network_estimator()),
      flush_mutex_(std::make_shared<AsyncMutex<int>>()) {
  // now() calls the clock without a check, so an empty one is replaced here.
  if (!options_.clock) options_.clock = get_raw_timestamp;
  // A factory in the options replaces the default tasks entirely; task_clock then has no effect
  // here.
  tasks_ = options_.tasks_factory ? options_.tasks_factory(registry)
                                 : routing_table_tasks_factory(options_.task_clock)(registry);
  // The queue exists from construction on, so validations can be queued before startup(). They
  // stay in the channel until the processor gets the receiver.
  auto [sender, receiver] = PingValidationQueue::make();
  ping_sender_.emplace(std::move(sender));
  ping_receiver_.emplace(std::move(receiver));
}

RoutingTable::~RoutingTable() = default;

Timestamp RoutingTable::now() const { return options_.clock(); }

// Slot 1 is PublicInternet and slot 0 is any other value. That works for two domains; a third
// would share the slot of LocalNetwork.
OwnNetworkRenewal& RoutingTable::own_network_renewal(RoutingDomain domain) {
  return own_network_renewals_[domain == RoutingDomain::PublicInternet ? 1 : 0];
}

void RoutingTable::own_network_fell(RoutingDomain domain) { own_network_renewal(domain).fell(); }

// The renewal object decides whether the peer info goes out at once. When it answers false nothing
// is published here, and renew_owed_peer_info() asks again later through due().
void RoutingTable::own_network_returned(RoutingDomain domain, OwnNetworkReturn how) {
  if (own_network_renewal(domain).returned(now(), how == OwnNetworkReturn::Online)) renew_own_peer_info(domain);
}

void RoutingTable::renew_owed_peer_info(RoutingDomain domain) {
  if (own_network_renewal(domain).due(now())) renew_own_peer_info(domain);
}

// Works on a snapshot of the controllers, so controllers_mutex_ is free while they are called and
// they may look up controllers themselves.
void RoutingTable::renew_own_peer_info(RoutingDomain domain) {
  clear_network_change_marks();
  const ControllerSnapshot snapshot = controller_snapshot();
  for (std::size_t i = 0; i < snapshot.count; ++i) {
    const auto& controller = snapshot.controllers[i];
    if (controller->routing_domain() != domain) continue;
    // The reset has to come first: the other way round, publishing would run with the old cached
    // peer info still in place.
    controller->reset_cached_peer_info();
    controller->publish_peer_info();
  }
}

std::vector<LogFacility> RoutingTable::log_facilities() const {
  auto make = [](std::string_view name, std::initializer_list<std::string_view> tags) {
    return unwrap_or_log(LogFacility::try_new(name, tags));
  };
  return {make("rtab", {"#common"}),
          make("rtab::route", {"#common"}),
          make("rtab::state", {"#verbose", "#state"}),
          make("rtab::state::node", {"#verbose", "#state"}),
          make("rtab::health", {"#verbose"}),
          make("rtab::state::ping", {"#verbose", "#state"}),
          make("network_result", {"#verbose"})};
}

boost::asio::awaitable<ComponentResult> RoutingTable::init() {
  const std::string key(log_key());
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "starting routing table init");
  {
    std::lock_guard lock(controllers_mutex_);
    // The factory runs with controllers_mutex_ held, so it must not look up a controller of this
    // table: that would ask for the mutex this thread already holds.
    for (auto d : {RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork}) {
      // The node's own routing domains unless the caller brings others.
      auto made = options_.controller_factory ? options_.controller_factory(registry(), d)
                                              : routing_domain_controller_factory()(registry(), d);
      // A factory may leave a domain out (a node on one domain only); its lookups then stop.
      if (made) controllers_[d] = std::move(made);
    }
  }
  auto crypto = registry().crypto();
  PublicKeyGroup public_keys;
  SecretKeyGroup secret_keys;
  for (const auto& kind : kValidCryptoKinds) {
    // A kind listed as valid but without a crypto system is a programming mistake and not a
    // runtime condition, hence a panic and no error result.
    if (!crypto->get(kind)) panic(kRoutingTableTarget, "Valid crypto kind is not actually valid.");
    auto pair = co_await load_or_generate_node_keypair(kind);
    // A key that cannot be loaded, checked or stored ends init() with an error, whereas an
    // unreadable table or route store further down is only reset.
    if (!pair) co_return Err(ComponentError(pair.error()));
    typed_key_group_add(public_keys, keypair_public_key(*pair));
    typed_key_group_add(secret_keys, keypair_secret_key(*pair));
  }
  BRISEL_INFO_K(kRoutingTableTarget, key, "Public Keys: {}", typed_key_group_display(public_keys));
  {
    std::unique_lock lock(public_keys_lock_);
    // Copied, while the secret keys are moved: the local group is still needed below to derive the
    // node ids.
    public_keys_ = public_keys;
  }
  {
    std::unique_lock lock(secret_keys_lock_);
    secret_keys_ = std::move(secret_keys);
  }
  // A node id is the digest of the public key under the same crypto kind, so a changed key means a
  // changed id. Each public key gives one id.
  NodeIdGroup node_ids;
  for (const auto& pk : public_keys) {
    auto digest = hash_digest_from_bytes(*this, pk);
    if (!digest) co_return Err(ComponentError(digest.error()));
    typed_key_group_add(node_ids, NodeId{digest->kind, BareNodeId(digest->value.view())});
  }
  BRISEL_INFO_K(kRoutingTableTarget, key, "Node Ids: {}", typed_key_group_display(node_ids));
  {
    std::unique_lock lock(node_ids_lock_);
    node_ids_ = std::move(node_ids);
  }
  {
    std::unique_lock lock(inner_lock_);
    init_buckets();
  }
  {
    std::lock_guard lock(health_mutex_);
    health_ = std::make_shared<RoutingTableHealth>();
  }
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "loading routing table state");
  // A table that cannot be loaded does not stop the node. The load may have failed half way, so
  // the entries are cleared and the buckets set up again before going on with an empty table.
  if (auto r = co_await load_state(); !r) {
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "Error loading routing table state from storage: {:#}. Resetting.", r.error());
    std::unique_lock lock(inner_lock_);
    inner_.all_entries.clear();
    init_buckets();
  }
  // Also set after a reset: the empty table then counts as the loaded state.
  loaded_ = true;
  co_await start_route_spec_store();
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "finished routing table init");
  co_return ComponentResult{};
}

boost::asio::awaitable<ComponentResult> RoutingTable::post_init() { co_return ComponentResult{}; }
boost::asio::awaitable<void> RoutingTable::pre_terminate() { co_return; }

boost::asio::awaitable<void> RoutingTable::terminate() {
  const std::string key(log_key());
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "starting routing table terminate");
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "routing table termination flush");
  // Has to run while the entries are still in place, since inner_ is emptied further down.
  co_await flush();
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "shutting down routing table");
  // The controllers go first: the node references they hold (relays, bootstrap peers) are
  // released while the table still knows its own node ids.
  {
    std::map<RoutingDomain, RoutingDomainControllerPtr> controllers;
    {
      std::lock_guard lock(controllers_mutex_);
      // Only the exchange happens under the mutex. The map is destroyed at the end of the outer
      // block, so controllers whose last reference this was are torn down with the mutex free.
      controllers = std::exchange(controllers_, {});
    }
  }
  {
    // The live route sets' hop references go next, also while the own node ids are known (a
    // released reference may queue a bucket kick); the stored content stays for the next start.
    RouteSpecStoreCache fresh;
    // Declared after `fresh`, so it is released first: the old cache, swapped into `fresh`, is
    // destroyed once the lock is gone. Swapping the two declarations would release the hop
    // references under the lock.
    std::unique_lock lock(route_spec_store_.cache_lock);
    std::swap(route_spec_store_.cache, fresh);
  }
  Inner old;
  {
    std::unique_lock lock(inner_lock_);
    old = std::exchange(inner_, Inner{});
  }
  // Destroys the old entries here, outside inner_lock_ and before the own node ids are cleared
  // below.
  old = Inner{};
  {
    std::lock_guard lock(health_mutex_);
    health_ = std::make_shared<RoutingTableHealth>();
  }
  {
    std::unique_lock lock(node_ids_lock_);
    node_ids_ = NodeIdGroup{};
  }
  loaded_ = false;
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "finished routing table terminate");
}

// ---- own identity ----

boost::asio::awaitable<APIResult<KeyPair>> RoutingTable::load_or_generate_node_keypair(const CryptoKind& kind) {
  const std::string key(log_key());
  auto config = this->config();
  auto table_store = registry().table_store();
  auto system = registry().crypto()->get(kind);
  CryptoGuard guard(system);
  // Keys from the config come first; storage is only asked for the half that the config leaves
  // out. The two halves can therefore come from different places, which is why they are checked
  // against each other below.
  std::optional<PublicKey> public_key = typed_key_group_get(config->network.routing_table.public_keys, kind);
  std::optional<SecretKey> secret_key = typed_key_group_get(config->network.routing_table.secret_keys, kind);

  auto db = co_await table_store->open("__brisel_config", 1);
  if (!db) co_return Err(db.error());
  const std::string kind_text = kind.to_string();
  const std::string pk_name = "public_key_" + kind_text;
  const std::string sk_name = "secret_key_" + kind_text;
  const std::string old_pk_name = "node_id_" + kind_text;
  const std::string old_sk_name = "node_id_secret_" + kind_text;

  // Fills the slot from the current record name or else from the older one, and leaves it empty
  // when neither gives a key. A read that fails counts as not found. Typed follows from the slot,
  // so the same code reads public and secret keys.
  auto pull = [&]<class Typed>(std::optional<Typed>& slot, const std::string& current,
                               const std::string& older) -> boost::asio::awaitable<void> {
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "pulling {} from storage", current);
    auto v = co_await db->template load_json<Typed>(0, routing_table_text_bytes(current));
    if (v && *v) {
      BRISEL_DEBUG_K(kRoutingTableTarget, key, "{} found in storage", current);
      slot = std::move(**v);
      co_return;
    }
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "{} not found in storage", current);
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "pulling {} from deprecated storage", older);
    auto o = co_await db->template load_json<Typed>(0, routing_table_text_bytes(older));
    if (o && *o) {
      BRISEL_DEBUG_K(kRoutingTableTarget, key, "{} found in deprecated storage", older);
      slot = std::move(**o);
      co_return;
    }
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "{} not found in deprecated storage", older);
  };
  if (!public_key) co_await pull(public_key, pk_name, old_pk_name);
  if (!secret_key) co_await pull(secret_key, sk_name, old_sk_name);

  std::optional<KeyPair> pair;
  // Both halves are needed. With only one of them, a new pair is generated and replaces both.
  if (public_key && secret_key) {
    // Two separate failures: the check itself could not run, or it ran and the halves do not
    // belong together. The message for the second names only the public key, so that the secret
    // stays out of logs.
    auto ok = co_await guard.validate_keypair(*public_key, *secret_key);
    if (!ok) co_return Err(ok.error());
    if (!*ok) {
      co_return Err(BriselAPIError::generic(
          fmt::format("secret_key and public_key don't match:\npublic_key: {}", typed_key_display(*public_key))));
    }
    pair = make_keypair(kind, public_key->value, secret_key->value);
  } else {
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "generating new node {} keypair", kind_text);
    pair = co_await guard.generate_keypair();
  }
  // Written back whatever the source was. A key from the config or from an older record name is
  // thus found under the current name at the next start; the older record is not removed here.
  if (auto r = co_await db->store_json(0, routing_table_text_bytes(pk_name), keypair_public_key(*pair)); !r) co_return Err(r.error());
  {
    // The secret's JSON text lives only in the writer's wiping buffers and the holder it is taken into.
    json::Writer w;
    write_json(w, keypair_secret_key(*pair));
    const SecretString json_text = w.take_secret();
    auto stored = co_await db->store(0, routing_table_text_bytes(sk_name), routing_table_text_bytes(json_text.view()));
    if (!stored) co_return Err(stored.error());
  }
  co_return std::move(*pair);
}

// For kinds the node is known to have: a missing id goes to log_expect_failed, and before init()
// has set the ids none is present. Use own_node_id_of() where the kind may be absent.
NodeId RoutingTable::node_id(const CryptoKind& kind) const {
  std::shared_lock lock(node_ids_lock_);
  auto id = typed_key_group_get(node_ids_, kind);
  if (!id) log_expect_failed(kOptionUnwrapMessage);
  return *id;
}

PublicKey RoutingTable::public_key(const CryptoKind& kind) const {
  std::shared_lock lock(public_keys_lock_);
  auto k = typed_key_group_get(public_keys_, kind);
  if (!k) log_expect_failed(kOptionUnwrapMessage);
  return *k;
}

SecretKey RoutingTable::secret_key(const CryptoKind& kind) const {
  std::shared_lock lock(secret_keys_lock_);
  auto k = typed_key_group_get(secret_keys_, kind);
  if (!k) log_expect_failed(kOptionUnwrapMessage);
  return *k;
}

PublicKeyGroup RoutingTable::public_keys() const {
  std::shared_lock lock(public_keys_lock_);
  return public_keys_;
}

NodeIdGroup RoutingTable::node_ids() const {
  std::shared_lock lock(node_ids_lock_);
  return node_ids_;
}

std::optional<NodeId> RoutingTable::own_node_id_of(const CryptoKind& kind) const {
  std::shared_lock lock(node_ids_lock_);
  return typed_key_group_get(node_ids_, kind);
}

// The lookup for kinds that may be absent: it gives an empty optional where public_key() treats
// that as a failure.
std::optional<PublicKey> RoutingTable::own_public_key_of(const CryptoKind& kind) const {
  std::shared_lock lock(public_keys_lock_);
  return typed_key_group_get(public_keys_, kind);
}

bool RoutingTable::has_own_node_id_of(const CryptoKind& kind) const {
  std::shared_lock lock(node_ids_lock_);
  return std::any_of(node_ids_.begin(), node_ids_.end(), [&](const NodeId& id) { return id.kind == kind; });
}

// True as soon as one id matches, false for an empty list. is_own_node_id() takes the shared lock
// anew for each id, so the lock must not be held here as well.
bool RoutingTable::matches_own_node_id(const std::vector<NodeId>& ids) const {
  for (const auto& id : ids) {
    if (is_own_node_id(id)) return true;
  }
  return false;
}

bool RoutingTable::is_own_node_id(const NodeId& id) const {
  // Asked for every envelope received: compared in place, the own ids are not copied out.
  std::shared_lock lock(node_ids_lock_);
  for (const auto& o : node_ids_) {
    if (o.kind == id.kind && o.value == id.value) return true;
  }
  return false;
}

// ---- route store ----

std::size_t RouteIdHash::operator()(const RouteId& id) const {
  // Hashes the raw bytes of the value only. Ids that differ just in their kind get the same hash,
  // which a hash map allows because it still compares the keys for equality.
  const ByteView b = id.value.view();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Empties the content first and then the cache, each under its own lock and never both at once. A
// reader between the two steps can see empty content beside the old cache.
void RouteSpecStore::reset() {
  RouteSpecStoreContentData old_content;
  {
    std::unique_lock lock(content_lock);
    old_content = std::exchange(content, RouteSpecStoreContentData{});
  }
  RouteSpecStoreCache fresh;
  {
    std::unique_lock lock(cache_lock);
    std::swap(cache, fresh);
  }
  // The old cache (and the hop references it held) goes here, outside both locks.
}

// Takes a route set out of the content together with the key index that points to it, and hands
// the detail to the caller; an unknown id gives an empty optional and changes nothing. The id is
// not read after the erase, so it may refer to the key of the erased element.
std::optional<RouteSetSpecDetail> remove_detail(RouteSpecStoreContentData& content, const RouteId& id) {
  auto it = content.details.find(id);
  if (it == content.details.end()) return std::nullopt;
  // Moved out before the erase destroys the element; the loop below needs its route keys to clean
  // up id_by_key.
  RouteSetSpecDetail detail = std::move(it->second);
  content.details.erase(it);
  for (const auto& [pk, route] : detail.route_set) {
    if (content.id_by_key.erase(pk) == 0) {
      BRISEL_ERROR(kRoutingTableTarget, "{}", kOptionUnwrapMessage);
      break;
    }
  }
  return detail;
}

std::shared_ptr<RouteTestStore> RoutingTable::route_test_store() {
  if (options_.route_test_store) return options_.route_test_store;
  // The store lives inside the table: a reference to it keeps the table alive.
  auto self = registry().lookup<RoutingTable>();
  // The returned pointer shares ownership with the table but points at the member, so no separate
  // allocation is made and the count is that of the table.
  if (self.get() == this) return std::shared_ptr<RouteTestStore>(std::move(self), &route_spec_store_);
  // Reached when the registry does not hand out this very table. This pointer owns nothing and is
  // valid only while the table lives.
  return std::shared_ptr<RouteTestStore>(std::shared_ptr<void>(), &route_spec_store_);
}

// Loads the saved route sets. A failure to open, read or decode them is logged and resets the
// store, so the caller gets no error and init() carries on. A missing record is not a failure: the
// store is then loaded with empty content.
boost::asio::awaitable<void> RoutingTable::start_route_spec_store() {
  const std::string key(log_key());
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "starting route spec store init");
  // The limits and the allocation domain are set before any content goes in, so they are in place
  // whether the load succeeds or ends in a reset.
  route_spec_store_.configure(registry(), options_.route_allocation_domain,
                              builtin_internal_config().network.rpc.max_route_hop_count,
                              registry().config()->network.rpc.default_route_hop_count);
  auto table_store = registry().table_store();
  RouteSpecStoreContentData content;
  auto db = co_await table_store->open("RouteSpecStore", 1);
  std::optional<std::string> failure;
  if (!db) {
    failure = fmt::format("{}", db.error());
  } else {
    auto bytes = co_await db->load(0, routing_table_text_bytes("content"));
    if (!bytes) {
      failure = fmt::format("{}", bytes.error());
    } else if (*bytes) {
      auto decoded = read_route_spec_store_content(
          std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
      // The stored text holds the routes' secret keys: wiped once read, and a reader error (which
      // may quote the text) is not logged.
      secure_wipe((*bytes)->data(), (*bytes)->size());
      if (!decoded) {
        failure = "the stored route sets are not readable";
      } else {
        content = std::move(*decoded);
      }
    }
  }
  if (failure) {
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "Error loading route spec store: {}. Resetting.", *failure);
    route_spec_store_.reset();
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "finished route spec store init");
    co_return;
  }
  // The callback resolves the hops of a route set to node references through this table, so the
  // table's entries have to be loaded before; init() calls load_state() first.
  route_spec_store_.load_content(std::move(content), [this](const RouteSetSpecDetail& detail) {
    return route_set_hop_node_refs(detail, *this);
  });
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "finished route spec store init");
}

// ---- controllers ----

RoutingDomainControllerPtr RoutingTable::routing_domain_controller(RoutingDomain d) const {
  // For domains that must exist: one that the factory left out ends in a panic. Callers that
  // cannot be sure should go through the list functions, which simply do not contain it.
  std::lock_guard lock(controllers_mutex_);
  auto it = controllers_.find(d);
  if (it == controllers_.end()) panic(kRoutingTableTarget, fmt::format("routing domain not found: {}", routing_domain_name(d)));
  return it->second;
}

// Copies the pointers into a fixed array, so no vector is allocated and the controllers stay alive
// while the caller uses them without the mutex.
RoutingTable::ControllerSnapshot RoutingTable::controller_snapshot() const {
  ControllerSnapshot out;
  std::lock_guard lock(controllers_mutex_);
  for (const auto& [d, c] : controllers_) {
    // The array has a fixed size; controllers beyond it would be left out and not written past its
    // end.
    if (out.count == out.controllers.size()) break;
    out.controllers[out.count++] = c;
  }
  return out;
}

// Returns copies of the pointers, so the loops in startup(), tick() and shutdown() can await a
// controller without holding the mutex, and a change to the map does not disturb them.
std::vector<RoutingDomainControllerPtr> RoutingTable::routing_domain_controllers() const {
  std::lock_guard lock(controllers_mutex_);
  std::vector<RoutingDomainControllerPtr> out;
  for (const auto& [d, c] : controllers_) out.push_back(c);
  return out;
}

std::vector<RoutingDomainControllerPtr> RoutingTable::routing_domain_controllers(RoutingDomainSet domains) const {
  std::lock_guard lock(controllers_mutex_);
  std::vector<RoutingDomainControllerPtr> out;
  for (const auto& [d, c] : controllers_) {
    if (domains.contains(d)) out.push_back(c);
  }
  return out;
}

namespace {
template <class Concrete>
std::shared_ptr<Concrete> rt_typed_controller(RoutingDomainControllerPtr controller, RoutingDomain d) {
  // A factory from the options may supply another controller type. The cast then gives null, and
  // the panic names the domain instead of handing out a null pointer.
  auto typed = std::dynamic_pointer_cast<Concrete>(std::move(controller));
  if (!typed) {
    panic(kRoutingTableTarget,
          fmt::format("routing domain not a specific routing domain controller: {}", routing_domain_name(d)));
  }
  return typed;
}
}  // namespace

std::shared_ptr<PublicInternetRoutingDomainController> RoutingTable::public_internet_controller() const {
  return rt_typed_controller<PublicInternetRoutingDomainController>(routing_domain_controller(RoutingDomain::PublicInternet),
                                                                    RoutingDomain::PublicInternet);
}

std::shared_ptr<LocalNetworkRoutingDomainController> RoutingTable::local_network_controller() const {
  return rt_typed_controller<LocalNetworkRoutingDomainController>(routing_domain_controller(RoutingDomain::LocalNetwork),
                                                                  RoutingDomain::LocalNetwork);
}

// ---- start, tick, stop ----

bool RoutingTable::is_started() const { return startup_lock_->is_started(); }

// Starts the controllers before the ping processor and the tick subscription, so that a failing
// controller leaves the ping receiver untaken and a later attempt still finds it. The guard is
// committed at the very end; the error return leaves it uncommitted.
boost::asio::awaitable<ComponentResult> RoutingTable::startup() {
  const std::string key(log_key());
  auto guard = startup_lock_->startup();
  if (!guard) co_return Err(ComponentError::message("Already started"));
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "starting routing domain controllers");
  std::vector<RoutingDomainControllerPtr> started;
  for (auto& c : routing_domain_controllers()) {
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "  starting routing domain controller: {}", routing_domain_name(c->routing_domain()));
    auto r = co_await c->start();
    if (!r) {
      BRISEL_DEBUG_K(kRoutingTableTarget, key, "error starting routing domain controller: {}", r.error());
      // Stops only the controllers whose start() succeeded; the failing one is not in the list.
      for (auto& s : started) {
        BRISEL_DEBUG_K(kRoutingTableTarget, key, "  shutting down routing domain controller: {}",
                       routing_domain_name(s->routing_domain()));
        co_await s->stop();
      }
      co_return Err(std::move(r.error()));
    }
    started.push_back(c);
  }
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "finished starting routing domain controllers");
  update_health_state(RoutingDomainSet{});

  BRISEL_DEBUG_K(kRoutingTableTarget, key, "starting ping validation processor");
  {
    std::lock_guard lock(ping_mutex_);
    // The receiver can be taken once per queue. shutdown() makes a new queue, which is what allows
    // another startup() afterwards.
    if (!ping_receiver_) panic(kRoutingTableTarget, "ping validation receiver already taken");
    auto receiver = std::move(*ping_receiver_);
    // Moving from the value leaves the optional engaged, so it has to be emptied by hand for the
    // check above to work next time.
    ping_receiver_.reset();
    StopSource stop;
    if (options_.ping_validation_processor) {
      ping_processor_.emplace(options_.ping_validation_processor(registry(), stop.token(), std::move(receiver)));
    } else {
      ping_processor_.emplace(spawn(ping_validation_processor(registry(), std::move(receiver), stop.token())));
    }
    ping_stop_.emplace(std::move(stop));
  }
  {
    std::lock_guard lock(tick_subscription_mutex_);
    // The handler holds the registry and looks the table up on each event, so the subscription
    // does not capture `this`. The pointer it gets keeps the table alive for the length of the
    // tick.
    auto reg = registry();
    tick_subscription_ = event_bus().subscribe<TickEvent>([reg](std::shared_ptr<const TickEvent>) -> boost::asio::awaitable<void> {
      auto table = reg.lookup<RoutingTable>();
      if (!table) co_return;
      if (auto r = co_await table->tick(); !r) {
        BRISEL_ERROR(kTasksTarget, "Error in routing table tick: {}", r.error());
      }
    });
  }
  guard->commit();
  co_return ComponentResult{};
}

// Runs one round: the table's tasks, the health figures, the controllers and, if buckets are
// waiting, the kick. On a table that is not started it does nothing and reports success, since a
// tick may arrive around a start or stop.
boost::asio::awaitable<ComponentResult> RoutingTable::tick() {
  auto entered = startup_lock_->enter();
  if (!entered) co_return ComponentResult{};
  // Unlike a controller's error further down, an error here ends the round at once.
  if (auto r = co_await tasks_->tick(); !r) co_return r;
  update_health_state(RoutingDomainSet{});
  // A failing controller must not keep the next one from its periodic work.
  std::optional<ComponentResult> first_error;
  for (auto& c : routing_domain_controllers()) {
    auto r = co_await c->tick();
    // Only the first error is kept for the result; errors of later controllers are dropped once
    // one is held.
    if (!r && !first_error) first_error = std::move(r);
  }
  // The kick comes after the controllers' ping validators: a node registered since the last pass
  // into a bucket already at its depth (one that only asked us something, or one a refresh found)
  // is then pinged, and held by its ping, before a kick may weigh it. Kicked first, such a node
  // would always go as Initial, unheard, and a live peer close to us could never be kept.
  if (kick_queue_len() != 0) {
    if (auto r = co_await tasks_->tick_kick(); !r && !first_error) first_error = std::move(r);
  }
  if (first_error) co_return std::move(*first_error);
  co_return ComponentResult{};
}

// Ends the sources of periodic work first (tick subscription, table tasks, controller tasks), then
// the ping processor, and stops the controllers last. Health is updated after that, and only then
// is the guard committed.
boost::asio::awaitable<void> RoutingTable::shutdown() {
  const std::string key(log_key());
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "stopping routing table tasks");
  auto guard = co_await startup_lock_->shutdown();
  if (!guard) {
    // Only a started table is stopped; a stray stop changes nothing.
    BRISEL_ERROR_K(kRoutingTableTarget, key, "should be started up");
    co_return;
  }
  {
    std::lock_guard lock(tick_subscription_mutex_);
    if (tick_subscription_) event_bus().unsubscribe(*tick_subscription_);
    tick_subscription_.reset();
  }
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "cancelling routing table tasks");
  co_await tasks_->stop();
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "stopping routing domain controller task");
  for (auto& c : routing_domain_controllers()) co_await c->cancel_tasks();

  BRISEL_DEBUG_K(kRoutingTableTarget, key, "stopping ping validation processor");
  {
    std::lock_guard lock(ping_mutex_);
    // Dropped before the join below; the processor received a token of this source in startup().
    ping_stop_.reset();
  }
  std::optional<MustJoinHandle<void>> processor;
  {
    std::lock_guard lock(ping_mutex_);
    // The handle is taken out under the mutex and joined without it: holding it across the await
    // would block every enqueue until the processor ends.
    processor = std::move(ping_processor_);
    ping_processor_.reset();
  }
  if (processor) co_await processor->join();
  {
    std::lock_guard lock(ping_mutex_);
    // A new channel for the next startup(). It replaces the sender as well, so validations queued
    // from now on wait for the next processor; what was left in the old queue is not carried over.
    auto [sender, receiver] = PingValidationQueue::make();
    ping_sender_.emplace(std::move(sender));
    ping_receiver_.emplace(std::move(receiver));
  }
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "shutting down routing domain controllers");
  for (auto& c : routing_domain_controllers()) {
    BRISEL_DEBUG_K(kRoutingTableTarget, key, "  shutting down routing domain controller: {}", routing_domain_name(c->routing_domain()));
    co_await c->stop();
  }
  BRISEL_DEBUG_K(kRoutingTableTarget, key, "finished shutting down routing domain controllers");
  update_health_state(RoutingDomainSet{});
  guard->commit();
}

// Starts the network, then RPC, then this table, and undoes the earlier steps in reverse order
// when a later one fails. BindRetry is a normal result and not an error: the caller is told to try
// again and nothing stays started by this attempt.
boost::asio::awaitable<Result<StartupDisposition, ComponentError>> RoutingTable::attach() {
  const std::string key(log_key());
  BRISEL_INFO_K("attach", key, "Attaching...");
  auto rpc = required_component_as<RPCProcessorStartupAPI>(registry());
  auto rpc_stop = required_component_as<RPCProcessorAttachmentAPI>(registry());
  auto network = required_component_as<NetworkManagerStartupAPI>(registry());
  auto network_stop = required_component_as<NetworkManagerAttachmentAPI>(registry());

  // Unwinds what this attempt started unless it reaches the end (also when the attempt is
  // abandoned while it waits).
  struct Unwind {
    std::shared_ptr<NetworkManagerAttachmentAPI> network;
    std::shared_ptr<RPCProcessorAttachmentAPI> rpc;
    bool network_started = false;
    bool rpc_started = false;
    bool done = false;
    ~Unwind() {
      // Nothing to do after a regular end, or when the attempt stopped before the network was up,
      // as with BindRetry.
      if (done || (!network_started && !rpc_started)) return;
      // Abandoned: the shutdowns are awaitable, so they run as their own task.
      auto n = network_started ? network : nullptr;
      auto r = rpc_started ? rpc : nullptr;
      // The lambda captures nothing and gets the pointers as parameters, which are copied into the
      // coroutine's frame. The task can therefore outlive this object and the coroutine that held
      // it.
      spawn_detached([](auto network_api, auto rpc_api) -> boost::asio::awaitable<void> {
        if (rpc_api) co_await rpc_api->shutdown();
        if (network_api) co_await network_api->shutdown();
      }(n, r));
    }
  } unwind{network_stop, rpc_stop};

  auto started = co_await network->startup();
  if (!started) co_return Err(std::move(started.error()));
  if (*started == StartupDisposition::BindRetry) {
    BRISEL_DEBUG_K("attach", key, "NetworkManager bind retry");
    co_return StartupDisposition::BindRetry;
  }
  BRISEL_DEBUG_K("attach", key, "NetworkManager startup success");
  // Set only after a successful start, so the early returns above leave nothing for the destructor
  // to shut down.
  unwind.network_started = true;
  if (auto r = rpc->startup(); !r) {
    // Marked done before the awaits: from here the shutdown is done by hand, and the destructor
    // must not start a second one if the coroutine is dropped meanwhile. The same holds for the
    // failure branch of startup() below.
    unwind.done = true;
    co_await network_stop->shutdown();
    co_return Err(std::move(r.error()));
  }
  unwind.rpc_started = true;
  if (auto r = co_await startup(); !r) {
    unwind.done = true;
    co_await rpc_stop->shutdown();
    co_await network_stop->shutdown();
    co_return Err(std::move(r.error()));
  }
  unwind.done = true;
  // Sent once all three parts are running, so the update does not meet a table that is still
  // starting.
  network_stop->send_network_update();
  BRISEL_INFO_K("attach", key, "Attach successful");
  co_return StartupDisposition::Success;
}

// ---- figures for the attachment manager ----

std::array<std::uint64_t, kBucketEntryStateCount> RoutingTable::entry_state_counts() const {
  // States that the health figures do not mention keep the zero from the initialisation. The enum
  // value is the index, so the states must stay numbered from 0 and below kBucketEntryStateCount.
  std::array<std::uint64_t, kBucketEntryStateCount> out{};
  auto h = health();
  for (const auto& [state, count] : h->entries_by_state) out[static_cast<std::size_t>(state)] = count;
  return out;
}

// Gives the estimate for CRYPTO_KIND_BRS0 alone; other kinds do not enter the figure.
std::uint64_t RoutingTable::estimated_network_size() const {
  std::lock_guard lock(estimator_mutex_);
  return network_estimator_estimate(estimator_, CRYPTO_KIND_BRS0);
}

// Entries without latency figures are skipped, so the result can be shorter than the number of
// reliable entries, or empty.
std::vector<TimestampDuration> RoutingTable::reliable_entry_p75_latencies(Timestamp now) const {
  std::vector<TimestampDuration> out;
  auto set = take_entry_snapshot(now, BucketEntryState::Reliable);
  for (const auto& s : *set)
    if (s.latency) out.push_back(s.latency->p75);
  return out;
}

// Needs both directions ready. A domain that the health figures do not contain counts as not
// ready.
bool RoutingTable::routing_domain_ready(RoutingDomain domain) const {
  auto h = health();
  auto it = h->domains.find(domain);
  return it != h->domains.end() && it->second.inbound_ready && it->second.outbound_ready;
}

// Hands out the current object and no copy of the figures. init() and terminate() put a new object
// in its place, so a caller still holding the earlier one keeps it unchanged by them.
std::shared_ptr<const RoutingTableHealth> RoutingTable::health() const {
  std::lock_guard lock(health_mutex_);
  return health_;
}

// Returns a copy made under the lock, so the caller can compute with it while the table's own
// estimator moves on.
NetworkEstimator RoutingTable::network_estimator() const {
  std::lock_guard lock(estimator_mutex_);
  return estimator_;
}

}  // namespace brisel
