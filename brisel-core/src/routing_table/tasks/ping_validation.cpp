#include "brisel-core/src/routing_table/tasks/ping_validation.hpp"

#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {
namespace {

constexpr std::string_view kPingValidationTarget = "rtab";
constexpr std::string_view kPingTarget = "rtab::state::ping";

std::size_t hash_bytes(ByteView b) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::size_t mix(std::size_t seed, std::size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }

std::size_t hash_safety(const SafetySelection& s) {
  if (const auto* seq = std::get_if<Sequencing>(&s)) return static_cast<std::size_t>(*seq);
  const auto& spec = std::get<SafetySpec>(s);
  std::size_t h = mix(17, spec.hop_count);
  h = mix(h, static_cast<std::size_t>(spec.stability));
  h = mix(h, static_cast<std::size_t>(spec.sequencing));
  if (spec.preferred_route) h = mix(h, hash_bytes(spec.preferred_route->value.view()));
  return h;
}

}  // namespace

// ---- destinations and keys ----

const SafetySelection& PingDestination::safety_selection() const {
  return std::visit([](const auto& t) -> const SafetySelection& { return t.safety_selection; }, value);
}

bool operator==(const PingDestination& a, const PingDestination& b) {
  if (a.value.index() != b.value.index()) return false;
  if (!(a.safety_selection() == b.safety_selection())) return false;
  if (const auto* na = std::get_if<PingNodeTarget>(&a.value)) {
    const auto& nb = std::get<PingNodeTarget>(b.value);
    return na->node.node_ref.same_entry(nb.node.node_ref) && na->node.filter == nb.node.filter &&
           na->node.sequencing == nb.node.sequencing;
  }
  const auto& ra = std::get<PingRouteTarget>(a.value).private_route;
  const auto& rb = std::get<PingRouteTarget>(b.value).private_route;
  if (ra == rb) return true;
  if (!ra || !rb) return false;
  return *ra == *rb;
}

std::size_t hash_value(const PingDestination& d) {
  std::size_t h = mix(d.value.index(), hash_safety(d.safety_selection()));
  if (const auto* n = std::get_if<PingNodeTarget>(&d.value)) {
    return mix(h, std::hash<const void*>{}(n->node.node_ref.entry().get()));
  }
  const auto& r = std::get<PingRouteTarget>(d.value).private_route;
  return r ? mix(h, hash_bytes(r->public_key.value.view())) : h;
}

std::string debug_form(const PingDestination& d, bool alternate) {
  if (const auto* n = std::get_if<PingNodeTarget>(&d.value)) {
    return fmt::format("Direct {{ node: {}, safety_selection: {} }}", n->node.debug_string(alternate),
                       debug_form(n->safety_selection, alternate));
  }
  const auto& r = std::get<PingRouteTarget>(d.value);
  return fmt::format("PrivateRoute {{ key: {}, safety_selection: {} }}",
                     r.private_route ? typed_key_display(r.private_route->public_key) : std::string("None"),
                     debug_form(r.safety_selection, alternate));
}

std::size_t ping_validation_limit(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(PingValidationKind::Reliability) ? 32 : 4;
}

std::size_t PingValidationKeyHash::operator()(const PingValidationKey& k) const {
  if (const auto* p = std::get_if<PingValidationKey::Ping>(&k.value)) return mix(1, hash_value(p->destination));
  const auto& r = std::get<PingValidationKey::Route>(k.value);
  return mix(mix(2, hash_bytes(r.route_id.value.view())), r.index);
}

std::string display(const PingValidationKey& k, bool alternate) {
  if (const auto* p = std::get_if<PingValidationKey::Ping>(&k.value)) {
    return fmt::format("Ping({})", debug_form(p->destination, alternate));
  }
  const auto& r = std::get<PingValidationKey::Route>(k.value);
  return fmt::format("Route({} #{})", typed_key_display(r.route_id), r.index);
}

// ---- the queue ----

struct PingValidationQueue::State {
  std::mutex mutex;
  std::deque<PingValidationBatch> batches;
  bool receiver_alive = true;
  bool interrupted = false;
  // The receiver parked for the next batch or interruption, if any.
  std::shared_ptr<detail::WaitNode> waiter;
};

