#include "src/backend/backend_queue.hpp"

#include <algorithm>

#include "src/records/text_forms.hpp"

namespace zantle {

std::string_view backend_job_name(BackendCommandKind kind) {
  static constexpr std::string_view names[] = {"Shutdown",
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
                                               "Key-package claim lookup"};
  return names[static_cast<std::size_t>(kind)];
}

std::uint8_t backend_job_class(BackendCommandKind kind) {
  switch (kind) {
    case BackendCommandKind::Shutdown: return 0;
    case BackendCommandKind::MailboxSend:
    case BackendCommandKind::MailboxAckPublication:
    case BackendCommandKind::MailboxAckLookup: return 1;
    case BackendCommandKind::PeerRosterLookup:
    case BackendCommandKind::MailboxPoll: return 3;
    default: return 2;
  }
}

brisel::Result<void, BackendQueue::Refused> BackendQueue::push(BackendCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return brisel::Err(Refused{std::move(command), kQueueClosed});
    if (entries_.size() >= kBackendQueueCapacity) return brisel::Err(Refused{std::move(command), kQueueFull});
    const auto job_class = backend_job_class(command.kind);
    entries_.push_back(Entry{std::move(command), Clock::now(), job_class});
  }
  wake_.notify_one();
  return {};
}

std::optional<BackendQueue::Entry> BackendQueue::pop_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, deadline, [&] { return !entries_.empty() || !open_; });
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}

void BackendQueue::close() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  wake_.notify_all();
}

bool BackendQueue::closed() const {
  std::lock_guard lock(mutex_);
  return !open_;
}

std::size_t BackendQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::array<std::uint8_t, 32> mailbox_schedule_key(const MailboxDescription& mailbox) {
  brisel::Bytes input;
  const auto put64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  for (const auto& t : mailbox.texts) {
    put64(t.size());
    input.insert(input.end(), t.begin(), t.end());
  }
  for (auto n : mailbox.numbers) put64(n);
  return sha256(input);
}

MailboxCadence& cadence_entry(MailboxSchedule& schedule, const std::array<std::uint8_t, 32>& key) {
  auto& entries = schedule.entries;
  auto found = std::find_if(entries.begin(), entries.end(), [&](const MailboxCadence& c) { return c.key == key; });
  if (found != entries.end()) {
    entries.splice(entries.end(), entries, found);
    return entries.back();
  }
  if (entries.size() >= kMailboxScheduleCapacity) entries.pop_front();
  MailboxCadence fresh;
  fresh.key = key;
  entries.push_back(fresh);
  return entries.back();
}

void record_poll_observation(MailboxSchedule& schedule, const std::array<std::uint8_t, 32>& key,
                             const std::array<std::uint8_t, 32>& fingerprint, bool changed, Clock::time_point now) {
  auto& entry = cadence_entry(schedule, key);
  if (changed && (!entry.fingerprint_present || entry.last_poll_fingerprint != fingerprint))
    entry.fast_poll_until = now + kFastPollWindow;
  entry.last_poll_fingerprint = fingerprint;
  entry.fingerprint_present = true;
}

}  // namespace zantle
