/*
 * Runs the Brisel node on a thread of its own and turns queued commands into node jobs whose
 * outcomes leave as events. start_backend_in builds the shared objects and the thread;
 * run_backend_worker starts the runtime and the node, attaches it and enters job_loop. The loop
 * waits for each job before taking the next command, but acknowledgement publication runs beside
 * it as a task. Shutdown is a shared flag together with a Shutdown command, so a running job and a
 * waiting loop can both notice it. In an orderly end a started node is stopped before the runtime
 * is destroyed, and the queue is closed last.
 */
#include "src/backend/backend_worker.hpp"

#include <future>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/private_paths.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "platform/src/known_folders.hpp"
#include "src/backend/bootstrap_setting.hpp"
#include "src/backend/roster_jobs.hpp"
#include "src/backend/snapshot_jobs.hpp"
#include "src/mailbox/ack_jobs.hpp"
#include "src/mailbox/key_package_jobs.hpp"
#include "src/mailbox/poll_job.hpp"
#include "src/mailbox/send_job.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {
namespace {

using brisel::Err;
template <class T>
using TextResult = brisel::Result<T, std::string>;

constexpr std::string_view kStopped = "Brisel node stopped.";
// The start-up time the notice names (the wait itself is an option, so tests need not wait it).
constexpr std::chrono::seconds kStartupNoticeLimit{60};
constexpr std::string_view kClockBeforeEpoch = "The system clock is before the Unix epoch.";

// Rethrowing is the way to get at the type behind an exception_ptr. Anything not derived from
// std::exception has no text to ask for and gets the fixed one. `e` must hold an exception, as it
// does when taken inside a catch block.
std::string panic_text_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown panic";
  }
}

// Holds references to the context, the operations and the runtime, so it must not outlive the
// locals of run_backend_worker. It is built once the node has started, since it needs the API.
struct Worker {
  BackendWorkerContext& ctx;
  BackendOperations& ops;
  brisel::Runtime& runtime;
  brisel::BriselAPI api;
  // One table for the whole worker: job_context hands it to the background acknowledgement task as
  // well as to the jobs in the foreground, so work that overlaps in time meets at the same locks.
  std::shared_ptr<mailbox::RecordLockTable> locks = mailbox::RecordLockTable::create();

  void post(BackendEvent e) const { ctx.events.send(std::move(e)); }
  void status(std::string text) const { post(event::Status{std::move(text)}); }

  // `kind` is the command's index in the variant, which also selects its name. The job carries the
  // shared shutdown flag, so a stop requested from another thread can reach it while it runs.
  // job_named serves steps that are no commands, such as the network attach.
  BackendJob job(std::size_t kind, std::chrono::seconds limit) const {
    return BackendJob{backend_operation_name(kind), limit, ctx.shutdown_requested, ctx.options.deadline};
  }
  BackendJob job_named(std::string_view name, std::chrono::seconds limit) const {
    return BackendJob{name, limit, ctx.shutdown_requested, ctx.options.deadline};
  }

  mailbox::JobContext job_context() const {
    // The status callback gets its own copy of the sender, not a pointer to this Worker, because
    // the context is moved into jobs that run on the runtime's executor.
    auto events = ctx.events;
    return mailbox::JobContext{api,
                               runtime.executor(),
                               nullptr,
                               locks,
                               mailbox::system_unix_clock,
                               mailbox::identity_roster_checks(),
                               [events](std::string_view text) { events.send(event::Status{std::string(text)}); }};
  }

  // Blocks the worker thread until the job is over, which is why jobs started through here do not
  // overlap one another. The acknowledgement task goes on meanwhile on the runtime's executor.
  template <class T>
  TextResult<T> run(BackendJob j, BackendOp<T> op) {
    return runtime.block_on(run_backend_job<T>(j, std::move(op)));
  }

  // A failure text with the roster record key taken out (a record key text ends in it).
  static std::string without_key(std::string text, const brisel::SecretString& key_text) {
    // A key text that is not valid base64url gives no bytes to look for, and the message is
    // returned as it came. Otherwise the plain decoded buffer is wiped as soon as the secret form
    // has been built from it.
    auto decoded = brisel::decode_base64url(key_text.view());
    if (!decoded) return text;
    brisel::SecretBytes key(brisel::ByteView(decoded->data(), decoded->size()));
    brisel::secure_wipe(decoded->data(), decoded->size());
    return mailbox::strip_key_text(std::move(text), key);
  }

  void dispatch(BackendCommand command);
  void send_several(std::vector<command::SendMailboxPacket> sends);
};

