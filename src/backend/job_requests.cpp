/*
 * Builds the commands for the backend worker and puts them on its queue; a refusal comes back as
 * text led by the request's own prefix. Success means the command was queued, not that its job
 * ran. Scheduled polls and acknowledgement checks first pass `gated`, which paces them by the
 * device pair's entry in the cadence map, while mailbox sends write to that entry to open the fast
 * window `gated` reads. The batch forms return one result per command, in input order. The
 * schedule's lock is never held here during a call into the queue.
 */
#include "src/backend/job_requests.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "brisel-tools/src/log.hpp"

namespace zantle {
namespace {

// The single-command path to the queue. A handle without a queue, such as a default-constructed
// one, gets an error and not a crash.
JobResult push(BackendHandle& h, BackendCommand command, std::string_view prefix) {
  if (!h.queue) return brisel::Err(fmt::format("{}{}", prefix, kQueueClosed));
  // Read before the command is moved into the queue, since the log line below still needs the
  // kind.
  const std::size_t kind = command.index();
  auto pushed = backend_queue_push(*h.queue, std::move(command));
  if (!pushed) return brisel::Err(fmt::format("{}{}", prefix, pushed.error().reason));
  // With the worker's lines, the time a job waited in the queue.
  BRISEL_DEBUG("zantle::backend", "queued \"{}\"", backend_operation_name(kind));
  return {};
}

JobResult own_lookup(BackendHandle& h, command::LookupOwnRoster c, std::string_view prefix) {
  return push(h, std::move(c), prefix);
}

// The delivery pump asks for polls and acknowledgement checks once a tick. Its timer may fire a
// little early and its body may start late behind other UI work, so two ticks one interval apart
// can measure a little less than it: an interval counts as passed when no more than this much of
// it is left (at most half the interval), else such a tick is skipped and the pair waits a whole
// tick more.
constexpr std::chrono::milliseconds kPumpTickSlack{400};

// Selects which of the pair's two time stamps `gated` tests and sets. Polls and acknowledgement
// checks are paced apart, so one never delays the other, but both speed up in the same fast
// window.
enum class Instant { Poll, AckCheck };

// Due when the pair's last queued instant is absent or one interval old, give or take the pump's
// tick slack; the interval is at most 1 s inside the fast window. The schedule's lock is let go
// before the queue's is taken.
brisel::Result<bool, std::string> gated(BackendHandle& h, BackendCommand command, const DevicePairContext& pair,
                                        Instant which, Clock::duration interval, std::string_view prefix) {
  // Without a schedule nothing is queued, unlike a mailbox send, which needs the schedule only to
  // open the fast window.
  if (!h.schedule) return brisel::Err(std::string("The mailbox schedule is unavailable."));
  const auto key = mailbox_schedule_key(pair);
  // One reading serves both the test and the stamp, so time spent in the queue push does not
  // lengthen the next interval.
  const auto now = h.now();
  {
    std::lock_guard lock(h.schedule->mutex);
    auto& entry = cadence_entry(*h.schedule, key);
    // The window only ever shortens: an interval already below 1 s is kept, and a longer one
    // becomes 1 s.
    if (entry.fast_poll_until && *entry.fast_poll_until > now && interval >= std::chrono::seconds(1))
      interval = std::chrono::seconds(1);
    const auto& last = which == Instant::Poll ? entry.last_poll : entry.last_ack_check;
    // At 1 s the slack is 400 ms, so the pair is due from 600 ms on; at 500 ms the half applies
    // and it is due from 250 ms on. The half keeps a short interval from shrinking to nothing.
    const Clock::duration slack = std::min<Clock::duration>(kPumpTickSlack, interval / 2);
    // False means not due yet, which is no error; the command is dropped and the caller asks again
    // on a later tick.
    if (last && now - *last < interval - slack) return false;
  }
  // A refused push returns before the stamp is set, so the pair stays due and the next tick can
  // try again at once.
  if (auto pushed = push(h, std::move(command), prefix); !pushed) return brisel::Err(pushed.error());
  std::lock_guard lock(h.schedule->mutex);
  // Looked up afresh, because the lock was released in between and the earlier reference must not
  // be used outside its hold.
  auto& entry = cadence_entry(*h.schedule, key);
  (which == Instant::Poll ? entry.last_poll : entry.last_ack_check) = now;
  return true;
}

}  // namespace

JobResult queue_roster_publication(BackendHandle& h, command::PublishRoster c) {
  return push(h, std::move(c), "Could not queue the Brisel roster update: ");
}
JobResult queue_roster_refresh(BackendHandle& h, std::string identity_id, brisel::SecretString key, bool for_device_sync) {
  command::LookupOwnRoster c;
  c.identity_id = std::move(identity_id);
  c.roster_record_key = std::move(key);
  c.for_device_sync = for_device_sync;
  return own_lookup(h, std::move(c), "Could not queue the Brisel roster refresh: ");
}
// The caller's request number travels in `approval_check`. The recovery and completion checks
// below differ only in the field that carries the number and in the error prefix.
JobResult queue_roster_check_for_approval(BackendHandle& h, std::string identity_id, brisel::SecretString key,
                                          std::uint64_t request) {
  command::LookupOwnRoster c;
  c.approval_check = request;
  c.identity_id = std::move(identity_id);
  c.roster_record_key = std::move(key);
  return own_lookup(h, std::move(c), "Could not check the latest roster before pairing approval: ");
}
JobResult queue_roster_check_for_recovery(BackendHandle& h, std::string identity_id, brisel::SecretString key,
                                          std::uint64_t request) {
  command::LookupOwnRoster c;
  c.recovery_check = request;
  c.identity_id = std::move(identity_id);
  c.roster_record_key = std::move(key);
  return own_lookup(h, std::move(c), "Could not queue a fresh roster check before recovery: ");
}
JobResult queue_roster_check_for_completion(BackendHandle& h, std::string identity_id, brisel::SecretString key,
                                            std::uint64_t request) {
  command::LookupOwnRoster c;
  c.completion_check = request;
  c.identity_id = std::move(identity_id);
  c.roster_record_key = std::move(key);
  return own_lookup(h, std::move(c), "Could not check the published roster before completing pairing: ");
}
JobResult queue_contact_roster_refresh(BackendHandle& h, std::uint64_t request_id, std::string identity_id,
                                       brisel::SecretString key) {
  return push(h, command::LookupPeerRoster{request_id, std::move(identity_id), std::move(key)},
              "Could not queue the contact roster refresh: ");
}
JobResult queue_snapshot_publication(BackendHandle& h, command::PublishSnapshot c) {
  return push(h, std::move(c), "Could not queue the encrypted sync snapshot: ");
}
JobResult queue_snapshot_refresh(BackendHandle& h, command::RefreshSnapshots c) {
  return push(h, std::move(c), "Could not queue device snapshot refresh: ");
}

JobResult queue_mailbox_send(BackendHandle& h, command::SendMailboxPacket c) {
  // Taken before the command is moved away, as the key is derived from its pair.
  const auto key = mailbox_schedule_key(c.pair);
  // A refused packet leaves the polling pace alone.
  if (auto pushed = push(h, std::move(c), "Could not queue a Brisel mailbox packet: "); !pushed) return pushed;
  // The packet is already queued, so a missing schedule still counts as success; only the faster
  // polling is lost.
  if (!h.schedule) return {};
  const auto now = h.now();
  std::lock_guard lock(h.schedule->mutex);
  // Overwrites any earlier end, so each send restarts the whole window from now.
  cadence_entry(*h.schedule, key).fast_poll_until = now + kFastPollWindow;
  return {};
}
std::vector<JobResult> queue_mailbox_sends(BackendHandle& h, std::vector<command::SendMailboxPacket> commands) {
  constexpr std::string_view prefix = "Could not queue a Brisel mailbox packet: ";
  const std::size_t n = commands.size();
  // One error per command, so the caller can match results to packets by index here too.
  if (!h.queue) return std::vector<JobResult>(n, JobResult(brisel::Err(fmt::format("{}{}", prefix, kQueueClosed))));
  std::vector<Key32> keys;
  keys.reserve(n);
  std::vector<BackendCommand> each;
  each.reserve(n);
  for (auto& c : commands) {
    keys.push_back(mailbox_schedule_key(c.pair));
    each.emplace_back(std::move(c));
  }
  auto refused = backend_queue_push_each(*h.queue, std::move(each));
  // Every slot starts as success; only the refused ones are overwritten.
  std::vector<JobResult> out(n);
  // Under the one hold of the lock a closed or full queue stays so: the refused are the last ones.
  for (std::size_t r = 0; r < refused.size(); ++r) {
    // With 5 commands and 2 refused, the errors land in slots 3 and 4, in the order the queue gave
    // them, and slots 0 to 2 stay successes.
    out[n - refused.size() + r] = brisel::Err(fmt::format("{}{}", prefix, refused[r].reason));
  }
  const std::size_t queued = n - refused.size();
  if (queued > 0) {
    BRISEL_DEBUG("zantle::backend", "queued {} \"{}\"", queued, backend_operation_name(kSendMailboxPacketKind));
  }
  if (!h.schedule || queued == 0) return out;
  const auto now = h.now();
  std::lock_guard lock(h.schedule->mutex);
  // The queued commands are the first ones, so `keys[i]` matches them by index. Several packets
  // for one pair just write the same end again.
  for (std::size_t i = 0; i < queued; ++i) cadence_entry(*h.schedule, keys[i]).fast_poll_until = now + kFastPollWindow;
  return out;
}
JobResult queue_mailbox_ack(BackendHandle& h, command::PublishMailboxAck c) {
  return push(h, std::move(c), "Could not queue a Brisel mailbox acknowledgement: ");
}
// Works as the batch of sends does, but leaves the cadence map alone: an acknowledgement opens no
// fast window.
std::vector<JobResult> queue_mailbox_acks(BackendHandle& h, std::vector<command::PublishMailboxAck> commands) {
  constexpr std::string_view prefix = "Could not queue a Brisel mailbox acknowledgement: ";
  const std::size_t n = commands.size();
  if (!h.queue) return std::vector<JobResult>(n, JobResult(brisel::Err(fmt::format("{}{}", prefix, kQueueClosed))));
  std::vector<BackendCommand> each;
  each.reserve(n);
  for (auto& c : commands) each.emplace_back(std::move(c));
  auto refused = backend_queue_push_each(*h.queue, std::move(each));
  std::vector<JobResult> out(n);
  // Under the one hold of the lock a closed or full queue stays so: the refused are the last ones.
  for (std::size_t r = 0; r < refused.size(); ++r) {
    out[n - refused.size() + r] = brisel::Err(fmt::format("{}{}", prefix, refused[r].reason));
  }
  if (n > refused.size()) {
    BRISEL_DEBUG("zantle::backend", "queued {} \"{}\"", n - refused.size(), backend_operation_name(kPublishMailboxAckKind));
  }
  return out;
}
// Without a queue nothing can be waiting, so the answer is false.
bool mailbox_ack_waiting(const BackendHandle& h, const command::PublishMailboxAck& c) {
  return h.queue && backend_queue_holds_ack(*h.queue, c);
}
// Bypasses the cadence: it is queued whether or not the pair is due, and leaves `last_poll` as it
// was, so the next scheduled poll keeps its own time.
JobResult queue_mailbox_poll(BackendHandle& h, command::PollMailbox c) {
  return push(h, std::move(c), "Could not queue a Brisel mailbox poll: ");
}
JobResult queue_ack_checks(BackendHandle& h, command::CollectMailboxAcks c) {
  return push(h, std::move(c), "Could not queue Brisel mailbox acknowledgement checks: ");
}
brisel::Result<bool, std::string> schedule_mailbox_poll(BackendHandle& h, command::PollMailbox c, Clock::duration interval) {
  // A copy of its own, since `gated` takes the pair by reference while the command that holds the
  // original is moved into the same call.
  auto pair = c.pair.clone();
  return gated(h, std::move(c), pair, Instant::Poll, interval, "Could not queue a Brisel mailbox poll: ");
}
// Returns true when queued and false when not yet due, as for polls, but measured from
// `last_ack_check`.
brisel::Result<bool, std::string> schedule_ack_checks(BackendHandle& h, command::CollectMailboxAcks c,
                                                           Clock::duration interval) {
  auto pair = c.pair.clone();
  return gated(h, std::move(c), pair, Instant::AckCheck, interval,
               "Could not queue Brisel mailbox acknowledgement checks: ");
}
JobResult queue_key_package_publication(BackendHandle& h, command::PublishKeyPackages c) {
  return push(h, std::move(c), "Could not queue MLS key-package publication: ");
}
JobResult queue_key_package_lookup(BackendHandle& h, command::FetchPeerKeyPackages c) {
  return push(h, std::move(c), "Could not queue MLS key-package retrieval: ");
}
JobResult queue_key_package_claim(BackendHandle& h, command::ClaimPeerKeyPackage c) {
  return push(h, std::move(c), "Could not queue an MLS one-time package claim: ");
}
// Not paced here, like the other key-package requests: each call queues a command, so the caller
// decides how often to check.
JobResult queue_key_package_claim_checks(BackendHandle& h, command::RefreshKeyPackageClaims c) {
  return push(h, std::move(c), "Could not queue MLS key-package claim checks: ");
}

}  // namespace zantle
