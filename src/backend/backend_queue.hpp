#pragma once
// The bounded command queue between the UI thread and the backend worker, and the mailbox
// schedule that paces polls and acknowledgement lookups per device pair.
//
// The worker takes Shutdown first, otherwise the classes in the repeating order 1, 1, 1, 1, 2, 3:
// mailbox delivery gets four turns in six without starving the rest. While an acknowledgement
// publication runs in the background only Shutdown and the sends and acknowledgement lookups of
// other mailbox owners may run beside it. The queue's lock and the schedule's lock are never held
// together.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_command.hpp"

namespace zantle {

using Clock = std::chrono::steady_clock;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBackendQueueCapacity = 128;
inline constexpr std::string_view kQueueFull = "sending on a full channel";
inline constexpr std::string_view kQueueClosed = "sending on a closed channel";
inline constexpr std::array<std::uint8_t, 6> kClassSchedule{1, 1, 1, 1, 2, 3};

struct BackendQueueEntry {
  BackendCommand command;
  std::uint8_t job_class = 0;
};

// A refused push gives the command back with its reason.
struct PushRefused {
  BackendCommand command;
  std::string_view reason;  // kQueueFull or kQueueClosed
};

enum class PopStatus : std::uint8_t { Command, Nothing, Stop };
struct Popped {
  PopStatus status = PopStatus::Nothing;
  std::optional<BackendCommand> command;
};

class BackendQueue {
 public:
  BackendQueue() = default;
  BackendQueue(const BackendQueue&) = delete;
  BackendQueue& operator=(const BackendQueue&) = delete;

  std::size_t size() const;
  bool accepting() const;
  std::size_t schedule_index() const;

 private:
  friend brisel::Result<void, PushRefused> backend_queue_push(BackendQueue& queue, BackendCommand command);
  friend Popped pop_next_job(BackendQueue& queue, Clock::time_point deadline, const std::optional<Key32>& running_ack);
  friend std::optional<BackendCommand> pop_after_ack(BackendQueue& queue);
  friend void close_backend_queue(BackendQueue& queue);
  friend void release_backend_queue_sender(BackendQueue& queue);
  friend bool backend_queue_holds_ack(const BackendQueue& queue, const command::PublishMailboxAck& ack);
// Worker only, when it starts an acknowledgement publication with `first`: takes out the waiting
// acknowledgement publications of the same device pair, in queue order, at most `most`, so that
// one background publication writes them all.
std::vector<command::PublishMailboxAck> take_waiting_acks(BackendQueue& queue, const command::PublishMailboxAck& first,
                                                          std::size_t most);
// Worker only, the same for a send: the waiting sends of the same device pair, so that one job
// writes a window of packets into the mailbox.
std::vector<command::SendMailboxPacket> take_waiting_sends(BackendQueue& queue, const command::SendMailboxPacket& first,
                                                           std::size_t most);
  friend std::vector<PushRefused> backend_queue_push_each(BackendQueue& queue, std::vector<BackendCommand> commands);
  friend std::vector<command::PublishMailboxAck> take_waiting_acks(BackendQueue& queue,
                                                                   const command::PublishMailboxAck& first,
                                                                   std::size_t most);
  friend std::vector<command::SendMailboxPacket> take_waiting_sends(BackendQueue& queue,
                                                                    const command::SendMailboxPacket& first,
                                                                    std::size_t most);

  // One scan of the schedule under the lock: Shutdown first, then up to six class tries.
  template <class Runnable>
  std::optional<BackendCommand> take_locked(const Runnable& runnable);