// Runs a group of sends as one job, then posts one MailboxWriteFinished for each request, so
// callers cannot tell that their sends were grouped. `sends` must not be empty and must belong to
// one pair, because the default operation takes the pair from the first element.
void Worker::send_several(std::vector<command::SendMailboxPacket> sends) {
  // The variant index of SendMailboxPacket, the same as its case in dispatch, so a group carries
  // the name of a single send.
  constexpr std::size_t kind = 6;
  const auto started = Clock::now();
  BRISEL_DEBUG("zantle::backend", "job \"{}\" started for {} packets", backend_operation_name(kind), sends.size());
  auto context = job_context();
  // The clock gives no value when the system time lies before the epoch. The job is then not
  // started, and the failure text becomes the outcome of every send.
  const auto now = context.clock();
  // The list is lent to the operation by reference and stays in this frame while run blocks.
  // send_each relies on that, and the loop below still needs the request ids.
  TextResult<std::vector<TextResult<void>>> r =
      now ? run<std::vector<TextResult<void>>>(job(kind, kDataJobLimit), ops.send_several(std::move(context), sends, *now))
          : TextResult<std::vector<TextResult<void>>>(Err(job_failed_text(backend_operation_name(kind), kClockBeforeEpoch)));
  // Outcomes are matched to sends by position. With three sends and a result of two entries, the
  // third is reported as failed with "no outcome" instead of being left without an event.
  for (std::size_t i = 0; i < sends.size(); ++i) {
    // A job that ended as a whole (time-out, shutdown, a failure before the record was open) is
    // every send's outcome.
    const TextResult<void> own = !r ? TextResult<void>(Err(r.error()))
                                    : i < r->size() ? (*r)[i] : TextResult<void>(Err(std::string("no outcome")));
    post(event::MailboxWriteFinished{sends[i].request_id, own ? std::nullopt : std::optional<std::string>(own.error())});
  }
  BRISEL_DEBUG("zantle::backend", "job \"{}\" ended after {} ms", backend_operation_name(kind),
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

void Worker::dispatch(BackendCommand command) {
  // The cases below are variant indices, so they must follow the order of the alternatives in
  // BackendCommand. If the two drift apart, std::get throws std::bad_variant_access. An index
  // without a case returns without posting an event.
  const std::size_t kind = command.index();
  // One line as each job starts and ends: where a message's time goes between the queue, the
  // network and the results.
  const auto started = Clock::now();
  BRISEL_DEBUG("zantle::backend", "job \"{}\" started", backend_operation_name(kind));
  // Logging from a destructor covers each return in the switch and also a job that throws. The
  // values are copied in because a local struct cannot use the function's automatic variables.
  struct Ended {
    std::size_t kind;
    Clock::time_point started;
    ~Ended() {
      BRISEL_DEBUG("zantle::backend", "job \"{}\" ended after {} ms", backend_operation_name(kind),
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    }
  } ended{kind, started};
  switch (kind) {
    case 1: {
      auto& c = std::get<command::PublishRoster>(command);
      const auto revision = c.revision();
      status(fmt::format("Publishing signed device roster revision {} to Brisel…", revision));
      auto r = run<std::string>(job(kind, kNodeJobLimit), ops.publish_roster(job_context(), c));
      if (r) {
        // The published text leaves in a SecretString, and the plain string it was made from is
        // wiped straight afterwards. The event must therefore be built before the wipe.
        post(event::RosterPublished{c.identity_id, revision, brisel::SecretString(*r)});
        brisel::secure_wipe(r->data(), r->size());
        status(fmt::format("Signed device roster revision {} published to Brisel.", revision));
      } else {
        status(without_key(r.error(), c.roster_record_key));
      }
      return;
    }
    case 2: {
      auto& c = std::get<command::LookupOwnRoster>(command);
      // A tagged request or a device sync asks for a fresh lookup, while the peer lookup below
      // passes false. The tag also decides where a failure goes: a tagged request gets its own
      // failure event, an untagged one just a status text.
      const bool require_fresh = c.has_request_tag() || c.for_device_sync;
      auto r = run<std::string>(job(kind, kNodeJobLimit),
                                ops.lookup_roster(job_context(), c.identity_id, std::string(c.roster_record_key.view()), require_fresh));
      if (r) {
        post(event::OwnRosterLookedUp{c.recovery_check, c.approval_check, c.completion_check, c.identity_id,
                                      c.for_device_sync, std::move(*r)});
      } else if (c.has_request_tag()) {
        post(event::OwnRosterLookupFailed{c.recovery_check, c.approval_check, c.completion_check, c.identity_id,
                                          without_key(r.error(), c.roster_record_key)});
      } else {
        status(without_key(r.error(), c.roster_record_key));
      }
      return;
    }
    case 3: {
      auto& c = std::get<command::LookupPeerRoster>(command);
      // The peer lookup shares its operation with the own-roster lookup. Both outcomes carry the
      // request id, so the requester gets an answer either way, with the record key removed from a
      // failure text.
      auto r = run<std::string>(job(kind, kNodeJobLimit),
                                ops.lookup_roster(job_context(), c.identity_id, std::string(c.roster_record_key.view()), false));
      if (r) post(event::PeerRosterLookedUp{c.request_id, c.identity_id, std::move(*r)});
      else post(event::PeerRosterLookupFailed{c.request_id, without_key(r.error(), c.roster_record_key)});
      return;
    }
    case 4: {
      auto& c = std::get<command::PublishSnapshot>(command);
      status(fmt::format("Publishing encrypted device snapshot {} to Brisel…", c.sequence));
      // The command is lent to the operation, not moved, because its sequence and sync key are
      // needed once the job is over. The key is used to clean the failure text before that goes
      // out as a status.
      auto r = run<void>(job(kind, kDataJobLimit), ops.publish_snapshot(job_context(), c));
      if (r) status(fmt::format("Encrypted snapshot {} published for this device.", c.sequence));
      else status(mailbox::strip_key_text(r.error(), c.sync_key));
      return;
    }
    case 5: {
      auto& c = std::get<command::RefreshSnapshots>(command);
      auto r = run<std::vector<FetchedDeviceSnapshot>>(job(kind, kDataJobLimit), ops.refresh_snapshots(job_context(), c));
      // The epoch is taken from the roster in the command, so the receiver can tell which one the
      // snapshots were requested under, even if it has moved on since.
      if (r) post(event::SnapshotsRefreshed{c.identity_id, c.roster.body.sync_epoch, std::move(*r)});
      else status(mailbox::strip_key_text(r.error(), c.sync_key));
      return;
    }
    case 6: {
      auto& c = std::get<command::SendMailboxPacket>(command);
      auto context = job_context();
      const auto now = context.clock();
      // Without a usable time the send is not attempted, and the clock failure is reported like
      // any other failed write. In the event an empty optional means success.
      TextResult<void> r = now ? run<void>(job(kind, kDataJobLimit), ops.send(std::move(context), c, *now))
                               : TextResult<void>(Err(job_failed_text(backend_operation_name(kind), kClockBeforeEpoch)));
      post(event::MailboxWriteFinished{c.request_id, r ? std::nullopt : std::optional<std::string>(r.error())});
      return;
    }
    case 7: {
      auto& c = std::get<command::PollMailbox>(command);
      auto context = job_context();
      const auto now = context.clock();
      TextResult<std::vector<mailbox::ReceivedMailboxPacket>> r =
          now ? run<std::vector<mailbox::ReceivedMailboxPacket>>(job(kind, kDataJobLimit),
                                                                ops.poll(std::move(context), c, *now))
              : TextResult<std::vector<mailbox::ReceivedMailboxPacket>>(
                    Err(job_failed_text(backend_operation_name(kind), kClockBeforeEpoch)));
      // A failed poll leaves the schedule untouched, so an error is not mistaken for an empty
      // mailbox. The fingerprint is built from slots and packet bytes and has to be taken before
      // the result is moved into the event below.
      if (r) {
        std::vector<PollItemView> views;
        for (const auto& item : *r) views.push_back(PollItemView{item.slot, item.packet_bytes});
        record_poll_observation(*ctx.schedule, mailbox_schedule_key(c.pair), poll_fingerprint(views), !r->empty(),
                                Clock::now());
      }
      post(event::MailboxPolled{c.request_id, std::move(r)});
      return;
    }
    case 9: {
      auto& c = std::get<command::CollectMailboxAcks>(command);
      auto r = run<std::vector<mailbox::CollectedAck>>(job(kind, kDataJobLimit), ops.collect_acks(job_context(), c));
      // The whole result is moved into the event, success or failure, so the requester is answered
      // in both cases. The key package jobs below that return a list do the same.
      post(event::MailboxAcksCollected{c.request_id, std::move(r)});
      return;
    }
    case 10: {
      auto& c = std::get<command::PublishKeyPackages>(command);
      auto r = run<std::vector<mailbox::KeyPackageClaim>>(job(kind, kDataJobLimit),
                                                          ops.publish_key_packages(job_context(), c));
      post(event::KeyPackagesPublished{c.request_id, std::move(r)});
      return;
    }
    case 11: {
      auto& c = std::get<command::FetchPeerKeyPackages>(command);
      auto r = run<std::vector<mailbox::OpenedKeyPackage>>(job(kind, kDataJobLimit),
                                                           ops.fetch_key_packages(job_context(), c));
      post(event::PeerKeyPackagesFetched{c.request_id, std::move(r)});
      return;
    }
    case 12: {
      auto& c = std::get<command::ClaimPeerKeyPackage>(command);
      auto r = run<void>(job(kind, kDataJobLimit), ops.claim_key_package(job_context(), c));
      // A claim has no value to return, so the event holds just an optional error text, empty on
      // success.
      post(event::KeyPackageClaimed{c.request_id, r ? std::nullopt : std::optional<std::string>(r.error())});
      return;
    }
    case 13: {
      auto& c = std::get<command::RefreshKeyPackageClaims>(command);
      auto r = run<std::vector<mailbox::KeyPackageClaim>>(job(kind, kDataJobLimit), ops.refresh_claims(job_context(), c));
      post(event::KeyPackageClaimsRefreshed{c.request_id, std::move(r)});
      return;
    }
    default:
      return;
  }
}

// The running background acknowledgement publication.
struct RunningAck {
  // The task's value is true when clean-up failed, the reverse of what finish_ack_publication
  // returns.
  brisel::MustJoinHandle<bool> handle;
  // Names the mailbox in use by the publication. job_loop passes it to pop_next_job for as long as
  // the task runs.
  Key32 key{};
  Clock::time_point started;
};

// The acknowledgements of the same pair waiting behind `c` go with it: one publication opens the
// sender's mailbox once and writes a window of them together, instead of one after another.
RunningAck start_ack_publication(Worker& w, command::PublishMailboxAck c) {
  // The key and the waiting acknowledgements are both taken while `c` is whole, because its pair
  // is moved into the request just below. The other fields of `c` stay usable after that move.
  const Key32 key = mailbox_owner_execution_key(c.pair, true);
  // One less than the slot count, since `c` takes a place itself: were there 8 slots, up to 7 more
  // would be taken and the publication would hold at most 8 items.
  auto more = take_waiting_acks(*w.ctx.queue, c, mailbox::kMailboxMessageSlots - 1);
  mailbox::AckPublicationRequest request{std::move(c.pair), {}};
  request.items.push_back(mailbox::AckPublicationItem{c.ack, c.slot, c.request_id});
  for (const auto& m : more) request.items.push_back(mailbox::AckPublicationItem{m.ack, m.slot, m.request_id});
  auto flag = w.ctx.shutdown_requested;
  auto deadline = w.ctx.options.deadline;
  // Lets the task run each of its steps as a backend job with its own label and time limit, under
  // the same shutdown flag and deadline as the jobs in the foreground. The captures are copies, so
  // the runner does not depend on the Worker.
  mailbox::OperationRunner runner = [flag, deadline](std::string_view label, std::chrono::seconds limit,
                                                     boost::asio::awaitable<TextResult<void>> op) {
    return run_backend_job<void>(BackendJob{label, limit, flag, deadline}, std::move(op));
  };
  auto events = w.ctx.events;
  // Each merged acknowledgement keeps its request id, so its requester gets an event of its own
  // although the publication is shared.
  mailbox::AckPublicationSink sink = [events](std::uint64_t request_id, const TextResult<void>& outcome) {
    events.send(event::MailboxWriteFinished{request_id, outcome ? std::nullopt : std::optional<std::string>(outcome.error())});
  };
  BRISEL_DEBUG("zantle::backend", "job \"{}\" started for {} acknowledgement(s)",
               backend_operation_name(kPublishMailboxAckKind), request.items.size());
  auto task = w.ops.ack_publication(std::move(request), w.job_context(), std::move(runner), std::move(sink));
  // The task is spawned and not waited for. The loop goes back to the queue at once and later
  // finds the end through is_finished.
  return RunningAck{brisel::spawn_on(w.runtime.executor(), std::move(task)), key, Clock::now()};
}

// True when the task ended well (not panicked, not cancelled, clean-up complete).
bool finish_ack_publication(brisel::Runtime& runtime, brisel::MustJoinHandle<bool>& handle) {
  try {
    auto join = [](brisel::MustJoinHandle<bool>& h) -> boost::asio::awaitable<bool> { co_return co_await h.join(); };
    // Waits if the task is still running, which happens when the loop is left early. The join
    // lambda takes the handle by reference, which holds because block_on does not return before
    // the coroutine ends. A panic or a cancellation arrives as an exception and counts as a bad
    // end.
    const bool cleanup_failed = runtime.block_on(join(handle));
    return !cleanup_failed;
  } catch (...) {
    return false;
  }
}

// Detaches (at most 500 ms, result ignored) and shuts the node's API down.
void stop_node(brisel::Runtime& runtime, const brisel::BriselAPI& api) {
  // The API is a parameter and not a capture: parameters are kept in the coroutine's frame,
  // whereas captures live in the lambda object.
  auto steps = [](brisel::BriselAPI a) -> boost::asio::awaitable<void> {
    auto detach = a.detach();
    (void)co_await brisel::timeout(500, std::move(detach));
    // Awaited without a limit, unlike the detach before it, so a detach that hangs delays the stop
    // by about half a second at most.
    co_await a.shutdown();
  };
  runtime.block_on(steps(api));
}

// A scripted single send run for each of several, one after another.
BackendOp<std::vector<TextResult<void>>> send_each(
    std::function<BackendOp<void>(mailbox::JobContext, const command::SendMailboxPacket&, std::uint64_t)> one,
    mailbox::JobContext context, const std::vector<command::SendMailboxPacket>& sends, std::uint64_t now) {
  // The context is copied for each send because the operation takes it by value, and all sends
  // share one `now`. A failed send is recorded and the next still runs, so the output has one
  // entry per send in the same order. `sends` is a reference and must outlive the coroutine.
  std::vector<TextResult<void>> out;
  for (const auto& s : sends) out.push_back(co_await one(context, s, now));
  co_return out;
}

// Fills just the operations left empty, so a caller can replace single ones. It has to run before
// any job starts, since calling an empty std::function throws.
void fill_default_operations(BackendOperations& o) {
  auto d = default_backend_operations();
  if (!o.publish_roster) o.publish_roster = std::move(d.publish_roster);
  if (!o.lookup_roster) o.lookup_roster = std::move(d.lookup_roster);
  if (!o.publish_snapshot) o.publish_snapshot = std::move(d.publish_snapshot);
  if (!o.refresh_snapshots) o.refresh_snapshots = std::move(d.refresh_snapshots);
  // Decided before `send` gets its default below; after that a replaced `send` could not be told
  // from the default one. With only `send` replaced, a group of three calls that replacement three
  // times instead of reaching the real mailbox.
  if (!o.send_several) {
    if (o.send) {
      o.send_several = [one = o.send](mailbox::JobContext c, const std::vector<command::SendMailboxPacket>& sends,
                                      std::uint64_t now) { return send_each(one, std::move(c), sends, now); };
    } else {
      o.send_several = std::move(d.send_several);
    }
  }
  if (!o.send) o.send = std::move(d.send);
  if (!o.poll) o.poll = std::move(d.poll);
  if (!o.collect_acks) o.collect_acks = std::move(d.collect_acks);
  if (!o.publish_key_packages) o.publish_key_packages = std::move(d.publish_key_packages);
  if (!o.fetch_key_packages) o.fetch_key_packages = std::move(d.fetch_key_packages);
  if (!o.claim_key_package) o.claim_key_package = std::move(d.claim_key_package);
  if (!o.refresh_claims) o.refresh_claims = std::move(d.refresh_claims);
  if (!o.ack_publication) o.ack_publication = std::move(d.ack_publication);
}

// The serving part: start-up done, node attached. Leaves the loop on shutdown, a Shutdown
// command, the queue's stop, or a failed background acknowledgement publication.
void job_loop(Worker& w) {
  std::optional<RunningAck> running;
  for (;;) {
    // Checked at the top of each pass, so after any job the flag is looked at before another
    // command is taken.
    if (w.ctx.shutdown_requested->load()) break;
    // is_finished is asked first so that the join inside finish_ack_publication does not hold up
    // the loop.
    if (running && running->handle.is_finished()) {
      const bool well = finish_ack_publication(w.runtime, running->handle);
      BRISEL_DEBUG("zantle::backend", "job \"{}\" ended after {} ms", backend_operation_name(kPublishMailboxAckKind),
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - running->started).count());
      running.reset();
      if (!well) {
        // A publication that ended badly ends the whole worker. This flag lets join_backend_worker
        // report the incomplete clean-up, and the shutdown flag tells everyone else who shares it
        // that the backend is stopping.
        w.ctx.cleanup_failed->store(true);
        w.ctx.shutdown_requested->store(true);
        break;
      }
      // Gives the queue one chance to hand out a command chosen for the moment after a
      // publication. If it has none, the pass goes on to the ordinary pop below, now without a
      // busy key.
      if (auto next = pop_after_ack(*w.ctx.queue)) {
        if (std::holds_alternative<command::Shutdown>(*next)) break;
        w.dispatch(std::move(*next));
        continue;
      }
    }
    // The wait bounds how late the loop sees something that does not come through the queue: the
    // end of a running publication within about 100 ms, a shutdown flag set without a command
    // within about 250 ms.
    const auto wait = running ? std::chrono::milliseconds(100) : std::chrono::milliseconds(250);
    auto popped = pop_next_job(*w.ctx.queue, Clock::now() + wait,
                               running ? std::optional<Key32>(running->key) : std::nullopt);
    if (popped.status == PopStatus::Stop) break;
    if (popped.status == PopStatus::Nothing) continue;
    auto& command = *popped.command;
    if (std::holds_alternative<command::Shutdown>(command)) break;
    if (auto* ack = std::get_if<command::PublishMailboxAck>(&command)) {
      // Returns without waiting for the publication, so the next pass can already take other work.
      running = start_ack_publication(w, std::move(*ack));
      continue;
    }
    if (auto* send = std::get_if<command::SendMailboxPacket>(&command)) {
      // The sends of the same pair waiting behind this one go with it: one job opens the mailbox
      // once and writes a window of packets together, instead of one after another.
      auto more = take_waiting_sends(*w.ctx.queue, *send, mailbox::kMailboxMessageSlots - 1);
      // With nothing to group, `command` has not been moved from and falls through to dispatch as
      // a single send. Otherwise it goes to the front, which keeps the order in which the sends
      // were taken, and must not be dispatched afterwards.
      if (!more.empty()) {
        more.insert(more.begin(), std::move(*send));
        w.send_several(std::move(more));
        continue;
      }
    }
    w.dispatch(std::move(command));
  }
  // A publication still under way is joined here, before the caller stops the node whose API it
  // uses. One that failed inside the loop was already reset and is not joined twice.
  if (running) {
    if (!finish_ack_publication(w.runtime, running->handle)) w.ctx.cleanup_failed->store(true);
  }
}

}  // namespace

// Small adapters from a command to the function that does the work. Commands are lent as const
// references while the jobs take their pair by value, hence the clones. The mailbox jobs that need
// a time receive the one the worker read before the job started.
BackendOperations default_backend_operations() {
  BackendOperations o;
  o.publish_roster = [](mailbox::JobContext c, const command::PublishRoster& r) {
    return publish_roster_record(std::move(c), r);
  };
  o.lookup_roster = [](mailbox::JobContext c, std::string identity_id, std::string key, bool fresh) {
    return lookup_roster_record(std::move(c), std::move(identity_id), std::move(key), fresh);
  };
  o.publish_snapshot = [](mailbox::JobContext c, const command::PublishSnapshot& p) {
    return publish_device_snapshot(std::move(c), p);
  };
  o.refresh_snapshots = [](mailbox::JobContext c, const command::RefreshSnapshots& r) {
    return refresh_device_snapshots(std::move(c), r);
  };
  o.send = [](mailbox::JobContext c, const command::SendMailboxPacket& s, std::uint64_t now) {
    return mailbox::send_mailbox_packet(std::move(c), s.pair.clone(), s.packet, s.slot, now);
  };
  o.send_several = [](mailbox::JobContext c, const std::vector<command::SendMailboxPacket>& sends, std::uint64_t now) {
    // Packets and slots are copied out in order, so the outcome list can be matched to the sends
    // by position. Only the first send's pair is used, so the list must not be empty and must
    // share one pair.
    std::vector<mailbox::PacketToSend> packets;
    for (const auto& s : sends) packets.push_back(mailbox::PacketToSend{s.packet, s.slot});
    return mailbox::send_mailbox_packets(std::move(c), sends.front().pair.clone(), std::move(packets), now);
  };
  o.poll = [](mailbox::JobContext c, const command::PollMailbox& p, std::uint64_t now) {
    return mailbox::poll_mailbox(std::move(c), p.pair.clone(), now);
  };
  o.collect_acks = [](mailbox::JobContext c, const command::CollectMailboxAcks& a) {
    return mailbox::collect_mailbox_acks(std::move(c), a.pair.clone(), a.slots);
  };
  o.publish_key_packages = [](mailbox::JobContext c, const command::PublishKeyPackages& k) {
    return mailbox::publish_key_packages(std::move(c), k.pair.clone(), k.packages);
  };
  o.fetch_key_packages = [](mailbox::JobContext c, const command::FetchPeerKeyPackages& k) {
    return mailbox::fetch_peer_key_packages(std::move(c), k.pair.clone());
  };
  o.claim_key_package = [](mailbox::JobContext c, const command::ClaimPeerKeyPackage& k) {
    return mailbox::claim_peer_key_package(std::move(c), k.pair.clone(), k.slot, k.expected_package);
  };
  o.refresh_claims = [](mailbox::JobContext c, const command::RefreshKeyPackageClaims& k) {
    return mailbox::refresh_key_package_claims(std::move(c), k.pair.clone());
  };
  o.ack_publication = [](mailbox::AckPublicationRequest r, mailbox::JobContext c, mailbox::OperationRunner run,
                         mailbox::AckPublicationSink sink) {
    return mailbox::run_ack_publication_task(std::move(r), std::move(c), std::move(run), std::move(sink));
  };
  return o;
}

// Posts a state byte and a readable line. Before the network was first ready the byte is 0, when
// ready it is 1, and after a loss 2: the sequence unready, ready, unready gives 0, 1, 2. A
// requested shutdown gives 2 even if the network is still ready. The flags are atomic because this
// is called from the node's update callback as well as from the worker thread.
void report_attachment(const BackendEventSender& events, const brisel::BriselStateAttachment& state,
                       std::atomic<bool>& was_ready, const std::atomic<bool>& shutdown_requested) {
  std::uint8_t byte = 0;
  if (shutdown_requested.load()) {
    byte = 2;
  } else if (state.public_internet_ready) {
    byte = 1;
    was_ready.store(true);
  } else if (was_ready.load()) {
    byte = 2;
  }
  events.send(event::NodeState{byte});
  const auto name = brisel::attachment_state_name(state.state);
  if (state.public_internet_ready) {
    events.send(event::Status{fmt::format("Brisel public network ready: {} with {} reliable peers.", name,
                                          state.reliable_peer_count)});
  } else {
    events.send(event::Status{fmt::format(
        "Brisel public network unavailable: state {}, {} reliable peers, public internet not ready.", name,
        state.reliable_peer_count)});
  }
}

// The context must hold a configuration, since it is dereferenced without a check;
// backend_thread_main turns a failed one away beforehand.
void run_backend_worker(BackendWorkerContext context) {
  auto& ctx = context;
  fill_default_operations(ctx.options.operations);
  ctx.events.send(event::NodeState{0});
  ctx.events.send(event::Status{"Starting the local Brisel node…"});
  std::optional<brisel::Runtime> runtime;
  try {
    // An option of 0 means one thread per processor. hardware_concurrency may itself return 0 when
    // the number is unknown, so at least 1 is used. If the runtime cannot be built, the function
    // still goes through the common end at the bottom.
    const std::size_t threads =
        ctx.options.runtime_threads ? ctx.options.runtime_threads : std::max(1u, std::thread::hardware_concurrency());
    runtime.emplace(threads);
  } catch (const std::exception& e) {
    ctx.events.send(event::Status{fmt::format("Could not start runtime: {}", e.what())});
  }
  if (runtime) {
    // Shared with the callback, which is handed to the node and so must not refer to locals here.
    // The sender and the shutdown flag are copied into it for the same reason.
    auto was_ready = std::make_shared<std::atomic<bool>>(false);
    auto events = ctx.events;
    auto flag = ctx.shutdown_requested;
    brisel::UpdateCallback callback = [events, was_ready, flag](brisel::BriselUpdate update) {
      if (auto* a = std::get_if<brisel::BriselStateAttachment>(&update.detail)) {
        report_attachment(events, *a, *was_ready, *flag);
      } else if (std::holds_alternative<brisel::BriselShutdown>(update.detail)) {
        // A shutdown that the node reports itself sets the same flag as one requested from
        // outside, so job_loop leaves on its next pass.
        flag->store(true);
        events.send(event::NodeState{2});
      }
    };
    NodeStarter starter = ctx.options.start_node ? ctx.options.start_node : NodeStarter(&brisel::api_startup);
    auto promise = std::make_shared<std::promise<brisel::APIResult<brisel::BriselAPI>>>();
    auto started = promise->get_future();
    // Carries the outcome of the start, or its exception, from the runtime's threads to this one.
    // All it needs is passed as parameters, which the coroutine frame keeps after this lambda is
    // gone.
    auto startup = [](NodeStarter start, brisel::UpdateCallback cb, brisel::BriselConfig config,
                      std::shared_ptr<std::promise<brisel::APIResult<brisel::BriselAPI>>> p) -> boost::asio::awaitable<void> {
      try {
        auto op = start(std::move(cb), std::move(config));
        p->set_value(co_await std::move(op));
      } catch (...) {
        p->set_exception(std::current_exception());
      }
    };
    boost::asio::co_spawn(runtime->executor(), startup(starter, callback, *ctx.config, promise), boost::asio::detached);
    // Leaves the coroutine as the sole owner of the promise. If the runtime drops the coroutine
    // before it ends, the promise is destroyed with it and the future becomes ready with a
    // broken-promise error; a reference kept here would make the wait below endless.
    promise.reset();
    // The limit decides just when the notice is posted. The start is not cancelled, and the wait
    // after it has no limit.
    if (started.wait_for(ctx.options.startup_notice_after) != std::future_status::ready) {
      ctx.events.send(event::Status{fmt::format(
          "Brisel startup is taking longer than {}s; waiting for core initialization to finish safely…",
          kStartupNoticeLimit.count())});
      started.wait();
    }
    std::optional<brisel::APIResult<brisel::BriselAPI>> result;
    try {
      // An exception thrown by the start itself is rethrown here. Unless it is a std::future_error
      // it passes through to the thread's catch block, where it is recorded as a panic.
      result.emplace(started.get());
    } catch (const std::future_error& e) {
      // The runtime dropped the start-up before it ended.
      throw std::runtime_error(fmt::format("Brisel initialization was interrupted before safe cleanup: {}", e.what()));
    }
    // An error returned by the start, unlike a thrown one, is an ordinary outcome: it becomes a
    // status text and the worker ends in the usual way.
    if (!*result) {
      ctx.events.send(event::Status{fmt::format("Brisel startup failed: {}", result->error().to_string())});
    } else {
      Worker w{ctx, ctx.options.operations, *runtime, **result};
      // Shutdown may have been requested during the long wait for the start. The node is then
      // stopped without being attached to the network.
      if (ctx.shutdown_requested->load()) {
        stop_node(*runtime, w.api);
        w.status(std::string(kStopped));
      } else {
        auto attach = [](brisel::BriselAPI a) -> BackendOp<void> {
          auto r = co_await a.attach();
          if (!r) co_return Err(r.error().to_string());
          co_return TextResult<void>{};
        };
        auto attached = w.run<void>(w.job_named("Brisel network attach", kNodeJobLimit), attach(w.api));
        if (!attached) {
          // An attach that ended because of a shutdown is shown as a plain stop, not as an error.
          // The node has started in either case, so it still has to be stopped.
          w.status(ctx.shutdown_requested->load() ? std::string(kStopped) : attached.error());
          stop_node(*runtime, w.api);
        } else {
          auto lookup = [](brisel::BriselAPI a) -> BackendOp<brisel::BriselStateAttachment> {
            auto r = co_await a.get_state();
            if (!r) co_return Err(r.error().to_string());
            co_return r->attachment;
          };
          auto state = w.run<brisel::BriselStateAttachment>(
              w.job_named("Brisel attachment-state lookup", kNodeJobLimit), lookup(w.api));
          // Asks for the state once, so one is reported even if no update follows the attach. A
          // failed lookup costs just this report, and the job loop is entered all the same.
          if (state) report_attachment(ctx.events, *state, *was_ready, *ctx.shutdown_requested);
          else w.status(state.error());
          // By the time the loop returns it has joined any running publication, so no such task is
          // using the API when the node is stopped.
          job_loop(w);
          stop_node(*runtime, w.api);
          w.status(std::string(kStopped));
        }
      }
    }
  }
  // Shared end for a failed runtime, a failed start and a normal stop. The runtime is destroyed
  // first, so the final NodeState follows its teardown. The worker's own sender is then released
  // before the queue is closed.
  runtime.reset();
  ctx.events.send(event::NodeState{2});
  ctx.events = BackendEventSender();
  close_backend_queue(*ctx.queue);
}

void backend_thread_main(BackendWorkerContext context) {
  // The configuration error was found on the starting thread but is reported here, through the
  // same events as later failures. The final state and the closing of the queue match the end of
  // run_backend_worker, so the receiving side needs no special case.
  if (!context.config) {
    context.events.send(event::Status{fmt::format("Could not configure the local Brisel node: {}", context.config.error())});
    context.events.send(event::NodeState{2});
    close_backend_queue(*context.queue);
    return;
  }
  run_backend_worker(std::move(context));
}

// The same folder text gives the same name on each run. The text is hashed as it stands, so two
// spellings of one directory give two names. The zero byte separates the fixed label from the
// folder.
std::string node_profile_namespace(std::string_view node_data_folder) {
  brisel::Bytes input;
  constexpr std::string_view label = "ZANTLE-NODE-PROFILE-V1";
  input.insert(input.end(), label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), node_data_folder.begin(), node_data_folder.end());
  std::string out = "zantle_profile_";
  for (auto b : sha256(input)) out += fmt::format("{:02x}", b);
  return out;
}