namespace {
void wake_waiter(PingValidationQueue::State& state, std::unique_lock<std::mutex>& lock) {
  auto waiter = std::exchange(state.waiter, nullptr);
  lock.unlock();
  if (waiter) waiter->wake();
}
}  // namespace

PingValidationQueue::Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
PingValidationQueue::Receiver::~Receiver() {
  if (!state_) return;
  std::deque<PingValidationBatch> dropped;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  dropped.swap(state_->batches);
}

std::optional<PingValidationBatch> PingValidationQueue::Receiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->batches.empty()) return std::nullopt;
  auto b = std::move(state_->batches.front());
  state_->batches.pop_front();
  return b;
}

boost::asio::awaitable<std::optional<PingValidationBatch>> PingValidationQueue::Receiver::receive(StopToken stop) {
  for (;;) {
    if (auto b = try_receive()) co_return b;
    if (co_await wait(stop) == Wake::Stopped) co_return std::nullopt;
  }
}

boost::asio::awaitable<PingValidationQueue::Wake> PingValidationQueue::Receiver::wait(StopToken stop) {
  auto state = state_;
  auto parked = [state]() -> boost::asio::awaitable<Wake> {
    for (;;) {
      auto node = detail::WaitNode::make();
      {
        std::lock_guard lock(state->mutex);
        if (!state->batches.empty()) co_return Wake::Batch;
        if (state->interrupted) {
          state->interrupted = false;
          co_return Wake::Interrupted;
        }
        state->waiter = node;
      }
      if (!co_await node->wait()) co_return Wake::Stopped;
    }
  };
  if (stop.stop_requested()) co_return Wake::Stopped;
  auto r = co_await timeout_at_stop_token(stop, parked());
  if (!r) co_return Wake::Stopped;
  co_return *r;
}

PingValidationQueue::Sender PingValidationQueue::Receiver::sender() const { return Sender(state_); }

bool PingValidationQueue::Sender::send(PingValidationBatch batch) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  state_->batches.push_back(std::move(batch));
  wake_waiter(*state_, lock);
  return true;
}

void PingValidationQueue::Sender::interrupt() const {
  std::unique_lock lock(state_->mutex);
  state_->interrupted = true;
  wake_waiter(*state_, lock);
}

std::pair<PingValidationQueue::Sender, PingValidationQueue::Receiver> PingValidationQueue::make() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

// ---- processor state ----

bool PingValidationState::admit(PingValidation item) {
  if (in_flight_.contains(item.key) || queued_.contains(item.key)) return false;
  queued_.insert(item.key);
  const std::uint8_t kind = item.kind;
  const std::uint64_t priority = item.priority;
  queues_[kind][priority].push_back(std::move(item));
  return true;
}

std::vector<PingValidation> PingValidationState::dispatch() {
  std::vector<PingValidation> out;
  for (auto kind_it = queues_.begin(); kind_it != queues_.end();) {
    const std::uint8_t kind = kind_it->first;
    const std::size_t limit = ping_validation_limit(kind);
    std::size_t& count = in_flight_counts_[kind];
    const std::size_t available = count >= limit ? 0 : limit - count;
    std::size_t taken = 0;
    auto& by_priority = kind_it->second;
    for (auto p = by_priority.begin(); p != by_priority.end() && taken < available;) {
      auto& queue = p->second;
      while (!queue.empty() && taken < available) {
        PingValidation item = std::move(queue.front());
        queue.pop_front();
        queued_.erase(item.key);
        in_flight_.insert(item.key);
        out.push_back(std::move(item));
        ++taken;
      }
      p = queue.empty() ? by_priority.erase(p) : std::next(p);
    }
    count += taken;
    kind_it = by_priority.empty() ? queues_.erase(kind_it) : std::next(kind_it);
  }
  return out;
}

void PingValidationState::finished(const PingValidationKey& key, std::uint8_t kind) {
  in_flight_.erase(key);
  auto& count = in_flight_counts_[kind];
  if (count > 0) --count;
}

std::size_t PingValidationState::queued_count() const {
  std::size_t n = 0;
  for (const auto& [kind, by_priority] : queues_)
    for (const auto& [priority, queue] : by_priority) n += queue.size();
  return n;
}

std::size_t PingValidationState::in_flight_count() const {
  std::size_t n = 0;
  for (const auto& [kind, count] : in_flight_counts_) n += count;
  return n;
}

