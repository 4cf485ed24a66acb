/*
 * Decides whether the node's dial info needs confirming and, for the public internet, discovers it
 * and enters the outcome in the routing domain. needs_dial_info_confirmation collects the inputs
 * and leaves the verdict to a function without side effects. The public confirmation asks it
 * first, groups protocols that share a local port, runs one discovery per group, and spreads each
 * result over the group's protocols. The next check time and the failure counts in confirm_ are
 * shared between calls and guarded by its mutex, which is not held across a co_await.
 */
#include "brisel-core/src/network_manager/native/confirm_dial_info.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/network_manager/async_queue.hpp"
#include "brisel-core/src/network_manager/native/native_network.hpp"
#include "brisel-core/src/routing_table/tasks/route_tests.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace asio = boost::asio;

namespace {

// Ten seconds, in the microseconds of confirm_now.
constexpr std::uint64_t kConfirmHoldOffUs = 10'000'000;
// Four BRS0 peers are too few to start a public confirmation, five are enough.
constexpr std::uint64_t kConfirmMinPeers = 5;

}  // namespace

// Works on its arguments alone, so the same inputs give the same answer.
bool needs_dial_info_confirmation_decision(RoutingDomain domain, const ConfirmationInputs& in) {
  using S = DialInfoConfirmationStage;
  // The local network depends on its stage only; relays, peer count and check time play no part.
  if (domain == RoutingDomain::LocalNetwork) return in.stage == S::NeedsDialInfoConfirmation;
  // A node that must be reached through an inbound relay has no public dial info to confirm.
  if (in.require_inbound_relay) return false;
  // An absent peer count is treated as too few peers.
  const bool enough_peers = in.brs0_peer_count && *in.brs0_peer_count >= kConfirmMinPeers;
  switch (in.stage) {
    case S::Invalid:
    case S::Unusable:
      return false;
    case S::NeedsDialInfoConfirmation:
      return enough_peers;
    case S::NeedsRelays:
    case S::ReadyToPublish:
      // Past the first confirmation, another one is due only while the node's own peer info still
      // lacks dial info.
      if (in.own_peer_info_has_dial_info) return false;
      // The comparison is strict, so a check set for 15,000,000 is held back at 14,999,999 and may
      // run at 15,000,000.
      if (in.next_public_dial_info_check > in.now) return false;
      return enough_peers;
  }
  return false;
}

LowLevelProtocolType low_level_protocol_of(ProtocolType protocol) {
  // WS runs over TCP and so shares its low-level type, which lets the two fall into one port
  // group.
  return protocol == ProtocolType::UDP ? LowLevelProtocolType::UDP : LowLevelProtocolType::TCP;
}

// Groups the inbound protocols by address type, low-level protocol and local port. TCP and WS on
// IPv4 port 5150 give one entry holding TCP then WS, while UDP on 5150 gets its own.
SharedPortProtocols make_shared_port_protocols(
    const AddressTypeSet& family_global, const ProtocolTypeSet& inbound, const std::vector<DialInfoDetail>& static_details,
    const std::map<std::pair<ProtocolType, AddressType>, SocketAddress>& preferred_local_addresses) {
  SharedPortProtocols out;
  for (AddressType at : {AddressType::IPV6, AddressType::IPV4}) {
    if (!family_global.contains(at)) continue;
    // The order matters: the first protocol of a group is the one discovery runs with, so TCP
    // comes before WS.
    for (ProtocolType pt : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
      if (!inbound.contains(pt)) continue;
      // A protocol and address type that already has static dial info needs no discovery.
      const bool covered = std::any_of(static_details.begin(), static_details.end(), [&](const DialInfoDetail& d) {
        return dial_info_protocol_type(d.dial_info) == pt &&
               canonical_address(dial_info_socket_address(d.dial_info).address).type == at;
      });
      if (covered) continue;
      auto it = preferred_local_addresses.find({pt, at});
      // Without a preferred local address there is no port to discover, so the pair is left out.
      if (it == preferred_local_addresses.end()) continue;
      out[{at, low_level_protocol_of(pt), it->second.port}].push_back(pt);
    }
  }
  return out;
}

