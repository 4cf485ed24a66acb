#pragma once
// Least stand-in for the start-up subsystem's backend command queue and mailbox schedule, which
// are not built yet: the bounded queue (128 entries, closed flag, never blocks), the commands the
// job requests fill, and the most-recently-used cadence table of at most 128 mailboxes. Names
// follow the start-up subsystem's.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle {

using Clock = std::chrono::steady_clock;

enum class BackendCommandKind : std::uint8_t {
  Shutdown = 0,
  RosterPublication = 1,
  RosterLookup = 2,
  PeerRosterLookup = 3,
  SnapshotPublication = 4,
  SnapshotRefresh = 5,
  MailboxSend = 6,
  MailboxPoll = 7,
  MailboxAckPublication = 8,
  MailboxAckLookup = 9,
  KeyPackagePublication = 10,
  KeyPackageLookup = 11,
  KeyPackageClaimPublication = 12,
  KeyPackageClaimLookup = 13,
};
std::string_view backend_job_name(BackendCommandKind kind);

// The mailbox of a device pair, as far as the job layer needs it.
struct MailboxDescription {
  std::array<std::string, 4> texts;      // identifying texts of the mailbox
  std::array<std::uint64_t, 4> numbers{};  // identifying numbers of the mailbox
};

struct RosterLookupPurpose {
  std::optional<std::uint64_t> pairing_approval;
  std::optional<std::uint64_t> recovery;
  std::optional<std::uint64_t> pairing_completion;
};

struct BackendCommand {
  BackendCommandKind kind = BackendCommandKind::Shutdown;
  std::string identity_id;
  brisel::SecretString roster_record_key;  // wiped when the command is dropped
  RosterLookupPurpose purpose;
  std::int32_t contact = 0;
  std::optional<MailboxDescription> mailbox;
  std::uint64_t job = 0;
  std::vector<std::uint16_t> slots;
  std::vector<std::uint8_t> payload;  // the kind's own data (packets, snapshots, key packages)
};

// 0 Shutdown; 1 sends and acknowledgements; 2 roster, snapshot and key-package work; 3 lookups
// of peers and mailbox polls.
std::uint8_t backend_job_class(BackendCommandKind kind);

inline constexpr std::size_t kBackendQueueCapacity = 128;
inline constexpr std::string_view kQueueFull = "sending on a full channel";
inline constexpr std::string_view kQueueClosed = "sending on a closed channel";

class BackendQueue {
 public:
  struct Entry {
    BackendCommand command;
    Clock::time_point queued_at;
    std::uint8_t job_class = 0;
  };
  struct Refused {
    BackendCommand command;  // given back
    std::string_view reason;
  };
  // Never blocks.
  brisel::Result<void, Refused> push(BackendCommand command);
  // The worker's side: waits for an entry until `deadline`; none when closed and empty or timed out.
  std::optional<Entry> pop_until(Clock::time_point deadline);
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // "backend queue lock"
  std::condition_variable wake_;  // "backend queue wait"
  std::deque<Entry> entries_;
  bool open_ = true;
};

inline brisel::Result<void, BackendQueue::Refused> backend_queue_push(BackendQueue& queue, BackendCommand command) {
  return queue.push(std::move(command));
}

struct MailboxCadence {
  std::array<std::uint8_t, 32> key{};
  std::optional<Clock::time_point> last_poll_queued;
  std::optional<Clock::time_point> last_ack_check_queued;
  std::optional<Clock::time_point> fast_poll_until;
  bool fingerprint_present = false;
  std::array<std::uint8_t, 32> last_poll_fingerprint{};
};

inline constexpr std::size_t kMailboxScheduleCapacity = 128;
inline constexpr std::chrono::seconds kFastPollWindow{30};

// Most recently used last.
struct MailboxSchedule {
  std::list<MailboxCadence> entries;
};

// SHA-256 over the four texts (each after its 64-bit big-endian length) and the four numbers.
std::array<std::uint8_t, 32> mailbox_schedule_key(const MailboxDescription& mailbox);
// The entry of a key, made most recently used; a new one pushes out the least recently used of 128.
MailboxCadence& cadence_entry(MailboxSchedule& schedule, const std::array<std::uint8_t, 32>& key);
// After a mailbox operation: a changed state opens the fast-poll window.
void record_poll_observation(MailboxSchedule& schedule, const std::array<std::uint8_t, 32>& key,
                             const std::array<std::uint8_t, 32>& fingerprint, bool changed, Clock::time_point now);

}  // namespace zantle