ConfigResult node_configuration(const std::optional<std::filesystem::path>& local_folder) {
  if (!local_folder) return Err(std::string("The current user's node-data folder is unavailable."));
  // Checked before anything is created, since a relative path would put the folders under whatever
  // directory the process was started in.
  if (!local_folder->is_absolute()) return Err(std::string("The node-data folder must be an absolute path."));
  // For a local folder /home/a this gives /home/a/Brisel-node, with config inside it.
  const auto data = *local_folder / kNodeFolderName;
  const auto config = data / "config";
  // Made here, owner-only, before the node opens its stores in them, so that a folder that cannot
  // be made is reported in the node's configuration message. Paths stay as the system gives them
  // (this platform has no extended-length form).
  const std::error_code ec = brisel::create_private_folders(config);
  if (ec) return Err(fmt::format("Could not create the node-data folder: {}", ec.message()));
  brisel::BriselConfig tree = brisel::new_default_config("zantle", "zantle", "org", data.string(), config.string());
  tree.namespace_ = node_profile_namespace(data.string());
  // Applied last, to the finished tree. If it fails, its error is returned in place of the
  // configuration.
  if (auto bootstrap = apply_bootstrap_environment(tree); !bootstrap) return Err(bootstrap.error());
  return tree;
}

// The backend held so far is shut down first, which can block for up to its shutdown_wait.
// Self-assignment must be skipped, because it would stop the very backend that is meant to be
// kept.
BackendHandle& BackendHandle::operator=(BackendHandle&& other) noexcept {
  if (this != &other) {
    shutdown_backend(*this);
    cleanup_failed = std::move(other.cleanup_failed);
    schedule = std::move(other.schedule);
    queue = std::move(other.queue);
    shutdown_requested = std::move(other.shutdown_requested);
    end = std::move(other.end);
    worker = std::move(other.worker);
    // A moved-from optional stays engaged with an empty thread, so it is reset by hand. The moved
    // shared pointers are already null, which makes the other handle's destructor do nothing.
    other.worker.reset();
    now = std::move(other.now);
    shutdown_wait = other.shutdown_wait;
  }
  return *this;
}

