/*
 * Keeps the node's own view of the public internet and the local network and runs the upkeep each
 * of them needs. Edits arrive as batches in commit(), which changes detail_ under detail_lock_ and
 * posts an event when the published state differs. From detail_ a signed peer info is built, and
 * publish_peer_info() puts it into published_ once the inbound stage allows, which posts an event
 * of its own. tick() works out how far the domain has come and runs the tasks that stage calls
 * for, and the public internet controller also runs some of them straight from the two events. The
 * factory has to set self_ before install_routines(), since the task routines, editors and event
 * handlers reach the controller through that weak pointer.
 */
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/events/network_events.hpp"
#include "brisel-core/src/events/routing_domain_commit_event.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/peer_info_validation.hpp"
#include "brisel-core/src/routing_table/routing_domains/contact_methods.hpp"
#include "brisel-core/src/routing_table/routing_domains/text_forms.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/types/network_task_tables.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRtab = "rtab";
constexpr std::string_view kPersistedStateKey = "public_internet_persisted_state";

// Row key for the saved public internet state; save_persisted_state() and load_persisted_state()
// both use it, so a change here would leave rows stored earlier unread.
Bytes persisted_state_key() { return Bytes(kPersistedStateKey.begin(), kPersistedStateKey.end()); }

std::string post_error_text(const StartupLockNotStartedError&) { return "Not started"; }

// Details joined one per line, each line indented by four spaces.
std::string detail_list_text(const std::vector<DialInfoDetail>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += "\n";
    out += indent_text(dial_info_detail_text(list[i]));
  }
  return out;
}

// Entries of `from` with no equal in `other`, in the order of `from`. commit() calls it both ways:
// with {A, B} before and {B, C} after, before against after gives A as removed, and after against
// before gives C as added.
std::vector<DialInfoDetail> missing_from(const std::vector<DialInfoDetail>& from, const std::vector<DialInfoDetail>& other) {
  std::vector<DialInfoDetail> out;
  for (const auto& d : from) {
    if (std::find(other.begin(), other.end(), d) == other.end()) out.push_back(d);
  }
  return out;
}

std::string relays_text(const std::vector<NodeRef>& relays) {
  std::vector<std::string> parts;
  for (const auto& r : relays) parts.push_back(r.to_string());
  return fmt::format("{}", fmt::join(parts, ","));
}

std::string capabilities_text(const std::vector<Capability>& caps) {
  std::vector<std::string> parts;
  for (const auto& c : caps) parts.push_back(c.to_string());
  // The doubled braces print as literal ones, so two capabilities X and Y come out as "{X, Y}" and
  // an empty list as "{}".
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

}  // namespace

// ---- common ----

RoutingDomainControllerCommon::RoutingDomainControllerCommon(const BriselComponentRegistry& registry, RoutingDomain domain,
                                                             RoutingDomainsOptions options)
    : domain_(domain),
      options_(std::move(options)),
      registry_(registry),
      log_key_(registry.log_key()),
      prefix_(fmt::format("[{}] ", routing_domain_name(domain))),
      detail_(domain) {}

// The injected clock wins, so a test can move time for all that reads now(). commit() and
// build_peer_info() do not go through here: their fallback or source is the monotonic timestamp.
Timestamp RoutingDomainControllerCommon::now() const { return options_.clock ? options_.clock() : get_raw_timestamp(); }

// Both a registry that is gone and a registry without a routing table end in log_expect_failed(),
// so callers use the result without handling an absent table as a normal case.
std::shared_ptr<RoutingTable> RoutingDomainControllerCommon::routing_table() const {
  auto registry = registry_.lock();
  if (!registry) log_expect_failed(kOptionUnwrapMessage);
  auto table = registry->lookup<RoutingTable>();
  if (!table) log_expect_failed(kOptionUnwrapMessage);
  return table;
}

// The editor gets a callback that holds the controller weakly. An editor may therefore outlive its
// controller, and a batch it hands over after that is dropped without an error.
std::unique_ptr<RoutingDomainEditor> RoutingDomainControllerCommon::edit() {
  return std::make_unique<RoutingDomainEditor>([weak = self_](std::vector<RoutingDomainChange> batch) {
    if (auto self = weak.lock()) self->commit(std::move(batch));
  });
}

// Applies a batch as one step and tells the rest of the node what came of it. The published state
// is captured before and after, and the log lines and the event follow from comparing the two, not
// from the changes asked for. A batch that ends where it began, such as clearing a dial info and
// adding the same one again, posts no event.
void RoutingDomainControllerCommon::commit(std::vector<RoutingDomainChange> batch) {
  if (batch.empty()) return;
  // The registry and the routing table must be there before anything changes.
  auto registry = registry_.lock();
  if (!registry || !registry->lookup<RoutingTable>()) log_expect_failed(kOptionUnwrapMessage);
  // New relays' states start at the commit's time, on the controllers' own clock.
  const Timestamp ts = options_.clock ? options_.clock() : get_monotonic_timestamp();
  PublishedStateSnapshot before, after;
  PublishedStateChanges changes;
  {
    // Exclusive, while the readers here take the lock shared: they see the state before the whole
    // batch or after it, never halfway through.
    std::unique_lock lock(detail_lock_);
    before = detail_.published_state_snapshot();
    // Order within the batch counts. A clear followed by an add leaves the added dial info in
    // place; the other way round the clear can remove it again.
    for (auto& change : batch) {
      if (const auto* clear = std::get_if<ClearDialInfoDetailsChange>(&change)) {
        detail_.clear_dial_info_details(clear->address_types, clear->protocol_types);
      } else if (const auto* add = std::get_if<AddDialInfoDetailChange>(&change)) {
        // A dial info that does not fit this domain is left out by itself; the rest of the batch
        // still applies and the caller gets no error.
        if (detail_.ensure_dial_info_is_valid(add->detail.dial_info, log_key_)) detail_.add_dial_info_detail(add->detail);
      } else if (const auto* setup = std::get_if<SetupNetworkChange>(&change)) {
        detail_.set_network_config(setup->config);
      } else if (const auto* confirmed = std::get_if<SetConfirmedChange>(&change)) {
        detail_.set_confirmed(confirmed->confirmed);
      } else if (auto* interfaces = std::get_if<SetInterfaceAddressesChange>(&change)) {
        detail_.update_interface_addresses(std::move(interfaces->interface_addresses));
      } else if (auto* relays = std::get_if<SetRelayCompilationChange>(&change)) {
        detail_.set_relay_compilation(std::move(relays->compilation), ts);
      } else if (const auto* relay_state = std::get_if<SetRelayStateChange>(&change)) {
        detail_.set_relay_state(relay_state->relay_id, relay_state->state);
      }
    }
    after = detail_.published_state_snapshot();
    changes = compare_published_state(before, after);
    // What was cached came from the old state, so it goes while the exclusive lock is still held.
    // Cleared after the unlock, a reader could get the old peer info together with the new detail.
    if (changes.any) detail_.clear_cache();
  }
  // From here on only the two snapshots are used, so the logging and the event post run without
  // detail_lock_, and handlers of the event can read the detail.
  const auto removed = missing_from(before.dial_info_details, after.dial_info_details);
  if (!removed.empty()) BRISEL_INFO_K(kRtab, log_key_, "{}removed dial info:\n{}", prefix_, detail_list_text(removed));
  const auto added = missing_from(after.dial_info_details, before.dial_info_details);
  if (!added.empty()) BRISEL_INFO_K(kRtab, log_key_, "{}added dial info:\n{}", prefix_, detail_list_text(added));
  if (changes.relays) {
    BRISEL_INFO_K(kRtab, log_key_, "{}relays changed: [{}] -> [{}]", prefix_, relays_text(before.relays),
                  relays_text(after.relays));
  }
  if (changes.outbound) {
    BRISEL_INFO_K(kRtab, log_key_, "{}changed network: outbound {}->{}", prefix_, debug_form(before.outbound_protocols),
                  debug_form(after.outbound_protocols));
  }
  if (changes.inbound) {
    BRISEL_INFO_K(kRtab, log_key_, "{}changed network: inbound {}->{}", prefix_, debug_form(before.inbound_protocols),
                  debug_form(after.inbound_protocols));
  }
  if (changes.address_types) {
    BRISEL_INFO_K(kRtab, log_key_, "{}changed network: address types {}->{}", prefix_,
                  debug_form(before.address_types), debug_form(after.address_types));
  }
  if (changes.capabilities) {
    BRISEL_INFO_K(kRtab, log_key_, "{}changed network: capabilities {}->{}", prefix_,
                  capabilities_text(before.capabilities), capabilities_text(after.capabilities));
  }
  if (changes.confirmed) {
    BRISEL_INFO_K(kRtab, log_key_, "{}changed confirmation: {}->{}", prefix_, before.confirmed, after.confirmed);
  }
  // No difference means no event, so the relay upkeep that hangs on it is not started for nothing.
  if (!changes.any) return;
  // Called before the event goes out, so the marks are already cleared when a handler of the event
  // runs.
  if (options_.clear_updated_since_last_network_change) options_.clear_updated_since_last_network_change();
  // The flags tell handlers what moved. A change of protocols, address types or capabilities alone
  // still posts the event, but with the confirmed, dial info and relay flags as the comparison
  // left them.
  auto posted = registry->event_bus().post(
      RoutingDomainCommitEvent{domain_, true, changes.confirmed, changes.dial_info, changes.relays});
  if (!posted) {
    BRISEL_WARN_K(kRtab, log_key_, "failed to post RoutingDomainCommitEvent: {}", post_error_text(posted.error()));
  }
}

