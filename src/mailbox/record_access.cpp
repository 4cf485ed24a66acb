/*
 * Opens, holds and closes DHT records so that jobs sharing a lock table do not use the same record
 * at once. Opening takes the record's lock first, and the resulting guard keeps key and lock
 * together until a close has ended, either the job's own or one spawned by the guard's destructor.
 * The mailbox helpers build on this: they derive the pair's records, check the devices, open the
 * mailbox record, and at the end merge the close result with the job's own result.
 */
#include "src/mailbox/record_access.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace zantle::mailbox {

// Swaps the list out under the mutex, so the caller can await the handles without holding it. A
// close started after the swap lands in the emptied list and needs another call to be collected.
std::vector<brisel::MustJoinHandle<brisel::APIResult<void>>> RecordCleanupJobs::take() {
  std::lock_guard lock(mutex);
  return std::exchange(jobs, {});
}

std::optional<std::uint64_t> system_unix_clock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the conversion, since a negative count cast to unsigned would become a huge
  // time. The cast to seconds cuts fractions: 1.9 s gives 1.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void JobContext::report(std::string_view text) const {
  if (!progress) return;
  try {
    progress(text);
  } catch (...) {
    // A progress line that cannot be delivered changes nothing about the job.
  }
}

OpenRecordGuard::OpenRecordGuard(brisel::Executor runtime, brisel::RoutingContext routing_context,
                                 brisel::RecordKey key, RecordLock lock, std::shared_ptr<RecordCleanupJobs> cleanup)
    : runtime_(std::move(runtime)),
      routing_context_(std::move(routing_context)),
      key_(std::move(key)),
      lock_(std::move(lock)),
      cleanup_(std::move(cleanup)) {}

// The key is exchanged for nullopt because a moved-from optional stays engaged; with a plain move
// both guards would try to close the record. Runtime and routing context are copied.
OpenRecordGuard::OpenRecordGuard(OpenRecordGuard&& other) noexcept
    : runtime_(other.runtime_),
      routing_context_(other.routing_context_),
      key_(std::exchange(other.key_, std::nullopt)),
      lock_(std::exchange(other.lock_, RecordLock{})),
      cleanup_(std::move(other.cleanup_)) {}

OpenRecordGuard::~OpenRecordGuard() {
  // key_ is the only mark of an open record. A successful close() and a move both empty it, so
  // neither leads to a second close.
  if (key_) close_record_in_background();
}

boost::asio::awaitable<brisel::APIResult<void>> OpenRecordGuard::close() {
  if (!key_) co_return brisel::APIResult<void>{};
  // key_ stays set during this await, so a job dropped here still gets its background close. Key
  // and lock are given up only after success; on failure both stay with the guard for the retry.
  auto closed = co_await routing_context_.close_dht_record(*key_);
  if (!closed) co_return closed;
  key_.reset();
  lock_ = RecordLock{};
  co_return closed;
}

// Takes everything by value, because the guard that started the task is destroyed while the task
// may still be running.
boost::asio::awaitable<brisel::APIResult<void>> background_close_task(brisel::RoutingContext routing_context,
                                                                      brisel::RecordKey key, RecordLock lock) {
  auto closed = co_await routing_context.close_dht_record(std::move(key));
  // The lock is released only after the close has ended, and also when it failed, so a failed
  // background close does not block later jobs on the record.
  lock = RecordLock{};
  co_return closed;
}

void OpenRecordGuard::close_record_in_background() noexcept {
  // Called only with a key (the destructor checks); g++ 12 still follows the optional encryption key's
  // move as if it were read when absent.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wmaybe-uninitialized")
  auto key = std::move(*key_);
  BRISEL_GCC_FALSE_POSITIVE_END
  key_.reset();
  try {
    auto task = background_close_task(routing_context_, std::move(key), std::move(lock_));
    // Inside a clean-up scope the handle is kept so that the scope can await the close. Without
    // one the task runs detached and its result is discarded.
    if (cleanup_) {
      auto handle = brisel::spawn_on(runtime_, std::move(task));
      std::lock_guard lock(cleanup_->mutex);
      cleanup_->jobs.push_back(std::move(handle));
    } else {
      brisel::detail::co_spawn_detached(runtime_, brisel::detail::run_discarded(std::move(task)));
    }
  } catch (...) {
    // Out of memory while spawning: nothing can be done here; the node closes every record at
    // shutdown.
  }
}

boost::asio::awaitable<RecordLock> lock_record(const JobContext& context, const brisel::RecordKey& key) {
  // The tag leaves out the encryption key, so two keys that differ only in that part contend for
  // the same lock.
  co_return co_await RecordLockTable::lock_tag(context.locks, brisel::typed_key_display(key.opaque_record_key()));
}