BackendHandle::~BackendHandle() { shutdown_backend(*this); }

BackendHandle start_backend_in(const std::optional<std::filesystem::path>& local_folder, BackendEventSender events,
                               BackendWorkerOptions options) {
  // The configuration, including the creation of its folders, is worked out on the calling thread.
  // A failure there does not stop the start; it travels in the context for the worker to report.
  BackendHandle handle;
  handle.cleanup_failed = std::make_shared<std::atomic<bool>>(false);
  handle.schedule = std::make_shared<MailboxCadenceMap>();
  handle.queue = std::make_shared<BackendQueue>();
  handle.shutdown_requested = std::make_shared<std::atomic<bool>>(false);
  handle.end = std::make_shared<WorkerEnd>();
  BackendWorkerContext context{std::move(events),        node_configuration(local_folder), handle.queue,
                               handle.shutdown_requested, handle.schedule,                  handle.cleanup_failed,
                               std::move(options)};
  // A thread that cannot be created throws: start-up cannot go on without its worker.
  handle.worker.emplace([context = std::move(context), end = handle.end]() mutable {
    // Kept apart because the context is moved into the call below, while the queue has to be
    // closed after a panic too. The thread owns its share of the queue and of `end`, so it can go
    // on after the handle has let go of them.
    auto queue = context.queue;
    try {
      backend_thread_main(std::move(context));
    } catch (...) {
      const auto text = panic_text_of(std::current_exception());
      // The text is produced before the lock is taken, and both panic fields are set under it, so
      // a reader holding the lock sees them together.
      std::lock_guard lock(end->mutex);
      end->panicked = true;
      end->panic_text = text;
    }
    close_backend_queue(*queue);
    {
      std::lock_guard lock(end->mutex);
      // Set last, after any panic is recorded and the queue is closed, so whoever sees it finds
      // those already settled and a join has next to nothing left to wait for.
      end->finished = true;
    }
    end->ended.notify_all();
  });
  return handle;
}