// Gathers the part of the state that both domains work out alike. The outbound stage and the two
// ready flags are not set here: each controller's compute_domain_state() fills them in, because
// the domains judge them differently.
RoutingDomainState RoutingDomainControllerCommon::read_domain_state() const {
  RoutingDomainState s;
  bool confirmed = false;
  {
    // One lock around all the reads, so the relays, the peer info and the confirmed flag belong to
    // the same commit.
    std::shared_lock lock(detail_lock_);
    s.relay_requirements = detail_.relay_requirements();
    s.relay_compilation = detail_.relay_compilation();
    // The builder runs while detail_lock_ is held, which is why build_peer_info() is handed the
    // detail and must not call anything that takes this lock again.
    s.current_peer_info = detail_.get_peer_info([this](const RoutingDomainDetail& d) { return build_peer_info(d); });
    confirmed = detail_.confirmed();
    // Usable takes both an outbound protocol and an address type. A network config with protocols
    // but no address types still counts as unusable.
    s.usable = !detail_.network_config().outbound_protocols.empty() && !detail_.network_config().address_types.empty();
    s.low_water_mark = detail_.low_water_mark();
    s.entry_summary = detail_.entry_summary();
    // With no relay compilation yet the count is 0, which makes has_relays false below.
    s.relay_count = s.relay_compilation ? s.relay_compilation->relays.size() : 0;
  }
  s.relays_required = s.relay_requirements->relays_required();
  s.has_relays = s.relay_count > 0;
  s.inbound_stage = compute_inbound_stage(confirmed, s.usable, s.relays_required, s.has_relays);
  return s;
}

// Puts together the node's own peer info from the given detail, the table's keys and the relays,
// and signs it. It reads the detail through its parameter alone because the callers already hold
// detail_lock_.
PeerInfoPtr RoutingDomainControllerCommon::build_peer_info(const RoutingDomainDetail& detail) const {
  auto registry = registry_.lock();
  if (!registry) log_expect_failed(kOptionUnwrapMessage);
  auto crypto = registry->lookup<Crypto>();
  auto table = registry->lookup<RoutingTable>();
  if (!crypto || !table) log_expect_failed(kOptionUnwrapMessage);
  // A rebuilt peer info carries a new timestamp even when nothing else moved, which is why
  // publish_peer_info() compares without it.
  const Timestamp ts = get_monotonic_timestamp();
  std::vector<RelayInfo> relays;
  for (const auto& relay : detail.relay_nodes()) {
    PeerInfoPtr pi = relay.operate([&](const auto& st) { return st.peer_info(domain_); });
    // A relay whose own peer info for this domain is not known cannot be described to others. It
    // is left out, so the published relay list may be shorter than the list of relays in use.
    if (!pi) {
      BRISEL_DEBUG_K(kRtab, log_key_, "not including relay node {} in peer info for routing domain {}",
                     relay.to_string(), routing_domain_name(domain_));
      continue;
    }
    relays.push_back(relay_info_new(pi->node_info.timestamp, pi->node_ids, pi->node_info.outbound_protocols,
                                    pi->node_info.address_types, pi->node_info.dial_info_detail_list,
                                    RelayKind::Inbound));
  }
  std::vector<CryptoInfo> crypto_info;
  for (const auto& key : table->public_keys()) {
    // Only one crypto kind can be written into the node info; a key of another kind stops the node
    // here instead of going out without its crypto info.
    if (key.kind != CRYPTO_KIND_BRS0) panic(kRtab, "not implemented: Must implement cryptoinfo");
    crypto_info.push_back(CryptoInfo{key.kind, key.value});
  }
  const auto& config = detail.network_config();
  // The dial infos pass through published_dial_info_details() with MAX_DIAL_INFO_DETAILS as the
  // limit, so others may see fewer of them than own_dial_info_details() returns.
  NodeInfo info = node_info_new(ts, {kEnvelopeMagicEnv0}, std::move(crypto_info), config.capabilities,
                                config.outbound_protocols, config.address_types,
                                published_dial_info_details(detail.dial_info_details(), MAX_DIAL_INFO_DETAILS),
                                std::move(relays));
  // The secret key copies wipe themselves when they go.
  std::vector<SecretKey> secrets;
  // One secret for each public key, taken from the same key list as the crypto info above, so the
  // signatures cover the kinds the node info names.
  for (const auto& key : table->public_keys()) secrets.push_back(table->secret_key(key.kind));
  auto signed_info = make_signed_peer_info(*registry, domain_, secrets, std::move(info));
  // The node signs data it has just built with its own keys, so a failure is treated as a broken
  // program, not as a condition a caller could handle.
  if (!signed_info) panic(kRtab, "our own peerinfo should never fail");
  return std::make_shared<const PeerInfo>(std::move(*signed_info));
}

PeerInfoPtr RoutingDomainControllerCommon::get_peer_info() const {
  std::shared_lock lock(detail_lock_);
  return detail_.get_peer_info([this](const RoutingDomainDetail& d) { return build_peer_info(d); });
}

// Makes the next get_peer_info() build afresh, for changes that lie outside the detail and so pass
// no commit(). The shared lock keeps commit() out but lets other readers go on.
void RoutingDomainControllerCommon::reset_cached_peer_info() {
  std::shared_lock lock(detail_lock_);
  detail_.clear_cache();
}

void RoutingDomainControllerCommon::post_peer_info_change(PeerInfoPtr old_peer_info, PeerInfoPtr new_peer_info) const {
  auto registry = registry_.lock();
  if (!registry) return;
  // The event takes the new peer info before the old one, the reverse of this method's parameters.
  // Both are PeerInfoPtr, so the compiler would not notice them swapped.
  auto posted = registry->event_bus().post(PeerInfoChangeEvent{domain_, std::move(new_peer_info), std::move(old_peer_info)});
  if (!posted) BRISEL_DEBUG_K(kRtab, log_key_, "Failed to post event: {}", post_error_text(posted.error()));
}

// Puts the current peer info into published_ and announces it. Returns true when a new one went
// out, and false when the domain is not ready or nothing but the timestamp differs from what is
// already published.
bool RoutingDomainControllerCommon::publish_peer_info() {
  // Worked out before published_mutex_ is taken, because compute_domain_state() itself calls
  // published_peer_info(), which locks that mutex.
  const RoutingDomainState state = compute_domain_state();
  if (state.inbound_stage != RoutingDomainInboundStage::ReadyToPublish || !state.current_peer_info) return false;
  PeerInfoPtr previous;
  {
    std::lock_guard lock(published_mutex_);
    // Ignoring the timestamp keeps a mere rebuild from being announced as a change, which would
    // purge entries, invalidate the route cache and start tasks each time.
    if (published_ && peer_info_eq_ignoring_timestamp(*published_, *state.current_peer_info)) return false;
    BRISEL_DEBUG_K(kRtab, log_key_, "{}Published new peer info: {}", prefix_, peer_info_text(*state.current_peer_info, true));
    if (domain_ == RoutingDomain::PublicInternet) {
      if (auto table = registry() ? (*registry()).lookup<RoutingTable>() : nullptr) {
        // The purge comes before the exchange below. Whoever asks for the published peer info
        // waits on the same mutex, so it sees the new one only after the overlapping entries were
        // dealt with.
        const std::size_t purged = table->purge_entries_overlapping_own_dial_info(domain_, state.current_peer_info->node_info);
        if (purged > 0) {
          BRISEL_DEBUG_K(kRtab, log_key_, "{}Purged {} entries with dial info overlapping our own", prefix_, purged);
        }
      }
    }
    // Keeps the old pointer for the event, which carries both sides of the change; it is null on
    // the first publication.
    previous = std::exchange(published_, state.current_peer_info);
    if (domain_ == RoutingDomain::PublicInternet && options_.invalidate_route_cache) options_.invalidate_route_cache();
  }
  // Posted once published_mutex_ is released, so a handler can call published_peer_info(), as
  // compute_domain_state() does, without meeting this lock.
  post_peer_info_change(std::move(previous), state.current_peer_info);
  return true;
}

