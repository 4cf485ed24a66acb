/*
 * Drives the node between detached and attached. The application only sets a wish flag; a periodic
 * tick runs the maintainer, which compares that flag with the current state and starts, grades,
 * restarts or tears down the attachment. Each state change passes through one of two update
 * methods, both ending in a publish step that stores the record, releases the inner mutex and then
 * tells the application. Two startup locks frame the lifecycle: one for initialisation, and one
 * for attaching, which closes first at shutdown and makes the maintainer detach.
 */
#include "brisel-core/src/attachment_manager/attachment_manager.hpp"

#include <limits>

#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/network_manager/network_manager_attachment_api.hpp"
#include "brisel-core/src/routing_table/routing_table_attachment_api.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor_attachment_api.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/malloc_arenas.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/sleep.hpp"

namespace brisel {
namespace {

constexpr std::string_view kAttachmentManagerTarget = "attach";
constexpr std::uint32_t kPreTerminatePollMs = 100;

// Timestamps are unsigned, so a clock that stands still or steps back yields 0 instead of a huge
// duration.
TimestampDuration since(Timestamp now, Timestamp then) { return now > then ? now - then : 0; }

// Coroutine bodies take their state by value, so that no lambda capture has to outlive its call.
boost::asio::awaitable<Result<void, std::string>> maintainer_routine(BriselComponentRegistry registry) {
  auto self = registry.attachment_manager();
  // The time is read once as the routine starts; the maintainer tests the bind retry deadline
  // against this one value for its whole run.
  co_await self->attachment_maintainer(self->now());
  co_return Result<void, std::string>{};
}

boost::asio::awaitable<void> interval_body(BriselComponentRegistry registry) {
  co_await registry.attachment_manager()->tick_and_log();
}

boost::asio::awaitable<void> ready_event_body(BriselComponentRegistry registry) {
  registry.attachment_manager()->on_routing_domain_ready();
  co_return;
}

}  // namespace

AttachmentManager::AttachmentManager(const BriselComponentRegistry& registry)
    : AttachmentManager(registry, AttachmentManagerOptions{}) {}

// The later initialisers read options_, not the moved-from parameter, so options_ has to be
// declared before the task and the calculator.
AttachmentManager::AttachmentManager(const BriselComponentRegistry& registry, AttachmentManagerOptions options)
    : BriselComponent(registry),
      options_(std::move(options)),
      attachment_maintainer_task_(TickTask<std::string>::new_ms(
          "attachment_maintainer_task", kAttachmentTickPeriodMs,
          options_.clock ? MonotonicClock(options_.clock) : MonotonicClock{})),
      level_calculator_(
          [this]() -> std::shared_ptr<const RoutingTableHealthSource> {
            // The table is looked up anew for each calculation, so the calculator can be built
            // before the routing table exists.
            return lookup_component_as<RoutingTableAttachmentAPI>(this->registry());
          },
          options_.calculator_clock ? options_.calculator_clock : AttachmentLevelCalculator::Clock(get_raw_timestamp)) {
  inner_.started_ts = now();
}

AttachmentManager::~AttachmentManager() = default;

// Every duration in this class is a difference of two now() values. The calculator has a clock of
// its own, and the two must not be mixed.
Timestamp AttachmentManager::now() const { return options_.clock ? options_.clock() : get_monotonic_timestamp(); }

std::vector<LogFacility> AttachmentManager::log_facilities() const {
  return {LogFacility{std::string(kAttachmentManagerTarget), {}}};
}

// ---- lifecycle ----

boost::asio::awaitable<ComponentResult> AttachmentManager::init() {
  auto guard = startup_context_.initialize_lock->startup();
  if (!guard) co_return Err(ComponentError::message(fmt::format("{}", guard.error())));
  guard->commit();
  co_return ComponentResult{};
}

boost::asio::awaitable<ComponentResult> AttachmentManager::post_init() {
  const std::string key(log_key());
  BRISEL_DEBUG_K(kAttachmentManagerTarget, key, "starting attachment maintainer task");
  // The routine has to be in place before the interval below can deliver a first tick.
  attachment_maintainer_task_.set_routine(
      [this](StopToken, Timestamp, Timestamp) { return maintainer_routine(registry()); });

  auto subscription = event_bus().subscribe<RoutingDomainReadyEvent>(
      [this](std::shared_ptr<const RoutingDomainReadyEvent>) { return ready_event_body(registry()); });
  {
    std::lock_guard lock(mutex_);
    inner_.ready_subscription = subscription;
  }

  // Taken only once the routine and the subscription are set up. Until this lock counts as
  // started, attach() returns false.
  auto guard = startup_context_.attachment_lock->startup();
  if (!guard) co_return Err(ComponentError::message(fmt::format("{}", guard.error())));
  guard->commit();

  // With the option off, nothing here starts ticks, and the owner has to call tick() for any
  // attaching or detaching to happen.
  if (options_.start_tick_interval) {
    auto handle = interval("attachment maintainer tick", kAttachmentTickPeriodMs, true,
                           [this]() { return interval_body(registry()); });
    // Declared outside the locked block, so that a replaced handle is destroyed after the mutex is
    // released.
    std::optional<IntervalStop> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(inner_.tick_interval, std::move(handle));
    }
  }
  co_return ComponentResult{};
}

