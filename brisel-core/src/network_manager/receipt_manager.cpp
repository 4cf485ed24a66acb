/*
 * Holds the receipts waiting to come back and tells the waiter of each how its receipt ended. A
 * record enters the map under its nonce together with a completion, and leaves it by a matching
 * return, by expiry, by replacement or at shutdown; a completion destroyed unused reports
 * Cancelled. The state sits in a shared block, so copies of the manager work on the same records.
 * Where both locks are held, the state mutex is taken before the record's. Until startup has run,
 * new records are dropped and returns refused.
 */
#include "brisel-core/src/network_manager/receipt_manager.hpp"

#include <limits>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel {

namespace {

// The value is taken by value so that it lives in the coroutine's frame: the wait may outlast the
// ReceiptWaiter it came from.
boost::asio::awaitable<ReceiptOutcome> wait_on(WaitableValue<ReceiptOutcome> value) {
  co_return co_await value.wait();
}

Bytes nonce_key(const Receipt& receipt) {
  const ByteView v = receipt.nonce.view();
  return Bytes(v.begin(), v.end());
}

}  // namespace

std::string receipt_outcome_text(const ReceiptOutcome& o) {
  switch (o.kind) {
    case ReceiptOutcomeKind::OutOfBand: return "OutOfBand";
    case ReceiptOutcomeKind::InBand: return "InBand(" + (o.node ? o.node->to_string() : std::string()) + ")";
    case ReceiptOutcomeKind::Safety: return "Safety";
    case ReceiptOutcomeKind::Private:
      return "Private(" + (o.route ? typed_key_display(*o.route) : std::string()) + ")";
    case ReceiptOutcomeKind::Expired: return "Expired";
    case ReceiptOutcomeKind::Cancelled: return "Cancelled";
  }
  return "Cancelled";
}

Timestamp receipt_expiry(Timestamp now, std::uint32_t ms) {
  // Widened before the multiplication: 5,000,000 ms gives 5,000,000,000, which would not fit in 32
  // bits. The next line compares before adding, so the sum cannot wrap to an early time.
  const Timestamp add = Timestamp{ms} * 1000u;
  return now > std::numeric_limits<Timestamp>::max() - add ? std::numeric_limits<Timestamp>::max() : now + add;
}

// ---- completion ----

OneShotCompletion::OneShotCompletion() : value_(std::in_place) {}

// A moved-from optional still counts as holding a value. Without the reset, the source's
// destructor would go on to set Cancelled on it.
OneShotCompletion::OneShotCompletion(OneShotCompletion&& other) noexcept : value_(std::move(other.value_)) {
  other.value_.reset();
}

OneShotCompletion& OneShotCompletion::operator=(OneShotCompletion&& other) noexcept {
  if (this != &other) {
    // The completion being overwritten is ended first, or its waiter would be left without an
    // outcome.
    if (value_) value_->set(ReceiptOutcome{ReceiptOutcomeKind::Cancelled, nullptr, std::nullopt, std::nullopt});
    value_ = std::move(other.value_);
    other.value_.reset();
  }
  return *this;
}

OneShotCompletion::~OneShotCompletion() {
  if (value_) value_->set(ReceiptOutcome{ReceiptOutcomeKind::Cancelled, nullptr, std::nullopt, std::nullopt});
}

// Must be called before complete() and before the completion is moved away, since both leave
// value_ empty.
ReceiptWaiter OneShotCompletion::waiter() const { return ReceiptWaiter(*value_); }

void OneShotCompletion::complete(ReceiptOutcome outcome) {
  if (!value_) return;
  value_->set(std::move(outcome));
  // Emptying the value turns later calls into no-ops and keeps the destructor from adding a
  // Cancelled.
  value_.reset();
}

boost::asio::awaitable<ReceiptOutcome> ReceiptWaiter::wait() const { return wait_on(value_); }


// ---- manager ----

ReceiptManager::ReceiptManager(BriselComponentRegistry registry, Clock clock)
    : shared_(std::make_shared<Shared>(std::move(registry), clock ? std::move(clock) : Clock(get_monotonic_timestamp))) {}

Timestamp ReceiptManager::now() const { return shared_->clock(); }

bool ReceiptManager::is_started() const { return shared_->startup_lock.is_started(); }

std::optional<Timestamp> ReceiptManager::earliest_expiration() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.earliest_expiration;
}

std::size_t ReceiptManager::record_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.expected_by_nonce.size();
}