// Takes the peer info back and announces that with a null new peer info, on which
// on_peer_info_change() returns at once. With nothing published it does nothing, so a second call
// posts no second event.
void RoutingDomainControllerCommon::unpublish_peer_info() {
  std::lock_guard lock(published_mutex_);
  if (!published_) return;
  BRISEL_DEBUG_K(kRtab, log_key_, "{}Unpublished peer info", prefix_);
  PeerInfoPtr previous = std::exchange(published_, nullptr);
  if (domain_ == RoutingDomain::PublicInternet && options_.invalidate_route_cache) options_.invalidate_route_cache();
  post_peer_info_change(std::move(previous), nullptr);
}

PeerInfoPtr RoutingDomainControllerCommon::published_peer_info() const {
  std::lock_guard lock(published_mutex_);
  return published_;
}

// The general form, where inbound counts as ready after publication. The local network controller
// replaces it with a looser rule.
DomainReadiness RoutingDomainControllerCommon::domain_state_summary() const {
  const RoutingDomainState s = compute_domain_state();
  return DomainReadiness{s.entry_summary, s.low_water_mark, s.inbound_ready, s.outbound_ready};
}

bool RoutingDomainControllerCommon::dial_info_confirmed() const {
  return with_detail([](const RoutingDomainDetail& d) { return d.confirmed(); });
}
// The relays come back as a list of the caller's own, so a later commit does not change the list
// under a caller that is walking it.
std::vector<NodeRef> RoutingDomainControllerCommon::relay_node_refs() const {
  return with_detail([](const RoutingDomainDetail& d) { return d.relay_nodes(); });
}
ProtocolTypeSet RoutingDomainControllerCommon::outbound_protocols() const {
  return with_detail([](const RoutingDomainDetail& d) { return d.network_config().outbound_protocols; });
}
AddressTypeSet RoutingDomainControllerCommon::address_types() const {
  return with_detail([](const RoutingDomainDetail& d) { return d.network_config().address_types; });
}
RoutingDomainSet RoutingDomainControllerCommon::compatible_routing_domains() const {
  return with_detail([](const RoutingDomainDetail& d) { return d.compatible_routing_domains(); });
}
bool RoutingDomainControllerCommon::can_contain_address(const Address& address) const {
  return with_detail([&](const RoutingDomainDetail& d) { return d.can_contain_address(address); });
}
// The same check commit() applies to an added dial info, so a caller can learn beforehand whether
// an add would be dropped.
bool RoutingDomainControllerCommon::dial_info_detail_is_valid(const DialInfoDetail& detail) const {
  return with_detail([&](const RoutingDomainDetail& d) { return d.ensure_dial_info_is_valid(detail.dial_info, log_key_); });
}
std::vector<DialInfoDetail> RoutingDomainControllerCommon::own_dial_info_details() const {
  return with_detail([](const RoutingDomainDetail& d) { return d.dial_info_details(); });
}
void RoutingDomainControllerCommon::set_entry_summary(EntrySummary summary) {
  std::shared_lock lock(detail_lock_);
  // A new summary replaces the pointer and does not write into the old object. A reader that took
  // the earlier pointer in read_domain_state() goes on with unchanged numbers after it let go of
  // the lock.
  detail_.set_entry_summary(std::make_shared<const EntrySummary>(std::move(summary)));
}
void RoutingDomainControllerCommon::reset_low_water_mark() {
  std::shared_lock lock(detail_lock_);
  detail_.reset_low_water_mark();
}
void RoutingDomainControllerCommon::update_low_water_mark(const LowWaterMark& offer) {
  std::shared_lock lock(detail_lock_);
  detail_.update_low_water_mark(offer, log_key_);
}

// Writes the low water mark into the caller's transaction and does not commit it; that is left to
// the caller. For the local network nothing is kept, and the call succeeds without writing.
boost::asio::awaitable<APIResult<void>> RoutingDomainControllerCommon::save_persisted_state(const TableDBTransaction& tx) {
  if (domain_ != RoutingDomain::PublicInternet) co_return APIResult<void>{};
  PublicInternetPersistedState state;
  {
    std::shared_lock lock(detail_lock_);
    // Copied by value so that the lock ends with this block. It must not be held across the
    // co_await below, where the coroutine may resume much later or on another thread.
    state.low_water_mark = *detail_.low_water_mark();
  }
  const std::string text = write_public_internet_persisted_state(state);
  co_return co_await tx.store(0, persisted_state_key(), Bytes(text.begin(), text.end()));
}

// Brings back the low water mark that save_persisted_state() wrote. A read error and unreadable
// text are returned as errors, and in both cases the mark in memory stays as it was.
boost::asio::awaitable<APIResult<void>> RoutingDomainControllerCommon::load_persisted_state(const TableDB& db) {
  if (domain_ != RoutingDomain::PublicInternet) co_return APIResult<void>{};
  auto stored = co_await db.load(0, persisted_state_key());
  if (!stored) co_return Err(stored.error());
  // No row yet, as on a first start, is not an error: the mark keeps its present value.
  if (!*stored) co_return APIResult<void>{};
  auto state = read_public_internet_persisted_state(
      std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()));
  if (!state) co_return Err(BriselAPIError::parse_error("failed to read public_internet_persisted_state", state.error().to_string()));
  std::shared_lock lock(detail_lock_);
  // The reset comes first so that the stored mark is offered to a fresh one, not weighed against
  // what this node has gathered since it started.
  detail_.reset_low_water_mark();
  detail_.update_low_water_mark(state->low_water_mark, log_key_);
  co_return APIResult<void>{};
}

// ---- the ping validations ----

void ping_reliability(RoutingTable& table, RoutingDomain domain, Timestamp now) {
  // The batch name carries the domain's short form, as the ping validation processor's log lines
  // and the routing domains' reliability pass show it ("Reliability(LOC)").
  const std::string name =
      fmt::format("Reliability({})", domain == RoutingDomain::PublicInternet ? "PUB" : "LOC");
  // One batch for each priority the table reports, so nodes of different priority never share a
  // batch. With no node due, the loop does not run and nothing is queued.
  for (auto& [priority, refs] : table.get_nodes_needing_ping(domain, now)) {
    std::vector<PingDestination> destinations;
    for (auto& ref : refs) destinations.push_back(PingDestination::node(std::move(ref)));
    table.enqueue_destination_pings(name, static_cast<std::uint8_t>(PingValidationKind::Reliability), priority,
                                    std::move(destinations));
  }
}

// ---- PublicInternet ----

struct PublicInternetRoutingDomainController::Tasks {
  // Position is all that ties a task to its accessor. The order must match that of
  // public_internet_task_specs(), from which the constructor fills the vector, and of the texts in
  // cancel_tasks(); an entry put in the middle of one list must go into the others too.
  std::vector<Task> tasks;
  Task& bootstrap() { return tasks[0]; }
  Task& peer_minimum_refresh() { return tasks[1]; }
  Task& closest_peers_refresh() { return tasks[2]; }
  Task& ping_validator() { return tasks[3]; }
  Task& relay_management() { return tasks[4]; }
  Task& private_route_management() { return tasks[5]; }
};