boost::asio::awaitable<void> AttachmentManager::pre_terminate() {
  // Shutting this lock down comes first: it turns away further attach() calls, and the
  // maintainer's enter() fails, which sends its next run into the teardown branch.
  auto guard = co_await startup_context_.attachment_lock->shutdown();
  if (!guard) panic(kAttachmentManagerTarget, "should be initialized");

  // The teardown is done by the maintainer on a tick, so the interval must still be running here;
  // stopping it before this loop could leave the state short of Detached for good.
  while (attachment_state() != AttachmentState::Detached) {
    if (options_.poll_sleep) {
      co_await options_.poll_sleep(kPreTerminatePollMs);
    } else {
      co_await sleep(kPreTerminatePollMs);
    }
  }

  // The handles are moved out under the mutex and used after it is released, because a tick in
  // progress needs the same mutex to finish.
  std::optional<EventBusSubscription> subscription;
  std::optional<IntervalStop> tick_interval;
  {
    std::lock_guard lock(mutex_);
    subscription = std::exchange(inner_.ready_subscription, std::nullopt);
    tick_interval = std::exchange(inner_.tick_interval, std::nullopt);
  }
  if (subscription) event_bus().unsubscribe(*subscription);
  // The interval stops before the maintainer task, so no later tick can start the task again.
  if (tick_interval) co_await tick_interval->stop();

  const std::string key(log_key());
  BRISEL_DEBUG_K(kAttachmentManagerTarget, key, "stopping attachment maintainer task");
  // A failed stop is only logged, and the shutdown goes on to its commit.
  if (auto r = co_await attachment_maintainer_task_.stop(); !r) {
    BRISEL_WARN_K(kAttachmentManagerTarget, key, "attachment_maintainer not stopped: {}", r.error());
  }
  guard->commit();
}

boost::asio::awaitable<void> AttachmentManager::terminate() {
  // Once this lock is down, attach() and detach() are refused at their first check.
  auto guard = co_await startup_context_.initialize_lock->shutdown();
  if (!guard) panic(kAttachmentManagerTarget, "should be initialized");
  guard->commit();
}

// ---- application operations ----

bool AttachmentManager::attach() {
  // Only records the wish; the maintainer acts on it in a later run. A true result therefore means
  // the request was taken, not that the node is attached. A repeated call returns false.
  auto entered = startup_context_.initialize_lock->enter();
  if (!entered) return false;
  std::lock_guard lock(mutex_);
  if (!startup_context_.attachment_lock->is_started()) return false;
  if (inner_.maintain_peers) return false;
  inner_.maintain_peers = true;
  return true;
}

