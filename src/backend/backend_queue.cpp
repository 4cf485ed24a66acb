/*
 * Queues commands from the UI thread for the worker and keeps the polling state of each device
 * pair. A push tags the command with its job class; pop_next_job scans the classes in schedule
 * order and hands out the first command that may run now. Queue state is shared under the queue's
 * mutex, with a condition variable to wake a waiting worker. Hashes over device IDs and pair data
 * tell which jobs belong to the same mailbox owner or pair. The cadence map has its own mutex and
 * is bounded by dropping its least recently touched entry.
 */
#include "src/backend/backend_queue.hpp"

#include <algorithm>

#include "src/records/text_forms.hpp"

namespace zantle {
namespace {

// Indexed by the command's position in the variant, so reordering BackendCommand means reordering
// this table and the names below. Kinds 10 to 13, the key-package commands, lie past its end and
// get class 2 from the fallback in backend_job_class.
constexpr std::array<std::uint8_t, 10> kClassByKind{0, 2, 2, 3, 2, 2, 1, 3, 1, 1};
constexpr std::array<std::string_view, 14> kOperationNames{
    "",
    "Device-roster publication",
    "Device-roster lookup",
    "Peer device-roster lookup",
    "Device-snapshot publication",
    "Device-snapshot refresh",
    "Encrypted mailbox send",
    "Encrypted mailbox poll",
    "Mailbox acknowledgement publication",
    "Mailbox acknowledgement lookup",
    "Key-package publication",
    "Key-package lookup",
    "Key-package claim publication",
    "Key-package claim lookup",
};

void append_u64(brisel::Bytes& out, std::uint64_t v) {
  // Big-endian: 258 is written as six zero bytes, then 1, 2. The shift is signed so that the loop
  // can end at -8.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void append_text(brisel::Bytes& out, std::string_view text) {
  // The length in front keeps neighbouring texts apart: "ab" then "c" hashes differently from "a"
  // then "bc".
  append_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}
Key32 digest_of(const brisel::Bytes& input) {
  Key32 out{};
  const auto d = sha256(input);
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

bool is_mailbox_kind(std::size_t kind) { return kind >= 6 && kind <= 9; }

}  // namespace

std::uint8_t backend_job_class(std::size_t kind) { return kind < kClassByKind.size() ? kClassByKind[kind] : 2; }

std::string_view backend_operation_name(std::size_t kind) {
  return kind < kOperationNames.size() ? kOperationNames[kind] : std::string_view();
}

const DevicePairContext* command_pair(const BackendCommand& command) {
  return std::visit(
      [](const auto& c) -> const DevicePairContext* {
        // Picks the commands that have a pair at compile time. The returned pointer points into
        // the command itself, so it must not outlive the command.
        if constexpr (requires { c.pair; }) {
          return &c.pair;
        } else {
          return nullptr;
        }
      },
      command);
}

Key32 mailbox_owner_execution_key(const DevicePairContext& pair, bool writes_peer_mailbox) {
  constexpr std::string_view label = "ZANTLE-LOCAL-MAILBOX-OWNER-EXECUTION";
  brisel::Bytes input(label.begin(), label.end());
  input.push_back(0);
  const std::string& device =
      writes_peer_mailbox ? pair.peer_credential.body.device_id : pair.local_credential.body.device_id;
  input.insert(input.end(), device.begin(), device.end());
  return digest_of(input);
}

// A poll has a pair but no execution key. Sends and acknowledgement lookups use the local device's
// ID, a publication the peer's.
std::optional<Key32> command_execution_key(const BackendCommand& command) {
  if (auto* c = std::get_if<command::SendMailboxPacket>(&command)) return mailbox_owner_execution_key(c->pair, false);
  if (auto* c = std::get_if<command::CollectMailboxAcks>(&command)) return mailbox_owner_execution_key(c->pair, false);
  if (auto* c = std::get_if<command::PublishMailboxAck>(&command)) return mailbox_owner_execution_key(c->pair, true);
  return std::nullopt;
}

std::size_t BackendQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
bool BackendQueue::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}
std::size_t BackendQueue::schedule_index() const {
  std::lock_guard lock(mutex_);
  return schedule_index_;
}

bool backend_queue_holds_ack(const BackendQueue& queue, const command::PublishMailboxAck& ack) {
  const Key32 pair = mailbox_schedule_key(ack.pair);
  std::lock_guard lock(queue.mutex_);
  for (const auto& entry : queue.entries_) {
    const auto* waiting = std::get_if<command::PublishMailboxAck>(&entry.command);
    // The slot and the acknowledgement are compared first, so the pair is hashed only for entries
    // that already match on both.
    if (waiting && waiting->slot == ack.slot && waiting->ack == ack.ack && mailbox_schedule_key(waiting->pair) == pair) {
      return true;
    }
  }
  return false;
}

namespace {

// Takes out the waiting commands of type C whose pair is `pair`, in queue order, at most `most`.
template <class C>
std::vector<C> take_waiting_of_pair(std::deque<BackendQueueEntry>& entries, const Key32& pair, std::size_t most) {
  std::vector<C> taken;
  // The loop header has no increment because erase already returns the next entry. With `most` at
  // 0 nothing is taken.
  for (auto it = entries.begin(); it != entries.end() && taken.size() < most;) {
    auto* waiting = std::get_if<C>(&it->command);
    if (!waiting || mailbox_schedule_key(waiting->pair) != pair) {
      ++it;
      continue;
    }
    taken.push_back(std::move(*waiting));
    it = entries.erase(it);
  }
  return taken;
}

}  // namespace

std::vector<command::PublishMailboxAck> take_waiting_acks(BackendQueue& queue, const command::PublishMailboxAck& first,
                                                          std::size_t most) {
  const Key32 pair = mailbox_schedule_key(first.pair);
  std::lock_guard lock(queue.mutex_);
  return take_waiting_of_pair<command::PublishMailboxAck>(queue.entries_, pair, most);
}

std::vector<command::SendMailboxPacket> take_waiting_sends(BackendQueue& queue, const command::SendMailboxPacket& first,
                                                           std::size_t most) {
  const Key32 pair = mailbox_schedule_key(first.pair);
  std::lock_guard lock(queue.mutex_);
  return take_waiting_of_pair<command::SendMailboxPacket>(queue.entries_, pair, most);
}

std::vector<PushRefused> backend_queue_push_each(BackendQueue& queue, std::vector<BackendCommand> commands) {
  std::vector<PushRefused> refused;
  // One hold of the lock covers the whole batch, so no other push can get in between. With 126
  // entries waiting and four commands given, two are queued and two come back with kQueueFull.
  std::unique_lock lock(queue.mutex_);
  bool pushed = false;
  for (auto& command : commands) {
    if (!queue.accepting_) {
      refused.push_back(PushRefused{std::move(command), kQueueClosed});
      continue;
    }
    if (queue.entries_.size() >= kBackendQueueCapacity) {
      refused.push_back(PushRefused{std::move(command), kQueueFull});
      continue;
    }
    const auto job_class = backend_job_class(command.index());
    queue.entries_.push_back(BackendQueueEntry{std::move(command), job_class});
    pushed = true;
  }
  if (pushed) queue.wake_.notify_one();
  return refused;
}

brisel::Result<void, PushRefused> backend_queue_push(BackendQueue& queue, BackendCommand command) {
  std::unique_lock lock(queue.mutex_);
  if (!queue.accepting_) return brisel::Err(PushRefused{std::move(command), kQueueClosed});
  if (queue.entries_.size() >= kBackendQueueCapacity) return brisel::Err(PushRefused{std::move(command), kQueueFull});
  const auto job_class = backend_job_class(command.index());
  queue.entries_.push_back(BackendQueueEntry{std::move(command), job_class});
  queue.wake_.notify_one();
  return {};
}

template <class Runnable>
std::optional<BackendCommand> BackendQueue::take_locked(const Runnable& runnable) {
  // Takes the oldest runnable command of the class. Entries that may not run yet are skipped and
  // keep their place.
  auto take_class = [&](std::uint8_t wanted) -> std::optional<BackendCommand> {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->job_class != wanted || !runnable(it->command)) continue;
      BackendCommand taken = std::move(it->command);
      entries_.erase(it);
      return taken;
    }
    return std::nullopt;
  };
  if (auto shutdown = take_class(0)) return shutdown;
  for (std::size_t tries = 0; tries < kClassSchedule.size(); ++tries) {
    const auto wanted = kClassSchedule[schedule_index_];
    // The index moves on even when the class has nothing runnable, so an empty class loses its
    // turn. From index 0 with just a class 3 command waiting, the sixth try takes it and the index
    // wraps to 0. A scan that finds nothing makes six steps and ends where it began.
    schedule_index_ = (schedule_index_ + 1) % kClassSchedule.size();
    if (auto taken = take_class(wanted)) return taken;
  }
  return std::nullopt;
}