BackendHandle start_backend(BackendEventSender events, BackendWorkerOptions options) {
  auto local = platform::local_folder();
  return start_backend_in(local ? std::optional(*local) : std::nullopt, std::move(events), std::move(options));
}

// The flag reaches a job that is running, and the command gives a waiting loop something to take.
// The push result can be ignored because the loop also reads the flag itself. Repeated calls are
// allowed, and a handle that was shut down or moved from is left alone.
void request_backend_shutdown(BackendHandle& h) {
  if (!h.shutdown_requested) return;
  h.shutdown_requested->store(true);
  (void)backend_queue_push(*h.queue, command::Shutdown{});
}

// Stops the backend and empties the handle. It waits up to shutdown_wait, then joins a finished
// thread or detaches one that is still busy, which keeps running on its own shared references. A
// second call finds shutdown_requested null and returns.
void shutdown_backend(BackendHandle& h) {
  if (!h.shutdown_requested) return;
  request_backend_shutdown(h);
  if (h.worker && h.worker->joinable()) {
    const auto until = Clock::now() + h.shutdown_wait;
    auto finished = [&] {
      std::lock_guard lock(h.end->mutex);
      return h.end->finished;
    };
    while (!finished() && Clock::now() < until) std::this_thread::sleep_for(kShutdownPoll);
    // Asked again after the loop, so a worker that finished just as the time ran out is still
    // joined.
    if (finished()) h.worker->join();
    else h.worker->detach();
  }
  h.worker.reset();
  // The sender's release needs the queue, so it comes before the pointer is dropped. After the
  // resets the flags are gone too, so an outcome wanted from join_backend_worker has to be fetched
  // earlier.
  release_backend_queue_sender(*h.queue);
  h.queue.reset();
  h.schedule.reset();
  h.shutdown_requested.reset();
  h.cleanup_failed.reset();
  h.end.reset();
}

// Waits without a limit and does not ask for shutdown, so the worker must already be stopping or
// be about to. A failed clean-up is reported ahead of a panic, and `panic_text` is then left
// unchanged. The pointer may be null when the text is not wanted.
brisel::Result<void, std::string> join_backend_worker(BackendHandle& h, std::string* panic_text) {
  if (h.worker && h.worker->joinable()) h.worker->join();
  h.worker.reset();
  if (h.cleanup_failed && h.cleanup_failed->load())
    return Err(std::string("The Brisel worker could not complete record cleanup; reopen Zantle to restart safely."));
  if (h.end) {
    std::lock_guard lock(h.end->mutex);
    if (h.end->panicked) {
      if (panic_text) *panic_text = h.end->panic_text;
      return Err(std::string("The Brisel worker stopped unexpectedly; reopen Zantle to restart safely."));
    }
  }
  return {};
}

}  // namespace zantle
