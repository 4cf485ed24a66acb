#pragma once
// The UI thread's requests for backend jobs: each builds its command, pushes it without waiting
// and turns a refusal into a sentence. Mailbox polls and acknowledgement checks keep a cadence
// per mailbox (8 s, or 1 s for 30 s after a send to that mailbox).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_start.hpp"

namespace zantle {

using JobResult = brisel::Result<void, std::string>;

JobResult queue_roster_refresh(BackendHandle& h, std::string identity_id, brisel::SecretString roster_record_key);
JobResult queue_roster_check_for_approval(BackendHandle& h, std::string identity_id,
                                          brisel::SecretString roster_record_key, std::uint64_t request);
JobResult queue_roster_check_for_recovery(BackendHandle& h, std::string identity_id,
                                          brisel::SecretString roster_record_key, std::uint64_t request);
JobResult queue_roster_check_for_completion(BackendHandle& h, std::string identity_id,
                                            brisel::SecretString roster_record_key, std::uint64_t request);
JobResult queue_roster_publication(BackendHandle& h, BackendCommand command);
JobResult queue_contact_roster_refresh(BackendHandle& h, std::int32_t contact, std::string identity_id,
                                       brisel::SecretString roster_record_key);
JobResult queue_snapshot_publication(BackendHandle& h, BackendCommand command);
JobResult queue_snapshot_refresh(BackendHandle& h, BackendCommand command);
JobResult queue_mailbox_send(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                             std::vector<std::uint8_t> packet);
JobResult queue_mailbox_poll(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox);
brisel::Result<bool, std::string> schedule_mailbox_poll(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                                                        Clock::duration interval);
JobResult queue_mailbox_ack(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                            std::vector<std::uint8_t> acknowledgement);
JobResult queue_ack_checks(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                           std::vector<std::uint16_t> slots);
brisel::Result<bool, std::string> schedule_ack_checks(BackendHandle& h, std::uint64_t job, MailboxDescription mailbox,
                                                      std::vector<std::uint16_t> slots, Clock::duration interval);
JobResult queue_key_package_publication(BackendHandle& h, BackendCommand command);
JobResult queue_key_package_lookup(BackendHandle& h, BackendCommand command);
JobResult queue_key_package_claim(BackendHandle& h, BackendCommand command);
JobResult queue_key_package_claim_checks(BackendHandle& h, BackendCommand command);

// After shutdown was requested and the Shutdown command queued: joins the worker.
JobResult join_backend_worker(BackendHandle& h);

}  // namespace zantle
