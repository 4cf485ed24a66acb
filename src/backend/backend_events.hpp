#pragma once
// What the backend worker, its jobs and the node's update callback tell the UI thread, over a
// multi-producer channel that the UI drains without blocking. The variant's index is the event's
// kind. A send after the UI side has gone is dropped silently.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/mailbox/ack_jobs.hpp"
#include "src/mailbox/key_package_slots.hpp"
#include "src/mailbox/poll_job.hpp"

namespace zantle {

template <class T>
using EventOutcome = brisel::Result<T, std::string>;

// One sealed snapshot fetched for a roster device.
struct FetchedDeviceSnapshot {
  std::string device_id;
  // Text form of the key that wrote the record it was read from.
  std::string writer;
  // The sealed snapshot's JSON text.
  std::string snapshot;
  friend bool operator==(const FetchedDeviceSnapshot&, const FetchedDeviceSnapshot&) = default;
};

namespace event {

struct Status {
  std::string text;
};
// 0 connecting, 1 public network ready, 2 unavailable or stopped.
struct NodeState {
  std::uint8_t state = 0;
};
struct RosterPublished {
  std::string identity_id;
  std::uint64_t revision = 0;
  // The roster record key text the publication used.
  brisel::SecretString roster_record_key;
};
struct OwnRosterLookedUp {
  std::optional<std::uint64_t> recovery_check;
  std::optional<std::uint64_t> approval_check;
  std::optional<std::uint64_t> completion_check;
  std::string identity_id;
  bool for_device_sync = false;
  // The roster's compact JSON.
  std::string roster_json;
};
struct OwnRosterLookupFailed {
  std::optional<std::uint64_t> recovery_check;
  std::optional<std::uint64_t> approval_check;
  std::optional<std::uint64_t> completion_check;
  std::string identity_id;
  std::string error;
};
struct PeerRosterLookedUp {
  std::uint64_t request_id = 0;
  std::string identity_id;
  std::string roster_json;
};
struct PeerRosterLookupFailed {
  std::uint64_t request_id = 0;
  std::string error;
};
struct SnapshotsRefreshed {
  std::string identity_id;
  std::uint64_t sync_epoch = 0;
  std::vector<FetchedDeviceSnapshot> snapshots;
};
// The end of an "Encrypted mailbox send" or a "Mailbox acknowledgement publication".
struct MailboxWriteFinished {
  std::uint64_t request_id = 0;
  std::optional<std::string> error;
};
struct MailboxPolled {
  std::uint64_t request_id = 0;
  EventOutcome<std::vector<mailbox::ReceivedMailboxPacket>> items;
};
struct MailboxAcksCollected {
  std::uint64_t request_id = 0;
  EventOutcome<std::vector<mailbox::CollectedAck>> acks;
};
struct KeyPackagesPublished {
  std::uint64_t request_id = 0;
  EventOutcome<std::vector<mailbox::KeyPackageClaim>> slots;
};
struct PeerKeyPackagesFetched {
  std::uint64_t request_id = 0;
  EventOutcome<std::vector<mailbox::OpenedKeyPackage>> packages;
};
struct KeyPackageClaimed {
  std::uint64_t request_id = 0;
  std::optional<std::string> error;
};
struct KeyPackageClaimsRefreshed {
  std::uint64_t request_id = 0;
  EventOutcome<std::vector<mailbox::KeyPackageClaim>> claims;
};
// A text for the window's roster section (only the window's linked-device tracking sends it).
struct RosterStatus {
  std::string text;
};

}  // namespace event

using BackendEvent =
    std::variant<event::Status, event::NodeState, event::RosterPublished, event::OwnRosterLookedUp,
                 event::OwnRosterLookupFailed, event::PeerRosterLookedUp, event::PeerRosterLookupFailed,
                 event::SnapshotsRefreshed, event::MailboxWriteFinished, event::MailboxPolled,
                 event::MailboxAcksCollected, event::KeyPackagesPublished, event::PeerKeyPackagesFetched,
                 event::KeyPackageClaimed, event::KeyPackageClaimsRefreshed, event::RosterStatus>;

namespace detail {
struct EventChannelState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<BackendEvent> events;
  bool receiver_alive = true;
};
}  // namespace detail

// The sending end; copies send into the same channel.
class BackendEventSender {
 public:
  BackendEventSender() = default;
  explicit BackendEventSender(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {}
  // False when the receiver is gone (the event is dropped).
  bool send(BackendEvent event) const;
  bool connected() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::EventChannelState> state_;
};

// The receiving end, held by the UI thread; releasing it makes later sends drop their events.
class BackendEventReceiver {
 public:
  BackendEventReceiver() = default;
  explicit BackendEventReceiver(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {}
  BackendEventReceiver(BackendEventReceiver&&) noexcept = default;
  BackendEventReceiver& operator=(BackendEventReceiver&& other) noexcept;
  ~BackendEventReceiver();
  // Never blocks.
  std::optional<BackendEvent> try_receive();
  // Waits at most `limit` for an event (the UI thread polls with try_receive instead).
  std::optional<BackendEvent> receive_for(std::chrono::milliseconds limit);
  // Everything queued now, in order.
  std::vector<BackendEvent> drain();

 private:
  std::shared_ptr<detail::EventChannelState> state_;
};

std::pair<BackendEventSender, BackendEventReceiver> backend_event_channel();

}  // namespace zantle