Result<void, StartupLockAlreadyStartedError> ReceiptManager::startup() {
  auto guard = shared_->startup_lock.startup();
  if (!guard) return Err(guard.error());
  BRISEL_DEBUG_K("receipt", shared_->registry.log_key(), "startup receipt manager");
  std::lock_guard lock(shared_->mutex);
  // A missing stop source means stopped to on_receipt_returned and receipt_tick, so it is set
  // before the startup is committed.
  shared_->state.stop_source.emplace();
  guard->commit();
  return {};
}

// The caller holds the state mutex and calls this after adding or removing records. It scans the
// whole map; an empty map leaves no expiry time, and receipt_tick then returns at once.
void ReceiptManager::refresh_earliest_expiration(ReceiptManagerState& state) {
  std::optional<Timestamp> earliest;
  for (const auto& [nonce, record] : state.expected_by_nonce) {
    std::lock_guard lock(record->mutex);
    if (!earliest || record->expires_at < *earliest) earliest = record->expires_at;
  }
  state.earliest_expiration = earliest;
}

// The caller holds the record's mutex. The completion is taken out of the record before it is
// completed, so a later outcome for the same record finds none and is ignored.
void ReceiptManager::deliver_outcome(ExpectedReceipt& record, ReceiptOutcome outcome) {
  if (!record.completion) return;
  std::optional<OneShotCompletion> completion = std::move(record.completion);
  record.completion.reset();
  completion->complete(std::move(outcome));
}

// Without a way, everything is admitted and the other fields are not looked at. With one, each
// field that is set must be proved by the return: when a host is expected, a return that carries
// no flow is refused.
bool ReceiptExpectation::admits(const ReceiptReturn& how) const {
  if (!way) return true;
  if (how.kind != *way) return false;
  if (protocol && (!how.flow || how.flow->remote.protocol_type != *protocol)) return false;
  if (node && (!how.node || !how.node->same_node_entry(*node))) return false;
  if (from_host && (!how.flow || canonical_address(how.flow->remote.socket_address.address) != canonical_address(*from_host))) {
    return false;
  }
  return true;
}

void ReceiptManager::record_single_shot_receipt(Receipt receipt, Timestamp expires_at, OneShotCompletion completion,
                                                ReceiptExpectation expectation) const {
  auto guard = shared_->startup_lock.enter();
  if (!guard) {
    BRISEL_DEBUG_K("receipt", shared_->registry.log_key(), "ignoring 'record_single_shot_receipt' due to not started up");
    return;  // the completion is dropped here: its waiter sees Cancelled
  }
  // Taken now because the receipt is moved into the record below.
  Bytes key = nonce_key(receipt);
  BRISEL_DEBUG_K("receipt", shared_->registry.log_key(), "== New SingleShot Receipt {}", encode_base64url(key));
  auto record = std::make_shared<ExpectedReceipt>();
  record->expires_at = expires_at;
  record->completion.emplace(std::move(completion));
  record->receipt = std::move(receipt);
  record->expectation = std::move(expectation);
  ExpectedReceiptPtr replaced;
  {
    std::lock_guard lock(shared_->mutex);
    auto& slot = shared_->state.expected_by_nonce[key];
    // For a new nonce the slot was just created empty, so nothing is replaced.
    replaced = std::move(slot);
    slot = std::move(record);
    refresh_earliest_expiration(shared_->state);
  }
  // A replaced record's waiter learns Cancelled once the last reference goes (here, outside the lock).
}

Result<void, std::string> ReceiptManager::on_receipt_returned(ReceiptReturn how, const Receipt& receipt) const {
  auto guard = shared_->startup_lock.enter();
  if (!guard) return Err(std::string("receipt manager not started"));
  const Bytes key = nonce_key(receipt);
  BRISEL_DEBUG_K("receipt", shared_->registry.log_key(), "<<== RECEIPT {} <- {}{}", encode_base64url(key),
                 receipt_outcome_text(how),
                 receipt.extra_data.empty() ? std::string() : fmt::format("[{} extra]", receipt.extra_data.size()));
  ExpectedReceiptPtr record;
  {
    // Held from the lookup to the erase, so an expiry pass cannot remove the record in between and
    // the iterator stays valid.
    std::lock_guard lock(shared_->mutex);
    // Tasks stopped (shutdown under way): the receipt is accepted and ignored.
    if (!shared_->state.stop_source) return {};
    auto it = shared_->state.expected_by_nonce.find(key);
    if (it == shared_->state.expected_by_nonce.end()) return Err(std::string("receipt not recorded"));
    // This reference keeps the record alive once its map entry is erased.
    record = it->second;
    bool done = false;
    {
      std::lock_guard record_lock(record->mutex);
      // The nonce alone is known to everybody who saw the receipt.
      if (!(receipt == record->receipt)) return Err(std::string("receipt differs from the one recorded"));
      // Both checks come before the count, so a refused return uses up nothing and the true one
      // can still arrive.
      if (!record->expectation.admits(how)) return Err(std::string("receipt not returned the way it was sent"));
      ++record->returns_seen;
      deliver_outcome(*record, std::move(how));
      // With the default of one expected return, the first admitted one removes the record. With
      // more, it stays in the map, but its waiter has already been told of the first.
      done = record->returns_seen >= record->returns_expected;
    }
    if (done) {
      shared_->state.expected_by_nonce.erase(it);
      refresh_earliest_expiration(shared_->state);
    }
  }
  return {};
}