bool AttachmentManager::detach() {
  // Clears the wish in the same way, and the maintainer does the teardown. False means that
  // nothing was being maintained or that the manager is not initialised.
  auto entered = startup_context_.initialize_lock->enter();
  if (!entered) return false;
  std::lock_guard lock(mutex_);
  if (!inner_.maintain_peers) return false;
  inner_.maintain_peers = false;
  return true;
}

BriselStateAttachment AttachmentManager::get_brisel_state_attachment() {
  // This is more than a read: it recomputes the record, stores it and may call the update
  // callback, so it must not be called with mutex_ held.
  Reader cell;
  InnerLock lock(mutex_);
  const AttachmentState state = inner_.attachment_state;
  if (is_attached(state)) {
    update_attached_state(std::move(lock), &cell);
  } else {
    update_non_attached_state(std::move(lock), state, &cell);
  }
  // The cell stays empty when the update method refuses the state, and the caller then gets a
  // default record.
  return cell.value_or(BriselStateAttachment{});
}

AttachmentState AttachmentManager::attachment_state() const {
  std::lock_guard lock(mutex_);
  return inner_.attachment_state;
}

// ---- state updates ----

void AttachmentManager::update_non_attached_state(InnerLock lock, AttachmentState state, Reader* reader) {
  // The caller hands over a held lock. Each path out of here releases it, so the caller must lock
  // again before it touches inner_.
  const Timestamp ts = now();
  if (state != AttachmentState::Detached && state != AttachmentState::Attaching &&
      state != AttachmentState::Detaching) {
    const std::string key(log_key());
    lock.unlock();
    BRISEL_ERROR_K(kAttachmentManagerTarget, key, "don't use this for attached states, use update_attached_state()");
    return;
  }
  std::optional<TimestampDuration> attached_uptime;
  // attach_ts lives from Attaching to Detached. Detaching keeps it, so the attached time can still
  // be reported: attached at 1000 and detaching at 4000 gives 3000. Detached clears it and reports
  // no attached time.
  switch (state) {
    case AttachmentState::Detached:
      inner_.attach_ts.reset();
      inner_.last_public_internet_ready_changed_ts.reset();
      inner_.last_local_network_ready_changed_ts.reset();
      break;
    case AttachmentState::Attaching:
      inner_.attach_ts = ts;
      // Both readiness times start at the attach time, so the first ready message tells how long
      // joining took.
      inner_.last_public_internet_ready_changed_ts = ts;
      inner_.last_local_network_ready_changed_ts = ts;
      attached_uptime = 0;
      break;
    default:  // Detaching
      if (inner_.attach_ts) attached_uptime = since(ts, *inner_.attach_ts);
      break;
  }
  inner_.attachment_state = state;
  BriselStateAttachment record;
  record.state = state;
  record.uptime = since(ts, inner_.started_ts);
  record.attached_uptime = attached_uptime;
  publish_attachment_state(std::move(lock), record, reader);
}

void AttachmentManager::update_attached_state(InnerLock lock, Reader* reader) {
  const AttachmentState state = level_calculator_.calculate_level();
  inner_.attachment_state = state;
  // The inputs belong to the level just computed, because mutex_ is held throughout and keeps
  // another calculation from coming in between.
  const AttachmentLevelInputs inputs = level_calculator_.last_inputs();
  auto routing_table = required_component_as<RoutingTableAttachmentAPI>(registry());
  const Timestamp ts = now();
  BriselStateAttachment record;
  record.state = state;
  // These queries run under mutex_, so the routing table must not wait here for anything that
  // needs this mutex.
  record.public_internet_ready = routing_table->routing_domain_ready(RoutingDomain::PublicInternet);
  record.local_network_ready = routing_table->routing_domain_ready(RoutingDomain::LocalNetwork);
  record.uptime = since(ts, inner_.started_ts);
  if (inner_.attach_ts) record.attached_uptime = since(ts, *inner_.attach_ts);
  record.reliable_peer_count = inputs.reliable_count;
  record.live_peer_count = inputs.live_count;
  record.estimated_network_size = inputs.estimated_network_size;
  record.median_latency = inputs.median_latency;
  record.over_attached_nodes = inputs.excess_kickable;
  publish_attachment_state(std::move(lock), record, reader);
}