std::size_t PingValidationState::in_flight_count(std::uint8_t kind) const {
  auto it = in_flight_counts_.find(kind);
  return it == in_flight_counts_.end() ? 0 : it->second;
}

// ---- the processor ----

namespace {

struct RunOutcome {
  std::uint64_t run_id = 0;
  PingStatusResult result;
};

// Where runs leave their results for the processor; closed when the processor ends.
struct RunInbox {
  std::mutex mutex;
  std::deque<RunOutcome> done;
  bool closed = false;
};

struct RunningProbe {
  PingValidationKey key;
  PingValidationCallback callback;
  std::uint8_t kind = 0;
};

boost::asio::awaitable<void> run_probe(BriselComponentRegistry registry, PingDestination destination,
                                       std::uint64_t run_id, std::shared_ptr<RunInbox> inbox,
                                       PingValidationQueue::Sender waker, StopToken stop) {
  auto caller = lookup_component_as<PingStatusCallAPI>(registry);
  std::optional<PingStatusResult> result;
  if (!caller) {
    // A node without a status caller cannot probe; the probe ends as an RPC error.
    result.emplace(RPCError::unimplemented("no status caller registered"));
  } else {
    auto r = co_await timeout_at_stop_token(stop, caller->rpc_call_status(destination));
    if (!r) co_return;  // the processor stopped: nobody takes the result
    result.emplace(std::move(*r));
  }
  {
    std::lock_guard lock(inbox->mutex);
    if (inbox->closed) co_return;
    inbox->done.push_back(RunOutcome{run_id, std::move(*result)});
  }
  waker.interrupt();
}

}  // namespace

boost::asio::awaitable<void> ping_validation_processor(BriselComponentRegistry registry,
                                                       PingValidationQueue::Receiver receiver, StopToken stop) {
  const std::string key(registry.log_key());
  PingValidationState state;
  auto inbox = std::make_shared<RunInbox>();
  const auto waker = receiver.sender();
  std::map<std::uint64_t, RunningProbe> running;
  std::uint64_t next_run = 0;
  // Fired when the processor ends: every run still waiting for its answer is cancelled.
  std::optional<StopSource> runs_stop(std::in_place);

  for (;;) {
    for (auto& item : state.dispatch()) {
      const std::uint64_t id = next_run++;
      running.emplace(id, RunningProbe{item.key, std::move(item.callback), item.kind});
      spawn_detached(run_probe(registry, std::move(item.destination), id, inbox, waker, runs_stop->token()));
    }
    if (co_await receiver.wait(stop) == PingValidationQueue::Wake::Stopped) break;

    while (auto batch = receiver.try_receive()) {
      const bool listing = log_enabled(LogLevel::Debug, kPingTarget);
      std::size_t admitted = 0;
      std::string keys;
      for (auto& item : batch->validations) {
        std::optional<std::string> text;
        if (listing) text = display(item.key, true);
        if (!state.admit(std::move(item))) continue;
        ++admitted;
        if (text) {
          if (!keys.empty()) keys.push_back('\n');
          keys += *text;
        }
      }
      if (admitted > 0) BRISEL_DEBUG_K(kPingTarget, key, "Enqueued {} pings for {}:\n{}", admitted, batch->name, keys);
    }

    std::deque<RunOutcome> done;
    {
      std::lock_guard lock(inbox->mutex);
      done.swap(inbox->done);
    }
    for (auto& outcome : done) {
      auto it = running.find(outcome.run_id);
      if (it == running.end()) continue;
      RunningProbe probe = std::move(it->second);
      running.erase(it);
      // The key leaves the running set first, so the handler may queue the same probe again.
      state.finished(probe.key, probe.kind);
      if (!probe.callback) continue;
      for (auto& follow_up : probe.callback(registry, std::move(outcome.result))) state.admit(std::move(follow_up));
    }
  }

  BRISEL_DEBUG_K(kPingValidationTarget, key, "Ping validation processor stopped. {} queued, {} in-flight remaining.",
                 state.queued_count(), state.in_flight_count());
  {
    std::lock_guard lock(inbox->mutex);
    inbox->closed = true;
    inbox->done.clear();
  }
  running.clear();
  runs_stop.reset();
}

}  // namespace brisel