// Adds the dial info found for one group, then the same external address for the other protocols
// on that port.
void expand_shared_port_dial_info(std::vector<DialInfoDetail>& detected, const SharedPortProtocols& shared,
                                  const DetectionResult& result, const std::string& ws_path) {
  // Behind a symmetric NAT no dial info is added, though the caller still counts the external
  // address types of the result.
  if (result.ddi.symmetric_nat()) return;
  const DialInfoDetail& detail = *result.ddi.detected;
  detected.push_back(detail);
  const SocketAddress& s = dial_info_socket_address(detail.dial_info);
  // The lookup uses the local port from the config, not the external one. With local 5150 mapped
  // to external 40000, the group is found under 5150 and the added entries carry 40000.
  auto it = shared.find({canonical_address(s.address).type, low_level_protocol_of(dial_info_protocol_type(detail.dial_info)),
                         result.config.port});
  if (it == shared.end() || it->second.size() < 2) return;
  // Starts at 1 because the first protocol's detail was pushed above. The others keep its class,
  // as they share its port mapping.
  for (std::size_t i = 1; i < it->second.size(); ++i) {
    detected.push_back(DialInfoDetail{detail.class_, make_discovery_dial_info(s, it->second[i], ws_path)});
  }
}

std::string address_type_set_text(const AddressTypeSet& set) {
  std::string names;
  for (AddressType t : {AddressType::IPV6, AddressType::IPV4}) {
    if (!set.contains(t)) continue;
    if (!names.empty()) names += " | ";
    names += address_type_name(t);
  }
  return "EnumSet(" + names + ")";
}

// ---- The native network's confirmation tasks ------------------------------------------------------

std::shared_ptr<RoutingDomainsConfirmationAPI> NativeNetwork::confirmation_domains() const {
  // An instance given in the options takes precedence over the registered component.
  if (options_.confirmation_domains) return options_.confirmation_domains;
  return lookup_component_as<RoutingDomainsConfirmationAPI>(registry());
}

// The hold-off is set and checked with this one clock, so the two times can be compared.
std::uint64_t NativeNetwork::confirm_now() const { return options_.monotonic_clock ? options_.monotonic_clock() : steady_clock_micros(); }

// A check time of zero lifts the hold-off, and empty counts mean that three failures in a row are
// needed again before unpublishing.
void NativeNetwork::reset_confirmation_state() {
  std::lock_guard lock(confirm_->mutex);
  confirm_->next_public_dial_info_check = 0;
  confirm_->dial_info_failure_counts.clear();
}

bool NativeNetwork::needs_dial_info_confirmation(RoutingDomain domain) {
  const auto domains = confirmation_domains();
  // Without a routing domain that can report its stage, there is nothing to confirm for.
  if (!domains) return false;
  ConfirmationInputs in;
  in.stage = domains->inbound_stage(domain);
  in.require_inbound_relay = registry().config()->network.privacy.require_inbound_relay;
  // These inputs are read for the public internet only; the local network's decision does not look
  // at them.
  if (domain == RoutingDomain::PublicInternet) {
    in.brs0_peer_count = domains->peer_count(domain, CRYPTO_KIND_BRS0);
    in.own_peer_info_has_dial_info = domains->own_peer_info_has_dial_info(domain);
    // Taken after the calls into the routing domains, so the mutex is not held during them.
    std::lock_guard lock(confirm_->mutex);
    in.next_public_dial_info_check = confirm_->next_public_dial_info_check;
    in.now = confirm_now();
  }
  return needs_dial_info_confirmation_decision(domain, in);
}

// Runs no discovery: when the stage asks for confirmation, the domain is simply marked confirmed.
asio::awaitable<Result<void, std::string>> NativeNetwork::confirm_local_network_dial_info() {
  auto guard = co_await interfaces_lock_.read();
  if (!needs_dial_info_confirmation(RoutingDomain::LocalNetwork)) co_return Result<void, std::string>{};
  auto editor = routing_domains()->edit(RoutingDomain::LocalNetwork);
  editor->set_confirmed(true);
  editor->commit();
  co_return Result<void, std::string>{};
}