// Builds the tasks and the flap detectors. The tasks have no routines yet: these need self_, which
// the factory can set only once the object is owned by a shared pointer.
PublicInternetRoutingDomainController::PublicInternetRoutingDomainController(const BriselComponentRegistry& registry,
                                                                             RoutingDomainsOptions options)
    : RoutingDomainControllerCommon(registry, RoutingDomain::PublicInternet, std::move(options)),
      tasks_(std::make_shared<Tasks>()),
      ready_detector_(make_flap_detector(public_internet_ready_flap_settings())),
      relay_set_detector_(relay_set_flap_settings().threshold,
                          static_cast<double>(relay_set_flap_settings().half_life_us)),
      safety_routes_detector_(make_flap_detector(safety_routes_ready_flap_settings())) {
  const auto specs = public_internet_task_specs(builtin_internal_config().network.dht.min_peer_refresh_time_ms);
  for (std::size_t i = 0; i < specs.size(); ++i) tasks_->tasks.push_back(make_tick_task<std::string>(specs[i], options_.task_clock));
  // Gives the detector an empty relay set at time 0 as its starting value, so that the first real
  // set is compared with "no relays".
  relay_set_detector_.update(0, std::set<NodeId>{});
}

// Tells which crypto kinds lack nodes, and for which purpose. Summary and mark are taken as shared
// pointers under one lock, and the calculation runs after it is released.
// no_responsive_nodes_since_ is kept between calls, and start() clears it.
CryptoKindNeeds PublicInternetRoutingDomainController::compute_crypto_kind_needs() const {
  std::shared_ptr<const EntrySummary> summary;
  std::shared_ptr<const LowWaterMark> mark;
  {
    std::shared_lock lock(detail_lock_);
    summary = detail_.entry_summary();
    mark = detail_.low_water_mark();
  }
  return brisel::compute_crypto_kind_needs(*summary, *mark, no_responsive_nodes_since_, now());
}

// Adds to the common state what only the public internet has: an outbound stage that depends on
// the crypto kind needs, publication and safety routes. It locks detail_lock_ and published_mutex_
// one after the other, so a caller must hold neither.
RoutingDomainState PublicInternetRoutingDomainController::compute_domain_state() const {
  RoutingDomainState s = read_domain_state();
  const CryptoKindNeeds needs = compute_crypto_kind_needs();
  const bool published = published_peer_info() != nullptr;
  PublicInternetStageInputs in;
  in.usable = s.usable;
  // With no network_is_up hook set, a usable network counts as up.
  in.network_is_up = s.usable && (!options_.network_is_up || options_.network_is_up());
  in.published = published;
  // A hook that is not set counts here as not ready, the opposite of the network_is_up rule above.
  in.safety_routes_ready = options_.safety_routes_ready && options_.safety_routes_ready();
  in.needs = &needs;
  s.outbound_stage = compute_public_internet_outbound_stage(in);
  // Being able to publish is not enough. At ReadyToPublish with nothing published yet, this stays
  // false until publish_peer_info() has succeeded.
  s.inbound_ready = s.inbound_stage == RoutingDomainInboundStage::ReadyToPublish && published;
  s.outbound_ready = s.outbound_stage == RoutingDomainOutboundStage::ReadyToOperate;
  return s;
}

std::vector<ContactMethod> PublicInternetRoutingDomainController::contact_methods(const ContactMethodRequest& request) const {
  return public_internet_contact_methods(request);
}

// Feeds the three detectors from tick(), using the state that tick has already computed. It
// changes nothing but the detectors: flapping is logged and does not hold any task back.
void PublicInternetRoutingDomainController::observe_flapping(const RoutingDomainState& state) {
  const Timestamp t = now();
  // A sorted set, so the same relays listed in another order do not look like a change to the
  // detector.
  std::set<NodeId> relay_ids;
  if (state.relay_compilation) {
    for (const auto& relay : state.relay_compilation->relays) relay_ids.insert(relay.relay_id);
  }
  const bool ready = state.inbound_ready && state.outbound_ready;
  // The hook is called before flap_mutex_ is taken, so unknown code does not run under that lock.
  const bool safety = options_.safety_routes_ready && options_.safety_routes_ready();
  std::lock_guard lock(flap_mutex_);
  if (ready_detector_.update(t, ready)) {
    BRISEL_DEBUG_K(kRtab, log_key_,
                   "DEBUGWARN: [PublicInternet] public_internet_ready FLAPPING (penalty={:.1f}): now ready={} "
                   "(outbound={} inbound={})",
                   ready_detector_.penalty(), ready, outbound_stage_name(state.outbound_stage),
                   inbound_stage_name(state.inbound_stage));
  }
  if (relay_set_detector_.update(t, relay_ids)) {
    BRISEL_DEBUG_K(kRtab, log_key_, "DEBUGWARN: [PublicInternet] relay set FLAPPING (penalty={:.1f})",
                   relay_set_detector_.penalty());
  }
  if (safety_routes_detector_.update(t, safety)) {
    BRISEL_DEBUG_K(kRtab, log_key_, "DEBUGWARN: [PublicInternet] safety_routes_ready FLAPPING (penalty={:.1f}): now ready={}",
                   safety_routes_detector_.penalty(), safety);
  }
}

// Subscribes first and publishes afterwards, so the event from that first publication already
// reaches on_peer_info_change() and starts the tasks it allows.
boost::asio::awaitable<ComponentResult> PublicInternetRoutingDomainController::start() {
  if (auto registry = registry_.lock()) {
    auto bus = registry->event_bus();
    // The bus stores the handlers, so a strong pointer in them would keep the controller alive for
    // as long as the subscription lasts. Once locked, the pointer is held across the co_await, so
    // the controller cannot go away in the middle of a handler.
    std::weak_ptr<RoutingDomainControllerCommon> weak = self_;
    std::lock_guard lock(subscriptions_mutex_);
    subscriptions_.push_back(bus.subscribe<RoutingDomainCommitEvent>(
        [weak](std::shared_ptr<const RoutingDomainCommitEvent> event) -> boost::asio::awaitable<void> {
          auto self = std::static_pointer_cast<PublicInternetRoutingDomainController>(weak.lock());
          if (self) co_await self->on_routing_domain_commit(*event);
        }));
    subscriptions_.push_back(bus.subscribe<PeerInfoChangeEvent>(
        [weak](std::shared_ptr<const PeerInfoChangeEvent> event) -> boost::asio::awaitable<void> {
          auto self = std::static_pointer_cast<PublicInternetRoutingDomainController>(weak.lock());
          if (self) co_await self->on_peer_info_change(*event);
        }));
  }
  // Times noted in an earlier run would make a restarted node look as if it had been without
  // responsive nodes for the whole pause.
  no_responsive_nodes_since_.clear();
  publish_peer_info();
  co_return ComponentResult{};
}

// Ends the subscriptions and then takes the peer info back. The list is swapped out under its
// mutex and worked through without it, so a second stop() finds an empty list and start() can fill
// it again.
boost::asio::awaitable<void> PublicInternetRoutingDomainController::stop() {
  std::vector<EventBusSubscription> subscriptions;
  {
    std::lock_guard lock(subscriptions_mutex_);
    subscriptions.swap(subscriptions_);
  }
  if (auto registry = registry_.lock()) {
    auto bus = registry->event_bus();
    for (const auto& s : subscriptions) bus.unsubscribe(s);
  }
  unpublish_peer_info();
  co_return;
}