void AttachmentManager::publish_attachment_state(InnerLock lock, BriselStateAttachment record, Reader* reader) {
  const std::string key(log_key());
  // A reference to the stored record, not a copy, so all comparisons have to come before the
  // assignment below overwrites it.
  const BriselStateAttachment& last = inner_.last_brisel_state_attachment;
  auto note_ready_change = [&](bool now_ready, bool was_ready, std::optional<Timestamp>& changed_ts,
                               std::string_view domain) {
    if (now_ready == was_ready) return;
    const Timestamp ts = now();
    // Without an earlier time there is no duration to log, and only the new time is kept.
    if (changed_ts) {
      BRISEL_INFO_K(kAttachmentManagerTarget, key, "{} {} in {}", domain, now_ready ? "ready" : "unavailable",
                    format_duration(since(ts, *changed_ts)));
    }
    changed_ts = ts;
  };
  note_ready_change(record.public_internet_ready, last.public_internet_ready,
                    inner_.last_public_internet_ready_changed_ts, "PublicInternet");
  note_ready_change(record.local_network_ready, last.local_network_ready, inner_.last_local_network_ready_changed_ts,
                    "LocalNetwork");
  // Only the state and the two readiness flags count as a change. New uptimes, peer counts or
  // latencies are stored but do not trigger the callback.
  const bool changed = record.state != last.state || record.public_internet_ready != last.public_internet_ready ||
                       record.local_network_ready != last.local_network_ready;
  inner_.last_brisel_state_attachment = record;
  if (reader) *reader = inner_.last_brisel_state_attachment;
  // The callback runs without the mutex, so it may call back into methods such as
  // attachment_state() without deadlock. It gets the local record, which other threads cannot
  // alter.
  lock.unlock();
  if (changed) {
    if (auto callback = update_callback()) callback(BriselUpdate{record});
  }
}

void AttachmentManager::on_routing_domain_ready() {
  InnerLock lock(mutex_);
  // Readiness matters only while attached. In that case the record is refreshed at once instead of
  // at the next maintainer run.
  if (!is_attached(inner_.attachment_state)) return;
  update_attached_state(std::move(lock), nullptr);
}

// ---- tick and maintainer ----

boost::asio::awaitable<Result<void, std::string>> AttachmentManager::tick() {
  const Timestamp cur = now();
  std::optional<Timestamp> previous;
  bool settled = false;
  {
    std::lock_guard lock(mutex_);
    // The first tick finds no previous time, so it skips the lag check and posts an event whose
    // previous time is empty.
    previous = std::exchange(inner_.last_tick_ts, cur);
    settled = inner_.last_brisel_state_attachment.public_internet_ready;
  }
  // Once the node has joined, the last second's messages and tasks have ended by now: the pages
  // they freed go back before this tick's work starts the next burst. While it is still joining,
  // its heap grows and shrinks too fast for that to pay, and a trim there only costs the start.
  if (settled) return_free_heap_pages();
  if (previous) {
    // This is the whole gap between two tick starts, the normal period included, so the threshold
    // has to be larger than the period.
    const TimestampDuration lag = since(cur, *previous);
    if (lag > kTickLagThresholdUs) BRISEL_DEBUG_K(kAttachmentManagerTarget, std::string(log_key()), "tick lag: {}", lag);
  }
  // An error here ends the tick before the TickEvent is posted, so its subscribers miss that tick.
  if (auto r = co_await attachment_maintainer_task_.tick(); !r) co_return Err(std::move(r.error()));
  if (auto r = event_bus().post(TickEvent{previous, cur}); !r) co_return Err(fmt::format("{}", r.error()));
  co_return Result<void, std::string>{};
}