  mutable std::mutex mutex_;  // "backend queue lock"
  std::condition_variable wake_;  // "backend queue wait"
  std::deque<BackendQueueEntry> entries_;
  std::size_t schedule_index_ = 0;
  bool accepting_ = true;
  bool sender_attached_ = true;
};

// Never blocks beyond the lock. Refused when closed or holding 128 entries.
brisel::Result<void, PushRefused> backend_queue_push(BackendQueue& queue, BackendCommand command);
// Pushes each command in order under one hold of the lock, so the worker finds them all together.
// The refused ones come back in order; they are the last ones (a closed or full queue stays so).
std::vector<PushRefused> backend_queue_push_each(BackendQueue& queue, std::vector<BackendCommand> commands);
// Worker only. The next runnable command; nothing once `deadline` passed; stop when nothing is
// runnable and the UI side has released the queue. `running_ack`: the execution key of the
// acknowledgement publication running in the background.
Popped pop_next_job(BackendQueue& queue, Clock::time_point deadline, const std::optional<Key32>& running_ack);
// Worker only, right after an acknowledgement publication ended well: the next runnable command
// that is not a mailbox job (kinds 6-9), without waiting.
std::optional<BackendCommand> pop_after_ack(BackendQueue& queue);
// Refuses further pushes and drops (wipes) every queued command. Does not wake the worker.
void close_backend_queue(BackendQueue& queue);
// The UI side lets go: the worker stops once nothing is runnable.
void release_backend_queue_sender(BackendQueue& queue);
// Whether an acknowledgement publication of the same device pair, slot and acknowledgement waits
// in the queue (one already taken by the worker does not count).
bool backend_queue_holds_ack(const BackendQueue& queue, const command::PublishMailboxAck& ack);
// Worker only, when it starts an acknowledgement publication with `first`: takes out the waiting
// acknowledgement publications of the same device pair, in queue order, at most `most`, so that
// one background publication writes them all.
std::vector<command::PublishMailboxAck> take_waiting_acks(BackendQueue& queue, const command::PublishMailboxAck& first,
                                                          std::size_t most);
// Worker only, the same for a send: the waiting sends of the same device pair, so that one job
// writes a window of packets into the mailbox.
std::vector<command::SendMailboxPacket> take_waiting_sends(BackendQueue& queue, const command::SendMailboxPacket& first,
                                                           std::size_t most);

// SHA-256 over "ZANTLE-LOCAL-MAILBOX-OWNER-EXECUTION", 0, and the ID of the device whose
// mailbox record the job writes: the peer's for an acknowledgement, else the local device's.
Key32 mailbox_owner_execution_key(const DevicePairContext& pair, bool writes_peer_mailbox);
// The execution key of a mailbox command that has one (send, acknowledgement, acknowledgement
// lookup).
std::optional<Key32> command_execution_key(const BackendCommand& command);

// ---- mailbox schedule ----

struct MailboxCadence {
  Key32 key{};
  std::optional<Clock::time_point> last_poll;
  std::optional<Clock::time_point> last_ack_check;
  std::optional<Clock::time_point> fast_poll_until;
  std::optional<Key32> last_poll_fingerprint;
};

inline constexpr std::size_t kMailboxScheduleCapacity = 128;
inline constexpr std::chrono::seconds kFastPollWindow{30};

struct MailboxCadenceMap {
  std::mutex mutex;
  // Least recently touched first.
  std::list<MailboxCadence> entries;
};

// SHA-256 over the four identifying texts of the pair (each after its u64 big-endian length),
// then two numbers of each device (its credential's issue time and its roster's sync epoch).
Key32 mailbox_schedule_key(const DevicePairContext& pair);
// The caller holds the schedule's lock. Finds or creates the entry and makes it the most recently
// touched; a new entry beyond 128 pushes out the least recently touched.
MailboxCadence& cadence_entry(MailboxCadenceMap& schedule, const Key32& key);

// One item of a poll result as the fingerprint sees it.
struct PollItemView {
  std::uint16_t slot = 0;
  brisel::ByteView payload;
};
// SHA-256 over each item's slot (u16 big-endian) and the SHA-256 of its payload, in order.
Key32 poll_fingerprint(std::span<const PollItemView> items);
// After a successful poll: a non-empty result with a new fingerprint opens the 30 s fast window;
// the fingerprint is stored in every case.
void record_poll_observation(MailboxCadenceMap& schedule, const Key32& key, const Key32& fingerprint, bool had_items,
                             Clock::time_point now);

}  // namespace zantle