// Runs the tasks the present stage calls for, one after another. State and needs are read once at
// the top, so every decision in this pass rests on the same picture even if a task changes it. The
// first task that fails ends the pass with its error, and those after it wait for a later tick.
boost::asio::awaitable<ComponentResult> PublicInternetRoutingDomainController::tick() {
  const RoutingDomainState state = compute_domain_state();
  const CryptoKindNeeds needs = compute_crypto_kind_needs();
  using Stage = RoutingDomainOutboundStage;
  bool fell = false;
  {
    std::lock_guard lock(stage_mutex_);
    const auto pair = std::make_pair(state.outbound_stage, state.inbound_stage);
    // True only in the tick where the stage drops. If the last logged stage was above
    // NeedsBootstrap and now it is NeedsBootstrap, this gives true; the assignment below then
    // records the new stage, and the next tick gives false. The test must therefore stay ahead of
    // that assignment.
    fell = state.outbound_stage == Stage::NeedsBootstrap && logged_stages_ && logged_stages_->first > Stage::NeedsBootstrap;
    if (!logged_stages_ || *logged_stages_ != pair) {
      BRISEL_DEBUG_K(kRtab, log_key_, "[PublicInternet] stage: outbound={} inbound={}",
                     outbound_stage_name(state.outbound_stage), inbound_stage_name(state.inbound_stage));
      logged_stages_ = pair;
    }
  }
  if (auto table = routing_table()) {
    // Only a node others may know is owed a renewal for its return.
    if (fell && published_peer_info()) table->own_network_fell(RoutingDomain::PublicInternet);
    // Called on every tick, not just after a fall, so renewals still owed from earlier get their
    // turn.
    table->renew_owed_peer_info(RoutingDomain::PublicInternet);
  }
  observe_flapping(state);
  // Holding the shared pointer keeps the task objects alive while this coroutine is suspended in
  // one of them.
  auto tasks = tasks_;
  auto run = [](Task& task) -> boost::asio::awaitable<ComponentResult> {
    auto r = co_await task.tick();
    if (!r) co_return Err(ComponentError::message(r.error()));
    co_return ComponentResult{};
  };
  // The one test here for an exact stage: bootstrapping ends once the node moves on. The outbound
  // tests below use >=, so a higher stage keeps the tasks of the lower ones and adds its own.
  if (state.outbound_stage == Stage::NeedsBootstrap) {
    if (auto r = co_await run(tasks->bootstrap()); !r) co_return r;
  }
  // The stage alone is not enough: the refresh also needs at least one crypto kind that is short
  // of peers.
  if (state.outbound_stage >= Stage::NeedsPublishedPeerInfo && !needs.needs_peer_minimum_refresh.empty()) {
    if (auto r = co_await run(tasks->peer_minimum_refresh()); !r) co_return r;
  }
  if (state.outbound_stage >= Stage::NeedsMoreTestedNodes) {
    if (auto r = co_await run(tasks->closest_peers_refresh()); !r) co_return r;
  }
  if (state.outbound_stage >= Stage::NeedsPublishedPeerInfo) {
    if (auto r = co_await run(tasks->ping_validator()); !r) co_return r;
  }
  // Gated by the inbound stage. It also runs when relays are still in place although none are
  // required any more, so what remains of them stays under management.
  if (state.inbound_stage >= RoutingDomainInboundStage::NeedsRelays && (state.relays_required || state.has_relays)) {
    if (auto r = co_await run(tasks->relay_management()); !r) co_return r;
  }
  if (state.outbound_stage >= Stage::NeedsSafetyRoutes) {
    if (auto r = co_await run(tasks->private_route_management()); !r) co_return r;
  }
  co_return ComponentResult{};
}

boost::asio::awaitable<void> PublicInternetRoutingDomainController::cancel_tasks() {
  // Indexed by task position in the loop below, so it needs one text for each task, in the order
  // of Tasks.
  static constexpr std::string_view kStopping[] = {
      "stopping PublicInternet bootstrap task", "stopping PublicInternet peer minimum refresh task",
      "stopping PublicInternet closest peers refresh task", "stopping PublicInternet ping_validator tasks",
      "stopping PublicInternet relay management task", "stopping PublicInternet private route management task"};
  auto tasks = tasks_;
  for (std::size_t i = 0; i < tasks->tasks.size(); ++i) {
    BRISEL_DEBUG_K(kRtab, log_key_, "{}", kStopping[i]);
    // Awaited one at a time. A task that fails to stop is logged, and the loop goes on to the
    // next.
    auto r = co_await tasks->tasks[i].stop();
    if (!r) BRISEL_WARN_K(kRtab, log_key_, "{} not stopped: {}", tasks->tasks[i].name(), r.error());
  }
}

// Gives each task its work. Every routine first turns the weak pointer into a strong one, which it
// holds until it ends; when the controller is already gone it reports success without doing
// anything. self_ must be set before this call, as the routines copy it here.
void PublicInternetRoutingDomainController::install_routines() {
  // The routines hold the controller weakly: the tasks live inside it.
  std::weak_ptr<RoutingDomainControllerCommon> weak = self_;
  // The static cast holds because the factory sets self_ to the very object this method is called
  // on.
  auto lock = [weak] { return std::static_pointer_cast<PublicInternetRoutingDomainController>(weak.lock()); };
  using R = Result<void, std::string>;
  tasks_->bootstrap().set_routine([lock](StopToken stop, Timestamp, Timestamp) -> boost::asio::awaitable<R> {
    auto self = lock();
    if (!self) co_return R{};
    co_return co_await self->bootstrap(std::move(stop));
  });
  tasks_->peer_minimum_refresh().set_routine([lock](StopToken stop, Timestamp, Timestamp) -> boost::asio::awaitable<R> {
    auto self = lock();
    if (!self) co_return R{};
    co_await self->peer_minimum_refresh(std::move(stop));
    co_return R{};
  });
  tasks_->closest_peers_refresh().set_routine([lock](StopToken stop, Timestamp, Timestamp) -> boost::asio::awaitable<R> {
    auto self = lock();
    if (!self) co_return R{};
    co_await self->closest_peers_refresh(std::move(stop));
    co_return R{};
  });
  // The routines read the controller's own clock, which tests move.
  tasks_->ping_validator().set_routine([lock](StopToken, Timestamp, Timestamp) -> boost::asio::awaitable<R> {
    auto self = lock();
    if (!self) co_return R{};
    co_return self->ping_validations(self->now());
  });
  tasks_->relay_management().set_routine([lock](StopToken, Timestamp, Timestamp) -> boost::asio::awaitable<R> {
    auto self = lock();
    if (!self) co_return R{};
    self->relay_management(self->now());
    co_return R{};
  });
  tasks_->private_route_management().set_routine([lock](StopToken, Timestamp, Timestamp) -> boost::asio::awaitable<R> {
    auto self = lock();
    if (!self) co_return R{};
    auto r = co_await self->private_route_management(self->now());
    // The task's error type is a string, so the API error is turned into text here; tick() wraps
    // that text into a ComponentError.
    if (!r) co_return Err(r.error().to_string());
    co_return R{};
  });
}

// Sources given in the options win over a component found in the registry. The result may be null,
// which bootstrap() takes as nothing to ask and not as a failure.
std::shared_ptr<BootstrapSources> PublicInternetRoutingDomainController::bootstrap_sources() const {
  if (options_.bootstrap_sources) return options_.bootstrap_sources;
  auto registry = registry_.lock();
  if (!registry) return nullptr;
  return lookup_component_as<BootstrapSources>(*registry);
}