Popped pop_next_job(BackendQueue& queue, Clock::time_point deadline, const std::optional<Key32>& running_ack) {
  auto runnable = [&](const BackendCommand& c) {
    if (!running_ack) return true;
    if (std::holds_alternative<command::Shutdown>(c)) return true;
    // Polls and the other kinds wait too while an acknowledgement publication runs, even for
    // another owner.
    if (!std::holds_alternative<command::SendMailboxPacket>(c) && !std::holds_alternative<command::CollectMailboxAcks>(c))
      return false;
    return command_execution_key(c) != running_ack;
  };
  std::unique_lock lock(queue.mutex_);
  for (;;) {
    // Tried before the stop and deadline checks, so runnable commands are still handed out after
    // the sender has let go or the deadline has passed. A stop can leave commands in the queue
    // that `running_ack` holds back.
    if (auto taken = queue.take_locked(runnable)) return Popped{PopStatus::Command, std::move(taken)};
    if (!queue.sender_attached_) return Popped{PopStatus::Stop, std::nullopt};
    if (Clock::now() >= deadline) return Popped{PopStatus::Nothing, std::nullopt};
    // Gives up the lock while waiting. Each wake, spurious or not, leads to a fresh scan.
    queue.wake_.wait_until(lock, deadline);
  }
}

