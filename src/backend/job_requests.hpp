#pragma once
// The UI thread's requests for backend jobs: each builds its command, pushes it without waiting
// and turns a refusal into a sentence (the command, with its secrets, is dropped). Mailbox polls
// and acknowledgement lookups keep a cadence per device pair: the caller's interval, at most 1 s
// for 30 s after a send to that pair or a poll that found new items.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_worker.hpp"

namespace zantle {

using JobResult = brisel::Result<void, std::string>;

JobResult queue_roster_publication(BackendHandle& h, command::PublishRoster command);
// The periodic refresh (no tag), or a check before pairing approval, recovery or pairing completion.
JobResult queue_roster_refresh(BackendHandle& h, std::string identity_id, brisel::SecretString roster_record_key,
                               bool for_device_sync = false);
JobResult queue_roster_check_for_approval(BackendHandle& h, std::string identity_id,
                                          brisel::SecretString roster_record_key, std::uint64_t request);
JobResult queue_roster_check_for_recovery(BackendHandle& h, std::string identity_id,
                                          brisel::SecretString roster_record_key, std::uint64_t request);
JobResult queue_roster_check_for_completion(BackendHandle& h, std::string identity_id,
                                            brisel::SecretString roster_record_key, std::uint64_t request);
JobResult queue_contact_roster_refresh(BackendHandle& h, std::uint64_t request_id, std::string identity_id,
                                       brisel::SecretString roster_record_key);
JobResult queue_snapshot_publication(BackendHandle& h, command::PublishSnapshot command);
JobResult queue_snapshot_refresh(BackendHandle& h, command::RefreshSnapshots command);
// On success the pair is polled fast for the next 30 s.
JobResult queue_mailbox_send(BackendHandle& h, command::SendMailboxPacket command);
// Several sends queued under one hold of the queue, so that the worker finds a pair's packets
// waiting together and writes them in one job rather than starting on the first alone; each
// queued pair is polled fast for the next 30 s. The outcome of each, in order.
std::vector<JobResult> queue_mailbox_sends(BackendHandle& h, std::vector<command::SendMailboxPacket> commands);
JobResult queue_mailbox_ack(BackendHandle& h, command::PublishMailboxAck command);
// The acknowledgements of one poll, queued together so that one background publication writes
// them; the outcome of each, in order.
std::vector<JobResult> queue_mailbox_acks(BackendHandle& h, std::vector<command::PublishMailboxAck> commands);
// Whether the same acknowledgement (device pair, slot, acknowledgement) already waits in the queue.
bool mailbox_ack_waiting(const BackendHandle& h, const command::PublishMailboxAck& command);
// A poll or acknowledgement check queued now, whatever the pair's cadence (which they leave as it
// was).
JobResult queue_mailbox_poll(BackendHandle& h, command::PollMailbox command);
JobResult queue_ack_checks(BackendHandle& h, command::CollectMailboxAcks command);
// Gated by the pair's cadence: true when queued, false when not due yet.
brisel::Result<bool, std::string> schedule_mailbox_poll(BackendHandle& h, command::PollMailbox command,
                                                     Clock::duration interval);
brisel::Result<bool, std::string> schedule_ack_checks(BackendHandle& h, command::CollectMailboxAcks command,
                                                           Clock::duration interval);
JobResult queue_key_package_publication(BackendHandle& h, command::PublishKeyPackages command);
JobResult queue_key_package_lookup(BackendHandle& h, command::FetchPeerKeyPackages command);
JobResult queue_key_package_claim(BackendHandle& h, command::ClaimPeerKeyPackage command);
JobResult queue_key_package_claim_checks(BackendHandle& h, command::RefreshKeyPackageClaims command);

}  // namespace zantle