namespace {

constexpr std::string_view kNetworkResult = "network_result";
// A peer gets one attempt per dial info detail to answer with its own signed peer info, at most this many.
constexpr std::size_t kMaxBootstrapAttempts = 16;

// What the nodes learned from a bootstrap peer must be able to do for this node.
const std::vector<Capability>& bootstrap_capabilities() {
  static const std::vector<Capability> caps = {Capability("RLAY"), Capability("SGNL"), Capability("ROUT"),
                                               Capability("DIAL")};
  return caps;
}

std::string bootstrap_caps_text() {
  std::vector<std::string> parts;
  for (const auto& c : bootstrap_capabilities()) parts.push_back(c.to_string());
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// How the peer is reached: over either routing domain.
FilteredNodeRef bootstrap_contact_ref(const NodeRef& node) {
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet{};
  filter.routing_domain_set.insert(RoutingDomain::LocalNetwork);
  filter.routing_domain_set.insert(RoutingDomain::PublicInternet);
  return FilteredNodeRef(node, filter, Sequencing::PreferOrdered);
}

// Where the searches look: the public internet only.
FilteredNodeRef bootstrap_search_ref(const NodeRef& node) {
  return FilteredNodeRef(node, domain_filter(RoutingDomain::PublicInternet), Sequencing::PreferOrdered);
}

// Tells whether the peer has spoken for itself. A peer registered on the word of a signed TXT
// record has a peer info with no signatures, so this stays false until its own signed one has come
// in.
bool has_signed_peer_info(const NodeRef& node, RoutingDomain domain) {
  return node.operate([&](const BucketEntryLiveState& st) {
    const auto pi = st.peer_info(domain);
    return pi && !pi->signatures.empty();
  });
}

std::string node_ids_text(const PeerInfo& peer) {
  std::vector<std::string> ids;
  for (const auto& id : peer.node_ids) ids.push_back(typed_key_display(id));
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

// One run's bootstrap servers that answered, in order of completion.
struct BootstrappedNodes {
  std::mutex mutex;
  std::vector<NodeRef> refs;
  // Called once, when a peer first answers a search of the run over the network.
  std::function<void()> on_first_answer;
  bool answered = false;
};

// Runs the callback for the first answer of the run and ignores later ones. The tasks of several
// peers may get here together, so the flag is tested and set under the mutex; the callback is
// called after the unlock, so it cannot hold up or block the others.
void note_bootstrap_answer(BootstrappedNodes& out) {
  std::function<void()> first;
  {
    std::lock_guard lock(out.mutex);
    if (out.answered) return;
    out.answered = true;
    first = std::move(out.on_first_answer);
  }
  if (first) first();
}

// The peer must be reached directly and answer with its own signed peer info; then it is asked for
// nodes close to this one and the table's nodes for nodes spread over the key space. The peer's
// reference lands in `out` when it got that far.
boost::asio::awaitable<void> bootstrap_with_peer(std::shared_ptr<RoutingTable> table,
                                                 std::shared_ptr<BootstrapSources> sources, NodeRef node_ref,
                                                 std::size_t attempt_limit,
                                                 std::shared_ptr<const std::set<NodeId>> known_node_ids,
                                                 CryptoKind crypto_kind, RoutingDomain routing_domain,
                                                 std::string log_key, std::shared_ptr<BootstrappedNodes> out) {
  const FilteredNodeRef contact = bootstrap_contact_ref(node_ref);
  auto method = sources->contact_method(contact);
  if (!method) {
    BRISEL_WARN_K(kRtab, log_key, "unable to bootstrap: {}", method.error());
    co_return;
  }
  // Only a direct connection will do: a bootstrap peer that needs a relay or another detour is no
  // help to a node that may not know anyone yet.
  if (method->kind != NodeContactMethodResultKind::Resolved || !method->method ||
      !std::holds_alternative<ContactMethodDirect>(*method->method)) {
    BRISEL_DEBUG_K(kRtab, log_key, "invalid contact method for bootstrap, ignoring peer: {}",
                   node_contact_method_result_debug(*method));
    co_return;
  }
  const DialInfo dial_info = std::get<ContactMethodDirect>(*method->method).target_di;

  // Each question's answer carries the peer's own peer info; its outcome itself is of no use here.
  std::size_t attempts = 0;
  // Tests first and asks afterwards, so a peer whose signed info is already there costs no
  // question. With a limit of 3 it asks at most three times, and the test after the loop judges
  // the third answer. A limit of 0, from a peer without dial infos, leaves just that test.
  while (attempts < attempt_limit) {
    ++attempts;
    if (has_signed_peer_info(node_ref, routing_domain)) break;
    (void)co_await table->find_nodes_close_to_node_ref(crypto_kind, contact, {});
  }
  if (!has_signed_peer_info(node_ref, routing_domain)) {
    BRISEL_DEBUG_K(kRtab, log_key, "bootstrap server is not responding after up to {} attempts; initial dialinfo: {}",
                   attempt_limit, dial_info_to_string(dial_info));
    co_return;
  }

  const auto& caps = bootstrap_capabilities();
  std::size_t close_count = 0;
  auto close = co_await table->find_nodes_close_to_self(crypto_kind, bootstrap_search_ref(node_ref), caps, *known_node_ids);
  // From here on a failed search does not rule the peer out: it has proved itself with its signed
  // info. The counts then stay 0 and the peer still goes into `out`.
  if (!close) {
    BRISEL_DEBUG_K(kRtab, log_key, "failed to find nodes close to self: {}", close.error().to_string());
  } else if (!close->is_value()) {
    BRISEL_DEBUG_K(kRtab, log_key, "{} at {}:{} in bootstrap_with_peer", close->to_string(), __FILE__, __LINE__);
  } else {
    close_count = close->get().size();
    // Noted for a search that returned a value, not for the signed info above, which may have been
    // in the table before this run.
    note_bootstrap_answer(*out);
  }
  BRISEL_DEBUG_K(kNetworkResult, log_key, "bootstrap: found {} nodes close to self for {} in PublicInternet with {}",
                 close_count, crypto_kind.to_string(), bootstrap_caps_text());

  std::size_t wide_count = 0;
  auto wide = co_await table->find_new_nodes_wide(RoutingDomain::PublicInternet, crypto_kind, caps, *known_node_ids);
  if (!wide) {
    BRISEL_DEBUG_K(kRtab, log_key, "failed to find nodes wide: {}", wide.error());
  } else {
    wide_count = wide->size();
  }
  BRISEL_DEBUG_K(kNetworkResult, log_key, "bootstrap: found {} nodes wide for {} in PublicInternet with {}", wide_count,
                 crypto_kind.to_string(), bootstrap_caps_text());

  BRISEL_DEBUG_K(kRtab, log_key, "Bootstrap of {} successful via {} with {} close nodes and {} wide nodes",
                 crypto_kind.to_string(), node_ref.to_string(), close_count, wide_count);
  // Taken after the last co_await, so the lock is never held across a suspension. A peer asked for
  // two crypto kinds has two tasks and can land in the list twice.
  std::lock_guard lock(out->mutex);
  out->refs.push_back(std::move(node_ref));
}

// The answers of one run's sources, in the order they came, each with whether a configured
// bootstrap key vouches for its peers.
struct SourceAnswers {
  std::mutex mutex;
  std::vector<std::pair<Result<std::vector<PeerInfoPtr>, std::string>, bool>> answers;
};

// One source's answer, kept in `out` as it comes; `sources` outlives the question it was asked.
boost::asio::awaitable<void> ask_source([[maybe_unused]] std::shared_ptr<BootstrapSources> sources,
                                        boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> ask,
                                        std::shared_ptr<SourceAnswers> out, bool vouched) {
  // The lock comes after this wait, so a slow source does not keep the others from storing their
  // answers.
  auto answer = co_await std::move(ask);
  std::lock_guard lock(out->mutex);
  out->answers.emplace_back(std::move(answer), vouched);
}

}  // namespace

// One bootstrap run. It sorts the configured entries into dial infos and TXT names, asks the
// sources, picks the usable peers, registers them and contacts them in parallel, and keeps those
// that answered. Having nothing to do, having no sources, being stopped and getting no answer all
// end in success, so the tick goes on and a later one can try again.
boost::asio::awaitable<Result<void, std::string>> PublicInternetRoutingDomainController::bootstrap(StopToken stop) {
  using R = Result<void, std::string>;
  const CryptoKindNeeds needs = compute_crypto_kind_needs();
  if (needs.needs_bootstrap.empty()) co_return R{};
  auto table = routing_table();
  auto registry = registry_.lock();
  if (!registry) log_expect_failed(kOptionUnwrapMessage);
  // Copied because the loop below suspends while it walks the entries, and the config might be
  // exchanged meanwhile.
  const std::vector<std::string> entries = registry->config()->network.routing_table.bootstrap;
  if (entries.empty()) co_return R{};
  auto sources = bootstrap_sources();
  if (!sources) {
    // Nothing in this node can ask the sources yet.
    BRISEL_DEBUG_K(kRtab, log_key_, "Bootstrap error: no bootstrap sources");
    co_return R{};
  }
  RoutingDomainSet public_only;
  public_only.insert(RoutingDomain::PublicInternet);
  table->update_health_state(public_only);

  std::vector<DialInfo> direct_dial_infos;
  std::vector<std::string> txt_names;
  for (const auto& entry : entries) {
    // The conversion decides what an entry is. One that converts gives dial infos; one that does
    // not but contains "://" is logged and dropped; a plain host name falls through to the TXT
    // names.
    auto dial_infos = co_await sources->url_to_dial_info_list(entry);
    if (dial_infos) {
      for (auto& d : *dial_infos) direct_dial_infos.push_back(std::move(d));
    } else if (entry.find("://") != std::string::npos) {
      // A dial-info URL that does not convert is no TXT name either.
      BRISEL_DEBUG_K(kRtab, log_key_, "Bootstrap error: {}", dial_infos.error());
    } else {
      txt_names.push_back(entry);
    }
  }

  // Bootstrap answers are not signed by the sources: at most this many peers a run, first come first.
  constexpr std::size_t kMaxBootstrapPeersPerRun = 32;
  std::set<NodeId> seen;
  std::vector<PeerInfoPtr> accepted;
  // Peers a TXT record names carry no signature of their own: the record's signature by a
  // configured bootstrap key vouches for them. Direct answers must come signed by each peer.
  std::set<NodeId> vouched;
  // Takes over the usable peers of one answer. A peer is passed over when it belongs to another
  // domain, is this node, or shares even one node id with a peer accepted before; hence two
  // sources naming the same peer yield one attempt.
  auto take = [&](const Result<std::vector<PeerInfoPtr>, std::string>& answer, bool signed_record) {
    if (!answer) {
      BRISEL_DEBUG_K(kRtab, log_key_, "Bootstrap error: {}", answer.error());
      return;
    }
    for (const auto& peer : *answer) {
      if (!peer || peer->routing_domain != RoutingDomain::PublicInternet) continue;
      if (std::any_of(peer->node_ids.begin(), peer->node_ids.end(), [&](const NodeId& id) { return seen.contains(id); })) {
        continue;
      }
      if (table->matches_own_node_id(std::vector<NodeId>(peer->node_ids.begin(), peer->node_ids.end()))) {
        BRISEL_DEBUG_K(kRtab, log_key_, "Ignoring own node in bootstrap response");
        continue;
      }
      // With 32 peers accepted, the 33rd and those after it are passed over. Their ids do not
      // enter `seen`, which holds accepted peers alone.
      if (accepted.size() == kMaxBootstrapPeersPerRun) continue;
      for (const auto& id : peer->node_ids) {
        seen.insert(id);
        if (signed_record) vouched.insert(id);
      }
      accepted.push_back(peer);
    }
  };

  // Every source at once: a silent one delays the run by its own time-out only. The answers are
  // taken in the order they come.
  // With bootstrap keys configured only records signed by one of them are taken.
  const bool records_signed = !registry->config()->network.routing_table.bootstrap_keys.empty();
  auto answers = std::make_shared<SourceAnswers>();
  {
    detail::TaskGroup group(co_await boost::asio::this_coro::executor);
    for (const auto& d : direct_dial_infos) {
      BRISEL_DEBUG_K(kRtab, log_key_, "Direct bootstrap with: {}", dial_info_to_string(d));
      group.spawn(ask_source(sources, sources->direct_bootstrap(d), answers, false));
    }
    for (const auto& name : txt_names) {
      BRISEL_DEBUG_K(kRtab, log_key_, "TXT bootstrap with: {}", name);
      group.spawn(ask_source(sources, sources->txt_bootstrap(name), answers, records_signed));
    }
    // A stop during this phase drops the answers that did come in and ends the run, as no peer has
    // been contacted yet. The later wait behaves differently and keeps what it has.
    auto waited = co_await timeout_at_stop_token(stop, group.wait_all());
    if (!waited || stop.stop_requested()) {
      group.cancel_all();
      co_return R{};
    }
  }
  {
    std::lock_guard lock(answers->mutex);
    for (const auto& [answer, signed_record] : answers->answers) take(answer, signed_record);
  }

  // Peers from the last run go before new ones are tried. If this run is stopped or nobody
  // answers, the list stays empty until a run succeeds.
  with_detail([](const RoutingDomainDetail& d) { d.clear_bootstrap_peers(); });
  Timestamp expected = 0;
  // Zero means no bootstrap is under way. Only the first of several runs in a row sets the time
  // and logs the line; the exchange fails for the others. If runs begin at 10 s and 40 s and the
  // second succeeds at 45 s, the log reports 35 s.
  if (bootstrap_started_ts_.compare_exchange_strong(expected, now())) {
    BRISEL_INFO_K(kRtab, log_key_, "Waiting for bootstrap...");
  }

  auto bootstrapped = std::make_shared<BootstrappedNodes>();
  // A node that published its peer info before and fell back to needing a bootstrap lost its peers,
  // most often to an outage it may not have noticed: its peers then hold it dead, as it holds them,
  // and nothing of its own changed to tell them otherwise. Once a peer the bootstrap names answers
  // over the network (a source's list alone proves nothing: a TXT record may come from the cache),
  // that counts as a change of its own network: the peers the searches find revive in its table as
  // their peer infos come in, and each that it asks takes its renewed peer info and revives it.
  // The routing table renews once for each fall, not on every run while the node stays short.
  if (published_peer_info()) {
    bootstrapped->on_first_answer = [table] {
      table->own_network_returned(RoutingDomain::PublicInternet, RoutingTable::OwnNetworkReturn::Bootstrap);
    };
  }
  if (accepted.empty()) {
    BRISEL_DEBUG_K(kRtab, log_key_, "No peers suitable for bootstrap");
  } else {
    std::vector<std::string> peer_texts;
    for (const auto& peer : accepted) peer_texts.push_back(debug_form(*peer));
    BRISEL_DEBUG_K(kRtab, log_key_, "Bootstrap peers: [{}]", fmt::join(peer_texts, ", "));
    // Nodes already known are not counted as found.
    auto known_node_ids = std::make_shared<std::set<NodeId>>();
    // Taken before any peer of this run is registered, so a server just learned of is not counted
    // among the known nodes. All tasks of the run share this one set.
    const EntrySnapshotSetPtr known = table->take_entry_snapshot(now(), BucketEntryState::Initial);
    for (const auto& s : *known) {
      for (const auto& id : s.node_ids) known_node_ids->insert(id);
    }
    detail::TaskGroup group(co_await boost::asio::this_coro::executor);
    for (const auto& peer : accepted) {
      std::vector<CryptoKind> kinds;
      for (const auto& k : needs.needs_bootstrap) {
        // Kinds that this node needs and the peer has an id for; a peer with none of them is not
        // even registered.
        if (typed_key_group_get(peer->node_ids, k)) kinds.push_back(k);
      }
      if (kinds.empty()) continue;
      BRISEL_DEBUG_K(kRtab, log_key_, "Attempting bootstrap: {}", node_ids_text(*peer));
      // Registration and one bootstrap task per kind.
      std::vector<std::string> details;
      for (const auto& d : peer->node_info.dial_info_detail_list) details.push_back(debug_form(d));
      BRISEL_TRACE_K(kRtab, log_key_, "--- bootstrapping {} with [{}]", node_ids_text(*peer), fmt::join(details, ", "));
      // One attempt for each dial info, up to the cap: 3 dial infos give 3 attempts, 20 give 16.
      const std::size_t attempt_limit = std::min(peer->node_info.dial_info_detail_list.size(), kMaxBootstrapAttempts);
      // One matching id is enough, because take() adds the ids of a vouched peer together.
      const bool vouched_for = std::any_of(peer->node_ids.begin(), peer->node_ids.end(),
                                           [&](const NodeId& id) { return vouched.contains(id); });
      auto ref = table->register_node_with_peer_info(peer, vouched_for);
      if (!ref) {
        BRISEL_ERROR_K(kRtab, log_key_, "failed to register bootstrap peer info: {}", ref.error());
        continue;
      }
      for (const auto& kind : kinds) {
        group.spawn(bootstrap_with_peer(table, sources, ref->node_ref, attempt_limit, known_node_ids, kind,
                                        peer->routing_domain, std::string(log_key_), bootstrapped));
      }
    }
    // A stop leaves the unfinished ones behind (they hold only what they share with this run); the
    // run goes on with the servers that answered so far.
    auto waited = co_await timeout_at_stop_token(stop, group.wait_all());
    if (!waited || stop.stop_requested()) group.cancel_all();
  }
  std::vector<NodeRef> nodes;
  {
    std::lock_guard lock(bootstrapped->mutex);
    // Copied under the lock because tasks left behind by a stop still share this object and may
    // add to it.
    nodes = bootstrapped->refs;
  }
  if (nodes.empty()) {
    BRISEL_DEBUG_K(kRtab, log_key_, "No external bootstrap peers");
    // Leaves bootstrap_started_ts_ set, so the wait goes on and the next run does not announce
    // itself again.
    co_return R{};
  }
  std::vector<std::string> refs;
  std::string listed;
  for (const auto& ref : nodes) {
    refs.push_back(ref.to_string());
    listed += fmt::format("\n    {},", ref.debug_string());
  }
  BRISEL_DEBUG_K(kRtab, log_key_, "External bootstrap peers: [{}\n]", listed);
  // A server is kept only while the peer info it now holds names a node the sources reported.
  std::set<NodeId> reported;
  for (const auto& peer : accepted) reported.insert(peer->node_ids.begin(), peer->node_ids.end());
  for (const auto& ref : nodes) {
    const auto current = ref.operate(
        [](const BucketEntryLiveState& st) { return st.peer_info(RoutingDomain::PublicInternet); });
    if (!current || std::none_of(current->node_ids.begin(), current->node_ids.end(),
                                 [&](const NodeId& id) { return reported.contains(id); })) {
      continue;
    }
    with_detail([&](const RoutingDomainDetail& d) { d.add_bootstrap_peer(ref); });
  }
  co_await table->flush();
  table->update_health_state(public_only);
  // Reads the start time and sets it back to zero in one step, so the finish is logged once and
  // the next bootstrap begins a new wait.
  const Timestamp began = bootstrap_started_ts_.exchange(0);
  if (began != 0) {
    const Timestamp t = now();
    // Guards the unsigned subtraction: if the clock was set back meanwhile, the duration shows as
    // 0 and not as a huge number.
    BRISEL_INFO_K(kRtab, log_key_, "Bootstrap finished in {} via {}", format_duration(t > began ? t - began : 0),
                  fmt::join(refs, ","));
  }
  co_return R{};
}


// Runs relay management as soon as a commit touches something it depends on, without waiting for
// the next tick. The state is computed anew, since the event tells what changed but not where the
// domain stands now.
boost::asio::awaitable<void> PublicInternetRoutingDomainController::on_routing_domain_commit(
    const RoutingDomainCommitEvent& event) {
  if (event.routing_domain != RoutingDomain::PublicInternet) co_return;
  if (!event.confirmed_changed && !event.dial_info_changed && !event.relays_changed) co_return;
  const RoutingDomainState state = compute_domain_state();
  // The same condition as in tick(), negated; the two must be changed together.
  if (state.inbound_stage < RoutingDomainInboundStage::NeedsRelays || !(state.relays_required || state.has_relays)) {
    co_return;
  }
  auto tasks = tasks_;
  auto r = co_await tasks->relay_management().tick();
  if (!r) BRISEL_WARN_K(kRtab, log_key_, "[PublicInternet] relay_management tick failed: {}", r.error());
}

// Starts the tasks that a newly published peer info makes possible. An event without a peer info
// means it was taken back, and nothing starts. Bootstrap and relay management are not run from
// here.
boost::asio::awaitable<void> PublicInternetRoutingDomainController::on_peer_info_change(const PeerInfoChangeEvent& event) {
  if (event.routing_domain != RoutingDomain::PublicInternet || !event.peer_info) co_return;
  const RoutingDomainState state = compute_domain_state();
  const CryptoKindNeeds needs = compute_crypto_kind_needs();
  auto tasks = tasks_;
  using Stage = RoutingDomainOutboundStage;
  // Unlike in tick(), a failing task is logged and the next one still runs, as an event handler
  // has no caller to return the error to.
  auto run = [this](Task& task, std::string_view what) -> boost::asio::awaitable<void> {
    auto r = co_await task.tick();
    if (!r) BRISEL_WARN_K(kRtab, log_key_, "[PublicInternet] {} tick failed: {}", what, r.error());
  };
  if (state.outbound_stage >= Stage::NeedsPublishedPeerInfo && !needs.needs_peer_minimum_refresh.empty()) {
    co_await run(tasks->peer_minimum_refresh(), "peer_minimum_refresh");
  }
  if (state.outbound_stage >= Stage::NeedsMoreTestedNodes) {
    co_await run(tasks->closest_peers_refresh(), "closest_peers_refresh");
  }
  if (state.outbound_stage >= Stage::NeedsPublishedPeerInfo) co_await run(tasks->ping_validator(), "ping_validator");
  if (state.outbound_stage >= Stage::NeedsSafetyRoutes) {
    co_await run(tasks->private_route_management(), "private_route_management");
  }
}

// ---- LocalNetwork ----

LocalNetworkRoutingDomainController::LocalNetworkRoutingDomainController(const BriselComponentRegistry& registry,
                                                                         RoutingDomainsOptions options)
    : RoutingDomainControllerCommon(registry, RoutingDomain::LocalNetwork, std::move(options)),
      ping_validator_task_(std::make_shared<TickTask<std::string>>(
          make_tick_task<std::string>(local_network_ping_validator_task_spec(), options_.task_clock))) {}

// The local network needs no bootstrap, so its outbound side knows two stages: ready when the
// network is usable and up, Invalid otherwise. As on the public internet, a missing network_is_up
// hook counts as up.
RoutingDomainState LocalNetworkRoutingDomainController::compute_domain_state() const {
  RoutingDomainState s = read_domain_state();
  const bool up = !options_.network_is_up || options_.network_is_up();
  s.outbound_stage = s.usable && up ? RoutingDomainOutboundStage::ReadyToOperate : RoutingDomainOutboundStage::Invalid;
  s.inbound_ready = s.inbound_stage == RoutingDomainInboundStage::ReadyToPublish && published_peer_info() != nullptr;
  s.outbound_ready = s.outbound_stage == RoutingDomainOutboundStage::ReadyToOperate;
  return s;
}

DomainReadiness LocalNetworkRoutingDomainController::domain_state_summary() const {
  const RoutingDomainState s = compute_domain_state();
  // The routing table counts the local network's inbound side ready once it can publish, before
  // anything is published.
  return DomainReadiness{s.entry_summary, s.low_water_mark, s.inbound_stage == RoutingDomainInboundStage::ReadyToPublish,
                         s.outbound_ready};
}

std::vector<ContactMethod> LocalNetworkRoutingDomainController::contact_methods(const ContactMethodRequest& request) const {
  return local_network_contact_methods(request, log_key_);
}

void LocalNetworkRoutingDomainController::install_routines() {
  std::weak_ptr<RoutingDomainControllerCommon> weak = self_;
  using R = Result<void, std::string>;
  // The time comes from the task, which runs on options_.task_clock. The public internet routine
  // takes self->now() instead, so a test that moves just one of the two clocks affects them
  // differently.
  ping_validator_task_->set_routine([weak](StopToken, Timestamp, Timestamp now) -> boost::asio::awaitable<R> {
    auto self = std::static_pointer_cast<LocalNetworkRoutingDomainController>(weak.lock());
    if (!self) co_return R{};
    ping_reliability(*self->routing_table(), RoutingDomain::LocalNetwork, now);
    co_return R{};
  });
}

// There are no event subscriptions for this domain, so starting means publishing if the domain is
// ready, and stop() has just that to undo.
boost::asio::awaitable<ComponentResult> LocalNetworkRoutingDomainController::start() {
  publish_peer_info();
  co_return ComponentResult{};
}

boost::asio::awaitable<void> LocalNetworkRoutingDomainController::stop() {
  unpublish_peer_info();
  co_return;
}

boost::asio::awaitable<ComponentResult> LocalNetworkRoutingDomainController::tick() {
  const RoutingDomainState state = compute_domain_state();
  // compute_domain_state() gives Invalid or ReadyToOperate here, so this check lets the pings run
  // only while the network is usable and up.
  if (state.outbound_stage < RoutingDomainOutboundStage::NeedsPublishedPeerInfo) co_return ComponentResult{};
  auto task = ping_validator_task_;
  auto r = co_await task->tick();
  if (!r) co_return Err(ComponentError::message(r.error()));
  co_return ComponentResult{};
}

boost::asio::awaitable<void> LocalNetworkRoutingDomainController::cancel_tasks() {
  BRISEL_DEBUG_K(kRtab, log_key_, "stopping LocalNetwork ping_validator tasks");
  auto task = ping_validator_task_;
  auto r = co_await task->stop();
  if (!r) BRISEL_WARN_K(kRtab, log_key_, "ping_validator_local_network_task not stopped: {}", r.error());
}

// ---- the factory ----

RoutingDomainControllerFactory routing_domain_controller_factory(RoutingDomainsOptions options) {
  // The options are copied into the factory and again into each controller it makes, so the
  // controllers do not share an options object. Any domain other than PublicInternet gets the
  // local network controller.
  return [options](const BriselComponentRegistry& registry, RoutingDomain domain) -> RoutingDomainControllerPtr {
    std::shared_ptr<RoutingDomainControllerCommon> controller;
    if (domain == RoutingDomain::PublicInternet) {
      controller = std::make_shared<PublicInternetRoutingDomainController>(registry, options);
    } else {
      controller = std::make_shared<LocalNetworkRoutingDomainController>(registry, options);
    }
    // Can be set only now that a shared pointer owns the object. Being weak, it does not keep the
    // controller alive by itself. Until it is set, edit() would hand out editors whose commits are
    // dropped.
    controller->self_ = controller;
    // Comes after self_ is set because the routines copy that pointer. Installed earlier, they
    // would hold an empty one, and every task run would end at once without doing its work.
    if (auto pi = std::dynamic_pointer_cast<PublicInternetRoutingDomainController>(controller)) {
      pi->install_routines();
    } else if (auto ln = std::dynamic_pointer_cast<LocalNetworkRoutingDomainController>(controller)) {
      ln->install_routines();
    }
    return controller;
  };
}

}  // namespace brisel