void ReceiptManager::receipt_tick() const {
  if (!shared_->startup_lock.is_started()) return;
  MustJoinSingleFuture<void> runner;
  std::optional<StopToken> stop;
  Timestamp now = 0;
  {
    std::lock_guard lock(shared_->mutex);
    auto& state = shared_->state;
    if (!state.stop_source || !state.earliest_expiration) return;
    now = shared_->clock();
    // A record is due at its very expiry time, matching the test in expire_receipts: an earliest
    // expiry of 500 starts a pass at 500, not at 499.
    if (now < *state.earliest_expiration) return;
    stop = state.stop_source->token();
    runner = state.timeout_runner;
  }
  // Started outside the state lock: the pass may run at once on this thread, and it takes the lock.
  auto self = *this;
  StopToken token = *stop;
  (void)runner.start_if_idle([self, now, token]() -> boost::asio::awaitable<void> {
    // The pass may begin later than the tick that started it, so it asks the token again before
    // touching any record.
    if (!token.stop_requested()) self.expire_receipts(now);
    co_return;
  });
}

// Works in two steps: due records leave the map under the state lock, then their waiters are told
// after it is released. Once a record is out of the map a returning receipt no longer finds it, so
// Expired cannot compete with a late return.
void ReceiptManager::expire_receipts(Timestamp now) const {
  std::vector<ExpectedReceiptPtr> expired;
  {
    std::lock_guard lock(shared_->mutex);
    auto& map = shared_->state.expected_by_nonce;
    for (auto it = map.begin(); it != map.end();) {
      bool due = false;
      {
        std::lock_guard record_lock(it->second->mutex);
        due = it->second->expires_at <= now;
      }
      if (due) {
        // The copy keeps the record alive past the erase, until its outcome is delivered.
        expired.push_back(it->second);
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    refresh_earliest_expiration(shared_->state);
  }
  for (auto& record : expired) {
    std::lock_guard record_lock(record->mutex);
    deliver_outcome(*record, ReceiptOutcome{ReceiptOutcomeKind::Expired, nullptr, std::nullopt, std::nullopt});
  }
}

boost::asio::awaitable<void> ReceiptManager::stop_tasks() const {
  // The local copy keeps the shared state alive across the suspension, even if this manager object
  // goes away meanwhile.
  auto shared = shared_;
  MustJoinSingleFuture<void> runner;
  {
    std::lock_guard lock(shared->mutex);
    // Cleared before the join, so that later ticks start no new pass and returning receipts are
    // accepted and ignored.
    shared->state.stop_source.reset();
    runner = shared->state.timeout_runner;
  }
  BRISEL_DEBUG_K("receipt", shared->registry.log_key(), "waiting for timeout task to stop");
  // Joined without the state lock, because a pass still running needs that lock to finish.
  auto joined = co_await runner.join();
  if (!joined) BRISEL_ERROR_K("receipt", shared->registry.log_key(), "joining timeout task failed");
}

boost::asio::awaitable<void> ReceiptManager::shutdown() const {
  auto shared = shared_;
  BRISEL_DEBUG_K("receipt", shared->registry.log_key(), "starting receipt manager shutdown");
  auto guard = co_await shared->startup_lock.shutdown();
  if (!guard) {
    BRISEL_ERROR_K("receipt", shared->registry.log_key(), "receipt manager is already shut down");
    co_return;
  }
  ReceiptManagerState fresh;
  {
    std::lock_guard lock(shared->mutex);
    // The swap leaves an empty state behind, with no stop source and no expiry time, for a later
    // startup to fill.
    std::swap(shared->state, fresh);
  }
  // The old records go here, outside the lock: each waiter sees Cancelled.
  fresh.expected_by_nonce.clear();
  guard->commit();
  BRISEL_DEBUG_K("receipt", shared->registry.log_key(), "finished receipt manager shutdown");
}

}  // namespace brisel