// Returns an error only when there is no network state. Being offline or failing to discover
// anything is a normal outcome and returns success.
asio::awaitable<Result<void, std::string>> NativeNetwork::confirm_public_internet_dial_info(StopToken stop,
                                                                                            std::uint64_t tick_now) {
  // Held until the coroutine returns, across the discoveries too.
  auto guard = co_await interfaces_lock_.read();
  constexpr RoutingDomain kPI = RoutingDomain::PublicInternet;
  if (!needs_dial_info_confirmation(kPI)) co_return Result<void, std::string>{};
  // With neither an option nor a registered online-state component, the node counts as online. An
  // offline return leaves the failure count and check time as they were.
  const bool offline = options_.public_internet_offline
                           ? options_.public_internet_offline()
                           : [&] {
                               auto online = lookup_component_as<OnlineStateAPI>(registry());
                               return online && online->domain_is_offline(kPI);
                             }();
  if (offline) {
    BRISEL_DEBUG("net", "Skipping dial-info confirmation (offline detected)");
    co_return Result<void, std::string>{};
  }
  // pc and static_details below refer into this state, so the pointer has to live as long as they
  // are used.
  const NetworkStatePtr state = network_state();
  if (!state) co_return Err(std::string("should not be doing public dial info confirmation before we have an initial network state"));
  const ProtocolConfig& pc = state->protocol_config;
  const std::vector<DialInfoDetail>& static_details = state->routing_domain_network_state.at(kPI).static_dial_info_details;
  std::map<std::pair<ProtocolType, AddressType>, SocketAddress> preferred;
  for (ProtocolType pt : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    for (AddressType at : {AddressType::IPV6, AddressType::IPV4}) {
      // Pairs without an address stay out of the map, and make_shared_port_protocols then skips
      // them.
      if (auto s = get_preferred_local_address(pt, at)) preferred[{pt, at}] = *s;
    }
  }
  const SharedPortProtocols shared =
      make_shared_port_protocols(pc.family_global, pc.inbound_protocols, static_details, preferred);
  const std::string ws_path = registry().config()->network.protocol.ws.path;

  const auto domains = confirmation_domains();
  // Read before the edit below sets a new configuration.
  const RoutingDomainNetworkConfig previous = domains->network_config(kPI);
  // Names every globally available address type for now; a success narrows this to the types that
  // discovery saw from outside.
  const RoutingDomainNetworkConfig announced{pc.outbound_protocols, pc.inbound_protocols, pc.family_global,
                                             pc.public_internet_capabilities};
  {
    auto editor = routing_domains()->edit(kPI);
    editor->setup_network(announced);
    editor->commit();
  }

  std::shared_ptr<DiscoveryNetworkAPI> network = options_.discovery_network;
  if (!network) network = lookup_component_as<DiscoveryNetworkAPI>(registry());
  AddressTypeSet external_address_types;
  std::map<DiscoveryContextConfig, DetectionResult> results;
  bool stopped = false;
  // With no discovery network or nothing to discover, external_address_types stays empty and the
  // run counts as a failure.
  if (network && !shared.empty()) {
    // All discoveries run side by side; their results arrive as they end.
    auto queue = std::make_shared<AsyncQueue<std::optional<DetectionResult>>>();
    detail::TaskGroup group(co_await asio::this_coro::executor);
    const std::vector<Address> interface_addresses = listed_interface_addresses();
    std::size_t outstanding = 0;
    for (const auto& [key, protocols] : shared) {
      DiscoveryContextParams p;
      p.network = network;
      p.igd_manager = options_.igd_manager;
      // One protocol stands for the whole group. The group is never empty, since its entry is
      // created by adding a protocol.
      p.config = DiscoveryContextConfig{std::get<2>(key), protocols.front(), std::get<0>(key)};
      p.intf_addrs = interface_addresses;
      p.ws_path = ws_path;
      p.restricted_nat_retries = builtin_internal_config().network.restricted_nat_retries;
      p.stop_token = stop;
      auto ctx = std::make_shared<DiscoveryContext>(std::move(p));
      ++outstanding;
      // The lambda captures nothing and takes its objects as parameters, because those are kept in
      // the coroutine frame while captures would vanish with the temporary lambda at the first
      // suspension.
      group.spawn([](std::shared_ptr<DiscoveryContext> c,
                     std::shared_ptr<AsyncQueue<std::optional<DetectionResult>>> q) -> asio::awaitable<void> {
        std::optional<DetectionResult> r;
        try {
          r = co_await c->discover();
        } catch (const boost::system::system_error&) {
          co_return;
        }
        // An empty result is pushed too, so a discovery that found nothing still lowers
        // `outstanding`.
        q->push(std::move(r));
      }(std::move(ctx), queue));
    }
    while (outstanding > 0) {
      auto next = co_await timeout_at_stop_token(stop, queue->pop());
      // An empty outer layer ends the wait as stopped. An empty innermost value, tested further
      // down, only means that one discovery had no result.
      if (!next || !*next) {
        BRISEL_DEBUG("net", "Stopped public internet dial info detection");
        stopped = true;
        break;
      }
      --outstanding;
      if (auto& r = **next) {
        for (AddressType t : {AddressType::IPV6, AddressType::IPV4}) {
          if (r->external_address_types.contains(t)) external_address_types.insert(t);
        }
        // Keyed by config, so the dial info is later added in config order, whichever discovery
        // ended first. The address types are read above, before the result is moved.
        results[r->config] = std::move(*r);
      }
    }
    // One pass through the executor gives a task that has just pushed its result a chance to
    // return before it is cancelled.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    group.cancel_all();
    // Waits for the tasks to end before the group goes out of scope.
    co_await group.finish_all();
    queue->close();
  }

  bool success = false;
  std::vector<DialInfoDetail> detected;
  // A stopped run drops the results it had already collected.
  if (!stopped) {
    for (const auto& [config, result] : results) expand_shared_port_dial_info(detected, shared, result, ws_path);
    const std::uint64_t now = confirm_now();
    // Guards the unsigned subtraction: a tick_now of 150 against a clock of 100 gives 0 instead of
    // a huge duration.
    const std::uint64_t elapsed = now > tick_now ? now - tick_now : 0;
    // One external address type is enough for success, even when no dial info was found, as behind
    // symmetric NATs.
    if (!external_address_types.empty()) {
      BRISEL_DEBUG("net", "DialInfo discovery finished in {} with address_types {}", format_duration(elapsed),
                   address_type_set_text(external_address_types));
      success = true;
    } else {
      BRISEL_DEBUG("net", "DialInfo discovery failed in {}, trying again, got no external address types",
                   format_duration(elapsed));
    }
  }

  auto editor = routing_domains()->edit(kPI);
  if (success) {
    {
      std::lock_guard lock(confirm_->mutex);
      // Clears the count so that only failures in a row add up.
      confirm_->dial_info_failure_counts.erase(kPI);
    }
    editor->setup_network(RoutingDomainNetworkConfig{pc.outbound_protocols, pc.inbound_protocols, external_address_types,
                                                     pc.public_internet_capabilities});
    // The old details are cleared before the static and the detected ones go in, so those of an
    // earlier discovery do not linger.
    editor->clear_dial_info_details(std::nullopt, std::nullopt);
    for (const auto& d : static_details) editor->add_dial_info_detail(d);
    for (const auto& d : detected) editor->add_dial_info_detail(d);
    editor->set_confirmed(true);
    editor->commit();
    // Comes after the commit, so that the peer info published is the one with the new details.
    routing_domains()->publish_peer_info(kPI);
    std::lock_guard lock(confirm_->mutex);
    const std::uint64_t now = confirm_now();
    // Stops at the largest value instead of wrapping: five below the maximum plus the hold-off
    // would wrap to 9,999,994, a time long past.
    confirm_->next_public_dial_info_check =
        now > std::numeric_limits<std::uint64_t>::max() - kConfirmHoldOffUs ? std::numeric_limits<std::uint64_t>::max()
                                                                             : now + kConfirmHoldOffUs;
    co_return Result<void, std::string>{};
  }
  editor->setup_network(previous);
  std::uint64_t n = 0;
  {
    std::lock_guard lock(confirm_->mutex);
    // The count starts at zero, so the first failure gives 1.
    n = ++confirm_->dial_info_failure_counts[kPI];
  }
  // The first and second failure in a row return before the unpublishing below; the third goes on
  // to it.
  if (n <= 2) {
    BRISEL_DEBUG("net", "DialInfo confirmation failed {} time(s) consecutively for PublicInternet, will retry before unpublishing",
                 n);
    co_return Result<void, std::string>{};
  }
  BRISEL_DEBUG("net", "DialInfo confirmation failed {} times consecutively for PublicInternet, unpublishing peer info", n);
  editor->set_confirmed(false);
  editor->commit();
  domains->unpublish_peer_info(kPI);
  co_return Result<void, std::string>{};
}

}  // namespace brisel