boost::asio::awaitable<void> AttachmentManager::tick_and_log() {
  // Errors stop here, as the interval body has no result to pass them on with.
  if (auto r = co_await tick(); !r) {
    BRISEL_WARN_K(kAttachmentManagerTarget, std::string(log_key()), "attachment maintainer tick failed: {}", r.error());
  }
}

boost::asio::awaitable<void> AttachmentManager::attachment_maintainer(Timestamp cur_ts) {
  const std::string key(log_key());
  // The entry is held until the routine returns. If it is refused, the manager is shutting down:
  // an attached node is taken through Detaching to Detached, which is what pre_terminate() polls
  // for.
  auto entered = startup_context_.attachment_lock->enter();
  if (!entered) {
    InnerLock lock(mutex_);
    if (!is_attached(inner_.attachment_state)) co_return;
    BRISEL_DEBUG_K(kAttachmentManagerTarget, key, "terminating attachment maintainer task");
    // The lock is given away here, so the teardown is awaited without the mutex; the next update
    // takes a fresh lock.
    update_non_attached_state(std::move(lock), AttachmentState::Detaching, nullptr);
    co_await shutdown_attachment();
    update_non_attached_state(InnerLock(mutex_), AttachmentState::Detached, nullptr);
    co_return;
  }

  // The loop goes round again only after a move to Detaching, so the teardown follows in the same
  // run. Every other path breaks out and leaves further work to a later run.
  for (;;) {
    InnerLock lock(mutex_);
    const AttachmentState state = inner_.attachment_state;
    bool startup_allowed = false;
    // A pending retry time blocks startup until it is reached. With a deadline of 5000, a run at
    // 4000 stays detached, while one at 5000 clears the deadline and follows the wish flag.
    if (!inner_.bind_retry_ts || cur_ts >= *inner_.bind_retry_ts) {
      inner_.bind_retry_ts.reset();
      startup_allowed = inner_.maintain_peers;
    }

    if (state == AttachmentState::Detaching) {
      BRISEL_DEBUG_K(kAttachmentManagerTarget, key, "shutting down attachment");
      // Released before the await, since other threads and the update methods need the mutex while
      // components shut down.
      lock.unlock();
      co_await shutdown_attachment();
      update_non_attached_state(InnerLock(mutex_), AttachmentState::Detached, nullptr);
      break;
    }

    if (state == AttachmentState::Detached) {
      if (!startup_allowed) break;
      BRISEL_DEBUG_K(kAttachmentManagerTarget, key, "attachment starting");
      lock.unlock();
      auto routing_table = required_component_as<RoutingTableAttachmentAPI>(registry());
      auto started = co_await routing_table->attach();
      // A failure leaves the state Detached and sets no retry time, so the next run may try again
      // straight away.
      if (!started) {
        BRISEL_ERROR_K("brisel_core::attachment_manager", key, "attachment startup failed: {}", started.error());
      } else if (*started == StartupDisposition::BindRetry) {
        BRISEL_INFO_K(kAttachmentManagerTarget, key, "waiting for network to bind...");
        const Timestamp ts = now();
        std::lock_guard relock(mutex_);
        // Saturates at the largest timestamp, because a wrapped sum would be a deadline already in
        // the past and would drop the delay.
        inner_.bind_retry_ts = ts > std::numeric_limits<Timestamp>::max() - kBindRetryDelayUs
                                   ? std::numeric_limits<Timestamp>::max()
                                   : ts + kBindRetryDelayUs;
      } else {
        BRISEL_DEBUG_K(kAttachmentManagerTarget, key, "started maintaining peers");
        // Attaching is recorded only after the routing table has started, so observers see
        // Detached until then, and the attached time counts from here.
        update_non_attached_state(InnerLock(mutex_), AttachmentState::Attaching, nullptr);
      }
      break;
    }

    // What is left is Attaching or a graded state, still under the lock taken at the top of the
    // pass.
    if (inner_.maintain_peers) {
      auto network_manager = required_component_as<NetworkManagerAttachmentAPI>(registry());
      if (network_manager->network_needs_restart()) {
        BRISEL_INFO_K(kAttachmentManagerTarget, key, "Restarting network");
        // A restart is a plain detach with the wish flag left set: this run ends in Detached, and
        // a later run attaches again.
        update_non_attached_state(std::move(lock), AttachmentState::Detaching, nullptr);
        continue;
      }
      // This also moves the node on from Attaching, as the calculator returns Attaching until
      // there is a live entry and a grade after that.
      update_attached_state(std::move(lock), nullptr);
      break;
    }

    BRISEL_DEBUG_K(kAttachmentManagerTarget, key, "stopped maintaining peers");
    update_non_attached_state(std::move(lock), AttachmentState::Detaching, nullptr);
  }
}

