#pragma once
// The attachment manager: the last component of a node. It owns the node's attachment state,
// brings the network side up when the application wants the node attached and down when it does
// not, grades how well the node is attached, and reports every change to the application.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/attachment_manager/attachment_level_calculator.hpp"
#include "brisel-core/src/attachment_manager/types/attachment_state.hpp"
#include "brisel-core/src/component.hpp"
#include "brisel-core/src/events/tick_event.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/interval.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/startup_lock.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

inline constexpr std::uint32_t kAttachmentTickPeriodMs = 1000;
inline constexpr TimestampDuration kTickLagThresholdUs = 2'000'000;
inline constexpr TimestampDuration kBindRetryDelayUs = 10'000'000;

// Test seams; production uses the defaults.
struct AttachmentManagerOptions {
  // The monotonic clock of every "now" here (default: the process-wide monotonic timestamp).
  std::function<Timestamp()> clock;
  // The clock the level calculator asks the routing table with (default: the wall clock).
  std::function<Timestamp()> calculator_clock;
  // Whether post_init starts the 1 s tick interval; tests drive ticks themselves.
  bool start_tick_interval = true;
  // The wait between two looks at the state while pre_terminate waits for Detached.
  std::function<boost::asio::awaitable<void>(std::uint32_t ms)> poll_sleep;
};

struct AttachmentManagerStartupContext {
  std::shared_ptr<StartupLock> initialize_lock = std::make_shared<StartupLock>();
  std::shared_ptr<StartupLock> attachment_lock = std::make_shared<StartupLock>();
};

class AttachmentManager final : public BriselComponent {
 public:
  explicit AttachmentManager(const BriselComponentRegistry& registry);
  AttachmentManager(const BriselComponentRegistry& registry, AttachmentManagerOptions options);
  ~AttachmentManager() override;

  std::string_view name() const override { return "AttachmentManager"; }
  std::vector<LogFacility> log_facilities() const override;
  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override;
  // Forces the node to detach and waits until it is Detached.
  boost::asio::awaitable<void> pre_terminate() override;
  boost::asio::awaitable<void> terminate() override;
  std::string debug_string() const override;

  // The application's wishes. True when the wish changed; acted on by the next maintainer run.
  bool attach();
  bool detach();
  // Brings the state up to date (publishing a change as usual) and returns a copy of it.
  BriselStateAttachment get_brisel_state_attachment();
  AttachmentState attachment_state() const;
  // Now on the manager's monotonic clock.
  Timestamp now() const;
  // The readiness event's handler: regrades an attached node.
  void on_routing_domain_ready();

  // One tick: lag check, maintainer task tick, TickEvent. The error of the task or of the bus.
  boost::asio::awaitable<Result<void, std::string>> tick();
  // tick(), logging a failure; the interval's body.
  boost::asio::awaitable<void> tick_and_log();
  // One maintainer run (the maintainer task's routine).
  boost::asio::awaitable<void> attachment_maintainer(Timestamp cur_ts);
  // The detach sequence: routing table tasks, network manager, RPC processor, network update.
  boost::asio::awaitable<void> shutdown_attachment();

 private:
  // Tests reach the internal state updates through it.
  friend struct AttachmentManagerTestAccess;

  struct Inner {
    AttachmentState attachment_state = AttachmentState::Detached;
    BriselStateAttachment last_brisel_state_attachment;
    std::optional<Timestamp> last_public_internet_ready_changed_ts;
    std::optional<Timestamp> last_local_network_ready_changed_ts;
    bool maintain_peers = false;
    Timestamp started_ts = 0;
    std::optional<Timestamp> attach_ts;
    std::optional<Timestamp> bind_retry_ts;
    std::optional<Timestamp> last_tick_ts;
    std::optional<EventBusSubscription> ready_subscription;
    std::optional<IntervalStop> tick_interval;
  };
  using InnerLock = std::unique_lock<std::mutex>;
  // Copies the stored record while the lock is still held.
  using Reader = std::optional<BriselStateAttachment>;

  // Each takes the held lock and releases it before returning.
  void update_non_attached_state(InnerLock lock, AttachmentState state, Reader* reader);
  void update_attached_state(InnerLock lock, Reader* reader);
  void publish_attachment_state(InnerLock lock, BriselStateAttachment record, Reader* reader);

  AttachmentManagerOptions options_;
  TickTask<std::string> attachment_maintainer_task_;
  AttachmentManagerStartupContext startup_context_;
  AttachmentLevelCalculator level_calculator_;
  mutable std::mutex mutex_;
  Inner inner_;
};

}  // namespace brisel