std::optional<BackendCommand> pop_after_ack(BackendQueue& queue) {
  std::lock_guard lock(queue.mutex_);
  // The schedule moves here as well. Class 1 holds just mailbox kinds, so from index 0 a waiting
  // roster publication is taken on the fifth try, leaving the index at 5.
  return queue.take_locked([](const BackendCommand& c) { return !is_mailbox_kind(c.index()); });
}

void close_backend_queue(BackendQueue& queue) {
  std::deque<BackendQueueEntry> dropped;
  {
    std::lock_guard lock(queue.mutex_);
    // Cleared in the same hold of the lock as the swap, so no push can land in the emptied queue.
    queue.accepting_ = false;
    dropped.swap(queue.entries_);
  }
  // The commands (and the secrets in them) are wiped here, outside the lock.
}

void release_backend_queue_sender(BackendQueue& queue) {
  std::lock_guard lock(queue.mutex_);
  queue.sender_attached_ = false;
  queue.wake_.notify_one();
}

// The order is local, then peer, so the two directions of a pair hash differently. A new
// credential issue time or sync epoch gives a new key, and with it a fresh cadence entry.
Key32 mailbox_schedule_key(const DevicePairContext& pair) {
  brisel::Bytes input;
  append_text(input, pair.local_identity_id);
  append_text(input, pair.local_credential.body.device_id);
  append_text(input, pair.peer_identity_id);
  append_text(input, pair.peer_credential.body.device_id);
  append_u64(input, pair.local_credential.body.issued_at_unix);
  append_u64(input, pair.local_roster.body.sync_epoch);
  append_u64(input, pair.peer_credential.body.issued_at_unix);
  append_u64(input, pair.peer_roster.body.sync_epoch);
  return digest_of(input);
}

MailboxCadence& cadence_entry(MailboxCadenceMap& schedule, const Key32& key) {
  auto& entries = schedule.entries;
  auto found = std::find_if(entries.begin(), entries.end(), [&](const MailboxCadence& e) { return e.key == key; });
  if (found != entries.end()) {
    // Splicing relinks the node without copying it, so references to list entries stay valid.
    entries.splice(entries.end(), entries, found);
    return entries.back();
  }
  if (entries.size() >= kMailboxScheduleCapacity) entries.pop_front();
  entries.push_back(MailboxCadence{key, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  return entries.back();
}

Key32 poll_fingerprint(std::span<const PollItemView> items) {
  // Each item adds 34 bytes, 2 for the slot and 32 for the payload's digest, so payloads of
  // different lengths can't blur the borders between items.
  brisel::Bytes input;
  for (const auto& item : items) {
    input.push_back(static_cast<std::uint8_t>(item.slot >> 8));
    input.push_back(static_cast<std::uint8_t>(item.slot));
    const auto d = sha256(item.payload);
    input.insert(input.end(), d.begin(), d.end());
  }
  return digest_of(input);
}

void record_poll_observation(MailboxCadenceMap& schedule, const Key32& key, const Key32& fingerprint, bool had_items,
                             Clock::time_point now) {
  std::lock_guard lock(schedule.mutex);
  auto& entry = cadence_entry(schedule, key);
  // Compared before the new fingerprint is stored. The first result with items counts as new, and
  // repeating it doesn't extend the window. If a poll in between stored another fingerprint, the
  // same items count as new again.
  if (had_items && entry.last_poll_fingerprint != fingerprint) entry.fast_poll_until = now + kFastPollWindow;
  entry.last_poll_fingerprint = fingerprint;
}

}  // namespace zantle