boost::asio::awaitable<void> AttachmentManager::shutdown_attachment() {
  const std::string key(log_key());
  BRISEL_INFO_K(kAttachmentManagerTarget, key, "Detaching...");
  // All three components are looked up before the first await, so the sequence works on the same
  // objects to its end. Callers come here in state Detaching with mutex_ released.
  auto routing_table = required_component_as<RoutingTableAttachmentAPI>(registry());
  auto rpc_processor = required_component_as<RPCProcessorAttachmentAPI>(registry());
  auto network_manager = required_component_as<NetworkManagerAttachmentAPI>(registry());
  // The order matters: the routing table's tasks stop first, then the network, then the RPC
  // processor, and the network update goes out only when all are down.
  co_await routing_table->stop_tasks();
  co_await network_manager->shutdown();
  co_await rpc_processor->shutdown();
  network_manager->send_network_update();
  BRISEL_INFO_K(kAttachmentManagerTarget, key, "Detach successful");
}

std::string AttachmentManager::debug_string() const {
  // The inner state prints behind its mutex, which is tried once and never waited for.
  const std::string inner = debug_mutex_with(mutex_, [&] {
    const auto& i = inner_;
    const auto& r = i.last_brisel_state_attachment;
    // Placeholders and arguments pair up by position, and two swapped timestamps would still
    // compile, so a new field needs both at the same place.
    return fmt::format(
        "AttachmentManagerInner {{ attachment_state: {}, last_brisel_state_attachment: "
        "BriselStateAttachment {{ state: {}, public_internet_ready: {}, local_network_ready: {}, uptime: {}, "
        "attached_uptime: {}, reliable_peer_count: {}, live_peer_count: {}, estimated_network_size: {}, "
        "median_latency: {}, over_attached_nodes: {} }}, last_public_internet_ready_changed_ts: {}, "
        "last_local_network_ready_changed_ts: {}, maintain_peers: {}, started_ts: {}, attach_ts: {}, "
        "bind_retry_ts: {}, last_tick_ts: {} }}",
        attachment_state_name(i.attachment_state), attachment_state_name(r.state), r.public_internet_ready,
        r.local_network_ready, r.uptime, debug_value(r.attached_uptime), r.reliable_peer_count, r.live_peer_count,
        r.estimated_network_size, debug_value(r.median_latency), r.over_attached_nodes,
        debug_value(i.last_public_internet_ready_changed_ts), debug_value(i.last_local_network_ready_changed_ts),
        i.maintain_peers, i.started_ts, debug_value(i.attach_ts), debug_value(i.bind_retry_ts),
        debug_value(i.last_tick_ts));
  });
  // The lock flags and the last level are read outside the inner mutex, so they may be from a
  // slightly later moment than the inner text. last_state() does wait for the calculator's own
  // mutex, which is held only for short copies.
  return fmt::format(
      "AttachmentManager {{ inner: {}, startup_context: AttachmentManagerStartupContext {{ "
      "initialize_lock: StartupLock {{ started: {} }}, attachment_lock: StartupLock {{ started: {} }} }}, "
      "level_calculator: AttachmentLevelCalculator {{ last_state: {} }} }}",
      inner, startup_context_.initialize_lock->is_started(), startup_context_.attachment_lock->is_started(),
      attachment_state_name(level_calculator_.last_state()));
}

}  // namespace brisel