boost::asio::awaitable<brisel::Result<OpenedRecord, brisel::BriselAPIError>> open_record(
    const JobContext& context, const brisel::RoutingContext& routing_context, const brisel::RecordKey& key,
    std::optional<brisel::KeyPair> writer, const brisel::DHTSchema& schema, CreateIfMissing create,
    bool* create_failed) {
  using R = brisel::Result<OpenedRecord, brisel::BriselAPIError>;
  // Taken before the open, so this waits until an earlier holder has let the record go. If the
  // open fails, the local lock is released when this coroutine ends.
  RecordLock lock = co_await lock_record(context, key);
  auto opened = co_await routing_context.open_dht_record(key, writer);
  bool created = false;
  // Only KeyNotFound leads to a create; other open errors are returned unchanged.
  if (!opened && create == CreateIfMissing::Yes && opened.error().kind() == brisel::BriselAPIError::Kind::KeyNotFound) {
    // An encryption key already in the record key is reused for the new record, since both devices
    // derive it on their own and must arrive at the same one.
    if (key.encryption_key) {
      const brisel::SharedSecret encryption{key.kind, *key.encryption_key};
      opened = co_await routing_context.create_dht_record_with_encryption_key(key.kind, schema, writer, encryption);
    } else {
      opened = co_await routing_context.create_dht_record(key.kind, schema, writer);
    }
    // The flag is only ever set to true, so the caller must initialise it to false; it may be
    // null.
    if (!opened && create_failed) *create_failed = true;
    created = opened.has_value();
  }
  if (!opened) co_return R(brisel::Err(opened.error()));
  // The guard holds the key the node returned from the open or create, not the caller's.
  co_return OpenedRecord{
      OpenRecordGuard(context.executor, routing_context, opened->key, std::move(lock), context.cleanup), created};
}

boost::asio::awaitable<std::optional<std::string>> close_and_combine(OpenRecordGuard& guard,
                                                                     std::optional<std::string> work_error,
                                                                     std::string_view close_failed,
                                                                     std::string_view both_failed,
                                                                     const brisel::SecretBytes& locator_key) {
  auto closed = co_await guard.close();
  // After a clean close the work's outcome passes through: its error, or nothing if it succeeded.
  if (closed) co_return work_error;
  const std::string close_error = api_error_text(closed.error(), locator_key);
  // These templates are checked only at run time: close_failed may use one argument, both_failed
  // two. With work error "A", close error "B" and the template "{}; closing failed: {}", the
  // result is "A; closing failed: B".
  if (!work_error) co_return fmt::format(fmt::runtime(close_failed), close_error);
  co_return fmt::format(fmt::runtime(both_failed), *work_error, close_error);
}

boost::asio::awaitable<TextResult<PreparedPair>> prepare_pair(const JobContext& context,
                                                              const DevicePairContext& pair, bool as_owner) {
  using R = TextResult<PreparedPair>;
  // The records come first because their locator key is needed to strip key text from the routing
  // context's error below.
  auto records = co_await derive_pairwise_records(context.api, pair.clone(), as_owner, context.checks);
  if (!records) co_return R(brisel::Err(records.error()));
  auto routing_context = context.api.routing_context();
  if (!routing_context) {
    co_return R(brisel::Err(fmt::format(fmt::runtime(kRoutingContextFailure),
                                        api_error_text(routing_context.error(), records->locator_key))));
  }
  co_return PreparedPair{std::move(*records), std::move(*routing_context)};
}

boost::asio::awaitable<TextResult<std::optional<OpenedMailbox>>> open_pair_mailbox(const JobContext& context,
                                                                                 const DevicePairContext& pair,
                                                                                 MailboxOpen how) {
  using R = TextResult<std::optional<OpenedMailbox>>;
  const bool create = how.missing == MissingMailbox::Create;
  if (create) context.report("Preparing encrypted pairwise mailbox keys…");
  auto prepared = co_await prepare_pair(context, pair, how.as_owner);
  if (!prepared) co_return R(brisel::Err(prepared.error()));
  PairwiseRecords& records = prepared->records;
  // Runs before open_record, so a pair that fails the check neither opens nor creates a record.
  if (auto ok = check_mailbox_devices(pair, how.as_owner, context.checks); !ok) co_return R(brisel::Err(ok.error()));
  if (create) {
    context.report("Opening the pairwise Brisel mailbox…");
    // The writer is present only when this device owns the pair, so a create requested as the
    // member stops here.
    if (!records.writer) co_return R(brisel::Err(std::string("The current device cannot write the sender mailbox.")));
  }
  bool create_failed = false;
  // Named, not a temporary of the call: g++ 12 destroys a temporary made inside a co_await's
  // operand twice.
  std::optional<brisel::KeyPair> writer;
  // A member opens the record without a writer key.
  if (how.as_owner) writer = records.writer;
  auto opened = co_await open_record(context, prepared->routing_context, records.mailbox_key, std::move(writer),
                                     records.mailbox_schema, create ? CreateIfMissing::Yes : CreateIfMissing::No,
                                     &create_failed);
  if (!opened) {
    // With Empty, only a missing record counts as nothing to do; other failures are still reported
    // as errors.
    if (how.missing == MissingMailbox::Empty && opened.error().kind() == brisel::BriselAPIError::Kind::KeyNotFound) {
      co_return std::optional<OpenedMailbox>{};
    }
    const std::string error = api_error_text(opened.error(), records.locator_key);
    // The flag tells a failed create from a failed open, so the message names the step that went
    // wrong.
    co_return R(brisel::Err(fmt::format(fmt::runtime(create_failed ? how.create_failed : how.open_failed), error)));
  }
  // The guard has its own copy of the routing context, so the one in prepared may end with this
  // coroutine.
  co_return std::optional<OpenedMailbox>(OpenedMailbox{std::move(records), std::move(*opened)});
}

bool written_by(const brisel::ValueData& value, std::string_view device_id) {
  // Compares text, so device_id must be spelled exactly as typed_key_display writes the writer's
  // key.
  return brisel::typed_key_display(value.writer) == device_id;
}

}  // namespace zantle::mailbox
