#pragma once
// The receipts this node handed out and waits to see come back. Each record is told exactly once
// how its receipt ended: returned (and how), expired, or cancelled (replaced, or dropped at
// shutdown).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/receipt/receipt.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-tools/src/must_join_single_future.hpp"
#include "brisel-tools/src/startup_lock.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {

enum class ReceiptOutcomeKind : std::uint8_t {
  OutOfBand = 0,
  InBand = 1,
  Safety = 2,
  Private = 3,
  Expired = 4,
  Cancelled = 5,
};

// How an arriving receipt came back: one of the first four kinds, with the node it came through
// (InBand) or the private route it came over (Private).
struct ReceiptReturn {
  ReceiptOutcomeKind kind = ReceiptOutcomeKind::OutOfBand;
  NetNodeRefPtr node;
  std::optional<RouteId> route;
  // The flow the receipt arrived on, when known: the bare receipt's (OutOfBand), or the flow of the
  // envelope that carried it (InBand).
  std::optional<Flow> flow;

  static ReceiptReturn out_of_band() { return {}; }
  static ReceiptReturn out_of_band(Flow f) {
    return {ReceiptOutcomeKind::OutOfBand, nullptr, std::nullopt, std::move(f)};
  }
  static ReceiptReturn in_band(NetNodeRefPtr n, std::optional<Flow> f = std::nullopt) {
    return {ReceiptOutcomeKind::InBand, std::move(n), std::nullopt, std::move(f)};
  }
  static ReceiptReturn safety() { return {ReceiptOutcomeKind::Safety, nullptr, std::nullopt, std::nullopt}; }
  static ReceiptReturn private_route(RouteId r) {
    return {ReceiptOutcomeKind::Private, nullptr, std::move(r), std::nullopt};
  }
};
using ReceiptOutcome = ReceiptReturn;
// "OutOfBand", "InBand(<node>)", "Safety", "Private(<route id>)", "Expired", "Cancelled"
std::string receipt_outcome_text(const ReceiptOutcome& o);

// The waiter's side of a single-shot record.
class ReceiptWaiter {
 public:
  explicit ReceiptWaiter(WaitableValue<ReceiptOutcome> value) : value_(std::move(value)) {}
  boost::asio::awaitable<ReceiptOutcome> wait() const;
  std::optional<ReceiptOutcome> try_get() const { return value_.try_get(); }

 private:
  WaitableValue<ReceiptOutcome> value_;
};

// The completing side: completes once; dropped uncompleted, it completes with Cancelled.
class OneShotCompletion {
 public:
  OneShotCompletion();
  OneShotCompletion(OneShotCompletion&& other) noexcept;
  OneShotCompletion& operator=(OneShotCompletion&& other) noexcept;
  OneShotCompletion(const OneShotCompletion&) = delete;
  OneShotCompletion& operator=(const OneShotCompletion&) = delete;
  ~OneShotCompletion();

  ReceiptWaiter waiter() const;
  void complete(ReceiptOutcome outcome);

 private:
  std::optional<WaitableValue<ReceiptOutcome>> value_;
};

// How a receipt handed out is meant to come back. Anybody who saw the receipt knows its nonce, so
// a return any other way is not this receipt's return and leaves the record waiting.
struct ReceiptExpectation {
  // Any way when absent.
  std::optional<ReceiptOutcomeKind> way;
  // OutOfBand: the protocol the bare receipt must arrive over (that of the dial info it checks).
  std::optional<ProtocolType> protocol;
  // InBand: the node it must come from.
  NetNodeRefPtr node;
  // InBand: the host its envelope must come from (a hole punch's receipt: the punched address), so
  // that one forged from elsewhere in the node's name is not taken for it.
  std::optional<Address> from_host;

  static ReceiptExpectation any() { return {}; }
  static ReceiptExpectation out_of_band_over(ProtocolType p) { return {ReceiptOutcomeKind::OutOfBand, p, nullptr, std::nullopt}; }
  static ReceiptExpectation in_band_from(NetNodeRefPtr n, std::optional<Address> host = std::nullopt) {
    return {ReceiptOutcomeKind::InBand, std::nullopt, std::move(n), std::move(host)};
  }
  bool admits(const ReceiptReturn& how) const;
};

struct ExpectedReceipt {
  std::mutex mutex;
  Timestamp expires_at = 0;
  std::uint32_t returns_expected = 1;
  std::uint32_t returns_seen = 0;
  std::optional<OneShotCompletion> completion;
  Receipt receipt;
  ReceiptExpectation expectation;
};
using ExpectedReceiptPtr = std::shared_ptr<ExpectedReceipt>;

struct ReceiptManagerState {
  std::optional<Timestamp> earliest_expiration;
  MustJoinSingleFuture<void> timeout_runner;
  std::map<Bytes, ExpectedReceiptPtr, BytesLess> expected_by_nonce;
  std::optional<StopSource> stop_source;
};

class ReceiptManager {
 public:
  using Clock = std::function<Timestamp()>;

  // Not started. The clock (monotonic microseconds) defaults to get_monotonic_timestamp.
  explicit ReceiptManager(BriselComponentRegistry registry, Clock clock = {});

  Result<void, StartupLockAlreadyStartedError> startup();
  void record_single_shot_receipt(Receipt receipt, Timestamp expires_at, OneShotCompletion completion,
                                  ReceiptExpectation expectation = {}) const;
  // Matches an arriving receipt with its record: the whole receipt must be the one recorded (so
  // signed by this node), returned the way it was meant to. Errors: "receipt manager not
  // started", "receipt not recorded", "receipt differs from the one recorded", "receipt not
  // returned the way it was sent"; the last two leave the record waiting.
  Result<void, std::string> on_receipt_returned(ReceiptReturn how, const Receipt& receipt) const;
  // Starts an expiry pass when one is due (one at a time).
  void receipt_tick() const;
  // Expires every record due at `now`; each waiter gets Expired.
  void expire_receipts(Timestamp now) const;
  // Stops the expiry pass and waits for it.
  boost::asio::awaitable<void> stop_tasks() const;
  // Stops the manager and drops every record (their waiters get Cancelled).
  boost::asio::awaitable<void> shutdown() const;

  Timestamp now() const;
  std::optional<Timestamp> earliest_expiration() const;
  std::size_t record_count() const;
  bool is_started() const;

 private:
  struct Shared {
    Shared(BriselComponentRegistry r, Clock c) : registry(std::move(r)), clock(std::move(c)) {}
    BriselComponentRegistry registry;
    Clock clock;
    mutable std::mutex mutex;
    ReceiptManagerState state;
    StartupLock startup_lock;
  };
  static void refresh_earliest_expiration(ReceiptManagerState& state);
  static void deliver_outcome(ExpectedReceipt& record, ReceiptOutcome outcome);
  std::shared_ptr<Shared> shared_;
};

// The expiry time of a receipt given a setting in milliseconds: now + ms * 1000, saturating.
Timestamp receipt_expiry(Timestamp now, std::uint32_t ms);

}  // namespace brisel
