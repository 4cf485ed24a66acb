#pragma once
// How every mailbox and key-package job holds a DHT record: the job takes the record's lock,
// opens it, and puts the key at once into an OpenRecordGuard. Whatever ends the job (its own
// result, an error, a time-out or shutdown dropping it at an await), the record is closed: by
// the job's explicit close, or by a background close the guard's release starts. The record's
// lock travels with the guard and then with the background close, because a node keeps one open
// entry per record: a second job opening the same record while the first still closes it would
// have its entry closed under it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-tools/src/async_locks/async_tag_lock.hpp"
#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "src/mailbox/pairwise.hpp"

namespace zantle::mailbox {

// Keyed by the opaque record key's text (never the full key text, which ends in the encryption key).
using RecordLockTable = brisel::AsyncTagLockTable<std::string>;
using RecordLock = brisel::AsyncTagLockGuard<std::string>;

// The background closes started inside one clean-up scope; the scope drains and awaits them.
struct RecordCleanupJobs {
  std::mutex mutex;
  std::vector<brisel::MustJoinHandle<brisel::APIResult<void>>> jobs;
  std::vector<brisel::MustJoinHandle<brisel::APIResult<void>>> take();
};

// What every job runs with.
struct JobContext {
  brisel::BriselAPI api;
  // The backend worker's runtime: background closes run there even after the job is gone.
  brisel::Executor executor;
  // Present only inside a clean-up scope.
  std::shared_ptr<RecordCleanupJobs> cleanup;
  std::shared_ptr<RecordLockTable> locks;
  // Unix seconds; nothing when the clock is before the epoch.
  std::function<std::optional<std::uint64_t>()> clock;
  RosterChecks checks;
  // Progress texts for the UI; a sink that fails is ignored.
  std::function<void(std::string_view)> progress;

  void report(std::string_view text) const;
};

// The system's wall clock in whole Unix seconds.
std::optional<std::uint64_t> system_unix_clock();

inline constexpr std::string_view kRoutingContextFailure = "Could not access the Brisel routing context: {}";

class OpenRecordGuard {
 public:
  OpenRecordGuard(brisel::Executor runtime, brisel::RoutingContext routing_context, brisel::RecordKey key,
                  RecordLock lock, std::shared_ptr<RecordCleanupJobs> cleanup);
  // A moved-from guard is closed: it starts no background close.
  OpenRecordGuard(OpenRecordGuard&& other) noexcept;
  OpenRecordGuard& operator=(OpenRecordGuard&&) = delete;
  OpenRecordGuard(const OpenRecordGuard&) = delete;
  OpenRecordGuard& operator=(const OpenRecordGuard&) = delete;
  // Never blocks or throws: a record still open is closed by a background task.
  ~OpenRecordGuard();

  // Closes the record; a closed guard answers success without calling the node. On failure the
  // guard stays open, so its release retries once in the background.
  boost::asio::awaitable<brisel::APIResult<void>> close();

  bool is_open() const { return key_.has_value(); }
  const brisel::RecordKey& key() const { return *key_; }
  const brisel::RoutingContext& routing_context() const { return routing_context_; }

 private:
  void close_record_in_background() noexcept;

  brisel::Executor runtime_;
  brisel::RoutingContext routing_context_;
  std::optional<brisel::RecordKey> key_;
  RecordLock lock_;
  std::shared_ptr<RecordCleanupJobs> cleanup_;
};

// Awaits the close of `key`, then lets the record's lock go.
boost::asio::awaitable<brisel::APIResult<void>> background_close_task(brisel::RoutingContext routing_context,
                                                                      brisel::RecordKey key, RecordLock lock);

// Waits for the lock of `key`'s record.
boost::asio::awaitable<RecordLock> lock_record(const JobContext& context, const brisel::RecordKey& key);

// The open (or create) of one job's record with its lock and guard. A failed open ends with
// the node's error and nothing to close.
struct OpenedRecord {
  OpenRecordGuard guard;
  bool created = false;
};
enum class CreateIfMissing : std::uint8_t { No, Yes };
boost::asio::awaitable<brisel::Result<OpenedRecord, brisel::BriselAPIError>> open_record(
    const JobContext& context, const brisel::RoutingContext& routing_context, const brisel::RecordKey& key,
    std::optional<brisel::KeyPair> writer, const brisel::DHTSchema& schema, CreateIfMissing create,
    bool* create_failed);

// Closes the record at the end of a job and combines the close with the job's own outcome:
// nothing when both succeeded, else the one text of the row (the work's error alone; the close
// error in `close_failed`; both in `both_failed`, work first). Errors are embedded without the
// pair's key text.
boost::asio::awaitable<std::optional<std::string>> close_and_combine(OpenRecordGuard& guard,
                                                                     std::optional<std::string> work_error,
                                                                     std::string_view close_failed,
                                                                     std::string_view both_failed,
                                                                     const brisel::SecretBytes& locator_key);

// The first steps of every job: the pair's records, then a routing context.
struct PreparedPair {
  PairwiseRecords records;
  brisel::RoutingContext routing_context;
};
boost::asio::awaitable<TextResult<PreparedPair>> prepare_pair(const JobContext& context,
                                                              const DevicePairContext& pair, bool as_owner);

// The pair's mailbox record, prepared, its devices checked and opened with its lock: as its
// owner (the sending device, which writes it) or as its member (the receiving device, which
// only reads it and acknowledges). A send creates the record when it is missing; a poll or an
// acknowledgement lookup finds nothing to do in a missing record (no value, no error).
struct OpenedMailbox {
  PairwiseRecords records;
  OpenedRecord opened;
};
enum class MissingMailbox : std::uint8_t { Create, Fail, Empty };
struct MailboxOpen {
  bool as_owner = false;
  MissingMailbox missing = MissingMailbox::Fail;
  std::string_view open_failed;    // formatted with the node's error
  std::string_view create_failed;  // used with MissingMailbox::Create
};
boost::asio::awaitable<TextResult<std::optional<OpenedMailbox>>> open_pair_mailbox(const JobContext& context,
                                                                                 const DevicePairContext& pair,
                                                                                 MailboxOpen how);

// A value's writer must be the device the subkey map names.
bool written_by(const brisel::ValueData& value, std::string_view device_id);

}  // namespace zantle::mailbox
