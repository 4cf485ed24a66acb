#include "src/backend/job_requests.hpp"

#include <fmt/format.h>

namespace zantle {
namespace {

JobResult push(BackendHandle& h, BackendCommand command, std::string_view prefix) {
  auto pushed = h.queue->push(std::move(command));
  // A refused command (and the secrets in it) is dropped here.
  if (!pushed) return brisel::Err(fmt::format("{}{}", prefix, pushed.error().reason));
  return {};
}

JobResult push_kind(BackendHandle& h, BackendCommand command, BackendCommandKind kind, std::string_view prefix) {
  command.kind = kind;
  return push(h, std::move(command), prefix);
}

JobResult roster_lookup(BackendHandle& h, std::string identity_id, brisel::SecretString key, RosterLookupPurpose purpose,
                        std::string_view prefix) {
  BackendCommand c;
  c.kind = BackendCommandKind::RosterLookup;
  c.identity_id = std::move(identity_id);
  c.roster_record_key = std::move(key);
  c.purpose = purpose;
  return push(h, std::move(c), prefix);
}

enum class Instant { Poll, AckCheck };

brisel::Result<bool, std::string> schedule(BackendHandle& h, BackendCommand command, Instant which,
                                           Clock::duration interval, std::string_view prefix) {
  const auto key = mailbox_schedule_key(*command.mailbox);
  const auto now = h.now();
  std::lock_guard lock(*h.schedule_lock);
  auto& entry = cadence_entry(*h.schedule, key);
  if (entry.fast_poll_until && now < *entry.fast_poll_until && interval >= std::chrono::seconds(1))
    interval = std::chrono::seconds(1);
  auto& instant = which == Instant::Poll ? entry.last_poll_queued : entry.last_ack_check_queued;
  const bool due = !instant || (now > *instant ? now - *instant : Clock::duration::zero()) >= interval;
  if (!due) return false;
  // Pushed under the schedule lock: the order is schedule first, then queue.
  if (auto pushed = push(h, std::move(command), prefix); !pushed) return brisel::Err(pushed.error());
  instant = now;
  return true;
}

BackendCommand mailbox_command(BackendCommandKind kind, std::uint64_t job, MailboxDescription mailbox) {
  BackendCommand c;
  c.kind = kind;
  c.job = job;
  c.mailbox = std::move(mailbox);
  return c;
}

constexpr std::string_view kPollText = "Could not queue a Brisel mailbox poll: ";
constexpr std::string_view kAckCheckText = "Could not queue Brisel mailbox acknowledgement checks: ";

}  // namespace

JobResult queue_roster_refresh(BackendHandle& h, std::string identity_id, brisel::SecretString key) {
  return roster_lookup(h, std::move(identity_id), std::move(key), {}, "Could not queue the Brisel roster refresh: ");
}
JobResult queue_roster_check_for_approval(BackendHandle& h, std::string identity_id, brisel::SecretString key,
                                          std::uint64_t request) {
  return roster_lookup(h, std::move(identity_id), std::move(key), {request, {}, {}},
                       "Could not check the latest roster before pairing approval: ");
}
JobResult queue_roster_check_for_recovery(BackendHandle& h, std::string identity_id, brisel::SecretString key,
                                          std::uint64_t request) {
  return roster_lookup(h, std::move(identity_id), std::move(key), {{}, request, {}},
                       "Could not queue a fresh roster check before recovery: ");
}
JobResult queue_roster_check_for_completion(BackendHandle& h, std::string identity_id, brisel::SecretString key,
                                            std::uint64_t request) {
  return roster_lookup(h, std::move(identity_id), std::move(key), {{}, {}, request},
                       "Could not check the published roster before completing pairing: ");
}
JobResult queue_roster_publication(BackendHandle& h, BackendCommand c) {
  return push_kind(h, std::move(c), BackendCommandKind::RosterPublication, "Could not queue the Brisel roster update: ");
}
JobResult queue_contact_roster_refresh(BackendHandle& h, std::int32_t contact, std::string identity_id,
                                       brisel::SecretString key) {
  BackendCommand c;
  c.kind = BackendCommandKind::PeerRosterLookup;
  c.contact = contact;
  c.identity_id = std::move(identity_id);
  c.roster_record_key = std::move(key);
  return push(h, std::move(c), "Could not queue the contact roster refresh: ");
}
JobResult queue_snapshot_publication(BackendHandle& h, BackendCommand c) {
  return push_kind(h, std::move(c), BackendCommandKind::SnapshotPublication,
                   "Could not queue the encrypted sync snapshot: ");
}
JobResult queue_snapshot_refresh(BackendHandle& h, BackendCommand c) {
  return push_kind(h, std::move(c), BackendCommandKind::SnapshotRefresh, "Could not queue device snapshot refresh: ");
}

JobResult queue_mailbox_send(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                             std::vector<std::uint8_t> packet) {
  const auto key = mailbox_schedule_key(mailbox);
  auto c = mailbox_command(BackendCommandKind::MailboxSend, job, std::move(mailbox));
  c.payload = std::move(packet);
  if (auto pushed = push(h, std::move(c), "Could not queue a Brisel mailbox packet: "); !pushed) return pushed;
  const auto now = h.now();
  std::lock_guard lock(*h.schedule_lock);
  cadence_entry(*h.schedule, key).fast_poll_until = now + kFastPollWindow;
  return {};
}

JobResult queue_mailbox_poll(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox) {
  return push(h, mailbox_command(BackendCommandKind::MailboxPoll, job, std::move(mailbox)), kPollText);
}

brisel::Result<bool, std::string> schedule_mailbox_poll(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                                                        Clock::duration interval) {
  return schedule(h, mailbox_command(BackendCommandKind::MailboxPoll, job, std::move(mailbox)), Instant::Poll, interval,
                  kPollText);
}

JobResult queue_mailbox_ack(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                            std::vector<std::uint8_t> acknowledgement) {
  auto c = mailbox_command(BackendCommandKind::MailboxAckPublication, job, std::move(mailbox));
  c.payload = std::move(acknowledgement);
  return push(h, std::move(c), "Could not queue a Brisel mailbox acknowledgement: ");
}

JobResult queue_ack_checks(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                           std::vector<std::uint16_t> slots) {
  auto c = mailbox_command(BackendCommandKind::MailboxAckLookup, job, std::move(mailbox));
  c.slots = std::move(slots);
  return push(h, std::move(c), kAckCheckText);
}

brisel::Result<bool, std::string> schedule_ack_checks(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                                                      std::vector<std::uint16_t> slots, Clock::duration interval) {
  auto c = mailbox_command(BackendCommandKind::MailboxAckLookup, job, std::move(mailbox));
  c.slots = std::move(slots);
  return schedule(h, std::move(c), Instant::AckCheck, interval, kAckCheckText);
}

JobResult queue_key_package_publication(BackendHandle& h, BackendCommand c) {
  return push_kind(h, std::move(c), BackendCommandKind::KeyPackagePublication,
                   "Could not queue MLS key-package publication: ");
}
JobResult queue_key_package_lookup(BackendHandle& h, BackendCommand c) {
  return push_kind(h, std::move(c), BackendCommandKind::KeyPackageLookup, "Could not queue MLS key-package retrieval: ");
}
JobResult queue_key_package_claim(BackendHandle& h, BackendCommand c) {
  return push_kind(h, std::move(c), BackendCommandKind::KeyPackageClaimPublication,
                   "Could not queue an MLS one-time package claim: ");
}
JobResult queue_key_package_claim_checks(BackendHandle& h, BackendCommand c) {
  return push_kind(h, std::move(c), BackendCommandKind::KeyPackageClaimLookup,
                   "Could not queue MLS key-package claim checks: ");
}

JobResult join_backend_worker(BackendHandle& h) {
  JobResult result;
  if (h.worker.joinable()) {
    h.worker.join();
    if (h.worker_panicked && h.worker_panicked->load())
      result = brisel::Err(std::string("The Brisel worker stopped unexpectedly; reopen Zantle to restart safely."));
  }
  if (h.cleanup_incomplete && h.cleanup_incomplete->load())
    result = brisel::Err(std::string("The Brisel worker could not complete record cleanup; reopen Zantle to restart safely."));
  return result;
}

}  // namespace zantle
